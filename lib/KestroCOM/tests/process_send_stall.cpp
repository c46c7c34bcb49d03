// A peer that stops reading must only hold up the calls made to it: calls to
// another engine go on while a write to the stalled one is blocked.
#include <gtest/gtest.h>

#include <signal.h>

#include <atomic>
#include <chrono>
#include <thread>

#include "../../../tests/TestSupport.h"
#include "KestroCOMHelper.h"
#include "RuntimeTestSupport.h"
#include "TestService.h"

namespace {

using kcrt::Child;
using Clock = std::chrono::steady_clock;

struct Engine {
    Child child;
    IKestroCOMUnknown* unk = nullptr;
    ITestService* service = nullptr;

    bool Connect()
    {
        if (!child.Start("kc_test_server"))
            return false;
        io::CBlock reference;
        if (!reference.Unpack(child.ReadLine()))
            return false;
        if (KestroCOM::UnMarshallBlockToInterface(&unk, reference) != 0 || !unk->GetInterfaceForEdit(&service))
            return false;
        return unk->AddRef() == 0;
    }
};

class SendStallTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        kcrt::SetUpRuntimeProcess();
        const int r = KestroCOM::CoInitialize();
        ASSERT_TRUE(r == 0 || r == -30) << r;
    }
    void TearDown() override { EXPECT_EQ(0, KestroCOM::CoFinalize()); }
};

TEST_F(SendStallTest, StalledEngineDelaysNoCallToAnotherEngine)
{
    Engine stalled, other;
    ASSERT_TRUE(stalled.Connect());
    ASSERT_TRUE(other.Connect());
    int sum = 0;
    ASSERT_EQ(0, stalled.service->Add(1, 1, sum));

    // Stopped, the engine reads nothing: a payload far larger than both
    // socket buffers blocks its writer until the engine runs again.
    ASSERT_EQ(0, kill(stalled.child.pid, SIGSTOP));
    const AString big(16u << 20, 'q');
    std::atomic<bool> bigDone{false};
    std::atomic<int> bigResult{-1};
    AString bigOut;
    std::thread writer([&] {
        bigResult = stalled.service->Echo(big, bigOut);
        bigDone = true;
    });
    // Whatever fails below, the engine runs again and the writer ends.
    struct Resume {
        int pid;
        std::thread& writer;
        ~Resume()
        {
            kill(pid, SIGCONT);
            if (writer.joinable())
                writer.join();
        }
    } resume{stalled.child.pid, writer};
    // The writer is inside its write once the socket buffers are full.
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    ASSERT_FALSE(bigDone.load());

    const auto start = Clock::now();
    for (int i = 0; i < 20; ++i) {
        ASSERT_EQ(0, other.service->Add(i, 1, sum));
        EXPECT_EQ(i + 1, sum);
    }
    AString echoed;
    EXPECT_EQ(0, other.service->Echo("still served", echoed));
    EXPECT_EQ("still served", echoed);
    EXPECT_LT(Clock::now() - start, std::chrono::seconds(5));
    EXPECT_FALSE(bigDone.load());

    ASSERT_EQ(0, kill(stalled.child.pid, SIGCONT));
    writer.join();
    EXPECT_EQ(0, bigResult.load());
    EXPECT_EQ(big.size(), bigOut.size());
    EXPECT_TRUE(bigOut == big);

    EXPECT_EQ(0, KestroCOM::ReleaseInstance(stalled.unk));
    EXPECT_EQ(0, KestroCOM::ReleaseInstance(other.unk));
    EXPECT_EQ(0, stalled.child.Wait(15000));
    EXPECT_EQ(0, other.child.Wait(15000));
}

}  // namespace
