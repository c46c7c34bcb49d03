#pragma once
// The blocks the desktop sends through the host-side interface, filled with
// values that are hard to carry in XML, and how the host side turns each
// into the text it hands the host. Shared by the records peer (which sends
// them) and the tests (which check what arrives).
#include <functional>
#include <vector>

#include "AXMLBlock.h"
#include "KestroMessagesForQB.h"
#include "QBCellStateInfo.h"
#include "QBSystemRecords.h"
#include "RecordCatalog.h"

namespace drtest {

// Every XML-reserved character, the three white-space controls, blanks at
// both ends and UTF-8.
inline const char* const kXmlHard = " <a href=\"x\">&amp; 'q' </a>\ttab\nLF\r\nCRLF \xC3\xBC\xE6\x97\xA5 ";

inline KestroMessagesForQB HostMessages()
{
    return KestroMessagesForQB({
        MessageInfo("Mesh failed: <a & b> \"q\" 'x'", kErrorMessage, ""),
        MessageInfo(kXmlHard, static_cast<MessageSeverity>(-7), "System 1"),
        MessageInfo(kUtf8, kInfoMessage, " SYS <&> 2 "),
        MessageInfo("", kFatalMessage, "S"),
    });
}

inline CVXSetupAnalysisStatus HostAnalysisStatus()
{
    CVXSetupAnalysisStatus status;
    status.SetAnalysisStatus(CVXSetupAnalysisStatus::kStatusAnalysisError);
    status.AddAnalysisErrorMessage("Setup 1: license <missing> & \"expired\"");
    status.AddAnalysisErrorMessage(kXmlHard);
    status.AddAnalysisErrorMessage("third");
    return status;
}

inline VXSetupsEditInfo HostSetupsEdited()
{
    VXSetupsEditInfo info;
    info.GetAllSetupIDs() = {1, 2, -1, 2147483647};
    info.GetAddedSetups().push_back(OneVXSetupInfo(2, "Sweep \"B\" & <C>", "/in put/a&b.csv", kUtf8, "./vx/r 2.txt"));
    info.GetEditedSetups().push_back(OneVXSetupInfo(1, kXmlHard, "", "/out.csv", ""));
    return info;
}

inline QBSystemList HostSystemList()
{
    QBSystemList list;
    list.GetDesigns() = {{"aDesign", "ChargeSolve"}, {"WaveDesign1", "WaveSolve"}, {"Zeta <&>", kXmlHard}, {kUtf8, ""}};
    return list;
}

inline ProgressMessageDef HostProgress() { return ProgressMessageDef("SYS-1", "Solving 3 of 10 <\"x\"> & more"); }

inline QBCellStateInfo HostCellState()
{
    QBCellStateInfo state;
    state.SetQBCellRequiresUserInput("Geometry", true);
    state.SetQBCellRequiresUserInput("Cell <&> \"x\"", false);
    state.SetQBCellOutputStatus("Setup", QBDefs::kValidOutputExist);
    state.SetQBCellOutputStatus("setup", QBDefs::kValidOutputExist);
    state.SetQBCellOutputStatus(kUtf8, QBDefs::kValidOutputWithChangesExist);
    state.SetVXOutputStatus("Solution", {{3, QBDefs::kInvalidOutputExist}, {-1, QBDefs::kNoOutput}});
    return state;
}

// Any block: values of every kind, functions, children, names that are no
// XML names.
inline io::CBlock HostSourceSystemInfo()
{
    io::CBlock b("SourceSystemInfo");
    b.AddText("Name", kXmlHard);
    b.AddInt("Count", -3);
    b.AddDouble("Value", 0.1);
    b.AddBool("On", true);
    b.AddText("bad name <x>", "v");
    b.AddText("bad name <x>", "repeated");
    io::CBlock_func& f = b.AddFunc("Names");
    f.AddArg(io::CValue::Text("a & b"));
    f.AddArg(io::CValue::Text(kUtf8));
    io::CBlock& child = b.AddBlock("1st child");
    child.AddText("Id", "7");
    child.AddBlock("Leaf");
    return b;
}

template <class R>
io::CBlock BlockOf(const R& record)
{
    io::CBlock b(record.GetItemName());
    record.Write(b);
    return b;
}

// What the desktop sends, by kind, in the order the peer sends it.
struct HostBlock {
    const char* kind;
    io::CBlock block;
};

inline std::vector<HostBlock> HostBlocks()
{
    return {
        {"Messages", BlockOf(HostMessages())},
        {"AnalysisStatus", BlockOf(HostAnalysisStatus())},
        {"SetupsEdited", BlockOf(HostSetupsEdited())},
        {"SystemList", BlockOf(HostSystemList())},
        {"Progress", BlockOf(HostProgress())},
        {"CellState", BlockOf(HostCellState())},
        {"SourceSystemInfo", HostSourceSystemInfo()},
    };
}

// The text the host side makes of a received block: the record's XML, or
// for a progress record its two texts on two lines. `code` gets the read
// code.
inline AString HostTextOf(const AString& kind, const io::CBlock& block, io::ReadError& code)
{
    code = io::kNoError;
    AString xml;
    auto readAndWrite = [&](auto record) {
        code = record.Read(block);
        record.GenerateXMLStr(xml);
    };
    if (kind == "Messages") {
        readAndWrite(KestroMessagesForQB());
    } else if (kind == "AnalysisStatus") {
        CVXSetupAnalysisStatus r;
        code = r.Read(block);
        std::vector<AString> errors;
        r.GetAnalysisErrorMessages(errors);
        xml = CVXSetupAnalysisStatus::GetStatusString(r.GetAnalysisStatus());
        for (const AString& e : errors)
            xml += "\n" + e;
    } else if (kind == "SetupsEdited") {
        readAndWrite(VXSetupsEditInfo());
    } else if (kind == "SystemList") {
        readAndWrite(QBSystemList());
    } else if (kind == "Progress") {
        ProgressMessageDef r;
        code = r.Read(block);
        xml = r.GetSystemID() + "\n" + r.GetTaskDetailMsg();
    } else if (kind == "CellState") {
        readAndWrite(QBCellStateInfo());
    } else {
        AXMLBlock(block).ToXmlString(xml, 0);
    }
    return xml;
}

}  // namespace drtest
