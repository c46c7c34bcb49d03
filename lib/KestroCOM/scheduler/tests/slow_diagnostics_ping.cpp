// The diagnostics ping across a veth pair between two network namespaces
// that the test makes (192.0.2.0/24): a peer that answers, a silent peer
// (icmp_echo_ignore_all), a forwarding peer with an "unreachable" route
// for 203.0.113.0/24, and a peer program that answers late or twice. Needs
// root; skips itself when namespaces cannot be made.
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "../../tests/RuntimeTestSupport.h"

namespace {

std::string Shell(std::string const& command, int& rc)
{
    std::string out;
    FILE* p = popen(command.c_str(), "r");
    if (!p) {
        rc = -1;
        return out;
    }
    char buf[512];
    while (fgets(buf, sizeof buf, p))
        out += buf;
    rc = pclose(p);
    return out;
}

std::vector<std::string> Lines(std::string const& text)
{
    std::vector<std::string> lines;
    size_t at = 0;
    while (at < text.size()) {
        const size_t nl = text.find('\n', at);
        lines.push_back(text.substr(at, nl == std::string::npos ? std::string::npos : nl - at));
        at = nl == std::string::npos ? text.size() : nl + 1;
    }
    return lines;
}

class PingNamespaces : public ::testing::Test {
protected:
    std::string a, b;
    void SetUp() override
    {
        if (geteuid() != 0)
            GTEST_SKIP() << "needs root";
        const std::string tag = "kcping" + std::to_string(getpid());
        a = tag + "a";
        b = tag + "b";
        const std::string setup =
            "ip netns add " + a + " && ip netns add " + b + " && ip -n " + a +
            " link add va type veth peer name vb netns " + b + " && ip -n " + a +
            " addr add 192.0.2.1/24 dev va && ip -n " + b + " addr add 192.0.2.2/24 dev vb && ip -n " + a +
            " link set va up && ip -n " + b + " link set vb up && ip -n " + a + " link set lo up && ip -n " + b +
            " link set lo up && ip -n " + a + " route add 203.0.113.0/24 via 192.0.2.2 && ip netns exec " + b +
            " sysctl -qw net.ipv4.ip_forward=1 && ip -n " + b + " route add unreachable 203.0.113.0/24 && echo ready";
        int rc = 0;
        const std::string out = Shell("(" + setup + ") 2>&1", rc);
        if (out.find("ready") == std::string::npos) {
            TearDown();
            GTEST_SKIP() << "cannot make network namespaces here: " << out;
        }
    }
    void TearDown() override
    {
        if (a.empty())
            return;
        int rc = 0;
        Shell("ip netns del " + a + " 2>/dev/null; ip netns del " + b + " 2>/dev/null", rc);
    }
    std::vector<std::string> Ping(std::string const& target)
    {
        int rc = 0;
        return Lines(Shell("ip netns exec " + a + " " + kcrt::BinDir() + "kc_ping " + target + " 2>&1", rc));
    }
};

TEST_F(PingNamespaces, AnsweringPeerSilentPeerAndUnreachableRoute)
{
    {
        auto lines = Ping("192.0.2.2");
        ASSERT_EQ(6u, lines.size());
        EXPECT_EQ("result=0", lines[0]);
        for (int i = 0; i < 4; ++i)
            EXPECT_EQ(0u, lines[1 + i].find("32 bytes from 192.0.2.2:icmp_seq=" + std::to_string(i) + " time="))
                << lines[1 + i];
        EXPECT_EQ(0u, lines[5].find("4 packets transmitted,4 packets received, 0% packet loss. Round-trip"))
            << lines[5];
    }
    {
        auto lines = Ping("203.0.113.5");
        ASSERT_EQ(6u, lines.size());
        EXPECT_EQ("result=1", lines[0]);
        size_t unreachable = 0;
        for (int i = 1; i <= 4; ++i) {
            // ICMP rate limiting may turn one attempt into a time-out.
            EXPECT_TRUE(lines[i] == "non-echo type 3 recvd" || lines[i] == "Request timed out.") << lines[i];
            unreachable += lines[i] == "non-echo type 3 recvd";
        }
        EXPECT_GE(unreachable, 3u);
        EXPECT_EQ("4 packets transmitted,0 packets received, 100% packet loss.", lines[5]);
    }
    {
        int rc = 0;
        Shell("ip netns exec " + b + " sysctl -qw net.ipv4.icmp_echo_ignore_all=1", rc);
        auto lines = Ping("192.0.2.2");
        ASSERT_EQ(6u, lines.size());
        EXPECT_EQ("result=1", lines[0]);
        for (int i = 1; i <= 4; ++i)
            EXPECT_EQ("Request timed out.", lines[i]);
        EXPECT_EQ("4 packets transmitted,0 packets received, 100% packet loss.", lines[5]);
    }
}

// The round-trip milliseconds of a reply line, -1 without any.
int TimeOf(std::string const& line)
{
    const size_t at = line.find(" time=");
    return at == std::string::npos ? -1 : std::atoi(line.c_str() + at + 6);
}

TEST_F(PingNamespaces, LateAndRepeatedRepliesCountForTheAttemptInWhichTheyArrive)
{
    int rc = 0;
    Shell("ip netns exec " + b + " sysctl -qw net.ipv4.icmp_echo_ignore_all=1", rc);
    ASSERT_EQ(0, rc);
    struct Row {
        const char* mode;
        std::vector<std::string> lines;  // the start of each attempt's line
        const char* summary;
        int lateMs;  // the least round trip of the late reply, 0 when none
    } rows[] = {
        // Attempt 0 times out; its reply, sent back when request 1 arrives,
        // is counted for attempt 1, which gets no reply of its own.
        {"late-first",
         {"Request timed out.", "32 bytes from 192.0.2.2:icmp_seq=0 time=", "32 bytes from 192.0.2.2:icmp_seq=2 time=",
          "32 bytes from 192.0.2.2:icmp_seq=3 time="},
         "4 packets transmitted,3 packets received, 25% packet loss. Round-trip (ms)  min/avg/max = ", 2000},
        // The second copy of each reply is the next attempt's: never more
        // received than sent.
        {"twice",
         {"32 bytes from 192.0.2.2:icmp_seq=0 time=", "32 bytes from 192.0.2.2:icmp_seq=0 time=",
          "32 bytes from 192.0.2.2:icmp_seq=1 time=", "32 bytes from 192.0.2.2:icmp_seq=1 time="},
         "4 packets transmitted,4 packets received, 0% packet loss. Round-trip (ms)  min/avg/max = ", 0},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.mode);
        struct Peer {
            FILE* out;
            ~Peer()
            {
                if (out)
                    pclose(out);
            }
        } peer{popen(("ip netns exec " + b + " " + kcrt::BinDir() + "kc_echo_peer " + row.mode).c_str(), "r")};
        ASSERT_NE(nullptr, peer.out);
        char ready[16] = "";
        ASSERT_NE(nullptr, fgets(ready, sizeof ready, peer.out));
        ASSERT_STREQ("ready\n", ready);
        const auto lines = Ping("192.0.2.2");
        ASSERT_EQ(6u, lines.size());
        EXPECT_EQ("result=0", lines[0]);
        for (size_t i = 0; i < row.lines.size(); ++i)
            EXPECT_EQ(0u, lines[1 + i].find(row.lines[i])) << lines[1 + i];
        EXPECT_EQ(0u, lines[5].find(row.summary)) << lines[5];
        if (row.lateMs) {
            // Timed from its own send time, and the longest round trip.
            EXPECT_GE(TimeOf(lines[2]), row.lateMs) << lines[2];
            EXPECT_EQ(std::to_string(TimeOf(lines[2])), lines[5].substr(lines[5].rfind('/') + 1)) << lines[5];
        }
        EXPECT_EQ(0, pclose(peer.out)) << "the peer did not see four requests and answer them";
        peer.out = nullptr;
    }
}

}  // namespace
