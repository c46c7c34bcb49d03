/*
 * Implements the exchange and XML output of the records declared in QBSystemRecords.h. Each
 * DoDataExchange serves both reading and writing, with `isRead` choosing the direction. It
 * exchanges its keys in a fixed order, folds their codes into one result and stores that result
 * through Finish. The XML builders write their text line by line. VXSetupsEditInfo and
 * QBSystemList first clear `out`, while OneVXSetupInfo only appends, so VXSetupsEditInfo can call
 * it once per setup into a single text.
 */
#include "QBSystemRecords.h"

#include <initializer_list>
#include <utility>

#include "cxcore/Files.h"
#include "cxcore/XMLUtil.h"
#include "XMLTextLines.h"
#include "RecordConventions.h"

using deskrelay::AppendXMLLine;
using deskrelay::AppendXMLTextLine;
using deskrelay::XMLQuoted;
using deskrelay::kXMLLineEnd;

namespace {

// Text keys exchanged in order, each non-zero code replacing `result`.
io::ReadError ExchangeTexts(io::CBlock& block, bool isRead, std::initializer_list<std::pair<const char*, AString*>> keys,
                            io::ReadError result = io::kNoError)
{
    // Every key is exchanged even after an earlier one fails, so a single pass reports the code of
    // the last failing key.
    for (const auto& k : keys)
        deskrelay::KeepLastError(result, io::DoDataExchange(block, isRead, k.first, *k.second));
    return result;
}

// Each record here starts its exchange with a clean read error and keeps the
// last non-zero code of its keys.
io::ReadError Finish(io::CStreamio_block_object& record, io::ReadError result)
{
    record.SetReadError(result);
    return result;
}

}  // namespace

// ---------------------------------------------------------------- OneVXSetupInfo

io::ReadError OneVXSetupInfo::DoDataExchange(io::CBlock& block, bool isRead)
{
    // The ID is exchanged first, and its code becomes the starting result for the text keys. An ID
    // failure therefore survives unless a later text key reports its own code.
    const io::ReadError id = io::DoDataExchange(block, isRead, "VXSetupID", m_SetupID);
    return Finish(*this, ExchangeTexts(block, isRead,
                                       {{"VXSetupName", &m_Name},
                                        {"InputParamFileFullPath", &m_InputFile},
                                        {"OutputParamFileFullPath", &m_OutputFile},
                                        {"VXResultFileRelativePath", &m_ResultsFile}},
                                       id));
}

void OneVXSetupInfo::GenerateXMLStr(AString& out)
{
    // The name goes through ReplaceXMLSpecificChars before it is quoted as an attribute, and the
    // ID is turned into text by MakeNumberString. The three file paths go on their own lines
    // through AppendXMLTextLine.
    out += "<VXSetup ID=" + XMLQuoted(i18n::MakeNumberString(m_SetupID)) +
           " Name=" + XMLQuoted(XMLUtil::ReplaceXMLSpecificChars(m_Name)) + ">" + kXMLLineEnd;
    AppendXMLTextLine(out, "InputParamFile", m_InputFile);
    AppendXMLTextLine(out, "OutputParamFile", m_OutputFile);
    AppendXMLTextLine(out, "VXResultFileRelativePath", m_ResultsFile);
    AppendXMLLine(out, "</VXSetup>");
}

AString OneVXSetupInfo::GenerateVXResultFileRelPath(const AString& fullPath)
{
    const LongFileName file(fullPath);
    // For example, a file out.vxr in a folder named run gives ./run/out.vxr. Only the holding
    // folder's name is kept, not its whole path.
    return "./" + LFN_GetDirectoryName(file) + "/" + file.NameWithExt();
}

// ---------------------------------------------------------------- VXSetupsEditInfo

io::ReadError VXSetupsEditInfo::DoDataExchange(io::CBlock& block, bool isRead)
{
    io::ReadError result = io::kNoError;
    // The keys are exchanged in the order AllSetups, AddedSetups, EditedSetups, and all three are
    // exchanged even when one fails.
    deskrelay::KeepLastError(result, io::DoDataExchangeStl(block, isRead, "AllSetups", m_AllSetupIDs));
    deskrelay::KeepLastError(result, io::DoDataExchangeStlBlockObject(block, isRead, "AddedSetups", m_Added));
    deskrelay::KeepLastError(result, io::DoDataExchangeStlBlockObject(block, isRead, "EditedSetups", m_Edited));
    return Finish(*this, result);
}

void VXSetupsEditInfo::GenerateXMLStr(AString& out)
{
    out.clear();
    AppendXMLLine(out, "<VXSetupEditInfo>");
    AppendXMLLine(out, "<AllVXSetups>");
    // Each ID becomes an empty VXSetup element that carries only its ID, in the vector's order.
    // The AllVXSetups wrapper is written even when the list is empty.
    for (int id : m_AllSetupIDs)
        out += "<VXSetup ID=" + XMLQuoted(i18n::MakeNumberString(id)) + " />" + kXMLLineEnd;
    AppendXMLLine(out, "</AllVXSetups>");
    const std::pair<const char*, std::vector<OneVXSetupInfo>*> groups[] = {{"AddedSetups", &m_Added},
                                                                            {"EditedSetups", &m_Edited}};
    for (const auto& g : groups) {
        // An empty group is left out entirely, so the text then has no AddedSetups or EditedSetups
        // tags at all.
        if (g.second->empty())
            continue;
        out += AString::Formatted("<%s>", g.first) + kXMLLineEnd;
        // This relies on OneVXSetupInfo::GenerateXMLStr appending rather than clearing. The loop
        // takes setups by non-const reference because that method is not const.
        for (OneVXSetupInfo& setup : *g.second)
            setup.GenerateXMLStr(out);
        out += AString::Formatted("</%s>", g.first) + kXMLLineEnd;
    }
    AppendXMLLine(out, "</VXSetupEditInfo>");
}

// ---------------------------------------------------------------- systems

OneQBSystemInfo::OneQBSystemInfo(const AString& displayName, const AString& systemId, const AString& projectPath,
                                 const AString& systemType, const char* extraText, const char* productExePath)
    : m_ExtraText(extraText), m_SystemID(systemId), m_DisplayName(displayName), m_ProjectPath(projectPath),
      m_ProductExePath(productExePath), m_SystemType(systemType)
{
}

io::ReadError OneQBSystemInfo::DoDataExchange(io::CBlock& block, bool isRead)
{
    // m_ExtraText is not among these keys, so it is never written, and a read leaves it as it was.
    return Finish(*this, ExchangeTexts(block, isRead,
                                       {{"QBSystemID", &m_SystemID},
                                        {"QBSystemDisplayName", &m_DisplayName},
                                        {"KestroProjectPath", &m_ProjectPath},
                                        {"KestroProductExePath", &m_ProductExePath},
                                        {"QBSystemType", &m_SystemType}}));
}

io::ReadError QBSystemsInfo::DoDataExchange(io::CBlock& block, bool isRead)
{
    io::ReadError result = io::kNoError;
    deskrelay::KeepLastError(result, io::DoDataExchangeStlBlockObject(block, isRead, "QBSystemInfos", m_Systems));
    // The duplicate-source map is exchanged after the system list, under its own key. A failure in
    // the list does not stop the map's exchange.
    deskrelay::KeepLastError(result, io::DoDataExchangeMap(block, isRead, "IdToDuplicateSourceIdMap", m_DuplicateSource));
    return Finish(*this, result);
}

io::ReadError QBSystemList::DoDataExchange(io::CBlock& block, bool isRead)
{
    // There is only one key, so the record's read error is exactly this exchange's code.
    return Finish(*this, io::DoDataExchangeMap(block, isRead, "DesignNameToDesignType", m_Designs));
}

void QBSystemList::GenerateXMLStr(AString& out) const
{
    out.clear();
    AppendXMLLine(out, "<QBSystemList>");
    // Iterating the map yields the designs sorted by name. Since each name is a map key, each name
    // appears once.
    for (const auto& design : m_Designs) {
        AppendXMLLine(out, "<OneQBSystemInfo>");
        AppendXMLTextLine(out, "DesignName", design.first);
        AppendXMLTextLine(out, "DesignType", design.second);
        AppendXMLLine(out, "</OneQBSystemInfo>");
    }
    AppendXMLLine(out, "</QBSystemList>");
}

io::ReadError ProgressMessageDef::DoDataExchange(io::CBlock& block, bool isRead)
{
    // Both keys are always exchanged, and the task detail's code wins if both fail.
    return Finish(*this, ExchangeTexts(block, isRead, {{"QBSystemID", &m_SystemID}, {"TaskDetailMsg", &m_TaskDetail}}));
}
