/*
 * Keeps the host's variables per system in maps whose keys ignore letter case, and writes them as
 * nested blocks: one QBVariableInfo block, then one block per system named by its id, then one
 * OneVar block per variable holding Name, Value and ParamName. Reading rebuilds the maps from
 * those blocks. Names that differ only in case collapse into one entry, and the later one wins.
 * The design-point records wrap a QBVariableInfo and exchange it inside their own block.
 */
#include "QBVariableInfo.h"

#include "cxcore/Assert.h"

// ---------------------------------------------------------------- QBVariableInfo

namespace {

// Sets `key` in a map that ignores case so that the later spelling wins
// along with the later value.
template <class Map, class V>
void Overwrite(Map& map, const AString& key, const V& value)
{
    // Erasing first matters because assignment or operator[] would keep the old key's spelling.
    // For example, setting "Len" and then "LEN" leaves only "LEN".
    map.erase(key);
    map.emplace(key, value);
}

}  // namespace

io::ReadError QBVariableInfo::DoDataExchange(io::CBlock& block, bool isRead)
{
    // Neither branch sets an error, so this record always reports kNoError.
    m_ReadError = io::kNoError;
    if (!isRead) {
        io::CBlock all("QBVariableInfo");
        for (const auto& system : m_Systems) {
            io::CBlock systemBlock(system.first);
            for (const auto& var : system.second) {
                io::CBlock one("OneVar");
                one.AddText("Name", var.first);
                one.AddText("Value", var.second.value);
                one.AddText("ParamName", var.second.paramName);
                systemBlock.AddBlock(std::move(one));
            }
            all.AddBlock(std::move(systemBlock));
        }
        block.AddBlock(std::move(all));
        return io::kNoError;
    }
    // The map is cleared before the lookup, so a block without the QBVariableInfo sub-block leaves
    // the record empty.
    m_Systems.clear();
    const io::CBlock* all = block.FindBlock("QBVariableInfo");
    if (!all)
        return io::kNoError;
    for (const io::CBlock_item& systemItem : *all) {
        // Items that are not blocks are skipped at both levels.
        if (!systemItem.IsBlock())
            continue;
        VarNameInfoMap variables;
        for (const io::CBlock_item& varItem : *systemItem.Block()) {
            if (!varItem.IsBlock())
                continue;
            const io::CBlock& var = *varItem.Block();
            VarInfo info;
            AString name;
            // The results of these Get calls are ignored. A missing key leaves that field
            // default-constructed.
            var.Get("Name", name);
            var.Get("Value", info.value);
            var.Get("ParamName", info.paramName);
            Overwrite(variables, name, info);
        }
        // The system id is the sub-block's name.
        Overwrite(m_Systems, systemItem.Block()->Name(), variables);
    }
    return io::kNoError;
}

void QBVariableInfo::GetVarNameInfoMapByQBSystemID(VarNameInfoMap& out, const AString& systemId) const
{
    const auto found = m_Systems.find(systemId);
    if (found != m_Systems.end())
        out = found->second;
}

void QBVariableInfo::GetVarNameValueMapByQBSystemID(VarNameValueMap& out, const AString& systemId) const
{
    // The assertion is reported on every call, yet `out` is still filled. For a key already in
    // `out` that matches ignoring case, operator[] keeps `out`'s spelling.
    KES_ASSERT_IMPL("!\"deprecated.  please use GetVarNameInfoMapByQBSystemID.\"");
    VarNameInfoMap variables;
    GetVarNameInfoMapByQBSystemID(variables, systemId);
    for (const auto& var : variables)
        out[var.first] = var.second.value;
}

IQBVariableInfo* QBVariableInfo::Clone() const
{
    return new QBVariableInfo(*this);
}

void QBVariableInfo::SetVariable(const AString& systemId, const AString& name, const AString& value,
                                 const AString& paramName)
{
    // operator[] creates an unknown system under the spelling given here, while a known system
    // keeps its first spelling. The variable's own name always takes the new spelling.
    Overwrite(m_Systems[systemId], name, VarInfo{value, paramName});
}

void QBVariableInfo::SetSystem(const AString& systemId, const VarNameInfoMap& variables)
{
    Overwrite(m_Systems, systemId, variables);
}

// ---------------------------------------------------------------- design points

io::ReadError QBDesignPointInfo::DoDataExchange(io::CBlock& block, bool isRead)
{
    m_ReadError = io::kNoError;
    // Each non-zero code replaces the one before. The variables' exchange is not checked, since it
    // always returns kNoError.
    if (const io::ReadError r = io::DoDataExchange(block, isRead, "QBDesignPointsFilePath", m_DesignPointsFilePath))
        m_ReadError = r;
    if (const io::ReadError r = io::DoDataExchange(block, isRead, "QBVXSetupID", m_VXSetupID))
        m_ReadError = r;
    m_Variables.DoDataExchange(block, isRead);
    return m_ReadError;
}

io::ReadError OneQBDesignPointInfo::DoDataExchange(io::CBlock& block, bool isRead)
{
    m_ReadError = io::kNoError;
    if (const io::ReadError r = io::DoDataExchange(block, isRead, "QBSystemID", m_QBSystemID))
        m_ReadError = r;
    // The design point is exchanged into this same block rather than a sub-block, so its keys sit
    // beside QBSystemID.
    if (const io::ReadError r = m_DesignPoint.DoDataExchange(block, isRead))
        m_ReadError = r;
    return m_ReadError;
}

io::ReadError QBDesignPointInfos::DoDataExchange(io::CBlock& block, bool isRead)
{
    m_ReadError = io::DoDataExchangeStlBlockObject(block, isRead, "QBDesignPointInfos", m_DesignPoints);
    return m_ReadError;
}
