// Cell states and the setup and system records: block exchange, equality,
// the notification rule and what expat reads from their XML.
#include <gtest/gtest.h>

#include "../../../tests/TestSupport.h"
#include "HostBlocks.h"
#include "XmlCheck.h"

namespace {

// Builds a QBCellStateInfo block holding an empty CellRequiresUserInput function and one
// OneCellOutputStatus sub-block per (name, integer status) pair, in the order given; a repeated
// name becomes a repeated sub-block. Tests use it to read a block that carries output entries
// only.
io::CBlock CellStateBlock(const std::vector<std::pair<AString, int>>& entries)
{
    io::CBlock b("QBCellStateInfo");
    // The function is added even though it stays empty, because Read returns kMissingElement for a
    // block without it, as the end of BlockExchange shows.
    b.AddFunc("CellRequiresUserInput");
    io::CBlock& cells = b.AddBlock("CellOutputStatus");
    for (const auto& e : entries) {
        io::CBlock& one = cells.AddBlock("OneCellOutputStatus");
        one.AddText("CellName", e.first);
        one.AddInt("OutputStatus", e.second);
    }
    return b;
}

}  // namespace

// Each case puts a single "Setup" entry into a fresh block, reads it and checks the stored status
// and the number of assertion reports. The integers 0 and 3 are kept with no report. The value 7,
// the value -1, a missing OutputStatus key and the text "2" each raise exactly one report and
// store 0, while the "Setup" entry is still created.
TEST(CellState, OutputStatusReadingTable)
{
    struct Case {
        const char* what;
        io::CBlock entry;
        int expected;
        // The number of assertion reports that Read is expected to raise for this entry.
        size_t reports;
    };
    // The helper always sets CellName to "Setup" and then lets fill add or leave out the
    // OutputStatus key, so only that key varies from case to case.
    auto entry = [](std::function<void(io::CBlock&)> fill) {
        io::CBlock e("OneCellOutputStatus");
        e.AddText("CellName", "Setup");
        fill(e);
        return e;
    };
    const Case cases[] = {
        {"0", entry([](io::CBlock& e) { e.AddInt("OutputStatus", 0); }), 0, 0},
        {"3", entry([](io::CBlock& e) { e.AddInt("OutputStatus", 3); }), 3, 0},
        {"7", entry([](io::CBlock& e) { e.AddInt("OutputStatus", 7); }), 0, 1},
        {"-1", entry([](io::CBlock& e) { e.AddInt("OutputStatus", -1); }), 0, 1},
        {"missing", entry([](io::CBlock&) {}), 0, 1},
        {"text", entry([](io::CBlock& e) { e.AddText("OutputStatus", "2"); }), 0, 1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        io::CBlock b("QBCellStateInfo");
        b.AddFunc("CellRequiresUserInput");
        b.AddBlock("CellOutputStatus").AddBlock(c.entry);
        // The capture is created after the block is built and just before Read, so it counts only
        // the reports raised by this iteration's Read.
        AssertCapture asserts;
        QBCellStateInfo state;
        state.Read(b);
        EXPECT_EQ(c.reports, asserts.Count());
        // This is an ASSERT so that the at("Setup") below is never reached when the entry is
        // absent, which would otherwise throw.
        ASSERT_EQ(1u, state.GetOutputStatus().size());
        EXPECT_EQ(c.expected, state.GetOutputStatus().at("Setup"));
    }
}

// Map keys are case-sensitive, so "Setup" and "setup" are stored as two entries, but equality
// matches cell names ignoring case. Each case checks == in both directions and checks that
// ShouldNotifyQB is the exact negation of equality; none of these cases uses
// kValidOutputWithChangesExist.
TEST(CellState, NamesDifferingInCaseAndEquality)
{
    QBCellStateInfo both;
    both.SetQBCellOutputStatus("Setup", QBDefs::kValidOutputExist);
    both.SetQBCellOutputStatus("setup", QBDefs::kValidOutputExist);
    EXPECT_EQ(2u, both.GetOutputStatus().size());

    struct Case {
        const char* what;
        std::function<void(QBCellStateInfo&)> left, right;
        bool equal;
    };
    // Returns a setter that captures the name and status by value, so a single case can describe
    // one output entry per side.
    auto out = [](const char* n, QBDefs::CellOutputStatus s) {
        return [=](QBCellStateInfo& r) { r.SetQBCellOutputStatus(n, s); };
    };
    const Case cases[] = {
        {"case only", out("Setup", QBDefs::kValidOutputExist), out("setup", QBDefs::kValidOutputExist), true},
        {"other state", out("Setup", QBDefs::kValidOutputExist), out("setup", QBDefs::kNoOutput), false},
        {"other cell", out("Setup", QBDefs::kNoOutput), out("Solution", QBDefs::kNoOutput), false},
        {"input flag case only", [](QBCellStateInfo& r) { r.SetQBCellRequiresUserInput("GEOMETRY", true); },
         [](QBCellStateInfo& r) { r.SetQBCellRequiresUserInput("geometry", true); }, true},
        {"input flag differs", [](QBCellStateInfo& r) { r.SetQBCellRequiresUserInput("Geometry", true); },
         [](QBCellStateInfo& r) { r.SetQBCellRequiresUserInput("Geometry", false); }, false},
        {"vx cell case only", [](QBCellStateInfo& r) { r.SetVXOutputStatus("Solution", {{1, QBDefs::kNoOutput}}); },
         [](QBCellStateInfo& r) { r.SetVXOutputStatus("SOLUTION", {{1, QBDefs::kNoOutput}}); }, true},
        {"vx state differs", [](QBCellStateInfo& r) { r.SetVXOutputStatus("S", {{1, QBDefs::kNoOutput}}); },
         [](QBCellStateInfo& r) { r.SetVXOutputStatus("S", {{1, QBDefs::kValidOutputExist}}); }, false},
        {"vx one more", [](QBCellStateInfo& r) { r.SetVXOutputStatus("S", {{1, QBDefs::kNoOutput}}); },
         [](QBCellStateInfo& r) { r.SetVXOutputStatus("S", {{1, QBDefs::kNoOutput}, {2, QBDefs::kNoOutput}}); },
         false},
        {"one more entry", out("A", QBDefs::kNoOutput),
         [](QBCellStateInfo& r) {
             // Against a single "A" on the left, both names match ignoring case, yet the two sides
             // are unequal, so the number of entries counts as well as the names.
             r.SetQBCellOutputStatus("A", QBDefs::kNoOutput);
             r.SetQBCellOutputStatus("a", QBDefs::kNoOutput);
         },
         false},
    };
    for (const Case& c : cases) {
        QBCellStateInfo l, r;
        c.left(l);
        c.right(r);
        EXPECT_EQ(c.equal, l == r) << c.what;
        // Checking r == l as well catches a comparison that only looks up each left entry on the
        // right.
        EXPECT_EQ(c.equal, r == l) << c.what;
        EXPECT_EQ(!c.equal, QBCellStateInfo::ShouldNotifyQB(l, r)) << c.what;
    }
}

// ShouldNotifyQB(current, previous) is true when the two states differ, and also when the current
// state holds kValidOutputWithChangesExist even though both states are equal.
TEST(CellState, NotificationRule)
{
    QBCellStateInfo changed, same;
    changed.SetQBCellOutputStatus("Solution", QBDefs::kValidOutputWithChangesExist);
    same.SetQBCellOutputStatus("Solution", QBDefs::kValidOutputWithChangesExist);
    EXPECT_TRUE(changed == same);
    // The states are equal, yet a notification is due because the first (current) argument carries
    // the changes status for Solution.
    EXPECT_TRUE(QBCellStateInfo::ShouldNotifyQB(changed, same));
    // plainCopy is made from a pointer to plain while plain is still empty, and is then set on its
    // own; equal states without the changes status do not notify.
    QBCellStateInfo plain, plainCopy(&plain);
    plain.SetQBCellOutputStatus("Solution", QBDefs::kValidOutputExist);
    plainCopy.SetQBCellOutputStatus("Solution", QBDefs::kValidOutputExist);
    EXPECT_FALSE(QBCellStateInfo::ShouldNotifyQB(plain, plainCopy));
    // Only the current state's changes count.
    EXPECT_TRUE(QBCellStateInfo::ShouldNotifyQB(changed, plain));
    QBCellStateInfo previousChanged(&plain);
    previousChanged.SetQBCellOutputStatus("Solution", QBDefs::kValidOutputWithChangesExist);
    plainCopy = QBCellStateInfo(&plain);
    // Here the current state is plain and the states differ, so the true result comes from the
    // inequality rule alone.
    EXPECT_TRUE(QBCellStateInfo::ShouldNotifyQB(plain, previousChanged));
}

TEST(CellState, CaseVariantsWithDifferentStatesAreNotEqualEvenToACopy)
{
    // Each entry is matched with the first name equal ignoring case.
    QBCellStateInfo state;
    state.SetQBCellOutputStatus("Setup", QBDefs::kValidOutputExist);
    state.SetQBCellOutputStatus("setup", QBDefs::kNoOutput);
    // Names are stored in byte order, so "Setup" comes before "setup". In the copy, the entry
    // "setup" (kNoOutput) first matches "Setup" (kValidOutputExist) ignoring case, and the states
    // differ, so the copy compares unequal.
    EXPECT_FALSE(state == QBCellStateInfo(&state));
}

// The copy constructor takes a pointer. A copy compares equal and writes the same XML. A null
// source raises exactly one assertion, with the text "other != nullptr", and produces a state
// equal to a default one.
TEST(CellState, CopiesAndANullSource)
{
    const QBCellStateInfo source = drtest::HostCellState();
    const QBCellStateInfo copy(&source);
    EXPECT_TRUE(copy == source);
    AString a, b;
    source.GenerateXMLStr(a);
    copy.GenerateXMLStr(b);
    EXPECT_EQ(a, b);

    AssertCapture asserts;
    const QBCellStateInfo fromNull(static_cast<const QBCellStateInfo*>(nullptr));
    EXPECT_EQ(std::vector<std::string>{"other != nullptr"}, asserts.Reports());
    EXPECT_TRUE(fromNull == QBCellStateInfo());
}

TEST(CellState, BlockExchange)
{
    const QBCellStateInfo sent = drtest::HostCellState();
    io::CBlock block = drtest::BlockOf(sent);
    // The written block holds the requires-input function, the CellOutputStatus block and a
    // CellNameAndVXOutputStatus block whose VXOutputStatus has two entries for Solution.
    ASSERT_NE(nullptr, block.FindFunc("CellRequiresUserInput"));
    ASSERT_NE(nullptr, block.FindBlock("CellOutputStatus"));
    const io::CBlock* vx = block.FindBlock("CellNameAndVXOutputStatus");
    ASSERT_NE(nullptr, vx);
    EXPECT_EQ("Solution", vx->GetText("CellName"));
    ASSERT_NE(nullptr, vx->FindBlock("VXOutputStatus"));
    EXPECT_EQ(2u, vx->FindBlock("VXOutputStatus")->Size());

    QBCellStateInfo read;
    EXPECT_EQ(io::kNoError, read.Read(block));
    EXPECT_TRUE(read == sent);
    // Equality ignores letter case, so the maps are compared directly to show that reading keeps
    // each name's exact spelling.
    EXPECT_EQ(sent.GetOutputStatus(), read.GetOutputStatus());  // exact names, not only ignoring case
    EXPECT_EQ(sent.GetRequiresUserInput(), read.GetRequiresUserInput());

    // Reading keeps output entries the block does not name.
    QBCellStateInfo existing;
    existing.SetQBCellOutputStatus("Other", QBDefs::kValidOutputExist);
    existing.SetQBCellOutputStatus("Setup", QBDefs::kNoOutput);
    // Read merges the block into the existing map: "Setup" is overwritten with the integer 2,
    // which reads as kValidOutputExist, and "Other", which the block does not name, is kept.
    existing.Read(CellStateBlock({{"Setup", 2}}));
    EXPECT_EQ(2u, existing.GetOutputStatus().size());
    EXPECT_EQ(QBDefs::kValidOutputExist, existing.GetOutputStatus().at("Other"));
    EXPECT_EQ(QBDefs::kValidOutputExist, existing.GetOutputStatus().at("Setup"));

    // No requires-input function: code 2, the map stays.
    QBCellStateInfo keeps;
    keeps.SetQBCellRequiresUserInput("Geometry", true);
    EXPECT_EQ(io::kMissingElement, keeps.Read(io::CBlock("QBCellStateInfo")));
    EXPECT_EQ(1u, keeps.GetRequiresUserInput().size());
}

// Writes the host cell state as XML and parses it with expat. Names holding <, &, > and quotes
// come back unescaped, statuses are written as their names, and output entries appear in byte
// order of their names. The cell-name constants are checked against their literal texts.
TEST(CellState, ExpatReadsTheCellNamesAndStates)
{
    AString xml;
    drtest::HostCellState().GenerateXMLStr(xml);
    const drtest::XmlParse parsed = drtest::ParseXml(xml);
    ASSERT_TRUE(parsed.ok) << parsed.error;
    const drtest::XmlNode* inputs = parsed.root.Child("QBCellRequiresUserInput");
    ASSERT_NE(nullptr, inputs);
    ASSERT_EQ(2u, inputs->children.size());
    EXPECT_EQ("Cell <&> \"x\"", inputs->children[0].Child("CellName")->text);
    EXPECT_EQ("false", inputs->children[0].Child("RequiresUserInput")->text);
    const drtest::XmlNode* outputs = parsed.root.Child("QBCellOutputStatus");
    ASSERT_EQ(3u, outputs->children.size());
    // Byte order: "Gr..." before "Setup" before "setup".
    EXPECT_EQ(drtest::kUtf8, outputs->children[0].Child("CellName")->text);
    EXPECT_EQ("ValidOutputWithChangesExist", outputs->children[0].Child("OutputStatus")->text);
    EXPECT_EQ("Setup", outputs->children[1].Child("CellName")->text);
    EXPECT_EQ("ValidOutputExist", outputs->children[1].Child("OutputStatus")->text);
    EXPECT_EQ("setup", outputs->children[2].Child("CellName")->text);
    const drtest::XmlNode* vx = parsed.root.Child("VXOutputStatus");
    ASSERT_NE(nullptr, vx);
    // The VX setup ID of the first VX entry is written as the signed text "-1".
    EXPECT_EQ("-1", vx->children[0].Child("VXSetupID")->text);
    EXPECT_EQ("InvalidOutputExist", vx->children[1].Child("OutputStatus")->text);
    EXPECT_EQ("Geometry", QBDefs::kGeometryCellName);
    EXPECT_EQ("Geometry_Material", QBDefs::kGeometryMaterialCellName);
    EXPECT_EQ("Setup", QBDefs::kSetupCellName);
    EXPECT_EQ("Solution", QBDefs::kSolutionCellName);
}

// In the block, the AllSetups function holds four items and is the first item. A read-back copy
// writes XML identical to the sent one. The XML root is named VXSetupEditInfo, an ID of 2147483647
// (the largest 32-bit int) is written in full, names and paths with quotes, ampersands and angle
// brackets come back through expat unchanged, and an empty relative path gives empty element text.
TEST(SetupRecords, BlockExchangeAndExpat)
{
    VXSetupsEditInfo sent = drtest::HostSetupsEdited();
    io::CBlock block = drtest::BlockOf(sent);
    const io::CBlock_func* all = block.FindFunc("AllSetups");
    ASSERT_NE(nullptr, all);
    EXPECT_EQ(4u, all->Size());
    EXPECT_EQ("AllSetups", block.Item(0).Name());
    VXSetupsEditInfo read;
    EXPECT_EQ(io::kNoError, read.Read(block));
    AString a, b;
    sent.GenerateXMLStr(a);
    read.GenerateXMLStr(b);
    EXPECT_EQ(a, b);

    const drtest::XmlParse parsed = drtest::ParseXml(a);
    ASSERT_TRUE(parsed.ok) << parsed.error;
    EXPECT_EQ("VXSetupEditInfo", parsed.root.name);
    EXPECT_EQ("2147483647", parsed.root.Child("AllVXSetups")->children[3].Attribute("ID"));
    const drtest::XmlNode* added = parsed.root.Child("AddedSetups")->Child("VXSetup");
    EXPECT_EQ("Sweep \"B\" & <C>", added->Attribute("Name"));
    EXPECT_EQ("/in put/a&b.csv", added->Child("InputParamFile")->text);
    EXPECT_EQ(drtest::kUtf8, added->Child("OutputParamFile")->text);
    const drtest::XmlNode* edited = parsed.root.Child("EditedSetups")->Child("VXSetup");
    EXPECT_EQ(drtest::kXmlHard, edited->Attribute("Name"));
    EXPECT_EQ("", edited->Child("VXResultFileRelativePath")->text);

    // OneVXSetupInfo appends; missing keys keep the fields, last code wins.
    AString appended = "x";
    OneVXSetupInfo(1, "n", "i", "o", "r").GenerateXMLStr(appended);
    // GenerateXMLStr appends to the string it is given instead of replacing it, so the leading "x"
    // stays and the element follows it directly, starting with its ID and Name attributes.
    EXPECT_EQ(0u, appended.find("x<VXSetup ID=\"1\" Name=\"n\"> \r\n"));
    OneVXSetupInfo setup(5, "keep", "", "", "");
    io::CBlock partial("OneVXSetupInfo");
    partial.AddInt("VXSetupID", 9);
    // A block holding only VXSetupID makes Read return an error code, yet the ID 9 is stored and
    // the name "keep" is left as it was.
    EXPECT_NE(io::kNoError, setup.Read(partial));
    EXPECT_EQ(9, setup.GetSetupID());
    EXPECT_EQ("keep", setup.GetName());
    EXPECT_EQ(id::invalidID, OneVXSetupInfo().GetSetupID());
}

// Only the file name and its immediate parent folder are kept, prefixed with "./" and with
// backslashes turned into forward slashes. For example, "/a/b/c/d/folder/r.1.csv" gives
// "./folder/r.1.csv". A file directly under the root has an empty parent name, so "/top.txt" gives
// ".//top.txt".
TEST(SetupRecords, ResultFileRelativePaths)
{
    const std::pair<const char*, const char*> cases[] = {
        {"/work/run/vx/results.txt", "./vx/results.txt"},
        {"/a/b/c/d/folder/r.1.csv", "./folder/r.1.csv"},
        {"C:\\work\\proj\\res.txt", "./proj/res.txt"},
        {"/top.txt", ".//top.txt"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(c.second, OneVXSetupInfo::GenerateVXResultFileRelPath(c.first)) << c.first;
}

TEST(SystemRecords, ExchangeAndNullTexts)
{
    // Null extra text and a null exe path read back as empty strings.
    const OneQBSystemInfo withNulls("Display", "SYS-1", "/p.prj", "WaveSolve", nullptr, nullptr);
    EXPECT_EQ("", withNulls.GetExtraText());
    EXPECT_EQ("", withNulls.GetProductExePath());
    io::CBlock one = drtest::BlockOf(withNulls);
    const char* keys[] = {"QBSystemID", "QBSystemDisplayName", "KestroProjectPath", "KestroProductExePath",
                          "QBSystemType"};
    // The block keeps the key order checked below.
    ASSERT_EQ(5u, one.Size());  // the extra text is never exchanged
    for (size_t i = 0; i < 5; ++i)
        EXPECT_EQ(keys[i], one.Item(i).Name());
    // The missing exe path is written as an empty text rather than left out, so the "missing"
    // default is not returned.
    EXPECT_EQ("", one.GetText("KestroProductExePath", "missing"));

    QBSystemsInfo systems;
    systems.GetSystems() = {OneQBSystemInfo("A", "1", "/a", "T", "extra", "/exe"), withNulls};
    systems.GetDuplicateSourceMap() = {{"2", "1"}, {"10", "1"}};
    QBSystemsInfo read;
    EXPECT_EQ(io::kNoError, read.Read(drtest::BlockOf(systems)));
    ASSERT_EQ(2u, read.GetSystems().size());
    EXPECT_EQ("/exe", read.GetSystems()[0].GetProductExePath());
    // The extra text is never written to the block, so a system that is read back has it empty
    // even when the sent one had "extra".
    EXPECT_EQ("", read.GetSystems()[0].GetExtraText());
    EXPECT_EQ(systems.GetDuplicateSourceMap(), read.GetDuplicateSourceMap());

    ProgressMessageDef progress;
    EXPECT_EQ(io::kNoError, progress.Read(drtest::BlockOf(drtest::HostProgress())));
    EXPECT_EQ("Solving 3 of 10 <\"x\"> & more", progress.GetTaskDetailMsg());

    QBSystemList list;
    // The expected XML order matches the byte order of the design names, upper case before lower
    // case, which puts "Zeta <&>" ahead of "aDesign".
    EXPECT_EQ(io::kNoError, list.Read(drtest::BlockOf(drtest::HostSystemList())));
    AString xml;
    list.GenerateXMLStr(xml);
    const drtest::XmlParse parsed = drtest::ParseXml(xml);
    ASSERT_TRUE(parsed.ok) << parsed.error;
    ASSERT_EQ(4u, parsed.root.children.size());
    EXPECT_EQ(drtest::kUtf8, parsed.root.children[0].Child("DesignName")->text);
    EXPECT_EQ("WaveDesign1", parsed.root.children[1].Child("DesignName")->text);
    EXPECT_EQ("Zeta <&>", parsed.root.children[2].Child("DesignName")->text);
    EXPECT_EQ(drtest::kXmlHard, parsed.root.children[2].Child("DesignType")->text);
    EXPECT_EQ("aDesign", parsed.root.children[3].Child("DesignName")->text);
}
