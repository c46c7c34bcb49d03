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
    ITestService* Connect(Child& server, IKestroCOMUnknown** unk)
    {
        io::CBlock reference;
        const AString line = server.ReadLine();
        if (!reference.Unpack(line)) {
            ADD_FAILURE() << "server said: " << line;
            return nullptr;
        }
        *unk = nullptr;
        EXPECT_EQ(0, KestroCOM::UnMarshallBlockToInterface(unk, reference));
        ITestService* service = nullptr;
        if (!*unk || !(*unk)->GetInterfaceForEdit(&service))
            return nullptr;
        EXPECT_EQ(0, (*unk)->AddRef());
        return service;
    }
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

} // namespace
