// Hand-made frames from raw sockets against a library peer (kc_peer server).
#include <gtest/gtest.h>

#include "TransportTestSupport.h"

#include <algorithm>
#include <thread>

using kctest::Child;
using kctest::Raw;

namespace {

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

// A user still on an accepted connection when its peer ends it in order
// would wait for replies that can no longer come: it hears of the end.
TEST(process_transport_raw, EOFWhileTheConnectionIsInUseIsReportedToItsUser)
{
    Child peer({kctest::ProgramPath("kc_peer"), "server"});
    int port = StartPeer(peer);
    ASSERT_GT(port, 0);
    Raw raw(port);
    ASSERT_TRUE(raw.Ok());
    ASSERT_TRUE(raw.SendRecord(95, 0, 0, ""));
    std::string used = raw.Receive(5000, 24);
    ASSERT_EQ(used.size(), 24u);
    EXPECT_EQ(Header(used).functionID, 96u);

    ASSERT_TRUE(raw.SendRecord(4, 0, 0, ""));
    EXPECT_EQ(raw.Receive(5000, 24).size(), 24u);
    std::string code;
    EXPECT_TRUE(peer.WaitForLine("USERERROR ", code, 5000));
    EXPECT_EQ("-4", code);
    std::string closed;
    EXPECT_TRUE(peer.WaitForLine("CLOSED ", closed, 20000));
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
        // Bodies large enough for the body reader's low-water mark.
        {"RADARIRO_COM_MAX_MESSAGE_PAYLOAD=2097152", 2097153, false},
        {"RADARIRO_COM_MAX_MESSAGE_PAYLOAD=2097152", 2097152, true},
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

TEST(process_transport_raw, LargeBodyInOddPiecesArrivesWholeAndReadingGoesOn)
{
    Child peer({kctest::ProgramPath("kc_peer"), "server"});
    int port = StartPeer(peer);
    ASSERT_GT(port, 0);
    Raw raw(port);
    ASSERT_TRUE(raw.Ok());
    raw.SetNoDelay();
    const size_t length = 3 * 1024 * 1024 + 7;
    std::string body(length, '\0');
    for (size_t i = 0; i < length; ++i)
        body[i] = static_cast<char>((i * 131) ^ (i >> 11));
    const std::string bytes = Raw::RecordBytes(90, 2, static_cast<uint32_t>(length), body);
    // The header split too, pieces above and below the reader's low-water
    // mark, pauses so that the reader finds each part of the body missing.
    const size_t pieces[] = {1, 23, 4093, 65537, 300001, 7, 700000};
    size_t at = 0;
    for (size_t i = 0; at < bytes.size(); ++i) {
        const size_t n = std::min(pieces[i % (sizeof pieces / sizeof pieces[0])], bytes.size() - at);
        ASSERT_TRUE(raw.SendBytes(bytes.data() + at, n));
        at += n;
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    // A small record right behind it must not wait for a large one's bytes.
    ASSERT_TRUE(raw.SendRecord(90, 2, 4, "tail"));

    const std::string got = raw.Receive(20000, 24 + length + 28);
    ASSERT_EQ(got.size(), 24 + length + 28);
    CommMessage h = Header(got);
    EXPECT_EQ(h.functionID, 91u);
    EXPECT_EQ(h.length, length);
    EXPECT_TRUE(got.compare(24, length, body) == 0);
    CommMessage t = Header(got.substr(24 + length));
    EXPECT_EQ(t.functionID, 91u);
    EXPECT_EQ(got.substr(24 + length + 24), "tail");
}
