// Connectors against the test desktop in a second process: the launch
// sequence, attaching to a running desktop, the access check, the UI lock
// with its retries and hold count, the holders' connections, and closing.
#include <unistd.h>

#include <chrono>

#include "ConnectorTestSupport.h"
#include "DesktopInterfaceForQB_ap.h"
#include "GeometryInterfaceForCADPlugIn_ap.h"

using drconn::ConnectorTest;
using drconn::LogCapture;
using drtest::Exists;

namespace {

double SecondsSince(std::chrono::steady_clock::time_point start)
{
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

size_t Occurrences(const std::string& text, const std::string& needle)
{
    size_t n = 0;
    for (size_t at = text.find(needle); at != std::string::npos; at = text.find(needle, at + 1))
        ++n;
    return n;
}

}  // namespace

// The launch hands the desktop the host's objects and the definition, and
// leaves no lock behind; the locked connector then holds exactly one, which
// its end gives back while the desktop keeps running.
TEST_F(ConnectorTest, LaunchThenLockAndUnlockLeavesTheCountAtZero)
{
    LogCapture log;
    const CDesktopLaunchInfo options = KeepRunning();
    int pid = -1;
    {
        auto c = Make<CDesktopConnectorLocked>(Definition(), &options);
        AString error;
        IDesktopInterfaceForQB* desktop = c->GetInterfaceForQB(error);
        ASSERT_NE(nullptr, desktop) << error;
        EXPECT_TRUE(c->IsDesktopLaunched());
        EXPECT_TRUE(c->IsUILocked());
        pid = LastDesktopPid();
        EXPECT_EQ(pid, c->GetConnectionHelper().GetDesktopProcessID());
        EXPECT_EQ(1, LockCount());
        EXPECT_EQ(0, desktop->BringWindowToForeground());

        // What the launch sent: both host-side objects, then the definition
        // with its authentication text.
        const auto trace = Trace();
        std::string setProxies, definition;
        for (const auto& l : trace) {
            if (l.rfind("1\t7\t", 0) == 0)
                setProxies = l;
            if (l.rfind("1\t14\t", 0) == 0)
                definition = l;
        }
        EXPECT_EQ(2u, Occurrences(setProxies, "QbProxyForDeskrelayStubFactory3")) << setProxies;
        EXPECT_NE(std::string::npos, definition.find(project)) << definition;
        EXPECT_NE(std::string::npos, definition.find("k-123")) << definition;
        EXPECT_EQ(1u, Requests(1, 24));  // the version check
        EXPECT_TRUE(Exists(project + ".lock"));
    }
    EXPECT_EQ(0, LockCount());
    EXPECT_EQ(0u, TraceLines("error\t"));
    EXPECT_TRUE(Running(pid));
    EXPECT_TRUE(Exists(project + ".lock"));
    // Every reference a holder took was given back.
    EXPECT_EQ(log.Count("CDesktopBackgroundObjWrapper::AddRef"),
              log.Count("CDesktopBackgroundObjWrapper::ReleaseInstance") +
                  log.Count("CDesktopBackgroundObjWrapper::ReleaseAll begin"));
    EXPECT_EQ(log.Count("CDesktopInterfaceWrapper::AddRef"),
              log.Count("CDesktopInterfaceWrapper::ReleaseAll::ReleaseInstance") +
                  log.Count("CDesktopInterfaceWrapper::ReleaseInstance\n"));
    EXPECT_GE(log.Count("CDesktopInterfaceWrapper::ConnectToDesktopInterface"), 2u);
}

// A second connector finds the running desktop through the lock file: no
// new process, no launch requests, and its geometry interface comes from
// the desktop's editor reference.
TEST_F(ConnectorTest, AttachesToTheRunningDesktop)
{
    const CDesktopLaunchInfo options = KeepRunning();
    AString error;
    {
        auto first = Make<CDesktopConnector>(Definition(), &options);
        ASSERT_TRUE(first->Init(error)) << error;
    }
    const int pid = LastDesktopPid();
    const size_t launches = Requests(1, 14);
    for (int round = 0; round < 2; ++round) {
        LogCapture log;
        auto c = round == 0 ? Make<CDesktopConnector>(Definition(), &options) : Make<CDesktopConnector>(project);
        ASSERT_TRUE(c->Init(error)) << error;
        EXPECT_FALSE(c->IsDesktopLaunched());
        QBDefs::ExclusivityMode mode = QBDefs::kExclusivitySingleUser;
        EXPECT_TRUE(c->AllowAccessToRunningDesktop(error, QBDefs::kExclusivityShared, mode));
        EXPECT_EQ(QBDefs::kExclusivityShared, mode);
        IGeometryInterfaceForCADPlugIn* geometry = c->GetGeometryInterfaceForCADPlugIn(error, "SYS-7");
        ASSERT_NE(nullptr, geometry) << error;
        AString units;
        EXPECT_EQ(0, geometry->GetUnits(units));
        EXPECT_EQ(1u, log.Count("CGeometryInterfaceWrapper::ConnectToGeometryInterface"));
        // The same holder answers again without a new connection.
        EXPECT_EQ(geometry, c->GetGeometryInterfaceForCADPlugIn(error, "SYS-7"));
        EXPECT_EQ(1u, log.Count("CGeometryInterfaceWrapper::AddRef"));
    }
    EXPECT_EQ(pid, LastDesktopPid());
    EXPECT_EQ(launches, Requests(1, 14));
    std::string editorRequest;
    for (const auto& l : Trace())
        if (l.rfind("1\t37\t", 0) == 0)
            editorRequest = l;
    EXPECT_NE(std::string::npos, editorRequest.find("SYS-7"));
    EXPECT_NE(std::string::npos, editorRequest.find("GeometryInterfaceForCADPlugInProxyStubFactory"));
    EXPECT_TRUE(Running(pid));
}

// Who may use a running desktop: its mode against the mode asked for. A
// failed query counts as mode 0 and admits; a mode the bridge does not know
// refuses without a text; a connector that launched the desktop never asks.
TEST_F(ConnectorTest, ExclusivityDecidesAccessToARunningDesktop)
{
    struct Case {
        const char* desktopMode;
        QBDefs::ExclusivityMode desired;
        bool allowed;
        const char* text;
    } cases[] = {
        {"0", QBDefs::kExclusivityShared, true, ""},
        {"1", QBDefs::kExclusivityExtractor, true, ""},
        {"1", QBDefs::kExclusivityShared, false,
         "The application cannot be accessed because it is open for exclusive use by COM clients."},
        {"2", QBDefs::kExclusivityExtractor, false, "The application cannot be accessed because it is busy ."},
        {"2", QBDefs::kExclusivityShared, false, "The application cannot be accessed because it is busy ."},
        {"fail", QBDefs::kExclusivityShared, true, ""},
        {"3", QBDefs::kExclusivityShared, false, ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.desktopMode) + " for " + std::to_string(c.desired));
        setenv("DR_DESKTOP_EXCLUSIVITY", c.desktopMode, 1);
        unlink((project + ".lock").c_str());
        const CDesktopLaunchInfo options = KeepRunning();
        AString error;
        {
            auto launcher = Make<CDesktopConnector>(Definition(), &options);
            ASSERT_TRUE(launcher->Init(error)) << error;
            QBDefs::ExclusivityMode mode = QBDefs::kExclusivityShared;
            EXPECT_TRUE(launcher->AllowAccessToRunningDesktop(error, c.desired, mode));
        }
        const int pid = LastDesktopPid();
        auto c2 = Make<CDesktopConnector>(project);
        ASSERT_TRUE(c2->Init(error)) << error;
        AString text;
        QBDefs::ExclusivityMode mode = QBDefs::kExclusivityExtractor;
        EXPECT_EQ(c.allowed, c2->AllowAccessToRunningDesktop(text, c.desired, mode));
        EXPECT_EQ(c.text, text);
        EXPECT_EQ(std::string(c.desktopMode) == "fail" ? 0 : std::atoi(c.desktopMode), static_cast<int>(mode));
        c2.reset();
        std::ofstream(scratch.File("stop")) << "";
        EXPECT_TRUE(kclaunch::WaitGone(pid));
        unlink(scratch.File("stop").c_str());
    }
}

// A desktop that refuses the lock a few times is retried until it grants
// it; the attempts are logged and the holds balance.
TEST_F(ConnectorTest, LockRefusedSomeTimesThenGranted)
{
    setenv("DR_DESKTOP_LOCK_REFUSE", "3", 1);
    StartDesktopWithLockFile();
    LogCapture log;
    {
        auto c = Make<CDesktopConnectorLocked>(project);
        AString error;
        ASSERT_NE(nullptr, c->GetInterfaceForQB(error)) << error;
        EXPECT_EQ(1, LockCount());
    }
    EXPECT_EQ(4u, Requests(2, 1));
    EXPECT_EQ(1u, log.Count("Acquire Attempt# 2 failed."));
    EXPECT_EQ(1u, log.Count("Acquire Attempt# 3 Succeeded!"));
    EXPECT_EQ(0, LockCount());
    EXPECT_EQ(0u, TraceLines("error\t"));
}

// Refused at every request: the attempts stop once the wait has passed,
// and the interface request fails with the lock text; a second request
// tries the lock again without a second search for the desktop.
TEST_F(ConnectorTest, LockRefusedAlwaysGivesNoInterface)
{
    setenv("DR_DESKTOP_LOCK_REFUSE", "always", 1);
    StartDesktopWithLockFile();
    // Thirty attempts 100 ms apart fit the three seconds when each answer is
    // quick; a loaded machine (or a sanitizer) leaves room for fewer, never
    // more. Five fit even when the answers take half a second each, where a
    // connector that does not try again makes one.
    waits.lockWaitSeconds = 3;
    LogCapture log;
    auto c = Make<CDesktopConnectorLocked>(project);
    AString error;
    const auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(nullptr, c->GetInterfaceForQB(error));
    const double took = SecondsSince(start);
    EXPECT_EQ("Failed to lock interface\n", error);
    const size_t first = Requests(2, 1);
    EXPECT_GE(first, 5u);
    EXPECT_LE(first, 30u);
    EXPECT_GE(took, 2.9);
    EXPECT_EQ(1u, log.Count(std::to_string(first) + " Acquire Attempts failed. Giving up after waiting"));
    EXPECT_EQ(nullptr, c->GetGeometryInterfaceForCADPlugIn(error, "S"));
    EXPECT_EQ("Failed to lock geometry interface\n", error);
    EXPECT_GE(Requests(2, 1) - first, 5u);
    EXPECT_LE(Requests(2, 1) - first, 30u);
    EXPECT_EQ(0, LockCount());
}

// The desktop dies while it answers the lock: the connector gives up at
// once instead of retrying a connection that is gone.
TEST_F(ConnectorTest, DesktopDiesMidLock)
{
    {
        std::ofstream(scratch.File("behaviour")) << "2 1 exit\n";
    }
    setenv("DR_DESKTOP_BEHAVIOUR", scratch.File("behaviour").c_str(), 1);
    StartDesktopWithLockFile();
    // A connector that retries sits out at least one 20 s pause: far above
    // 10 s, which covers a loaded sanitizer build's failed call.
    waits.lockRetryMilliseconds = 20000;
    waits.lockWaitSeconds = 20;
    auto c = Make<CDesktopConnectorLocked>(project);
    AString error;
    const auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(nullptr, c->GetInterfaceForQB(error));
    EXPECT_LT(SecondsSince(start), 10.0);
    EXPECT_EQ(1u, Requests(2, 1));
    EXPECT_EQ(0u, error.find("Failed to lock interface"));
}

// A launch that cannot hand the desktop its work ends that desktop and
// leaves neither it nor its files behind.
TEST_F(ConnectorTest, FailedLaunchStepsKillTheDesktop)
{
    struct Case {
        const char* variable;
        const char* value;
        const char* text;
    } cases[] = {
        {"DR_DESKTOP_LOCK_REFUSE", "always",
         "Unable to connect to desktop after launch: Failed to lock Desktop UI. Desktop killed. "},
        {"DR_DESKTOP_BEHAVIOUR", "1 7 result=5", "Unable to connect to desktop after launch:  Desktop killed. "},
        {"DR_DESKTOP_BEHAVIOUR", "1 14 result=3",
         "Unable to connect to desktop after launch: Data Integration failed. Desktop killed. "},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.value);
        for (const char* name : drconn::DesktopVariables())
            unsetenv(name);
        unlink(scratch.File("trace").c_str());
        if (std::string(c.variable) == "DR_DESKTOP_BEHAVIOUR") {
            std::ofstream(scratch.File("behaviour")) << c.value << "\n";
            setenv(c.variable, scratch.File("behaviour").c_str(), 1);
        } else {
            setenv(c.variable, c.value, 1);
        }
        auto connector = Make<CDesktopConnectorLocked>(Definition(), nullptr);
        AString error;
        EXPECT_EQ(nullptr, connector->GetInterfaceForQB(error));
        EXPECT_EQ(c.text, error);
        EXPECT_FALSE(connector->IsDesktopLaunched());
        EXPECT_TRUE(kclaunch::WaitGone(LastDesktopPid(), 5000));
        EXPECT_FALSE(Exists(project + ".lock"));
        EXPECT_FALSE(Exists(project + ".auto"));
        // Whatever was locked was given back before the kill.
        EXPECT_LE(LockCount(), 0);
        EXPECT_EQ(0u, TraceLines("error\t"));
    }
}

// Closing: the desktop's answer, the save and the end request decide what
// happens to it and to its files.
TEST_F(ConnectorTest, CloseOutcomes)
{
    struct Case {
        const char* variable;
        const char* value;
        bool closed;
        bool running;
        const char* text;
    } cases[] = {
        {"", "", true, false, ""},
        {"DR_DESKTOP_NOT_OK", "CloseProject", true, true, ""},
        {"DR_DESKTOP_SAVE_FAIL", "1", false, true, "could not save"},
        {"DR_DESKTOP_IGNORE_END", "1", false, false, "Desktop is not responding. Desktop is killed."},
    };
    waits.desktopExitSeconds = 2;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.variable);
        for (const char* name : drconn::DesktopVariables())
            unsetenv(name);
        unlink(scratch.File("trace").c_str());
        unlink((project + ".lock").c_str());
        if (*c.variable)
            setenv(c.variable, c.value, 1);
        const CDesktopLaunchInfo options = KeepRunning();
        AString error;
        auto launcher = Make<CDesktopConnector>(Definition(), &options);
        ASSERT_TRUE(launcher->Init(error)) << error;
        launcher.reset();
        const int pid = LastDesktopPid();
        ASSERT_TRUE(Exists(project + ".auto"));

        auto closer = Make<CDesktopConnector>(project);
        AString text;
        EXPECT_EQ(c.closed, closer->DoCloseDesktop(text));
        EXPECT_NE(std::string::npos, text.find(c.text)) << text;
        EXPECT_EQ(c.running, Running(pid));
        EXPECT_EQ(c.running, Exists(project + ".lock"));
        EXPECT_EQ(c.running, Exists(project + ".auto"));
        // The end request comes only after a save that worked.
        EXPECT_EQ(c.closed && !c.running ? 1u : std::string(c.variable) == "DR_DESKTOP_IGNORE_END" ? 1u : 0u,
                  TraceLines("state\tend"));
        closer.reset();
        std::ofstream(scratch.File("stop")) << "";
        EXPECT_TRUE(kclaunch::WaitGone(pid));
        unlink(scratch.File("stop").c_str());
    }
}

// A connector that launched the desktop closes it when it goes, after a
// local save; without the option the desktop stays.
TEST_F(ConnectorTest, CloseOnExit)
{
    AString error;
    {
        auto c = Make<CDesktopConnectorLocked>(Definition(), nullptr);
        ASSERT_NE(nullptr, c->GetInterfaceForQB(error)) << error;
        EXPECT_TRUE(Exists(project + ".lock"));
        std::ofstream(project) << "changed\n";
    }
    const int pid = LastDesktopPid();
    EXPECT_TRUE(kclaunch::WaitGone(pid, 1000));
    EXPECT_EQ(1u, Requests(1, 22));
    EXPECT_EQ(1u, TraceLines("state\tsaved\t" + project));
    EXPECT_EQ(0, LockCount());
    EXPECT_FALSE(Exists(project + ".lock"));
    EXPECT_FALSE(Exists(project + ".auto"));
    std::ifstream in(project);
    std::string saved;
    std::getline(in, saved);
    EXPECT_EQ("project saved", saved);
}

// Holds taken for later connectors outlive this one; a later connector
// gives back as many as it is told, and the desktop saw no extra release.
TEST_F(ConnectorTest, HoldsTakenAndGivenBackAcrossConnectors)
{
    StartDesktopWithLockFile();
    {
        auto c = Make<CDesktopConnectorLocked>(project);
        AString error;
        ASSERT_NE(nullptr, c->GetInterfaceForQB(error)) << error;
        EXPECT_TRUE(c->DoLockDesktopUI());
        EXPECT_TRUE(c->DoLockDesktopUI());
        EXPECT_EQ(3, LockCount());
    }
    EXPECT_EQ(2, LockCount());
    auto later = Make<CDesktopConnectorLocked>(project);
    const size_t unlocks = Requests(2, 2);
    EXPECT_TRUE(later->DoReleaseDesktopUI(0));
    EXPECT_EQ(unlocks, Requests(2, 2));
    EXPECT_TRUE(later->DoReleaseDesktopUI(2));
    EXPECT_EQ(0, LockCount());
    EXPECT_EQ(0u, TraceLines("error\t"));
    auto gone = Make<CDesktopConnectorLocked>(scratch.File("none.tvex"));
    EXPECT_FALSE(gone->DoReleaseDesktopUI(1));
}

// Without a desktop: a path-built connector finds none and starts none; the
// exit wait has no process to watch: it says so, clears the project's lock
// and autosave files and counts as done.
TEST_F(ConnectorTest, NoDesktopStartsNothingAndTheExitWaitClearsTheProjectsFiles)
{
    std::ofstream(project + ".lock") << "left behind\n";
    std::ofstream(project + ".auto") << "left behind\n";
    auto c = Make<CDesktopConnector>(project);
    AString error;
    EXPECT_FALSE(c->Init(error));
    EXPECT_EQ("", error);
    EXPECT_EQ(nullptr, c->GetInterfaceForQB(error));
    EXPECT_FALSE(Exists(scratch.File("argv")));
    EXPECT_TRUE(c->WaitForDesktopExit(error, 1));
    EXPECT_EQ("Desktop is not responding. Can't get its handle.", error);
    EXPECT_FALSE(Exists(project + ".lock"));
    EXPECT_FALSE(Exists(project + ".auto"));
}

// A desktop started without a project is left alone when its connector
// goes: there is nothing through which to close it.
TEST_F(ConnectorTest, StandaloneLaunchIsNotClosedOnExit)
{
    const AString params = scratch.File("standalone-params");
    const AString exe = kcrt::BinDir() + "dr_test_desktop";
    const AString argv[] = {exe, "-qbdatainteg", params};
    {
        auto c = Make<CDesktopConnector>(AString());
        LaunchDesktopCmdDefinition def(exe, AString(), false, false);
        ASSERT_TRUE(c->LaunchStandaloneDesktop(def, argv, 3)) << c->GetError();
        EXPECT_TRUE(c->IsDesktopLaunched());
        ASSERT_TRUE(kcrt::WaitFor([&] { return Exists(params); }, 20000));
    }
    EXPECT_TRUE(Running(LastDesktopPid()));
    EXPECT_EQ(0u, Requests(1, 10));
    EXPECT_EQ(0u, Requests(1, 8));
}

// A connector that attaches and ends meanwhile must leave an interface
// another connector holds, and later connections, working.
TEST_F(ConnectorTest, PassingConnectorLeavesAHeldInterfaceWorking)
{
    const CDesktopLaunchInfo options = KeepRunning();
    AString error;
    auto held = Make<CDesktopConnector>(Definition(), &options);
    IDesktopInterfaceForQB* desktop = held->GetInterfaceForQB(error);
    ASSERT_NE(nullptr, desktop) << error;
    EXPECT_EQ(0, desktop->BringWindowToForeground());
    for (int round = 0; round < 2; ++round) {
        {
            auto passing = Make<CDesktopConnector>(project);
            IDesktopInterfaceForQB* other = passing->GetInterfaceForQB(error);
            ASSERT_NE(nullptr, other) << error;
            EXPECT_EQ(0, other->BringWindowToForeground()) << round;
        }
        EXPECT_EQ(0, desktop->BringWindowToForeground()) << round;
    }
}
