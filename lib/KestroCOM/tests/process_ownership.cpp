// Connection lifetime: peers that leave in the middle of a record or of a
// write, owners that let go while a completion or a write still runs, and
// many connections made and ended in a row. Under ASan these catch a
// connection used after its deletion; a hang fails the time limits.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <algorithm>
#include <memory>
#include <mutex>
#include <thread>

#include "ASIOSocketConnection.h"
#include "OwnProcess.h"
#include "TestSupport.h"
#include "TransportTestSupport.h"

using kctest::ParamsFor;
using kctest::RawConnect;
using kctest::RawSend;
using kctest::Record;

namespace {

constexpr uint32_t kLargeBody = 1u << 20;

// Waits until `pred` holds, at most `ms`.
template <class Pred> bool Eventually(Pred pred, int ms)
{
    auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
    while (!pred()) {
        if (std::chrono::steady_clock::now() >= until)
            return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return true;
}

// Closes `fd`, with a reset instead of an orderly end when `reset`.
void Leave(int fd, bool reset)
{
    if (reset) {
        linger l{1, 0};
        setsockopt(fd, SOL_SOCKET, SO_LINGER, &l, sizeof(l));
    }
    close(fd);
}

void SendHeader(int fd, int target, uint32_t announced)
{
    CommMessage m = Record(1, target, 80, "");
    m.length = announced;
    unsigned char h[24];
    KestroCOM::EncodeCommMessageHeader(m, h);
    ASSERT_EQ(send(fd, h, sizeof(h), MSG_NOSIGNAL), 24);
}

// A listening socket on 127.0.0.1 that accepts but never reads.
struct SilentPeer {
    int listenFd = socket(AF_INET, SOCK_STREAM, 0);
    AString port;
    SilentPeer()
    {
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        bind(listenFd, reinterpret_cast<sockaddr*>(&a), sizeof(a));
        listen(listenFd, 4);
        socklen_t len = sizeof(a);
        getsockname(listenFd, reinterpret_cast<sockaddr*>(&a), &len);
        port = AString::Formatted("%d", static_cast<int>(ntohs(a.sin_port)));
    }
    ~SilentPeer() { close(listenFd); }
    int Accept() { return accept(listenFd, nullptr, nullptr); }
};

// Counts what a bare connection reports and keeps the records' text.
struct CountingSink : IConnectionReportSink {
    std::atomic<int> records{0}, readErrors{0}, writeErrors{0};
    std::mutex lock;
    std::vector<std::string> received;  // function id, then the payload
    int ReportReadCompletion(int, IConnection*, CommMessage* m) override
    {
        {
            std::lock_guard<std::mutex> g(lock);
            received.push_back(std::to_string(m->functionID) + ":" + std::string(m->payload ? m->payload : "", m->length));
        }
        m->FreePayload();
        delete m;
        ++records;
        return 0;
    }
    void ReportError(int kind, int, IConnection*, bool) override
    {
        ++(kind == SocketConnectionManager::kReadError ? readErrors : writeErrors);
    }
};

// A started connection on one end of a loopback TCP pair, its I/O thread
// running; `peer` is the other end.
struct BareConnection {
    std::shared_ptr<boost::asio::io_context> io = std::make_shared<boost::asio::io_context>();
    CountingSink sink;
    std::shared_ptr<ASIOSocketConnection> conn;
    int peer = -1;
    std::thread ioThread;

    bool Start()
    {
        SilentPeer l;
        const int c = RawConnect(l.port);
        const int s = l.Accept();
        if (c < 0 || s < 0)
            return false;
        peer = c;
        conn = std::make_shared<ASIOSocketConnection>(1, io, &sink, nullptr, id::invalidID, false);
        boost::system::error_code ec;
        conn->GetSocket().assign(boost::asio::ip::tcp::v4(), s, ec);
        if (ec || conn->Start() != 0)
            return false;
        // Runs while a read is outstanding, ends when none is left.
        ioThread = std::thread([io = io] { io->run(); });
        return true;
    }
    ~BareConnection()
    {
        if (peer >= 0)
            close(peer);
        if (ioThread.joinable())
            ioThread.join();
    }
};

// The router uses this process's one configuration manager, which must be
// the loopback test manager: each test runs in a process of its own.
class ownership_test : public kctest::OwnProcessTest {
protected:
    void SetUpProcess() override
    {
        env.reset(new kctest::LoopbackRouter());
        ASSERT_TRUE(env->Ok());
    }
    void TearDownProcess() override { env.reset(); }

    std::unique_ptr<kctest::LoopbackRouter> env;
};

} // namespace

TEST_F(ownership_test, PeerThatLeavesInTheMiddleOfALargeRecordEndsOnlyItsConnection)
{
    InOwnProcess([&] {
        struct Case {
            const char* name;
            uint32_t sentBodyBytes;  // of kLargeBody announced
            bool reset;
        };
        const Case cases[] = {
            {"header only, orderly end", 0, false},
            {"half the body, orderly end", kLargeBody / 2, false},
            {"half the body, reset", kLargeBody / 2, true},
            {"all but one byte, reset", kLargeBody - 1, true},
        };
        InterProcessCommunicationManager* router = env->router;
        kctest::RecordingUser leaving, staying;
        router->RegisterEventHandler(50, &leaving, 0);
        router->RegisterEventHandler(51, &staying, 0);
        const std::string body(kLargeBody, 'b');
        int delivered = 0;
        for (auto const& c : cases) {
            SCOPED_TRACE(c.name);
            LogCapture log;
            // A healthy connection on the same listener I/O thread.
            const int other = RawConnect(env->port);
            RawSend(other, Record(1, 51, 81, "before"));
            ++delivered;
            ASSERT_TRUE(staying.WaitFor([&](auto const& v) { return v.size() == size_t(delivered); }, 5000));
            ASSERT_TRUE(Eventually([&] { return env->Manager()->GetConnectionCount() == 1; }, 5000));

            const int fd = RawConnect(env->port);
            ASSERT_NO_FATAL_FAILURE(SendHeader(fd, 50, kLargeBody));
            if (c.sentBodyBytes) {
                ASSERT_EQ(send(fd, body.data(), c.sentBodyBytes, MSG_NOSIGNAL), ssize_t(c.sentBodyBytes));
            }
            ASSERT_TRUE(Eventually([&] { return env->Manager()->GetConnectionCount() == 2; }, 5000));
            Leave(fd, c.reset);

            // The failed connection is stopped and dropped; the other reads on.
            EXPECT_TRUE(Eventually([&] { return env->Manager()->GetConnectionCount() == 1; }, 5000));
            RawSend(other, Record(1, 51, 82, "after"));
            ++delivered;
            ASSERT_TRUE(staying.WaitFor([&](auto const& v) { return v.size() == size_t(delivered); }, 5000));
            EXPECT_EQ(staying.Calls().back().payload, "after");
            EXPECT_EQ(leaving.MessageCount(), 0u);
            EXPECT_EQ(log.Count("failed (read"), 1u);
            EXPECT_EQ(log.Count("failed (write"), 0u);
            close(other);
            ASSERT_TRUE(Eventually([&] { return env->Manager()->GetConnectionCount() == 0; }, 5000));
        }
        env->Manager()->WaitForPendingStops();
        router->UnRegisterEventHandler(50, 0);
        router->UnRegisterEventHandler(51, 0);
    });
}

TEST_F(ownership_test, PeerThatLeavesDuringABlockedWriteIsReportedOnceAndReleasesTheWriter)
{
    InOwnProcess([&] {
        InterProcessCommunicationManager* router = env->router;
        SilentPeer peer;
        kctest::RecordingUser user;
        router->RegisterEventHandler(60, &user, 0);
        ASSERT_EQ(router->StartCommunicationGivenParams(ParamsFor("127.0.0.1", peer.port), 60, false), 0);
        const int peerFd = peer.Accept();
        ASSERT_GE(peerFd, 0);
        ASSERT_EQ(user.Calls().size(), 1u);
        const int conn = user.Calls()[0].connID;
        router->ReportConnectionInUse(conn, 60);
        LogCapture log;

        // Far more than the socket buffers hold: the write blocks on the peer.
        std::string big(32u << 20, 'w');
        CommMessage m = Record(60, 61, 83, "");
        m.length = static_cast<uint32_t>(big.size());
        m.payload = &big[0];
        std::atomic<int> writeResult{999};
        std::thread writer([&] { writeResult = router->SendCommMessage(&m, conn); });
        std::this_thread::sleep_for(std::chrono::milliseconds(300));
        EXPECT_EQ(writeResult.load(), 999) << "the write should still wait for the peer";

        Leave(peerFd, true);
        EXPECT_TRUE(Eventually([&] { return writeResult.load() != 999; }, 5000));
        writer.join();
        EXPECT_EQ(writeResult.load(), -4);
        // The read side fails too; the users hear of the failure once.
        ASSERT_TRUE(user.WaitFor([](auto const& v) { return v.size() == 2; }, 5000));
        std::this_thread::sleep_for(std::chrono::milliseconds(200));
        auto calls = user.Calls();
        ASSERT_EQ(calls.size(), 2u);
        EXPECT_FALSE(calls[1].hasMessage);
        EXPECT_EQ(calls[1].error, -4);
        EXPECT_EQ(log.Count("failed ("), 1u);

        // The last release stops it and deletes its connector at once: far
        // below the fault's time, a stop that sits out the 20 s end-of-file
        // wait on the failed connection.
        auto t0 = std::chrono::steady_clock::now();
        router->ReportConnectionNotInUse(conn, 60);
        EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::seconds(10));
        EXPECT_FALSE(router->IsConnectionKnown(conn));
        EXPECT_EQ(env->Manager()->GetConnectionCount(), 0);
        EXPECT_EQ(env->Manager()->GetCreatorCount(), 1);  // the listener
        CommMessage small = Record(60, 61, 84, "late");
        AssertCapture asserts;
        EXPECT_EQ(router->SendCommMessage(&small, conn), 1);
        router->UnRegisterEventHandler(60, 0);
    });
}

TEST(connection_lifetime, LastReferenceDroppedWhileAReadIsOutstanding)
{
    struct Case {
        const char* name;
        uint32_t sentBodyBytes;
        bool reset;
    };
    const Case cases[] = {
        {"waiting for a header, orderly end", 0, false},
        {"inside a large body, orderly end", kLargeBody / 4, false},
        {"inside a large body, reset", kLargeBody / 4, true},
    };
    const std::string body(kLargeBody, 'r');
    for (auto const& c : cases) {
        SCOPED_TRACE(c.name);
        BareConnection b;
        ASSERT_TRUE(b.Start());
        if (c.sentBodyBytes) {
            ASSERT_NO_FATAL_FAILURE(SendHeader(b.peer, 7, kLargeBody));
            ASSERT_EQ(send(b.peer, body.data(), c.sentBodyBytes, MSG_NOSIGNAL), ssize_t(c.sentBodyBytes));
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
        std::weak_ptr<ASIOSocketConnection> weak = b.conn;
        b.conn.reset();
        // The outstanding read holds the connection.
        EXPECT_FALSE(weak.expired());
        Leave(b.peer, c.reset);
        b.peer = -1;
        EXPECT_TRUE(Eventually([&] { return weak.expired(); }, 5000));
        EXPECT_EQ(b.sink.readErrors.load(), 1);
        EXPECT_EQ(b.sink.records.load(), 0);
    }
}

TEST(connection_lifetime, LastReferenceDroppedWhileAWriteIsBlockedOnThePeer)
{
    BareConnection b;
    ASSERT_TRUE(b.Start());
    std::weak_ptr<ASIOSocketConnection> weak = b.conn;
    std::string big(32u << 20, 'w');
    CommMessage m;
    m.length = static_cast<uint32_t>(big.size());
    m.payload = &big[0];
    std::atomic<int> writeResult{999};
    std::thread writer([&, conn = b.conn] { writeResult = conn->Write(m); });
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    b.conn.reset();
    EXPECT_EQ(writeResult.load(), 999);
    EXPECT_FALSE(weak.expired());  // the writer holds it
    Leave(b.peer, true);
    b.peer = -1;
    writer.join();
    EXPECT_EQ(writeResult.load(), -4);
    EXPECT_TRUE(Eventually([&] { return weak.expired(); }, 5000));
    // One report for the connection, whichever side noticed first.
    EXPECT_EQ(b.sink.readErrors.load() + b.sink.writeErrors.load(), 1);
}

TEST(connection_reads, RecordsArriveWholeHoweverTheStreamIsCut)
{
    // Records of 0, small and large payloads back to back; the stream is
    // sent in pieces that cut headers and bodies at every kind of place.
    std::string stream;
    std::vector<std::string> want;
    const size_t sizes[] = {0, 5, 24, 0, 1000, 70000, 3, 0, 200000, 1};
    for (size_t i = 0; i < sizeof(sizes) / sizeof(sizes[0]); ++i) {
        std::string body(sizes[i], static_cast<char>('a' + i));
        CommMessage m = Record(1, 7, static_cast<uint32_t>(100 + i), body.c_str());
        unsigned char h[24];
        KestroCOM::EncodeCommMessageHeader(m, h);
        stream.append(reinterpret_cast<char*>(h), 24);
        stream += body;
        want.push_back(std::to_string(100 + i) + ":" + body);
    }
    struct Case {
        const char* name;
        size_t piece;  // 0: all at once
    };
    const Case cases[] = {{"all at once", 0}, {"one byte at a time", 1}, {"7-byte pieces", 7}, {"header-sized pieces", 24},
                          {"odd large pieces", 65537}};
    for (auto const& c : cases) {
        SCOPED_TRACE(c.name);
        BareConnection b;
        ASSERT_TRUE(b.Start());
        const size_t piece = c.piece ? c.piece : stream.size();
        std::thread sender([&] {
            for (size_t off = 0; off < stream.size(); off += piece) {
                const size_t n = std::min(piece, stream.size() - off);
                if (send(b.peer, stream.data() + off, n, MSG_NOSIGNAL) != ssize_t(n))
                    return;
                if (c.piece == 1 && off % 4096 == 0)
                    std::this_thread::sleep_for(std::chrono::microseconds(200));
            }
        });
        sender.join();
        EXPECT_TRUE(Eventually([&] { return b.sink.records.load() == int(want.size()); }, 10000));
        {
            std::lock_guard<std::mutex> g(b.sink.lock);
            EXPECT_EQ(b.sink.received, want);
        }
        EXPECT_EQ(b.sink.readErrors.load(), 0);
    }
}

TEST_F(ownership_test, ManyConnectionsMadeAndEndedInARow)
{
    InOwnProcess([&] {
        InterProcessCommunicationManager* router = env->router;
        kctest::RecordingUser client, server;
        router->RegisterEventHandler(70, &client, 0);
        router->RegisterEventHandler(71, &server, 0);
        LogCapture log;
        const int rounds = 60;
        for (int i = 0; i < rounds; ++i) {
            const size_t before = client.Calls().size();
            ASSERT_EQ(router->StartCommunicationGivenParams(ParamsFor("127.0.0.1", env->port), 70, false), 0);
            const int conn = client.Calls().at(before).connID;
            router->ReportConnectionInUse(conn, 70);
            const std::string text = "round " + std::to_string(i);
            CommMessage m = Record(70, 71, 85, text.c_str());
            ASSERT_EQ(router->SendCommMessage(&m, conn), 0);
            ASSERT_TRUE(server.WaitFor([&](auto const& v) { return v.size() == size_t(i + 1); }, 5000));
            EXPECT_EQ(server.Calls()[i].payload, text);
            // Every other round a raw peer comes and leaves abruptly meanwhile.
            if (i % 2) {
                const int fd = RawConnect(env->port);
                ASSERT_NO_FATAL_FAILURE(SendHeader(fd, 71, kLargeBody));
                Leave(fd, true);
            }
            router->ReportConnectionNotInUse(conn, 70);
            EXPECT_FALSE(router->IsConnectionKnown(conn));
        }
        EXPECT_TRUE(Eventually([&] { return env->Manager()->GetConnectionCount() == 0; }, 10000));
        env->Manager()->WaitForPendingStops();
        EXPECT_EQ(env->Manager()->GetCreatorCount(), 1);
        EXPECT_EQ(server.MessageCount(), size_t(rounds));
        EXPECT_EQ(log.Count("EOF wait TIMEOUT"), 0u);
        router->UnRegisterEventHandler(70, 0);
        router->UnRegisterEventHandler(71, 0);
    });
}
