// Wire form, connection state table, blocking connect.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <dirent.h>
#include <sys/socket.h>

#include <future>

#include "ASIOSocketConnection.h"
#include "ASIOSocketConnector.h"
#include "OwnProcess.h"
#include "TestSupport.h"
#include "TransportTestSupport.h"

TEST(transport_wire, HeaderIsSixLittleEndianFields)
{
    CommMessage m;
    m.messageID = 0x01020304u;
    m.senderInstanceID = -2;
    m.targetInstanceID = 0x11223344;
    m.functionID = 4;
    m.kind = 1;
    m.length = 0xA0B0C0D0u;
    unsigned char h[24];
    KestroCOM::EncodeCommMessageHeader(m, h);
    const unsigned char want[24] = {4, 3, 2, 1, 0xFE, 0xFF, 0xFF, 0xFF, 0x44, 0x33, 0x22, 0x11,
                                    4, 0, 0, 0, 1,    0,    0,    0,    0xD0, 0xC0, 0xB0, 0xA0};
    EXPECT_EQ(0, std::memcmp(h, want, 24));
    CommMessage back;
    back.payload = reinterpret_cast<char*>(&back);  // left alone by the decoder
    KestroCOM::DecodeCommMessageHeader(h, back);
    EXPECT_EQ(back.messageID, m.messageID);
    EXPECT_EQ(back.senderInstanceID, -2);
    EXPECT_EQ(back.targetInstanceID, m.targetInstanceID);
    EXPECT_EQ(back.length, m.length);
    EXPECT_EQ(back.payload, reinterpret_cast<char*>(&back));
    // Function 4 with kind 1 is no transport record.
    EXPECT_FALSE(KestroCOM::IsEOFMessage(back));
    back.kind = 0;
    EXPECT_TRUE(KestroCOM::IsEOFMessage(back));
    EXPECT_TRUE(KestroCOM::IsEOFReplyMessage(KestroCOM::MakeTransportMessage(5)));
}

TEST(transport_wire, MaximumPayloadIsASetting)
{
    EXPECT_GE(KestroCOM::GetMaxCommMessagePayload(), 1024u * 1024u * 1024u);
    KestroCOM::SetMaxCommMessagePayload(4096);
    EXPECT_EQ(KestroCOM::GetMaxCommMessagePayload(), 4096u);
    KestroCOM::SetMaxCommMessagePayload(0);
    EXPECT_EQ(KestroCOM::GetMaxCommMessagePayload(), KestroCOM::kDefaultMaxCommMessagePayload);
}

TEST(transport_connection, CallsInTheWrongStateAssertAndReturnTheTableValues)
{
    auto io = std::make_shared<boost::asio::io_context>();
    AssertCapture asserts;
    auto conn = std::make_shared<ASIOSocketConnection>(1, io, nullptr, nullptr, 5, false);
    EXPECT_EQ(conn->GetStateID(), 0);
    EXPECT_EQ(conn->Write(CommMessage()), 1);
    EXPECT_EQ(conn->Stop(), 0);  // UnInitialized -> Closed without handshake
    EXPECT_EQ(conn->GetStateID(), 3);
    EXPECT_EQ(conn->Stop(), 0);
    EXPECT_EQ(conn->Start(), 1);
    EXPECT_EQ(conn->Write(CommMessage()), 1);
    auto r = asserts.Reports();
    ASSERT_EQ(r.size(), 4u);
    EXPECT_EQ(r[0], "!ACHAR(\"Connection not Initialized. No op\")");
    EXPECT_EQ(r[1], "!ACHAR(\" Connection Closed. Cannot Stop\")");
    EXPECT_EQ(r[2], "!ACHAR(\" Connection Closed. Cannot Start\")");
    EXPECT_EQ(r[3], "!ACHAR(\" Connection Closed.Cannot write\")");
}

namespace {

struct Listening {
    int fd = -1;
    uint16_t port = 0;
    explicit Listening(int backlog)
    {
        fd = socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof(a));
        listen(fd, backlog);
        socklen_t len = sizeof(a);
        getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
        port = ntohs(a.sin_port);
    }
    ~Listening() { close(fd); }
};

uint16_t RefusedPort()
{
    Listening l(1);
    uint16_t p = l.port;
    return p;  // closed when `l` goes: connecting there is refused
}

boost::asio::ip::tcp::endpoint Loopback(uint16_t port)
{
    return {boost::asio::ip::address_v4::loopback(), port};
}

} // namespace

// A refused endpoint moves on at once. The fault sits out the try's timer:
// 10 s in round one below, 20 s for the endpoint that is refused alone.
// Both bounds are far above a loopback connect on a loaded sanitizer build.
TEST(transport_blocking_connect, RefusedEndpointMovesOnAtOnce)
{
    Listening good(4);
    std::vector<boost::asio::ip::tcp::endpoint> eps{Loopback(RefusedPort()), Loopback(good.port)};
    auto io = std::make_shared<boost::asio::io_context>();
    LogCapture log;
    auto conn = std::make_shared<ASIOSocketConnection>(1, io, nullptr, nullptr, 5, false);
    auto t0 = std::chrono::steady_clock::now();
    EXPECT_TRUE(conn->BlockingConnect(*io, eps.cbegin(), eps.cend(), 120, 3));
    EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::seconds(5));
    EXPECT_TRUE(conn->GetSocket().is_open());
    EXPECT_TRUE(log.Has("completed, success=Y"));
    // 120 s over 2 endpoints and 3 rounds: 10 s per try in round one.
    EXPECT_TRUE(log.Has("minTimeout 10 seconds"));

    std::vector<boost::asio::ip::tcp::endpoint> refusedOnly{Loopback(RefusedPort())};
    auto conn2 = std::make_shared<ASIOSocketConnection>(2, io, nullptr, nullptr, 5, false);
    t0 = std::chrono::steady_clock::now();
    EXPECT_FALSE(conn2->BlockingConnect(*io, refusedOnly.cbegin(), refusedOnly.cend(), 120, 3));
    EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::seconds(10));
    EXPECT_EQ(log.Count("with timeout 20 seconds"), 1u);
    EXPECT_EQ(log.Count("with timeout 40 seconds"), 1u);
    EXPECT_EQ(log.Count("with timeout 60 seconds"), 1u);
}

TEST(transport_blocking_connect, NoEndpointsFailsWithoutTimer)
{
    auto io = std::make_shared<boost::asio::io_context>();
    LogCapture log;
    auto conn = std::make_shared<ASIOSocketConnection>(1, io, nullptr, nullptr, 5, false);
    std::vector<boost::asio::ip::tcp::endpoint> none;
    EXPECT_FALSE(conn->BlockingConnect(*io, none.cbegin(), none.cend(), 120, 0));
    EXPECT_TRUE(log.Has("completed, success=N"));
    EXPECT_FALSE(log.Has("minTimeout"));
}

TEST(transport_blocking_connect, FullBacklogMakesTheTimedRounds)
{
    // Backlog 0 with the queue filled: further connects hang until the
    // deadline closes them.
    Listening full(0);
    std::vector<int> fillers;
    for (int i = 0; i < 8; ++i) {
        int s = socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_port = htons(full.port);
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        connect(s, reinterpret_cast<sockaddr*>(&a), sizeof(a));
        fillers.push_back(s);
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    std::vector<boost::asio::ip::tcp::endpoint> eps{Loopback(full.port)};
    auto io = std::make_shared<boost::asio::io_context>();
    LogCapture log;
    auto conn = std::make_shared<ASIOSocketConnection>(1, io, nullptr, nullptr, 5, false);
    auto t0 = std::chrono::steady_clock::now();
    // 6 s over one endpoint and 3 rounds: slots 6, tries of 1, 2 and 3 s,
    // 6 s in all. A try that is not cut at its own time (one that runs the
    // whole budget: 18 s; one without a deadline: the kernel's minutes) lands
    // far above 12 s, and a loaded machine adds far less than 6 s to timers.
    EXPECT_FALSE(conn->BlockingConnect(*io, eps.cbegin(), eps.cend(), 6, 3));
    auto took = std::chrono::steady_clock::now() - t0;
    EXPECT_GE(took, std::chrono::milliseconds(5900));
    EXPECT_LT(took, std::chrono::seconds(12));
    EXPECT_EQ(log.Count("with timeout 1 seconds"), 1u);
    EXPECT_EQ(log.Count("with timeout 2 seconds"), 1u);
    EXPECT_EQ(log.Count("with timeout 3 seconds"), 1u);
    EXPECT_EQ(log.Count("DeadlineCheck timeout"), 3u);
    EXPECT_FALSE(conn->GetSocket().is_open());
    for (int s : fillers)
        close(s);
}

TEST(transport_blocking_connect, LocalAddressIsBoundBeforeConnecting)
{
    // The subnets come from this process's one configuration manager.
    kctest::InOwnProcess([&] {
        auto* cfg = kctest::TestConfig();
        ASSERT_NE(cfg, nullptr);
        SubnetSpec lo;
        lo.address[0] = 127;
        lo.address[3] = 1;
        lo.prefixLength = 8;
        cfg->SetSubnets({lo});
        Listening good(4);
        std::vector<boost::asio::ip::tcp::endpoint> eps{Loopback(good.port)};
        auto io = std::make_shared<boost::asio::io_context>();
        LogCapture log;
        const int oldLevel = my_kes_debug_data.GetLevel();
        my_kes_debug_data.SetLevel(4);  // endpoint lines are formatted only then
        auto conn = std::make_shared<ASIOSocketConnection>(1, io, nullptr, nullptr, 5, false);
        EXPECT_TRUE(conn->BlockingConnect(*io, eps.cbegin(), eps.cend(), 10, 1));
        my_kes_debug_data.SetLevel(oldLevel);
        EXPECT_TRUE(log.Has("local endpoint bound"));
        EXPECT_EQ(conn->GetSocket().local_endpoint().address().to_string(), "127.0.0.1");
        cfg->SetSubnets({});
    });
}

namespace {

int ThreadsOfThisProcess()
{
    int n = 0;
    if (DIR* d = opendir("/proc/self/task")) {
        while (dirent* e = readdir(d))
            n += e->d_name[0] != '.';
        closedir(d);
    }
    return n;
}

template <class Pred>
bool Eventually(Pred done, int ms)
{
    const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
    while (!done()) {
        if (std::chrono::steady_clock::now() > end)
            return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return true;
}

// Deletes `c` on another thread; false when that does not end within 10 s.
bool DeletesPromptly(ASIOSocketConnector* c)
{
    auto done = std::async(std::launch::async, [c] { delete c; });
    return done.wait_for(std::chrono::seconds(10)) == std::future_status::ready;
}

} // namespace

// The connector's I/O thread is made before the connect: it must run the
// context only once Run asks, and end on its own when Run never comes or the
// connect fails, so that no connector leaves a thread behind or hangs in its
// destructor. A dotted address connects without the resolver, a name with it.
TEST(transport_connector, IOThreadRunsOnlyAfterRunAndNeverOutlivesTheConnector)
{
    struct Case {
        const char* address;
        bool reachable;
        bool run;
    };
    const Case cases[] = {
        {"127.0.0.1", true, true},
        {"127.0.0.1", true, false},
        {"localhost", true, true},
        {"localhost", true, false},
        {"127.0.0.1", false, false},
    };
    std::thread([] {}).join();  // a sanitizer starts its own thread with the first one
    for (auto const& k : cases) {
        SCOPED_TRACE(std::string(k.address) + (k.reachable ? " reachable" : " refused") + (k.run ? " run" : " not run"));
        Listening peer(4);
        const uint16_t port = k.reachable ? peer.port : RefusedPort();
        const int before = ThreadsOfThisProcess();
        LogCapture log;
        auto* c = new ASIOSocketConnector(1, nullptr, AString(k.address), AString(std::to_string(port)));
        const int init = c->Initialize(7, false);
        if (!k.reachable) {
            EXPECT_EQ(init, KestroCOM::Transport::kTransportFailed);
        } else {
            ASSERT_EQ(init, KestroCOM::Transport::kTransportOK);
            ASSERT_TRUE(c->GetConnection());
            EXPECT_TRUE(c->GetConnection()->GetSocket().is_open());
            EXPECT_EQ(c->DoesConnectionExist("127.0.0.1", AString(std::to_string(port))), true);
        }
        // Not released yet: the thread waits and has run nothing.
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
        EXPECT_FALSE(c->IsRunThreadDone());
        if (k.run) {
            EXPECT_EQ(c->Run(), KestroCOM::Transport::kTransportOK);
            EXPECT_EQ(c->Close(), KestroCOM::Transport::kTransportOK);
            EXPECT_TRUE(Eventually([&] { return c->IsRunThreadDone(); }, 10000));
        }
        ASSERT_TRUE(DeletesPromptly(c));
        EXPECT_TRUE(Eventually([&] { return ThreadsOfThisProcess() <= before; }, 10000))
            << ThreadsOfThisProcess() << " threads, " << before << " before";
    }
}
