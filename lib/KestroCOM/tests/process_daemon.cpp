// The daemon base in a real daemon (kc_batch_daemon): detaching, the
// standard descriptors on /dev/null, signal routing and a clean stop.
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <string>

#include "BatchTestSupport.h"

using namespace batchtest;

namespace {

bool ProcessGone(int pid)
{
    if (kill(pid, 0) != 0)
        return true;
    // Reparented to an init that may not reap: a zombie has ended too.
    std::string stat = ReadFile("/proc/" + std::to_string(pid) + "/stat");
    size_t close = stat.rfind(')');
    return close != std::string::npos && close + 2 < stat.size() && stat[close + 2] == 'Z';
}

class DaemonProcess : public ::testing::Test {
protected:
    void TearDown() override
    {
        // Only the daemon this test started, and only if it is still there.
        if (m_pid > 0 && !ProcessGone(m_pid))
            kill(m_pid, SIGKILL);
    }
    TempDir m_dir;
    int m_pid = -1;
};

TEST_F(DaemonProcess, DetachesNullsStandardDescriptorsAndStopsOnSigterm)
{
    std::string dir = m_dir.Sub("d", 0755);
    // The launching process returns at once, with status 0.
    ASSERT_EQ(RunProgram({BinDir() + "/kc_batch_daemon", dir}), 0);
    ASSERT_TRUE(WaitForFile(dir + "/state.txt"));
    auto state = ParseRecord(ReadFile(dir + "/state.txt"));
    m_pid = std::stoi(Value(state, "pid"));
    ASSERT_GT(m_pid, 0);

    // A new session that it leads, no longer a child of the launcher.
    EXPECT_EQ(Value(state, "sid"), Value(state, "pid"));
    EXPECT_NE(Value(state, "ppid"), std::to_string(getpid()));
    for (const char* fd : {"fd0", "fd1", "fd2"})
        EXPECT_EQ(Value(state, fd), "/dev/null") << fd;
    // Descriptors opened afterwards never take 0, 1 or 2.
    EXPECT_GE(std::stoi(Value(state, "socket")), 3);
    EXPECT_GE(std::stoi(Value(state, "file")), 3);
    std::string pipes = Value(state, "pipe");
    ASSERT_FALSE(pipes.empty());
    EXPECT_GE(std::stoi(pipes.substr(0, pipes.find(','))), 3);
    // Stray output went to /dev/null, not into the scratch file.
    EXPECT_EQ(ReadFile(dir + "/scratch"), "");
    // File-creation mask 0: the scratch file has the mode it asked for.
    struct stat st;
    ASSERT_EQ(stat((dir + "/scratch").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0644u);

    ASSERT_EQ(kill(m_pid, SIGUSR1), 0);
    ASSERT_TRUE(WaitForFile(dir + "/signals.txt"));
    for (int i = 0; i < 500; ++i) {
        if (Value(ParseRecord(ReadFile(dir + "/signals.txt")), "usr1") == "1")
            break;
        usleep(10000);
    }
    ASSERT_EQ(kill(m_pid, SIGUSR2), 0);
    std::string usr2;
    for (int i = 0; i < 500; ++i) {
        usr2 = Value(ParseRecord(ReadFile(dir + "/signals.txt")), "usr2");
        if (usr2 == "1")
            break;
        usleep(10000);
    }
    EXPECT_EQ(usr2, "1");
    EXPECT_EQ(Value(ParseRecord(ReadFile(dir + "/signals.txt")), "usr1"), "1");
    EXPECT_FALSE(Exists(dir + "/stopped.txt"));

    ASSERT_EQ(kill(m_pid, SIGTERM), 0);
    EXPECT_TRUE(WaitForFile(dir + "/stopped.txt"));
    bool gone = false;
    for (int i = 0; i < 500 && !gone; ++i) {
        gone = ProcessGone(m_pid);
        if (!gone)
            usleep(10000);
    }
    EXPECT_TRUE(gone);
}

}  // namespace
