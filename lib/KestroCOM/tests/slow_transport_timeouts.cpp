// The 20-second end-of-stream waits against peers that never answer, and
// what arrives after them.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include "InterProcessCommunicationManager.h"
#include "OwnProcess.h"
#include "SocketConnectionManager.h"
#include "TestSupport.h"
#include "TransportTestSupport.h"

namespace {
// Builds a message for a raw send; the payload points straight at the caller's text and is not
// copied, so the message is usable only while that text lives, which string literals ensure here.
// The target instance must equal the handler ID the test registers, or nothing reaches the
// recorder.
CommMessage Record(int from, int to, const char* text)
{
    CommMessage m;
    m.senderInstanceID = from;
    m.targetInstanceID = to;
    m.functionID = 40;
    m.kind = 2;
    m.length = static_cast<uint32_t>(std::strlen(text));
    m.payload = const_cast<char*>(text);
    return m;
}
// Writes one message the way a peer would: the 24-byte encoded header, then the payload if there
// is one. Send results are ignored, and MSG_NOSIGNAL keeps a write to a connection the engine has
// already closed from raising SIGPIPE.
void RawSend(int fd, const CommMessage& m)
{
    unsigned char h[24];
    KestroCOM::EncodeCommMessageHeader(m, h);
    send(fd, h, 24, MSG_NOSIGNAL);
    if (m.length)
        send(fd, m.payload, m.length, MSG_NOSIGNAL);
}
} // namespace

// Both tests need this process's one configuration manager to be the
// loopback test manager: each runs in a process of its own.
TEST(slow_transport, AcceptingSideStopWithoutEOFTimesOutAndIgnoresLaterData)
{
    kctest::InOwnProcess([&] {
        auto* cfg = kctest::TestConfig();
        ASSERT_NE(cfg, nullptr);
        LogCapture log;
        auto* router = InterProcessCommunicationManager::GetCommunicationManager();
        ASSERT_EQ(router->Intialize(kStartModeClient), -30);
        // The engine listens on the port named in the test configuration, so the raw client
        // connects there on loopback.
        const int port = std::stoi(cfg->Block().GetText("ListenPort"));
        kctest::RecordingUser user;
        router->RegisterEventHandler(90, &user, 0);

        int fd = socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_port = htons(static_cast<uint16_t>(port));
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        ASSERT_EQ(connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof(a)), 0);
        RawSend(fd, Record(1, 90, "first"));
        // The first delivery is awaited only to learn the connection ID the engine gave this
        // socket.
        ASSERT_TRUE(user.WaitFor([](auto const& v) { return v.size() == 1; }, 5000));
        const int conn = user.Calls()[0].connID;

        // A writer keeps sending while the stop waits; the reads it causes run
        // while the connection is being stopped and deleted. (A peer that still
        // sends keeps its connection while it is in use; the stop here is the
        // one a shut-down makes.)
        std::atomic<bool> stop{false};
        std::thread writer([&] {
            while (!stop) {
                RawSend(fd, Record(1, 90, "more"));
                std::this_thread::sleep_for(std::chrono::milliseconds(50));
            }
        });
        auto* manager = static_cast<SocketConnectionManager*>(router->GetConnectionManager(1));
        auto t0 = std::chrono::steady_clock::now();
        // StopConnection blocks until the peer's end-of-file arrives or the wait runs out; the raw
        // peer never sends one, so the call should last about the 20 s wait, hence the 19 to 30 s
        // window.
        manager->StopConnection(conn);
        auto took = std::chrono::steady_clock::now() - t0;
        // The writer is stopped only after the stop returns, so its sends overlap the whole wait.
        stop = true;
        writer.join();
        EXPECT_GE(took, std::chrono::seconds(19));
        EXPECT_LT(took, std::chrono::seconds(30));
        EXPECT_TRUE(log.Has("EOF wait TIMEOUT"));
        EXPECT_EQ(manager->GetConnectionCount(), 0);
        // Deliveries are counted here; a message sent after the stop must not raise the count
        // within 300 ms, showing the deleted connection's later data is dropped.
        const size_t delivered = user.MessageCount();
        RawSend(fd, Record(1, 90, "after"));
        std::this_thread::sleep_for(std::chrono::milliseconds(300));
        EXPECT_EQ(user.MessageCount(), delivered);
        close(fd);
        router->UnRegisterEventHandler(90, 0);
        InterProcessCommunicationManager::DestroyCommunicationManager();
    });
}

TEST(slow_transport, ConnectingSideStopWithoutEOFReplyTimesOut)
{
    kctest::InOwnProcess([&] {
        ASSERT_NE(kctest::TestConfig(), nullptr);
        int ls = socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        // a{} leaves sin_port zero, so bind takes any free port, and getsockname reads back which
        // one for the engine's parameters.
        ASSERT_EQ(bind(ls, reinterpret_cast<sockaddr*>(&a), sizeof(a)), 0);
        ASSERT_EQ(listen(ls, 4), 0);
        socklen_t len = sizeof(a);
        getsockname(ls, reinterpret_cast<sockaddr*>(&a), &len);

        LogCapture log;
        auto* router = InterProcessCommunicationManager::GetCommunicationManager();
        kctest::RecordingUser user;
        router->RegisterEventHandler(91, &user, 0);
        io::CBlock params("KestroCOM");
        io::CBlock details("CommDetails");
        details.AddInt("TransportType", 1);
        details.AddText("IPAddress", "127.0.0.1");
        details.AddText("ListenPort", std::to_string(ntohs(a.sin_port)));
        params.AddBlock(details);
        // Makes the engine connect out to the listener as the creating side; the accept below
        // takes that connection and then stays silent.
        ASSERT_EQ(router->StartCommunicationGivenParams(params, 91, false), 0);
        int peer = accept(ls, nullptr, nullptr);  // accepts, never answers
        ASSERT_GE(peer, 0);
        const int conn = user.Calls().at(0).connID;
        // Marking the connection in use and then not in use makes the engine stop it, and that
        // stop waits for an end-of-file reply that never comes.
        router->ReportConnectionInUse(conn, 91);
        auto t0 = std::chrono::steady_clock::now();
        router->ReportConnectionNotInUse(conn, 91);
        auto took = std::chrono::steady_clock::now() - t0;
        EXPECT_GE(took, std::chrono::seconds(19));
        EXPECT_LT(took, std::chrono::seconds(30));
        EXPECT_TRUE(log.Has("EOF wait TIMEOUT"));
        // The raw peer saw exactly the EOF record, then the close.
        unsigned char buf[64];
        // MSG_WAITALL asks for all 64 bytes, so a return of 24 means the engine sent one bare
        // header and then closed.
        ssize_t n = recv(peer, buf, sizeof(buf), MSG_WAITALL);
        EXPECT_EQ(n, 24);
        EXPECT_EQ(buf[12], 4);
        auto* manager = static_cast<SocketConnectionManager*>(router->GetConnectionManager(1));
        // After the timed-out stop the connecting side keeps no creator for this connection.
        EXPECT_EQ(manager->GetCreatorCount(), 0);
        close(peer);
        close(ls);
        router->UnRegisterEventHandler(91, 0);
        InterProcessCommunicationManager::DestroyCommunicationManager();
    });
}
