// The UI lock of a running desktop that refuses it: ten attempts two
// seconds apart, then one message.
#include <fcntl.h>

#include "ProjectExportsFixture.h"

using namespace drtest;

namespace {

// Fixture whose desktop is started outside the bridge, so the bridge finds it through the
// project's lock file rather than launching one itself.
class RefusingDesktopTest : public ProjectExportsTest {
protected:
    // Starts a desktop that holds the project (its lock file) the way a
    // user's desktop would, refusing UI lock requests as `refuse` says.
    int StartDesktop(const std::string& refuse)
    {
        KstrProcessOptions o;
        o.program = kcrt::BinDir() + "dr_test_desktop";
        o.args = {o.program, "-qbdatainteg", dir / "params"};
        // The refusal policy, a stop file and a trace file reach the desktop through its
        // environment.
        o.envAdd = {"DR_DESKTOP_LOCK_REFUSE=" + refuse, "DR_DESKTOP_STOP=" + dir / "stop",
                    "DR_DESKTOP_TRACE=" + dir / "trace"};
        o.stdoutFd = open("/dev/null", O_WRONLY);
        KstrHandle handle = INVALID_HANDLE;
        int pid = -1;
        const int started = KstrStartProcess(o, &handle, &pid);
        // The parent's /dev/null descriptor is closed once the start call returns, whether or not
        // it succeeded.
        close(o.stdoutFd);
        if (started != 0)
            return -1;
        // Only the pid is kept, in desktopPids.
        KstrCloseHandle(handle);
        desktopPids.push_back(pid);
        // Waits with a limit of 20000; if the params file is still empty after that, the start
        // counts as failed.
        if (!kcrt::WaitFor([&] { return !Read(dir / "params").empty(); }, 20000))
            return -1;
        // Copying the params into project + ".lock" marks the project as held by this desktop.
        std::ofstream(project + ".lock") << Read(dir / "params");
        return pid;
    }
};

}  // namespace

TEST_F(RefusingDesktopTest, ALockRefusedForTwentySecondsFailsTheOperationWithOneMessage)
{
    const int pid = StartDesktop("always");
    ASSERT_GT(pid, 0);
    std::chrono::steady_clock::time_point before, after;
    // The save is bracketed by two waitfile steps whose hooks record a time each, so after −
    // before covers the save alone.
    const Lines out = Run({"waitfile\t" + dir / "before", "save\t" + Loc(project), "waitfile\t" + dir / "after"}, {},
                          {{"before", [&] { before = std::chrono::steady_clock::now(); }},
                           {"after", [&] { after = std::chrono::steady_clock::now(); }}});
    EXPECT_TRUE(Has(out, "SaveDesktopProject=0"));
    const Lines messages = Messages(out, 0);
    ASSERT_EQ(1u, messages.size());
    EXPECT_EQ(0u, messages[0].rfind("Failed to lock interface", 0)) << messages[0];
    const double seconds = std::chrono::duration<double>(after - before).count();
    // Ten attempts two seconds apart give about 18 s, so 17 leaves slack below and 30 bounds it
    // above.
    EXPECT_GT(seconds, 17.0);
    EXPECT_LT(seconds, 30.0);
    EXPECT_EQ(10u, kclaunch::CountLines(Requests(2, 1), "LockDesktopContext"));
    EXPECT_EQ(10u, LogCount("Acquire Attempt# "));
    EXPECT_EQ(1u, LogCount("10 Acquire Attempts failed. Giving up after waiting"));
    EXPECT_TRUE(Requests(1, 9).empty()) << "no save without the lock";
    EXPECT_EQ("original\n", Read(project));
    EXPECT_TRUE(Alive(pid)) << "a desktop the bridge did not start is left alone";
}

TEST_F(RefusingDesktopTest, ALockGrantedAfterRefusalsLetsTheOperationRun)
{
    ASSERT_GT(StartDesktop("2"), 0);
    const Lines out = Run({"save\t" + Loc(project)});
    EXPECT_TRUE(Has(out, "SaveDesktopProject=1"));
    EXPECT_TRUE(Messages(out, 0).empty());
    EXPECT_EQ(1u, LogCount("Acquire Attempt# 2 Succeeded!"));
    EXPECT_EQ(1u, Requests(1, 9).size());
    // The granted lock is released once the save finishes.
    EXPECT_EQ(0, LockCount());
}
