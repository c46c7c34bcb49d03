// Two threads of one host whose exports overlap against one desktop: every
// export connects its desktop proxies, takes the UI lock, calls and gives
// everything back, so the desktop sees the last reference over the shared
// connection go on one thread while the other thread connects or calls.
#include <gtest/gtest.h>

#include <cstdlib>
#include <string>

#include "ProjectExportsFixture.h"

namespace {

using drtest::Lines;

// Longest any one export may take: far above its time on a loaded 2-core
// sanitizer build, far below the fault's: a call caught in a closing
// connection sits out the 20 s end-of-file wait.
constexpr int kCallLimitMs = 10000;

class OverlappingExportsTest : public drtest::ProjectExportsTest {};

TEST_F(OverlappingExportsTest, TwoHostThreadsOverlappingTheirExportsLoseNoCall)
{
    constexpr int kCallsPerThread = 60;
    const std::string loc = Loc(project);
    Lines calls = {"barrier\t2"};
    for (int i = 0; i < kCallsPerThread; ++i)
        calls.push_back("timed\tunsaved\t" + loc);
    WriteLines(dir / "thread-a", calls);
    WriteLines(dir / "thread-b", calls);
    const Lines out = Run({"launchsystem\t" + Launch(project), "spawn\ta\t" + dir / "thread-a",
                           "spawn\tb\t" + dir / "thread-b", "join"});
    EXPECT_EQ(0, exitCode);
    EXPECT_TRUE(Has(out, "LaunchSystemInDesktop=1"));
    EXPECT_EQ(2u * kCallsPerThread,
              kclaunch::CountLines(out, "DoesDesktopProjectContainsUnsavedChanges=1 unsaved=false"));
    EXPECT_EQ(0u, kclaunch::CountPrefix(out, "DoesDesktopProjectContainsUnsavedChanges=0"));
    // No call waited for a connection's end.
    for (const std::string thread : {"a", "b"}) {
        SCOPED_TRACE(thread);
        const std::string prefix = "took " + thread + " unsaved=";
        int timed = 0;
        for (const std::string& l : out) {
            if (l.rfind(prefix, 0) != 0)
                continue;
            ++timed;
            EXPECT_LE(std::atoi(l.c_str() + prefix.size()), kCallLimitMs) << l;
        }
        EXPECT_EQ(kCallsPerThread, timed);
        EXPECT_EQ(Lines{}, Messages(out, 0, thread));
    }
    EXPECT_EQ(0u, LogCount("Failed to lock interface"));
    // The desktop answered every call, and every UI lock came back; the
    // two threads held it at the same time, so their exports did overlap.
    EXPECT_EQ(2u * kCallsPerThread, Requests(1, 18).size());
    EXPECT_EQ(0, LockCount());
    EXPECT_LE(1u, kclaunch::CountLines(Trace(), "state\tlocks\t2")) << "the exports never overlapped";
}

}  // namespace
