// Design exploration through the exports against the test desktop in a
// second process: the analysis and its three outcomes (the desktop's end
// reported, an error, the desktop's death), the results-file trial that
// needs no desktop, two host threads at once, and the design-point calls.
// This process is the bridge and the host: the desktop reports the end of an
// analysis on the bridge's host-side object here.
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <map>
#include <mutex>
#include <thread>

#include "ConnectorTestSupport.h"
#include "DesignExplorationCmdDefinitions.h"
#include "KestroMessagesForQB.h"
#include "LargeScaleBatchFixtures.h"
#include "QBVariableInfo.h"
#include "ScratchFiles.h"

using drtest::Exists;
using drtest::ReadBytes;
using drtest::WriteBytes;

namespace {

using Clock = std::chrono::steady_clock;

// One input column, in millimetres, with one point of 1000. Against `kResults` this meets the row
// of w = 1 m, so the expected output is "loss=0.25".
const char kOnePoint[] = "#NumOfInput\t1\nw[mm]\t\n1000\t\n";
// Two points: the output file is updated only after a success with at most one point, so it must
// keep `kPrevious`.
const char kTwoPoints[] = "#NumOfInput\t1\nw[mm]\t\n1000\t\n2000\t\n";
const char kResults[] = "#NumOfInput\t1\nw[m]\tloss\t\n1\t0.25\t\n2\t0.5\t\n";
// Holds only the row for 7 m, so a 1000 mm point finds no row in it.
const char kOtherResults[] = "#NumOfInput\t1\nw[m]\tloss\t\n7\t0.75\t\n";
// The output's contents before each case; finding them unchanged shows the output was not written.
const char kPrevious[] = "loss=42\n";
const char kDied[] = "Desktop died unexpectedly. Analysis results may not be available";

// Message texts the host received, per host thread.
std::mutex g_Lock;
// Keyed by thread, so two host threads that analyse at once each find only their own texts.
std::map<std::thread::id, std::vector<std::string>> g_Messages;

// The host's message callback. A null record counts as empty, and every text it holds is added
// under the lock to the calling thread's list.
void OnMessages(const char* packed)
{
    KestroMessagesForQB record;
    record.Unpack(packed ? packed : "");
    std::lock_guard<std::mutex> g(g_Lock);
    auto& mine = g_Messages[std::this_thread::get_id()];
    for (unsigned long i = 0; i < record.GetNumMessages(); ++i)
        mine.push_back(record.GetMessageText(i));
}

// What the host received on this thread once the next export flushed it.
std::vector<std::string> FlushedMessages()
{
    ImportDesignPts(nullptr);  // refused at once; its message context flushes the queue
    std::lock_guard<std::mutex> g(g_Lock);
    auto& mine = g_Messages[std::this_thread::get_id()];
    std::vector<std::string> out;
    // The swap empties the thread's list, so each call returns only what arrived since the
    // previous one.
    out.swap(mine);
    return out;
}

// The analysis variables are cleared in both `SetUp` and `TearDown`, so one test's script never
// leaks into the next.
const std::vector<const char*>& AnalysisVariables()
{
    static const std::vector<const char*> names = {"DR_DESKTOP_ANALYSIS", "DR_DESKTOP_RESULTS_SOURCE",
                                                   "DR_DESKTOP_RESULTS_TARGET", "DR_DESKTOP_PREPARE_REPLY",
                                                   "DR_DESKTOP_BATCH_FLAG"};
    return names;
}

class DesktopAnalysisTest : public drconn::ConnectorTest {
protected:
    void SetUp() override
    {
        ConnectorTest::SetUp();
        for (const char* name : AnalysisVariables())
            unsetenv(name);
        // The registration answers 1. The flush straight after it drops any texts left on this
        // thread by earlier tests.
        ASSERT_EQ(1, RegisterAddKestroBlockMessagesCB("addin", &OnMessages));
        FlushedMessages();
        points = scratch.File("points.txt");
        output = scratch.File("out.txt");
        results = scratch.File("setup.txt");
        WriteBytes(output, kPrevious);
    }
    void TearDown() override
    {
        ConnectorTest::TearDown();
        for (const char* name : AnalysisVariables())
            unsetenv(name);
    }

    // The analysis of "setup.txt" beside the project; the desktop writes it
    // from `resultsFixture` when it reports the end.
    std::string AnalysisRecord(const AString& projectPath, const AString& pointsFile, const AString& outputFile,
                               bool closeAfter = true) const
    {
        AnalysisCmdDefinition def(kcrt::BinDir() + "dr_test_desktop", projectPath, "SYS-1", pointsFile, outputFile,
                                  "setup.txt", 3, closeAfter);
        // Packed the way the host hands records to the exports: scientific notation with 16
        // digits.
        return def.Pack(std::ios::scientific, 16);
    }
    // Sets the desktop's analysis behaviour. When the desktop reports the end, it copies
    // `resultsFixture` to "setup.txt" beside the project.
    void Script(const std::string& analysis, const char* resultsFixture = kResults)
    {
        setenv("DR_DESKTOP_ANALYSIS", analysis.c_str(), 1);
        WriteBytes(scratch.File("fixture.txt"), resultsFixture);
        setenv("DR_DESKTOP_RESULTS_SOURCE", scratch.File("fixture.txt").c_str(), 1);
        setenv("DR_DESKTOP_RESULTS_TARGET", results.c_str(), 1);
    }

    AString points, output, results;
};

// `result` is what `AnalyzeVXSetup` returns and `status` is what it writes. `messages` are the
// texts flushed afterwards, and `output` is the output file's expected contents.
struct AnalysisCase {
    const char* name;
    const char* script;
    const char* points;
    int result;
    int status;
    std::vector<std::string> messages;
    const char* output;
};

TEST_F(DesktopAnalysisTest, OutcomesOfAnAnalysisTheDesktopFinishes)
{
    // Status 0 goes with success and 2 with an error. Status 4 is expected for the malformed
    // block, the death and the refusal alike. The "early" script reports the end before the
    // desktop replies to the request, so the wait must still see it.
    const AnalysisCase cases[] = {
        {"success with one point writes the output", "delay=200 status=Success", kOnePoint, 1, 0, {}, "loss=0.25\n"},
        {"success with two points leaves the output", "delay=200 status=Success", kTwoPoints, 1, 0, {}, kPrevious},
        {"error with three texts", "delay=200 status=Error errors=e1|e2|e3", kOnePoint, 1, 2, {"e1", "e2", "e3"},
         kPrevious},
        {"end reported before the reply", "early status=Success", kOnePoint, 1, 0, {}, "loss=0.25\n"},
        {"malformed status block", "delay=100 malformed", kOnePoint, 1, 4, {}, kPrevious},
        // The analysis call returned 0: true, with the death reported.
        {"desktop ends without reporting", "delay=200 die", kOnePoint, 1, 4, {kDied}, kPrevious},
        {"desktop refuses the analysis", "result=5", kOnePoint, 0, 4, {"Unknown error"}, kPrevious},
    };
    for (const AnalysisCase& c : cases) {
        SCOPED_TRACE(c.name);
        // Without this, the results file left by the previous case would let the trial answer and
        // no desktop would be asked.
        std::remove(results.c_str());
        WriteBytes(output, kPrevious);
        WriteBytes(points, c.points);
        Script(c.script);
        int status = -1;
        EXPECT_EQ(c.result, AnalyzeVXSetup(AnalysisRecord(project, points, output).c_str(), &status));
        EXPECT_EQ(c.status, status);
        EXPECT_EQ(c.messages, FlushedMessages());
        EXPECT_EQ(c.output, ReadBytes(output));
        // The analysis asked for a desktop of its own: saved and closed.
        const int pid = LastDesktopPid();
        EXPECT_TRUE(kclaunch::WaitGone(pid, 10000)) << pid;
        EXPECT_FALSE(Exists(project + ".lock"));
    }
}

TEST_F(DesktopAnalysisTest, ADesktopKilledMidAnalysisEndsTheWaitAtOnceWithItsOwnMessages)
{
    // The first analysis fails with the text "old". The second must not bring it back.
    WriteBytes(points, kOnePoint);
    // An earlier analysis that failed leaves texts that must not come back.
    Script("delay=50 status=Error errors=old");
    int status = -1;
    ASSERT_EQ(1, AnalyzeVXSetup(AnalysisRecord(project, points, output).c_str(), &status));
    EXPECT_EQ(std::vector<std::string>{"old"}, FlushedMessages());

    std::remove(results.c_str());  // else the trial answers
    // The 60 s delay means only the kill can end this analysis in time.
    Script("delay=60000 status=Success");
    Clock::time_point killed{};
    std::thread killer([&] {
        // Once the desktop has taken the analysis request (and answered it).
        kcrt::WaitFor([&] { return Requests(1, 12) == 2; }, 20000);
        std::this_thread::sleep_for(std::chrono::milliseconds(300));
        const int pid = LastDesktopPid();
        killed = Clock::now();
        // `LastDesktopPid` gives -1 when nothing was launched. The guard keeps kill away from that
        // value.
        if (pid > 0)
            kill(pid, SIGKILL);
    });
    status = -1;
    const int r = AnalyzeVXSetup(AnalysisRecord(project, points, output).c_str(), &status);
    // Measured from the kill, so the bound covers only how soon the exit watch noticed it.
    const auto afterKill = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - killed).count();
    killer.join();
    EXPECT_EQ(1, r);
    EXPECT_EQ(4, status);
    // An end that went unnoticed leaves the wait hanging (the killed desktop
    // completes nothing): far above 10 s, where a loaded sanitizer build
    // notices the kill within the exit watch's 10 ms polls.
    EXPECT_LT(afterKill, 10000);
    const std::vector<std::string> messages = FlushedMessages();
    ASSERT_FALSE(messages.empty());
    EXPECT_EQ(kDied, messages[0]);
    // Texts of the earlier failed analysis are not sent again with this outcome.
    EXPECT_EQ(0, std::count(messages.begin(), messages.end(), "old"));
    EXPECT_FALSE(Exists(project + ".lock"));
    EXPECT_EQ(kPrevious, ReadBytes(output));
}

// The results file already has the point's row, so the trial gives status 0 and the output at
// once, and no desktop is launched.
TEST_F(DesktopAnalysisTest, AnUpToDateResultsFileNeedsNoDesktop)
{
    WriteBytes(points, kOnePoint);
    WriteBytes(results, kResults);
    int status = -1;
    EXPECT_EQ(1, AnalyzeVXSetup(AnalysisRecord(project, points, output).c_str(), &status));
    EXPECT_EQ(0, status);
    EXPECT_EQ("loss=0.25\n", ReadBytes(output));
    EXPECT_EQ(-1, LastDesktopPid());  // nothing launched
    EXPECT_TRUE(FlushedMessages().empty());
}

// The trial finds no row for 1 m in `kOtherResults` and fails. The desktop then copies `kResults`
// over the file, and its success writes the output.
TEST_F(DesktopAnalysisTest, TheTrialsComplaintsNeverReachTheHost)
{
    // The results file lacks the point: the trial fails with a message, the
    // desktop's analysis then gives the row.
    WriteBytes(points, kOnePoint);
    WriteBytes(results, kOtherResults);
    Script("delay=100 status=Success");
    int status = -1;
    EXPECT_EQ(1, AnalyzeVXSetup(AnalysisRecord(project, points, output).c_str(), &status));
    EXPECT_EQ(0, status);
    EXPECT_EQ("loss=0.25\n", ReadBytes(output));
    // The trial's failure message never reached the host.
    EXPECT_TRUE(FlushedMessages().empty());
}

// A record that does not parse gives 0 and still writes status 4. A null record or a null status
// pointer gives 0 too. None of them launches a desktop.
TEST_F(DesktopAnalysisTest, RefusedArgumentsGiveZeroAndStatusUnknown)
{
    int status = -1;
    EXPECT_EQ(0, AnalyzeVXSetup("not a record", &status));
    EXPECT_EQ(4, status);
    EXPECT_EQ(0, AnalyzeVXSetup(nullptr, &status));
    EXPECT_EQ(0, AnalyzeVXSetup(AnalysisRecord(project, points, output).c_str(), nullptr));
    EXPECT_EQ(-1, LastDesktopPid());
}

TEST_F(DesktopAnalysisTest, TwoHostThreadsAnalysingTwoProjectsGetTheirOwnOutcome)
{
    // Project b in a folder of its own, with its own files.
    const AString dirB = scratch.File("b");
    // Project b lives in its own folder, so its "setup.txt" is looked for there and not beside
    // project a.
    ASSERT_EQ(0, mkdir(dirB.c_str(), 0700));
    const AString projectB = dirB + "/b.tvex", pointsB = dirB + "/points.txt", outputB = dirB + "/out.txt";
    std::ofstream(projectB) << "project\n";
    WriteBytes(points, kOnePoint);
    WriteBytes(pointsB, kOnePoint);
    WriteBytes(outputB, kPrevious);
    // One script serves both desktops: success with the rows, or an error
    // for the desktop whose results name no row of the point.
    Script("delay=300 status=Success");

    // Starting at -1 shows a thread that never stored its result.
    struct Outcome {
        int result = -1, status = -1;
        std::vector<std::string> messages;
    } a, b;
    std::thread ta([&] {
        a.result = AnalyzeVXSetup(AnalysisRecord(project, points, output).c_str(), &a.status);
        a.messages = FlushedMessages();
    });
    std::thread tb([&] {
        // This project's results are elsewhere: the desktop's copy goes
        // beside project a, so b's success finds no results file.
        b.result = AnalyzeVXSetup(AnalysisRecord(projectB, pointsB, outputB).c_str(), &b.status);
        b.messages = FlushedMessages();
    });
    ta.join();
    tb.join();
    EXPECT_EQ(1, a.result);
    EXPECT_EQ(0, a.status);
    EXPECT_TRUE(a.messages.empty());
    // Only project a's output gets the row.
    EXPECT_EQ("loss=0.25\n", ReadBytes(output));
    // Its outputs cannot be written: true, but never the status of a success.
    EXPECT_EQ(1, b.result);
    EXPECT_EQ(4, b.status);
    EXPECT_EQ(std::vector<std::string>{"VX results file is not available"}, b.messages);
    EXPECT_EQ(kPrevious, ReadBytes(outputB));
}

// ---------------------------------------------------------------- design points

std::string DesignPoints(int count)
{
    QBDesignPointInfos infos;
    for (int i = 0; i < count; ++i) {
        OneQBDesignPointInfo one;
        one.SetQBSystemID(AString::Formatted("SYS-%d", i));
        infos.GetDesignPoints().push_back(one);
    }
    return infos.Pack(std::ios::scientific, 16);
}

TEST_F(DesktopAnalysisTest, ExportGivesBackOneHoldPerEntryOnARunningDesktopOnly)
{
    // The desktop is started before the call, so the export finds it running.
    StartDesktopWithLockFile();
    {
        // Four holds that earlier calls left behind.
        auto holder = Make<CDesktopConnectorLocked>(project);
        // The holder goes out of scope, but the desktop still counts four holds.
        for (int i = 0; i < 4; ++i)
            ASSERT_TRUE(holder->DoLockDesktopUI());
    }
    ASSERT_EQ(4, LockCount());
    const std::string launch = Definition().Pack(std::ios::scientific, 16);
    // Four entries on a desktop holding four holds: one hold is given back per entry, which brings
    // the count from 4 to 0.
    EXPECT_EQ(1, DesktopExportDesignPoint(launch.c_str(), "DP7", DesignPoints(4).c_str()));
    EXPECT_EQ(0, LockCount());
    // No error line in the trace means no release went below zero.
    EXPECT_EQ(0u, TraceLines("error\t"));
    EXPECT_EQ(1u, Requests(1, 32));
    EXPECT_TRUE(FlushedMessages().empty());
}

TEST_F(DesktopAnalysisTest, ExportOnADesktopItLaunchedGivesBackNoExtraHold)
{
    const std::string launch = Definition().Pack(std::ios::scientific, 16);
    EXPECT_EQ(1, DesktopExportDesignPoint(launch.c_str(), "DP7", DesignPoints(4).c_str()));
    EXPECT_EQ(0u, TraceLines("error\t"));  // no release below zero
    EXPECT_EQ(Requests(2, 1), Requests(2, 2));  // every lock given back, no more
    // Refused arguments reach no desktop.
    EXPECT_EQ(0, DesktopExportDesignPoint(launch.c_str(), nullptr, DesignPoints(4).c_str()));
    EXPECT_EQ(0, DesktopExportDesignPoint(launch.c_str(), "DP7", "not a record"));
    EXPECT_EQ(0, DesktopExportDesignPoint(nullptr, "DP7", DesignPoints(4).c_str()));
    EXPECT_EQ(0, LockCount());
    EXPECT_EQ(1u, Requests(1, 32));
}

// Unlike the import, this export gives 1 even when the desktop fails. The failure reaches the host
// only as a message.
TEST_F(DesktopAnalysisTest, EndUpdateDesignPointsReportsTheDesktopsFailureByItsMessage)
{
    // The desktop reads its behaviour file at each call.
    setenv("DR_DESKTOP_BEHAVIOUR", scratch.File("behaviour").c_str(), 1);
    // The desktop fails the next method-35 request with result 1.
    WriteBytes(scratch.File("behaviour"), "1 35 result=1\n");
    StartDesktopWithLockFile();
    const std::string loc = QBSystemLocInfo("exe", project, "SYS-1").Pack(std::ios::scientific, 16);
    EXPECT_EQ(1, EndUpdateDesignPoints(loc.c_str(), 3));
    EXPECT_EQ(std::vector<std::string>{"Unknown error"}, FlushedMessages());
    // An empty behaviour lets the second request succeed, so no message follows it.
    WriteBytes(scratch.File("behaviour"), "");
    EXPECT_EQ(1, EndUpdateDesignPoints(loc.c_str(), 3));
    EXPECT_TRUE(FlushedMessages().empty());
    EXPECT_EQ(2u, Requests(1, 35));
}

TEST_F(DesktopAnalysisTest, RefreshSendsTheAutoRefreshFlagOnlyWhenItIsTrue)
{
    StartDesktopWithLockFile();
    const std::string launch = Definition().Pack(std::ios::scientific, 16);
    const struct {
        const char* flag;  // null: no flag
        bool sent;
    } cases[] = {{"true", true}, {"false", false}, {nullptr, false}};
    for (const auto& c : cases) {
        QBVariableInfo variables;
        io::CBlock block(variables.GetItemName());
        variables.Write(block);
        if (c.flag)
            block.AddBool("AutoRefreshFlag", std::string(c.flag) == "true");
        // Clearing the trace means the method-34 line found next belongs to this case alone.
        std::remove(scratch.File("trace").c_str());
        EXPECT_EQ(1, RefreshCurrentDesignPoint(launch.c_str(), block.Pack(std::ios::scientific, 16).c_str()));
        std::string request;
        for (const auto& l : Trace())
            if (l.rfind("1\t34\t", 0) == 0)
                request = l;
        ASSERT_FALSE(request.empty());
        EXPECT_EQ(c.sent, request.find("AutoRefreshFlag") != std::string::npos) << request;
        EXPECT_NE(std::string::npos, request.find("QBVariableInfoBlk")) << request;
    }
}

TEST_F(DesktopAnalysisTest, ImportSendsTheDefinitionAndReportsAFailure)
{
    setenv("DR_DESKTOP_BEHAVIOUR", scratch.File("behaviour").c_str(), 1);
    StartDesktopWithLockFile();
    ImportDesignPtsCmdDef def(QBSystemLocInfo(kcrt::BinDir() + "dr_test_desktop", project, "SYS-1"),
                              QBSystemDisplayInfo("S", "P"), points, 3);
    const std::string packed = def.Pack(std::ios::scientific, 16);
    EXPECT_EQ(1, ImportDesignPts(packed.c_str()));
    // The second import is failed by the desktop: the export gives 0 and passes the desktop's
    // message on.
    WriteBytes(scratch.File("behaviour"), "1 21 result=2\n");
    EXPECT_EQ(0, ImportDesignPts(packed.c_str()));
    EXPECT_EQ(std::vector<std::string>{"Unknown error"}, FlushedMessages());
    EXPECT_EQ(2u, Requests(1, 21));
}

}  // namespace

// ---------------------------------------------------------------- large-scale batch

namespace {

// The host's row choice: answers `answer` with first and last, and keeps
// what it was asked.
struct RowChoice {
    int first = 0, last = 0;
    bool answer = true;
    int calls = 0, rowCount = -1, firstIn = 0, lastIn = 0;
};

// The row callback the batch receives. It records what it was given and answers with the chosen
// rows and `answer`.
bool ChooseRows(int& first, int& last, int rowCount, void* user)
{
    auto* choice = static_cast<RowChoice*>(user);
    ++choice->calls;
    choice->rowCount = rowCount;
    choice->firstIn = first;
    choice->lastIn = last;
    first = choice->first;
    last = choice->last;
    return choice->answer;
}

// `variations` is null when no analysis request is expected. An empty text means a request is
// made, but its rows are not checked.
struct BatchCase {
    const char* name;
    const char* solveSetup;
    int first, last;
    bool answer;
    const char* behaviour;  // of the desktop
    const char* flag;       // DR_DESKTOP_BATCH_FLAG
    int result;
    const char* variations;  // null: no analysis request
    std::vector<std::string> messages;
    bool launched;
};

}  // namespace

TEST_F(DesktopAnalysisTest, BatchFindsTheSetupAndSendsTheChosenRows)
{
    // The prepared reply describes the design and setups, with a table of 10 rows.
    WriteBytes(scratch.File("prepare"), drtest::LargeScalePrepareReply());
    setenv("DR_DESKTOP_PREPARE_REPLY", scratch.File("prepare").c_str(), 1);
    setenv("DR_DESKTOP_BEHAVIOUR", scratch.File("behaviour").c_str(), 1);
    const char* lookUp = "Error occurred during initiation of parametric analysis: ";
    // The rows sent are half-open: rows 3 to 7 go as "[3:8]", and a single row 9 goes as "[9]".
    // Spaces around the parts and the case of the type and names do not stop the match.
    // "D1:Varisweep:S" names setup "S", which is not found because the setup's name keeps its
    // colon as "S:A". In the last two cases, a type other than Varisweep or no type launches
    // nothing and reports nothing.
    const BatchCase cases[] = {
        {"rows 3 to 7 of 10", "D1:Varisweep:S:A", 3, 7, true, "", nullptr, 1, "[3:8]", {}, true},
        {"one row", " D1 : varisweep : s:a ", 9, 9, true, "", nullptr, 1, "[9]", {}, true},
        {"callback refuses", "D1:Varisweep:S:A", 3, 7, false, "", nullptr, 0, nullptr,
         {std::string(lookUp) + "no rows were chosen"}, true},
        {"rows past the table", "D1:Varisweep:S:A", 5, 10, true, "", nullptr, 0, nullptr,
         {std::string(lookUp) + "rows 5 to 10 are outside the table of 10 rows"}, true},
        {"negative first row", "D1:Varisweep:S:A", -1, 4, true, "", nullptr, 0, nullptr,
         {std::string(lookUp) + "rows -1 to 4 are outside the table of 10 rows"}, true},
        {"unknown design", "D9:Varisweep:S:A", 0, 1, true, "", nullptr, 0, nullptr,
         {std::string(lookUp) + "Design 'D9' not found"}, true},
        {"unknown setup", "D1:Varisweep:S", 0, 1, true, "", nullptr, 0, nullptr,
         {std::string(lookUp) + "Parametric setup 'S' not found"}, true},
        {"desktop answers false", "D1:Varisweep:S:A", 0, 1, true, "", "false", 0, "[0:2]", {}, true},
        {"analysis call fails", "D1:Varisweep:S:A", 0, 1, true, "1 39 result=3", nullptr, 0, "", {}, true},
        {"preparation refused", "D1:Varisweep:S:A", 0, 1, true, "1 38 result=0 out=2:bool:false", nullptr, 0,
         nullptr, {"Error occurred during initiation of parametric analysis!"}, true},
        {"preparation call fails with the flag set", "D1:Varisweep:S:A", 0, 1, true,
         "1 38 result=4 out=2:bool:true", nullptr, 0, nullptr,
         {"Error occurred during initiation of parametric analysis!"}, true},
        {"not a parametric setup", "D1:Nominal:S:A", 0, 1, true, "", nullptr, 0, nullptr, {}, false},
        {"no type", "D1", 0, 1, true, "", nullptr, 0, nullptr, {}, false},
    };
    // "two words" must arrive as one argument, as the search of the argv lines below checks.
    const std::vector<AString> extra = {"-x1", "two words"};
    PrepareForLargeScaleXSVParams params;
    params.SetOption("Nodes", "4");
    for (const BatchCase& c : cases) {
        SCOPED_TRACE(c.name);
        std::remove(scratch.File("trace").c_str());
        // Removing the pid file keeps the pid check on this case's launch only.
        std::remove((scratch.File("argv") + ".pid").c_str());
        WriteBytes(scratch.File("behaviour"), std::string(c.behaviour) + "\n");
        if (c.flag)
            setenv("DR_DESKTOP_BATCH_FLAG", c.flag, 1);
        else
            unsetenv("DR_DESKTOP_BATCH_FLAG");
        RowChoice choice;
        choice.first = c.first;
        choice.last = c.last;
        choice.answer = c.answer;
        ParametricAnalysisStatus status;
        EXPECT_EQ(c.result, BatchPrepareAnalyzeParametricSetupForLargeScaleXSV(status, Definition(), c.solveSetup,
                                                                                extra, params, &ChooseRows, &choice));
        std::string variations;
        for (const auto& l : Trace())
            if (l.rfind("batch\tvariations\t", 0) == 0)
                variations = l.substr(17);
        EXPECT_EQ(c.variations ? 1u : 0u, Requests(1, 39));
        if (c.variations && *c.variations) {
            EXPECT_EQ(c.variations, variations);
        }
        EXPECT_EQ(c.messages, FlushedMessages());
        const int pid = LastDesktopPid();
        EXPECT_EQ(c.launched, pid > 0);
        if (!c.launched)
            continue;
        // A batch desktop: single user, the extra arguments, saved and
        // closed whatever the outcome.
        const auto argv = kclaunch::ReadLines(scratch.File("argv"));
        EXPECT_NE(argv.end(), std::find(argv.begin(), argv.end(), "-singleuser"));
        EXPECT_NE(argv.end(), std::find(argv.begin(), argv.end(), "two words"));
        EXPECT_TRUE(kclaunch::WaitGone(pid, 10000));
        EXPECT_EQ(1u, TraceLines("state\tsaved\t"));
        EXPECT_EQ(1u, TraceLines("state\tend"));
        // In the successful cases the callback is asked once, with the table's 10 rows and -1 in
        // both rows.
        if (c.variations && c.messages.empty() && c.result == 1) {
            EXPECT_EQ(1, choice.calls);
            EXPECT_EQ(10, choice.rowCount);
            EXPECT_EQ(-1, choice.firstIn);
            EXPECT_EQ(-1, choice.lastIn);
        }
    }
}

// A desktop already running is left alone: no row choice, no preparation request, no end request,
// and no new launch.
TEST_F(DesktopAnalysisTest, BatchLeavesARunningDesktopAlone)
{
    StartDesktopWithLockFile();
    RowChoice choice;
    ParametricAnalysisStatus status;
    PrepareForLargeScaleXSVParams params;
    EXPECT_EQ(0, BatchPrepareAnalyzeParametricSetupForLargeScaleXSV(status, Definition(), "D1:Varisweep:S:A", {},
                                                                    params, &ChooseRows, &choice));
    EXPECT_EQ(0, choice.calls);
    EXPECT_EQ(0u, Requests(1, 38));
    EXPECT_EQ(0u, Requests(1, 8));  // not told to end
    EXPECT_TRUE(Running(child.pid));
    EXPECT_EQ(child.pid, LastDesktopPid());  // nothing launched after it
    EXPECT_TRUE(FlushedMessages().empty());  // the check's own messages stay inside
}

// The desktop exits on the analysis request, so the batch gives 0 once the request has been sent.
TEST_F(DesktopAnalysisTest, BatchFailsWhenTheDesktopDiesDuringTheAnalysisRequest)
{
    WriteBytes(scratch.File("prepare"), drtest::LargeScalePrepareReply());
    setenv("DR_DESKTOP_PREPARE_REPLY", scratch.File("prepare").c_str(), 1);
    setenv("DR_DESKTOP_BEHAVIOUR", scratch.File("behaviour").c_str(), 1);
    WriteBytes(scratch.File("behaviour"), "1 39 exit\n");
    RowChoice choice;
    choice.first = 0;
    choice.last = 3;
    ParametricAnalysisStatus status;
    PrepareForLargeScaleXSVParams params;
    EXPECT_EQ(0, BatchPrepareAnalyzeParametricSetupForLargeScaleXSV(status, Definition(), "D1:Varisweep:S:A", {},
                                                                    params, &ChooseRows, &choice));
    EXPECT_EQ(1u, Requests(1, 39));
    EXPECT_TRUE(kclaunch::WaitGone(LastDesktopPid(), 10000));
}

// ---------------------------------------------------------------- feedback deltas

namespace {
// The XML texts the callback received. A null text is kept as an empty one.
std::vector<std::string> g_Deltas;
void OnDeltas(const char* xml)
{
    g_Deltas.emplace_back(xml ? xml : "");
}
}  // namespace

TEST_F(DesktopAnalysisTest, FeedbackDeltasReachTheCallbackAsXml)
{
    setenv("DR_DESKTOP_BEHAVIOUR", scratch.File("behaviour").c_str(), 1);
    StartDesktopWithLockFile();
    FeedbackDeltasCmdDefinition def;
    def.GetQBSystemLocInfo() = QBSystemLocInfo(kcrt::BinDir() + "dr_test_desktop", project, "SYS-1");
    def.SetVXSetupID(3);
    const std::string packed = def.Pack(std::ios::scientific, 16);
    g_Deltas.clear();

    WriteBytes(scratch.File("behaviour"), "1 43 out=1:block:Deltas\n");
    EXPECT_EQ(1, GetFeedbackDeltasForSystem(packed.c_str(), &OnDeltas));
    ASSERT_EQ(1u, g_Deltas.size());
    EXPECT_NE(std::string::npos, g_Deltas[0].find("Deltas")) << g_Deltas[0];
    // The callback gets XML, which starts with '<', not the packed block.
    EXPECT_EQ(0u, g_Deltas[0].find('<')) << g_Deltas[0];
    // The request is the host's record itself.
    std::string request;
    for (const auto& l : Trace())
        if (l.rfind("1\t43\t", 0) == 0)
            request = l;
    EXPECT_NE(std::string::npos, request.find("FeedbackDeltasCmdDefinition")) << request;

    EXPECT_EQ(1, GetFeedbackDeltasForSystem(packed.c_str(), nullptr));  // the desktop is still asked
    EXPECT_EQ(2u, Requests(1, 43));
    WriteBytes(scratch.File("behaviour"), "1 43 result=1\n");
    // A failed request gives 0 and the callback is not called.
    EXPECT_EQ(0, GetFeedbackDeltasForSystem(packed.c_str(), &OnDeltas));
    EXPECT_EQ(1u, g_Deltas.size());  // no answer, no callback
    // A record that does not parse reaches no desktop, so the request count stays at 3.
    EXPECT_EQ(0, GetFeedbackDeltasForSystem("not a record", &OnDeltas));
    EXPECT_EQ(3u, Requests(1, 43));
}
