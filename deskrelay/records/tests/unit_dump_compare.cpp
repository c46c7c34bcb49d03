// Comparison of two dumps over the whole tree: each field at each level,
// name matching, orders, extra right elements, tolerances, result folder
// sizes, names holding format directives; the validity check and paths.
#include <gtest/gtest.h>

#include <cmath>

#include "DumpFixtures.h"

namespace {

// Path steps give a zero-based index among sub-blocks of the same name, not among all items.
typedef CDataIntegrationDataDumpForTest Root;
typedef std::vector<std::pair<const char*, int>> Path;  // (sub-block name, index among that name)

// Builds a root holding one host system with ID "SYS-1" and its fixture project. Tests change
// copies of it through the block form.
Root BaseRoot(const AString& systemName = "Motor")
{
    Root root;
    CKestroQBSystemDumpForTest host = drtest::HostSystem(systemName, "SYS-1");
    root.AddQuobelSystemForDump(drtest::WithProject(host, drtest::FixtureProject(host)));
    return root;
}

// Together with FromBlock, this lets a test edit one key of a written dump and rebuild the
// right-hand side of a comparison from it.
io::CBlock ToBlock(const Root& root)
{
    io::CBlock b(root.GetItemName());
    root.Write(b);
    return b;
}

Root FromBlock(const io::CBlock& b)
{
    Root root;
    root.Read(b);
    return root;
}

// Walks the path step by step, at each level taking the step.second-th sub-block named step.first.
// For example, {"QBVXDesignPointDumpForTest", 1} skips the first design-point block. A missing
// block throws with its name, so a wrong path fails the test instead of editing some other block.
io::CBlock& At(io::CBlock& b, const Path& path)
{
    io::CBlock* cur = &b;
    for (const auto& step : path) {
        int seen = 0;
        io::CBlock* next = nullptr;
        for (io::CBlock_item& it : *cur)
            if (it.IsBlock() && it.Block()->Name() == step.first && seen++ == step.second) {
                next = it.Block();
                break;
            }
        if (!next)
            throw std::runtime_error(std::string("no block ") + step.first);
        cur = next;
    }
    return *cur;
}

// Reverses the order of the sub-blocks of every block, leaving values where
// they stand.
void ReverseLists(io::CBlock& b)
{
    // Nested lists are reversed first, by recursion, while the positions of this level's
    // sub-blocks are collected.
    std::vector<size_t> at;
    for (size_t i = 0; i < b.Size(); ++i)
        if (b.Item(i).IsBlock()) {
            at.push_back(i);
            ReverseLists(*b.Item(i).Block());
        }
    // Swaps block positions in pairs from both ends. With blocks at items 1, 3 and 4, only items 1
    // and 4 are swapped, since the loop stops when i + 1 reaches j, and value items never move.
    for (size_t i = 0, j = at.size(); i + 1 < j; ++i, --j)
        std::swap(b.Item(at[i]), b.Item(at[j - 1]));
}

// The message is a static that == fills while comparing, so it is cleared first; otherwise text
// from an earlier comparison would be read back.
bool Compare(const Root& l, const Root& r, AString& message)
{
    Root::ClearMessage();
    const bool same = l == r;
    message = Root::GetErrorMessage();
    return same;
}

const Path kSys = {{"KestroQBSystemDumpForTest", 0}};
// p is taken by value, so the base path used by other cases stays unchanged.
Path Under(Path p, std::initializer_list<std::pair<const char*, int>> more)
{
    p.insert(p.end(), more.begin(), more.end());
    return p;
}

// Each nesting level prints its element name, with its identifying field in parentheses, followed
// by ":\n\t", in front of the mismatch below it.
const char kCtx[] = "KestroQBSystemDumpForTest(SystemName=Motor):\n\t";
const char kProj[] = "KestroQBSystemDumpForTest(SystemName=Motor):\n\tKestroProjectDumpForTest:\n\t";
const char kDesign[] =
    "KestroQBSystemDumpForTest(SystemName=Motor):\n\tKestroProjectDumpForTest:\n\t"
    "KestroDesignDumpForTest(InternalDesignName=WaveDesign1):\n\t";
const char kTol[] = ". (RelTol=0.000001, AbsTol=0.001000)";
// The design-point search of the system tries the second left point against
// the first right one before it finds its match; a "No identical" line below
// it keeps that text.
const char kSearchLeft[] = "UpToDateate flag: false != true";

// Gives the path to the block to edit, the key to overwrite there, the new value and the full
// expected message.
struct FieldCase {
    Path path;
    const char* key;
    io::CValue value;
    std::string message;
};

}  // namespace

// Each case writes the base root to a block, overwrites one key at one level and rebuilds the
// right side, which must then compare unequal with exactly the given message. Changing an
// identifying name gives a "No identical ...\n" line instead of a field difference, because
// elements are paired by name. Giving Z0 a plain double reports ParameterType before any value.
TEST(DumpCompare, EachFieldAtEachLevel)
{
    // The tolerances are statics that the Tolerances test also changes, and the expected kTol text
    // depends on them, so they are set here.
    Root::SetTolerance(1e-6, 1e-3);
    const Path design = Under(kSys, {{"KestroDesignDumpForTest", 0}});
    const Path setup = Under(design, {{"VarisweepVXSetupDumpForTest", 0}});
    const Path def = Under(kSys, {{"QBVXSetupDefinition", 0}});
    const Path dp1 = Under(kSys, {{"QBVXDesignPointDumpForTest", 1}});
    const std::string ctx = kCtx, proj = kProj, des = kDesign;
    const std::vector<FieldCase> cases = {
        {kSys, "SystemName", io::CValue::Text("Pump"), "No identical KestroQBSystemDumpForTest(SystemName=Motor)\n"},
        {kSys, "DesktopDesignType", io::CValue::Text("ChargeSolve"),
         ctx + "DesktopDesignType: WaveSolve != ChargeSolve"},
        {kSys, "DesktopProjectName", io::CValue::Text("pump"), ctx + "DesktopProjectName: motor != pump"},
        {kSys, "NumCells", io::CValue::Int(3), ctx + "NumCells: 2 != 3"},
        {kSys, "CurrentVXSetup", io::CValue::Text("PS2"), ctx + "CurrentVXSetup: ParametricSetup1 != PS2"},
        {Under(kSys, {{"KestroQBCellStateDumpForTest", 0}}), "CellState", io::CValue::Text("Modified"),
         ctx + "KestroQBCellStateDumpForTest(CellName=Geometry):\n\t"},
        {Under(kSys, {{"KestroQBCellStateDumpForTest", 0}}), "CellName", io::CValue::Text("Mesh"),
         ctx + "No identical KestroQBCellStateDumpForTest(CellName=Geometry)\n"},
        {def, "VXSetupName", io::CValue::Text("PS9"), ctx + "No identical QBVXSetupDefinition(VXSetupName=ParametricSetup1)\n"},
        {Under(def, {{"KestroParameterDefinitionDumpForTest", 0}}), "ParameterUnits", io::CValue::Text("cm"),
         ctx + "QBVXSetupDefinition(VXSetupName=ParametricSetup1):\n\t"
               "KestroParameterDefinitionDumpForTest(ParameterName=width):\n\tParameterUnits: mm != cm"},
        {Under(def, {{"KestroParameterDefinitionDumpForTest", 0}}), "Input", io::CValue::Bool(false),
         ctx + "QBVXSetupDefinition(VXSetupName=ParametricSetup1):\n\t"
               "KestroParameterDefinitionDumpForTest(ParameterName=width):\n\tInput flag: true != false"},
        {Under(def, {{"KestroParameterDefinitionDumpForTest", 1}}), "ParameterName", io::CValue::Text("w2"),
         ctx + "QBVXSetupDefinition(VXSetupName=ParametricSetup1):\n\t"
               "No identical KestroParameterDefinitionDumpForTest(ParameterName=dB(S11))\n"},
        // The last right design point tried leaves its message.
        {dp1, "UpToDate", io::CValue::Bool(true), ctx + "QBVXDesignPointDumpForTest:\n\tUpToDateate flag: false != true"},
        {Under(dp1, {{"KestroParameterValueDumpForTest", 0}}), "ParameterValue", io::CValue::Double(2.6),
         ctx + "QBVXDesignPointDumpForTest:\n\tKestroParameterValueDumpForTest(ParameterName=width):\n\t"
               "ParameterValue: 2.500000 != 2.600000" + kTol},
        {Under(dp1, {{"KestroParameterValueDumpForTest", 1}}), "ParameterValue", io::CValue::NumberVec({50, -3.5}),
         ctx + "QBVXDesignPointDumpForTest:\n\tKestroParameterValueDumpForTest(ParameterName=Z0):\n\t"
               "ParameterValue: 50.000000+-2.500000i != 50.000000+-3.500000i" + kTol},
        {Under(dp1, {{"KestroParameterValueDumpForTest", 1}}), "ParameterValue", io::CValue::Double(50),
         ctx + "QBVXDesignPointDumpForTest:\n\tKestroParameterValueDumpForTest(ParameterName=Z0):\n\t"
               "ParameterType: 2 != 1"},
        {Under(dp1, {{"KestroParameterValueDumpForTest", 2}}), "ParameterName", io::CValue::Text("dB(S21)"),
         // The failed try against the first right point is the "previous text".
         ctx + "QBVXDesignPointDumpForTest:\n\tNo identical KestroParameterValue(ParameterName=dB(S11))\n"
               "UpToDateate flag: false != true"},
        {kSys, "ProjectDisplayName", io::CValue::Text("other"), proj + "ProjectDisplayName: motor != other"},
        {kSys, "NumTopLevelDesignInstance", io::CValue::Int(5), proj + "NumTopLevelDesignInstance: 2 != 5"},
        {design, "InternalDesignName", io::CValue::Text("WaveDesign9"),
         proj + "No identical KestroDesignDumpForTest(InternalDesignName=WaveDesign1)\n" + kSearchLeft},
        {design, "DesignType", io::CValue::Text("ChargeSolve"), des + "DesignType: WaveSolve != ChargeSolve"},
        {design, "IsSolved", io::CValue::Bool(false), des + "IsSolved flag: true != false"},
        {design, "NumSolutions", io::CValue::Int(1), des + "NumSolutions: 2 != 1"},
        {design, "NumReports", io::CValue::Int(4), des + "NumReports: 1 != 4"},
        {design, "NumVXSetups", io::CValue::Int(0), des + "NumVXSetups: 1 != 0"},
        {Under(design, {{"KestroSolutionDumpForTest", 0}}), "NumSolutionVariation", io::CValue::Int(4),
         des + "KestroSolutionDumpForTest(SolutionName=Setup1 : LastAdaptive)NumSolutionVariation: 3 != 4"},
        {Under(design, {{"KestroSolutionDumpForTest", 1}}), "NumValidSolutionVariation", io::CValue::Int(1),
         des + "KestroSolutionDumpForTest(SolutionName=Setup1 : Sweep)NumValidSolutionVariation: 0 != 1"},
        {Under(design, {{"KestroSolutionDumpForTest", 1}}), "SolutionName", io::CValue::Text("Setup2"),
         des + "No identical KestroSolutionDumpForTest(SolutionName=Setup1 : Sweep)\n" + kSearchLeft},
        {Under(design, {{"KestroReportDumpForTest", 0}}), "NumTraces", io::CValue::Int(5),
         des + "KestroReportDumpForTest(ReportName=S Parameter Plot 1):\n\tNumTraces: 4 != 5"},
        {Under(design, {{"KestroReportDumpForTest", 0}}), "ReportName", io::CValue::Text("s parameter plot 1"),
         des + "KestroReportDumpForTest(ReportName=S Parameter Plot 1):\n\t"
               "ReportName: S Parameter Plot 1 != s parameter plot 1"},
        {Under(design, {{"KestroReportDumpForTest", 0}}), "ReportName", io::CValue::Text("Plot 2"),
         des + "No identical KestroReportDumpForTest(ReportName=S Parameter Plot 1)\n" + kSearchLeft},
        {setup, "VXSetupName", io::CValue::Text("PS9"),
         des + "No identical VarisweepVXSetupDumpForTest(VXSetupName=ParametricSetup1)\n"},
        {Under(setup, {{"KestroParameterDefinitionDumpForTest", 0}}), "ParameterUnits", io::CValue::Text("um"),
         des + "VarisweepVXSetupDumpForTest(VXSetupName=ParametricSetup1):\n\t"
               "KestroParameterDefinitionDumpForTest(ParameterName=width):\n\tParameterUnits: mm != um"},
    };
    const Root left = BaseRoot();
    for (const FieldCase& c : cases) {
        io::CBlock b = ToBlock(left);
        io::CBlock& target = At(b, c.path);
        // Ensures the key already exists, so SetValue replaces a field the dump reads instead of
        // adding one it ignores.
        ASSERT_NE(nullptr, target.find(c.key)) << c.key;
        target.SetValue(c.key, c.value);
        const Root right = FromBlock(b);
        AString message;
        EXPECT_FALSE(Compare(left, right, message)) << c.key;
        EXPECT_EQ(c.message, message) << c.key << "\n" << message;
    }
}

// Elements pair up ignoring letter case and in any order, in both directions. Extra right elements
// pass as long as the stored counts are unchanged, since each left element only needs a match on
// the right and the counts are compared as fields. At the root, a differing number of systems
// fails with a count message, and two empty roots are equal.
TEST(DumpCompare, NamesOrdersAndExtraRightElements)
{
    const Root left = BaseRoot();
    AString message;
    ASSERT_TRUE(Compare(left, left, message)) << message;

    // Letter case only: systems, cells, setups, designs, solutions and
    // parameters still pair up.
    io::CBlock b = ToBlock(left);
    At(b, kSys).SetText("SystemName", "MOTOR");
    At(b, Under(kSys, {{"KestroQBCellStateDumpForTest", 0}})).SetText("CellName", "GEOMETRY");
    At(b, Under(kSys, {{"QBVXSetupDefinition", 0}})).SetText("VXSetupName", "parametricsetup1");
    At(b, Under(kSys, {{"KestroDesignDumpForTest", 0}})).SetText("InternalDesignName", "wavedesign1");
    At(b, Under(kSys, {{"KestroDesignDumpForTest", 0}, {"KestroSolutionDumpForTest", 0}}))
        .SetText("SolutionName", "SETUP1 : LASTADAPTIVE");
    At(b, Under(kSys, {{"QBVXDesignPointDumpForTest", 0}, {"KestroParameterValueDumpForTest", 0}}))
        .SetText("ParameterName", "WIDTH");
    EXPECT_TRUE(Compare(left, FromBlock(b), message)) << message;

    // Every list in reverse order.
    b = ToBlock(left);
    ReverseLists(b);
    EXPECT_TRUE(Compare(left, FromBlock(b), message)) << message;
    EXPECT_TRUE(Compare(FromBlock(b), left, message)) << message;

    // More elements on the right, with the counts unchanged.
    b = ToBlock(left);
    io::CBlock& sys = At(b, kSys);
    // The first cell block is copied and appended as "Extra", while NumCells keeps its old value.
    sys.AddBlock(io::CBlock(At(b, Under(kSys, {{"KestroQBCellStateDumpForTest", 0}})))).SetText("CellName", "Extra");
    io::CBlock extraDef = At(b, Under(kSys, {{"QBVXSetupDefinition", 0}}));
    extraDef.SetText("VXSetupName", "Other");
    sys.AddBlock(extraDef);
    sys.AddBlock(io::CBlock(At(b, Under(kSys, {{"QBVXDesignPointDumpForTest", 0}}))));
    EXPECT_TRUE(Compare(left, FromBlock(b), message)) << message;

    // A system more on the right fails at the root.
    Root two = BaseRoot();
    two.AddQuobelSystemForDump(BaseRoot("Pump").Systems()[0]);
    EXPECT_FALSE(Compare(left, two, message));
    EXPECT_EQ("number of KestroQBSystemDumpForTest: 1 != 2", message);
    EXPECT_TRUE(Compare(Root(), Root(), message));
}

// Names holding %s, %n and %% must show up unchanged in the message, both in the context lines and
// in the field values.
TEST(DumpCompare, NamesWithFormatDirectivesStayLiteral)
{
    const AString odd = "M%s%n%%x";
    const Root left = BaseRoot(odd);
    io::CBlock b = ToBlock(left);
    At(b, Under(kSys, {{"KestroDesignDumpForTest", 0}})).SetText("InternalDesignName", "D%n%s%%");
    At(b, Under(kSys, {{"KestroDesignDumpForTest", 0}})).SetText("DesignType", "Q%s");
    const Root mid = FromBlock(b);
    io::CBlock c = ToBlock(mid);
    At(c, Under(kSys, {{"KestroDesignDumpForTest", 0}})).SetText("DesignType", "R%n");
    AString message;
    EXPECT_FALSE(Compare(mid, FromBlock(c), message));
    EXPECT_EQ("KestroQBSystemDumpForTest(SystemName=M%s%n%%x):\n\tKestroProjectDumpForTest:\n\t"
              "KestroDesignDumpForTest(InternalDesignName=D%n%s%%):\n\tDesignType: Q%s != R%n",
              message);
    // The system names differ, so the system finds no partner and only the "No identical" line is
    // left.
    EXPECT_FALSE(Compare(mid, BaseRoot("%s%n"), message));
    EXPECT_EQ("No identical KestroQBSystemDumpForTest(SystemName=M%s%n%%x)\n", message);
}

// With RelTol 1e-6 and AbsTol 1e-3, 1000 against 1000.0009 passes and 1000 against 1000.002 fails.
// NaN never equals NaN, infinities of the same sign are equal, complex values are compared and
// printed as "a+-bi", and parameters named with the "dB(" pattern get wider tolerances that depend
// on the level, shown in the message.
TEST(DumpCompare, Tolerances)
{
    Root::SetTolerance(1e-6, 1e-3);
    double rel = 0, abs = 0;
    Root::GetTolerance(rel, abs);
    EXPECT_EQ(1e-6, rel);
    EXPECT_EQ(1e-3, abs);
    struct Case {
        const char* name;
        const char* left;
        const char* right;
        bool same;
        const char* message;  // when not same
    } cases[] = {
        {"w", "1000", "1000.0009", true, ""},
        {"w", "1000", "1000.002", false, "ParameterValue: 1000.000000 != 1000.002000. (RelTol=0.000001, AbsTol=0.001000)"},
        {"w", "0.0005", "-0.0009", true, ""},
        {"w", "nan", "nan", false, "ParameterValue: nan != nan. (RelTol=0.000001, AbsTol=0.001000)"},
        {"w", "inf", "inf", true, ""},
        {"w", "inf", "-inf", false, "ParameterValue: inf != -inf. (RelTol=0.000001, AbsTol=0.001000)"},
        {"w", "1+2i", "1+2.0005i", true, ""},
        {"w", "1-2i", "1-2.5i", false,
         "ParameterValue: 1.000000+-2.000000i != 1.000000+-2.500000i. (RelTol=0.000001, AbsTol=0.001000)"},
        // Decibel tolerance around 0 is about 0.00869.
        {"dB(S11)", "0", "0.0086", true, ""},
        {"dB(S11)", "0", "0.0088", false, "ParameterValue: 0.000000 != 0.008800. (RelTol=0.000009, AbsTol=0.008690)"},
        // Around -20 about 0.0873.
        {"dB(S11)", "-20", "-20.087", true, ""},
        {"dB(S11)", "-20", "-20.088", false,
         "ParameterValue: -20.000000 != -20.088000. (RelTol=0.000087, AbsTol=0.087296)"},
        // At -60 the level minus the tolerance is 0: every finite value agrees.
        {"dB(S11)", "-60", "1e300", true, ""},
        {"dB(S11)", "-60", "nan", false, "ParameterValue: -60.000000 != nan. (RelTol=inf, AbsTol=inf)"},
        // The pattern is case-sensitive.
        {"DB(S11)", "0", "0.0086", false, "ParameterValue: 0.000000 != 0.008600. (RelTol=0.000001, AbsTol=0.001000)"},
        // Texts are not compared.
        {"w", "open", "closed", true, ""},
    };
    for (const Case& c : cases) {
        CKestroParameterValueDumpForTest l = drtest::ParamValue(c.name, c.left);
        CKestroParameterValueDumpForTest r = drtest::ParamValue(c.name, c.right);
        // The static message is cleared so that only this comparison's text is checked.
        Root::ClearMessage();
        EXPECT_EQ(c.same, l == r) << c.name << " " << c.left << " " << c.right;
        if (!c.same) {
            EXPECT_EQ(c.message, Root::GetErrorMessage()) << c.left << " " << c.right;
        }
    }

    // Own tolerances count on the left only.
    CKestroParameterValueDumpForTest own = drtest::ParamValue("w", "1");
    own.SetAbsTolerance(0.01);
    own.SetRelTolerance(0);
    const CKestroParameterValueDumpForTest plain = drtest::ParamValue("w", "1.005");
    EXPECT_TRUE(own == plain);
    Root::ClearMessage();
    EXPECT_FALSE(plain == own);
    EXPECT_EQ("ParameterValue: 1.005000 != 1.000000. (RelTol=0.000001, AbsTol=0.001000)", Root::GetErrorMessage());
    own.SetAbsTolerance(0);
    own.SetRelTolerance(0);
    Root::ClearMessage();
    EXPECT_FALSE(own == plain);
    EXPECT_EQ("ParameterValue: 1.000000 != 1.005000. (RelTol=0.000000, AbsTol=0.000000)", Root::GetErrorMessage());

    // Other defaults apply to the next comparison.
    Root::SetTolerance(0, 0.01);
    EXPECT_TRUE(drtest::ParamValue("w", "1") == drtest::ParamValue("w", "1.005"));
    Root::SetTolerance(1e-6, 1e-3);
}

// A differing result folder size never makes == false; it only overwrites the message with a
// warning. The cases agree with measuring the difference against the larger size: 100 against 111
// is about 9.9% with no warning, while 100 against 112 is about 10.7% and warns. A size of 0
// against 5 also warns.
TEST(DumpCompare, ResultFolderSizes)
{
    struct Case {
        uint32_t left, right;
        bool warns;
    } cases[] = {{100, 111, false}, {100, 112, true}, {112, 100, true}, {101, 100, false},
                 {0, 0, false},     {0, 5, true},     {5, 0, true},     {0xffffffffu, 1, true}};
    for (const Case& c : cases) {
        CKestroProjectDumpForTest l, r;
        l.SetResultFolderSize(c.left);
        r.SetResultFolderSize(c.right);
        // The marker text shows whether == wrote to the message at all.
        Root::SetErrorMessage("before");
        EXPECT_TRUE(l == r) << c.left << "/" << c.right;
        EXPECT_EQ(c.warns ? ">10% Different ResultFolderSizes" : "before", Root::GetErrorMessage())
            << c.left << "/" << c.right;
    }
}

TEST(DumpCompare, MessageStatics)
{
    Root::SetErrorMessage("abc");
    const AString same = Root::GetErrorMessage();
    // Setting the message to a copy of its own current text keeps that text.
    Root::SetErrorMessage(same);
    EXPECT_EQ("abc", Root::GetErrorMessage());
    Root::ClearMessage();
    EXPECT_EQ("", Root::GetErrorMessage());
}

TEST(DumpValidity, Texts)
{
    AString reason;
    EXPECT_TRUE(BaseRoot().IsDataValid(reason)) << reason;
    EXPECT_TRUE(Root().IsDataValid(reason));

    const CKestroQBSystemDumpForTest host = drtest::HostSystem("Motor", "SYS-1");
    CKestroProjectDumpForTest project = drtest::FixtureProject(host);

    CKestroDesignDumpForTest noId;
    noId.SetInternalDesignName("X");
    // The reason is preset so that the check can see IsDataValid overwrite it.
    reason = "untouched";
    EXPECT_FALSE(noId.IsDataValid(reason));
    EXPECT_EQ("Invalid system ID", reason);

    CKestroProjectDumpForTest dup = project;
    // A copy of the second design is added under an upper-case name, which the validity check
    // reports as a duplicate.
    CKestroDesignDumpForTest again = project.Designs()[1];
    again.SetInternalDesignName("WIRE3DDESIGN1");
    dup.AddKestroDesignForDump(again);
    EXPECT_FALSE(dup.IsDataValid(reason));
    EXPECT_EQ("Internal design name is not unique", reason);
    CKestroProjectDumpForTest withNoId = project;
    withNoId.AddKestroDesignForDump(noId);
    EXPECT_FALSE(withNoId.IsDataValid(reason));
    EXPECT_EQ("Invalid system ID", reason);

    CKestroQBSystemDumpForTest otherId = drtest::WithProject(drtest::HostSystem("Motor", "SYS-2"), project);
    EXPECT_FALSE(otherId.IsDataValid(reason));
    EXPECT_EQ("Quobel System ID doesn't mtach desktop System ID", reason);
    Root root;
    root.AddQuobelSystemForDump(BaseRoot().Systems()[0]);
    root.AddQuobelSystemForDump(otherId);
    EXPECT_FALSE(root.IsDataValid(reason));
    EXPECT_EQ("Quobel System ID doesn't mtach desktop System ID", reason);

    // The lower-case ID "sys-1" passes the ID check, so validation fails later, on the extra "PS2"
    // VX definition.
    CKestroQBSystemDumpForTest hostMore = drtest::HostSystem("Motor", "sys-1");
    hostMore.AddQBVXDefinition(CQBVXSetupDefinition("PS2"));
    EXPECT_FALSE(drtest::WithProject(hostMore, project).IsDataValid(reason));
    EXPECT_EQ("Quobel System VX doesn't mtach desktop current VX", reason);
    CKestroQBSystemDumpForTest dupSystem = drtest::WithProject(host, dup);
    EXPECT_FALSE(dupSystem.IsDataValid(reason));
    EXPECT_EQ("Internal design name is not unique", reason);
}

// MatchedSystemID ignores letter case, and an empty project with an empty ID does not match.
// MatchedSystemName accepts any name. MatchedVXSetups needs the same ID and definitions equal to
// the project's setups, so an empty list, changed units or another setup name all fail.
TEST(DumpValidity, MatchingHelpers)
{
    const CKestroQBSystemDumpForTest host = drtest::HostSystem("Motor", "SYS-1");
    const CKestroProjectDumpForTest project = drtest::FixtureProject(host);
    EXPECT_TRUE(project.MatchedSystemID("sys-1"));
    EXPECT_FALSE(project.MatchedSystemID("SYS-2"));
    EXPECT_FALSE(CKestroProjectDumpForTest().MatchedSystemID(""));
    EXPECT_TRUE(project.MatchedSystemName("anything"));

    EXPECT_TRUE(project.MatchedVXSetups("SYS-1", host.QBVXDefinitions()));
    EXPECT_FALSE(project.MatchedVXSetups("SYS-2", host.QBVXDefinitions()));
    EXPECT_FALSE(project.MatchedVXSetups("SYS-1", {}));
    CQBVXSetupDefinition changed("ParametricSetup1");
    changed.AddParameter(drtest::ParamDef("width", "1[cm]", true));
    changed.AddParameter(drtest::ParamDef("dB(S11)", "0[dB]", false));
    EXPECT_FALSE(project.MatchedVXSetups("SYS-1", {changed}));
    EXPECT_FALSE(project.MatchedVXSetups("SYS-1", {CQBVXSetupDefinition("Other")}));
    const CVarisweepVXSetupsDumpForTest& setup = project.Designs()[0].VXSetups()[0];
    EXPECT_TRUE(project.IsSameVXSetup(setup, host.QBVXDefinitions()[0]));
    EXPECT_FALSE(project.IsSameVXSetup(setup, CQBVXSetupDefinition("ParametricSetup1")));

    struct PathCase {
        const char* a;
        const char* b;
        bool same;
    } paths[] = {
        {"/w/x/a/b/c/d/e.prj", "/other/a/b/c/d/e.prj", true},
        {"/x/a/b/c/d/e.prj", "/y/a/b/c/D/e.prj", false},
        {"c/d/e.prj", "c/d/e.prj", true},
        {"d/e.prj", "c/d/e.prj", false},
        {"", "", true},
        {"", "e.prj", false},
        {"C:\\p\\a\\b\\c\\d\\e.prj", "/q/a/b/c/d/e.prj", true},
    };
    // The cases agree with comparing trailing path components case-sensitively, with backslashes
    // treated as separators. The leading components that differ (w/x against other, p against q)
    // lie before the last five, which match, while "d/e.prj" against "c/d/e.prj" fails.
    for (const PathCase& p : paths)
        EXPECT_EQ(p.same, project.IsProjectPathSame(p.a, p.b)) << p.a << " | " << p.b;
}

// System IDs, design-point names and the project-omitted flag take no part in ==. The system's own
// setup list is paired by name ignoring case, and so are its parameters, including names holding
// %n.
TEST(DumpCompare, FieldsThatTakeNoPartAndTheSystemsOwnSetups)
{
    const Root left = BaseRoot();
    AString message;
    // Ids, design-point names and the project-omitted flag are not compared.
    io::CBlock b = ToBlock(left);
    At(b, kSys).SetText("SystemID", "OTHER");
    At(b, Under(kSys, {{"KestroDesignDumpForTest", 0}})).SetText("QBSystemID", "OTHER");
    At(b, Under(kSys, {{"QBVXDesignPointDumpForTest", 0}})).SetText("QBDesignPoint", "Renamed");
    EXPECT_TRUE(Compare(left, FromBlock(b), message)) << message;
    const CKestroQBSystemDumpForTest& full = left.Systems()[0];
    // This system is built with the project-omitted flag, reads the edited block and then receives
    // the full system's project, so only the flag and the ignored fields differ.
    CKestroQBSystemDumpForTest omitted(true);
    omitted.Read(At(b, kSys));
    omitted.SetKestroProjectForDump(full.GetProject());
    Root::ClearMessage();
    EXPECT_TRUE(full == omitted) << Root::GetErrorMessage();

    // The system's own setup list (outside the exchange) is compared by name,
    // with the earlier text after a "No identical" line.
    CKestroQBSystemDumpForTest withSetups = full;
    CVarisweepVXSetupsDumpForTest setup("PS");
    setup.AddParameter(drtest::ParamDef("w%n", "1[mm]", true));
    withSetups.AddVXSetup(setup);
    CKestroQBSystemDumpForTest other = full;
    CVarisweepVXSetupsDumpForTest changed("ps");
    changed.AddParameter(drtest::ParamDef("W%N", "1[cm]", true));
    other.AddVXSetup(changed);
    other.AddVXSetup(CVarisweepVXSetupsDumpForTest("Extra"));
    Root::ClearMessage();
    EXPECT_FALSE(withSetups == other);
    EXPECT_EQ(std::string("VarisweepVXSetupDumpForTest(VXSetupName=PS):\n\t"
                          "KestroParameterDefinitionDumpForTest(ParameterName=w%n):\n\tParameterUnits: mm != cm"),
              Root::GetErrorMessage());
    Root::SetErrorMessage("before");
    // The design-point search earlier in the same comparison replaces "before", so the setup's "No
    // identical" line is followed by that search's text.
    EXPECT_FALSE(withSetups == full);
    EXPECT_EQ(std::string("No identical VarisweepVXSetupDumpForTest(VXSetupName=PS)\n") + kSearchLeft,
              Root::GetErrorMessage());
    // More setups on the right go unnoticed.
    EXPECT_TRUE(full == other);
}
