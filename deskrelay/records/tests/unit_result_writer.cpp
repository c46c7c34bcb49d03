// The analysis result writer on fixture files: finding the host's design
// point among the desktop's rows (names, order, units), the output lines, the
// exact message of each failure with the previous output left alone, where
// the results file is looked for, and writes cut short in a child process.
#include <gtest/gtest.h>
#include <grp.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <sstream>
#include <string>
#include <vector>

#include "../../../tests/TestSupport.h"
#include "AnalysisResultWriter.h"
#include "RecordingMessageManager.h"
#include "ScratchFiles.h"

namespace {

using drtest::ReadBytes;
using drtest::Scratch;
using drtest::WriteBytes;

// The previous output. Every failing case must leave exactly this in the output file.
const char kPrevious[] = "loss=42\n";
// Marks a fixture that must not be created; no real fixture text equals it.
const char kMissing[] = "<no file>";

// A project "proj.tvex" in the scratch folder, its results file
// "setup.txt" beside it, the host's "points.txt" and "out.txt".
class ResultWriterTest : public ::testing::Test {
protected:
    void SetUp() override { ASSERT_FALSE(scratch.dir.empty()); }

    // The points, output and "setup.txt" names are fixed. Only the project name varies, which
    // changes where the results file is looked for.
    AnalysisCmdDefinition Definition(const char* projectName = "proj.tvex") const
    {
        return AnalysisCmdDefinition("/opt/desk/desk", scratch.File(projectName), "SYS-1", points, output,
                                     "setup.txt", 3, true);
    }
    // Writes the two fixtures (kMissing: no file) and a previous output.
    void Fixtures(const std::string& pointsText, const std::string& resultsText)
    {
        if (pointsText != kMissing)
            WriteBytes(points, pointsText);
        if (resultsText != kMissing)
            WriteBytes(results, resultsText);
        // Each call rewrites the previous output, so each case starts from kPrevious.
        WriteBytes(output, kPrevious);
    }
    // Collects the queued texts and requires that each one be an error.
    std::vector<std::string> Queued() const
    {
        std::vector<std::string> texts;
        for (const auto& e : manager.Entries()) {
            EXPECT_EQ(kErrorMessage, e.message.GetSeverity()) << e.message.GetText();
            texts.push_back(e.message.GetText());
        }
        return texts;
    }

    // Declared in this order because each later initializer uses the members before it.
    Scratch scratch;
    AString points = scratch.File("points.txt");
    AString results = scratch.File("setup.txt");
    AString output = scratch.File("out.txt");
    drtest::RecordingMessageManager manager;
    drtest::RecordingApplication application{&manager};
    drtest::ApplicationScope scope{&application};
};

struct WriterCase {
    const char* name;
    std::string points;
    std::string results;
    // The output file's text on success; else the one message queued (none
    // for an empty text).
    bool written;
    std::string expected;
};

// Each fixture has a count line "#NumOfInput\tN", tab-ended names (inputs first), then rows. Units
// sit in brackets, and input values are converted before a row is matched: 2 in is 50.8 mm, and 20
// cel is 293.14999999999998 K, so the row holding 20 K is not taken.
const std::vector<WriterCase> kWriterCases = {
    {"two inputs and no row", "#NumOfInput\t2\nw\th\t\n", "#NumOfInput\t2\nw\th\tloss\t\n1\t2\t3\t\n", false,
     "Corrupted design point file."},
    // The row of w = 1000 in the host's mm is 1 in the desktop's m; the row
    // holding 1000 itself must not be taken.
    {"other order, mm on the host and m on the desktop", "#NumOfInput\t2\nw[mm]\th\t\n1000\t2\t\n",
     "#NumOfInput\t2\nh\tw[m]\tloss\tgain\t\n2\t1000\t7\t7\t\n2\t0.5\t8\t8\t\n2\t1\t0.125\t3\t\n", true,
     "loss=0.125\ngain=3\n"},
    {"inches to millimetres", "#NumOfInput\t1\nw[in]\t\n2\t\n", "#NumOfInput\t1\nw[mm]\tloss\t\n50.8\t6\t\n", true,
     "loss=6\n"},
    {"a temperature with an offset", "#NumOfInput\t1\nt[cel]\t\n20\t\n",
     "#NumOfInput\t1\nt[K]\tloss\t\n20\t1\t\n293.14999999999998\t2\t\n", true, "loss=2\n"},
    {"a name differing in case", "#NumOfInput\t2\nW\th\t\n1\t2\t\n", "#NumOfInput\t2\nw\th\tloss\t\n1\t2\t3\t\n",
     false, "Variables in Kestro project are incompatible with variables in QB"},
    {"fewer inputs on the host", "#NumOfInput\t1\nw\t\n1\t\n", "#NumOfInput\t2\nw\th\tloss\t\n1\t2\t3\t\n", false,
     "Variables in Kestro project are incompatible with variables in QB"},
    {"one name twice on the host", "#NumOfInput\t2\nw\tw\t\n1\t2\t\n", "#NumOfInput\t2\nw\th\tloss\t\n1\t2\t3\t\n",
     false, "Variables in Kestro project are incompatible with variables in QB"},
    {"nominal on both sides", "#NumOfInput\t0\nloss\t\n",
     "#NumOfInput\t0\nloss\tgain\t\n0.5\t2\t\n0.75\t3\t\n", true, "loss=0.5\ngain=2\n"},
    {"nominal without rows", "#NumOfInput\t0\nloss\t\n", "#NumOfInput\t0\nloss\t\n", false,
     "Output is not available at nominal."},
    {"seventeen significant digits", "#NumOfInput\t0\nx\t\n", "#NumOfInput\t0\nx\ty\t\n0.1\t-0.33333333333333331\t\n", true,
     "x=0.10000000000000001\ny=-0.33333333333333331\n"},
    {"no unit on either side", "#NumOfInput\t1\na\t\n3\t\n", "#NumOfInput\t1\na\tout\t\n2\t1\t\n3\t4\t\n", true,
     "out=4\n"},
    {"a unit on one side only", "#NumOfInput\t1\na[mm]\t\n3\t\n", "#NumOfInput\t1\na\tout\t\n0.003\t4\t\n", false,
     "Invalid units specified for variables"},
    {"units of different kinds", "#NumOfInput\t1\na[mm]\t\n3\t\n", "#NumOfInput\t1\na[ms]\tout\t\n3\t4\t\n", false,
     "Invalid units specified for variables"},
    {"no row for the point", "#NumOfInput\t1\na\t\n3\t\n", "#NumOfInput\t1\na\tout\t\n3.0001\t4\t\n", false,
     "Output is not available at the current design point"},
    {"more values than output names", "#NumOfInput\t1\na\t\n3\t\n", "#NumOfInput\t1\na\tout\t\n3\t4\t5\t\n",
     false, "Number of output params is different from number of output names."},
    // A results file that is not there is no news: nothing is queued.
    {"no results file", "#NumOfInput\t1\na\t\n3\t\n", kMissing, false, ""},
    {"a results file that does not read", "#NumOfInput\t1\na\t\n3\t\n", "#NumOfInput\t1\na]\tout\t\n3\t4\t\n",
     false, "Error reading vx results file"},
    {"a design-points file without a count line", "a\t\n3\t\n", "#NumOfInput\t1\na\tout\t\n3\t4\t\n", false,
     "Corrupted design point file."},
};

TEST_F(ResultWriterTest, TableOfDesignPoints)
{
    for (const WriterCase& c : kWriterCases) {
        SCOPED_TRACE(c.name);
        Fixtures(c.points, c.results);
        AnalysisResultWriter writer(Definition());
        // The result path is compared only when the file exists; otherwise resolution moves to the
        // results folder.
        if (c.results != kMissing) {
            EXPECT_EQ(results, writer.GetResultFile());
        }
        {
            // Broken fixtures raise assert reports, which are caught here while the writer keeps
            // going.
            AssertCapture asserts;  // broken fixtures report; the writer goes on
            EXPECT_EQ(c.written, writer.UpdateQBOutputFile());
        }
        if (c.written) {
            EXPECT_EQ(c.expected, ReadBytes(output));
            EXPECT_TRUE(Queued().empty());
        } else {
            // On failure the output is left byte for byte, whatever the message.
            EXPECT_EQ(kPrevious, ReadBytes(output));
            EXPECT_EQ(c.expected.empty() ? std::vector<std::string>{} : std::vector<std::string>{c.expected},
                      Queued());
        }
        // Clears the recorded messages so the next case sees only its own.
        manager.ClearQMessages(-1);
        std::remove(points.c_str());
        std::remove(results.c_str());
    }
    // Nothing but the output is left beside it.
    EXPECT_EQ(0, std::system(("test \"$(ls '" + scratch.dir + "')\" = out.txt").c_str()));
}

TEST_F(ResultWriterTest, SeventeenDigitsReadBackAsTheSameDouble)
{
    // Includes 0.1, one third and the smallest normal double magnitude. memcmp requires the same
    // bits, not just equal values.
    const double values[] = {0.1, 1.0 / 3, 6.02214076e23, -2.2250738585072014e-308, 123456789.123456789};
    std::string header = "#NumOfInput\t0\n", row;
    for (size_t i = 0; i < sizeof values / sizeof values[0]; ++i) {
        header += "o" + std::to_string(i) + "\t";
        row += AString::Formatted("%.17g", values[i]) + "\t";
    }
    // No inputs, so the single row is taken as the nominal point.
    Fixtures("#NumOfInput\t0\n", header + "\n" + row + "\n");
    ASSERT_TRUE(AnalysisResultWriter(Definition()).UpdateQBOutputFile());
    std::istringstream lines(ReadBytes(output));
    std::string line;
    size_t n = 0;
    // Each line must be "o<i>=value", in column order.
    while (std::getline(lines, line)) {
        ASSERT_LT(n, sizeof values / sizeof values[0]);
        const std::string prefix = "o" + std::to_string(n) + "=";
        ASSERT_EQ(prefix, line.substr(0, prefix.size()));
        const double back = std::strtod(line.c_str() + prefix.size(), nullptr);
        EXPECT_EQ(0, std::memcmp(&back, &values[n], sizeof back)) << line;
        ++n;
    }
    EXPECT_EQ(sizeof values / sizeof values[0], n);
}

TEST_F(ResultWriterTest, SeveralDesignPointsAreLeftToTheDesktopSilently)
{
    // Two design points (3 and 4). The writer returns false with no queued message, one assert
    // report "0", and the output unchanged.
    Fixtures("#NumOfInput\t1\na\t\n3\t\n4\t\n", "#NumOfInput\t1\na\tout\t\n3\t4\t\n");
    AssertCapture asserts;
    EXPECT_FALSE(AnalysisResultWriter(Definition()).UpdateQBOutputFile());
    EXPECT_TRUE(Queued().empty());
    EXPECT_EQ(std::vector<std::string>{"0"}, asserts.Reports());
    EXPECT_EQ(kPrevious, ReadBytes(output));
}

TEST_F(ResultWriterTest, NumberOfVariationsIsTheRowsOfTheDesignPoints)
{
    AnalysisResultWriter writer(Definition());
    // The file is read on each call: the same writer gives 0 before the file exists and 3 after.
    EXPECT_EQ(0u, writer.GetNumOfVariations()) << "no file";
    WriteBytes(points, "#NumOfInput\t1\na\t\n1\t\n2\t\n3\t\n");
    EXPECT_EQ(3u, writer.GetNumOfVariations());
    WriteBytes(points, "#NumOfInput\t2\na\t\n1\t\n");
    // The count line claims 2 inputs but only one name follows, so the count is 0.
    EXPECT_EQ(0u, writer.GetNumOfVariations()) << "a count beyond the header";
    EXPECT_EQ(points, writer.GetDesignPointsFile());
    EXPECT_EQ(output, writer.GetOutputFile());
}

struct ResolveCase {
    const char* project;
    bool besideProject;  // whether "setup.txt" exists beside the project
    const char* expected;  // relative to the scratch folder
};

TEST_F(ResultWriterTest, ResultsFileBesideTheProjectElseInItsResultsFolder)
{
    // A results file beside the project wins. Otherwise the stem plus "tvexresults" is used for
    // the listed extensions, in any letter case; any other extension keeps its full file name plus
    // "results", as in "c.otherresults".
    const ResolveCase cases[] = {
        {"a.tvex", true, "setup.txt"},
        {"a.ZRQL", true, "setup.txt"},
        {"a.ZRQL", false, "a.tvexresults/setup.txt"},
        {"b.zrql", false, "b.tvexresults/setup.txt"},
        {"b.Vmtk", false, "b.tvexresults/setup.txt"},
        {"b.jbfo", false, "b.tvexresults/setup.txt"},
        {"b.ykcw", false, "b.tvexresults/setup.txt"},
        {"b.xdgu", false, "b.tvexresults/setup.txt"},
        {"b.t7vn", false, "b.tvexresults/setup.txt"},
        {"c.tvex", false, "c.tvexresults/setup.txt"},
        {"c.other", false, "c.otherresults/setup.txt"},
        {"d.zrqlx", false, "d.zrqlxresults/setup.txt"},
    };
    for (const ResolveCase& c : cases) {
        SCOPED_TRACE(c.project);
        // Creates or removes the results file beside the project for this case.
        if (c.besideProject)
            WriteBytes(results, "");
        else
            std::remove(results.c_str());
        EXPECT_EQ(scratch.File(c.expected), AnalysisResultWriter(Definition(c.project)).GetResultFile());
    }
}

TEST_F(ResultWriterTest, UpperCaseLegacyProjectReadsFromTheResultsFolder)
{
    ASSERT_EQ(0, mkdir(scratch.File("p.tvexresults").c_str(), 0755));
    Fixtures("#NumOfInput\t1\na\t\n3\t\n", kMissing);
    WriteBytes(scratch.File("p.tvexresults/setup.txt"), "#NumOfInput\t1\na\tout\t\n3\t4\t\n");
    // Reads end to end through the "p.tvexresults" folder for an upper-case extension.
    ASSERT_TRUE(AnalysisResultWriter(Definition("p.ZRQL")).UpdateQBOutputFile());
    EXPECT_EQ("out=4\n", ReadBytes(output));
}

// Runs the writer in a child after `prepare`; the exit code says what it
// did: 0 false with exactly the write failure queued, 1 true, 2 another
// message, 77 when `prepare` could not set the scene up.
int WriteInChild(const AnalysisCmdDefinition& definition,
                 const drtest::RecordingMessageManager& manager, bool (*prepare)())
{
    // Limits and user changes made in the child do not touch the test process. The child checks
    // its own copy of the manager's entries.
    const pid_t child = fork();
    if (child == 0) {
        if (!prepare())
            _exit(77);
        const bool ok = AnalysisResultWriter(definition).UpdateQBOutputFile();
        const auto entries = manager.Entries();
        if (ok)
            _exit(1);
        _exit(entries.size() == 1 &&
                      entries[0].message.GetText() == "Error writing output file at the current design point"
                  ? 0
                  : 2);
    }
    int status = 0;
    // -1 covers a failed fork, a failed wait, or a child that did not exit normally.
    if (child < 0 || waitpid(child, &status, 0) != child || !WIFEXITED(status))
        return -1;
    return WEXITSTATUS(status);
}

// Enough outputs that the output file outgrows a small size limit.
std::string ManyOutputs(int count)
{
    // Each output adds a line of about 29 bytes, such as "output_7=0.10000000000000001\n". At 400
    // outputs that is about 11,600 bytes, well over a 4096-byte limit.
    std::string header = "#NumOfInput\t1\na\t", row = "3\t";
    for (int i = 0; i < count; ++i) {
        header += "output_" + std::to_string(i) + "\t";
        row += "0.10000000000000001\t";
    }
    return header + "\n" + row + "\n";
}

TEST_F(ResultWriterTest, WriteCutByAFileSizeLimitLeavesThePreviousOutput)
{
    Fixtures("#NumOfInput\t1\na\t\n3\t\n", ManyOutputs(400));
    const int code = WriteInChild(Definition(), manager, [] {
        // With SIGXFSZ ignored, a write past the limit fails with an error instead of ending the
        // child.
        signal(SIGXFSZ, SIG_IGN);
        rlimit limit{4096, 4096};
        return setrlimit(RLIMIT_FSIZE, &limit) == 0;
    });
    // 77 means the limit could not be set.
    ASSERT_NE(77, code);
    EXPECT_EQ(0, code);
    EXPECT_EQ(kPrevious, ReadBytes(output));
    // Exactly three entries (points, results, output), so no temporary file stayed.
    EXPECT_EQ(0, std::system(("test $(ls '" + scratch.dir + "' | wc -l) -eq 3").c_str())) << "a temporary stayed";
}

TEST_F(ResultWriterTest, WriteIntoAReadOnlyFolderLeavesThePreviousOutput)
{
    const std::string folder = scratch.dir + "/ro";
    ASSERT_EQ(0, mkdir(folder.c_str(), 0755));
    output = folder + "/out.txt";
    Fixtures("#NumOfInput\t1\na\t\n3\t\n", "#NumOfInput\t1\na\tout\t\n3\t4\t\n");
    // Root writes anywhere: the child gives that up first.
    ASSERT_EQ(0, chmod(scratch.dir.c_str(), 0755));
    // The scratch folder stays traversable and the inner folder becomes read-only.
    ASSERT_EQ(0, chmod(folder.c_str(), 0555));
    // Static, because the lambda must not capture to convert to a function pointer; `probe`
    // carries the path in.
    static std::string probe;
    probe = folder;
    const int code = WriteInChild(Definition(), manager, [] {
        // As root, the child drops its groups and takes id 65534. If that fails, prepare fails and
        // the child exits with 77.
        if (geteuid() == 0 && (setgroups(0, nullptr) != 0 || setgid(65534) != 0 || setuid(65534) != 0))
            return false;
        // Proceeds only if the folder is really not writable; otherwise the exit code 77 leads to
        // a skip.
        return access(probe.c_str(), W_OK) != 0;
    });
    if (code == 77)
        GTEST_SKIP() << "the folder stays writable here";
    EXPECT_EQ(0, code);
    EXPECT_EQ(kPrevious, ReadBytes(output));
}

}  // namespace
