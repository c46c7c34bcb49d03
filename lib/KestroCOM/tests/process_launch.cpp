// Object creation through the default launcher: direct start without a
// daemon, local start through the daemon, remote start through another
// machine's daemon (a second loopback address) with the encrypted password,
// and the daemon's two interfaces on the wire.
#include <gtest/gtest.h>
#include <dirent.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <functional>
#include <iterator>

#include "../../../tests/TestSupport.h"
#include "Encryption.h"
#include "KestroCOMBatchProcess.h"
#include "KestroCOMDaemonInterfaces.h"
#include "KestroCOMHelper.h"
#include "KestroCOMLocalEngineStart.h"
#include "KestroProcessLauncher.h"
#include "LaunchTestSupport.h"
#include "OwnProcess.h"
#include "TestService.h"

namespace {

// Exported as KESTROCOM_LAUNCH_KEY in SetUpProcess and passed to MakeLaunchPassword, so the daemon
// and these tests encrypt with one key; the level-eight test also searches the logs for it and its
// lowercase form.
const char* const kTestKey = "00112233445566778899AABBCCDDEEFF";

// Each test's client registers the configuration that names its own daemon
// port, and the process takes one configuration manager: each test runs in a
// process of its own.
class LaunchTest : public kctest::OwnProcessTest {
protected:
    // Runs in each test's own process before the body, so every variable set here is already in
    // place when StartClient reads it and is inherited by whatever the client launches.
    void SetUpProcess() override
    {
        // Every record, configuration and daemon file of the test goes under this directory, so it
        // must exist.
        ASSERT_FALSE(scratch.path.empty());
        setenv("KESTROCOM_LAUNCH_KEY", kTestKey, 1);
        // The engine writes its life-cycle lines ("preinit", "init", "exit") to this file; the
        // direct-launch test reads them back.
        setenv("KC_ENGINE_RECORD", scratch.File("engine.txt").c_str(), 1);
        // A daemon that never answers must not hold a test for a minute.
        setenv("RADARIRO_COM_PROXY_TIMEOUT_SECONDS", "15", 1);
        // A port of its own per process, so daemons of separate tests never meet; it must be
        // positive because it goes into the client's configuration.
        daemonPort = kclaunch::FreePort();
        ASSERT_GT(daemonPort, 0);
    }
    void StartClient()
    {
        // Both 0 and -30 count as a started client here; any other value stops the test.
        const int r = kclaunch::StartClient(scratch.path, daemonPort);
        ASSERT_TRUE(r == 0 || r == -30) << r;
        // The tests call members only KestroProcessLauncher has (cache count, remote-solve
        // setting, CloseLaunchers); dynamic_cast yields null for any other launcher and the
        // assertion stops there.
        launcher = dynamic_cast<KestroProcessLauncher*>(KestroCOM::GetKestroCOMGlobalsInitializer()->GetCOMProcessLauncher());
        ASSERT_NE(nullptr, launcher);
    }
    // Called once as the test's process ends; its result is not checked.
    void TearDownProcess() override { KestroCOM::CoFinalize(); }

    int Create(IKestroCOMUnknown** unk, AString const& machine, KestroAuthInfo const& auth = KestroAuthInfo())
    {
        return KestroCOM::CoCreateInstance(unk, auth, kTestServiceInterfaceID, KC_TEST_FACTORY_NAME, machine,
                                           "kc_engine", "1.0", "user args", 100, "");
    }
    // Calls the engine, releases it and waits for the engine to end; its pid.
    int UseAndRelease(IKestroCOMUnknown* unk)
    {
        // Echo proves the interface works across processes, the pid proves the engine is a
        // separate process, and WaitGone proves the release ends it rather than only dropping a
        // reference.
        ITestService* service = nullptr;
        EXPECT_TRUE(unk->GetInterfaceForEdit(&service));
        // -1 is never a pid; the failed EXPECT above has already recorded the failure.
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

    // Holds the engine record, client configuration and daemon folders of this process.
    kclaunch::ScratchDir scratch;
    // -1 until SetUpProcess picks a free port.
    int daemonPort = -1;
    // Set by StartClient; null before it.
    KestroProcessLauncher* launcher = nullptr;
};

TEST_F(LaunchTest, WithoutDaemonTheEngineStartsDirectlyAndEndsOnRelease)
{
    // The lambda runs in a process of its own, so an ASSERT inside it only leaves the lambda.
    InOwnProcess([&] {
        ASSERT_NO_FATAL_FAILURE(StartClient());
        LogCapture log;
        IKestroCOMUnknown* unk = nullptr;
        // No daemon listens on daemonPort, so the launcher falls back to the binary in BinDir and
        // logs that once as a warning.
        ASSERT_EQ(0, Create(&unk, ""));
        UseAndRelease(unk);
        EXPECT_EQ(1u, log.Count("*Warning: ProcessLauncher, Couldn't find the daemon, launching engine directly from path: " +
                                kcrt::BinDir() + "kc_engine"));
        // The local fallback must not be reported with the message used when a remote machine's
        // service can't be reached.
        EXPECT_EQ(0u, log.Count("could not connect to the DurivoDUV Service"));
        // The engine got its three arguments and ran its whole life.
        auto engine = kclaunch::ReadLines(scratch.File("engine.txt"));
        // At least the "preinit", "init" and "exit" lines must be there.
        ASSERT_GE(engine.size(), 3u);
        EXPECT_EQ("preinit user args", engine[0]);
        // "preinit" sees only the user arguments, "init" sees the executable path followed by
        // them.
        EXPECT_EQ("init " + kcrt::BinDir() + "kc_engine user args", engine[1]);
        EXPECT_EQ("exit", engine.back());
    });
}

TEST_F(LaunchTest, LocalDaemonGivesThePathAndNeverSeesThePassword)
{
    InOwnProcess([&] {
        kclaunch::TestDaemon daemon;
        ASSERT_TRUE(daemon.Start(scratch.path, "127.0.0.1", daemonPort));
        ASSERT_NO_FATAL_FAILURE(StartClient());
        LogCapture log;
        KestroAuthInfo auth;
        // A local launch goes through GetProcessPathForLocalLaunch, which carries no password, and
        // never through LaunchProcess, so the password set here must not reach the daemon.
        auth.launchAsType = kLaunchAsUserWithPassword;
        auth.user = "someone";
        auth.password = "local secret";
        IKestroCOMUnknown* unk = nullptr;
        ASSERT_EQ(0, Create(&unk, "localhost", auth));
        UseAndRelease(unk);
        auto calls = daemon.Calls();
        // The daemon records the request as "name:version path=..." with the path it handed back.
        EXPECT_EQ(1u, kclaunch::CountLines(calls, "GetProcessPathForLocalLaunch kc_engine:1.0 path=" + kcrt::BinDir() +
                                                      "kc_engine"));
        EXPECT_EQ(0u, kclaunch::CountLines(calls, "LaunchProcess "));
        EXPECT_EQ(0u, log.Count("Couldn't find the daemon"));
        // The connection is kept for the next launch.
        EXPECT_EQ(1u, launcher->GetCachedDaemonCount());
        // A second launch on this machine also asks the daemon; the log counted below shows that
        // only one connection to the daemon factory was made across both launches.
        ASSERT_EQ(0, Create(&unk, ""));
        UseAndRelease(unk);
        EXPECT_EQ(2u, kclaunch::CountLines(daemon.Calls(), "GetProcessPathForLocalLaunch"));
        EXPECT_EQ(1u, log.Count("*Info: CoConnectToInstance Done for factoryID KestroCOMDaemonProxyStubFactory"));
    });
}

TEST_F(LaunchTest, RemoteMachineLaunchesThroughItsDaemonWithTheEncryptedPassword)
{
    InOwnProcess([&] {
        kclaunch::TestDaemon daemon;
        // Listening on the second loopback address makes the daemon look like another machine
        // while sharing the port.
        ASSERT_TRUE(daemon.Start(scratch.path, "127.0.0.2", daemonPort));
        ASSERT_NO_FATAL_FAILURE(StartClient());
        LogCapture log;
        KestroAuthInfo auth;
        // For this type the user named in auth is overridden: the expected record below carries
        // this process's own user name instead.
        auth.launchAsType = kLaunchAsCurrentUser;
        auth.user = "not-me";
        auth.password = "p@ss word";
        IKestroCOMUnknown* unk = nullptr;
        // On failure the daemon's records and the captured log are printed to show how far the
        // launch got.
        ASSERT_EQ(0, Create(&unk, "127.0.0.2", auth)) << ::testing::PrintToString(daemon.Calls()) << "\n" << log.Text();
        UseAndRelease(unk);

        auto calls = daemon.Calls();
        ASSERT_EQ(1u, kclaunch::CountLines(calls, "LaunchProcess type=2")) << ::testing::PrintToString(calls);
        // Launch-as type 2 names this process's own user, whatever auth says; the
        // password arrived encrypted and decodes with the shared key.
        const AString expected = "LaunchProcess type=2 user=" + KestroCOM::GetCurrentUserName() +
                                 " password=p@ss word exe=kc_engine version=1.0 peeruid=" +
                                 AString::Formatted("%d", static_cast<int>(getuid())) + " result=0";
        EXPECT_EQ(1u, kclaunch::CountLines(calls, expected)) << ::testing::PrintToString(calls);
        // A remote launch never asks for a local path.
        EXPECT_EQ(0u, kclaunch::CountLines(calls, "GetProcessPathForLocalLaunch"));
        EXPECT_EQ(0u, log.Count("Couldn't find the daemon"));

        // The daemon goes away: the cached connection fails, one new connection
        // is tried, and the launch reports the daemon unreachable.
        daemon.Kill();
        const size_t before = log.Count("could not connect to the DurivoDUV Service in the target machine 127.0.0.2");
        EXPECT_EQ(0u, before);
        // Reset so the null check below proves Create left the pointer empty rather than showing
        // the pointer released earlier.
        unk = nullptr;
        // The cached connection fails, one new attempt fails, and -29 is returned; the message
        // appearing exactly once shows there is a single retry, and the cache ends empty.
        EXPECT_EQ(-29, Create(&unk, "127.0.0.2", auth));
        EXPECT_EQ(nullptr, unk);
        EXPECT_EQ(1u, log.Count("could not connect to the DurivoDUV Service in the target machine 127.0.0.2")) << log.Text();
        EXPECT_EQ(0u, launcher->GetCachedDaemonCount());
    });
}

TEST_F(LaunchTest, RemoteMachineWithoutDaemonIsUnreachable)
{
    InOwnProcess([&] {
        ASSERT_NO_FATAL_FAILURE(StartClient());
        LogCapture log;
        IKestroCOMUnknown* unk = nullptr;
        // A remote machine gets no direct-launch fallback: the call returns -29 and the local
        // "Couldn't find the daemon" path is never taken.
        EXPECT_EQ(-29, Create(&unk, "127.0.0.2"));
        EXPECT_EQ(1u, log.Count("*Warning: ProcessLauncher could not connect to the DurivoDUV Service in the target machine 127.0.0.2."));
        EXPECT_EQ(0u, log.Count("Couldn't find the daemon"));
    });
}

TEST_F(LaunchTest, TypeTwoLaunchRunsOnlyAsThePeerTheKernelNames)
{
    InOwnProcess([&] {
        kclaunch::TestDaemon daemon;
        ASSERT_TRUE(daemon.Start(scratch.path, "127.0.0.2", daemonPort));
        ASSERT_NO_FATAL_FAILURE(StartClient());
        IKestroCOMProcessLauncher* remote = nullptr;
        // Talks to the daemon's launcher interface directly, so the request can carry any user
        // name Create would not send.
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
        // The refusal is checked only when running as root and not as uid 65534, the case where
        // the claimed user differs from the verified peer; otherwise r is left unchecked.
        if (geteuid() == 0 && getuid() != 65534) {
            // Root daemon, verified peer root, named user nobody: refused.
            EXPECT_EQ(-17, r);
        }
        EXPECT_EQ(0, KestroCOM::ReleaseInstance(remote));
    });
}

// A client running as nobody asks a root daemon to start a marker program
// as "the calling user", naming root, another user and itself: only the last
// runs, and as the uid the kernel gave for the connection.
TEST_F(LaunchTest, TypeTwoFromNobodyRunsOnlyAsTheUidTheKernelVouchesFor)
{
    // Switching the client to uid 65534 and having a root daemon both need root.
    if (geteuid() != 0)
        GTEST_SKIP() << "root only";
    const passwd* nobody = getpwnam("nobody");
    // The expected marker line and peer uid below are written for uid 65534.
    if (!nobody || nobody->pw_uid != 65534)
        GTEST_SKIP() << "no user nobody with uid 65534";
    InOwnProcess([&] {
        AString other;
        // The first of these system accounts that exists serves as "some other user".
        for (const char* name : {"daemon", "bin", "sys"})
            if (getpwnam(name)) {
                other = name;
                break;
            }
        ASSERT_FALSE(other.empty());
        // Opened to everyone so that processes running as uid 65534 can use files in it.
        ASSERT_EQ(0, chmod(scratch.path.c_str(), 0777));
        const AString marker = scratch.File("marker.txt");
        // Set only around daemon.Start, so the daemon, and the programs it launches, inherit the
        // marker path, and nothing started later does.
        setenv("KC_BATCH_CHILD_OUT", marker.c_str(), 1);
        kclaunch::TestDaemon daemon;
        const bool started = daemon.Start(scratch.path, "127.0.0.2", daemonPort);
        unsetenv("KC_BATCH_CHILD_OUT");
        ASSERT_TRUE(started);
        // The client processes below read their daemon port from this configuration; this process
        // never calls StartClient.
        kclaunch::WriteConfig(scratch.path + "/client", daemonPort);

        struct Case {
            AString user;
            int result;
        };
        // Only the request that names the client's own user may run; both others must be refused
        // with -17.
        const Case cases[] = {{"root", -17}, {other, -17}, {"nobody", 0}};
        for (auto const& c : cases) {
            SCOPED_TRACE(c.user.c_str());
            kcrt::Child client;
            // kc_launch_as runs as uid 65534, asks the daemon to start kc_batch_child as c.user
            // and prints "RESULT n".
            ASSERT_TRUE(client.Start("kc_launch_as", {"65534", scratch.path, "127.0.0.2", c.user, "kc_batch_child"}));
            EXPECT_EQ(AString::Formatted("RESULT %d", c.result), client.ReadLine());
            EXPECT_EQ(0, client.Wait());
            // The refused cases come before the accepted one, so a marker present at this point
            // could only come from a refused launch; the pause gives such a program time to write
            // it.
            if (c.result != 0) {
                usleep(200000);
                EXPECT_NE(0, access(marker.c_str(), F_OK)) << "a refused launch started the program";
            }
        }
        // The accepted launch writes the marker; wait up to 10 seconds for it.
        ASSERT_TRUE(kcrt::WaitFor([&] { return !kclaunch::ReadLines(marker).empty(); }, 10000));
        usleep(100000);  // the marker is written in one go; let it finish
        const auto lines = kclaunch::ReadLines(marker);
        // Exactly one line starting with uid=65534: the program ran once, as the uid the kernel
        // named.
        EXPECT_EQ(1u, kclaunch::CountPrefix(lines, "uid=65534")) << ::testing::PrintToString(lines);
        // All three requests reached the daemon with peer uid 65534, whatever user each claimed.
        EXPECT_EQ(3u, kclaunch::CountLines(daemon.Calls(), " peeruid=65534 ")) << ::testing::PrintToString(daemon.Calls());
    });
}

// Level 8 in the client, the daemon and the engine it starts, during a launch
// with a password: the names of the key variables are logged, never the keys,
// the password or its encrypted form.
TEST_F(LaunchTest, LevelEightLogsOfAPasswordLaunchHoldNoKeyNorPassword)
{
    InOwnProcess([&] {
        // A second key, exported below and added to the strings the logs must not contain.
        const char* const defaultKey = "FFEEDDCCBBAA99887766554433221100";
        const AString logs = scratch.File("logs");
        ASSERT_EQ(0, mkdir(logs.c_str(), 0777));
        setenv("KESTROCOM_DEFAULT_KEY", defaultKey, 1);
        setenv("KESTRO_DEBUG_MODE", "8", 1);
        setenv("VUZURO_DEZED_EVO_LINUX", (logs + "/kc.log").c_str(), 1);
        setenv("VUZURO_DEZED_EVO_SEPARATE", "1", 1);
        // Called after the variables are set so logging takes up level 8 and the per-process log
        // files in the logs folder.
        KesResetDebug();
        {
            kclaunch::TestDaemon daemon;
            EXPECT_TRUE(daemon.Start(scratch.path, "127.0.0.2", daemonPort));
            ASSERT_NO_FATAL_FAILURE(StartClient());
            KestroAuthInfo auth;
            auth.launchAsType = kLaunchAsCurrentUser;
            auth.password = "p@ss word";
            IKestroCOMUnknown* unk = nullptr;
            EXPECT_EQ(0, Create(&unk, "127.0.0.2", auth));
            if (unk)
                UseAndRelease(unk);
            // The daemon did receive the password, so its absence from the logs is not because it
            // never travelled.
            EXPECT_EQ(1u, kclaunch::CountLines(daemon.Calls(), "password=p@ss word")) << ::testing::PrintToString(daemon.Calls());
        }
        for (const char* name : {"KESTRO_DEBUG_MODE", "VUZURO_DEZED_EVO_LINUX", "VUZURO_DEZED_EVO_SEPARATE",
                                 "KESTROCOM_DEFAULT_KEY"})
            unsetenv(name);
        // Logging goes back to the now-unset variables before the files are read.
        KesResetDebug();

        std::vector<std::string> secrets{kTestKey, defaultKey, "p@ss word"};
        AString first, second;
        // Encrypting twice: only when both results match is the encrypted form a fixed string to
        // search for; substr(2) drops its first two characters.
        ASSERT_TRUE(KestroCOMBatchProcess::MakeLaunchPassword(kTestKey, "p@ss word", first));
        ASSERT_TRUE(KestroCOMBatchProcess::MakeLaunchPassword(kTestKey, "p@ss word", second));
        if (first == second)
            secrets.push_back(first.substr(2));  // the encrypted form, as it travels
        // Iterates over a copy because push_back into secrets would invalidate the loop; adding
        // lowercase forms catches the keys logged in either case.
        for (auto& s : std::vector<std::string>(secrets)) {
            std::string lower(s);
            for (char& ch : lower)
                ch = static_cast<char>(tolower(static_cast<unsigned char>(ch)));
            secrets.push_back(lower);
        }
        size_t files = 0, envLines = 0;
        DIR* d = opendir(logs.c_str());
        ASSERT_NE(nullptr, d);
        while (dirent* e = readdir(d)) {
            // Skips "." and ".." and any hidden entry.
            if (e->d_name[0] == '.')
                continue;
            ++files;
            std::ifstream in(logs + "/" + e->d_name);
            const std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
            for (auto const& s : secrets)
                EXPECT_EQ(std::string::npos, text.find(s)) << e->d_name << " holds " << s;
            // Counts files logging an environment line for the launch key; only its masked value
            // may appear, since the key itself is among the secrets.
            if (text.find("Environment: KESTROCOM_LAUNCH_KEY=") != std::string::npos)
                ++envLines;
        }
        closedir(d);
        // One file each for client, daemon and engine, at least.
        EXPECT_GE(files, 3u);    // client, daemon, engine
        EXPECT_EQ(1u, envLines);  // the engine's environment, its key masked
    });
}

TEST_F(LaunchTest, RemoteSolveSettingGoesToTheLocalDaemon)
{
    InOwnProcess([&] {
        kclaunch::TestDaemon daemon;
        ASSERT_TRUE(daemon.Start(scratch.path, "127.0.0.1", daemonPort));
        ASSERT_NO_FATAL_FAILURE(StartClient());
        bool allow = false;
        // With "" as the machine these calls go to the local daemon, which records each; one
        // cached connection serves them all until CloseLaunchers empties the cache.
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
    });
}

// The daemon restarts on the same port: a request that meets the dead cached
// connection gives it up, so the next one at the latest reaches the new
// daemon. "localhost" is cached under its own name, apart from this machine.
TEST_F(LaunchTest, RequestsReachTheDaemonAgainAfterItRestarts)
{
    InOwnProcess([&] {
        kclaunch::TestDaemon daemon;
        ASSERT_TRUE(daemon.Start(scratch.path, "127.0.0.1", daemonPort));
        ASSERT_NO_FATAL_FAILURE(StartClient());
        // Fills the cache with two entries, one for this machine and one for "localhost".
        ASSERT_EQ(0, launcher->KillProcess(4242, "", 100));
        ASSERT_EQ(0, launcher->KillProcess(4242, "localhost", 100));
        ASSERT_EQ(2u, kclaunch::CountLines(daemon.Calls(), "KillProcess pid=4242"));
        ASSERT_EQ(2u, launcher->GetCachedDaemonCount());

        const struct {
            const char* name;
            std::function<int()> call;
            std::string record;
        } requests[] = {
            {"kill", [&] { return launcher->KillProcess(4343, "", 100); }, "KillProcess pid=4343"},
            {"kill_localhost", [&] { return launcher->KillProcess(4344, "localhost", 100); }, "KillProcess pid=4344"},
            {"register", [&] { return launcher->RegisterServer("kc_restart", "1.0", "/opt/kc_restart"); },
             "RegisterServer kc_restart:1.0 path=/opt/kc_restart result=0"},
            {"unregister", [&] { return launcher->UnRegisterServer("kc_restart", "1.0"); },
             "UnRegisterServer kc_restart:1.0 result=0"},
        };
        for (auto const& request : requests) {
            SCOPED_TRACE(request.name);
            // Every request meets a cached connection to a daemon that has died.
            daemon.Kill();
            // Its own folder, so that its ready and calls files are its own.
            const AString dir = scratch.File(request.name);
            ASSERT_EQ(0, mkdir(dir.c_str(), 0755));
            ASSERT_TRUE(daemon.Start(dir, "127.0.0.1", daemonPort));
            // The first call may fail on the dead connection and give it up; the second must reach
            // the new daemon, which records the request exactly once.
            int r = request.call();
            if (r != 0)
                r = request.call();
            EXPECT_EQ(0, r);
            EXPECT_EQ(1u, kclaunch::CountLines(daemon.Calls(), request.record)) << ::testing::PrintToString(daemon.Calls());
            // The dead connection was replaced, not kept beside the new one.
            EXPECT_EQ(2u, launcher->GetCachedDaemonCount());
        }
    });
}

TEST_F(LaunchTest, DaemonRepliesWithoutResultOrValueCountAsSuccessAndLeaveOutputs)
{
    InOwnProcess([&] {
        kclaunch::TestDaemon daemon;
        ASSERT_TRUE(daemon.Start(scratch.path, "127.0.0.1", daemonPort));
        ASSERT_NO_FATAL_FAILURE(StartClient());
        IKestroCOMProcessLauncher* remote = nullptr;
        ASSERT_EQ(0, KestroProcessLauncher::CreateTQVServiceInterface(&remote, "127.0.0.1"));
        // An ordinary answer carries the daemon's own result.
        EXPECT_EQ(5, remote->SetLaunchedProcessPID("a", "b", 1));
        // No "VEZ_ADURIRA" at all: success.
        EXPECT_EQ(0, remote->SetLaunchedProcessPID("noresult", "b", 1));
        // A result without "r1" leaves the caller's flag as it was.
        EXPECT_EQ(5, remote->SetLaunchedProcessPID("noflag", "b", 1));
        // Trying both starting values shows the flag is left as it was rather than set to a fixed
        // value.
        for (bool flag : {true, false}) {
            bool allow = flag;
            EXPECT_EQ(3, remote->GetAllowRemoteSolve(allow));
            EXPECT_EQ(flag, allow);
        }
        EXPECT_EQ(0, KestroCOM::ReleaseInstance(remote));
    });
}

TEST_F(LaunchTest, InvalidDaemonPortTextIsReportedThenTheEngineStartsDirectly)
{
    InOwnProcess([&] {
        // The configuration carries the port as the text "abc".
        kclaunch::WriteConfig(scratch.path + "/client", "abc");
        const int r = kclaunch::StartClient(scratch.path, "");
        ASSERT_TRUE(r == 0 || r == -30) << r;
        LogCapture log;
        IKestroCOMUnknown* unk = nullptr;
        ASSERT_EQ(0, Create(&unk, ""));
        UseAndRelease(unk);
        // The bad port is reported, no daemon is reached, and the engine starts directly, each
        // logged exactly once.
        EXPECT_EQ(1u, log.Count("KestroProcessLauncher: invalid port \"abc\"."));
        EXPECT_EQ(1u, log.Count("could not connect to the DurivoDUV Service"));
        EXPECT_EQ(1u, log.Count("Couldn't find the daemon, launching engine directly"));
    });
}

TEST_F(LaunchTest, SchedulerAdapterInterfaceCarriesEveryKeyBothWays)
{
    InOwnProcess([&] {
        kclaunch::TestDaemon daemon;
        // Started with -echojobs, under which the submitted job blocks are expected back in the
        // output.
        ASSERT_TRUE(daemon.Start(scratch.path, "127.0.0.1", daemonPort, {"-echojobs"}));
        ASSERT_NO_FATAL_FAILURE(StartClient());
        IKestroCOMUnknown* unk = nullptr;
        // Connects to the daemon object itself rather than creating an engine through a launch.
        ASSERT_EQ(0, KestroCOMHelper::GetCOMHelper()->CoConnectToInstance(
                         &unk, 2, KESTROCOM_DAEMON_FACTORY_NAME,
                         KestroCOM::MakeDaemonConnectionBlock(2, "127.0.0.1"), true));
        IKestroCOMSchedulerAdapter* adapter = nullptr;
        ASSERT_TRUE(unk->GetInterfaceForEdit(&adapter));
        ASSERT_EQ(0, unk->AddRef());

        int status = -1;
        AString error, output;
        // The call succeeds (0) while the scheduler's own failure comes back as status 51 with its
        // error text.
        EXPECT_EQ(0, adapter->InitializeScheduler(status, error, "lsf"));
        EXPECT_EQ(51, status);
        EXPECT_EQ("unknown scheduler lsf", error);

        const char* names[7] = {"JobCmdLine", "UniformComputeResources", "CSchedulerResourceSpecifier", "JobOptions",
                                "JobAttributes", "JobSubmissionUser", "JobParameters"};
        io::CBlock b[7];
        // Each block is named after its parameter, so the echoed names reveal the order in which
        // they arrived.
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
        // The daemon appends a ReadResults block after the seven it received.
        EXPECT_EQ("JobCmdLine;UniformComputeResources;CSchedulerResourceSpecifier;JobOptions;JobAttributes;"
                  "JobSubmissionUser;JobParameters;ReadResults;",
                  order);

        // The output joins the integer and the text with a colon.
        EXPECT_EQ(0, adapter->ExecProxyFunc(status, error, output, 12, b[0], b[5], "text"));
        EXPECT_EQ("12:text", output);
        int state = 0;
        EXPECT_EQ(0, adapter->GetJobState(status, error, state, "job-1", "/tmp/x", b[5]));
        EXPECT_EQ(5, state);
        io::CBlock resources("UniformComputeResources"), nodes;
        // The Cores value coming back in the FilteredNodes block shows the block travels both
        // ways.
        resources.AddInt("Cores", 6);
        EXPECT_EQ(0, adapter->GetFilteredNodeList(status, error, nodes, resources));
        EXPECT_EQ("FilteredNodes", nodes.Name());
        EXPECT_EQ(6, nodes.GetInt("Cores"));
        io::CBlock user("JobSubmissionUser");
        user.AddText("UserName", "alice");
        AString i1, i2, i3, i4;
        // The four strings come back in order; the user name taken from the block is the third.
        EXPECT_EQ(0, adapter->GetSchedulerInfo(status, error, i1, i2, i3, i4, user));
        EXPECT_EQ("TQV head alice Linux", i1 + " " + i2 + " " + i3 + " " + i4);
        bool supports = false;
        EXPECT_EQ(0, adapter->SupportsDependentJobs(status, error, supports));
        EXPECT_TRUE(supports);
        EXPECT_EQ(0, KestroCOM::ReleaseInstance(unk));
    });
}

}  // namespace
