// The design-exploration results file: its exact form, every double kept bit
// for bit, header cells, broken files, the row search, and a write that
// fails part-way in a child process with a file-size limit.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cfloat>
#include <cmath>
#include <cstring>
#include <fstream>
#include <sstream>

#include "../../../tests/TestSupport.h"
#include "ScratchFiles.h"
#include "VXSetupResults.h"

namespace {

using drtest::ReadBytes;
using drtest::Scratch;
using drtest::WriteBytes;

// Compares the bytes of the two doubles, so 0.0 and -0.0 differ where == would call them equal.
// Reading must therefore restore the exact bits.
bool SameBits(double a, double b) { return std::memcmp(&a, &b, sizeof a) == 0; }

// Builds the fixed one-row table whose written bytes the golden file pins down. The empty second
// unit is part of the checked form, and 1.5, 2 and 0.125 are all exact in binary.
VXSetupResults ExampleTable(const AString& path)
{
    VXSetupResults r(path);
    r.m_inputNames = {"w", "h"};
    r.m_inputUnits = {"mm", ""};
    r.m_outputNames = {"loss"};
    r.m_resultContent.push_back({{1.5, 2}, {0.125}});
    return r;
}

class VXResultsTest : public ::testing::Test {
protected:
    // Each test works in its own scratch directory. file is a path inside it that the tests write
    // and read back.
    Scratch scratch;
    AString file = scratch.File("results.txt");
};

}  // namespace

TEST_F(VXResultsTest, WriteGivesTheGoldenExampleAndReadsBack)
{
    ASSERT_TRUE(ExampleTable(file).Write());
    EXPECT_EQ(ReadBytes(AString(DR_GOLDEN_DIR) + "/VXSetupResults.txt"), ReadBytes(file));

    VXSetupResults back(file);
    ASSERT_TRUE(back.Read());
    // ExampleTable never sets m_numInputs; Read must derive 2 from the file that Write produced
    // from the two input names.
    EXPECT_EQ(2, back.m_numInputs);
    EXPECT_EQ((std::vector<AString>{"w", "h"}), back.m_inputNames);
    EXPECT_EQ((std::vector<AString>{"mm", ""}), back.m_inputUnits);
    EXPECT_EQ((std::vector<AString>{"loss"}), back.m_outputNames);
    ASSERT_EQ(1u, back.m_resultContent.size());
    EXPECT_EQ((std::vector<double>{1.5, 2}), back.m_resultContent[0].first);
    EXPECT_EQ((std::vector<double>{0.125}), back.m_resultContent[0].second);
}

TEST_F(VXResultsTest, EveryDoubleKeepsItsBits)
{
    // The values cover negative zero, subnormals down to the smallest, the edge of the normal
    // range, both largest finite values, digits that short formats drop, and infinity.
    const std::vector<double> hard = {-0.0, 1e-300, 4.9406564584124654e-324, 2.2250738585072009e-308, DBL_MAX,
                                      -DBL_MAX, 0.1, 0.12345678901234567, 123456789.01234567, 1.0 / 3, HUGE_VAL};
    VXSetupResults r(file);
    r.m_inputNames = {"a", "b"};
    r.m_inputUnits = {"GHz", "deg"};
    r.m_outputNames = {"out"};
    // Row i takes values i, i + 3 and i + 7 modulo 11, so every value lands in every column. Row
    // 0, for example, holds -0.0, 2.2250738585072009e-308 and 0.12345678901234567.
    for (size_t i = 0; i < hard.size(); ++i)
        r.m_resultContent.push_back({{hard[i], hard[(i + 3) % hard.size()]}, {hard[(i + 7) % hard.size()]}});
    ASSERT_TRUE(r.Write());
    // Both readers must return the same bits from the one file written with a count line.
    for (bool vxMode : {false, true}) {
        VXSetupResults back(file);
        ASSERT_TRUE(vxMode ? back.ReadInVXMode() : back.Read());
        EXPECT_EQ(r.m_inputUnits, back.m_inputUnits);
        ASSERT_EQ(r.m_resultContent.size(), back.m_resultContent.size());
        for (size_t i = 0; i < r.m_resultContent.size(); ++i) {
            for (size_t c = 0; c < 2; ++c)
                EXPECT_TRUE(SameBits(r.m_resultContent[i].first[c], back.m_resultContent[i].first[c])) << i << "," << c;
            EXPECT_TRUE(SameBits(r.m_resultContent[i].second[0], back.m_resultContent[i].second[0])) << i;
        }
    }
}

TEST_F(VXResultsTest, HeaderCells)
{
    // Each header follows a count line of 1 and precedes one data row, so its first cell is the
    // input and the rest are outputs. A trailing "[unit]" splits off only for a unit the reader
    // knows, like "mm"; otherwise the whole cell stays the name with an empty unit. A stray ']' or
    // an empty cell fails the read.
    struct Case {
        const char* header;
        bool ok;
        std::vector<AString> names, units;
    } cases[] = {
        {"w [mm]\tout\t", true, {"w"}, {"mm"}},
        {"w [xyz]\tout\t", true, {"w [xyz]"}, {""}},
        {"[mm]\tout\t", true, {"[mm]"}, {""}},
        {"a[]\tout\t", true, {"a[]"}, {""}},
        {"w]\tout\t", false, {}, {}},
        {"w\t\tout\t", false, {}, {}},
    };
    for (const Case& c : cases) {
        WriteBytes(file, std::string("#NumOfInput\t1\n") + c.header + "\n1\t2\t\n");
        VXSetupResults r(file);
        EXPECT_EQ(c.ok, r.Read()) << c.header;
        if (!c.ok)
            continue;
        EXPECT_EQ(c.names, r.m_inputNames) << c.header;
        EXPECT_EQ(c.units, r.m_inputUnits) << c.header;
        EXPECT_EQ((std::vector<AString>{"out"}), r.m_outputNames);
    }
}

TEST_F(VXResultsTest, RowsShortLongAndNotNumbers)
{
    // A short row fails the read; the rows before it stay.
    WriteBytes(file, "#NumOfInput\t2\nw\th\tloss\t\n1\t2\t3\t\n4\t5\t6\t\n7\t\n8\t9\t10\t\n");
    VXSetupResults r(file);
    EXPECT_FALSE(r.Read());
    EXPECT_EQ(2u, r.m_resultContent.size());

    // A long row has more outputs than names; a cell that is no number is
    // NaN, never 0.
    WriteBytes(file, "#NumOfInput\t1\nw\tloss\t\n1\t2\t3\t\nx\t5\t\n");
    VXSetupResults longRow(file);
    ASSERT_TRUE(longRow.Read());
    ASSERT_EQ(2u, longRow.m_resultContent.size());
    EXPECT_EQ((std::vector<double>{2, 3}), longRow.m_resultContent[0].second);
    EXPECT_TRUE(std::isnan(longRow.m_resultContent[1].first[0]));
    AssertCapture asserts;
    // The table goes to a new path so the file it came from stays. Write still succeeds but raises
    // one report, since the long row has more outputs than names.
    longRow.m_filePath = scratch.File("again.txt");
    EXPECT_TRUE(longRow.Write());
    ASSERT_EQ(1u, asserts.Count());
    EXPECT_EQ("!\"incompatible data\"", asserts.Reports()[0]);
}

TEST_F(VXResultsTest, CountLineCases)
{
    // Read needs a readable count line no larger than the header's cell count. ReadInVXMode also
    // accepts an empty file or a missing count line, reading every header cell as an input, and in
    // every case leaves m_numInputs at 0.
    struct Case {
        const char* text;
        bool read, readVX;
        size_t inputs, outputs, rows;  // after ReadInVXMode
    } cases[] = {
        {"", false, true, 0, 0, 0},                                      // empty file
        {"#NumOfInput\t0\n", true, true, 0, 0, 0},                       // count only, 0
        {"#NumOfInput\t2\n", false, false, 0, 0, 0},                     // count only, 2
        {"w\th\tloss\t\n1\t2\t3\t\n", false, true, 3, 0, 1},             // no count line
        {"#NumOfInput\tx\nw\tloss\t\n1\t2\t\n", false, false, 0, 0, 0},  // unreadable
        {"#NumOfInput\t-1\nw\tloss\t\n1\t2\t\n", false, false, 0, 0, 0},
        {"#NumOfInput\t3\nw\tloss\t\n1\t2\t\n", false, false, 0, 0, 0},  // more than the header
        {"#NumOfInput\t99999999999\nw\t\n1\t\n", false, false, 0, 0, 0},
        {"#NumOfInput\t0\nloss\t\n2\t\n", true, true, 0, 1, 1},          // nominal
    };
    for (const Case& c : cases) {
        WriteBytes(file, c.text);
        AssertCapture asserts;
        VXSetupResults r(file);
        EXPECT_EQ(c.read, r.Read()) << c.text;
        // Only failed reads that leave m_numInputs at -1 are held to exactly one report; other
        // failures are not checked for reports.
        if (!c.read && r.m_numInputs == -1) {
            EXPECT_EQ(1u, asserts.Count()) << c.text;
        }
        VXSetupResults vx(file);
        EXPECT_EQ(c.readVX, vx.ReadInVXMode()) << c.text;
        EXPECT_EQ(0, vx.m_numInputs) << c.text;
        if (c.readVX) {
            EXPECT_EQ(c.inputs, vx.m_inputNames.size()) << c.text;
            EXPECT_EQ(c.outputs, vx.m_outputNames.size()) << c.text;
            EXPECT_EQ(c.rows, vx.m_resultContent.size()) << c.text;
        }
    }
    // A missing file is no table.
    VXSetupResults none(scratch.File("none.txt"));
    // ReadInVXMode accepts an empty file as an empty table, but a missing file fails.
    EXPECT_FALSE(none.ReadInVXMode());
}

TEST(VXResults, IsDataIdenticalAndFindRow)
{
    const double nan = std::nan("");
    VXSetupResults r("unused");
    // Near 1, values match within 1e-15 but not 1e-13. 0 and 1e-300 do not match, so the margin is
    // no fixed absolute one. 0 matches -0.0, equal infinities match, NaN never matches itself, and
    // vectors of different lengths never match.
    struct Case {
        std::vector<double> a, b;
        bool same;
    } cases[] = {
        {{1}, {1 + 1e-15}, true},     {{0}, {1e-300}, false}, {{0}, {-0.0}, true},
        {{nan}, {nan}, false},        {{1, 2}, {1, 2, 3}, false}, {{HUGE_VAL}, {HUGE_VAL}, true},
        {{HUGE_VAL}, {-HUGE_VAL}, false}, {{1}, {1 + 1e-13}, false}, {{}, {}, true},
    };
    for (const Case& c : cases)
        EXPECT_EQ(c.same, r.IsDataIdentical(c.a, c.b)) << c.a.size() << " " << (c.a.empty() ? 0 : c.a[0]);

    // Rows 1 and 2 share inputs {3, 4}, so FindRow must return the outputs of the first, 20. When
    // no row matches, it must leave out untouched.
    r.m_resultContent = {{{1, 2}, {10}}, {{3, 4}, {20}}, {{3, 4}, {30}}};
    std::vector<double> out = {-1};
    EXPECT_TRUE(r.FindRow(out, {3, 4}));
    EXPECT_EQ((std::vector<double>{20}), out);
    out = {-1};
    EXPECT_FALSE(r.FindRow(out, {5, 6}));
    EXPECT_EQ((std::vector<double>{-1}), out);

    std::vector<double> inputs = {7};
    r.GetInputsForRow(inputs, 1);
    EXPECT_EQ((std::vector<double>{3, 4}), inputs);
    AssertCapture asserts;
    // Index 3 is past the last of three rows: it raises one report and inputs keeps its previous
    // value.
    r.GetInputsForRow(inputs, 3);
    EXPECT_EQ((std::vector<double>{3, 4}), inputs);
    EXPECT_EQ(1u, asserts.Count());
    EXPECT_TRUE(r.GetOutputFromFirstRow(out));
    EXPECT_EQ((std::vector<double>{10}), out);
    VXSetupResults empty("unused");
    // An empty table still returns true from GetOutputFromFirstRow, with out cleared.
    EXPECT_TRUE(empty.GetOutputFromFirstRow(out));
    EXPECT_TRUE(out.empty());
}

TEST_F(VXResultsTest, WriteFailingPartWayKeepsThePreviousFile)
{
    ASSERT_TRUE(ExampleTable(file).Write());
    const std::string before = ReadBytes(file);
    VXSetupResults big = ExampleTable(file);
    // The 20000 extra rows make the file well past the 16384-byte limit set in the child, so the
    // write fails part-way.
    for (int i = 0; i < 20000; ++i)
        big.m_resultContent.push_back({{i + 0.5, i * 3.0}, {i / 7.0}});
    // The limit is set only in a forked child, so it never applies to the test process itself.
    const pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        // Ignoring SIGXFSZ makes a write past the limit fail with an error instead of killing the
        // child, so Write gets to return false.
        signal(SIGXFSZ, SIG_IGN);
        rlimit limit{16384, 16384};
        setrlimit(RLIMIT_FSIZE, &limit);
        // _exit ends the child without running destructors or atexit handlers of its copy of the
        // test state. Exit status 0 means Write reported failure.
        _exit(big.Write() ? 1 : 0);
    }
    int status = 0;
    ASSERT_EQ(child, waitpid(child, &status, 0));
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(0, WEXITSTATUS(status)) << "the write that hit the limit reported success";
    // The file must still hold the bytes of the earlier successful write.
    EXPECT_EQ(before, ReadBytes(file));
    // Nothing is left behind beside it.
    EXPECT_EQ(0, std::system(("test $(ls '" + scratch.dir + "' | wc -l) -eq 1").c_str()));
}

// A table whose names or units the file cannot carry is refused at Write,
// with the previous file kept; every table Write accepts reads back exactly.
TEST_F(VXResultsTest, WriteRefusesNamesThatWouldReadBackOtherwise)
{
    // Each case names a table shape, and written says whether Write must accept it. Refused shapes
    // include a leading '#' in the first column only, a control character, surrounding blanks, an
    // empty name, an unknown unit, and a known unit already inside a name.
    struct Case {
        const char* name;
        std::vector<AString> inputs, units, outputs;
        bool written;
    } cases[] = {
        {"first input starts with #", {"#w", "h"}, {"mm", ""}, {"loss"}, false},
        {"first output starts with # and no inputs", {}, {}, {"#loss", "gain"}, false},
        {"tab in an input", {"w", "h\tx"}, {"", ""}, {"loss"}, false},
        {"line feed in an output", {"w"}, {""}, {"lo\nss"}, false},
        {"carriage return ending a name", {"w\r"}, {""}, {"loss"}, false},
        {"tab in a unit", {"w"}, {"m\tm"}, {"loss"}, false},
        {"blank around a name", {" w"}, {""}, {"loss"}, false},
        {"empty name", {"w"}, {""}, {""}, false},
        {"unit the unit table does not know", {"w"}, {"xyz"}, {"loss"}, false},
        {"unit written into the name", {"w[mm]"}, {""}, {"loss"}, false},
        {"# after the first column", {"w", "#h"}, {"mm", ""}, {"#loss"}, true},
        {"brackets that are no unit", {"a[]", "[mm]"}, {"", ""}, {"x]y"}, true},
        {"inner blanks and punctuation", {"w 1", "h=2"}, {"GHz", "deg"}, {"loss (dB)"}, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string previous = "#NumOfInput\t0\nkept\t\n";
        // A previous file is written first, so a refusal can be shown to leave it byte for byte.
        WriteBytes(file, previous);
        VXSetupResults r(file);
        r.m_inputNames = c.inputs;
        r.m_inputUnits = c.units;
        r.m_outputNames = c.outputs;
        std::vector<double> in(c.inputs.size(), 1.5), out(c.outputs.size(), 0.25);
        // Two identical rows of 1.5 and 0.25 are used; both values are exact in binary, so == on
        // the read-back content is a fair check.
        r.m_resultContent = {{in, out}, {in, out}};
        ASSERT_EQ(c.written, r.Write());
        if (!c.written) {
            EXPECT_EQ(previous, ReadBytes(file));
            continue;
        }
        VXSetupResults back(file);
        ASSERT_TRUE(back.Read());
        EXPECT_EQ(c.inputs, back.m_inputNames);
        EXPECT_EQ(c.units, back.m_inputUnits);
        EXPECT_EQ(c.outputs, back.m_outputNames);
        EXPECT_EQ(r.m_resultContent, back.m_resultContent);
    }
}
