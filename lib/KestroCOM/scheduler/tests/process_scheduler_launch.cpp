// The scheduler-aware launcher end to end: a probe client "under" the test
// scheduler installs it and creates test objects whose engines the test
// scheduler library (way B) or a working-mode daemon that the launcher
// started through the library (way A) starts as real processes; the engines
// connect back and serve calls.
#include <gtest/gtest.h>

#include "KestroThirdPartyProcessLauncher.h"
#include "SchedTestSupport.h"

namespace {

using kcsched::SchedCase;

size_t CountWith(std::vector<std::string> const& lines, std::vector<std::string> const& parts)
{
    size_t n = 0;
    for (auto const& l : lines) {
        bool all = true;
        for (auto const& p : parts)
            all = all && l.find(p) != std::string::npos;
        n += all ? 1 : 0;
    }
    return n;
}

// Waits until `path` holds a line containing `needle` (engines and daemons
// end on their own after the client is gone).
bool WaitForLine(AString const& path, std::string const& needle, int ms = 20000)
{
    for (int waited = 0; waited < ms; waited += 50) {
        if (kclaunch::CountLines(kclaunch::ReadLines(path), needle) > 0)
            return true;
        usleep(50000);
    }
    return false;
}

TEST(SchedulerLaunchWayB, HostsLocalNamesAndTemporaryDirectory)
{
    SchedCase c;
    ASSERT_TRUE(c.AddLibrary("libalpha_scheduler.so", true));  // found by the engines too
    const AString tmp = c.scratch.File("jobtmp");
    c.Run({"client", "create:nodeA:nodeA,nodeB,nodeA", "create:nodeC", "create:localhost", "create:",
           "create:LOCALHOST", "release"},
          {"KC_SCHED_ACTIVE=alpha", "KC_SCHED_TEMP_DIR= " + tmp + " \n"});
    ASSERT_EQ(0, c.exitCode);
    EXPECT_EQ("thirdparty", c["launcher"]);
    EXPECT_EQ((std::vector<std::string>{"0", "0", "0", "0", "0"}), c.All("create"));
    EXPECT_EQ((std::vector<std::string>{"ping", "ping", "ping", "ping", "ping"}), c.All("echo"));

    auto const calls = c.LibraryCalls();
    const std::string engine = kcrt::BinDir() + "kc_sched_engine";
    // Hosts go to the hosts entry as they were given.
    EXPECT_EQ(1u, CountWith(calls, {" ALPHA_LaunchProcessOnHosts nodeA " + engine + " [-probe] hosts=nodeA,nodeB,nodeA"}));
    // Without hosts: the single-host entry; "localhost" and "" start here
    // without the library; "LOCALHOST" is the library's.
    EXPECT_EQ(1u, CountWith(calls, {" ALPHA_LaunchProcess nodeC " + engine + " [-probe]"}));
    EXPECT_EQ(1u, CountWith(calls, {" ALPHA_LaunchProcess LOCALHOST " + engine + " [-probe]"}));
    EXPECT_EQ(2u, CountWith(calls, {" ALPHA_LaunchProcess "}));
    EXPECT_EQ(1u, CountWith(calls, {" ALPHA_LaunchProcessOnHosts "}));
    // The forwarded environment is dropped unless the scheduler asks for it.
    EXPECT_EQ(3u, CountWith(calls, {"_LaunchProcess", "noenvblock"}));

    // Every engine ran under the scheduler and took its temporary directory.
    auto const engines = kclaunch::ReadLines(c.scratch.File("engine.log"));
    EXPECT_EQ(5u, engines.size());
    EXPECT_EQ(5u, CountWith(engines, {"tempdir=" + tmp + "/ ", "envblock=0"}));
}

TEST(SchedulerLaunchWayB, EnvironmentBlockOnlyWhenTheSchedulerSaysSo)
{
    for (bool send : {false, true}) {
        SCOPED_TRACE(send ? "send" : "keep");
        SchedCase c;
        ASSERT_TRUE(c.AddLibrary("libalpha_scheduler.so", true));
        std::vector<AString> env = {"KC_SCHED_ACTIVE=alpha"};
        if (send)
            env.push_back("KC_SCHED_SEND_ENV=1");
        c.Run({"client", "create:nodeA:nodeA", "create:nodeB", "release"}, env);
        ASSERT_EQ(0, c.exitCode);
        EXPECT_EQ((std::vector<std::string>{"0", "0"}), c.All("create"));
        auto const calls = c.LibraryCalls();
        EXPECT_EQ(send ? 2u : 0u, CountWith(calls, {"_LaunchProcess", " envblock"}));
        EXPECT_EQ(1u, CountWith(calls, {" ALPHA_GetSendEnvVarsToRemoteProc nodeA"}));
        EXPECT_EQ(1u, CountWith(calls, {" ALPHA_GetSendEnvVarsToRemoteProc nodeB"}));
        auto const engines = kclaunch::ReadLines(c.scratch.File("engine.log"));
        EXPECT_EQ(2u, CountWith(engines, {send ? "envblock=1" : "envblock=0"}));
    }
}

TEST(SchedulerLaunchWayB, FailedLaunchIsReturnedAndNoLibraryMeansDefaultLauncher)
{
    {
        SchedCase c;
        ASSERT_TRUE(c.AddLibrary("libalpha_scheduler.so", true));
        c.Run({"client", "create:nodeA"}, {"KC_SCHED_ACTIVE=alpha", "KC_SCHED_LAUNCH_RESULT=5"});
        ASSERT_EQ(0, c.exitCode);
        EXPECT_EQ("1", c["create"]);  // the built-in utility's failure
        EXPECT_EQ(1u, kclaunch::CountLines(c.DebugLines(), "*Error: KestroCOMSchedulerUtility LaunchProcess error 0x00000001."));
    }
    {
        SchedCase c;
        ASSERT_TRUE(c.AddLibrary("libalpha_scheduler.so", true));
        c.Run({"client"}, {"KC_SCHED_ACTIVE=none"});
        EXPECT_EQ("default", c["launcher"]);
    }
    {
        // HKC_NODES without HKC_JOBID: no check at all.
        SchedCase c;
        ASSERT_TRUE(c.AddLibrary("libalpha_scheduler.so", true));
        c.Run({"client"}, {"KC_SCHED_ACTIVE=alpha", "HKC_NODES=n1"});
        EXPECT_EQ("default", c["launcher"]);
        EXPECT_TRUE(c.LibraryCalls().empty());
    }
}

class SchedulerLaunchWayA : public ::testing::Test {
protected:
    SchedCase c;
    AString daemonLog;
    void SetUp() override
    {
        ASSERT_TRUE(c.AddLibrary("libalpha_scheduler.so", true));
        daemonLog = c.scratch.File("durivoduv.log");
    }
    void Run(std::vector<AString> const& steps)
    {
        // The daemon program is found in the installation directory, which
        // OVERRIDE_INSTALL_DIR points at the test programs.
        c.Run(steps, {"KC_SCHED_ACTIVE=alpha", "KC_SCHED_USE_TQV=1", "KC_DURIVODUV_LOG=" + daemonLog,
                      "OVERRIDE_INSTALL_DIR=" + kcrt::BinDir()});
    }
    std::vector<std::string> DaemonLines() const { return kclaunch::ReadLines(daemonLog); }
};

TEST_F(SchedulerLaunchWayA, OneDaemonPerHostSetStartsTheEngines)
{
    Run({"client", "create:nodeA:nodeA,nodeB,nodeA", "create:NODEA:nodeA,NodeB", "release", "done-usage"});
    ASSERT_EQ(0, c.exitCode);
    EXPECT_EQ((std::vector<std::string>{"0", "0"}), c.All("create"));
    EXPECT_EQ((std::vector<std::string>{"ping", "ping"}), c.All("echo"));
    auto const calls = c.LibraryCalls();
    // One library launch: the daemon, in working mode, on the given hosts.
    EXPECT_EQ(1u, CountWith(calls, {"ALPHA_LaunchProcessOnHosts nodeA " + kcrt::BinDir() + "durivoduv [-workingmode] "
                                    "hosts=nodeA,nodeB,nodeA"}));
    EXPECT_EQ(0u, CountWith(calls, {"kc_sched_engine"}));
    auto daemon = DaemonLines();
    EXPECT_EQ(1u, CountWith(daemon, {"start ", "-workingmode"}));
    EXPECT_EQ(2u, CountWith(daemon, {"LaunchProcessPath", kcrt::BinDir() + "kc_sched_engine", "result=0"}));
    // DoneUsage released the daemon's last user object: it ends.
    EXPECT_TRUE(WaitForLine(daemonLog, "exit "));
}

TEST_F(SchedulerLaunchWayA, DaemonNameInAnyCaseIsNeverLaunchedThroughADaemon)
{
    Run({"client", "create:nodeA:nodeA:DuRiVoDuV"});
    ASSERT_EQ(0, c.exitCode);
    EXPECT_NE("0", c["create"]);  // no such program: the scheduler's start fails
    auto const calls = c.LibraryCalls();
    EXPECT_EQ(1u, CountWith(calls, {"ALPHA_LaunchProcessOnHosts nodeA " + kcrt::BinDir() + "DuRiVoDuV "}));
    EXPECT_TRUE(DaemonLines().empty());
}

TEST_F(SchedulerLaunchWayA, DeadDaemonIsDroppedAndTheNextLaunchStartsANewOne)
{
    Run({"client", "create:nodeA:nodeA,nodeB", "kill-daemon", "create:nodeA:nodeA,nodeB",
         "create:nodeA:nodeA,nodeB", "release", "done-usage"});
    ASSERT_EQ(0, c.exitCode);
    EXPECT_EQ("1", c["killed"]);
    auto const creates = c.All("create");
    ASSERT_EQ(3u, creates.size());
    EXPECT_EQ("0", creates[0]);
    // The launch through the dead daemon fails with its transport code ...
    EXPECT_TRUE(creates[1] == "-4" || creates[1] == "-13") << creates[1];
    // ... and the next one starts a new daemon.
    EXPECT_EQ("0", creates[2]);
    EXPECT_EQ(2u, CountWith(DaemonLines(), {"start ", "-workingmode"}));
    EXPECT_EQ(2u, CountWith(c.LibraryCalls(), {"durivoduv [-workingmode]"}));
}

TEST_F(SchedulerLaunchWayA, DaemonWithoutALauncherIsRememberedAndEveryLaterLaunchFailsAtOnce)
{
    Run({"client", "daemon-without-launcher", "create:nodeA:nodeA,nodeB", "create:nodeA:nodeA,nodeB",
         "create:NODEA:nodeA,NodeB", "create:nodeC", "done-usage"});
    ASSERT_EQ(0, c.exitCode);
    const std::string noInterface = std::to_string(KestroThirdPartyProcessLauncher::kErrNoDaemonLauncher);
    EXPECT_EQ((std::vector<std::string>{noInterface, noInterface, noInterface, noInterface}), c.All("create"));
    // One daemon per key, each started once: the later launches for the
    // first key fail without asking the scheduler again.
    auto const calls = c.LibraryCalls();
    EXPECT_EQ(1u, CountWith(calls, {"ALPHA_LaunchProcessOnHosts nodeA " + kcrt::BinDir() + "durivoduv [-workingmode] "
                                    "hosts=nodeA,nodeB"}));
    EXPECT_EQ(1u, CountWith(calls, {"ALPHA_LaunchProcess nodeC " + kcrt::BinDir() + "durivoduv [-workingmode]"}));
    EXPECT_EQ(2u, CountWith(calls, {"durivoduv [-workingmode]"}));
    EXPECT_EQ(0u, CountWith(calls, {"kc_sched_engine"}));
    EXPECT_EQ(0u, CountWith(DaemonLines(), {"LaunchProcessPath"}));
    // Each failed launch says why.
    auto const debug = c.DebugLines();
    EXPECT_EQ(4u, kclaunch::CountLines(
                      debug, "*Error: KestroThirdPartyProcessLauncher LaunchProcess error: No process launcher interface."));
    EXPECT_EQ(4u, kclaunch::CountLines(debug, "Assertion failed: ipl "));
    EXPECT_EQ("0", c["doneusage"]);
}

}  // namespace
