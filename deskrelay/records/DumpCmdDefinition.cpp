/*
 * Writing puts the dump path and one nested block per system; reading appends a system for every
 * nested block that yields a name, without clearing earlier ones. m_ReadError restarts at no error
 * on each call.
 */
#include "DumpCmdDefinition.h"

#include "RecordConventions.h"

io::ReadError CDumpDesktopProjectDataForTestCmdDefinition::DoDataExchange(io::CBlock& block, bool isRead)
{
    m_ReadError = io::kNoError;
    deskrelay::KeepLastError(m_ReadError, io::DoDataExchange(block, isRead, "DumpFileFullPath", m_DumpFileFullPath));
    if (!isRead) {
        for (const CKestroQBSystemDumpForTest& system : m_Systems) {
            io::CBlock b(system.GetItemName());
            system.Write(b);
            block.AddBlock(std::move(b));
        }
        return m_ReadError;
    }
    for (const io::CBlock_item& it : block) {
        if (!it.IsBlock())
            continue;
        CKestroQBSystemDumpForTest system(true);
        deskrelay::KeepLastError(m_ReadError, system.Read(*it.Block()));
        if (!system.GetSystemName().empty())
            m_Systems.push_back(system);
    }
    return m_ReadError;
}
