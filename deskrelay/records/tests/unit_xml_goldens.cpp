// XML texts for the host fixed as files, byte for byte (the blank and CR LF
// of every hand-written line included); each also parses with expat.
#include <gtest/gtest.h>

#include <fstream>
#include <functional>
#include <sstream>

#include "../../../tests/TestSupport.h"
#include "HostBlocks.h"
#include "XmlCheck.h"

namespace {

// Reads the golden in binary so CR LF line ends reach the comparison unchanged. A missing file
// gives an empty string, which the test rejects.
AString GoldenBytes(const char* name)
{
    std::ifstream in(AString(DR_GOLDEN_DIR) + "/" + name, std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

// The record's text written over earlier content (writers that append keep
// it, which the goldens would show).
template <class R>
AString XmlOver(R&& record, const AString& earlier = AString())
{
    AString out = earlier;
    record.GenerateXMLStr(out);
    return out;
}

// Pairs a golden file name with a function that builds the text expected to equal it.
struct XmlGolden {
    const char* file;
    std::function<AString()> make;
};

// Order matters: AnOutOfRangeCellStateIsReportedOnceAndWrittenEmpty picks entry 9, the filled cell
// state, by index.
const XmlGolden kGoldens[] = {
    {"xml_block_reply.xml",
     [] {
         io::CBlock reply("Reply");
         reply.AddInt("Count", 3);
         io::CBlock& item = reply.AddBlock("Item");  // before the function: functions still come first
         item.AddInt("Id", 7);
         io::CBlock_func& names = reply.AddFunc("Names");
         names.AddArg(io::CValue::Text("a"));
         names.AddArg(io::CValue::Text("b"));
         // out starts with text, so the golden shows whether ToXmlString keeps or replaces it.
         AString out = "old content";
         AXMLBlock(reply).ToXmlString(out, 0);
         return out;
     }},
    {"xml_block_empty.xml",
     [] {
         AString out;
         AXMLBlock(io::CBlock("Empty")).ToXmlString(out, 0);
         return out;
     }},
    {"messages_one.xml", [] { return XmlOver(KestroMessagesForQB({MessageInfo("Hello", kInfoMessage, "SYS-1")})); }},
    {"messages_empty.xml", [] { return XmlOver(KestroMessagesForQB()); }},
    {"setups_edit_empty.xml", [] { return XmlOver(VXSetupsEditInfo(), "old content"); }},
    {"setups_edit_edited_only.xml",
     [] {
         VXSetupsEditInfo info;
         // One positive and one negative ID; the golden fixes how each is written.
         info.GetAllSetupIDs() = {1, -2};
         info.GetEditedSetups().push_back(
             OneVXSetupInfo(1, "Setup & \"1\"", "/in/a<b>.csv", "/out.csv", "./vx/r.txt"));
         return XmlOver(info);
     }},
    {"system_list_mixed_case.xml",
     [] {
         QBSystemList list;
         // Names that differ only in case come in mixed order, so the golden fixes how the list is
         // ordered.
         list.GetDesigns() = {
             {"alpha", "WaveSolve"}, {"beta", "WireSolve"}, {"Zeta", "HeatSolve & more"}, {"Beta", "ChargeSolve"}};
         return XmlOver(list, "old content");
     }},
    {"cell_state_fresh.xml", [] { return XmlOver(QBCellStateInfo(), "old content"); }},
    {"cell_state_vx_empty.xml",
     [] {
         QBCellStateInfo state;
         state.SetVXOutputStatus("Solution", {});
         return XmlOver(state);
     }},
    {"cell_state_filled.xml",
     [] {
         QBCellStateInfo state;
         state.SetQBCellRequiresUserInput("Setup", false);
         state.SetQBCellRequiresUserInput("Geometry", true);
         state.SetQBCellOutputStatus("Solution", QBDefs::kValidOutputWithChangesExist);
         // The cast puts 9 into CellOutputStatus as a value out of range; the second test expects
         // one report for it and an empty written state.
         state.SetQBCellOutputStatus("X <1>", static_cast<QBDefs::CellOutputStatus>(9));
         state.SetVXOutputStatus("Solution", {{4, QBDefs::kInvalidOutputExist}, {-1, QBDefs::kNoOutput}});
         return XmlOver(state);
     }},
};

}  // namespace

TEST(XmlGoldens, TextsEqualTheFilesByteForByteAndParse)
{
    for (const XmlGolden& g : kGoldens) {
        SCOPED_TRACE(g.file);
        const AString golden = GoldenBytes(g.file);
        ASSERT_FALSE(golden.empty());
        // Reports raised while building, such as the one for the out-of-range state, are captured
        // here and left unchecked; the second test checks them.
        AssertCapture asserts;
        EXPECT_EQ(golden, g.make());
        // The golden itself is parsed, so it must be well-formed XML as well as equal to the built
        // text.
        const drtest::XmlParse parsed = drtest::ParseXml(golden);
        EXPECT_TRUE(parsed.ok) << parsed.error;
    }
}

TEST(XmlGoldens, AnOutOfRangeCellStateIsReportedOnceAndWrittenEmpty)
{
    AssertCapture asserts;
    kGoldens[9].make();
    EXPECT_EQ(std::vector<std::string>{"0"}, asserts.Reports());
}
