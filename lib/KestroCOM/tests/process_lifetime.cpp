// Object lifetimes against a peer process that dies or shuts down: a proxy
// released while the router still reports the lost connection to it, and a
// release that reaches a server while it finalises.
#include <gtest/gtest.h>

#include <signal.h>

#include <atomic>
#include <thread>

#include "../../../tests/TestSupport.h"
#include "KestroCOMHelper.h"
#include "RuntimeFixture.h"
#include "RuntimeTestSupport.h"
#include "TestService.h"

namespace {

using kcrt::Child;

class LifetimeProcessTest : public kcrt::RuntimeClientTest {
protected:
    ITestService* Connect(Child& server, IKestroCOMUnknown** unk) { return ConnectToOffered<ITestService>(server, unk); }
};

// Several threads wait in calls on one proxy; the server is killed and the
// proxy is released the moment the first waiter sees the transport error.
// The proxy is destroyed by the last waiter to leave, while the router may
// still be reporting the error to it: it must wait for that report to end.
TEST_F(LifetimeProcessTest, ProxyReleasedWhileTheConnectionErrorIsReportedToIt)
{
    AssertCapture asserts;
    for (int round = 0; round < 3; ++round) {
        Child server;
        ASSERT_TRUE(server.Start("kc_test_server"));
        IKestroCOMUnknown* unk = nullptr;
        ITestService* proxy = Connect(server, &unk);
        ASSERT_NE(nullptr, proxy);
        auto* base = dynamic_cast<KestroCOMProxyBase*>(unk);
        ASSERT_NE(nullptr, base);

        constexpr int kWaiters = 6;
        std::atomic<int> errors{0};
        std::atomic<bool> released{false};
        std::atomic<int> releaseResult{-100};
        std::vector<std::thread> waiters;
        for (int i = 0; i < kWaiters; ++i)
            waiters.emplace_back([&] {
                if (proxy->Sleep(60000) != KestroCOM::kErrTransport)
                    return;
                ++errors;
                if (!released.exchange(true))
                    releaseResult = KestroCOM::ReleaseInstance(unk);
            });
        ASSERT_TRUE(kcrt::WaitFor([&] { return base->GetOutstandingCallCount() == kWaiters; }, 20000)) << round;
        kill(server.pid, SIGKILL);
        for (auto& w : waiters)
            w.join();
        EXPECT_EQ(kWaiters, errors.load()) << round;
        EXPECT_EQ(0, releaseResult.load()) << round;
    }
    // A user that let go of the connection is not reported to, and no
    // handler is reported as missing. (The release made while calls run is
    // deferred, which the factory reports as "ret == KES_CLOSE".)
    size_t missing = 0;
    for (auto const& r : asserts.Reports())
        if (r == "iter != m_IDEventHandlersMap.end()")
            ++missing;
    EXPECT_EQ(0u, missing);
}

// The client drops its reference just as the server finalises: the release
// reaches the stub's worker while CoFinalize deletes the stub. The server
// must end cleanly every time, whichever comes first.
TEST_F(LifetimeProcessTest, ReleaseThatMeetsTheServersFinalizeDoesNotCrashIt)
{
    for (int delayUs : {0, 0, 100, 300, 1000, 0, 50, 2000}) {
        Child server;
        ASSERT_TRUE(server.Start("kc_test_server", {"finalize", AString::Formatted("%d", delayUs)}));
        IKestroCOMUnknown* unk = nullptr;
        ITestService* proxy = Connect(server, &unk);
        ASSERT_NE(nullptr, proxy);
        ASSERT_EQ("READY", server.ReadLine()) << delayUs;
        EXPECT_EQ(0, KestroCOM::ReleaseInstance(unk)) << delayUs;
        EXPECT_EQ(0, server.Wait(20000)) << delayUs;
    }
}

// The server shuts down while the client's call runs in its object: the
// object (and the thread model serving it) stays until that call returns,
// then leaves, and the server ends cleanly. The call's end meets the
// shut-down at several points; the client lets go as soon as it is answered,
// which ends the server's wait for it.
TEST_F(LifetimeProcessTest, FinalizeDuringACallKeepsTheObjectUntilTheCallReturns)
{
    for (int delayUs : {0, 200, 1000, 5000, 0}) {
        Child server;
        ASSERT_TRUE(server.Start("kc_test_server", {"finalize-in-call", AString::Formatted("%d", delayUs)}));
        IKestroCOMUnknown* unk = nullptr;
        ITestService* proxy = Connect(server, &unk);
        ASSERT_NE(nullptr, proxy);
        std::atomic<int> held{-100};
        std::thread caller([&] {
            held = proxy->Hold(1);
            KestroCOM::ReleaseInstance(unk);
        });
        EXPECT_EQ("READY", server.ReadLine()) << delayUs;
        EXPECT_EQ("GONE", server.ReadLine()) << delayUs;
        EXPECT_EQ(0, server.Wait(20000)) << delayUs;
        caller.join();
        // Answered unless the connection closed first.
        EXPECT_TRUE(held == 0 || held == KestroCOM::kErrTransport) << delayUs << ": " << held.load();
    }
}

} // namespace
