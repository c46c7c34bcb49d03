// Transport across real processes: a library peer (kc_peer) and hand-made
// frames from raw sockets.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netdb.h>
#include <unistd.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>

#include "InterProcessCommunicationManager.h"
#include "OwnProcess.h"
#include "SocketConnectionManager.h"
#include "TestSupport.h"
#include "TransportTestSupport.h"

using kctest::Child;

namespace {

// What must happen at once: far above its time on a loaded 2-core sanitizer
// build, far below the fault's, a stop that sits out the 20 s end-of-file
// wait (TransportSettings::eofWaitMs) or a failure that is never reported.
constexpr int kAtOnceMs = 10000;

// Waits up to 10 s for the peer's line that begins "PORT " and parses what follows it as the port.
// It returns -1 if the line never comes, so each caller's ASSERT_GT(port, 0) fails the test.
int StartPeer(Child& peer)
{
    std::string port;
    if (!peer.WaitForLine("PORT ", port, 10000))
        return -1;
    return std::stoi(port);
}

// Builds a "KestroCOM" block with a nested "CommDetails" block: TransportType 1, the loopback
// address and the port as text. The name test copies this and then overwrites only IPAddress.
io::CBlock ParamsFor(int port)
{
    io::CBlock params("KestroCOM");
    io::CBlock details("CommDetails");
    details.AddInt("TransportType", 1);
    details.AddText("IPAddress", "127.0.0.1");
    details.AddText("ListenPort", std::to_string(port));
    params.AddBlock(details);
    return params;
}

// Receives the peer's stream (digest) and the peer's digest reply.
class ExchangeUser : public IConnectionUser {
public:
    // A null message is the connection report, so the test reads m_ConnID and m_Error as soon as
    // StartCommunicationGivenParams returns. Function 94 is taken as the peer's digest reply;
    // every other message goes into the m_Received digest. The handler owns each message, so it
    // frees the payload and deletes the message. notify_all runs after every event so that
    // WaitFor's predicate is checked again.
    int EventHandler(CommMessage* m, int connID, int error) override
    {
        std::lock_guard<std::mutex> g(m_Lock);
        if (!m) {
            m_ConnID = connID;
            m_Error = error;
        } else {
            if (m->functionID == 94)
                m_PeerDigest.assign(m->payload, m->length);
            else
                m_Received.Add(*m);
            m->FreePayload();
            delete m;
        }
        m_Cv.notify_all();
        return 0;
    }
    // The predicate runs with m_Lock held, so it may read the fields directly. The result is false
    // if the time runs out first.
    bool WaitFor(std::function<bool()> pred, int ms)
    {
        std::unique_lock<std::mutex> g(m_Lock);
        return m_Cv.wait_for(g, std::chrono::milliseconds(ms), pred);
    }
    std::mutex m_Lock;
    std::condition_variable m_Cv;
    // Stays invalidID until the first null-message report arrives.
    int m_ConnID = id::invalidID;
    int m_Error = 0;
    kctest::Digest m_Received;
    std::string m_PeerDigest;
};

} // namespace

// The router tests need this process's one configuration manager to be the
// loopback test manager: each runs in a process of its own.
TEST(process_transport, ThousandRecordsEachWayThenEOFHandshake)
{
    kctest::InOwnProcess([&] {
        ASSERT_NE(kctest::TestConfig(), nullptr);
        LogCapture log;
        Child peer({kctest::ProgramPath("kc_peer"), "server"});
        int port = StartPeer(peer);
        ASSERT_GT(port, 0);

        // The router is this process's single instance; DestroyCommunicationManager at the end of
        // the lambda tears it down.
        auto* router = InterProcessCommunicationManager::GetCommunicationManager();
        ExchangeUser user;
        router->RegisterEventHandler(300, &user, 0);
        ASSERT_EQ(router->StartCommunicationGivenParams(ParamsFor(port), 300, false), 0);
        ASSERT_EQ(user.m_Error, 0);
        const int connID = user.m_ConnID;
        ASSERT_NE(connID, id::invalidID);
        // Marks instance 300 as a user of the connection. The matching ReportConnectionNotInUse
        // below is what starts the end-of-file handshake.
        router->ReportConnectionInUse(connID, 300);

        // The peer gets its count, seed and size through the start text. The same values rebuild
        // its records here, so both digests can be compared.
        const uint32_t kCount = 1000, kPeerSeed = 77, kPeerBig = 500, kOurSeed = 1234, kOurBig = 700;
        CommMessage start;
        start.functionID = 92;
        start.kind = 2;
        start.senderInstanceID = 300;
        start.targetInstanceID = 100;
        // With these constants the text is "1000 77 500 300". The string stays alive until
        // SendCommMessage returns, because start.payload points into it.
        std::string text = std::to_string(kCount) + " " + std::to_string(kPeerSeed) + " " + std::to_string(kPeerBig) + " 300";
        start.length = static_cast<uint32_t>(text.size());
        start.payload = &text[0];
        ASSERT_EQ(router->SendCommMessage(&start, connID), 0);

        // Our stream goes out while the peer's comes in: both large writes at
        // once must not wait on each other.
        kctest::Digest sent;
        // Each record goes into `sent` before it is sent. Its payload is freed here after each
        // send.
        for (uint32_t i = 0; i < kCount; ++i) {
            CommMessage r = kctest::MakeStreamRecord(i, 300, 100, kOurSeed, kOurBig);
            sent.Add(r);
            ASSERT_EQ(router->SendCommMessage(&r, connID), 0) << i;
            r.FreePayload();
        }
        kctest::Digest expected;
        // The peer's records are rebuilt with sender and target swapped (100 to 300) and the
        // peer's seed, so only the digest is kept.
        for (uint32_t i = 0; i < kCount; ++i) {
            CommMessage r = kctest::MakeStreamRecord(i, 100, 300, kPeerSeed, kPeerBig);
            expected.Add(r);
            r.FreePayload();
        }

        // Function 93 closes our stream. The wait below expects the peer's digest reply (function
        // 94) after it.
        CommMessage finish;
        finish.functionID = 93;
        finish.kind = 2;
        finish.senderInstanceID = 300;
        finish.targetInstanceID = 100;
        ASSERT_EQ(router->SendCommMessage(&finish, connID), 0);
        // Both conditions are needed: the reply alone could arrive before the last of the peer's
        // 1000 records has been handled here.
        ASSERT_TRUE(user.WaitFor([&] { return !user.m_PeerDigest.empty() && user.m_Received.Count() == kCount; }, 120000));
        // The peer reports what it received as "<digest value> <count>", which must match what
        // this side sent.
        EXPECT_EQ(user.m_PeerDigest, std::to_string(sent.Value()) + " " + std::to_string(sent.Count()));
        EXPECT_EQ(user.m_Received.Value(), expected.Value());

        // Index 1 is the same number as the TransportType set in ParamsFor.
        auto* manager = static_cast<SocketConnectionManager*>(router->GetConnectionManager(1));
        ASSERT_NE(manager, nullptr);
        EXPECT_EQ(manager->GetConnectionCount(), 1);
        // Releasing the only user runs the handshake inside this call. It has to end well under
        // kAtOnceMs instead of waiting out the end-of-file timeout.
        auto t0 = std::chrono::steady_clock::now();
        router->ReportConnectionNotInUse(connID, 300);
        auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - t0).count();
        // The handshake completed: the reply arrived, the connection and its
        // connector are gone, nothing timed out.
        EXPECT_TRUE(log.Has("called with EOFREPLY for creator"));
        EXPECT_FALSE(log.Has("EOF wait TIMEOUT"));
        EXPECT_FALSE(router->IsConnectionKnown(connID));
        EXPECT_EQ(manager->GetConnectionCount(), 0);
        EXPECT_EQ(manager->GetCreatorCount(), 0);
        EXPECT_LT(ms, kAtOnceMs);

        std::string closed;
        // The peer prints "CLOSED <ms> <timeouts>": its own close time and how many of its waits
        // timed out, both parsed by the sscanf below.
        ASSERT_TRUE(peer.WaitForLine("CLOSED ", closed, 10000));
        int peerMs = -1, peerTimeouts = -1;
        ASSERT_EQ(std::sscanf(closed.c_str(), "%d %d", &peerMs, &peerTimeouts), 2);
        EXPECT_EQ(peerTimeouts, 0);
        EXPECT_LT(peerMs, kAtOnceMs);
        EXPECT_EQ(peer.Wait(10000), 0);

        router->UnRegisterEventHandler(300, 0);
        InterProcessCommunicationManager::DestroyCommunicationManager();
    });
}

TEST(process_transport, PeerKilledReportsFailureToEveryUser)
{
    kctest::InOwnProcess([&] {
        ASSERT_NE(kctest::TestConfig(), nullptr);
        Child peer({kctest::ProgramPath("kc_peer"), "server"});
        int port = StartPeer(peer);
        ASSERT_GT(port, 0);
        auto* router = InterProcessCommunicationManager::GetCommunicationManager();
        kctest::RecordingUser a, b;
        router->RegisterEventHandler(301, &a, 0);
        router->RegisterEventHandler(302, &b, 0);
        ASSERT_EQ(router->StartCommunicationGivenParams(ParamsFor(port), 301, false), 0);
        ASSERT_EQ(router->StartCommunicationGivenParams(ParamsFor(port), 302, false), 0);
        // The only call each user has had so far is its connect report.
        ASSERT_EQ(a.Calls().size(), 1u);
        ASSERT_EQ(b.Calls().size(), 1u);
        const int connID = a.Calls()[0].connID;
        EXPECT_EQ(b.Calls()[0].connID, connID);  // shared
        auto* manager = static_cast<SocketConnectionManager*>(router->GetConnectionManager(1));
        EXPECT_EQ(manager->GetCreatorCount(), 1);
        // 302 reports use twice, and the test expects one failure report for each use: 1 for user
        // a and 2 for user b.
        router->ReportConnectionInUse(connID, 301);
        router->ReportConnectionInUse(connID, 302);
        router->ReportConnectionInUse(connID, 302);

        auto t0 = std::chrono::steady_clock::now();
        peer.Kill(SIGKILL);
        // A failure is a call that carries no message and has a nonzero error.
        auto failures = [](const std::vector<kctest::RecordingUser::Call>& calls) {
            size_t n = 0;
            for (auto const& c : calls)
                n += (!c.hasMessage && c.error != 0);
            return n;
        };
        EXPECT_TRUE(a.WaitFor([&](auto const& c) { return failures(c) >= 1; }, kAtOnceMs));
        EXPECT_TRUE(b.WaitFor([&](auto const& c) { return failures(c) >= 2; }, kAtOnceMs));
        auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - t0).count();
        EXPECT_LT(ms, kAtOnceMs);
        EXPECT_EQ(failures(a.Calls()), 1u);
        EXPECT_EQ(failures(b.Calls()), 2u);
        for (auto const& c : a.Calls()) {
            if (!c.hasMessage && c.error) {
                EXPECT_EQ(c.error, -4);
            }
        }

        // Releasing after the failure closes without a handshake wait.
        t0 = std::chrono::steady_clock::now();
        // The releases mirror the use reports, so 302 is released twice. The peer is dead, so
        // there is nothing to wait for.
        router->ReportConnectionNotInUse(connID, 301);
        router->ReportConnectionNotInUse(connID, 302);
        router->ReportConnectionNotInUse(connID, 302);
        ms = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - t0).count();
        EXPECT_LT(ms, kAtOnceMs);
        EXPECT_EQ(manager->GetConnectionCount(), 0);
        EXPECT_EQ(manager->GetCreatorCount(), 0);
        router->UnRegisterEventHandler(301, 0);
        router->UnRegisterEventHandler(302, 0);
        InterProcessCommunicationManager::DestroyCommunicationManager();
    });
}

TEST(process_transport, RecordsSentTogetherArriveWholeAndInOrder)
{
    kctest::InOwnProcess([&] {
        ASSERT_NE(kctest::TestConfig(), nullptr);
        Child peer({kctest::ProgramPath("kc_peer"), "server"});
        int port = StartPeer(peer);
        ASSERT_GT(port, 0);
        auto* router = InterProcessCommunicationManager::GetCommunicationManager();
        kctest::RecordingUser user;
        router->RegisterEventHandler(303, &user, 0);
        ASSERT_EQ(router->StartCommunicationGivenParams(ParamsFor(port), 303, false), 0);
        ASSERT_EQ(user.Calls().size(), 1u);
        const int connID = user.Calls()[0].connID;
        router->ReportConnectionInUse(connID, 303);

        // The peer echoes each record (function 90) with its id and payload.
        struct Case {
            const char* name;
            size_t count;
            // Set to count, this index is never reached, so no record in the batch carries bytes.
            // For example, "one with bytes among them" sends 9 records and only index 4 carries
            // bytes.
            size_t withPayloadAt;  // a record carrying bytes, or count for none
        } const cases[] = {
            {"one", 1, 1},
            {"requests only", 16, 16},
            {"many requests", 300, 300},
            {"one with bytes among them", 9, 4},
        };
        // IDs keep counting across cases and into the late batch, so every echo can be matched to
        // its own request.
        uint32_t nextID = 1;
        // Counts echoes across all cases so far. The call list also holds the connect report at
        // index 0, hence the 1 + echoed.
        size_t echoed = 0;
        for (const Case& c : cases) {
            SCOPED_TRACE(c.name);
            std::vector<CommMessage> batch(c.count);
            // The first 10 bytes include an embedded NUL, so the check below also proves that
            // bytes past a zero survive. For "one" this gives 13 bytes.
            std::string bytes = std::string("payload\0of", 10) + c.name;
            for (size_t i = 0; i < c.count; ++i) {
                batch[i].messageID = nextID++;
                batch[i].senderInstanceID = 303;
                batch[i].targetInstanceID = 100;
                batch[i].functionID = 90;
                batch[i].kind = 0;
                if (i == c.withPayloadAt) {
                    batch[i].payload = &bytes[0];
                    batch[i].length = static_cast<uint32_t>(bytes.size());
                }
            }
            ASSERT_EQ(0, router->SendCommMessages(batch.data(), batch.size(), connID));
            echoed += c.count;
            ASSERT_TRUE(user.WaitFor([&](auto const& calls) { return calls.size() >= 1 + echoed; }, 10000));
            const std::vector<kctest::RecordingUser::Call> calls = user.Calls();
            ASSERT_EQ(1 + echoed, calls.size());
            for (size_t i = 0; i < c.count; ++i) {
                // Indexes into this batch's echoes. In "requests only", echoed is 17 and count is
                // 16, so the first echo is at 1 + 17 - 16 = 2.
                const auto& got = calls[1 + echoed - c.count + i];
                ASSERT_TRUE(got.hasMessage);
                // The peer answers function 90 with 91, and records sent without bytes must come
                // back with an empty payload.
                EXPECT_EQ(91u, got.header.functionID);
                EXPECT_EQ(batch[i].messageID, got.header.messageID) << i;
                EXPECT_EQ(i == c.withPayloadAt ? bytes : std::string(), got.payload) << i;
            }
        }

        // A dead peer: the batch fails as one write would.
        peer.Kill(SIGKILL);
        // Wait until the last report is the failure with no message, so that the late batch is
        // sent to a connection already known to be broken.
        ASSERT_TRUE(user.WaitFor([](auto const& calls) { return !calls.empty() && !calls.back().hasMessage; }, 5000));
        std::vector<CommMessage> late(8);
        for (auto& m : late) {
            m.messageID = nextID++;
            m.senderInstanceID = 303;
            m.targetInstanceID = 100;
            m.functionID = 90;
        }
        // The whole batch gets one nonzero result.
        EXPECT_NE(0, router->SendCommMessages(late.data(), late.size(), connID));

        // The use is still released after the failure, so that the router holds no use of the
        // connection before DestroyCommunicationManager.
        router->ReportConnectionNotInUse(connID, 303);
        router->UnRegisterEventHandler(303, 0);
        InterProcessCommunicationManager::DestroyCommunicationManager();
    });
}

TEST(process_transport, OrphanedChildExitsWithStatusOne)
{
    // A raw listener on loopback with port 0; getsockname then reads the port the kernel chose,
    // and that port is passed to the child.
    int ls = socket(AF_INET, SOCK_STREAM, 0);
    ASSERT_GE(ls, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(bind(ls, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)), 0);
    ASSERT_EQ(listen(ls, 4), 0);
    socklen_t len = sizeof(addr);
    getsockname(ls, reinterpret_cast<sockaddr*>(&addr), &len);
    // The orphan exit ends the process at once, threads and all: a thread
    // sanitizer must not turn that into a leak report and another status.
    Child child({kctest::ProgramPath("kc_peer"), "orphan", std::to_string(ntohs(addr.sin_port))},
                {"TSAN_OPTIONS=report_thread_leaks=0 halt_on_error=1"});
    // Blocks until the child connects. The child's "CONNECTED " line then shows it holds the
    // connection before this end closes.
    int s = accept(ls, nullptr, nullptr);
    ASSERT_GE(s, 0);
    std::string rest;
    ASSERT_TRUE(child.WaitForLine("CONNECTED ", rest, 10000));
    close(s);  // the creator's end goes away without an EOF record
    // Losing the creator without an EOF record must end the child with status 1 within 5 s.
    EXPECT_EQ(child.Wait(5000), 1);
    close(ls);
}

namespace {
// The first IPv4 address a host name resolves to, or empty.
std::string FirstIPv4Of(const std::string& host)
{
    // Only IPv4 is asked for, and only the first result is used. The address is formatted into
    // text before freeaddrinfo releases the list.
    addrinfo hints{};
    hints.ai_family = AF_INET;
    addrinfo* res = nullptr;
    if (getaddrinfo(host.c_str(), nullptr, &hints, &res) != 0 || !res)
        return std::string();
    char text[INET_ADDRSTRLEN] = {0};
    inet_ntop(AF_INET, &reinterpret_cast<sockaddr_in*>(res->ai_addr)->sin_addr, text, sizeof text);
    freeaddrinfo(res);
    return text;
}
}  // namespace

TEST(process_transport, NameAndAddressOfOneMachineShareConnectorAndListener)
{
    kctest::InOwnProcess([&] {
        ASSERT_NE(kctest::TestConfig(), nullptr);
        Child peer({kctest::ProgramPath("kc_peer"), "server"});
        int port = StartPeer(peer);
        ASSERT_GT(port, 0);
        auto* router = InterProcessCommunicationManager::GetCommunicationManager();

        // The server named by host name, then by address: one connector.
        io::CBlock byName = ParamsFor(port);
        // Only this copy names the server as "localhost"; user 312 uses the numeric address.
        byName.FindBlock("CommDetails")->SetText("IPAddress", "localhost");
        kctest::RecordingUser a, b;
        router->RegisterEventHandler(311, &a, 0);
        router->RegisterEventHandler(312, &b, 0);
        ASSERT_EQ(router->StartCommunicationGivenParams(byName, 311, false), 0);
        ASSERT_EQ(router->StartCommunicationGivenParams(ParamsFor(port), 312, false), 0);
        ASSERT_EQ(a.Calls().size(), 1u);
        ASSERT_EQ(b.Calls().size(), 1u);
        // Both names lead to one connection ID, one connector and one connection.
        EXPECT_EQ(a.Calls()[0].connID, b.Calls()[0].connID);
        auto* manager = static_cast<SocketConnectionManager*>(router->GetConnectionManager(1));
        ASSERT_NE(manager, nullptr);
        EXPECT_EQ(manager->GetCreatorCount(), 1);
        EXPECT_EQ(manager->GetConnectionCount(), 1);

        // A listen request naming the machine reuses the listener on its address.
        const int before = manager->GetCreatorCount();
        ASSERT_EQ(manager->Initialize(AString("127.0.0.1"), AString("0"), 313, true, false), 0);
        EXPECT_EQ(manager->GetCreatorCount(), before + 1);
        EXPECT_EQ(manager->Initialize(AString("localhost"), AString("0"), 314, true, false), 0);
        EXPECT_EQ(manager->GetCreatorCount(), before + 1);
        // Another address is another listener.
        ASSERT_EQ(manager->Initialize(AString("127.0.0.2"), AString("0"), 315, true, false), 0);
        EXPECT_EQ(manager->GetCreatorCount(), before + 2);
        // This machine's own host name matches the listener on its address.
        char host[256] = {0};
        // The buffer is zeroed and one byte is kept back, so the name stays terminated even if it
        // is cut short.
        gethostname(host, sizeof host - 1);
        const std::string own = FirstIPv4Of(host);
        // Skipped when the host name does not resolve, or resolves to an address that already has
        // a listener here, since then no new creator would be added.
        if (!own.empty() && own != "127.0.0.1" && own != "127.0.0.2") {
            ASSERT_EQ(manager->Initialize(AString(own), AString("0"), 316, true, false), 0);
            EXPECT_EQ(manager->GetCreatorCount(), before + 3);
            EXPECT_EQ(manager->Initialize(AString(host), AString("0"), 317, true, false), 0);
            EXPECT_EQ(manager->GetCreatorCount(), before + 3);
        }

        router->UnRegisterEventHandler(311, 0);
        router->UnRegisterEventHandler(312, 0);
        InterProcessCommunicationManager::DestroyCommunicationManager();
    });
}
