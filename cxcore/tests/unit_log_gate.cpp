// The logging gate callers ask before they build costly arguments, and the
// cached thread id that log lines and the runtime use.
#include <gtest/gtest.h>

#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <thread>

#include "../../tests/TestSupport.h"
#include "cxcore/Log.h"
#include "cxcore/OS.h"

namespace {

TEST(LogGateTest, WouldLogFollowsTheLevelAndATestSink)
{
    struct Case {
        int setLevel;
        bool sink;
        int lineLevel;
        bool expected;
    };
    const Case cases[] = {
        {0, false, 1, false}, {0, true, 1, true},  {0, true, 8, true},  {3, false, 3, true},
        {3, false, 4, false}, {3, false, 1, true}, {8, false, 8, true}, {7, false, 8, false},
    };
    for (auto const& c : cases) {
        LevelScope level(c.setLevel);
        // A null pointer stands for "no sink"; only the cases marked true construct a LogCapture.
        // Both it and the level scope end with each loop pass.
        std::unique_ptr<LogCapture> sink(c.sink ? new LogCapture : nullptr);
        EXPECT_EQ(c.expected, my_kes_debug_data.WouldLog(c.lineLevel))
            << "level " << c.setLevel << " sink " << c.sink << " line " << c.lineLevel;
    }
}

TEST(LogGateTest, GatedLinesBuildTheirArgumentsOnlyWhenTheyWouldBeWritten)
{
    // Counts the lambda's calls, so the test can see whether the macro evaluated its arguments at
    // all.
    int built = 0;
    auto argument = [&] {
        ++built;
        return "costly";
    };
    {
        LevelScope level(0);
        // At level 0 with no sink, level 5 is closed, so argument() must not run.
        VADUVAZO_IF_ON(5, "gated %s\n", argument());
        EXPECT_EQ(0, built);
    }
    {
        LevelScope level(0);
        LogCapture log;
        // A capture sink opens the same line: the argument is built exactly once, and the
        // formatted text is recorded at level 5.
        VADUVAZO_IF_ON(5, "gated %s\n", argument());
        EXPECT_EQ(1, built);
        EXPECT_EQ(5, log.LevelOf("gated costly"));
    }
}

// Asks the kernel directly for the calling thread's id, without any cache, to serve as the
// reference value.
int KernelThreadId()
{
    return static_cast<int>(syscall(SYS_gettid));
}

TEST(LogGateTest, ThreadIdIsTheKernelsInEveryThreadAndInAForkedChild)
{
    EXPECT_EQ(KernelThreadId(), KstrGetCurrentThreadId());
    // The second call goes through the cached value and must still match.
    EXPECT_EQ(KernelThreadId(), KstrGetCurrentThreadId());  // cached
    int other = 0, otherKernel = 0;
    // A second thread must get its own kernel id rather than the main thread's cached one.
    std::thread t([&] {
        other = KstrGetCurrentThreadId();
        otherKernel = KernelThreadId();
    });
    t.join();
    EXPECT_EQ(otherKernel, other);
    EXPECT_NE(KstrGetCurrentThreadId(), other);

    // The forking thread's cached id must not survive into the child.
    const pid_t child = fork();
    if (child == 0)
        _exit(KstrGetCurrentThreadId() == KernelThreadId() ? 0 : 1);
    ASSERT_GT(child, 0);
    int status = -1;
    ASSERT_EQ(child, waitpid(child, &status, 0));
    // WIFEXITED rules out a child that died by signal before WEXITSTATUS is read.
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(0, WEXITSTATUS(status));
}

} // namespace
