#pragma once
// The connector tests' world: this process is the bridge (runtime in client
// mode, the two host-side objects), the test desktop a second process that
// the connector launches or that the test starts itself, a project in a
// scratch directory, and the desktop's trace read back.
#include <gtest/gtest.h>
#include <unistd.h>

#include <fstream>
#include <mutex>
#include <sstream>
#include <string>
#include <vector>

#include "../../lib/KestroCOM/tests/LaunchTestSupport.h"
#include "CDesktopConnector.h"
#include "DeskrelayAPI.h"
#include "DesktopTestFiles.h"
#include "cxcore/Log.h"

namespace drconn {

// Every DR_DESKTOP_* variable a test may set; cleared around each test.
inline const std::vector<const char*>& DesktopVariables()
{
    static const std::vector<const char*> names = {
        "DR_DESKTOP_MODE",       "DR_DESKTOP_EXCLUSIVITY", "DR_DESKTOP_LOCK_REFUSE", "DR_DESKTOP_LOCK_DELAY_MS",
        "DR_DESKTOP_NOT_OK",     "DR_DESKTOP_SAVE_FAIL",   "DR_DESKTOP_UNSAVED",     "DR_DESKTOP_IGNORE_END",
        "DR_DESKTOP_BEHAVIOUR"};
    return names;
}

// Log lines of this process, collected through the logging hook.
struct LogCapture {
    std::mutex lock;
    std::vector<std::string> lines;

    LogCapture()
    {
        my_kes_debug_data.SetLevel(4);
        kes_debug_data::SetSink([this](int, const char*, const std::string& line) {
            std::lock_guard<std::mutex> g(lock);
            lines.push_back(line);
        });
    }
    ~LogCapture() { kes_debug_data::SetSink({}); }
    size_t Count(const std::string& needle)
    {
        std::lock_guard<std::mutex> g(lock);
        size_t n = 0;
        for (const auto& l : lines)
            n += l.find(needle) != std::string::npos;
        return n;
    }
};

// This process as the bridge's host: the runtime in client mode, with a
// proxy time-out short enough for a test.
inline void StartBridgeRuntime()
{
    setenv("RADARIRO_COM_PROXY_TIMEOUT_SECONDS", "15", 1);
    kcrt::SetUpRuntimeProcess();
    const int r = KestroCOM::CoInitialize();
    ASSERT_TRUE(r == 0 || r == -30) << r;
}

// This process as the started bridge: the runtime and the host-side objects
// that a launch hands to the desktop. Shared by every suite of the program
// and never shut down (the bridge serves one initialisation per process),
// so that the suites run in any order.
inline void StartBridge()
{
    ASSERT_NO_FATAL_FAILURE(StartBridgeRuntime());
    ASSERT_EQ(1, InitializeDeskrelayDLL());
}

class ConnectorTest : public ::testing::Test {
protected:
    static void SetUpTestSuite() { ASSERT_NO_FATAL_FAILURE(StartBridge()); }

    void SetUp() override
    {
        ASSERT_FALSE(scratch.path.empty());
        tempDir = scratch.File("tmp");
        ASSERT_EQ(0, mkdir(tempDir.c_str(), 0700));
        project = scratch.File("a.tvex");
        std::ofstream(project) << "project\n";
        for (const char* name : DesktopVariables())
            unsetenv(name);
        setenv("DR_DESKTOP_TRACE", scratch.File("trace").c_str(), 1);
        setenv("DR_DESKTOP_STOP", scratch.File("stop").c_str(), 1);
        setenv("DR_DESKTOP_ARGV_FILE", scratch.File("argv").c_str(), 1);
        waits.parametersFileSeconds = 20;
        waits.desktopExitSeconds = 10;
        waits.lockRetryMilliseconds = 100;
        waits.lockWaitSeconds = 1;
    }
    void TearDown() override
    {
        // Every desktop of the test ends through the stop file.
        std::ofstream(scratch.File("stop")) << "";
        const int pid = LastDesktopPid();
        if (pid > 0 && !kclaunch::WaitGone(pid, 10000))
            kill(pid, SIGKILL);
        for (const char* name : DesktopVariables())
            unsetenv(name);
        for (const char* name : {"DR_DESKTOP_TRACE", "DR_DESKTOP_STOP", "DR_DESKTOP_ARGV_FILE"})
            unsetenv(name);
    }

    LaunchSystemInDesktopCmdDef Definition() const
    {
        LaunchSystemInDesktopCmdDef def(kcrt::BinDir() + "dr_test_desktop", project, false, false);
        def.SetAuthKey("k-123");
        return def;
    }
    template <class Connector, class... A>
    std::unique_ptr<Connector> Make(const A&... args)
    {
        auto c = std::make_unique<Connector>(args..., waits);
        CDesktopHostAccess host;
        host.bridgeOwnsRuntime = true;
        const AString dir = tempDir;
        host.getProperty = [dir](const AString&, const AString& name) { return name == "TEMP_DIR" ? dir : AString(); };
        c->SetHostAccess(host);
        return c;
    }
    // Options without close on exit, so that the desktop outlives the connector.
    static CDesktopLaunchInfo KeepRunning(QBDefs::ExclusivityMode mode = QBDefs::kExclusivityShared)
    {
        return CDesktopLaunchInfo(mode, 0, true, nullptr);
    }

    // A desktop the test starts itself, found through the project's lock
    // file as one another host started would be.
    void StartDesktopWithLockFile()
    {
        const AString params = scratch.File("params");
        ASSERT_TRUE(child.Start("dr_test_desktop", {"-qbdatainteg", params}));
        ASSERT_TRUE(kcrt::WaitFor([&] { return drtest::Exists(params); }, 20000));
        std::ifstream in(params);
        std::stringstream text;
        text << in.rdbuf();
        std::ofstream(project + ".lock") << text.str();
    }

    int LastDesktopPid() const
    {
        const auto lines = kclaunch::ReadLines(scratch.File("argv") + ".pid");
        return lines.empty() ? -1 : std::atoi(lines[0].c_str());
    }
    std::vector<std::string> Trace() const { return kclaunch::ReadLines(scratch.File("trace")); }
    // Requests of `object` and `method` that reached the desktop.
    size_t Requests(int object, unsigned method) const
    {
        const std::string prefix = std::to_string(object) + "\t" + std::to_string(method) + "\t";
        size_t n = 0;
        for (const auto& l : Trace())
            n += l.rfind(prefix, 0) == 0;
        return n;
    }
    // The desktop's count of UI lock holds after its last change, -1 before any.
    int LockCount() const
    {
        int count = -1;
        for (const auto& l : Trace())
            if (l.rfind("state\tlocks\t", 0) == 0)
                count = std::atoi(l.c_str() + 12);
        return count;
    }
    size_t TraceLines(const std::string& prefix) const
    {
        size_t n = 0;
        for (const auto& l : Trace())
            n += l.rfind(prefix, 0) == 0;
        return n;
    }
    bool Running(int pid) const { return pid > 0 && !kclaunch::WaitGone(pid, 20); }

    kclaunch::ScratchDir scratch;
    AString tempDir;
    AString project;
    CDesktopWaitSettings waits;
    kcrt::Child child;
};

}  // namespace drconn
