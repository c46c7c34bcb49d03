// Lifetimes inside one process: the router never calls a user that has been
// unregistered (and so may be destroyed), and a finalised factory releases
// each of its stubs' references exactly once.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <thread>

#include "../../../tests/TestSupport.h"
#include "InterProcessCommunicationManager.h"
#include "KestroCOMHelper.h"
#include "KestroCOMObject.h"
#include "RuntimeTestSupport.h"
#include "TestService.h"

namespace {

// A connection user whose error handler runs what the test gives it.
class ScriptedUser : public IConnectionUser {
public:
    std::function<void()> onError;
    std::atomic<int> calls{0};
    int EventHandler(CommMessage* message, int, int error) override
    {
        if (message) {
            message->FreePayload();
            delete message;
        }
        ++calls;
        if (error != 0 && onError)
            onError();
        return 0;
    }
};

class RouterDispatchTest : public ::testing::Test {
protected:
    static constexpr int kConn = 90001;
    static constexpr int kUser = 90002;
    void SetUp() override { router = InterProcessCommunicationManager::GetCommunicationManager(); }
    void TearDown() override
    {
        // The fake connection has no manager: letting go of it is reported.
        AssertCapture ignored;
        router->ReportConnectionNotInUse(kConn, kUser);
        InterProcessCommunicationManager::DestroyCommunicationManager();
    }
    InterProcessCommunicationManager* router = nullptr;
};

TEST_F(RouterDispatchTest, UnregisterWaitsForAnErrorReportInFlightOnAnotherThread)
{
    ScriptedUser user;
    std::promise<void> entered, proceed;
    std::shared_future<void> go = proceed.get_future().share();
    std::atomic<bool> handlerDone{false};
    user.onError = [&] {
        entered.set_value();
        go.wait();
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
        handlerDone = true;
    };
    router->RegisterEventHandler(kUser, &user, 1);
    router->ReportConnectionInUse(kConn, kUser);

    std::thread io([&] { router->ReceivedConnectionError(1, kConn, false); });
    entered.get_future().wait();
    std::atomic<bool> unregistered{false};
    bool doneWhenUnregistered = false;
    std::thread releaser([&] {
        router->UnRegisterEventHandler(kUser, 3);
        doneWhenUnregistered = handlerDone.load();
        unregistered = true;
    });
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    EXPECT_FALSE(unregistered.load());  // the user is still being called
    proceed.set_value();
    releaser.join();
    io.join();
    EXPECT_TRUE(doneWhenUnregistered);
    EXPECT_EQ(1, user.calls.load());
}

TEST_F(RouterDispatchTest, UnregisterFromInsideItsOwnReportDoesNotWaitForItself)
{
    ScriptedUser user;
    user.onError = [&] { router->UnRegisterEventHandler(kUser, 3); };
    router->RegisterEventHandler(kUser, &user, 1);
    router->ReportConnectionInUse(kConn, kUser);
    auto done = std::async(std::launch::async, [&] { return router->ReceivedConnectionError(1, kConn, false); });
    ASSERT_EQ(std::future_status::ready, done.wait_for(std::chrono::seconds(10)));
    EXPECT_EQ(0, done.get());
    EXPECT_EQ(1, user.calls.load());
}

TEST_F(RouterDispatchTest, UserThatLetGoOfTheConnectionIsNotReportedTo)
{
    // Two references on the connection: the first report makes the user let
    // go of both and unregister, so the second is not delivered (it is gone).
    ScriptedUser user;
    router->RegisterEventHandler(kUser, &user, 1);
    router->ReportConnectionInUse(kConn, kUser);
    router->ReportConnectionInUse(kConn, kUser);
    router->ReportConnectionInUse(kConn, kUser + 1);  // keeps the connection known
    user.onError = [&] {
        router->ReportConnectionNotInUse(kConn, kUser);
        router->ReportConnectionNotInUse(kConn, kUser);
        router->UnRegisterEventHandler(kUser, 3);
    };
    AssertCapture asserts;
    EXPECT_EQ(0, router->ReceivedConnectionError(1, kConn, false));
    EXPECT_EQ(1, user.calls.load());
    // kUser + 1 never registered a handler: that one is a real fault.
    EXPECT_EQ(1u, asserts.Count());
    router->ReportConnectionInUse(kConn, kUser);  // for TearDown
    AssertCapture ignored;
    router->ReportConnectionNotInUse(kConn, kUser + 1);
}

// CoFinalize releases what the factories still hold: every reference of a
// stub once, and a stub nobody holds once, never below a count of 0.
TEST(FactoryFinalRelease, ReleasesEveryStubReferenceExactlyOnce)
{
    kcrt::SetUpRuntimeProcess();
    for (int references : {0, 1, 3}) {
        const int r = KestroCOM::CoInitialize();
        ASSERT_TRUE(r == 0 || r == -30) << r;
        int instanceID = -1;
        {
            KestroMutexContext g(g_HelperLock);
            KestroCOMObject<TestServiceImpl>* object = nullptr;
            ASSERT_EQ(0, KestroCOMObject<TestServiceImpl>::CreateInstance(&object)) << references;
            for (int i = 0; i < references; ++i)
                object->AddRef();
            ASSERT_EQ(references, object->GetRefCount());
            instanceID = object->GetInstanceID();
        }
        LogCapture log;
        AssertCapture asserts;
        EXPECT_EQ(0, KestroCOM::CoFinalize()) << references;
        EXPECT_EQ(0u, log.Count("Invalid ref count")) << references;
        EXPECT_EQ(0u, asserts.Count()) << references;
        const AString releaseLine = AString::Formatted("instanceId %d received ReleaseInstance", instanceID);
        EXPECT_EQ(static_cast<size_t>(references == 0 ? 1 : references), log.Count(releaseLine)) << references;
        EXPECT_TRUE(log.Has(AString::Formatted("instanceId %d received ReleaseInstance. Refcount is 0 .", instanceID)))
            << references;
    }
}

} // namespace
