// The scheduler front with an empty host: a client process (kc_sched_front)
// starts the working-mode daemon "durivoduv", which hosts the scheduler
// adapter and its proxy libraries, or runs "win" in-process.
#include <gtest/gtest.h>

#include "../../jobs/tests/JobTestSupport.h"
#include "FrontTestSupport.h"

namespace {

using kcfront::Answer;
using kcfront::FrontCase;

// Each test gets a fresh FrontCase with four scheduler libraries installed, and the paths of the
// library log and the daemon log inside the case's directory.
class FrontLocal : public ::testing::Test {
protected:
    FrontCase c;
    AString libLog, daemonLog;

    void SetUp() override
    {
        ASSERT_TRUE(c.AddLibrary("libkctest_scheduler.so", "libkctest_scheduler.so"));
        // The kctest library is installed a second time under the generic name, so "init generic"
        // loads the same test code, which writes to the same library log.
        ASSERT_TRUE(c.AddLibrary("libkctest_scheduler.so", "libgeneric_scheduler.so"));
        ASSERT_TRUE(c.AddLibrary("libwin_scheduler.so", "libwin_scheduler.so"));
        // The kcmiss library lacks several proxy functions, and
        // ErrorsOfTheAdapterComeBackAsTheStatus checks the "not found" errors this causes.
        ASSERT_TRUE(c.AddLibrary("libkcmiss_scheduler_64.so", "libkcmiss_scheduler_64.so"));
        // Both paths are set here and passed to the processes through the environment in Start, so
        // the tests read back what the library and the daemon logged.
        libLog = c.File("lib.log");
        daemonLog = c.File("durivoduv.log");
    }
    [[nodiscard]] bool Start(std::vector<AString> extra = {})
    {
        // The library log path, the daemon log path and the job-user key and salt from the job
        // test support are always passed; a test's own entries follow them.
        std::vector<AString> env = {"KCTEST_SCHED_LOG=" + libLog, "KC_DURIVODUV_LOG=" + daemonLog,
                                    AString("KESTROCOM_JOBUSER_OUTER_KEY=") + kcjobtest::kOuterKey,
                                    AString("KESTROCOM_JOBUSER_SALT=") + kcjobtest::kSalt, "KCTEST_SCHED_RESULT"};
        env.insert(env.end(), extra.begin(), extra.end());
        // Nothing listens on the daemon port: the working-mode daemon starts directly.
        return c.Start(kclaunch::FreePort(), env);
    }
    // Tests that need only one call's lines remove the library log first, because each read
    // returns every line written since the case began.
    std::vector<std::string> LibCalls() const { return kclaunch::ReadLines(libLog); }
    // Every daemon start writes one line containing "-workingmode", so this counts how many
    // working-mode daemons have been started so far.
    size_t DaemonStarts() const { return kclaunch::CountLines(kclaunch::ReadLines(daemonLog), "-workingmode"); }
    // The daemon started last.
    int DaemonPid() const
    {
        // Stays -1 when the log has no "start " line, so the callers' ASSERT_GT(…, 0) fails
        // instead of signalling pid -1.
        int pid = -1;
        // A later "start " line overwrites an earlier one; for "start 4321 …", atoi after the
        // six-character prefix gives 4321.
        for (auto const& l : kclaunch::ReadLines(daemonLog))
            if (l.rfind("start ", 0) == 0)
                pid = std::atoi(l.c_str() + 6);
        return pid;
    }
    // Kills the working-mode daemon and asks until the front has dropped it.
    void KillDaemonUntilDropped(int daemon)
    {
        kill(daemon, SIGKILL);
        // The front is asked only after the process has vanished, so the answer reflects a dead
        // daemon rather than one that is still exiting.
        ASSERT_TRUE(kclaunch::WaitGone(daemon));
        Answer a = c.Ask("info -");
        // Either transport code is accepted, because which one the front sees depends on how far
        // its call got before the connection died.
        EXPECT_TRUE(a.r == -4 || a.r == -13) << a.r;
        if (a.r == -13) {  // a time-out keeps the proxy; the next call fails at once
            EXPECT_EQ(-4, c.Ask("info -").r);
        }
    }
};

// Before any init, five operations answer r -3 with the status left unchanged, and an init with
// the empty name "-" is refused before any daemon starts.
TEST_F(FrontLocal, EmptyHostBeforeAnyInitializationHasNoAdapter)
{
    ASSERT_TRUE(Start());
    for (const char* op : {"info -", "deps -", "specs -", "state - 1", "abort - 1"}) {
        const Answer a = c.Ask(op);
        EXPECT_EQ(-3, a.r) << op;
        EXPECT_EQ(-1000, a.status) << op << ": the status stays untouched";
    }
    const Answer empty = c.Ask("init -");
    EXPECT_EQ(0, empty.r);
    EXPECT_EQ(53, empty.status);
    EXPECT_EQ("Error: scheduler name may not be empty", empty.err);
    EXPECT_EQ(0u, DaemonStarts());
}

TEST_F(FrontLocal, OneWorkingModeDaemonServesEveryLaterEmptyHostCall)
{
    ASSERT_TRUE(Start());
    // The first init starts the single daemon; every later call in this test goes to it.
    Answer a = c.Ask("init kctest");
    ASSERT_EQ(0, a.r) << a.err;
    ASSERT_EQ(0, a.status) << a.err;
    EXPECT_EQ("kctest", a.Out(0));
    a = c.Ask("init KCTEST");  // same name in another case: nothing happens
    EXPECT_EQ(0, a.r);
    EXPECT_EQ(0, a.status);
    EXPECT_EQ("kctest", a.Out(0));

    a = c.Ask("info -");
    EXPECT_EQ(0, a.r);
    EXPECT_EQ(0, a.status);
    EXPECT_EQ((std::vector<std::string>{"kctest", "1.0", "Linux", "Linux"}), a.outs);
    a = c.Ask("deps -");
    EXPECT_EQ("true", a.Out(0));
    a = c.Ask("nodes -");
    EXPECT_EQ(0, a.status);
    a = c.Ask("submit - 1 /tmp /bin/true x");
    EXPECT_EQ(0, a.status) << a.err;
    EXPECT_EQ("job-1", a.Out(0));

    EXPECT_EQ(1u, DaemonStarts());
    const auto calls = LibCalls();
    EXPECT_EQ(1u, kclaunch::CountPrefix(calls, "Initialize|"));  // the second init never reached the daemon
    EXPECT_EQ(1u, kclaunch::CountPrefix(calls, "GetSchedulerInfo|"));
    // Expected library log line: the parallelization fields, then the queue setting, the bracketed
    // command and argument, the job name and the directory.
    EXPECT_EQ(1u, kclaunch::CountPrefix(calls, "SubmitUniformJob|1/4/2/3/-1|queue=short;|[/bin/true][x]|kcjob||/tmp"));
}

TEST_F(FrontLocal, LocalCallsSendTheUserOnlyForTheSchedulersThatNeedIt)
{
    ASSERT_TRUE(Start());
    // A named user reaches the working-mode daemon only for "generic" (and
    // "broviktqv"), whose adapter then refuses it outside service mode.
    struct Row {
        const char* scheduler;
        int status;
        std::vector<std::string> logged;  // what the library saw
    } rows[] = {
        {"kctest", 0, {"AbortJob|j1|1|"}},
        {"generic", -4, {}},
    };
    for (const Row& row : rows) {
        // The user is cleared before each init, so only the abort runs with the named user bob.
        ASSERT_EQ(0, c.Ask("user - -").r);
        const Answer init = c.Ask(std::string("init ") + row.scheduler);
        ASSERT_EQ(0, init.status) << row.scheduler << ": " << init.err;
        ASSERT_EQ(0, c.Ask("user bob secret").r);
        // The log is removed so that LibCalls shows only the abort call.
        std::remove(libLog.c_str());
        const Answer a = c.Ask("abort - j1");
        EXPECT_EQ(0, a.r);
        EXPECT_EQ(row.status, a.status) << row.scheduler << ": " << a.err;
        EXPECT_EQ(row.logged, LibCalls()) << row.scheduler;
    }
    const Answer a = c.Ask("abort - j1");
    EXPECT_NE(std::string::npos, a.err.find("only supported for remote submission")) << a.err;
}

TEST_F(FrontLocal, WinRunsInProcessAndReleasesTheWorkingModeDaemon)
{
    ASSERT_TRUE(Start());
    ASSERT_EQ(0, c.Ask("init kctest").status);
    const int daemon = DaemonPid();
    ASSERT_GT(daemon, 0);
    // Switching to "win" must end the kctest daemon: count reports "none" and the old process
    // disappears.
    Answer a = c.Ask("init win");
    ASSERT_EQ(0, a.r);
    ASSERT_EQ(0, a.status) << a.err;
    EXPECT_EQ("none", c.Ask("count").Out(1));
    EXPECT_TRUE(kclaunch::WaitGone(daemon)) << "the released working-mode daemon ends";

    a = c.Ask("info -");
    EXPECT_EQ(0, a.r);
    EXPECT_EQ(0, a.status);
    EXPECT_EQ((std::vector<std::string>{"kctest", "1.0", "Linux", "Windows"}), a.outs);
    // Method 1 on "win" reaches SubmitJob with the request's parallelization.
    a = c.Ask("submit - 1 /tmp /bin/true");
    EXPECT_EQ(0, a.status) << a.err;
    EXPECT_EQ(1u, kclaunch::CountPrefix(LibCalls(), "SubmitJob|1/4/2/3/-1|"));
    EXPECT_EQ(1u, DaemonStarts());
}

TEST_F(FrontLocal, ErrorsOfTheAdapterComeBackAsTheStatus)
{
    ASSERT_TRUE(Start());
    struct Row {
        const char* command;
        int status;
        const char* err;
    } rows[] = {
        {"init nosuch", -3, "libnosuch_scheduler_64.so' not found"},
        {"init kcmiss", 0, ""},
        {"state - 1", -2, "Scheduler proxy library function 'GetJobState' not found"},
        {"head - n1", -2, "Scheduler proxy library function 'SetHeadNode' not found"},
        {"submit - 2 /tmp /bin/true", -2, "Scheduler proxy library function 'SubmitNonUniformJob' not found"},
        // A request without a method does not write: the front stops it.
        {"badspec -", 51, "Internal error: invalid input argument(s)."},
    };
    for (const Row& row : rows) {
        const Answer a = c.Ask(row.command);
        EXPECT_EQ(0, a.r) << row.command;
        EXPECT_EQ(row.status, a.status) << row.command << ": " << a.err;
        EXPECT_NE(std::string::npos, a.err.find(row.err)) << row.command << ": " << a.err;
    }
    // None of the failed submits reached the library.
    EXPECT_EQ(0u, kclaunch::CountPrefix(LibCalls(), "Submit"));
}

TEST_F(FrontLocal, AFailedInitializationKeepsTheSchedulerName)
{
    ASSERT_TRUE(Start());
    ASSERT_EQ(0, c.Ask("init kctest").status);
    Answer a = c.Ask("init ../x");
    EXPECT_EQ(-3, a.status);
    EXPECT_EQ("kctest", a.Out(0));
    // The daemon's adapter unloaded kctest; the front still names it.
    a = c.Ask("info -");
    EXPECT_EQ(0, a.r);
    EXPECT_EQ(-1, a.status);
}

TEST_F(FrontLocal, AKilledWorkingModeDaemonIsDroppedOnMinusFour)
{
    ASSERT_TRUE(Start());
    ASSERT_EQ(0, c.Ask("init kctest").status);
    const int daemon = DaemonPid();
    ASSERT_GT(daemon, 0);
    ASSERT_NO_FATAL_FAILURE(KillDaemonUntilDropped(daemon));
    // Once dropped, the front has no daemon, and info answers -3 just as it does before any init.
    EXPECT_EQ("none", c.Ask("count").Out(1));
    EXPECT_EQ(-3, c.Ask("info -").r);
}

TEST_F(FrontLocal, TheSameSchedulerInitializedAfterItsDaemonWasLostStartsANewOne)
{
    ASSERT_TRUE(Start());
    ASSERT_EQ(0, c.Ask("init kctest").status);
    const int lost = DaemonPid();
    ASSERT_GT(lost, 0);
    ASSERT_NO_FATAL_FAILURE(KillDaemonUntilDropped(lost));

    // Re-initialising the same name after the loss must start a new daemon with a different pid,
    // rather than be skipped as an unchanged name.
    Answer a = c.Ask("init kctest");
    ASSERT_EQ(0, a.r) << a.err;
    EXPECT_EQ(0, a.status) << a.err;
    EXPECT_EQ("kctest", a.Out(0));
    const int daemon = DaemonPid();
    EXPECT_NE(lost, daemon);
    ASSERT_GT(daemon, 0);
    EXPECT_EQ(0, kill(daemon, 0)) << "the new working-mode daemon runs";
    // Two starts in the log: the lost daemon and its replacement.
    EXPECT_EQ(2u, DaemonStarts());

    a = c.Ask("info -");
    EXPECT_EQ(0, a.r);
    EXPECT_EQ(0, a.status) << a.err;
    EXPECT_EQ((std::vector<std::string>{"kctest", "1.0", "Linux", "Linux"}), a.outs);
    // The library was initialised again in the new daemon.
    EXPECT_EQ(2u, kclaunch::CountPrefix(LibCalls(), "Initialize|"));
}

}  // namespace
