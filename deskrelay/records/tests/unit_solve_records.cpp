// Records of the large-scale distributed solve: the "Variations" text, the
// nested reply of the preparation and its missing levels.
#include <gtest/gtest.h>

#include <climits>

#include "../../../tests/TestSupport.h"
#include "LargeScaleXSVRecords.h"

namespace {

typedef AnalyzeParametricSetupForLargeScaleXSVParams Params;
typedef Params::RangeVector Ranges;

}  // namespace

// Each case pairs ranges with their packed text: a range whose end is one above its start packs as
// the start alone, so {7, 8} gives "[7]"; any other range packs as "start:end", even when empty or
// reversed. Ranges are joined with ';', and no ranges give "" rather than "[]".
TEST(SolveRecords, PackRangesToText)
{
    struct Case {
        Ranges ranges;
        const char* text;
    } cases[] = {
        {{}, ""},
        {{{7, 8}}, "[7]"},
        {{{3, 4}, {5, 9}}, "[3;5:9]"},
        {{{0, 10}}, "[0:10]"},
        {{{3, 8}}, "[3:8]"},
        {{{2, 2}}, "[2:2]"},
        {{{9, 5}}, "[9:5]"},
        {{{INT_MAX, INT_MIN}}, "[2147483647:-2147483648]"},
        {{{INT_MAX - 1, INT_MAX}}, "[2147483646]"},
        {{{INT_MIN, INT_MIN + 1}, {-1, 0}}, "[-2147483648;-1]"},
    };
    for (const Case& c : cases)
        EXPECT_EQ(c.text, Params::PackRangesToText(c.ranges)) << c.text;
}

TEST(SolveRecords, UnpackRangesFromText)
{
    // Each case gives the text, the ranges it should append and the count returned. The count sums
    // end minus start over ranges that end above 0 and above their start, capped at INT_MAX, so
    // "[3;5:9]" gives 1 + 4 = 5. A token that is no int or start:end pair of ints is skipped, and
    // text without brackets appends nothing.
    struct Case {
        const char* text;
        Ranges appended;
        int count;
    } cases[] = {
        {"[3;5:9]", {{3, 4}, {5, 9}}, 5},
        {"[2:2]", {{2, 2}}, 0},
        {"[x;4]", {{4, 5}}, 1},
        {"3;4", {}, 0},
        {"", {}, 0},
        {"[0:10]", {{0, 10}}, 10},
        {"[]", {}, 0},
        {"[9:5]", {{9, 5}}, 0},                       // reversed: counts nothing
        {"[0:10;9:5]", {{0, 10}, {9, 5}}, 10},        // and lowers nothing
        {"[-5:-2]", {{-5, -2}}, 0},                   // ends at or below 0
        {"[-5:3]", {{-5, 3}}, 8},
        {"[-2147483648:2147483647]", {{INT_MIN, INT_MAX}}, INT_MAX},
        {"[0:2147483647;0:2147483647]", {{0, INT_MAX}, {0, INT_MAX}}, INT_MAX},
        {"[2147483647:-2147483648]", {{INT_MAX, INT_MIN}}, 0},
        {"[2147483647]", {}, 0},                      // its end is no int
        {"[2147483648;1:2]", {{1, 2}}, 1},            // out of the int range
        {"[1:2:3;4::5;:6;7:]", {}, 0},
        {"[ 1 ; 2 : 4 ]", {{1, 2}, {2, 4}}, 3},
    };
    for (const Case& c : cases) {
        // got starts with a range of its own, so each case also shows that UnpackRangesFromText
        // appends after it instead of replacing the vector.
        Ranges got{{100, 101}};
        EXPECT_EQ(c.count, Params::UnpackRangesFromText(got, c.text)) << c.text;
        Ranges expected{{100, 101}};
        expected.insert(expected.end(), c.appended.begin(), c.appended.end());
        EXPECT_EQ(expected, got) << c.text;
    }
}

TEST(SolveRecords, ReReadAppendsRanges)
{
    // The constructor takes the design ID, setup ID, ranges and table row count, as the getters
    // below confirm. Write packs the ranges into "Variations".
    const Params sent(4, 5, {{3, 4}, {5, 9}}, 20);
    io::CBlock b("AnalyzeParametricSetupParams");
    sent.Write(b);
    EXPECT_EQ("[3;5:9]", b.GetText("Variations"));
    // got starts with its own range and IDs, so Read is shown to append the read ranges after {0,
    // 1} while overwriting the IDs and row count.
    Params got(0, 0, {{0, 1}}, 0);
    ASSERT_EQ(io::kNoError, got.Read(b));
    EXPECT_EQ((Ranges{{0, 1}, {3, 4}, {5, 9}}), got.GetRanges());
    EXPECT_EQ(4, got.GetDesignID());
    EXPECT_EQ(5, got.GetSetupID());
    EXPECT_EQ(20, got.GetTableRowCount());
    // Without "TableRowCount" the same block no longer reads, so that field is required.
    b.Erase("TableRowCount");
    EXPECT_NE(io::kNoError, got.Read(b));
}

TEST(SolveRecords, ReplyNestsAndKeepsNamesAndIds)
{
    // Setups and designs are added with the higher ID first, to show that Write orders them by ID
    // rather than by insertion. The names carry quotes and braces, which must survive as block
    // names.
    VarisweepInfoForLargeScaleXSV setups;
    setups.AddParametricSetupInfo(ParametricSetupInfoForLargeScaleXSV(11, "Sweep \"B\"", 4));
    setups.AddParametricSetupInfo(ParametricSetupInfoForLargeScaleXSV(10, "Sweep A", 2));
    PrepareForLargeScaleXSVResults sent;
    sent.AddSolveSetupsInfoForLargeScaleXSV(SolveSetupsInfoForLargeScaleXSV(2, "Design 2", setups));
    sent.AddSolveSetupsInfoForLargeScaleXSV(SolveSetupsInfoForLargeScaleXSV(1, "Design {1}", {}));
    io::CBlock reply("Reply");
    sent.Write(reply);
    // Write nests one block per design, named by its design name, under
    // "PrepareForLargeScaleXSVResults". Each holds "DesignID" and "VarisweepInfo", which holds
    // "ParametricSetupsInfo" with one block per setup named by its setup name.
    const io::CBlock* top = reply.FindBlock("PrepareForLargeScaleXSVResults");
    ASSERT_NE(nullptr, top);
    ASSERT_EQ(2u, top->Size());
    EXPECT_EQ("Design {1}", top->Item(0).Block()->Name());
    const io::CBlock* d2 = top->Item(1).Block();
    EXPECT_EQ(2, d2->GetInt("DesignID"));
    const io::CBlock* sweep = d2->FindBlock("VarisweepInfo");
    ASSERT_NE(nullptr, sweep);
    const io::CBlock* all = sweep->FindBlock("ParametricSetupsInfo");
    ASSERT_NE(nullptr, all);
    ASSERT_EQ(2u, all->Size());
    EXPECT_EQ("Sweep A", all->Item(0).Block()->Name());
    EXPECT_EQ(4, all->Item(1).Block()->GetInt("NumVariations"));

    PrepareForLargeScaleXSVResults got;
    ASSERT_EQ(io::kNoError, got.Read(reply));
    // Comparing Pack output checks that the whole reply round-trips, not only the fields read
    // below.
    EXPECT_EQ(sent.Pack(), got.Pack());
    std::map<int, SolveSetupsInfoForLargeScaleXSV> designs;
    got.GetAllSolveSetupsInfo(designs);
    ASSERT_EQ(1u, designs.count(2));
    EXPECT_EQ("Design 2", designs[2].GetDesignName());
    VarisweepInfoForLargeScaleXSV gotSetups;
    designs[2].GetVarisweepInfo(gotSetups);
    std::map<int, ParametricSetupInfoForLargeScaleXSV> bySetup;
    gotSetups.GetAllParametricSetupsInfo(bySetup);
    EXPECT_EQ("Sweep \"B\"", bySetup[11].GetSetupName());
}

TEST(SolveRecords, SameDesignIdKeepsTheLaterBlockAndMissingLevelsReadEmpty)
{
    io::CBlock reply("Reply");
    // The reply is built by hand: two design blocks share ID 7, a text item sits between them, and
    // no block has deeper levels.
    io::CBlock& top = reply.AddBlock("PrepareForLargeScaleXSVResults");
    top.AddBlock("First").AddInt("DesignID", 7);
    top.AddText("not a design", "x");
    top.AddBlock("Second").AddInt("DesignID", 7);

    // asserts counts every assertion report raised from here to the end of the test, so the
    // expected counts below accumulate.
    AssertCapture asserts;
    PrepareForLargeScaleXSVResults got;
    // A design added before Read must still be there after it, so Read merges into the existing
    // map instead of clearing it.
    got.AddSolveSetupsInfoForLargeScaleXSV(SolveSetupsInfoForLargeScaleXSV(3, "Kept", {}));
    EXPECT_EQ(io::kNoError, got.Read(reply));
    std::map<int, SolveSetupsInfoForLargeScaleXSV> designs;
    got.GetAllSolveSetupsInfo(designs);
    ASSERT_EQ(2u, designs.size());
    // The design name comes from the block name, and the later block for ID 7 replaces the earlier
    // one; the text item is passed over.
    EXPECT_EQ("Second", designs[7].GetDesignName());
    EXPECT_EQ("Kept", designs[3].GetDesignName());
    // Both design blocks lack "VarisweepInfo", and so the empty one read in
    // its place lacks "ParametricSetupsInfo".
    EXPECT_EQ(4u, asserts.Count());
    for (const std::string& r : asserts.Reports())
        EXPECT_EQ("block.Found()", r);

    PrepareForLargeScaleXSVResults none;
    // A reply without the top block still reads without error, adding one report for the missing
    // level.
    EXPECT_EQ(io::kNoError, none.Read(io::CBlock("Reply")));
    EXPECT_EQ(5u, asserts.Count());

    io::CBlock sweep("VarisweepInfo");
    VarisweepInfoForLargeScaleXSV setups;
    // A lone "VarisweepInfo" without "ParametricSetupsInfo" reads the same way: no error and one
    // more report.
    EXPECT_EQ(io::kNoError, setups.Read(sweep));
    EXPECT_EQ(6u, asserts.Count());
}
