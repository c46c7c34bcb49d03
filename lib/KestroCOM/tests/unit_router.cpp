// The router in one process: its own listener, connectors to it, and raw
// sockets for connections that nobody uses.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <atomic>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <thread>

#include "InterProcessCommunicationManager.h"
#include "OwnProcess.h"
#include "RuntimeTestSupport.h"
#include "SocketConnectionManager.h"
#include "TestSupport.h"
#include "TransportTestSupport.h"

namespace {

using kctest::ClosedWithin;
using kctest::ParamsFor;
using kctest::RawConnect;
using kctest::RawSend;
using kctest::Record;

// What must happen at once: far above its time on a loaded 2-core sanitizer
// build, far below the fault's, a stop that sits out the 20 s end-of-file
// wait (TransportSettings::eofWaitMs) or a stalled I/O thread.
constexpr auto kAtOnce = std::chrono::seconds(10);
constexpr int kAtOnceMs = 10000;

// The router and its listener use this process's one configuration
// manager: each test runs in a process of its own.
class router_test : public kctest::OwnProcessTest {
protected:
    void SetUpProcess() override
    {
        env.reset(new kctest::LoopbackRouter());
        ASSERT_TRUE(env->Ok());
        cfg = env->cfg;
        router = env->router;
        port = env->port;
    }
    void TearDownProcess() override { env.reset(); }
    SocketConnectionManager* Manager() { return env->Manager(); }

    std::unique_ptr<kctest::LoopbackRouter> env;
    kctest::LoopbackConfigManager* cfg = nullptr;
    InterProcessCommunicationManager* router = nullptr;
    AString port;
};

} // namespace

TEST_F(router_test, DeliversByTargetSharesConnectionsAndClosesOnLastRelease)
{
    InOwnProcess([&] {
        LogCapture log;
        kctest::RecordingUser s11, s12, c20, c21;
        router->RegisterEventHandler(11, &s11, 0);
        router->RegisterEventHandler(12, &s12, 0);
        router->RegisterEventHandler(20, &c20, 0);
        router->RegisterEventHandler(21, &c21, 0);
        ASSERT_EQ(router->StartCommunicationGivenParams(ParamsFor("127.0.0.1", port), 20, false), 0);
        ASSERT_EQ(router->StartCommunicationGivenParams(ParamsFor("127.0.0.1", port), 21, false), 0);
        const int conn = c20.Calls().at(0).connID;
        EXPECT_EQ(c21.Calls().at(0).connID, conn);
        EXPECT_EQ(Manager()->GetCreatorCount(), 2);  // the listener and one connector
        router->ReportConnectionInUse(conn, 20);
        router->ReportConnectionInUse(conn, 21);

        CommMessage a = Record(20, 11, 30, "to-11");
        CommMessage b = Record(20, 12, 31, "to-12");
        CommMessage lost = Record(20, 999, 32, "nobody");
        CommMessage c = Record(21, 11, 33, "again-11");
        ASSERT_EQ(router->SendCommMessage(&a, conn), 0);
        ASSERT_EQ(router->SendCommMessage(&b, conn), 0);
        ASSERT_TRUE(s11.WaitFor([](auto const& v) { return v.size() == 1; }, 5000));
        ASSERT_TRUE(s12.WaitFor([](auto const& v) { return v.size() == 1; }, 5000));
        // The accepting side's users report their use of the accepted connection.
        const int accepted = s11.Calls()[0].connID;
        EXPECT_EQ(s12.Calls()[0].connID, accepted);
        router->ReportConnectionInUse(accepted, 11);
        router->ReportConnectionInUse(accepted, 12);
        ASSERT_EQ(router->SendCommMessage(&lost, conn), 0);
        ASSERT_EQ(router->SendCommMessage(&c, conn), 0);
        ASSERT_TRUE(s11.WaitFor([](auto const& v) { return v.size() == 2; }, 5000));
        EXPECT_EQ(s11.Calls()[0].payload, "to-11");
        EXPECT_EQ(s11.Calls()[1].payload, "again-11");  // read on after the dropped record
        EXPECT_EQ(s12.Calls()[0].payload, "to-12");
        EXPECT_TRUE(log.Has("NO HANDLER for connID"));

        // Answer on the accepted side's connection id reaches the requester.
        CommMessage reply = Record(11, 20, 34, "back");
        ASSERT_EQ(router->SendCommMessage(&reply, s11.Calls()[0].connID), 0);
        ASSERT_TRUE(c20.WaitFor([](auto const& v) { return v.size() == 2; }, 5000));
        EXPECT_EQ(c20.Calls()[1].payload, "back");
        EXPECT_EQ(c21.MessageCount(), 0u);

        router->ReportConnectionNotInUse(conn, 20);
        EXPECT_TRUE(router->IsConnectionKnown(conn));
        auto t0 = std::chrono::steady_clock::now();
        router->ReportConnectionNotInUse(conn, 21);
        EXPECT_LT(std::chrono::steady_clock::now() - t0, kAtOnce);
        EXPECT_FALSE(router->IsConnectionKnown(conn));
        EXPECT_EQ(Manager()->GetCreatorCount(), 1);  // the connector went with it
        EXPECT_TRUE(log.Has("called with EOFREPLY for creator"));
        EXPECT_FALSE(log.Has("EOF wait TIMEOUT"));
        EXPECT_EQ(router->SendCommMessage(&a, conn), 1);
        // The accepting side got the EOF already: its stop does not wait.
        t0 = std::chrono::steady_clock::now();
        router->ReportConnectionNotInUse(accepted, 11);
        router->ReportConnectionNotInUse(accepted, 12);
        EXPECT_LT(std::chrono::steady_clock::now() - t0, kAtOnce);
        EXPECT_EQ(Manager()->GetConnectionCount(), 0);
        for (int id : {11, 12, 20, 21})
            router->UnRegisterEventHandler(id, 0);
    });
}

TEST_F(router_test, UseCountsNeedAsManyReleases)
{
    InOwnProcess([&] {
        kctest::RecordingUser u;
        router->RegisterEventHandler(40, &u, 0);
        ASSERT_EQ(router->StartCommunicationGivenParams(ParamsFor("127.0.0.1", port), 40, false), 0);
        const int conn = u.Calls().at(0).connID;
        router->ReportConnectionInUse(conn, 40);
        router->ReportConnectionInUse(conn, 40);
        EXPECT_EQ(router->GetConnectionUseCount(conn), 2);
        router->ReportConnectionNotInUse(conn, 40);
        EXPECT_TRUE(router->IsConnectionKnown(conn));
        router->ReportConnectionNotInUse(conn, 40);
        EXPECT_FALSE(router->IsConnectionKnown(conn));
        router->UnRegisterEventHandler(40, 0);
    });
}

TEST_F(router_test, StopFromInsideAReadCompletionDoesNotStallTheIOThread)
{
    InOwnProcess([&] {
        // Two raw connections share the listener's one I/O thread. The first
        // record on A makes its user return 3; nobody uses A, so the router
        // stops A from within A's read completion.
        kctest::RecordingUser stopper, other;
        stopper.onMessage = [](CommMessage*, int) { return 3; };
        router->RegisterEventHandler(50, &stopper, 0);
        router->RegisterEventHandler(51, &other, 0);
        int a = RawConnect(port);
        int b = RawConnect(port);
        auto t0 = std::chrono::steady_clock::now();
        RawSend(a, Record(1, 50, 60, "stop"));
        EXPECT_TRUE(ClosedWithin(a, kAtOnceMs));
        RawSend(b, Record(1, 51, 61, "still served"));
        ASSERT_TRUE(other.WaitFor([](auto const& v) { return v.size() == 1; }, kAtOnceMs));
        EXPECT_LT(std::chrono::steady_clock::now() - t0, kAtOnce);
        // A record for nobody on an unused connection stops that connection.
        RawSend(b, Record(1, 999, 62, "nobody"));
        EXPECT_TRUE(ClosedWithin(b, kAtOnceMs));
        close(a);
        close(b);
        Manager()->WaitForPendingStops();
        router->UnRegisterEventHandler(50, 0);
        router->UnRegisterEventHandler(51, 0);
    });
}

TEST(router_loopback_rewrite, BlocksNamingThisMachineUseTheLoopbackAddress)
{
    kctest::InOwnProcess([&] {
        ASSERT_NE(kctest::TestConfig(), nullptr);
        struct Case {
            const char* ip;
            std::vector<AString> vec;
            const char* env;  // RADARIRO_USE_LOOPBACK_FOR_LOCAL_SOLVE
            bool rewritten;
            const char* wantIP;
            std::vector<AString> wantVec;
        };
        const std::vector<Case> cases = {
            {"localhost", {"192.0.2.5"}, nullptr, true, "127.0.0.1", {"localhost", "192.0.2.5"}},
            {"192.0.2.5", {"127.0.0.1"}, nullptr, true, "127.0.0.1", {"192.0.2.5"}},
            {"192.0.2.5", {"198.51.100.7"}, nullptr, false, "192.0.2.5", {"198.51.100.7"}},
            {"localhost", {"192.0.2.5"}, "0", false, "localhost", {"192.0.2.5"}},
            {"localhost", {}, "", true, "127.0.0.1", {"localhost"}},
        };
        for (auto const& c : cases) {
            SCOPED_TRACE(c.ip);
            if (c.env)
                setenv("RADARIRO_USE_LOOPBACK_FOR_LOCAL_SOLVE", c.env, 1);
            else
                unsetenv("RADARIRO_USE_LOOPBACK_FOR_LOCAL_SOLVE");
            io::CBlock in("CommDetails");
            in.AddInt("TransportType", 1);
            in.AddText("IPAddress", c.ip);
            in.AddText("ListenPort", "1234");
            if (!c.vec.empty())
                in.AddTextVec("IPAddressVector", c.vec);
            io::CBlock out;
            EXPECT_EQ(InterProcessCommunicationManager::AddLoopbackAddressForLocalHost(in, out), c.rewritten);
            EXPECT_EQ(out.GetText("IPAddress"), c.wantIP);
            EXPECT_EQ(out.GetTextVec("IPAddressVector"), c.wantVec);
            EXPECT_EQ(out.GetText("ListenPort"), "1234");
        }
        unsetenv("RADARIRO_USE_LOOPBACK_FOR_LOCAL_SOLVE");
    });
}

TEST(router_start, BlockWithoutTcpTransportIsRefused)
{
    kctest::InOwnProcess([&] {
        auto* cfg = kctest::TestConfig();
        ASSERT_NE(cfg, nullptr);
        cfg->SetBlock(io::CBlock("CommDetails"));
        auto* router = InterProcessCommunicationManager::GetCommunicationManager();
        EXPECT_EQ(router->Intialize(kStartModeClient), -15);
        EXPECT_EQ(router->Intialize(kStartModeServer), 0);
        CommMessage m;
        AssertCapture asserts;
        EXPECT_EQ(router->SendCommMessage(&m, 12345), 1);
        EXPECT_EQ(asserts.Count(), 1u);
        InterProcessCommunicationManager::DestroyCommunicationManager();
    });
}

TEST_F(router_test, ReleaseFromInsideTheConnectorsOwnCompletionIsHandedOff)
{
    InOwnProcess([&] {
        // The requester releases its connection from within the handler that the
        // connector's I/O thread runs: the stop must neither wait there for the
        // EOF reply (which that thread would read) nor join that thread.
        LogCapture log;
        kctest::RecordingUser server, client;
        int conn = id::invalidID;
        std::atomic<bool> released{false};
        client.onMessage = [&](CommMessage*, int connID) {
            router->ReportConnectionNotInUse(connID, 70);
            released = true;
            return 0;
        };
        router->RegisterEventHandler(70, &client, 0);
        router->RegisterEventHandler(71, &server, 0);
        ASSERT_EQ(router->StartCommunicationGivenParams(ParamsFor("127.0.0.1", port), 70, false), 0);
        conn = client.Calls().at(0).connID;
        router->ReportConnectionInUse(conn, 70);
        CommMessage hello = Record(70, 71, 80, "hello");
        ASSERT_EQ(router->SendCommMessage(&hello, conn), 0);
        ASSERT_TRUE(server.WaitFor([](auto const& v) { return v.size() == 1; }, 5000));
        const int accepted = server.Calls()[0].connID;
        router->ReportConnectionInUse(accepted, 71);
        auto t0 = std::chrono::steady_clock::now();
        CommMessage reply = Record(71, 70, 81, "bye");
        ASSERT_EQ(router->SendCommMessage(&reply, accepted), 0);
        ASSERT_TRUE(client.WaitFor([](auto const& v) { return v.size() == 2; }, 5000));
        Manager()->WaitForPendingStops();
        EXPECT_LT(std::chrono::steady_clock::now() - t0, kAtOnce);
        EXPECT_TRUE(released);
        EXPECT_FALSE(router->IsConnectionKnown(conn));
        EXPECT_EQ(Manager()->GetCreatorCount(), 1);  // the connector is gone, the listener stays
        EXPECT_FALSE(log.Has("EOF wait TIMEOUT"));
        EXPECT_TRUE(log.Has("called with EOFREPLY for creator"));
        router->ReportConnectionNotInUse(accepted, 71);
        EXPECT_EQ(Manager()->GetConnectionCount(), 0);
        router->UnRegisterEventHandler(70, 0);
        router->UnRegisterEventHandler(71, 0);
    });
}

TEST_F(router_test, ListeningRequestsReuseTheRunningListener)
{
    InOwnProcess([&] {
        EXPECT_EQ(Manager()->GetCreatorCount(), 1);
        io::CBlock params("KestroCOM");
        EXPECT_EQ(router->StartCommunicationAndGetParams(params, "", 5), 0);
        const io::CBlock* details = params.FindBlock("CommDetails");
        ASSERT_NE(details, nullptr);
        EXPECT_EQ(details->GetText("ListenPort"), port);
        EXPECT_EQ(details->GetText("IPAddress"), "127.0.0.1");
        // Port "0" asks for any port: the existing listener on that address serves.
        io::CBlock anyPort("CommDetails");
        anyPort.AddInt("TransportType", 1);
        anyPort.AddText("IPAddress", "127.0.0.1");
        anyPort.AddText("ListenPort", "0");
        EXPECT_EQ(router->InitializeConnectionManager(anyPort, id::invalidID, true, false), 0);
        EXPECT_EQ(Manager()->GetCreatorCount(), 1);
    });
}

namespace {

// A peer that holds back its EOF replies until told: a connection to it
// whose last user has gone has begun its stop (the EOF is out) and has not
// finished it. It serves up to two connections, one after the other.
class SlowEOFPeer {
public:
    SlowEOFPeer()
    {
        m_Listen = socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t len = sizeof(a);
        m_Ok = bind(m_Listen, reinterpret_cast<sockaddr*>(&a), sizeof(a)) == 0 && listen(m_Listen, 8) == 0 &&
               getsockname(m_Listen, reinterpret_cast<sockaddr*>(&a), &len) == 0;
        m_Port = AString::Formatted("%d", ntohs(a.sin_port));
        m_Thread = std::thread([this] { Serve(); });
    }
    ~SlowEOFPeer()
    {
        Answer();
        m_Thread.join();
        close(m_Listen);
    }
    bool Ok() const { return m_Ok; }
    AString const& Port() const { return m_Port; }
    bool WaitForEOF(int ms)
    {
        std::unique_lock<std::mutex> g(m_Lock);
        return m_Cv.wait_for(g, std::chrono::milliseconds(ms), [&] { return m_EOFs > 0; });
    }
    void Answer()
    {
        std::lock_guard<std::mutex> g(m_Lock);
        m_Answer = true;
        m_Cv.notify_all();
    }

private:
    static bool Readable(int fd, int ms)
    {
        pollfd p{fd, POLLIN, 0};
        return poll(&p, 1, ms) == 1;
    }
    void Serve()
    {
        for (int served = 0; served < 2 && Readable(m_Listen, 5000); ++served) {
            const int fd = accept(m_Listen, nullptr, nullptr);
            if (fd < 0)
                return;
            unsigned char h[KestroCOM::kCommMessageHeaderSize];
            CommMessage m;
            while (Readable(fd, 10000) && recv(fd, h, sizeof h, MSG_WAITALL) == static_cast<ssize_t>(sizeof h)) {
                KestroCOM::DecodeCommMessageHeader(h, m);
                if (KestroCOM::IsEOFMessage(m))
                    break;
            }
            {
                std::unique_lock<std::mutex> g(m_Lock);
                ++m_EOFs;
                m_Cv.notify_all();
                m_Cv.wait_for(g, std::chrono::seconds(10), [&] { return m_Answer; });
            }
            KestroCOM::EncodeCommMessageHeader(KestroCOM::MakeTransportMessage(KestroCOM::kEOFReplyFunctionID), h);
            send(fd, h, sizeof h, MSG_NOSIGNAL);
            close(fd);
        }
    }

    int m_Listen = -1;
    bool m_Ok = false;
    AString m_Port;
    std::mutex m_Lock;
    std::condition_variable m_Cv;
    int m_EOFs = 0;
    bool m_Answer = false;
    std::thread m_Thread;
};

// A user whose connection completion runs `onReady` (with the connection id).
struct ReadyUser : IConnectionUser {
    std::function<void(int)> onReady;
    std::atomic<int> connID{id::invalidID};
    int EventHandler(CommMessage* message, int conn, int error) override
    {
        if (message) {
            message->FreePayload();
            delete message;
            return 0;
        }
        connID = conn;
        if (!error && onReady)
            onReady(conn);
        return 0;
    }
};

} // namespace

TEST_F(router_test, ARequesterNeverSharesAConnectionWhoseStopHasBegun)
{
    InOwnProcess([&] {
        SlowEOFPeer peer;
        ASSERT_TRUE(peer.Ok());
        kctest::RecordingUser first, second;
        router->RegisterEventHandler(60, &first, 0);
        router->RegisterEventHandler(61, &second, 0);
        ASSERT_EQ(0, router->StartCommunicationGivenParams(ParamsFor("127.0.0.1", peer.Port()), 60, false));
        const int conn = first.Calls().at(0).connID;
        router->ReportConnectionInUse(conn, 60);
        // The last user goes: the stop sends its EOF and waits for the reply.
        std::thread release([&] { router->ReportConnectionNotInUse(conn, 60); });
        ASSERT_TRUE(peer.WaitForEOF(5000));
        EXPECT_EQ(0, router->StartCommunicationGivenParams(ParamsFor("127.0.0.1", peer.Port()), 61, false));
        ASSERT_EQ(1u, second.Calls().size());
        const int other = second.Calls()[0].connID;
        EXPECT_EQ(0, second.Calls()[0].error);
        EXPECT_NE(conn, other) << "shared a connection that was being stopped";
        router->ReportConnectionInUse(other, 61);
        peer.Answer();
        release.join();
        EXPECT_FALSE(router->IsConnectionKnown(conn));
        EXPECT_TRUE(router->IsConnectionKnown(other));
        EXPECT_EQ(2, Manager()->GetCreatorCount());  // the listener and the new connector
        router->ReportConnectionNotInUse(other, 61);
        EXPECT_EQ(1, Manager()->GetCreatorCount());
        router->UnRegisterEventHandler(60, 0);
        router->UnRegisterEventHandler(61, 0);
    });
}

TEST_F(router_test, ARequesterCountsAsAUserFromTheMomentItSharesAConnection)
{
    InOwnProcess([&] {
        // The connection's only user lets go of it while the requester that
        // shares it is being told of it, before the requester reports its use.
        kctest::RecordingUser holder, server;
        ReadyUser sharer;
        router->RegisterEventHandler(62, &holder, 0);
        router->RegisterEventHandler(63, &sharer, 0);
        router->RegisterEventHandler(64, &server, 0);
        ASSERT_EQ(0, router->StartCommunicationGivenParams(ParamsFor("127.0.0.1", port), 62, false));
        const int conn = holder.Calls().at(0).connID;
        router->ReportConnectionInUse(conn, 62);
        sharer.onReady = [&](int connID) {
            router->ReportConnectionNotInUse(conn, 62);
            router->ReportConnectionInUse(connID, 63);
        };
        ASSERT_EQ(0, router->StartCommunicationGivenParams(ParamsFor("127.0.0.1", port), 63, false));
        EXPECT_EQ(conn, sharer.connID.load());
        EXPECT_TRUE(router->IsConnectionKnown(conn));
        CommMessage hello = Record(63, 64, 90, "still open");
        EXPECT_EQ(0, router->SendCommMessage(&hello, conn));
        EXPECT_TRUE(server.WaitFor([](auto const& v) { return v.size() == 1; }, 5000));
        router->ReportConnectionNotInUse(conn, 63);
        EXPECT_FALSE(router->IsConnectionKnown(conn));
        for (int id : {62, 63, 64})
            router->UnRegisterEventHandler(id, 0);
    });
}

TEST_F(router_test, AnAcceptedConnectionOutlivesItsLastUserWhileItsPeerStillUsesIt)
{
    InOwnProcess([&] {
        // The accepting side's users let go of the connection while the
        // connecting side still uses it: what the peer sends is still delivered
        // and answered, and the peer's EOF ends the connection.
        LogCapture log;
        kctest::RecordingUser client, server;
        router->RegisterEventHandler(65, &client, 0);
        router->RegisterEventHandler(66, &server, 0);
        ASSERT_EQ(0, router->StartCommunicationGivenParams(ParamsFor("127.0.0.1", port), 65, false));
        const int conn = client.Calls().at(0).connID;
        router->ReportConnectionInUse(conn, 65);
        CommMessage first = Record(65, 66, 90, "first");
        ASSERT_EQ(0, router->SendCommMessage(&first, conn));
        ASSERT_TRUE(server.WaitFor([](auto const& v) { return v.size() == 1; }, 5000));
        const int accepted = server.Calls()[0].connID;
        router->ReportConnectionInUse(accepted, 66);

        const auto t0 = std::chrono::steady_clock::now();
        router->ReportConnectionNotInUse(accepted, 66);
        const auto ms =
            std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - t0).count();
        EXPECT_LT(ms, kAtOnceMs) << "the release waited for the peer's EOF";
        EXPECT_TRUE(router->IsConnectionKnown(accepted));
        CommMessage second = Record(65, 66, 91, "second");
        ASSERT_EQ(0, router->SendCommMessage(&second, conn));
        ASSERT_TRUE(server.WaitFor([](auto const& v) { return v.size() == 2; }, 5000));
        EXPECT_EQ("second", server.Calls()[1].payload);
        // Taken back into use by the user the record reached, and answered.
        router->ReportConnectionInUse(accepted, 66);
        CommMessage answer = Record(66, 65, 92, "answer");
        EXPECT_EQ(0, router->SendCommMessage(&answer, accepted));
        EXPECT_TRUE(client.WaitFor([](auto const& v) { return v.size() == 2; }, 5000));
        router->ReportConnectionNotInUse(accepted, 66);
        EXPECT_TRUE(router->IsConnectionKnown(accepted));

        // The peer's last user goes: its EOF ends the accepting side as well.
        router->ReportConnectionNotInUse(conn, 65);
        EXPECT_TRUE(kcrt::WaitFor([&] { return !router->IsConnectionKnown(accepted); }, kAtOnceMs));
        // The router lets go of it before the I/O thread has its manager stop
        // it: no pending stop marks that moment, the count does.
        EXPECT_TRUE(kcrt::WaitFor([&] { return Manager()->GetConnectionCount() == 0; }, kAtOnceMs));
        EXPECT_FALSE(log.Has("EOF wait TIMEOUT"));
        router->UnRegisterEventHandler(65, 0);
        router->UnRegisterEventHandler(66, 0);
    });
}

TEST_F(router_test, AShutDownMeetingAConnectionItsIOThreadEndsStopsItOnce)
{
    InOwnProcess([&] {
        // The peer's EOF ends an accepted connection nobody uses: its I/O
        // thread is held after the router has let go of it and before its
        // manager stops it, until the shut-down has stopped (or taken) it.
        AssertCapture asserts;
        kctest::RecordingUser client, server;
        router->RegisterEventHandler(67, &client, 0);
        router->RegisterEventHandler(68, &server, 0);
        ASSERT_EQ(0, router->StartCommunicationGivenParams(ParamsFor("127.0.0.1", port), 67, false));
        const int conn = client.Calls().at(0).connID;
        router->ReportConnectionInUse(conn, 67);
        CommMessage hello = Record(67, 68, 93, "hello");
        ASSERT_EQ(0, router->SendCommMessage(&hello, conn));
        ASSERT_TRUE(server.WaitFor([](auto const& v) { return v.size() == 1; }, 5000));
        const int accepted = server.Calls()[0].connID;

        SocketConnectionManager* manager = Manager();
        std::atomic<bool> held{false}, heldTooLong{false};
        router->SetConnectionEndHook([&](int connID) {
            if (connID != accepted)
                return;
            held = true;
            const bool stopped = kcrt::WaitFor(
                [&] {
                    auto c = std::static_pointer_cast<ASIOSocketConnection>(manager->GetConnection(accepted));
                    return !c || c->GetStateID() == ASIOSocketConnectionStateBase::Closed;
                },
                kAtOnceMs);
            heldTooLong = !stopped;
        });
        router->ReportConnectionNotInUse(conn, 67);  // its EOF ends the accepted side
        ASSERT_TRUE(kcrt::WaitFor([&] { return held.load(); }, kAtOnceMs));
        router->UnRegisterEventHandler(67, 0);
        router->UnRegisterEventHandler(68, 0);
        env.reset();  // the shut-down, while the I/O thread is held
        EXPECT_FALSE(heldTooLong) << "the shut-down neither stopped nor took the connection";
        EXPECT_TRUE(asserts.Reports().empty()) << asserts.Reports().front();
    });
}
