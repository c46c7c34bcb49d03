/*
 * Maps each record class name to a factory and builds one filled instance of every such class.
 * RecordKinds() holds the table of 31 entries, and MakeRecord searches it by name to create an
 * empty record. HardRecords() returns 31 filled records in the same order, so entry i of one list
 * and record i of the other are the same class. The Hard* helpers build the sub-records (location,
 * display info, variables, design points, preparation results) that several filled records copy
 * in. The k* strings supply the awkward text those records carry.
 */
#pragma once
// Every record class of the bridge by class name, and an instance of each
// filled with values that are hard to carry (quotes, backslashes, UTF-8,
// blanks, markup characters, the int limits, names that must be quoted).
// Shared by the record tests, the records peer and the fuzz targets.
#include <climits>
#include <functional>
#include <memory>
#include <vector>

#include "DesignExplorationCmdDefinitions.h"
#include "KestroMessagesForQB.h"
#include "LargeScaleXSVRecords.h"
#include "QBCellStateInfo.h"
#include "QBCommandDefinitions.h"
#include "QBSystemRecords.h"
#include "QBVariableInfo.h"

namespace drtest {

// Owns a record through the shared stream base class, so each factory result and each filled
// instance is a heap object deleted through that base.
typedef std::unique_ptr<io::CStreamio_block_object> RecordPtr;

// A table entry: className is the text MakeRecord compares against, spelled as the C++ class name.
struct RecordKind {
    const char* className;
    // A fresh record; records named by their data (designs, setups) take
    // `blockName` as their name.
    std::function<RecordPtr(const AString& blockName)> make;
};

// For classes with a default constructor; the factory ignores the block name.
template <class T>
RecordKind Kind(const char* className)
{
    return {className, [](const AString&) { return RecordPtr(new T()); }};
}

// For classes constructed from a name; the factory passes the block name to T's constructor.
template <class T>
RecordKind NamedKind(const char* className)
{
    return {className, [](const AString& name) { return RecordPtr(new T(name)); }};
}

inline const std::vector<RecordKind>& RecordKinds()
{
    // Function-local static, built once on the first call and kept for the whole program.
    // LockDesktopContext has its own lambda because its constructor needs a value, and a fresh one
    // gets 0.
    static const std::vector<RecordKind> kinds = {
        Kind<QBSystemLocInfo>("QBSystemLocInfo"),
        Kind<QBSystemDisplayInfo>("QBSystemDisplayInfo"),
        Kind<LaunchSystemInDesktopCmdDef>("LaunchSystemInDesktopCmdDef"),
        Kind<LaunchDesktopCmdDefinition>("LaunchDesktopCmdDefinition"),
        Kind<RunScriptInfo>("RunScriptInfo"),
        {"LockDesktopContext", [](const AString&) { return RecordPtr(new LockDesktopContext(0)); }},
        Kind<SetupDesktopProjectInQBEnvCmdDef>("SetupDesktopProjectInQBEnvCmdDef"),
        Kind<CQBToDesktopConnectionParameters>("CQBToDesktopConnectionParameters"),
        Kind<AnalyzeParametricSetupForLargeScaleXSVParams>("AnalyzeParametricSetupForLargeScaleXSVParams"),
        Kind<PrepareForLargeScaleXSVResults>("PrepareForLargeScaleXSVResults"),
        NamedKind<SolveSetupsInfoForLargeScaleXSV>("SolveSetupsInfoForLargeScaleXSV"),
        Kind<VarisweepInfoForLargeScaleXSV>("VarisweepInfoForLargeScaleXSV"),
        NamedKind<ParametricSetupInfoForLargeScaleXSV>("ParametricSetupInfoForLargeScaleXSV"),
        Kind<AnalysisCmdDefinition>("AnalysisCmdDefinition"),
        Kind<FeedbackDeltasCmdDefinition>("FeedbackDeltasCmdDefinition"),
        Kind<ImportDesignPtsCmdDef>("ImportDesignPtsCmdDef"),
        Kind<QBVariableInfo>("QBVariableInfo"),
        Kind<QBDesignPointInfo>("QBDesignPointInfo"),
        Kind<OneQBDesignPointInfo>("OneQBDesignPointInfo"),
        Kind<QBDesignPointInfos>("QBDesignPointInfos"),
        Kind<MessageInfo>("MessageInfo"),
        Kind<KestroMessagesForQB>("KestroMessagesForQB"),
        Kind<CVXSetupAnalysisStatus>("CVXSetupAnalysisStatus"),
        Kind<OneVXSetupInfo>("OneVXSetupInfo"),
        Kind<VXSetupsEditInfo>("VXSetupsEditInfo"),
        Kind<OneQBSystemInfo>("OneQBSystemInfo"),
        Kind<QBSystemsInfo>("QBSystemsInfo"),
        Kind<QBSystemList>("QBSystemList"),
        Kind<ProgressMessageDef>("ProgressMessageDef"),
        Kind<VXOutputStatus>("VXOutputStatus"),
        Kind<QBCellStateInfo>("QBCellStateInfo"),
    };
    return kinds;
}

// A fresh record of the class, or null for an unknown class.
inline RecordPtr MakeRecord(const AString& className, const AString& blockName)
{
    // Linear search in which the first entry whose name equals className wins.
    for (const RecordKind& k : RecordKinds())
        if (className == k.className)
            return k.make(blockName);
    return nullptr;
}

// ---------------------------------------------------------------- hard values

inline const char* const kQuoted = "say \"hi\" \\ back\\slash";
// Split into two adjacent literals so the last hex escape ends before the letter e, which would
// otherwise be read as another hex digit of that escape.
inline const char* const kUtf8 = "Gr\xC3\xBC\xC3\x9F" "e \xE6\x97\xA5\xE6\x9C\xAC \xF0\x9F\x94\xA7";
// Holds bare markup characters and also text that already has the form of an entity.
inline const char* const kMarkup = "<a & b> &amp; </c>";
// Leading, trailing and doubled blanks, which any trimming or collapsing would change.
inline const char* const kBlanks = "  two  blanks  ";
// Tab, newline, carriage return and the control byte 0x01.
inline const char* const kControl = "tab\there\nline\r\x01";

inline QBSystemLocInfo HardLocInfo()
{
    // An executable path with a blank and quotes, a Windows-style path with backslashes and
    // non-ASCII bytes, and markup as the third value; the OPV flag is set true.
    QBSystemLocInfo loc("/opt/desk top/bin/desk \"x\"", "C:\\work\\run\\motor \xC3\xBC.prj", kMarkup);
    loc.SetIsInOPV(true);
    return loc;
}

inline QBSystemDisplayInfo HardDisplayInfo()
{
    // The UTF-8 text goes first and the quoted text second.
    return QBSystemDisplayInfo(kUtf8, kQuoted);
}

inline QBVariableInfo HardVariables()
{
    QBVariableInfo v;
    // Mixes an empty value and description, names that differ in case, and a system named by UTF-8
    // text. The last line adds a system with an empty list.
    v.SetVariable("System A", "Length", "1.5e-3 [m]", kQuoted);
    v.SetVariable("System A", "width", "", "");
    v.SetVariable("System A", "WIDTH2", kUtf8, kMarkup);
    v.SetVariable(kUtf8, "x", kBlanks, "p");
    v.SetSystem("system b", {});
    return v;
}

// The caller picks the system and setup id, so points built by separate calls differ; the file
// path has a blank and quotes.
inline OneQBDesignPointInfo HardDesignPoint(const AString& system, int setupId)
{
    OneQBDesignPointInfo one;
    one.SetQBSystemID(system);
    one.GetDesignPoint().SetDesignPointsFilePath("/tmp/dp \"1\".csv");
    one.GetDesignPoint().SetVXSetupID(setupId);
    one.GetDesignPoint().GetVariables() = HardVariables();
    return one;
}

inline PrepareForLargeScaleXSVResults HardPrepareResults()
{
    PrepareForLargeScaleXSVResults results;
    VarisweepInfoForLargeScaleXSV a, b;
    // Setup ids and variation counts at both int limits, zero, -1 and id::invalidID with an empty
    // name, spread over two designs.
    a.AddParametricSetupInfo(ParametricSetupInfoForLargeScaleXSV(INT_MIN, "Setup \"min\"", INT_MAX));
    a.AddParametricSetupInfo(ParametricSetupInfoForLargeScaleXSV(2, "ParametricSetup1", 0));
    b.AddParametricSetupInfo(ParametricSetupInfoForLargeScaleXSV(id::invalidID, "", -1));
    results.AddSolveSetupsInfoForLargeScaleXSV(SolveSetupsInfoForLargeScaleXSV(INT_MAX, "Design {1} = x", a));
    results.AddSolveSetupsInfoForLargeScaleXSV(SolveSetupsInfoForLargeScaleXSV(id::invalidID, kUtf8, b));
    return results;
}

// One filled instance of every class of RecordKinds(), in the same order.
inline std::vector<RecordPtr> HardRecords()
{
    std::vector<RecordPtr> all;
    all.emplace_back(new QBSystemLocInfo(HardLocInfo()));
    all.emplace_back(new QBSystemDisplayInfo(HardDisplayInfo()));
    {
        // The three flags alternate true, false, true, so swapping any two of them changes the
        // values.
        auto* r = new LaunchSystemInDesktopCmdDef(HardLocInfo(), HardDisplayInfo(), kControl, true, false, true);
        r->SetImportFromQB(true);
        r->SetIsInOPV(false);  // differs from the location's: both must come back
        r->SetAuthKey("k3y \"with\" \\ quote");
        all.emplace_back(r);
    }
    // An empty first string next to the blanks string.
    all.emplace_back(new LaunchDesktopCmdDefinition("", kBlanks, false, true));
    {
        auto* r = new RunScriptInfo("/scripts/run me.py", "-a \"b c\" \\d", kUtf8);
        r->SetAuthKey(kMarkup);
        all.emplace_back(r);
    }
    // 4294967295 is the largest 32-bit unsigned value, the opposite end from the 0 that fresh
    // records get.
    all.emplace_back(new LockDesktopContext(4294967295u));
    {
        auto* r = new SetupDesktopProjectInQBEnvCmdDef();
        r->SetDesktopProjectFullPath(kQuoted);
        // Two design names that differ only in letter case, an empty name and id, and non-ASCII
        // text. The display-name map is left empty.
        r->SetDesignNameToSystemID({{"WaveDesign1", "SYS-1"}, {"wavedesign1", "sys-2"}, {"", ""}, {kUtf8, kMarkup}});
        r->SetDesignNameToDisplayName({});
        all.emplace_back(r);
    }
    {
        auto* r = new CQBToDesktopConnectionParameters();
        r->SetDesktopProcessID(INT_MIN);
        r->SetDesktopProcessPath(kUtf8);
        r->SetLaunchedByQB(true);
        // A nested block with an int at INT_MAX and quoted text, stored as the desktop stub block.
        io::CBlock stub("Marshall");
        stub.AddInt("InstanceID", INT_MAX);
        stub.AddText("FactoryIntID", kQuoted);
        r->SetDesktopStubBlock(stub);
        all.emplace_back(r);
    }
    // The pairs include reversed limits and the adjacent values INT_MAX - 1 and INT_MAX.
    all.emplace_back(new AnalyzeParametricSetupForLargeScaleXSVParams(
        INT_MIN, INT_MAX, {{3, 4}, {5, 9}, {INT_MAX, INT_MIN}, {INT_MIN, INT_MAX}, {INT_MAX - 1, INT_MAX}},
        id::invalidID));
    all.emplace_back(new PrepareForLargeScaleXSVResults(HardPrepareResults()));
    {
        VarisweepInfoForLargeScaleXSV setups;
        setups.AddParametricSetupInfo(ParametricSetupInfoForLargeScaleXSV(7, "a b", 3));
        all.emplace_back(new SolveSetupsInfoForLargeScaleXSV(INT_MIN, "Design \"q\" \\ <&>", setups));
    }
    {
        auto* r = new VarisweepInfoForLargeScaleXSV();
        r->AddParametricSetupInfo(ParametricSetupInfoForLargeScaleXSV(1, kUtf8, INT_MAX));
        r->AddParametricSetupInfo(ParametricSetupInfoForLargeScaleXSV(-1, "", INT_MIN));
        all.emplace_back(r);
    }
    all.emplace_back(new ParametricSetupInfoForLargeScaleXSV(INT_MAX, "Setup {x}, (y) = z", INT_MIN));
    {
        // Each string argument carries a different kind of hard text; the int argument is INT_MIN.
        auto* r = new AnalysisCmdDefinition("/exe", kQuoted, "SYS", kUtf8, kMarkup, kBlanks, INT_MIN, false);
        r->GetQBSystemDisplayInfo() = HardDisplayInfo();
        r->GetQBVariableInfo() = HardVariables();
        // The output list starts with an empty string.
        r->SetSolutionCellTransferOutputsInUse({"", kQuoted, kUtf8});
        r->SetMaxNumCores(INT_MAX);
        r->SetFeedbackIteratorIndex(kControl);
        r->SetIsInOPV(true);
        r->SetFeature(INT_MIN);
        // id::invalidID and 0 for the two core counts.
        r->SetCoreAllowed(id::invalidID);
        r->SetCoreRequested(0);
        r->SetDoMeshOnly(true);
        all.emplace_back(r);
    }
    {
        auto* r = new FeedbackDeltasCmdDefinition();
        r->GetQBSystemLocInfo() = HardLocInfo();
        r->SetDesignPtsFileFullPath(kBlanks);
        r->SetVXSetupID(id::invalidID);
        r->GetQBVariableInfo() = HardVariables();
        all.emplace_back(r);
    }
    all.emplace_back(new ImportDesignPtsCmdDef(HardLocInfo(), HardDisplayInfo(), kMarkup, INT_MAX));
    all.emplace_back(new QBVariableInfo(HardVariables()));
    // A lone design point copied out of the one-point wrapper.
    all.emplace_back(new QBDesignPointInfo(HardDesignPoint("S", 1).GetDesignPoint()));
    all.emplace_back(new OneQBDesignPointInfo(HardDesignPoint(kQuoted, INT_MIN)));
    {
        auto* r = new QBDesignPointInfos();
        // Two points, the second with id::invalidID as its setup id.
        r->GetDesignPoints() = {HardDesignPoint("A", 1), HardDesignPoint(kUtf8, id::invalidID)};
        all.emplace_back(r);
    }
    // The casts give severities at the int limits, outside the enum's named values.
    all.emplace_back(new MessageInfo(kMarkup, static_cast<MessageSeverity>(INT_MIN), kBlanks));
    all.emplace_back(new KestroMessagesForQB(
        {MessageInfo(kQuoted, kErrorMessage, ""), MessageInfo("", static_cast<MessageSeverity>(INT_MAX), kUtf8)}));
    {
        auto* r = new CVXSetupAnalysisStatus();
        r->SetAnalysisStatus(CVXSetupAnalysisStatus::kStatusAnalysisOPVPartiallyUpToDate);
        r->AddAnalysisErrorMessage(kControl);
        r->AddAnalysisErrorMessage("");
        all.emplace_back(r);
    }
    all.emplace_back(new OneVXSetupInfo(INT_MIN, kQuoted, kUtf8, kMarkup, kBlanks));
    {
        auto* r = new VXSetupsEditInfo();
        r->GetAllSetupIDs() = {INT_MAX, INT_MIN, id::invalidID};
        // An edited setup whose four strings are all empty.
        r->GetEditedSetups().push_back(OneVXSetupInfo(INT_MAX, "", "", "", ""));
        all.emplace_back(r);
    }
    // Null is passed as the fifth constructor argument.
    all.emplace_back(new OneQBSystemInfo(kUtf8, kQuoted, kMarkup, kBlanks, "extra", nullptr));
    {
        auto* r = new QBSystemsInfo();
        // A default-constructed system next to a filled one.
        r->GetSystems() = {OneQBSystemInfo("A", "1", "/a", "T", nullptr, "/exe"), OneQBSystemInfo()};
        r->GetDuplicateSourceMap() = {{kQuoted, kUtf8}, {"", ""}};
        all.emplace_back(r);
    }
    {
        auto* r = new QBSystemList();
        // Again two names that differ only in letter case.
        r->GetDesigns() = {{"WaveDesign1", kMarkup}, {"wavedesign1", ""}, {kUtf8, kQuoted}};
        all.emplace_back(r);
    }
    all.emplace_back(new ProgressMessageDef(kControl, kQuoted));
    // Two setup ids at both int limits, each with a different output status.
    all.emplace_back(new VXOutputStatus({{INT_MIN, QBDefs::kNoOutput}, {INT_MAX, QBDefs::kValidOutputWithChangesExist}}));
    {
        auto* r = new QBCellStateInfo();
        // Two cells with opposite input flags, two with different output statuses, and one with a
        // nested per-setup status.
        r->SetQBCellRequiresUserInput(kQuoted, true);
        r->SetQBCellRequiresUserInput("", false);
        r->SetQBCellOutputStatus(kUtf8, QBDefs::kInvalidOutputExist);
        r->SetQBCellOutputStatus(kMarkup, QBDefs::kValidOutputExist);
        r->SetVXOutputStatus(kBlanks, {{7, QBDefs::kValidOutputWithChangesExist}});
        all.emplace_back(r);
    }
    return all;
}

}  // namespace drtest
