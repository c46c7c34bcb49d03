// The engine main function as a launcher and a person use it: registration
// options against the test daemon, debug mode from the dump file, the
// registry-override file, and start-up failures that must not look like a
// clean run.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <thread>

#include "../../../tests/TestSupport.h"
#include "cxcore/RegistryOverride.h"
#include "KestroCOMLocalEngineStart.h"
#include "KestroProcessLauncher.h"
#include "LaunchTestSupport.h"
#include "OwnProcess.h"
#include "TestService.h"

namespace {

// Runs kc_engine with `argv0` as its argv[0]; its exit code and standard
// output.
struct EngineRun {
    // Stays KSTR_WAIT_TIMEOUT when the pipe or the start fails, so a run that never happened can
    // never pass for an exit code of 0.
    int code = KSTR_WAIT_TIMEOUT;
    std::string out;
};

// Reads the engine's whole standard output before waiting for its exit, then waits at most 30
// seconds; a failed pipe or start returns the default run with empty output.
EngineRun RunEngine(AString const& argv0, std::vector<AString> const& args)
{
    int fds[2];
    EngineRun run;
    if (pipe(fds) != 0)
        return run;
    KstrProcessOptions o;
    o.program = kcrt::BinDir() + "kc_engine";
    // Pushed first, so the engine sees this path, not the binary's own, as argv[0]; the
    // configuration file beside it is found from there.
    o.args.push_back(argv0);
    for (auto const& a : args)
        o.args.push_back(a);
    o.stdoutFd = fds[1];
    KstrHandle h = INVALID_HANDLE;
    int pid = -1;
    const int r = KstrStartProcess(o, &h, &pid);
    // The write end is closed here at once: while this process still holds a writer, the read loop
    // below would never reach end-of-file.
    close(fds[1]);
    if (r != 0) {
        close(fds[0]);
        return run;
    }
    char buf[512];
    // Drained to end-of-file before WaitExit, so an engine that writes more than the pipe holds
    // cannot block with the test waiting on it.
    for (ssize_t n; (n = read(fds[0], buf, sizeof buf)) > 0;)
        run.out.append(buf, size_t(n));
    close(fds[0]);
    run.code = kcrt::WaitExit(h, 30000);
    KstrCloseHandle(h);
    return run;
}

// Exit status as the shell sees a negative code.
int Status(int code)
{
    // The low byte of a negative code, as the process status carries it: -1 gives 255, -3 gives
    // 253, -29 gives 227.
    return code & 0xff;
}

// The tests set the proxy time-out, read once per process, and the client
// tests register this process's one configuration manager: each test runs in
// a process of its own.
class EngineTest : public kctest::OwnProcessTest {
protected:
    // Runs once in each test's own process, before the test body, so the variables set here are
    // inherited by every engine that the test starts.
    void SetUpProcess() override
    {
        ASSERT_FALSE(scratch.path.empty());
        // The engine appends lines such as "preinit", "init", "exit" and "override" to this file,
        // and the tests read them back.
        setenv("KC_ENGINE_RECORD", scratch.File("engine.txt").c_str(), 1);
        setenv("RADARIRO_COM_PROXY_TIMEOUT_SECONDS", "15", 1);
        daemonPort = kclaunch::FreePort();
        ASSERT_GT(daemonPort, 0);
        // The engine's configuration: its address 127.0.0.1 and the daemon's
        // port (the file sits beside the argv[0] the engine is given).
        engineArgv0 = scratch.File("kc_engine");
        kclaunch::WriteConfig(engineArgv0, daemonPort);
    }
    kclaunch::ScratchDir scratch;
    int daemonPort = -1;
    AString engineArgv0;
};

// The option names are matched in any case and with either a dash or a slash: five spellings are
// used below.
TEST_F(EngineTest, RegistrationOptionsTalkToTheDaemonInAnySpelling)
{
    InOwnProcess([&] {
        kclaunch::TestDaemon daemon;
        ASSERT_TRUE(daemon.Start(scratch.path, "127.0.0.1", daemonPort));
        const AString key = "kc_engine:1.0";
        const AString path = kcrt::BinDir() + "kc_engine";

        // The daemon knows no engine at all yet: not registered, nothing listed.
        EngineRun run = RunEngine(engineArgv0, {"-IsRegistered"});
        // With no configuration file the daemon answers the query with -16, yet the engine still
        // exits 0 and prints nothing.
        EXPECT_EQ(0, run.code);
        EXPECT_EQ("", run.out);
        EXPECT_EQ(1u, kclaunch::CountLines(daemon.Calls(), "GetServersRegisteredWithTQV result=-16"));

        // The daemon knows another engine only.
        {
            io::CBlock all, servers("Managed COM Servers");
            servers.AddText("other:2.0", "/opt/other");
            all.AddBlock(servers);
            // Written after the daemon has started; the next query already sees it.
            std::ofstream cfg(scratch.File("kc_test_daemon.cfg"), std::ios::trunc);
            cfg << io::CBlock::WriteTextSequence(all);
        }
        run = RunEngine(engineArgv0, {"-IsRegistered"});
        EXPECT_EQ(0, run.code);
        EXPECT_EQ(key + " not registered\n", run.out);

        run = RunEngine(engineArgv0, {"/regserver"});
        EXPECT_EQ(0, run.code);
        // The registered path is the real binary's path, not the argv[0] given to the engine.
        EXPECT_EQ(1u, kclaunch::CountLines(daemon.Calls(), "RegisterServer " + key + " path=" + path + " result=0"));

        run = RunEngine(engineArgv0, {"/ISREGISTERED"});
        // -IsRegistered exits 1 and prints "key path" when the key is registered, and 0 with "not
        // registered" when it is not.
        EXPECT_EQ(1, run.code);
        EXPECT_EQ(key + " " + path + "\n", run.out);

        run = RunEngine(engineArgv0, {"-UnRegServer"});
        EXPECT_EQ(0, run.code);
        EXPECT_EQ(1u, kclaunch::CountLines(daemon.Calls(), "UnRegisterServer " + key + " result=0"));
        run = RunEngine(engineArgv0, {"-isregistered"});
        EXPECT_EQ(0, run.code);
        EXPECT_EQ(key + " not registered\n", run.out);

        // A product without registration information.
        setenv("KC_ENGINE_NO_REGINFO", "1", 1);
        run = RunEngine(engineArgv0, {"-RegServer"});
        unsetenv("KC_ENGINE_NO_REGINFO");
        EXPECT_EQ(Status(-3), run.code);
        // Still one RegisterServer call in all: without registration information the engine exits
        // 253 before it calls the daemon.
        EXPECT_EQ(1u, kclaunch::CountPrefix(daemon.Calls(), "RegisterServer "));
    });
}

// No daemon listens on the configured port: registration exits 227, and the query exits 255.
TEST_F(EngineTest, RegistrationWithoutDaemonFails)
{
    InOwnProcess([&] {
        EngineRun run = RunEngine(engineArgv0, {"-RegServer"});
        EXPECT_EQ(Status(-29), run.code);
        run = RunEngine(engineArgv0, {"-IsRegistered"});
        EXPECT_EQ(Status(-1), run.code);
    });
}

TEST_F(EngineTest, StartUpFailuresExitNonZero)
{
    InOwnProcess([&] {
        const AString noMarshall = io::CBlock("KestroCOM").Pack();
        const AString missing = scratch.File("no-such-dump.kestroCOM");
        struct Case {
            const char* what;
            std::vector<AString> args;
            const char* failInit;   // KC_ENGINE_FAIL_INIT
            const char* fileRegistry;  // KC_ENGINE_FILE_REGISTRY
            // A negative expected value checks only that the exit is non-zero, not its exact
            // value.
            int expected;
        } cases[] = {
            {"InitInstance fails", {noMarshall, "u"}, "7", nullptr, 7},
            {"framework block without Marshall", {noMarshall, "u"}, nullptr, nullptr, -1},
            {"unreadable framework argument", {"not a block ((", "u"}, nullptr, nullptr, -1},
            {"debug input file missing", {missing}, nullptr, nullptr, Status(-3)},
            {"file-based registry wants -Debug", {"-Debugger"}, nullptr, "/tmp", Status(-3)},
            {"too many arguments", {"a", "b", "c"}, nullptr, nullptr, Status(-3)},
        };
        for (auto const& c : cases) {
            SCOPED_TRACE(c.what);
            if (c.failInit)
                setenv("KC_ENGINE_FAIL_INIT", c.failInit, 1);
            if (c.fileRegistry)
                setenv("KC_ENGINE_FILE_REGISTRY", c.fileRegistry, 1);
            EngineRun run = RunEngine(engineArgv0, c.args);
            // Both variables are cleared after every run, so a case's setting cannot leak into the
            // next case.
            unsetenv("KC_ENGINE_FAIL_INIT");
            unsetenv("KC_ENGINE_FILE_REGISTRY");
            // Not the default value: the engine started and ended within the wait.
            EXPECT_NE(KSTR_WAIT_TIMEOUT, run.code);
            EXPECT_NE(0, run.code);
            if (c.expected >= 0) {
                EXPECT_EQ(c.expected, run.code);
            }
        }
        // InitInstance saw argv[0], a blank and argv[2]; PreInitInstance argv[2]
        // alone; ExitInstance never ran.
        auto engine = kclaunch::ReadLines(scratch.File("engine.txt"));
        // The record file is shared by every case, so its first lines come from the first case,
        // the only one with KC_ENGINE_FAIL_INIT set.
        ASSERT_GE(engine.size(), 2u);
        EXPECT_EQ("preinit u", engine[0]);
        EXPECT_EQ("init " + engineArgv0 + " u", engine[1]);
        EXPECT_EQ(0u, kclaunch::CountLines(engine, "exit"));
    });
}

class EngineClientTest : public EngineTest {
protected:
    void SetUpProcess() override
    {
        ASSERT_NO_FATAL_FAILURE(EngineTest::SetUpProcess());
        const int r = kclaunch::StartClient(scratch.path, daemonPort);
        // -30 is accepted beside 0, as with every other initialisation in these tests.
        ASSERT_TRUE(r == 0 || r == -30) << r;
    }
    void TearDownProcess() override { KestroCOM::CoFinalize(); }
};

TEST_F(EngineClientTest, DebugModeStartsFromTheDumpFile)
{
    InOwnProcess([&] {
        // The dump lands in the working directory of this client.
        ASSERT_EQ(0, chdir(scratch.path.c_str()));
        const AString dump = scratch.File("DebugKestroCOM.kestroCOM");
        // By the dump's path; or "-Debug" in any case for an application with
        // the file-based registry, which finds the dump in its temporary
        // directory.
        for (bool fileRegistry : {false, true}) {
            SCOPED_TRACE(fileRegistry ? "-DEBUG" : "path");
            unlink(scratch.File("engine.txt").c_str());
            IKestroCOMUnknown* unk = nullptr;
            // Starts non-zero, so a creation that never returns is not read as success.
            int created = 1;
            // The creation blocks until an engine answers it, so it runs on its own thread while
            // this one waits up to five seconds for the dump and then starts the engine by hand.
            std::thread creator([&] {
                created = KestroCOM::CoCreateInstance(&unk, KestroAuthInfo(), kTestServiceInterfaceID,
                                                      KC_TEST_FACTORY_NAME, "", "kc_engine", "1.0", "debug args", 99, "");
            });
            for (int i = 0; i < 500 && !LongFileName(dump).Exists(); ++i)
                usleep(10000);
            ASSERT_TRUE(LongFileName(dump).Exists());
            if (fileRegistry)
                setenv("KC_ENGINE_FILE_REGISTRY", scratch.path.c_str(), 1);
            EngineRun run;
            std::thread engine([&] { run = RunEngine(kcrt::BinDir() + "kc_engine", {fileRegistry ? AString("-DEBUG") : dump}); });
            creator.join();
            unsetenv("KC_ENGINE_FILE_REGISTRY");
            if (created != 0) {
                // The engine thread is joined before FAIL returns, because destroying a
                // std::thread that can still be joined ends the program.
                engine.join();
                FAIL() << "creation failed: " << created << ", engine exit " << run.code;
            }
            ITestService* service = nullptr;
            ASSERT_TRUE(unk->GetInterfaceForEdit(&service));
            AString out;
            EXPECT_EQ(0, service->Echo("debug", out));
            EXPECT_EQ("debug", out);
            EXPECT_EQ(0, KestroCOM::ReleaseInstance(unk));
            engine.join();
            EXPECT_EQ(0, run.code);
            // The engine deletes the dump once it has read it.
            EXPECT_FALSE(LongFileName(dump).Exists());
            auto lines = kclaunch::ReadLines(scratch.File("engine.txt"));
            // Debug mode hands InitInstance the arguments of the client's creation call, "debug
            // args", after argv[0].
            EXPECT_EQ(1u, kclaunch::CountLines(lines, "init " + kcrt::BinDir() + "kc_engine debug args"));
            EXPECT_EQ(1u, kclaunch::CountLines(lines, "exit"));
        }
    });
}

// The client's override file is not handed over as it is: the engine gets its own copy and deletes
// it when it ends.
TEST_F(EngineClientTest, RegistryOverrideTravelsAsAFileThatTheEngineRemoves)
{
    InOwnProcess([&] {
        const AString overrideFile = scratch.File("override.txt");
        {
            std::ofstream out(overrideFile);
            out << io::CBlock::WriteTextSequence([] {
                io::CBlock b;
                b.AddText("KestroCOMPreferredIPAddress", "127.0.0.1");
                return b;
            }());
        }
        KestroRegistryOverride::SetRegistryOverrideFile(overrideFile);
        IKestroCOMUnknown* unk = nullptr;
        ASSERT_EQ(0, KestroCOM::CoCreateInstance(&unk, KestroAuthInfo(), kTestServiceInterfaceID, KC_TEST_FACTORY_NAME, "",
                                                 "kc_engine", "1.0", "x", 100, ""));
        ITestService* service = nullptr;
        ASSERT_TRUE(unk->GetInterfaceForEdit(&service));
        int pid = 0;
        ASSERT_EQ(0, service->GetPid(pid));
        auto lines = kclaunch::ReadLines(scratch.File("engine.txt"));
        AString engineOverride;
        // The last "override " line wins; substr(9) drops that prefix, which is nine characters
        // long.
        for (auto const& l : lines)
            if (l.rfind("override ", 0) == 0)
                engineOverride = l.substr(9);
        LongFileName name(engineOverride);
        // The engine's copy has a "vyo" name and a "cfg" extension and exists while the engine
        // runs.
        EXPECT_EQ(0u, name.Name().find("vyo"));
        EXPECT_EQ("cfg", name.Ext());
        EXPECT_TRUE(name.Exists());
        EXPECT_EQ(0, KestroCOM::ReleaseInstance(unk));
        // Only after the engine has exited is its copy expected to be gone.
        EXPECT_TRUE(kclaunch::WaitGone(pid));
        EXPECT_FALSE(LongFileName(engineOverride).Exists());
        KestroRegistryOverride::ResetRegistryOverrideFile();
    });
}

}  // namespace
