// The scheduler front to a host's launch daemon on 127.0.0.1: a client
// process (kc_sched_front) calls the test launch daemon, which hosts the
// scheduler adapter and the test proxy libraries beside its own copy.
#include <gtest/gtest.h>

#include <sstream>

#include "../../jobs/tests/JobTestSupport.h"
#include "FrontTestSupport.h"

namespace {

using kcfront::Answer;
using kcfront::FrontCase;
using kcfront::HostDaemon;

// Each test gets its own `FrontCase` files, a `HostDaemon`, and the path of lib.log, where the
// test libraries record one line per call.
class FrontHost : public ::testing::Test {
protected:
    FrontCase c;
    HostDaemon daemon;
    AString libLog;

    // Everything the daemon needs must be in place before `StartBoth`, because the daemon reads
    // the library directory and inherits this process's environment when it starts.
    void SetUp() override
    {
        kcjobtest::SetJobUserSettings();
        libLog = c.File("lib.log");
        ASSERT_TRUE(daemon.Prepare(MakeDir("daemon")));
        // One library is copied under four scheduler names. Any difference in which entry gets
        // called therefore comes from the adapter's choice by name, not from the library.
        for (const char* as : {"libkctest_scheduler.so", "libpbs_scheduler.so", "libwin_scheduler.so",
                               "libother_scheduler.so"})
            ASSERT_TRUE(c.AddLibrary("libkctest_scheduler.so", as, daemon.dir + "/schedulers"));
        ASSERT_TRUE(c.AddLibrary("libkcmiss_scheduler_64.so", "libkcmiss_scheduler_64.so", daemon.dir + "/schedulers"));
        // This file is not a library, so loading it fails; `AdapterErrorsAsATable` expects the
        // "not loaded" error from it.
        ASSERT_EQ(0, std::system(("echo 'not a library' > '" + daemon.dir + "/schedulers/libbroken_scheduler_64.so'").c_str()));
        // The daemon takes this process's environment.
        setenv("KCTEST_SCHED_LOG", libLog.c_str(), 1);
        // Cleared here and in TearDown so the status of 17 that one test sets cannot leak into a
        // daemon started by another.
        unsetenv("KCTEST_SCHED_RESULT");
    }
    void TearDown() override
    {
        unsetenv("KCTEST_SCHED_LOG");
        unsetenv("KCTEST_SCHED_RESULT");
    }
    // A failing `mkdir` is ignored; the path is returned either way.
    AString MakeDir(const char* name)
    {
        const AString d = c.File(name);
        mkdir(d.c_str(), 0700);
        return d;
    }
    // The daemon, then the client front program.
    [[nodiscard]] ::testing::AssertionResult StartBoth(std::vector<AString> const& options = {})
    {
        // Options are stored before Start so the daemon is launched with them. The client is given
        // debug mode and client.log, which `ClientLogLines` reads. The result reports the first
        // step that failed, and callers wrap it in ASSERT_TRUE.
        daemon.options = options;
        if (!daemon.Start())
            return ::testing::AssertionFailure() << "the daemon did not start";
        if (!c.Start(daemon.port, {"KESTRO_DEBUG_MODE=4", "VUZURO_DEZED_EVO_LINUX=" + c.File("client.log")}))
            return ::testing::AssertionFailure() << "the front program did not start";
        return ::testing::AssertionSuccess();
    }
    size_t ClientLogLines(std::string const& line) const
    {
        // Counts only lines that equal `line` in full.
        return kclaunch::CountLines(kclaunch::ReadLines(c.File("client.log")), line);
    }
    std::vector<std::string> LibCalls() const { return kclaunch::ReadLines(libLog); }
    std::string AllCalls() const
    {
        std::stringstream all;
        // Reads the whole log as one string. `find(...) == 0` on it then checks that the first
        // call's line begins with the expected text.
        all << std::ifstream(libLog).rdbuf();
        return all.str();
    }
    // Removing the log before a call leaves `LibCalls` holding only that call's lines.
    void ClearCalls() const { std::remove(libLog.c_str()); }
};

TEST_F(FrontHost, EveryOperationReachesTheLibraryWithItsPlainRecords)
{
    // Service mode is where the named submission user set below is taken.
    ASSERT_TRUE(StartBoth({"-servicemode"}));  // where a named submission user is taken
    const char* host = "127.0.0.1";
    Answer a = c.Ask(std::string("hostinit ") + host + " kctest");
    ASSERT_EQ(0, a.r);
    ASSERT_EQ(0, a.status) << a.err;
    ASSERT_EQ(0, c.Ask("user bob secret").r);
    ASSERT_EQ(0, c.Ask("env KC_A one").r);
    // Drops the lines logged by hostinit, user and env so that only the table's own calls are
    // compared.
    ClearCalls();

    struct Row {
        std::string command;
        std::vector<std::string> outs;
        std::string logged;  // the library's line for the call
    } rows[] = {
        {"info", {"kctest", "1.0", "Linux", "Linux"}, "GetSchedulerInfo|bob+pw"},
        {"attrs", {"queue=short"}, "GetComputeResourceAttributes"},
        {"nodes", {}, "GetFilteredNodeList|queue=short;mem=4G;"},
        {"specs", {"kctest/KC Test/async"}, "GetProxySpecs"},
        {"submit 1 /work/d /bin/run a", {"job-1"}, "SubmitUniformJob|1/4/2/3/-1|queue=short;|[/bin/run][a]|kcjob|bob+pw|/work/d"},
        {"preview 4 - x", {"job-2"}, "PreviewNonUniformJob|1/100/1/100/-1|node-a:2:8;node-b:1:4;|[x]|kcjob|bob+pw|"},
        {"state j7 /base", {"3"}, "GetJobState|j7|bob+pw"},
        {"abort j7", {}, "AbortJob|j7|1|bob+pw"},
        {"deps", {"true"}, "SupportsDependentJobs|0"},
        {"exec 5 hello a b", {"done hello"}, "ExecProxyFunc|5|[a][b]|bob+pw|hello"},
    };
    for (const Row& row : rows) {
        ClearCalls();
        const std::string op = row.command.substr(0, row.command.find(' '));
        const std::string rest = row.command.size() > op.size() ? row.command.substr(op.size()) : std::string();
        a = c.Ask(op + " " + host + rest);
        EXPECT_EQ(0, a.r) << row.command;
        EXPECT_EQ(0, a.status) << row.command << ": " << a.err;
        EXPECT_EQ(row.outs, a.outs) << row.command;
        // Each command must produce exactly one library call, with exactly this record.
        EXPECT_EQ((std::vector<std::string>{row.logged}), LibCalls()) << row.command;
    }
    // One connection for all of them.
    EXPECT_EQ("1", c.Ask("count").Out(0));
    // Each adapter message must appear exactly once in client.log.
    for (const char* line : {"Info: KestroSchedulerAdapter: SubmitJob starting.",
                             "Info: KestroSchedulerAdapter: PreviewJob called successfully.",
                             "Info: KestroSchedulerAdapter: GetJobState called successfully, state = 3.",
                             "Info: KestroSchedulerAdapter: ExecProxyFunc done."})
        EXPECT_EQ(1u, ClientLogLines(line)) << line;
}

TEST_F(FrontHost, DispatchOfSubmitAndPreviewAsATable)
{
    ASSERT_TRUE(StartBoth());
    struct Row {
        const char* scheduler;
        const char* command;  // after the host
        const char* logged;   // the start of the library's line
    } rows[] = {
        {"pbs", "submit 127.0.0.1 3 - /bin/x", "SubmitJobEx|3|"},
        {"win", "submit 127.0.0.1 1 - /bin/x", "SubmitJob|1/4/2/3/-1|"},
        {"other", "submit 127.0.0.1 2 - /bin/x", "SubmitNonUniformJob|1/10/1/10/-1|node-a:2:8;node-b:1:4;|"},
        {"other", "preview 127.0.0.1 2 - /bin/x", "PreviewNonUniformJob|1/100/1/100/-1|node-a:2:8;node-b:1:4;|"},
    };
    for (const Row& row : rows) {
        // Each row re-initialises with another scheduler name over the same library. The logged
        // entry then shows the adapter's dispatch: pbs goes to SubmitJobEx, win to SubmitJob, and
        // other to the non-uniform entries.
        ASSERT_EQ(0, c.Ask(std::string("hostinit 127.0.0.1 ") + row.scheduler).status) << row.scheduler;
        ClearCalls();
        const Answer a = c.Ask(row.command);
        EXPECT_EQ(0, a.r);
        EXPECT_EQ(0, a.status) << a.err;
        EXPECT_EQ(0u, AllCalls().find(row.logged)) << row.scheduler << " " << row.command << ": " << AllCalls();
    }
    // Not "generic": the head node goes without the user.
    ClearCalls();
    // After the last row the scheduler is still "other". The logged line has nothing after "n1|",
    // where the other calls log the user.
    const Answer a = c.Ask("head 127.0.0.1 n1");
    EXPECT_EQ(0, a.status) << a.err;
    EXPECT_EQ((std::vector<std::string>{"SetHeadNode|n1|"}), LibCalls());
}

TEST_F(FrontHost, TheStatusStaysApartFromTheReturnValue)
{
    // Set before `StartBoth` so the daemon, and through it the library, inherits the result of 17.
    setenv("KCTEST_SCHED_RESULT", "17", 1);
    ASSERT_TRUE(StartBoth());
    ASSERT_EQ(0, c.Ask("hostinit 127.0.0.1 kctest").status);
    Answer a = c.Ask("info 127.0.0.1");
    EXPECT_EQ(0, a.r);
    EXPECT_EQ(17, a.status);
    EXPECT_EQ("info note", a.err);
    EXPECT_EQ("kctest", a.Out(0));  // texts come back whatever the result
    // An output record is read only after a zero status.
    a = c.Ask("specs 127.0.0.1");
    // The call itself succeeds; only the library's status is 17.
    EXPECT_EQ(0, a.r);
    EXPECT_EQ(17, a.status);
    EXPECT_TRUE(a.outs.empty());
    // A function's failure without text gets one.
    a = c.Ask("exec 127.0.0.1 2 x");
    EXPECT_EQ(17, a.status);
    EXPECT_EQ("exec note", a.err);
}

// Rows run in order against one daemon, so each row sees the state the earlier ones left. The
// "info" row, for example, comes right after a hostinit that found no library.
TEST_F(FrontHost, AdapterErrorsAsATable)
{
    ASSERT_TRUE(StartBoth());
    struct Row {
        const char* command;
        int status;
        std::string err;  // a part of the error text
    } const rows[] = {
        {"hostinit 127.0.0.1 nosuch", -3, "schedulers/libnosuch_scheduler_64.so' not found"},
        {"info 127.0.0.1", -1, "No scheduler proxy library loaded"},  // left uninitialised
        {"hostinit 127.0.0.1 broken", -1, "Scheduler proxy library '" + std::string(daemon.dir) +
                                              "/schedulers/libbroken_scheduler_64.so' not loaded"},
        {"hostinit 127.0.0.1 ../kctest", -3, "not found"},
        {"hostinit 127.0.0.1 kcmiss", 0, ""},
        {"state 127.0.0.1 j1", -2, "Scheduler proxy library function 'GetJobState' not found"},
        {"submit 127.0.0.1 2 - /bin/x", -2, "Scheduler proxy library function 'SubmitNonUniformJob' not found"},
        {"badspec 127.0.0.1", 51, "Internal error: invalid input argument(s)."},
        {"hostinit 127.0.0.1 tQv", 0, ""},
    };
    // A row with an empty `err` matches at position 0, so only its status is checked.
    for (const Row& row : rows) {
        const Answer a = c.Ask(row.command);
        EXPECT_EQ(0, a.r) << row.command;
        EXPECT_EQ(row.status, a.status) << row.command << ": " << a.err;
        EXPECT_NE(std::string::npos, a.err.find(row.err)) << row.command << ": " << a.err;
    }
    // Only kcmiss was ever called: its initialisation and check.
    EXPECT_EQ((std::vector<std::string>{"Initialize||", "CheckEnvironment(unprefixed)"}), LibCalls());
}

TEST_F(FrontHost, UnreachableAndRestartedDaemons)
{
    // The client first, while nothing listens on the daemon port.
    ASSERT_TRUE(c.Start(daemon.port, {}));
    // With no daemon listening, the call gives -29 with status -1000, and the failed connection is
    // not kept (count stays 0).
    Answer a = c.Ask("info 127.0.0.1");
    EXPECT_EQ(-29, a.r);
    EXPECT_EQ(-1000, a.status);
    EXPECT_EQ("0", c.Ask("count").Out(0));
    EXPECT_EQ(-29, c.Ask("deps 127.0.0.1").r);  // tried again, still not stored
    EXPECT_EQ("0", c.Ask("count").Out(0));

    ASSERT_TRUE(daemon.Start());
    ASSERT_EQ(0, c.Ask("hostinit 127.0.0.1 kctest").status);
    ASSERT_EQ(0, c.Ask("deps 127.0.0.1").r);
    EXPECT_EQ("1", c.Ask("count").Out(0));
    // After the kill, the first call may time out with -13 and keep the proxy. The next call then
    // fails at once with -4 and drops it.
    daemon.Kill();
    a = c.Ask("deps 127.0.0.1");
    if (a.r == -13) {  // a time-out keeps the proxy; the next call fails at once
        a = c.Ask("deps 127.0.0.1");
    }
    EXPECT_EQ(-4, a.r);
    EXPECT_EQ("0", c.Ask("count").Out(0)) << "the dead daemon's proxy is dropped";

    // A restarted daemon is a new process, so hostinit must run again before `deps` works.
    ASSERT_TRUE(daemon.Start());
    a = c.Ask("hostinit 127.0.0.1 kctest");
    ASSERT_EQ(0, a.r);
    ASSERT_EQ(0, a.status) << a.err;
    a = c.Ask("deps 127.0.0.1");
    EXPECT_EQ(0, a.r);
    EXPECT_EQ(0, a.status);
    EXPECT_EQ("true", a.Out(0));
    EXPECT_EQ("1", c.Ask("count").Out(0));
    EXPECT_EQ("0", c.Ask("closeall").Out(0));
}

TEST_F(FrontHost, TheTestSchedulerRunsTheJobAndFollowsIt)
{
    // The variable exists only while the daemon starts, so the daemon inherits it and this process
    // does not keep it.
    setenv("KCTEST_SCHED_RUN", "1", 1);
    ASSERT_TRUE(StartBoth());
    unsetenv("KCTEST_SCHED_RUN");
    ASSERT_EQ(0, c.Ask("hostinit 127.0.0.1 kctest").status);
    const AString script = c.File("job.sh");
    const AString out = c.File("job.out");
    {
        std::ofstream s(script);
        // The script writes KC_JOB_VAR, KC_GONE, its working directory and its arguments to
        // job.out. It then execs `sleep` on its first argument, so the job lasts that many
        // seconds.
        s << "#!/bin/sh\necho \"$KC_JOB_VAR|$KC_GONE|$(pwd)|$*\" > " << out << "\nexec sleep \"$1\"\n";
    }
    ASSERT_EQ(0, chmod(script.c_str(), 0755));
    const AString work = MakeDir("work");
    ASSERT_EQ(0, c.Ask("env KC_JOB_VAR value").r);
    // The "-" tells the front to send an empty value for KC_GONE.
    ASSERT_EQ(0, c.Ask("env KC_GONE -").r);  // an empty value removes the variable
    setenv("KC_GONE", "set", 1);

    // Submits for one node, with `work` as the working directory, the script, and the arguments
    // "0.2 b".
    Answer a = c.Ask("submit 127.0.0.1 1 " + work + " " + script + " 0.2 b");
    ASSERT_EQ(0, a.status) << a.err;
    const std::string first = a.Out(0);
    ASSERT_EQ(0u, first.rfind("kc", 0)) << first;
    int state = 0;
    // Polls every 50 ms, at most 200 times (about 10 s), until the job reports state 6.
    for (int i = 0; i < 200 && state != 6; ++i) {
        state = std::atoi(c.Ask("state 127.0.0.1 " + first).Out(0).c_str());
        usleep(50000);
    }
    EXPECT_EQ(6, state);
    // KC_JOB_VAR comes through, KC_GONE is empty, the working directory is `work`, and the
    // arguments arrive as given.
    EXPECT_EQ((std::vector<std::string>{"value||" + std::string(work) + "|0.2 b"}), kclaunch::ReadLines(out));

    // A 300-second sleep keeps this job running (state 2) until it is aborted.
    a = c.Ask("submit 127.0.0.1 1 " + work + " " + script + " 300");
    ASSERT_EQ(0, a.status) << a.err;
    const std::string second = a.Out(0);
    EXPECT_EQ("2", c.Ask("state 127.0.0.1 " + second).Out(0));
    EXPECT_EQ(0, c.Ask("abort 127.0.0.1 " + second).status);
    EXPECT_EQ("7", c.Ask("state 127.0.0.1 " + second).Out(0));
    // Skips the "kc" prefix and waits for the process whose number follows it to go away.
    EXPECT_TRUE(kclaunch::WaitGone(std::atoi(second.c_str() + 2)));
    // Aborting a job id this library did not start gives status 11.
    EXPECT_EQ(11, c.Ask("abort 127.0.0.1 kc1").status) << "a job it did not start";
    unsetenv("KC_GONE");
}

TEST_F(FrontHost, AReplyWithoutItsListGivesStatus52)
{
    // With "-echojobs", the daemon's adapter answers the specs request with an empty block, which
    // the front reports as status 52 with no outputs.
    ASSERT_TRUE(StartBoth({"-echojobs"}));  // an adapter that answers an empty specs block
    const Answer a = c.Ask("specs 127.0.0.1");
    EXPECT_EQ(0, a.r);
    EXPECT_EQ(52, a.status);
    EXPECT_EQ("Internal error: invalid output argument(s).", a.err);
    EXPECT_TRUE(a.outs.empty());
}

TEST_F(FrontHost, AfterAServiceModeInitializationEveryLaterOneIsRefused)
{
    ASSERT_TRUE(StartBoth({"-servicemode"}));
    ASSERT_EQ(0, c.Ask("hostinit 127.0.0.1 kctest").status);
    // Once a service-mode hostinit has succeeded, every later one is refused with -6, even one for
    // the same name.
    for (const char* name : {"kctest", "other", "TQV"}) {
        const Answer a = c.Ask(std::string("hostinit 127.0.0.1 ") + name);
        EXPECT_EQ(0, a.r);
        EXPECT_EQ(-6, a.status) << name;
        EXPECT_EQ("Scheduler adapter already initialized. Restart DurivoDUVService to initialize it again.", a.err);
    }
}

}  // namespace
