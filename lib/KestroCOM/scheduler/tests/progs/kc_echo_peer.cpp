// An ICMP echo peer for the ping tests, run where the kernel does not answer
// echoes itself (icmp_echo_ignore_all). Prints "ready" once its raw socket
// is open, answers the echo requests of the diagnostics ping as the mode
// says, and ends after the fourth request or after 20 seconds.
//     kc_echo_peer late-first|twice
//   late-first: the reply to sequence 0 is held back until sequence 1
//               arrives, which gets no reply of its own; later ones at once
//   twice:      every request is answered twice
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

namespace {
constexpr int kRequests = 4;
constexpr char kEchoReply = 0, kEchoRequest = 8;
constexpr int kIcmpHeaderSize = 8;
enum ExitCode { kServed = 0, kFailed = 1, kBadUsage = 2, kTooFewRequests = 3 /* the lifetime ended first */ };
constexpr auto kLifetime = std::chrono::seconds(20);

unsigned short CheckSum(const std::vector<char>& data)
{
    uint32_t sum = 0;
    size_t i = 0;
    for (; i + 1 < data.size(); i += 2) {
        uint16_t word;
        std::memcpy(&word, data.data() + i, sizeof word);
        sum += word;
    }
    if (i < data.size())
        sum += static_cast<unsigned char>(data[i]);
    sum = (sum >> 16) + (sum & 0xFFFF);
    sum += sum >> 16;
    return static_cast<unsigned short>(~sum & 0xFFFF);
}

// The echo reply to the ICMP part of a request.
std::vector<char> ReplyTo(std::vector<char> icmp)
{
    icmp[0] = kEchoReply;
    icmp[2] = icmp[3] = 0;  // the checksum field counts as zero
    const unsigned short sum = CheckSum(icmp);
    std::memcpy(icmp.data() + 2, &sum, sizeof sum);
    return icmp;
}

bool Send(int fd, const std::vector<char>& icmp, const sockaddr_in& to)
{
    return sendto(fd, icmp.data(), icmp.size(), 0, reinterpret_cast<const sockaddr*>(&to), sizeof to) ==
           static_cast<ssize_t>(icmp.size());
}
}  // namespace

int main(int argc, char** argv)
{
    const std::string mode = argc == 2 ? argv[1] : "";
    if (mode != "late-first" && mode != "twice")
        return kBadUsage;
    const int fd = socket(AF_INET, SOCK_RAW, IPPROTO_ICMP);
    if (fd < 0) {
        std::perror("socket");
        return kFailed;
    }
    std::printf("ready\n");
    std::fflush(stdout);
    const auto deadline = std::chrono::steady_clock::now() + kLifetime;
    std::vector<char> held;  // late-first: the reply to sequence 0
    int requests = 0;
    while (requests < kRequests) {
        const auto left =
            std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now()).count();
        pollfd p{fd, POLLIN, 0};
        if (left <= 0 || poll(&p, 1, static_cast<int>(left)) <= 0)
            break;
        char datagram[1024];
        sockaddr_in from{};
        socklen_t fromLength = sizeof from;
        const ssize_t n =
            recvfrom(fd, datagram, sizeof datagram, 0, reinterpret_cast<sockaddr*>(&from), &fromLength);
        if (n < 1)
            continue;
        const int h = (static_cast<unsigned char>(datagram[0]) & 0x0F) * 4;
        if (n < h + kIcmpHeaderSize || datagram[h] != kEchoRequest)
            continue;  // not an echo request
        ++requests;
        // The ping writes its sequence number little-endian.
        const int sequence =
            static_cast<unsigned char>(datagram[h + 6]) | static_cast<unsigned char>(datagram[h + 7]) << 8;
        const std::vector<char> reply = ReplyTo(std::vector<char>(datagram + h, datagram + n));
        bool sent = true;
        if (mode == "twice")
            sent = Send(fd, reply, from) && Send(fd, reply, from);
        else if (sequence == 0)
            held = reply;
        else if (sequence == 1)
            sent = held.empty() || Send(fd, held, from);
        else
            sent = Send(fd, reply, from);
        if (!sent) {
            std::perror("sendto");
            close(fd);
            return kFailed;
        }
    }
    close(fd);
    return requests == kRequests ? kServed : kTooFewRequests;
}
