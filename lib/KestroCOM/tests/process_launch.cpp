// Object creation through the default launcher: direct start without a
// daemon, local start through the daemon, remote start through another
// machine's daemon (a second loopback address) with the encrypted password,
// and the daemon's two interfaces on the wire.
#include <gtest/gtest.h>
#include <unistd.h>

#include "../../../tests/TestSupport.h"
#include "Encryption.h"
#include "KestroCOMBatchProcess.h"
#include "KestroCOMDaemonInterfaces.h"
#include "KestroCOMHelper.h"
#include "KestroCOMLocalEngineStart.h"
#include "KestroProcessLauncher.h"
#include "LaunchTestSupport.h"
#include "TestService.h"

namespace {

const char* const kTestKey = "00112233445566778899AABBCCDDEEFF";

class LaunchTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        ASSERT_FALSE(scratch.path.empty());
        setenv("KESTROCOM_LAUNCH_KEY", kTestKey, 1);
        setenv("KC_ENGINE_RECORD", scratch.File("engine.txt").c_str(), 1);
        // A daemon that never answers must not hold a test for a minute.
        setenv("RADARIRO_COM_PROXY_TIMEOUT_SECONDS", "15", 1);
        daemonPort = kclaunch::FreePort();
        ASSERT_GT(daemonPort, 0);
    }
    void StartClient()
    {
        const int r = kclaunch::StartClient(scratch.path, daemonPort);
        ASSERT_TRUE(r == 0 || r == -30) << r;
        launcher = dynamic_cast<KestroProcessLauncher*>(KestroCOM::GetKestroCOMGlobalsInitializer()->GetCOMProcessLauncher());
        ASSERT_NE(nullptr, launcher);
    }
    void TearDown() override { KestroCOM::CoFinalize(); }

    int Create(IKestroCOMUnknown** unk, AString const& machine, KestroAuthInfo const& auth = KestroAuthInfo())
    {
        return KestroCOM::CoCreateInstance(unk, auth, kTestServiceInterfaceID, KC_TEST_FACTORY_NAME, machine,
                                           "kc_engine", "1.0", "user args", 100, "");
    }
    // Calls the engine, releases it and waits for the engine to end; its pid.
    int UseAndRelease(IKestroCOMUnknown* unk)
    {
        ITestService* service = nullptr;
        EXPECT_TRUE(unk->GetInterfaceForEdit(&service));
        if (!service)
            return -1;
        AString out;
        EXPECT_EQ(0, service->Echo("launched", out));
        EXPECT_EQ("launched", out);
        int pid = 0;
        EXPECT_EQ(0, service->GetPid(pid));
        EXPECT_NE(getpid(), pid);
        EXPECT_EQ(0, KestroCOM::ReleaseInstance(unk));
        EXPECT_TRUE(kclaunch::WaitGone(pid)) << "engine " << pid << " still runs after the release";
        return pid;
    }

    kclaunch::ScratchDir scratch;
    int daemonPort = -1;
    KestroProcessLauncher* launcher = nullptr;
};

TEST_F(LaunchTest, WithoutDaemonTheEngineStartsDirectlyAndEndsOnRelease)
{
    StartClient();
    LogCapture log;
    IKestroCOMUnknown* unk = nullptr;
    ASSERT_EQ(0, Create(&unk, ""));
    UseAndRelease(unk);
    EXPECT_EQ(1u, log.Count("*Warning: ProcessLauncher, Couldn't find the daemon, launching engine directly from path: " +
                            kcrt::BinDir() + "kc_engine"));
    EXPECT_EQ(0u, log.Count("could not connect to the DurivoDUV Service"));
    // The engine got its three arguments and ran its whole life.
    auto engine = kclaunch::ReadLines(scratch.File("engine.txt"));
    ASSERT_GE(engine.size(), 3u);
    EXPECT_EQ("preinit user args", engine[0]);
    EXPECT_EQ("init " + kcrt::BinDir() + "kc_engine user args", engine[1]);
    EXPECT_EQ("exit", engine.back());
}

TEST_F(LaunchTest, LocalDaemonGivesThePathAndNeverSeesThePassword)
{
    kclaunch::TestDaemon daemon;
    ASSERT_TRUE(daemon.Start(scratch.path, "127.0.0.1", daemonPort));
    StartClient();
    LogCapture log;
    KestroAuthInfo auth;
    auth.launchAsType = kLaunchAsUserWithPassword;
    auth.user = "someone";
    auth.password = "local secret";
    IKestroCOMUnknown* unk = nullptr;
    ASSERT_EQ(0, Create(&unk, "localhost", auth));
    UseAndRelease(unk);
    auto calls = daemon.Calls();
    EXPECT_EQ(1u, kclaunch::CountLines(calls, "GetProcessPathForLocalLaunch kc_engine:1.0 path=" + kcrt::BinDir() +
                                                  "kc_engine"));
    EXPECT_EQ(0u, kclaunch::CountLines(calls, "LaunchProcess "));
    EXPECT_EQ(0u, log.Count("Couldn't find the daemon"));
    // The connection is kept for the next launch.
    EXPECT_EQ(1u, launcher->GetCachedDaemonCount());
    ASSERT_EQ(0, Create(&unk, ""));
    UseAndRelease(unk);
    EXPECT_EQ(2u, kclaunch::CountLines(daemon.Calls(), "GetProcessPathForLocalLaunch"));
    EXPECT_EQ(1u, log.Count("*Info: CoConnectToInstance Done for factoryID KestroCOMDaemonProxyStubFactory"));
}

TEST_F(LaunchTest, RemoteMachineLaunchesThroughItsDaemonWithTheEncryptedPassword)
{
    kclaunch::TestDaemon daemon;
    ASSERT_TRUE(daemon.Start(scratch.path, "127.0.0.2", daemonPort));
    StartClient();
    LogCapture log;
    KestroAuthInfo auth;
    auth.launchAsType = kLaunchAsCurrentUser;
    auth.user = "not-me";
    auth.password = "p@ss word";
    IKestroCOMUnknown* unk = nullptr;
    ASSERT_EQ(0, Create(&unk, "127.0.0.2", auth));
    UseAndRelease(unk);

    auto calls = daemon.Calls();
    ASSERT_EQ(1u, kclaunch::CountLines(calls, "LaunchProcess type=2")) << ::testing::PrintToString(calls);
    // Launch-as type 2 names this process's own user, whatever auth says; the
    // password arrived encrypted and decodes with the shared key.
    const AString expected = "LaunchProcess type=2 user=" + KestroCOM::GetCurrentUserName() +
                             " password=p@ss word exe=kc_engine version=1.0 peeruid=" +
                             AString::Formatted("%d", static_cast<int>(getuid())) + " result=0";
    EXPECT_EQ(1u, kclaunch::CountLines(calls, expected)) << ::testing::PrintToString(calls);
    EXPECT_EQ(0u, kclaunch::CountLines(calls, "GetProcessPathForLocalLaunch"));
    EXPECT_EQ(0u, log.Count("Couldn't find the daemon"));

    // The daemon goes away: the cached connection fails, one new connection
    // is tried, and the launch reports the daemon unreachable.
    daemon.Kill();
    const size_t before = log.Count("could not connect to the DurivoDUV Service in the target machine 127.0.0.2");
    EXPECT_EQ(0u, before);
    unk = nullptr;
    EXPECT_EQ(-29, Create(&unk, "127.0.0.2", auth));
    EXPECT_EQ(nullptr, unk);
    EXPECT_EQ(1u, log.Count("could not connect to the DurivoDUV Service in the target machine 127.0.0.2"));
    EXPECT_EQ(0u, launcher->GetCachedDaemonCount());
}

TEST_F(LaunchTest, RemoteMachineWithoutDaemonIsUnreachable)
{
    StartClient();
    LogCapture log;
    IKestroCOMUnknown* unk = nullptr;
    EXPECT_EQ(-29, Create(&unk, "127.0.0.2"));
    EXPECT_EQ(1u, log.Count("*Warning: ProcessLauncher could not connect to the DurivoDUV Service in the target machine 127.0.0.2."));
    EXPECT_EQ(0u, log.Count("Couldn't find the daemon"));
}

TEST_F(LaunchTest, TypeTwoLaunchRunsOnlyAsThePeerTheKernelNames)
{
    kclaunch::TestDaemon daemon;
    ASSERT_TRUE(daemon.Start(scratch.path, "127.0.0.2", daemonPort));
    StartClient();
    IKestroCOMProcessLauncher* remote = nullptr;
    ASSERT_EQ(0, KestroProcessLauncher::CreateTQVServiceInterface(&remote, "127.0.0.2"));
    AString password;
    ASSERT_TRUE(KestroCOMBatchProcess::MakeLaunchPassword(kTestKey, "pw", password));
    // A request that claims another user for "launch as the caller".
    const int r = remote->LaunchProcess(kLaunchAsCurrentUser, "nobody", "uid=65534", password, false, "kc_engine",
                                        "1.0", io::CBlock("KestroCOM").Pack(), "args");
    auto calls = daemon.Calls();
    const AString peer = AString::Formatted(" peeruid=%d ", static_cast<int>(getuid()));
    ASSERT_EQ(1u, kclaunch::CountLines(calls, "LaunchProcess type=2 user=nobody")) << ::testing::PrintToString(calls);
    EXPECT_EQ(1u, kclaunch::CountLines(calls, peer)) << ::testing::PrintToString(calls);
    if (geteuid() == 0 && getuid() != 65534) {
        // Root daemon, verified peer root, named user nobody: refused.
        EXPECT_EQ(-17, r);
    }
    EXPECT_EQ(0, KestroCOM::ReleaseInstance(remote));
}

TEST_F(LaunchTest, RemoteSolveSettingGoesToTheLocalDaemon)
{
    kclaunch::TestDaemon daemon;
    ASSERT_TRUE(daemon.Start(scratch.path, "127.0.0.1", daemonPort));
    StartClient();
    bool allow = false;
    EXPECT_EQ(0, launcher->SetAllowRemoteSolve(true));
    EXPECT_EQ(0, launcher->GetAllowRemoteSolve(allow));
    EXPECT_TRUE(allow);
    EXPECT_EQ(0, launcher->KillProcess(4242, "", 100));
    auto calls = daemon.Calls();
    EXPECT_EQ(1u, kclaunch::CountLines(calls, "AllowRemoteSolve 1"));
    EXPECT_EQ(1u, kclaunch::CountLines(calls, "KillProcess pid=4242"));
    EXPECT_EQ(1u, launcher->GetCachedDaemonCount());
    EXPECT_EQ(0, launcher->CloseLaunchers());
    EXPECT_EQ(0u, launcher->GetCachedDaemonCount());
}

TEST_F(LaunchTest, DaemonRepliesWithoutResultOrValueCountAsSuccessAndLeaveOutputs)
{
    kclaunch::TestDaemon daemon;
    ASSERT_TRUE(daemon.Start(scratch.path, "127.0.0.1", daemonPort));
    StartClient();
    IKestroCOMProcessLauncher* remote = nullptr;
    ASSERT_EQ(0, KestroProcessLauncher::CreateTQVServiceInterface(&remote, "127.0.0.1"));
    // An ordinary answer carries the daemon's own result.
    EXPECT_EQ(5, remote->SetLaunchedProcessPID("a", "b", 1));
    // No "VEZ_ADURIRA" at all: success.
    EXPECT_EQ(0, remote->SetLaunchedProcessPID("noresult", "b", 1));
    // A result without "r1" leaves the caller's flag as it was.
    EXPECT_EQ(5, remote->SetLaunchedProcessPID("noflag", "b", 1));
    for (bool flag : {true, false}) {
        bool allow = flag;
        EXPECT_EQ(3, remote->GetAllowRemoteSolve(allow));
        EXPECT_EQ(flag, allow);
    }
    EXPECT_EQ(0, KestroCOM::ReleaseInstance(remote));
}

TEST_F(LaunchTest, InvalidDaemonPortTextIsReportedThenTheEngineStartsDirectly)
{
    kclaunch::WriteConfig(scratch.path + "/client", "abc");
    const int r = kclaunch::StartClient(scratch.path, "");
    ASSERT_TRUE(r == 0 || r == -30) << r;
    LogCapture log;
    IKestroCOMUnknown* unk = nullptr;
    ASSERT_EQ(0, Create(&unk, ""));
    UseAndRelease(unk);
    EXPECT_EQ(1u, log.Count("KestroProcessLauncher: invalid port \"abc\"."));
    EXPECT_EQ(1u, log.Count("could not connect to the DurivoDUV Service"));
    EXPECT_EQ(1u, log.Count("Couldn't find the daemon, launching engine directly"));
}

TEST_F(LaunchTest, SchedulerAdapterInterfaceCarriesEveryKeyBothWays)
{
    kclaunch::TestDaemon daemon;
    ASSERT_TRUE(daemon.Start(scratch.path, "127.0.0.1", daemonPort));
    StartClient();
    IKestroCOMUnknown* unk = nullptr;
    ASSERT_EQ(0, KestroCOMHelper::GetCOMHelper()->CoConnectToInstance(
                     &unk, 2, KESTROCOM_DAEMON_FACTORY_NAME,
                     KestroCOM::MakeDaemonConnectionBlock(2, "127.0.0.1"), true));
    IKestroCOMSchedulerAdapter* adapter = nullptr;
    ASSERT_TRUE(unk->GetInterfaceForEdit(&adapter));
    ASSERT_EQ(0, unk->AddRef());

    int status = -1;
    AString error, output;
    EXPECT_EQ(0, adapter->InitializeScheduler(status, error, "lsf"));
    EXPECT_EQ(51, status);
    EXPECT_EQ("unknown scheduler lsf", error);

    const char* names[7] = {"JobCmdLine", "UniformComputeResources", "CSchedulerResourceSpecifier", "JobOptions",
                            "JobAttributes", "JobSubmissionUser", "JobParameters"};
    io::CBlock b[7];
    for (int i = 0; i < 7; ++i)
        b[i] = io::CBlock(names[i]);
    EXPECT_EQ(0, adapter->SubmitJobEx(status, error, output, b[0], b[1], b[2], b[3], b[4], b[5], b[6]));
    EXPECT_EQ(0, status);
    // The daemon echoes the seven blocks in the order they arrived.
    io::CBlock echo;
    ASSERT_TRUE(echo.Unpack(output));
    AString order;
    for (auto const& item : echo)
        if (item.IsBlock())
            order += item.Block()->Name() + ";";
    EXPECT_EQ("JobCmdLine;UniformComputeResources;CSchedulerResourceSpecifier;JobOptions;JobAttributes;"
              "JobSubmissionUser;JobParameters;ReadResults;",
              order);

    EXPECT_EQ(0, adapter->ExecProxyFunc(status, error, output, 12, b[0], b[5], "text"));
    EXPECT_EQ("12:text", output);
    int state = 0;
    EXPECT_EQ(0, adapter->GetJobState(status, error, state, "job-1", "/tmp/x", b[5]));
    EXPECT_EQ(5, state);
    io::CBlock resources("UniformComputeResources"), nodes;
    resources.AddInt("Cores", 6);
    EXPECT_EQ(0, adapter->GetFilteredNodeList(status, error, nodes, resources));
    EXPECT_EQ("FilteredNodes", nodes.Name());
    EXPECT_EQ(6, nodes.GetInt("Cores"));
    io::CBlock user("JobSubmissionUser");
    user.AddText("UserName", "alice");
    AString i1, i2, i3, i4;
    EXPECT_EQ(0, adapter->GetSchedulerInfo(status, error, i1, i2, i3, i4, user));
    EXPECT_EQ("TQV head alice 4", i1 + " " + i2 + " " + i3 + " " + i4);
    bool supports = false;
    EXPECT_EQ(0, adapter->SupportsDependentJobs(status, error, supports));
    EXPECT_TRUE(supports);
    EXPECT_EQ(0, KestroCOM::ReleaseInstance(unk));
}

}  // namespace
