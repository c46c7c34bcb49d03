#pragma once
// The host's request for a project-data dump: the file the desktop writes
// and the host's side of each system, without the desktop project.
#include <vector>

#include "cxcore/AString.h"
#include "cxcore/Record.h"
#include "DeskrelayExport.h"
#include "ProjectDataDump.h"

class DESKRELAY_API CDumpDesktopProjectDataForTestCmdDefinition : public io::CStreamio_block_object {
public:
    CDumpDesktopProjectDataForTestCmdDefinition() = default;
    explicit CDumpDesktopProjectDataForTestCmdDefinition(const AString& dumpFileFullPath)
        : m_DumpFileFullPath(dumpFileFullPath) {}
    ~CDumpDesktopProjectDataForTestCmdDefinition() override = default;

    AString GetItemName() const override { return "DumpDesktopProjectDataForTestCmdDefinition"; }
    // Reading takes every nested block, whatever its name, as a system read
    // with the project omitted; systems without a name are dropped.
    io::ReadError DoDataExchange(io::CBlock& block, bool isRead) override;

    void GetQBSystemData(std::vector<CKestroQBSystemDumpForTest>& out) const { out = m_Systems; }
    const AString& GetDumpFileFullPath() const { return m_DumpFileFullPath; }
    void SetDumpFileFullPath(const AString& v) { m_DumpFileFullPath = v; }
    void AddQBSystemData(const CKestroQBSystemDumpForTest& system) { m_Systems.push_back(system); }

private:
    AString m_DumpFileFullPath;
    std::vector<CKestroQBSystemDumpForTest> m_Systems;
};
