// Lifetimes across a server's shut-down, whose end-of-file handshake it
// waits out (20 s) while a client still holds the connection: a call that
// outlasts the shut-down, and clients that never send their end-of-file.
#include <gtest/gtest.h>

#include <unistd.h>

#include <atomic>
#include <memory>
#include <thread>
#include <vector>

#include "../../../tests/TestSupport.h"
#include "KestroCOMHelper.h"
#include "RuntimeFixture.h"
#include "RuntimeTestSupport.h"
#include "TestService.h"

namespace {

using kcrt::Child;

class LifetimeSlowTest : public kcrt::RuntimeClientTest {};

// The server's shut-down ends while the client's call still runs in its
// object (it waits out the client, which never lets go during the call): the
// object must still be there afterwards, and leave once the call returns.
TEST_F(LifetimeSlowTest, ACallThatOutlastsTheServersFinalizeStillFindsItsObject)
{
    Child server;
    ASSERT_TRUE(server.Start("kc_test_server", {"finalize-in-call", "-1"}));
    IKestroCOMUnknown* unk = nullptr;
    ITestService* proxy = ConnectToOffered<ITestService>(server, &unk);
    ASSERT_NE(nullptr, proxy);
    std::atomic<int> held{-100};
    std::thread caller([&] { held = proxy->Hold(1); });
    EXPECT_EQ("READY", server.ReadLine());
    EXPECT_EQ("GONE", server.ReadLine(90000));
    EXPECT_EQ(0, server.Wait(20000));
    caller.join();
    // The server closed the connection before the call could answer.
    EXPECT_EQ(KestroCOM::kErrTransport, held.load());
    KestroCOM::ReleaseInstance(unk);
}

// Several clients hold connections to a server that shuts down and send it
// no end-of-file: the server waits out each of them, but side by side, so
// its shut-down takes one such wait (20 s), not one per client.
TEST_F(LifetimeSlowTest, ServerShutDownWaitsForSilentClientsOnceNotOncePerClient)
{
    constexpr int kClients = 3;
    Child server;
    ASSERT_TRUE(server.Start("kc_test_server", {"finalize", "0", AString::Formatted("%d", kClients)}));
    const AString reference = server.ReadLine();
    ASSERT_FALSE(reference.empty());
    std::vector<std::unique_ptr<Child>> clients;
    for (int i = 0; i < kClients; ++i) {
        clients.emplace_back(new Child);
        ASSERT_TRUE(clients.back()->Start("kc_test_client", {"hold", reference, "1"}));
        ASSERT_EQ("HELD", clients.back()->ReadLine()) << i;
    }
    ASSERT_EQ("READY", server.ReadLine());
    // One wait is 20 s; one per client would be 60 s.
    EXPECT_EQ(0, server.Wait(40000));
}

}  // namespace
