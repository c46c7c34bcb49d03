// Lifetimes across a server's end-of-file handshake, which it waits out
// (20 s) while a client still uses the connection: a connection the server
// closed under a proxy of ours, and a call that outlasts the server's
// shut-down.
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

// A server closes a connection when the last reference taken over it is
// given back, even while a proxy of ours without a reference still uses it.
// Once that proxy has seen the connection fail, the next connection to the
// same object must be a new one, not the dead one kept for that proxy.
TEST_F(LifetimeSlowTest, ConnectionClosedByTheServerIsNotReusedForNewProxies)
{
    Child server;
    ASSERT_TRUE(server.Start("kc_test_server", {"keep"}));
    io::CBlock reference;
    const AString line = server.ReadLine();
    ASSERT_TRUE(reference.Unpack(line)) << line;
    auto connect = [&](IKestroCOMUnknown** unk, bool addRef) -> ITestService* {
        *unk = nullptr;
        EXPECT_EQ(0, KestroCOM::UnMarshallBlockToInterface(unk, reference));
        ITestService* service = nullptr;
        if (!*unk || !(*unk)->GetInterfaceForEdit(&service))
            return nullptr;
        if (addRef) {
            EXPECT_EQ(0, (*unk)->AddRef());
        }
        return service;
    };
    IKestroCOMUnknown* unreferencedUnk = nullptr;
    ITestService* unreferenced = connect(&unreferencedUnk, false);
    ASSERT_NE(nullptr, unreferenced);
    int sum = 0;
    ASSERT_EQ(0, unreferenced->Add(1, 2, sum));
    for (int round = 0; round < 3; ++round) {
        IKestroCOMUnknown* passingUnk = nullptr;
        ITestService* passing = connect(&passingUnk, true);
        ASSERT_NE(nullptr, passing) << round;
        EXPECT_EQ(0, passing->Add(round, 1, sum)) << round;
        EXPECT_EQ(round + 1, sum);
        EXPECT_EQ(0, KestroCOM::ReleaseInstance(passingUnk)) << round;
        if (round == 0) {
            // Wait until the close has reached us.
            int r = 0;
            for (int i = 0; i < 500 && (r = unreferenced->Add(0, 0, sum)) == 0; ++i)
                usleep(10000);
            ASSERT_EQ(-4, r);
        }
    }
    EXPECT_EQ(0, KestroCOM::ReleaseInstance(unreferencedUnk));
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
