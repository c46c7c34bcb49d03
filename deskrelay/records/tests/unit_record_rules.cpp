// The read and write rules of the bridge's records: optional keys, result
// codes, nested records and blocks, maps and lists, names of files.
#include <gtest/gtest.h>

#include <climits>
#include <functional>

#include "../../../tests/TestSupport.h"
#include "RecordCatalog.h"

namespace {

// Writes the record into a new block that carries the record's item name, so a test can look at or
// edit the exact keys the record emits before reading them back.
io::CBlock Written(const io::CStreamio_block_object& r)
{
    io::CBlock b(r.GetItemName());
    r.Write(b);
    return b;
}

// `b` without its first value (or block) named `key`.
io::CBlock Without(io::CBlock b, std::initializer_list<const char*> keys)
{
    // Each entry erases one item, so a key written twice must be listed twice to drop both. A key
    // that is not found fails the expectation and shows that key.
    for (const char* k : keys)
        EXPECT_TRUE(b.Erase(k)) << k;
    // `b` is taken by value, so the caller's block is left as it was.
    return b;
}

// Collects top-level item names in written order, taking a nested block's own name for block
// items, so order checks cover values and blocks alike.
std::vector<AString> Names(const io::CBlock& b)
{
    std::vector<AString> names;
    for (const io::CBlock_item& it : b)
        names.push_back(it.IsBlock() ? it.Block()->Name() : it.Name());
    return names;
}

}  // namespace

// Every record packs to a text that unpacks into a record packing to the
// same text.
TEST(RecordRules, EveryRecordRoundTripsThroughItsPackedText)
{
    // HardRecords and RecordKinds are paired by index: the make of the i-th kind builds an empty
    // record of the same class as the i-th sample.
    std::vector<drtest::RecordPtr> records = drtest::HardRecords();
    ASSERT_EQ(drtest::RecordKinds().size(), records.size());
    for (size_t i = 0; i < records.size(); ++i) {
        // Packing and repacking use the same scientific, 16-digit format, so the two texts can be
        // compared exactly.
        const AString packed = records[i]->Pack(std::ios_base::scientific, 16);
        // The fresh record takes the sample's item name, so the name at the head of the packed
        // text matches.
        drtest::RecordPtr back = drtest::RecordKinds()[i].make(records[i]->GetItemName());
        EXPECT_TRUE(back->Unpack(packed)) << drtest::RecordKinds()[i].className << ": " << packed;
        EXPECT_EQ(packed, back->Pack(std::ios_base::scientific, 16)) << drtest::RecordKinds()[i].className;
    }
}

// Each case reads a hand-edited block into a fresh record. It checks only whether the returned
// code is kNoError, then runs the optional check on whatever was read.
TEST(RecordRules, ReadRulesTable)
{
    const LaunchSystemInDesktopCmdDef launch(drtest::HardLocInfo(), drtest::HardDisplayInfo(), "T", true, true, false);
    // Feature 5, 8 cores and IsInOPV true are set so the checks can tell values that were read
    // from values that were left at zero or false.
    AnalysisCmdDefinition analysis("/e", "/p.prj", "S", "dp", "out", "vx", 3, false);
    analysis.SetFeature(5);
    analysis.SetCoreRequested(8);
    analysis.SetIsInOPV(true);
    CQBToDesktopConnectionParameters connection;
    connection.SetDesktopProcessID(42);
    connection.SetDesktopProcessPath("/bin/desk");
    connection.SetLaunchedByQB(true);

    // `expectZero` says whether Read must return kNoError; `check` runs in both cases.
    struct Case {
        const char* what;
        drtest::RecordPtr record;
        io::CBlock block;
        bool expectZero;
        std::function<void(io::CStreamio_block_object&)> check;
    };
    std::vector<Case> cases;
    // The raw `new` record is handed to a RecordPtr, which owns it from here on.
    auto add = [&](const char* what, io::CStreamio_block_object* r, io::CBlock b, bool zero,
                   std::function<void(io::CStreamio_block_object&)> check = {}) {
        cases.push_back({what, drtest::RecordPtr(r), std::move(b), zero, std::move(check)});
    };

    // Both IsInOPV entries are erased (the nested location's and the launch's own), and so is
    // AuthKey. The read still gives kNoError, with both flags false, an empty key and IsIconic
    // still read.
    add("launch without IsInOPV and AuthKey", new LaunchSystemInDesktopCmdDef(),
        Without(Written(launch), {"IsInOPV", "IsInOPV", "AuthKey"}), true, [](io::CStreamio_block_object& o) {
            auto& r = static_cast<LaunchSystemInDesktopCmdDef&>(o);
            EXPECT_FALSE(r.GetIsInOPV());
            EXPECT_FALSE(r.GetQBSystemLocInfo().GetIsInOPV());
            EXPECT_EQ("", r.GetAuthKey());
            EXPECT_TRUE(r.GetIsIconic());
        });
    // A missing required key must still give an error code when an optional key is missing too.
    add("launch without QBSystemID and AuthKey: the optional key hides nothing", new LaunchSystemInDesktopCmdDef(),
        Without(Written(launch), {"QBSystemID", "AuthKey"}), false, [](io::CStreamio_block_object& o) {
            // The other keys are still read.
            EXPECT_EQ("T", static_cast<LaunchSystemInDesktopCmdDef&>(o).GetQBSystemType());
        });
    // ImportFromQB is one of the launch record's own keys, not one of its nested location's, and
    // leaving it out is an error.
    add("launch without a required key of its own", new LaunchSystemInDesktopCmdDef(),
        Without(Written(launch), {"ImportFromQB"}), false);
    // The location record read on its own: IsInOPV is optional and falls back to false.
    add("location without its optional key", new QBSystemLocInfo(),
        Without(Written(drtest::HardLocInfo()), {"IsInOPV"}), true,
        [](io::CStreamio_block_object& o) { EXPECT_FALSE(static_cast<QBSystemLocInfo&>(o).GetIsInOPV()); });
    // For a script, AuthKey is optional but Arguments is required.
    add("run script without AuthKey", new RunScriptInfo(), Without(Written(RunScriptInfo("f", "a", "p")), {"AuthKey"}),
        true);
    add("run script without Arguments", new RunScriptInfo(),
        Without(Written(RunScriptInfo("f", "a", "p")), {"Arguments"}), false);
    {
        io::CBlock old = Written(analysis);
        // Erases the keys that the older layout lacks; whether each Erase succeeds is not checked
        // here.
        for (const char* k : {"KESTRO_FEEDBACK_ITERATOR_INDEX", "KESTRO_QB_UPDATE_DP0", "Feature", "CoreAllowed",
                              "CoreRequested", "DoMeshOnly", "SolveAdaptiveOnly"})
            old.Erase(k);
        // The second "IsInOPV" is key 16.
        old.EraseAt(old.Size() - 1);
        // The older layout reads with kNoError. Absent fields come back as 0 or false:
        // CloseDesktopAferSolve becomes false even though a fresh definition holds true. Older
        // fields such as VX setup id 3 are kept.
        add("analysis from a host that knows keys 1 to 13", new AnalysisCmdDefinition(), old, true,
            [](io::CStreamio_block_object& o) {
                auto& r = static_cast<AnalysisCmdDefinition&>(o);
                EXPECT_EQ(0, r.GetCoreRequested());
                EXPECT_EQ(0, r.GetFeature());
                EXPECT_FALSE(r.GetCloseDesktopAferSolve());
                EXPECT_EQ(3, r.GetVXSetupID());
            });
    }
    // MaxNumCores is required, so the code is an error. Keys written after it (CoreRequested 8,
    // Feature 5, IsInOPV true) are still read.
    add("analysis without MaxNumCores", new AnalysisCmdDefinition(), Without(Written(analysis), {"MaxNumCores"}),
        false, [](io::CStreamio_block_object& o) {
            auto& r = static_cast<AnalysisCmdDefinition&>(o);
            EXPECT_EQ(8, r.GetCoreRequested());
            EXPECT_EQ(5, r.GetFeature());
            EXPECT_TRUE(r.GetIsInOPV());
        });
    // The nested variables block is optional.
    add("analysis without its nested variables block", new AnalysisCmdDefinition(),
        Without(Written(analysis), {"QBVariableInfo"}), true);
    // The output list is required.
    add("analysis without its list", new AnalysisCmdDefinition(),
        Without(Written(analysis), {"SolutionCellTransferOutputsInUse"}), false);
    // The background block is required. The other values are still read, and the caller's block
    // named "other" is replaced by an empty block named DesktopBackgroundObjStubBlock.
    add("connection without the background block", new CQBToDesktopConnectionParameters(),
        Without(Written(connection), {"DesktopBackgroundObjStubBlock"}), false, [](io::CStreamio_block_object& o) {
            auto& r = static_cast<CQBToDesktopConnectionParameters&>(o);
            EXPECT_EQ(42, r.GetDesktopProcessID());
            EXPECT_EQ("/bin/desk", r.GetDesktopProcessPath());
            EXPECT_TRUE(r.GetLaunchedByQB());
            io::CBlock bg("other");
            r.GetDesktopBackgroundObjStubBlock(bg);
            EXPECT_EQ(io::CBlock("DesktopBackgroundObjStubBlock"), bg);
        });
    add("connection without its process id", new CQBToDesktopConnectionParameters(),
        Without(Written(connection), {"DesktopProcessID"}), false);
    {
        // A hand-built block: one map is present with no arguments, the other has one entry. An
        // empty map counts as present, while a map left out is an error.
        io::CBlock b("SetupDesktopProjectInQBEnvCmdDef");
        b.AddText("DesktopProjectFullPath", "/p");
        b.AddFunc("DesignNameToSystemID");
        b.AddFunc("DesignNameToDisplayName").AddArg("d", io::CValue::Text("D"));
        add("setup with an empty map", new SetupDesktopProjectInQBEnvCmdDef(), b, true,
            [](io::CStreamio_block_object& o) {
                auto& r = static_cast<SetupDesktopProjectInQBEnvCmdDef&>(o);
                EXPECT_TRUE(r.GetDesignNameToSystemID().empty());
                EXPECT_EQ(1u, r.GetDesignNameToDisplayName().size());
            });
        add("setup without a map", new SetupDesktopProjectInQBEnvCmdDef(), Without(b, {"DesignNameToDisplayName"}),
            false);
    }
    // The missing path gives kMissingElement in particular, GetReadError keeps it, and VX setup id
    // 4 is still read.
    add("design point without its path: missing-key code", new QBDesignPointInfo(),
        Without(Written(drtest::HardDesignPoint("S", 4).GetDesignPoint()), {"QBDesignPointsFilePath"}), false,
        [](io::CStreamio_block_object& o) {
            EXPECT_EQ(io::kMissingElement, o.GetReadError());
            EXPECT_EQ(4, static_cast<QBDesignPointInfo&>(o).GetVXSetupID());
        });
    // The record starts filled from HardVariables. A block with no QBVariableInfo sub-block reads
    // cleanly and leaves no systems.
    add("variables without their sub-block", new QBVariableInfo(drtest::HardVariables()), io::CBlock("QBVariableInfoBlk"),
        true, [](io::CStreamio_block_object& o) { EXPECT_TRUE(static_cast<QBVariableInfo&>(o).GetSystems().empty()); });

    for (Case& c : cases) {
        SCOPED_TRACE(c.what);
        const io::ReadError code = c.record->Read(c.block);
        if (c.expectZero)
            EXPECT_EQ(io::kNoError, code);
        else
            EXPECT_NE(io::kNoError, code);
        // The check runs whatever the code was, so it can look at fields read after a failing key.
        if (c.check)
            c.check(*c.record);
    }
}

// The launch record writes IsInOPV twice, once for its nested location and once for itself. All
// four combinations must come back to the right field.
TEST(RecordRules, BothIsInOPVTravelAndKeysStayInTableOrder)
{
    LaunchSystemInDesktopCmdDef launch(drtest::HardLocInfo(), drtest::HardDisplayInfo(), "T", false, false, false);
    for (bool loc : {false, true})
        for (bool own : {false, true}) {
            launch.GetQBSystemLocInfo().SetIsInOPV(loc);
            launch.SetIsInOPV(own);
            LaunchSystemInDesktopCmdDef back;
            ASSERT_TRUE(back.Unpack(launch.Pack(std::ios_base::scientific, 16)));
            EXPECT_EQ(loc, back.GetQBSystemLocInfo().GetIsInOPV());
            EXPECT_EQ(own, back.GetIsInOPV());
        }
    // The location's keys come first, with its IsInOPV fourth. The launch's own IsInOPV is second
    // to last, just before AuthKey.
    EXPECT_EQ((std::vector<AString>{"DesktopProductExeFullPath", "DesktopProjectFullPath", "QBSystemID", "IsInOPV",
                                    "QBSystemDisplayName", "QBProjectDisplayName", "QBSystemType", "IsNg", "IsIconic",
                                    "EnableNgInsertItem", "ImportFromQB", "IsInOPV", "AuthKey"}),
              Names(Written(launch)));
}

// A fresh definition holds CloseDesktopAferSolve true and 1 requested core. Unpacking that text
// overwrites the 9 set on `back`, so written defaults replace earlier state.
TEST(RecordRules, FreshAnalysisDefinitionKeepsItsDefaults)
{
    AnalysisCmdDefinition fresh;
    EXPECT_TRUE(fresh.GetCloseDesktopAferSolve());
    EXPECT_EQ(1, fresh.GetCoreRequested());
    AnalysisCmdDefinition back;
    back.SetCoreRequested(9);
    ASSERT_TRUE(back.Unpack(fresh.Pack(std::ios_base::scientific, 16)));
    EXPECT_TRUE(back.GetCloseDesktopAferSolve());
    EXPECT_EQ(1, back.GetCoreRequested());
    const std::vector<AString> names = Names(Written(fresh));
    ASSERT_EQ(27u, names.size());  // 4 + 2 nested keys, 20 named keys, the variables' sub-block
    // MaxNumCores comes right before the newer keys that the older-host case erases.
    EXPECT_EQ("MaxNumCores", names[18]);
    EXPECT_EQ("KESTRO_FEEDBACK_ITERATOR_INDEX", names[19]);
    EXPECT_EQ("SolveAdaptiveOnly", names.back());
}

TEST(RecordRules, MapsAreWrittenInKeyOrder)
{
    SetupDesktopProjectInQBEnvCmdDef setup;
    // "b" is inserted before "a", so the written order shows that the map is sorted rather than
    // kept in insertion order.
    setup.SetDesignNameToSystemID({{"b", "2"}, {"a", "1"}});
    const io::CBlock b = Written(setup);
    const io::CBlock_func* f = b.FindFunc("DesignNameToSystemID");
    ASSERT_NE(nullptr, f);
    ASSERT_EQ(2u, f->Size());
    EXPECT_EQ("a", f->Arg(0).Name());
    EXPECT_EQ("b", f->Arg(1).Name());
    // An empty map is still written, as a function item with no arguments.
    const io::CBlock_func* empty = b.FindFunc("DesignNameToDisplayName");
    ASSERT_NE(nullptr, empty);
    EXPECT_TRUE(empty->IsEmpty());

    // Systems and variables are written sorted by name. Here "SYS1" before "sys2" and "A" before
    // "c" hold whether or not letter case is folded.
    QBVariableInfo vars;
    vars.SetVariable("sys2", "b", "1", "");
    vars.SetVariable("SYS1", "A", "2", "");
    vars.SetVariable("SYS1", "c", "3", "");
    const io::CBlock written = Written(vars);
    const io::CBlock* all = written.FindBlock("QBVariableInfo");
    ASSERT_NE(nullptr, all);
    EXPECT_EQ((std::vector<AString>{"SYS1", "sys2"}), Names(*all));
    ASSERT_EQ(2u, all->Item(0).Block()->Size());
    EXPECT_EQ("A", all->Item(0).Block()->Item(0).Block()->GetText("Name"));
    EXPECT_EQ("c", all->Item(0).Block()->Item(1).Block()->GetText("Name"));
}

// Builds a block with noise: a plain value among the systems, two spellings of one system, a
// non-block item inside a system, a variable with no Name, and an empty system.
TEST(RecordRules, VariableIdsAndNamesFoldLetterCase)
{
    io::CBlock b("QBVariableInfoBlk");
    io::CBlock& all = b.AddBlock("QBVariableInfo");
    all.AddInt("plain value", 3);
    io::CBlock& first = all.AddBlock("Sys");
    io::CBlock& v1 = first.AddBlock("OneVar");
    v1.AddText("Name", "x");
    v1.AddText("Value", "old");
    io::CBlock& second = all.AddBlock("SYS");
    io::CBlock& v2 = second.AddBlock("AnyName");
    v2.AddText("Name", "X");
    v2.AddText("Value", "new");
    second.AddText("not a block", "t");
    io::CBlock& v3 = second.AddBlock("OneVar");
    v3.AddText("Value", "no name");
    all.AddBlock("Empty");

    QBVariableInfo vars;
    // The stale system is gone after the read, so Read replaces the content rather than merging
    // into it.
    vars.SetVariable("stale", "s", "s", "s");
    ASSERT_EQ(io::kNoError, vars.Read(b));
    // "Sys" and "SYS" fold into one system; with "Empty" that makes 2. The plain value is skipped.
    ASSERT_EQ(2u, vars.GetSystems().size());
    IQBVariableInfo::VarNameInfoMap got;
    vars.GetVarNameInfoMapByQBSystemID(got, "sys");
    // "x" and "X" fold into one variable, and the later value "new" wins. The variable without
    // Name is kept under the empty name. Block names such as OneVar and AnyName are not used as
    // keys.
    ASSERT_EQ(2u, got.size());
    EXPECT_EQ("new", got["x"].value);
    EXPECT_EQ("no name", got[""].value);
    EXPECT_EQ("SYS", vars.GetSystems().rbegin()->first);  // the later spelling
    IQBVariableInfo::VarNameInfoMap none;
    // The lookup folds case, so "EMPTY" finds the empty system and returns no variables.
    vars.GetVarNameInfoMapByQBSystemID(none, "EMPTY");
    EXPECT_TRUE(none.empty());

    // An unknown system leaves the caller's map alone.
    IQBVariableInfo::VarNameInfoMap keep{{"k", {"v", "p"}}};
    vars.GetVarNameInfoMapByQBSystemID(keep, "unknown");
    ASSERT_EQ(1u, keep.size());
    // Looking up "K" finds "k", so the map type itself compares without letter case.
    EXPECT_EQ("v", keep["K"].value);
}

TEST(RecordRules, DeprecatedValueMapReportsAndStillWorks)
{
    QBVariableInfo vars = drtest::HardVariables();
    AssertCapture asserts;
    IQBVariableInfo::VarNameValueMap values{{"other", "stays"}, {"LENGTH", "replaced"}};
    // The deprecated lookup is called through the const interface.
    static_cast<const IQBVariableInfo&>(vars).GetVarNameValueMapByQBSystemID(values, "system a");
    // The call raises exactly one assert report, with the text shown below, and still fills the
    // map.
    ASSERT_EQ(1u, asserts.Count());
    EXPECT_EQ("!\"deprecated.  please use GetVarNameInfoMapByQBSystemID.\"", asserts.Reports()[0]);
    // Four entries: the caller's "other" plus the variables of "System A". "LENGTH" is taken as
    // the system's "length" and overwritten rather than added.
    EXPECT_EQ(4u, values.size());
    EXPECT_EQ("stays", values["other"]);
    EXPECT_EQ("1.5e-3 [m]", values["length"]);
}

TEST(RecordRules, CloneIsIndependent)
{
    QBVariableInfo empty;
    std::unique_ptr<IQBVariableInfo> emptyClone(empty.Clone());
    // Cloning an empty record gives an empty record.
    EXPECT_TRUE(dynamic_cast<QBVariableInfo&>(*emptyClone).GetSystems().empty());

    QBVariableInfo vars = drtest::HardVariables();
    // The read error is copied by Clone along with the content.
    vars.SetReadError(io::kBadElement);
    std::unique_ptr<IQBVariableInfo> clone(vars.Clone());
    auto& copy = dynamic_cast<QBVariableInfo&>(*clone);
    EXPECT_EQ(io::kBadElement, copy.GetReadError());
    EXPECT_EQ(vars.Pack(), copy.Pack());
    // Changing the clone leaves the original's value as it was.
    copy.SetVariable("System A", "Length", "changed", "");
    IQBVariableInfo::VarNameInfoMap original;
    vars.GetVarNameInfoMapByQBSystemID(original, "System A");
    EXPECT_EQ("1.5e-3 [m]", original["Length"].value);
}

TEST(RecordRules, DesignPointListLayout)
{
    QBDesignPointInfos infos;
    infos.GetDesignPoints() = {drtest::HardDesignPoint("A", 1), drtest::HardDesignPoint("B", 2)};
    const io::CBlock b = Written(infos);
    // The outer block holds exactly one item, the list block.
    ASSERT_EQ(1u, b.Size());
    const io::CBlock* list = b.FindBlock("QBDesignPointInfos");
    ASSERT_NE(nullptr, list);
    ASSERT_EQ(2u, list->Size());
    for (const io::CBlock_item& it : *list) {
        ASSERT_TRUE(it.IsBlock());
        EXPECT_EQ("OneQBDesignPointInfo", it.Block()->Name());
        // Each point is an OneQBDesignPointInfo block with these four items in this order.
        EXPECT_EQ((std::vector<AString>{"QBSystemID", "QBDesignPointsFilePath", "QBVXSetupID", "QBVariableInfo"}),
                  Names(*it.Block()));
    }
    // A missing list keeps what the record held, with code 2.
    QBDesignPointInfos kept = infos;
    // The block carries the right outer name but has no inner list.
    EXPECT_EQ(io::kMissingElement, kept.Read(io::CBlock("QBDesignPointInfos")));
    EXPECT_EQ(2u, kept.GetDesignPoints().size());
}

TEST(RecordRules, FileNamesOfTheProject)
{
    const QBSystemLocInfo loc("/opt/desk", "/work/run/motor.prj", "S");
    // The lock file name keeps the whole file name and adds ".lock". The log name drops the last
    // extension, so "motor.prj" gives "motor.log".
    EXPECT_EQ("motor.prj.lock", loc.GetRelativePathToLockFile());
    EXPECT_EQ("motor.log", loc.GetPathToAnalysisLogFile());
    EXPECT_EQ("motor.log", LaunchDesktopCmdDefinition("/e", "/work/run/motor.prj", false, false).GetPathToLogFile());
    // An empty project path gives an empty log path.
    EXPECT_EQ("", LaunchDesktopCmdDefinition("/e", "", false, false).GetPathToLogFile());
    // A backslash also counts as a separator, so "C:\a\b.c" gives "b.c.lock".
    EXPECT_EQ("b.c.lock", QBSystemLocInfo("", "C:\\a\\b.c", "").GetRelativePathToLockFile());
}

TEST(RecordRules, StubBlocksTakeTheirFixedNames)
{
    io::CBlock marshall("Marshall");
    marshall.AddInt("InstanceID", 5);
    CQBToDesktopConnectionParameters p;
    // Both setters get a block named "Marshall". The stored copies take fixed names and keep their
    // contents, here InstanceID 5.
    p.SetDesktopStubBlock(marshall);
    p.SetDesktopBackgroundObjStubBlock(marshall);
    io::CBlock got;
    p.GetDesktopStubBlock(got);
    EXPECT_EQ("DesktopStubBlock", got.Name());
    EXPECT_EQ(5, got.GetInt("InstanceID"));
    const io::CBlock w = Written(p);
    ASSERT_NE(nullptr, w.FindBlock("DesktopStubBlock"));
    ASSERT_NE(nullptr, w.FindBlock("DesktopBackgroundObjStubBlock"));
    // The written record holds the blocks only under their fixed names.
    EXPECT_EQ(nullptr, w.FindBlock("Marshall"));
}
