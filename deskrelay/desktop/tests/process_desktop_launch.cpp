// The desktop as a process: the test desktop started by the launch, its
// connection parameters, proxies to its objects, the far-end check of a lock
// file's process, kills that delete only the ended desktop's files, and the
// exit watch on a child.
#include <gtest/gtest.h>
#include <dirent.h>
#include <unistd.h>

#include <fstream>
#include <thread>

#include "../../../lib/KestroCOM/tests/LaunchTestSupport.h"
#include "../../../tests/TestSupport.h"
#include "CDesktopConnectionHelper.h"
#include "ConnectorTestSupport.h"
#include "DesktopInterfaceForQB_ap.h"
#include "DesktopTestFiles.h"
// The ids and registrations come with the records peer tests of this program.
#include "RecordsPeerService.h"
#include "cxcore/Token.h"

namespace {

using Args = std::vector<AString>;
using drtest::Exists;
using drtest::FilesIn;

bool Running(int pid)
{
    return pid > 0 && !kclaunch::WaitGone(pid, 20);
}

// A child that only waits; killed at the end.
struct Sleeper {
    KstrHandle handle = INVALID_HANDLE;
    int pid = -1;
    Sleeper()
    {
        const Args args{"/bin/sleep", "60"};
        KstrCreateProcess(AString(), args.data(), 2, &handle, &pid, AString(), -1, -1, -1, 0, true, true, true, -1);
    }
    ~Sleeper()
    {
        KstrTerminateProcessTree(handle);
        KstrCloseHandle(handle);
    }
};

class DesktopLaunchTest : public ::testing::Test {
protected:
    // The runtime stays for the suites that follow: finalising it would end
    // the bridge's host-side objects under them.
    static void SetUpTestSuite() { ASSERT_NO_FATAL_FAILURE(drconn::StartBridgeRuntime()); }

    void SetUp() override
    {
        ASSERT_FALSE(scratch.path.empty());
        tempDir = scratch.File("tmp");
        ASSERT_EQ(0, mkdir(tempDir.c_str(), 0700));
        project = scratch.File("a.tvex");
        setenv("DR_DESKTOP_ARGV_FILE", scratch.File("argv").c_str(), 1);
        setenv("DR_DESKTOP_LOCK", (project + ".lock").c_str(), 1);
        setenv("DR_DESKTOP_AUTOSAVE", (project + ".auto").c_str(), 1);
        setenv("DR_DESKTOP_LIFETIME", "60", 1);
        unsetenv("DR_DESKTOP_MODE");
    }
    void TearDown() override
    {
        for (const char* name : {"DR_DESKTOP_ARGV_FILE", "DR_DESKTOP_LOCK", "DR_DESKTOP_AUTOSAVE",
                                 "DR_DESKTOP_LIFETIME", "DR_DESKTOP_MODE"})
            unsetenv(name);
    }

    std::unique_ptr<CDesktopConnectionHelper> MakeHelper(int paramsWaitSeconds = 20)
    {
        CDesktopWaitSettings waits;
        waits.parametersFileSeconds = paramsWaitSeconds;
        auto helper = std::make_unique<CDesktopConnectionHelper>(project, waits);
        CDesktopHostAccess host;
        host.bridgeOwnsRuntime = true;
        const AString dir = tempDir;
        host.getProperty = [dir](const AString& context, const AString& name) -> AString {
            return name == "TEMP_DIR" ? dir : AString(context + "-" + name);
        };
        helper->SetHostAccess(host);
        return helper;
    }
    LaunchSystemInDesktopCmdDef Definition() const
    {
        return LaunchSystemInDesktopCmdDef(kcrt::BinDir() + "dr_launch_desktop", project, false, false);
    }

    kclaunch::ScratchDir scratch;
    AString tempDir;
    AString project;
};

// The pid the object's process reports of itself.
int PidThrough(IKestroCOMUnknown* object)
{
    IRecordsPeer* peer = nullptr;
    int pid = -1;
    if (!object || !object->GetInterfaceForEdit(&peer) || peer->GetPid(pid) != 0)
        return -1;
    return pid;
}

TEST_F(DesktopLaunchTest, LaunchConnectAndKill)
{
    auto helper = MakeHelper();
    LaunchSystemInDesktopCmdDef def = Definition();
    def.SetIsNg(true);
    def.SetIsInOPV(true);
    const Args extra{"two words", "\"quoted\""};
    AString error;
    ASSERT_TRUE(helper->LaunchDesktop(error, def, QBDefs::kExclusivitySingleUser, true, &extra)) << error;
    const int launched = helper->GetLaunchedProcessID();
    ASSERT_GT(launched, 0);
    EXPECT_EQ(-1, helper->GetDesktopProcessID());

    // What the desktop received: the vector, each entry without one pair of
    // enclosing quotes, the parameters file in the host's directory.
    const auto argv = kclaunch::ReadLines(scratch.File("argv"));
    ASSERT_EQ(12u, argv.size());
    EXPECT_EQ(kcrt::BinDir() + "dr_launch_desktop", argv[0]);
    EXPECT_EQ("-qbdatainteg", argv[1]);
    EXPECT_EQ(0u, argv[2].rfind(tempDir + "/", 0)) << argv[2];
    const std::vector<std::string> rest(argv.begin() + 3, argv.end());
    EXPECT_EQ((std::vector<std::string>{"-ng", "-opv", "-opvInstallPath", "opv-ELECTRONICS_IN_OPV_INSTALL_DIR",
                                        "-opvRegistryPath", "opv-ELECTRONICS_IN_OPV_REGISTRY_DIR", "-singleuser",
                                        "two words", "quoted"}),
              rest);
    // Read once and deleted.
    EXPECT_FALSE(Exists(argv[2]));
    EXPECT_EQ(0u, FilesIn(tempDir));

    IKestroCOMUnknown* desktop = helper->ConnectToDesktopObject(error);
    ASSERT_NE(nullptr, desktop) << error;
    EXPECT_EQ(launched, helper->GetDesktopProcessID());
    EXPECT_EQ(launched, PidThrough(desktop));
    const int handle = helper->GetDesktopHandle();
    EXPECT_EQ(launched, KstrGetProcessId(handle));
    KstrCloseHandle(handle);
    IKestroCOMUnknown* background = helper->ConnectToDesktopBgObject(error);
    ASSERT_NE(nullptr, background) << error;
    EXPECT_EQ(launched, PidThrough(background));
    KestroCOM::ReleaseInstance(desktop);
    KestroCOM::ReleaseInstance(background);

    // Any block the desktop hands out connects the same way.
    CQBToDesktopConnectionParameters params;
    ASSERT_TRUE(helper->GetConnParams(error, params));
    io::CBlock stub;
    params.GetDesktopStubBlock(stub);
    IKestroCOMUnknown* geometry = helper->ConnectToGeometryObject(error, stub);
    ASSERT_NE(nullptr, geometry) << error;
    EXPECT_EQ(launched, PidThrough(geometry));
    KestroCOM::ReleaseInstance(geometry);
    stub.FindBlock("Marshall")->SetText("FactoryIntID", "NoSuchFactory");
    EXPECT_EQ(nullptr, helper->ConnectToGeometryObject(error, stub));
    EXPECT_EQ("Creating a connection to Geometry failed: unmarshall failure", error);

    // After the launch sequence the lock file is the source.
    helper->ClearConnectionParamsCache();
    desktop = helper->ConnectToDesktopObject(error);
    ASSERT_NE(nullptr, desktop) << error;
    KestroCOM::ReleaseInstance(desktop);

    ASSERT_TRUE(Exists(project + ".lock"));
    ASSERT_TRUE(Exists(project + ".auto"));
    ASSERT_TRUE(helper->KillDesktop(error)) << error;
    EXPECT_TRUE(kclaunch::WaitGone(launched));
    EXPECT_FALSE(Exists(project + ".lock"));
    EXPECT_FALSE(Exists(project + ".auto"));
    EXPECT_EQ(nullptr, helper->ConnectToDesktopObject(error));
    EXPECT_EQ("Desktop exited, connection can't be established", error);
}

// The typed connections: the desktop's own interfaces from the test desktop
// that serves them, and a refusal with the object given back from one that
// serves something else.
TEST_F(DesktopLaunchTest, ConnectionsToTheDesktopsInterfaces)
{
    setenv("DR_DESKTOP_STOP", scratch.File("stop").c_str(), 1);
    auto helper = MakeHelper();
    LaunchSystemInDesktopCmdDef def(kcrt::BinDir() + "dr_test_desktop", project, false, false);
    AString error;
    ASSERT_TRUE(helper->LaunchDesktop(error, def, QBDefs::kExclusivityShared, true, nullptr)) << error;
    IDesktopInterfaceForQB* desktop = helper->ConnectToDesktopInterface(error);
    ASSERT_NE(nullptr, desktop) << error;
    EXPECT_EQ(1, desktop->GetInterfaceID());
    IDesktopBackgroundObj* background = helper->ConnectToDesktopBgObj(error);
    ASSERT_NE(nullptr, background) << error;
    EXPECT_EQ(2, background->GetInterfaceID());
    EXPECT_EQ(helper->GetLaunchedProcessID(), helper->GetDesktopProcessID());
    KestroCOM::ReleaseInstance(desktop);
    KestroCOM::ReleaseInstance(background);
    EXPECT_TRUE(helper->KillDesktop(error));
    unsetenv("DR_DESKTOP_STOP");

    auto other = MakeHelper();
    ASSERT_TRUE(other->LaunchDesktop(error, Definition(), QBDefs::kExclusivityShared, true, nullptr)) << error;
    AssertCapture asserts;
    EXPECT_EQ(nullptr, other->ConnectToDesktopInterface(error));
    EXPECT_EQ("Creating a connection to Desktop failed: unmarshall failure", error);
    EXPECT_EQ(nullptr, other->ConnectToDesktopBgObj(error));
    EXPECT_EQ((std::vector<std::string>{"idesktop", "idesktopBackgroundObj"}), asserts.Reports());
    EXPECT_TRUE(other->KillDesktop(error));
}

struct FailureCase {
    const char* mode;
    const char* error;  // %s: the log file's name
    int paramsWaitSeconds;
    double minSeconds, maxSeconds;
};

// Each failing desktop ends up killed, the parameters file deleted, and the
// text names the project's log file.
TEST_F(DesktopLaunchTest, DesktopsThatGiveNoParametersAreKilled)
{
    // The most each may take sits far below the fault's time: a killed
    // desktop that stays is waited for 10 s more (13 s and 15 s at least),
    // and a desktop's end that goes unnoticed leaves the wait to its 30 s.
    const FailureCase cases[] = {
        // Long enough for a slow start (sanitizers, a busy machine) to be
        // recorded before the kill.
        {"noparams", "Cannot find connection parameter file. Check log file: %s", 3, 3.0, 10.0},
        {"exit", "Cannot find connection parameter file. Check log file: %s", 30, 0.0, 10.0},
        // Five reads a second apart once the desktop has started, which a
        // loaded sanitizer build may take seconds to.
        {"garbled", "Unable to read desktop connection parameters from file. Desktop killed. Check log file: %s", 30,
         5.0, 13.0},
    };
    for (const FailureCase& c : cases) {
        setenv("DR_DESKTOP_MODE", c.mode, 1);
        unsetenv("DR_DESKTOP_LOCK");
        auto helper = MakeHelper(c.paramsWaitSeconds);
        AString error;
        AssertCapture asserts;
        CMonitor clock;
        clock.Start();
        EXPECT_FALSE(helper->LaunchDesktop(error, Definition(), QBDefs::kExclusivityShared, true, nullptr)) << c.mode;
        const double seconds = clock.ElapsedMilliseconds() / 1000.0;
        EXPECT_GE(seconds, c.minSeconds) << c.mode;
        EXPECT_LE(seconds, c.maxSeconds) << c.mode;
        EXPECT_EQ(AString::Formatted(c.error, "a.log"), error) << c.mode;
        const auto argv = kclaunch::ReadLines(scratch.File("argv"));
        ASSERT_GE(argv.size(), 3u);
        EXPECT_FALSE(Exists(argv[2])) << c.mode;
        EXPECT_EQ(0u, FilesIn(tempDir)) << c.mode;
        // The desktop wrote its autosave file after the launch: it was its own.
        EXPECT_FALSE(Exists(project + ".auto")) << c.mode;
        const auto pid = kclaunch::ReadLines(scratch.File("argv.pid"));
        ASSERT_EQ(1u, pid.size());
        EXPECT_TRUE(kclaunch::WaitGone(std::atoi(pid[0].c_str()), 2000)) << c.mode;
        EXPECT_EQ(-1, helper->GetDesktopHandle());
        EXPECT_EQ(-1, helper->GetLaunchedProcessID());
        unlink(scratch.File("argv").c_str());
    }
}

TEST_F(DesktopLaunchTest, UnreachableDesktopsAreRefusedAndStillEnded)
{
    struct Case {
        const char* mode;
        const char* error;
    } cases[] = {
        {"wrongpid", "Creating a connection to Desktop failed: invalid Desktop handle"},
        {"deadport", "Creating a connection to Desktop failed: unmarshall failure"},
    };
    for (const Case& c : cases) {
        setenv("DR_DESKTOP_MODE", c.mode, 1);
        auto helper = MakeHelper();
        AString error;
        ASSERT_TRUE(helper->LaunchDesktop(error, Definition(), QBDefs::kExclusivityShared, true, nullptr)) << error;
        const int launched = helper->GetLaunchedProcessID();
        EXPECT_EQ(nullptr, helper->ConnectToDesktopObject(error)) << c.mode;
        EXPECT_EQ(c.error, error) << c.mode;
        EXPECT_EQ(-1, helper->GetDesktopProcessID());
        // The process it started is known even though no proxy gave its pid.
        ASSERT_TRUE(helper->KillDesktop(error)) << c.mode << ": " << error;
        EXPECT_TRUE(kclaunch::WaitGone(launched)) << c.mode;
        // A lock file that names another process is not this desktop's.
        EXPECT_EQ(AString(c.mode) == "wrongpid", Exists(project + ".lock")) << c.mode;
        unlink((project + ".lock").c_str());
    }
}

void CopyLockWithPid(const AString& from, const AString& to, int pid)
{
    io::CToken_istream in(from, 1);
    io::CBlock block;
    ASSERT_TRUE(in.ReadBlock(block));
    block.SetInt("DesktopProcessID", pid);
    io::CToken_ostream out(to, io::CToken_ostream::kReplace);
    out << block;
    ASSERT_TRUE(out.Close());
}

// A lock file is accepted only when the process it names is this user's
// and answers at the other end of the connection.
TEST_F(DesktopLaunchTest, ForgedLockFilesAreRefused)
{
    auto owner = MakeHelper();
    AString error;
    ASSERT_TRUE(owner->LaunchDesktop(error, Definition(), QBDefs::kExclusivityShared, true, nullptr)) << error;
    const int desktopPid = owner->GetLaunchedProcessID();
    Sleeper bystander;
    ASSERT_GT(bystander.pid, 0);

    const AString other = scratch.File("b.tvex");
    struct Case {
        const char* name;
        int pid;
        bool accepted;
    } cases[] = {{"init", 1, false}, {"a process of ours that does not listen", bystander.pid, false},
                 {"this test itself", static_cast<int>(getpid()), false}, {"the desktop", desktopPid, true}};
    for (const Case& c : cases) {
        CopyLockWithPid(project + ".lock", other + ".lock", c.pid);
        CDesktopConnectionHelper reader(other);
        for (int variant = 0; variant < 2; ++variant) {
            error.clear();
            IKestroCOMUnknown* object =
                variant == 0 ? reader.ConnectToDesktopObject(error) : reader.ConnectToDesktopBgObject(error);
            EXPECT_EQ(c.accepted, object != nullptr) << c.name;
            if (object) {
                EXPECT_EQ(desktopPid, PidThrough(object));
                KestroCOM::ReleaseInstance(object);
            } else {
                EXPECT_EQ("Creating a connection to Desktop failed: invalid Desktop handle", error) << c.name;
                EXPECT_EQ(-1, reader.GetDesktopProcessID());
            }
        }
    }
    EXPECT_TRUE(Running(bystander.pid));
    EXPECT_TRUE(owner->KillDesktop(error));
}

// A desktop of another user is refused even though it answers there.
TEST_F(DesktopLaunchTest, AnotherUsersDesktopIsRefused)
{
    if (geteuid() != 0)
        GTEST_SKIP() << "needs root to start a process as another user";
    const AString shared = scratch.File("shared");
    ASSERT_EQ(0, mkdir(shared.c_str(), 0777));
    ASSERT_EQ(0, chmod(shared.c_str(), 0777));
    ASSERT_EQ(0, chmod(scratch.path.c_str(), 0755));
    const AString other = shared + "/b.tvex";
    KstrProcessOptions options;
    options.args = {kcrt::BinDir() + "dr_launch_desktop", "-qbdatainteg", shared + "/params"};
    options.envAdd = {"DR_DESKTOP_LOCK=" + other + ".lock", "DR_DESKTOP_ARGV_FILE", "DR_DESKTOP_AUTOSAVE",
                      "DR_DESKTOP_LIFETIME=30"};
    options.uid = 65534;
    options.gid = 65534;
    KstrHandle handle = INVALID_HANDLE;
    int pid = -1;
    ASSERT_EQ(0, KstrStartProcess(options, &handle, &pid));
    ASSERT_TRUE(kcrt::WaitFor([&] { return Exists(other + ".lock"); }, 10000));
    usleep(100000);  // the record is complete once renamed into place

    CDesktopConnectionHelper reader(other);
    AString error;
    EXPECT_EQ(nullptr, reader.ConnectToDesktopObject(error));
    EXPECT_EQ("Creating a connection to Desktop failed: invalid Desktop handle", error);
    KstrTerminateProcessTree(handle);
    KstrCloseHandle(handle);
}

// Killing a desktop deletes the lock file only while it names that desktop,
// and the autosave file only when that desktop wrote it.
TEST_F(DesktopLaunchTest, KillDeletesOnlyTheEndedDesktopsFiles)
{
    CDesktopConnectionHelper helper(project);
    AString error;
    EXPECT_FALSE(helper.KillDesktop(error));
    EXPECT_EQ("Failed to kill Desktop; Desktop process undefined", error);
    EXPECT_FALSE(helper.KillDesktop(error, INVALID_HANDLE));

    CQBToDesktopConnectionParameters params;
    struct Case {
        const char* name;
        bool lockNamesVictim;
        bool removed;
    } cases[] = {{"another desktop's files", false, false}, {"its own files", true, true}};
    for (const Case& c : cases) {
        Sleeper victim;
        Sleeper other;
        params.SetDesktopProcessID(c.lockNamesVictim ? victim.pid : other.pid);
        io::CBlock b(params.GetItemName());
        params.Write(b);
        {
            io::CToken_ostream out(project + ".lock", io::CToken_ostream::kReplace);
            out << b;
        }
        std::ofstream(project + ".auto") << "autosave";
        ASSERT_TRUE(helper.KillDesktop(error, victim.handle)) << error;
        EXPECT_TRUE(kclaunch::WaitGone(victim.pid)) << c.name;
        EXPECT_TRUE(Running(other.pid)) << c.name;
        EXPECT_EQ(!c.removed, Exists(project + ".lock")) << c.name;
        EXPECT_EQ(!c.removed, Exists(project + ".auto")) << c.name;
        EXPECT_TRUE(helper.HasDesktopExited());
    }
}

TEST_F(DesktopLaunchTest, WaitForFileCreation)
{
    CDesktopConnectionHelper helper(project);
    const LongFileName file(scratch.File("params"));
    AString error;
    {
        // An empty file is a reservation, not the desktop's parameters.
        Sleeper running;
        std::ofstream(file.FilePath()).flush();
        CMonitor clock;
        clock.Start();
        EXPECT_FALSE(helper.WaitForFileCreation(error, 1, running.handle, file));
        EXPECT_GE(clock.ElapsedMilliseconds(), 1000);
        EXPECT_EQ("File " + file.GetOriginalName() + " is not created: waited for 0 minute for file creation", error);
        std::thread writer([&] {
            usleep(200000);
            std::ofstream(file.FilePath()) << "x";
        });
        error.clear();
        EXPECT_TRUE(helper.WaitForFileCreation(error, 5, running.handle, file));
        EXPECT_TRUE(error.empty());
        writer.join();
    }
    {
        // A process that ends stops the wait at the next poll, without a text;
        // an end that goes unnoticed leaves it to its 30 s.
        unlink(file.FilePath().c_str());
        const Args args{"/bin/true"};
        KstrHandle handle = INVALID_HANDLE;
        ASSERT_EQ(0, KstrCreateProcess(AString(), args.data(), 1, &handle, nullptr, AString(), -1, -1, -1, 0, true,
                                       true, true, -1));
        CMonitor clock;
        clock.Start();
        EXPECT_FALSE(helper.WaitForFileCreation(error, 30, handle, file));
        EXPECT_LT(clock.ElapsedMilliseconds(), 10000);
        EXPECT_TRUE(error.empty());
        KstrCloseHandle(handle);
    }
}

TEST(DesktopExitWatch, SetsTheExitEventOrEndsWithTheAnalysis)
{
    for (bool analysisDone : {false, true}) {
        Sleeper desktop;
        const KstrHandle done = KstrCreateEvent(true, false);
        const KstrHandle exited = KstrCreateEvent(true, false);
        CheckDesktopExitThreadCBData data(done, desktop.handle, exited);
        std::thread watch([&] { CheckDesktopExitThreadCBData::CheckDesktopExitThread(&data); });
        usleep(50000);
        EXPECT_EQ(KSTR_WAIT_TIMEOUT, KstrWaitForSingleObject(exited, 0));
        if (analysisDone)
            KstrSetEvent(done);
        else
            KstrTerminateProcessTree(desktop.handle);
        watch.join();
        EXPECT_EQ(analysisDone ? KSTR_WAIT_TIMEOUT : KSTR_WAIT_OBJECT_0, KstrWaitForSingleObject(exited, 0));
        KstrCloseHandle(done);
        KstrCloseHandle(exited);
    }
    AssertCapture asserts;
    EXPECT_EQ(nullptr, CheckDesktopExitThreadCBData::CheckDesktopExitThread(nullptr));
    EXPECT_EQ(1u, asserts.Count());
}

}  // namespace
