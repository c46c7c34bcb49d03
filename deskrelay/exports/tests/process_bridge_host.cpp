// The bridge inside a real host process: dr_test_host loads the library with
// dlopen, finds every export with dlsym and runs a scenario of export calls.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "../../../lib/KestroCOM/tests/FileXferTestSupport.h"
#include "../../../lib/KestroCOM/tests/LaunchTestSupport.h"
#include "../../../lib/KestroCOM/tests/RuntimeTestSupport.h"
#include "BridgeTestSupport.h"
#include "KestroMessagesForQB.h"
#include "QBCommandDefinitions.h"
#include "XmlCheck.h"
#include "cxcore/Block.h"

namespace {

using Lines = std::vector<std::string>;

// Whether a socket of this machine listens on `port` (read from the kernel's
// tables: connecting would make the listener's process serve a connection
// just as it shuts down).
bool IsListening(int port)
{
    for (const char* table : {"/proc/net/tcp", "/proc/net/tcp6"}) {
        std::ifstream in(table);
        std::string line;
        std::getline(in, line);
        while (std::getline(in, line)) {
            std::istringstream fields(line);
            std::string slot, local, remote, state;
            fields >> slot >> local >> remote >> state;
            const size_t colon = local.rfind(':');
            if (state == "0A" && colon != std::string::npos &&
                std::stoi(local.substr(colon + 1), nullptr, 16) == port)
                return true;
        }
    }
    return false;
}

// A configuration file that makes a runtime listen on `port` on loopback.
void WriteConfig(const std::string& path, int port)
{
    io::CBlock all, defaults("Default:CommDetails"), cd("CommDetails");
    cd.AddInt("TransportType", 1);
    cd.AddText("IPAddress", "127.0.0.1");
    cd.AddText("ListenPort", AString::Formatted("%d", port));
    defaults.AddBlock(cd);
    all.AddBlock(defaults);
    std::ofstream(path) << io::CBlock::WriteTextSequence(all);
}

// Callback lines "CB slot=<s> table=<t> thread=<name> args=..." that match.
Lines Callbacks(const Lines& out, int slot, int table, const std::string& thread)
{
    const std::string prefix = "CB slot=" + std::to_string(slot) + " table=" + std::to_string(table) +
                               " thread=" + thread + " args=";
    Lines args;
    for (const std::string& l : out)
        if (l.rfind(prefix, 0) == 0)
            args.push_back(drtest::Unescape(l.substr(prefix.size())));
    return args;
}

size_t Count(const Lines& lines, const std::string& needle)
{
    return kclaunch::CountLines(lines, needle);
}

class BridgeHostTest : public ::testing::Test {
protected:
    // Writes the scenario (and extra files: name, lines) and runs the host
    // in the scratch directory.
    Lines Run(const Lines& scenario, const std::vector<std::string>& options = {},
              const std::vector<AString>& env = {})
    {
        WriteFile("scenario", scenario);
        std::vector<AString> args;
        for (const auto& o : options)
            args.push_back(o);
        args.push_back("--dir");
        args.push_back(dir.Path());
        args.push_back(DR_BRIDGE_LIBRARY);
        args.push_back(dir / "scenario");
        std::vector<AString> allEnv = {"KESTRO_DEBUG_MODE=3", "VUZURO_DEZED_EVO_LINUX=" + dir / "host.log",
                                       "TESTBENCH_RUN=1"};
        allEnv.insert(allEnv.end(), env.begin(), env.end());
        const Lines out = kcrt::RunProgram("dr_test_host", args, allEnv, exitCode);
        log = kclaunch::ReadLines(dir / "host.log");
        return out;
    }
    void WriteFile(const std::string& name, const Lines& lines)
    {
        std::ofstream f(dir / name);
        for (const auto& l : lines)
            f << l << "\n";
    }
    // Runs the host in the background; `whileWaiting` runs once the host
    // waits for the file "go" (its "waitfile" command), which it then finds.
    Lines RunWaiting(const Lines& scenario, const std::vector<std::string>& options,
                     const std::function<void()>& whileWaiting, const std::vector<AString>& env = {})
    {
        Lines out;
        std::thread host([&] { out = Run(scenario, options, env); });
        if (WaitUntil([&] { return access((dir / "go.waiting").c_str(), F_OK) == 0; }))
            whileWaiting();
        std::ofstream(dir / "go") << "";
        host.join();
        return out;
    }
    static bool WaitUntil(const std::function<bool()>& done, int ms = 20000)
    {
        return kcrt::WaitFor(done, ms);
    }

    kcxfer::TempDir dir;
    int exitCode = -1;
    Lines log;
};

}  // namespace

TEST_F(BridgeHostTest, StartsItsOwnRuntimeAndShutsItDown)
{
    const int port = kclaunch::FreePort();
    WriteConfig(dir / "DeskrelayLib.cfg", port);
    bool listened = false, stillListening = true;
    const Lines out = RunWaiting(
        {"isinit", "init", "isinit", "getenv\tZAZORO_ZEZURU_VEVAVEZ", "waitfile\t" + dir / "go", "uninit"}, {},
        [&] { listened = IsListening(port); });
    stillListening = IsListening(port);
    EXPECT_EQ(0, exitCode);
    EXPECT_TRUE(listened) << "nothing listened on " << port;
    EXPECT_FALSE(stillListening);
    EXPECT_EQ((Lines{"isinit=0", "init=1", "isinit=1", "getenv ZAZORO_ZEZURU_VEVAVEZ=1", "waiting " + dir / "go",
                     "uninit=0"}),
              out);
    EXPECT_EQ(1u, Count(log, "Doing KestroCOM initialization..."));
    EXPECT_EQ(0u, Count(log, "Skipped KestroCOM initialization"));
    EXPECT_EQ(1u, Count(log, "In UninitializeDeskrelayLibDLL"));
}

TEST_F(BridgeHostTest, HostThatRunsTheRuntimeKeepsIt)
{
    const int hostPort = kclaunch::FreePort();
    WriteConfig(dir / "host.cfg", hostPort);
    bool servingAfter = false;
    const Lines out = RunWaiting({"mark", "init", "mark", "survivors\t0\t1", "init", "mark", "survivors\t1\t2",
                                  "uninit", "survivors\t0\t1", "waitfile\t" + dir / "go"},
                                 {"--own-runtime"},
                                 [&] { servingAfter = IsListening(hostPort); });
    EXPECT_EQ(0, exitCode);
    EXPECT_TRUE(servingAfter);
    ASSERT_EQ(9u, out.size()) << ::testing::PrintToString(out);
    EXPECT_EQ("own CoInitialize=started", out[0]);
    EXPECT_EQ("init=1", out[1]);
    // The two objects' worker threads.
    EXPECT_LE(2, std::atoi(out[2].substr(out[2].find('=') + 1).c_str())) << out[2];
    // The second start is refused as done and starts nothing.
    EXPECT_EQ("init=1", out[3]);
    EXPECT_EQ("survivors 1 2=0", out[4]);
    EXPECT_EQ("uninit=0", out[5]);
    // With TESTBENCH_RUN no thread that the start made outlives the shut-down.
    EXPECT_EQ("survivors 0 1=0", out[6]);
    EXPECT_EQ(2u, Count(log, "Ending Join of worker thread"));
    EXPECT_EQ("own CoFinalize=0", out[8]);
    EXPECT_EQ(1u, Count(log, "Skipped KestroCOM initialization"));
    EXPECT_EQ(0u, Count(log, "Doing KestroCOM initialization"));
    EXPECT_EQ(1u, Count(log, "InitInstance called more than once!"));
}

TEST_F(BridgeHostTest, CallsOutsideTheInitialisedSpanAreRefused)
{
    WriteConfig(dir / "DeskrelayLib.cfg", 0);
    const Lines out = Run({"queue\t1\tearly", "loaddll\t0\tlibm.so.6", "init", "uninit", "register\taddin\t1",
                           "loaddll\t0\tlibm.so.6", "queue\t1\tlate", "init", "uninit"});
    EXPECT_EQ(0, exitCode);
    EXPECT_EQ((Lines{"queue=no-manager", "loaddll=0", "init=1", "uninit=0", "RegisterAddKestroMessagesCB=0",
                     "loaddll=0", "queue=no-manager", "init=0", "uninit=-1"}),
              out);
    EXPECT_EQ(2u, Count(log, "LoadDll refused"));
}

TEST_F(BridgeHostTest, UtilityExportsInAHost)
{
    WriteConfig(dir / "DeskrelayLib.cfg", 0);
    const Lines out = Run({"init", "setenv\t-\t1", "setenv\tDR_HOST_A\t-", "child-env\tDR_HOST_A", "setenv\tDR_HOST_A\t1",
                           "child-env\tDR_HOST_A", "loaddll\t0\t" + dir / "missing.so", "loaddll\t1\tlibm.so.6",
                           "getdir", "setstring-null", "logaddin1\tverbatim %s%n%x", "logaddin3\tHostMod\t1\tthree %n"});
    EXPECT_EQ(0, exitCode);
    EXPECT_EQ((Lines{"init=1", "child DR_HOST_A=(unset)", "child DR_HOST_A=1", "loaddll=0", "loaddll=1", "getdir=null",
                     "setstring-null=done", "uninit=0"}),
              out);
    EXPECT_EQ(1u, Count(log, "failed to load " + dir / "missing.so"));
    EXPECT_EQ(1u, Count(log, "verbatim %s%n%x"));
    EXPECT_EQ(1u, Count(log, "three %n"));
}

TEST_F(BridgeHostTest, MessagesOfTwoThreadsFlushSeparately)
{
    WriteConfig(dir / "DeskrelayLib.cfg", 0);
    WriteFile("a", {"barrier\t2", "queue\t1\tA1", "queue\t2\tA2 <&>", "queue\t0\tA3", "nummsgs", "barrier\t2",
                    "loaddll\t0\tlibm.so.6", "nummsgs"});
    WriteFile("b", {"barrier\t2", "queue\t1\tB1", "barrier\t2", "loaddll\t1\t" + dir / "missing.so", "nummsgs"});
    for (bool ownRuntime : {false, true}) {
        SCOPED_TRACE(ownRuntime ? "host runs the runtime" : "bridge runs the runtime");
        WriteConfig(dir / "host.cfg", 0);
        const Lines out = Run({"init", "register\taddin\t1", "register\taddin\t2", "register\topv\t1",
                               "register\topv\t2", "loaddll\t0\tlibm.so.6", "spawn\tA\t" + dir / "a",
                               "spawn\tB\t" + dir / "b", "join"},
                              ownRuntime ? std::vector<std::string>{"--own-runtime"} : std::vector<std::string>{});
        EXPECT_EQ(0, exitCode);
        // Nothing queued on the main thread: no callback there.
        EXPECT_EQ(0u, Count(out, "thread=main"));
        EXPECT_EQ(1u, Count(out, "nummsgs=3"));
        EXPECT_EQ(2u, Count(out, "nummsgs=0"));

        const std::vector<MessageInfo> a = {MessageInfo("A1", kErrorMessage, ""),
                                            MessageInfo("A2 <&>", kWarningMessage, ""),
                                            MessageInfo("A3", kInfoMessage, "")};
        const Lines aTexts = Callbacks(out, 1, 0, "A"), aBlocks = Callbacks(out, 2, 0, "A");
        ASSERT_EQ(1u, aTexts.size());
        ASSERT_EQ(1u, aBlocks.size());
        KestroMessagesForQB packed;
        ASSERT_TRUE(packed.Unpack(aBlocks[0]));
        std::vector<MessageInfo> got;
        packed.GetKestroMessages(got);
        EXPECT_EQ(a, got);
        if (ownRuntime) {
            EXPECT_EQ(aBlocks[0], aTexts[0]);
        } else {
            // XML for a host that left the runtime to the bridge.
            const drtest::XmlParse xml = drtest::ParseXml(aTexts[0]);
            ASSERT_TRUE(xml.ok) << xml.error;
            EXPECT_EQ("KestroMessages", xml.root.name);
            ASSERT_EQ(3u, xml.root.children.size());
            EXPECT_EQ("A2 <&>", xml.root.children[1].Child("MessageText")->text);
        }
        // B's message, on the "opv" tables only, and never on A's.
        EXPECT_EQ(0u, Callbacks(out, 1, 0, "B").size());
        const Lines bBlocks = Callbacks(out, 2, 1, "B");
        ASSERT_EQ(1u, bBlocks.size());
        ASSERT_EQ(1u, Callbacks(out, 1, 1, "B").size());
        KestroMessagesForQB b;
        ASSERT_TRUE(b.Unpack(bBlocks[0]));
        EXPECT_EQ(1u, b.GetNumMessages());
        EXPECT_EQ("B1", b.GetMessageText(0));
        EXPECT_EQ(0u, Callbacks(out, 1, 1, "A").size());
    }
}

// Changes of the host's environment take the lock that every child start
// copies the environment under. While the host holds it, SetEnv and the
// bridge's initialisation wait and change nothing; once it is released they
// complete, and a child started afterwards sees the value.
TEST_F(BridgeHostTest, EnvironmentChangesWaitForTheLockChildStartsCopyUnder)
{
    WriteConfig(dir / "DeskrelayLib.cfg", 0);
    struct Case {
        const char* what;
        Lines before;  // on the main thread, before the lock is taken
        Lines change;  // on thread A while the main thread holds the lock
        std::string variable, value;
    };
    const Case cases[] = {
        {"SetEnv", {"init"}, {"setenv\tDR_HOST_HELD\tset while held"}, "DR_HOST_HELD", "set while held"},
        {"InitializeDeskrelayDLL", {}, {"init"}, "ZAZORO_ZEZURU_VEVAVEZ", "1"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        WriteFile("change", c.change);
        Lines scenario = c.before;
        const Lines held = {"getenv\t" + c.variable, "holdenv", "spawn\tA\t" + dir / "change", "waitblocked\tA",
                            "getenv\t" + c.variable, "releaseenv", "join", "getenv\t" + c.variable,
                            "child-env\t" + c.variable};
        scenario.insert(scenario.end(), held.begin(), held.end());
        // The variable starts unset, whatever the test's own environment holds.
        const Lines out = Run(scenario, {}, {AString(c.variable)});
        EXPECT_EQ(0, exitCode);
        const std::string unset = "getenv " + c.variable + "=(unset)", set = "getenv " + c.variable + "=" + c.value;
        const Lines expected = {unset, "waitblocked A=blocked", unset, set,
                                "child " + c.variable + "=" + c.value};
        Lines seen;
        for (const std::string& l : out)
            if (std::find(expected.begin(), expected.end(), l) != expected.end())
                seen.push_back(l);
        EXPECT_EQ(expected, seen);
    }
}

// The host changes its environment through the bridge on one thread while
// another starts desktops: each start copies the environment under the same
// lock as the changes, so it never reads a table that a change has moved.
TEST_F(BridgeHostTest, SetEnvWhileAnotherThreadStartsDesktops)
{
    WriteConfig(dir / "DeskrelayLib.cfg", 0);
    const LaunchDesktopCmdDefinition launch(kcrt::BinDir() + "dr_test_desktop", "", false, false);
    std::ofstream(dir / "launch") << launch.Pack(std::ios::scientific, 16);
    constexpr int kVariables = 10000, kLaunches = 100;
    WriteFile("changes", {"barrier\t2", "setenvs\tDR_HOST_SPAM_\t" + std::to_string(kVariables)});
    Lines starts = {"barrier\t2"};
    for (int i = 0; i < kLaunches; ++i)
        starts.push_back("launchdesktop\t@" + dir / "launch");
    WriteFile("starts", starts);
    const Lines out = Run({"init", "spawn\tA\t" + dir / "changes", "spawn\tB\t" + dir / "starts", "join",
                           "child-env\tDR_HOST_SPAM_" + std::to_string(kVariables - 1)});
    EXPECT_EQ(0, exitCode);
    EXPECT_EQ(1u, Count(out, "setenvs=" + std::to_string(kVariables)));
    EXPECT_EQ(static_cast<size_t>(kLaunches), Count(out, "LaunchDesktop=1"));
    EXPECT_EQ(1u, Count(out, "child DR_HOST_SPAM_" + std::to_string(kVariables - 1) + "=set by the host"));
}
