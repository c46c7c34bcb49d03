// The analysis wait against a real process standing in for the desktop: the
// exit watch notices its end within the watch's period, a completion ends
// the wait while the process runs on, and one that came before the wait is
// not lost.
#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "../../../lib/KestroCOM/tests/RuntimeTestSupport.h"
#include "DesktopAnalysis.h"

namespace {

using Clock = std::chrono::steady_clock;

// Far above the exit watch's 10 ms polls on a loaded sanitizer build, far
// below the fault's time: a wait that misses the desktop's end or the
// completion runs until the stand-in's 60 s sleep ends.
constexpr long long kSoonMs = 10000;

long long MsSince(Clock::time_point start)
{
    return std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start).count();
}

class AnalysisWait : public ::testing::Test {
protected:
    void SetUp() override { ASSERT_TRUE(desktop.Start("/bin/sleep", {"60"})); }

    kcrt::Child desktop;
    CAnalysisCompletion completion;
};

TEST_F(AnalysisWait, TheDesktopsEndEndsTheWaitSoonAfter)
{
    completion.Reset();
    Clock::time_point killed;
    std::thread killer([&] {
        std::this_thread::sleep_for(std::chrono::milliseconds(150));
        killed = Clock::now();
        desktop.Kill();
    });
    const EAnalysisWaitResult r = WaitForAnalysisEnd(completion.GetDoneEvent(), desktop.handle);
    const long long afterKill = MsSince(killed);
    killer.join();
    EXPECT_EQ(EAnalysisWaitResult::kDesktopExited, r);
    EXPECT_LT(afterKill, kSoonMs);
    EXPECT_EQ(KSTR_WAIT_TIMEOUT, KstrWaitForSingleObject(completion.GetDoneEvent(), 0));
}

TEST_F(AnalysisWait, ACompletionEndsTheWaitAndIsResetAfterIt)
{
    completion.Reset();
    std::thread worker([&] {
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
        io::CBlock status("VXSetupAnalysisStatus");
        status.AddText("AnalysisStatus", "Success");
        completion.Complete(status);
    });
    EXPECT_EQ(EAnalysisWaitResult::kCompleted, WaitForAnalysisEnd(completion.GetDoneEvent(), desktop.handle));
    worker.join();
    EXPECT_EQ(KSTR_WAIT_TIMEOUT, KstrWaitForSingleObject(completion.GetDoneEvent(), 0));
    EXPECT_EQ(CVXSetupAnalysisStatus::kStatusAnalysisSuccess, completion.CopyStatus().GetAnalysisStatus());
    EXPECT_EQ(KSTR_WAIT_TIMEOUT, desktop.Wait(0));  // still running
}

TEST_F(AnalysisWait, ACompletionBeforeTheWaitIsStillSeen)
{
    completion.Reset();
    completion.Complete(io::CBlock("VXSetupAnalysisStatus"));
    const Clock::time_point start = Clock::now();
    EXPECT_EQ(EAnalysisWaitResult::kCompleted, WaitForAnalysisEnd(completion.GetDoneEvent(), desktop.handle));
    EXPECT_LT(MsSince(start), kSoonMs);
}

TEST_F(AnalysisWait, AnUnknownDoneEventFailsWithoutHanging)
{
    EXPECT_EQ(EAnalysisWaitResult::kWaitFailed, WaitForAnalysisEnd(INVALID_HANDLE, desktop.handle));
}

}  // namespace
