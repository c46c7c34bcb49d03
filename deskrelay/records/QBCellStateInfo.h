#pragma once
// Per host system: which cells need the user's input, the state of each
// cell's output and the output state of each design-exploration setup of
// one cell; the desktop fills it, the host receives its XML text.
#include <map>

#include "cxcore/AString.h"
#include "cxcore/Block.h"
#include "cxcore/Record.h"
#include "DeskrelayExport.h"
#include "QBDefs.h"

class DESKRELAY_API VXOutputStatus : public io::CStreamio_block_object {
public:
    typedef std::map<int, QBDefs::CellOutputStatus> StatusMap;

    VXOutputStatus() = default;
    explicit VXOutputStatus(const StatusMap& statuses) : m_Statuses(statuses) {}

    AString GetItemName() const override { return "VXOutputStatus"; }
    io::ReadError DoDataExchange(io::CBlock& block, bool isRead) override;
    virtual bool operator==(const VXOutputStatus& other) const;
    // Replaces `out` with the XML text of the setups' states.
    virtual void GenerateXMLStr(AString& out) const;

    void ReadAllVXOutputStatus(const io::CBlock& block);
    void WriteAllVXOutputStatus(io::CBlock& block) const;

    const StatusMap& GetStatuses() const { return m_Statuses; }

private:
    StatusMap m_Statuses;
};

class DESKRELAY_API IQBCellStateInfo {
public:
    virtual ~IQBCellStateInfo() = default;
    virtual void SetQBCellRequiresUserInput(const AString& cellName, bool requiresInput) = 0;
    virtual void SetQBCellOutputStatus(const AString& cellName, QBDefs::CellOutputStatus status) = 0;
    virtual void SetVXOutputStatus(const AString& cellName, const std::map<int, QBDefs::CellOutputStatus>& statuses) = 0;
};

class DESKRELAY_API QBCellStateInfo : public io::CStreamio_block_object, public IQBCellStateInfo {
public:
    QBCellStateInfo() = default;
    // A copy of `other`'s state; an empty record after an assertion report
    // when `other` is null.
    explicit QBCellStateInfo(const QBCellStateInfo* other);

    AString GetItemName() const override { return "QBCellStateInfo"; }
    io::ReadError DoDataExchange(io::CBlock& block, bool isRead) override;

    void SetQBCellRequiresUserInput(const AString& cellName, bool requiresInput) override;
    void SetQBCellOutputStatus(const AString& cellName, QBDefs::CellOutputStatus status) override;
    void SetVXOutputStatus(const AString& cellName, const std::map<int, QBDefs::CellOutputStatus>& statuses) override;

    // Cell names compare ignoring case.
    bool operator==(const QBCellStateInfo& other) const;
    // True when a cell of `current` holds output with changes, or when the
    // two differ.
    static bool ShouldNotifyQB(const QBCellStateInfo& current, const QBCellStateInfo& previous);

    // Replaces `out` with the XML text of the record.
    void GenerateXMLStr(AString& out) const;

    void ReadAllCellsOutputStatus(const io::CBlock& block);
    void WriteAllCellsOutputStatus(io::CBlock& block) const;

    const std::map<AString, bool>& GetRequiresUserInput() const { return m_RequiresInput; }
    const std::map<AString, QBDefs::CellOutputStatus>& GetOutputStatus() const { return m_OutputStatus; }
    const AString& GetVXCellName() const { return m_VXCellName; }
    const VXOutputStatus& GetVXOutputStatus() const { return m_VXOutputStatus; }

private:
    std::map<AString, bool> m_RequiresInput;
    std::map<AString, QBDefs::CellOutputStatus> m_OutputStatus;
    AString m_VXCellName;
    VXOutputStatus m_VXOutputStatus;
};
