// Hand-made frames from raw sockets against a library peer (kc_peer server).
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include "TransportTestSupport.h"

using kctest::Child;

namespace {

class Raw {
public:
    explicit Raw(int port)
    {
        m_Fd = socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_port = htons(static_cast<uint16_t>(port));
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        m_Ok = connect(m_Fd, reinterpret_cast<sockaddr*>(&a), sizeof(a)) == 0;
    }
    ~Raw() { close(m_Fd); }
    bool Ok() const { return m_Ok; }
    bool SendRecord(uint32_t fn, uint32_t kind, uint32_t announced, const std::string& body, int target = 100)
    {
        CommMessage m;
        m.messageID = 7;
        m.senderInstanceID = 555;
        m.targetInstanceID = target;
        m.functionID = fn;
        m.kind = kind;
        m.length = announced;
        unsigned char h[24];
        KestroCOM::EncodeCommMessageHeader(m, h);
        std::string bytes(reinterpret_cast<char*>(h), 24);
        bytes += body;
        return send(m_Fd, bytes.data(), bytes.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(bytes.size());
    }
    // Everything that arrives within `ms` (stops early once `want` bytes are in).
    std::string Receive(int ms, size_t want = SIZE_MAX)
    {
        std::string got;
        auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
        while (got.size() < want) {
            int left = static_cast<int>(std::chrono::duration_cast<std::chrono::milliseconds>(
                                            until - std::chrono::steady_clock::now()).count());
            if (left <= 0)
                break;
            pollfd p{m_Fd, POLLIN, 0};
            if (poll(&p, 1, left) <= 0)
                break;
            char buf[4096];
            ssize_t n = recv(m_Fd, buf, sizeof(buf), 0);
            if (n <= 0)
                break;
            got.append(buf, static_cast<size_t>(n));
        }
        return got;
    }

private:
    int m_Fd = -1;
    bool m_Ok = false;
};

CommMessage Header(const std::string& bytes)
{
    CommMessage m;
    if (bytes.size() >= 24)
        KestroCOM::DecodeCommMessageHeader(reinterpret_cast<const unsigned char*>(bytes.data()), m);
    return m;
}

int StartPeer(Child& peer)
{
    std::string port;
    return peer.WaitForLine("PORT ", port, 10000) ? std::stoi(port) : -1;
}

} // namespace

TEST(process_transport_raw, EOFGetsExactlyTheReplyAndReadingEnds)
{
    Child peer({kctest::ProgramPath("kc_peer"), "server"});
    int port = StartPeer(peer);
    ASSERT_GT(port, 0);
    Raw raw(port);
    ASSERT_TRUE(raw.Ok());
    ASSERT_TRUE(raw.SendRecord(90, 2, 3, "abc"));  // served before the EOF
    std::string echo = raw.Receive(5000, 27);
    ASSERT_EQ(echo.size(), 27u);
    EXPECT_EQ(Header(echo).functionID, 91u);

    ASSERT_TRUE(raw.SendRecord(4, 0, 0, ""));
    std::string reply = raw.Receive(5000, 24);
    ASSERT_EQ(reply.size(), 24u);
    EXPECT_EQ(reply, std::string("\0\0\0\0\0\0\0\0\0\0\0\0\x05\0\0\0\0\0\0\0\0\0\0\0", 24));
    // The peer reads nothing after the EOF: a request gets no answer.
    ASSERT_TRUE(raw.SendRecord(90, 2, 3, "xyz"));
    EXPECT_EQ(raw.Receive(700), "");
}

TEST(process_transport_raw, FunctionFourKindOneIsAnOrdinaryRecord)
{
    Child peer({kctest::ProgramPath("kc_peer"), "server"});
    int port = StartPeer(peer);
    ASSERT_GT(port, 0);
    Raw raw(port);
    ASSERT_TRUE(raw.Ok());
    ASSERT_TRUE(raw.SendRecord(4, 1, 5, std::string("a\0b\0c", 5)));
    std::string got = raw.Receive(5000, 29);
    ASSERT_EQ(got.size(), 29u);
    CommMessage h = Header(got);
    EXPECT_EQ(h.functionID, 91u);
    EXPECT_EQ(h.kind, 1u);
    EXPECT_EQ(h.targetInstanceID, 555);
    EXPECT_EQ(got.substr(24), std::string("a\0b\0c", 5));
    // Reading went on: a zero-length request is answered too.
    ASSERT_TRUE(raw.SendRecord(90, 2, 0, ""));
    EXPECT_EQ(raw.Receive(5000, 24).size(), 24u);
}

TEST(process_transport_raw, OversizedHeaderFailsOnlyThatConnection)
{
    struct Case {
        const char* env;   // limit given to the peer, or null for the default
        uint32_t announced;
        bool accepted;
    };
    const Case cases[] = {
        {nullptr, 0xFFFFFFFFu, false},
        {nullptr, 0x40000001u, false},  // one byte above the 1 GiB default
        {"RADARIRO_COM_MAX_MESSAGE_PAYLOAD=1000", 1001, false},
        {"RADARIRO_COM_MAX_MESSAGE_PAYLOAD=1000", 1000, true},
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(std::string(c.env ? c.env : "default") + " length " + std::to_string(c.announced));
        std::vector<std::string> env;
        if (c.env)
            env.push_back(c.env);
        Child peer({kctest::ProgramPath("kc_peer"), "server"}, env);
        int port = StartPeer(peer);
        ASSERT_GT(port, 0);
        Raw other(port);
        Raw bad(port);
        ASSERT_TRUE(other.Ok());
        ASSERT_TRUE(bad.Ok());
        ASSERT_TRUE(other.SendRecord(90, 2, 1, "1"));
        ASSERT_EQ(other.Receive(5000, 25).size(), 25u);

        if (c.accepted) {
            ASSERT_TRUE(bad.SendRecord(90, 2, c.announced, std::string(c.announced, 'q')));
            EXPECT_EQ(bad.Receive(5000, 24 + c.announced).size(), 24u + c.announced);
        } else {
            ASSERT_TRUE(bad.SendRecord(90, 2, c.announced, "qqqq"));
            std::string line;
            EXPECT_TRUE(peer.WaitForLine("CONNERROR", line, 5000));
            EXPECT_EQ(bad.Receive(300), "");
        }
        // The peer goes on serving its other connection.
        ASSERT_TRUE(other.SendRecord(90, 2, 2, "22"));
        std::string again = other.Receive(5000, 26);
        ASSERT_EQ(again.size(), 26u);
        EXPECT_EQ(again.substr(24), "22");
        EXPECT_EQ(peer.Wait(0), -1);  // still running
    }
}
