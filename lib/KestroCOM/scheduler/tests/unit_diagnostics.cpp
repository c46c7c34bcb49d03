// The diagnostics ping's checksum and its reading of received datagrams,
// against crafted datagrams.
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <regex>

#include <gtest/gtest.h>

#include "DurivoDUVServiceDiagnosticsUtility.h"

namespace {

constexpr int kIpHeader = 20;

uint32_t NowMs()
{
    using namespace std::chrono;
    return static_cast<uint32_t>(duration_cast<milliseconds>(steady_clock::now().time_since_epoch()).count());
}

// An IPv4 header (TTL 64) and an ICMP message of `icmpLength` bytes, sent
// `ageMs` milliseconds ago.
std::vector<char> Datagram(unsigned char type, uint16_t id, uint16_t sequence, int icmpLength, uint32_t ageMs = 0)
{
    std::vector<char> d(kIpHeader + icmpLength, 0);
    d[0] = 0x45;
    d[8] = 64;
    d[kIpHeader] = static_cast<char>(type);
    if (icmpLength >= 8) {
        d[kIpHeader + 4] = static_cast<char>(id & 0xFF);
        d[kIpHeader + 5] = static_cast<char>(id >> 8);
        d[kIpHeader + 6] = static_cast<char>(sequence & 0xFF);
        d[kIpHeader + 7] = static_cast<char>(sequence >> 8);
    }
    if (icmpLength >= 12) {
        const uint32_t t = NowMs() - ageMs;
        for (int i = 0; i < 4; ++i)
            d[kIpHeader + 8 + i] = static_cast<char>((t >> (8 * i)) & 0xFF);
    }
    return d;
}

TEST(Diagnostics, CheckSumFollowsRfc1071)
{
    DurivoDUVServiceDiagnosticsUtility u("127.0.0.1");
    // The RFC's example: in network byte order the checksum is 22 0d.
    unsigned char example[8] = {0x00, 0x01, 0xf2, 0x03, 0xf4, 0xf5, 0xf6, 0xf7};
    const unsigned short sum = u.CheckSum(reinterpret_cast<unsigned short*>(example), 8);
    unsigned char bytes[2];
    std::memcpy(bytes, &sum, 2);
    EXPECT_EQ(0x22, bytes[0]);
    EXPECT_EQ(0x0d, bytes[1]);
    // An odd length adds the last byte.
    unsigned char odd[2] = {0x01, 0x00};
    EXPECT_EQ(0xfffe, u.CheckSum(reinterpret_cast<unsigned short*>(odd), 1));
    // A request with its checksum in place sums to zero.
    char request[DurivoDUVServiceDiagnosticsUtility::kEchoRequestSize];
    u.FillIcmpData(request);
    EXPECT_EQ(8, request[0]);
    EXPECT_EQ(0x45, request[43]);
    const unsigned short filled = u.CheckSum(reinterpret_cast<unsigned short*>(request), sizeof request);
    std::memcpy(request + 2, &filled, 2);
    EXPECT_EQ(0, u.CheckSum(reinterpret_cast<unsigned short*>(request), sizeof request));
}

TEST(Diagnostics, DecodeResponseTable)
{
    DurivoDUVServiceDiagnosticsUtility u("127.0.0.1");
    const uint16_t me = static_cast<uint16_t>(getpid() & 0xFFFF);
    sockaddr_in from{};
    from.sin_family = AF_INET;
    from.sin_addr.s_addr = htonl(0x7f000001);
    struct Row {
        const char* what;
        std::vector<char> datagram;
        const char* pattern;
        int counted;
        int ageMs = 0;
    };
    const std::vector<Row> rows = {
        {"reply", Datagram(0, me, 2, 44), "32 bytes from 127\\.0\\.0\\.1:icmp_seq=2 time=[0-9]+ ms TTL=64", 1},
        // A late reply of an earlier attempt is timed from its own send time.
        {"late reply", Datagram(0, me, 0, 44, 2500),
         "32 bytes from 127\\.0\\.0\\.1:icmp_seq=0 time=25[0-9][0-9] ms TTL=64", 1, 2500},
        {"shorter than an ICMP header", Datagram(0, me, 2, 7), "Too few bytes from 127\\.0\\.0\\.1", 0},
        {"another type", Datagram(3, me, 0, 44), "non-echo type 3 recvd", 0},
        // Eight ICMP bytes are enough to tell a message's type and sender.
        {"short error message", Datagram(3, me, 0, 8), "non-echo type 3 recvd", 0},
        {"short reply of another sender", Datagram(0, static_cast<uint16_t>(me + 1), 2, 8), "someone else's packet!", 0},
        {"another identifier", Datagram(0, static_cast<uint16_t>(me + 1), 2, 44), "someone else's packet!", 0},
        // Our reply without the whole send time cannot be timed.
        {"header only", Datagram(0, me, 2, 8), "Too few bytes from 127\\.0\\.0\\.1", 0},
        {"no room for the send time", Datagram(0, me, 2, 11), "Too few bytes from 127\\.0\\.0\\.1", 0},
    };
    for (auto row : rows) {
        PingStat stats;
        AString line;
        u.DecodeResponse(row.datagram.data(), static_cast<int>(row.datagram.size()), &from, &stats, line);
        EXPECT_TRUE(std::regex_match(line, std::regex(row.pattern))) << row.what << ": " << line;
        EXPECT_EQ(row.counted, stats.counted) << row.what;
        if (row.counted) {
            // The reply was made `ageMs` ago: a busy machine adds well
            // under 10 s, while a send time misread (byte order, offset,
            // another clock) lands anywhere in the 32-bit range.
            EXPECT_EQ(stats.minimum, stats.maximum);
            EXPECT_GE(stats.total, row.ageMs) << row.what;
            EXPECT_LT(stats.total, row.ageMs + 10000) << row.what;
        }
    }
}

TEST(Diagnostics, OnlyOwnRequestsArePassedOver)
{
    DurivoDUVServiceDiagnosticsUtility u("127.0.0.1");
    const uint16_t me = static_cast<uint16_t>(getpid() & 0xFFFF);
    const uint16_t other = static_cast<uint16_t>(me + 1);
    struct Row {
        const char* what;
        std::vector<char> datagram;
        bool passedOver;
    };
    const std::vector<Row> rows = {
        {"our request, looped back", Datagram(8, me, 1, 44), true},
        {"our request, header only", Datagram(8, me, 1, 8), true},
        // Counted for the attempt in which it arrives.
        {"an earlier attempt's reply", Datagram(0, me, 0, 44), false},
        {"this attempt's reply", Datagram(0, me, 1, 44), false},
        {"someone else's request", Datagram(8, other, 1, 44), false},
        {"an error message", Datagram(3, me, 1, 44), false},
        {"too short to tell", Datagram(8, me, 1, 4), false},
    };
    for (auto row : rows)
        EXPECT_EQ(row.passedOver, u.IsOwnRequest(row.datagram.data(), static_cast<int>(row.datagram.size())))
            << row.what;
}

TEST(Diagnostics, MachineNamePrefixesAreStripped)
{
    EXPECT_EQ("host1", DurivoDUVServiceDiagnosticsUtility("\\\\host1").GetMachineName());
    EXPECT_EQ("127.0.0.1", DurivoDUVServiceDiagnosticsUtility("//127.0.0.1").GetMachineName());
    EXPECT_EQ("/host", DurivoDUVServiceDiagnosticsUtility("/host").GetMachineName());
    DurivoDUVServiceDiagnosticsUtility u("host1");
    bool allowed = true;
    io::CBlock block;
    AString error;
    EXPECT_EQ(1, u.IsRemoteSolveAllowed(allowed));
    EXPECT_TRUE(allowed);
    EXPECT_EQ(1, u.GetAddressListForMachine(block, error));
    EXPECT_EQ(1, u.GetKestroProcessMachineLoad(block));
    EXPECT_EQ(1, u.GetServersRegisteredWithTQV(block));
    EXPECT_EQ(1, u.GetServerDiagnostics(KestroAuthInfo(), "", ""));
}

}  // namespace
