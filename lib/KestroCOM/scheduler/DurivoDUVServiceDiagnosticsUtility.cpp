/*
 * Diagnoses a remote machine for the scheduler. The query methods forward to a process-launcher
 * interface that IsTQVServiceRunning connects for the machine, and they return kNotConnected until
 * it has; the destructor releases that interface. GetPingResult pings the machine over a raw ICMP
 * socket instead, sending kAttempts echo requests whose data carries the send time in
 * milliseconds, so that a reply is timed by subtracting the echoed time from the current one.
 * Attempts add a line each (a reply, a time-out or an anomaly) and a summary line closes the list
 * unless a socket error ends the ping early.
 */
#include "DurivoDUVServiceDiagnosticsUtility.h"

#include <arpa/inet.h>
#include <netdb.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>

#include "cxcore/Assert.h"
#include "cxcore/Log.h"
#include "cxcore/OS.h"
#include "KestroCOM.h"
#include "KestroCOMDaemonInterfaces.h"
#include "KestroProcessLauncher.h"

namespace {
constexpr unsigned char kIcmpEchoReply = 0;
constexpr unsigned char kIcmpEchoRequest = 8;
constexpr size_t kIcmpHeaderSize = 8;
constexpr size_t kIcmpTimeSize = 4;
constexpr unsigned char kFillByte = 0x45;  // 'E'

// Steady-clock milliseconds cut to 32 bits; only differences are used, and the unsigned
// subtraction in DecodeResponse keeps them right across a wrap.
uint32_t NowMs()
{
    using namespace std::chrono;
    return static_cast<uint32_t>(duration_cast<milliseconds>(steady_clock::now().time_since_epoch()).count());
}

// Low 16 bits of the process id, written into each request's identifier field so that replies
// meant for this process can be told from others'.
uint16_t Identifier()
{
    return static_cast<uint16_t>(getpid() & 0xFFFF);
}

// Byte-by-byte little-endian access needs no alignment; identifier, sequence and send time are
// written and read back the same way, so the echoed bytes match.
uint16_t GetLE16(char const* p)
{
    return static_cast<uint16_t>(static_cast<unsigned char>(p[0]) | static_cast<unsigned char>(p[1]) << 8);
}

uint32_t GetLE32(char const* p)
{
    return static_cast<uint32_t>(GetLE16(p)) | static_cast<uint32_t>(GetLE16(p + 2)) << 16;
}

void PutLE16(char* p, uint16_t v)
{
    p[0] = static_cast<char>(v & 0xFF);
    p[1] = static_cast<char>(v >> 8);
}

void PutLE32(char* p, uint32_t v)
{
    PutLE16(p, static_cast<uint16_t>(v & 0xFFFF));
    PutLE16(p + 2, static_cast<uint16_t>(v >> 16));
}

// errno values that the SO_SNDTIMEO and SO_RCVTIMEO time-outs produce.
bool IsTimeout(int error)
{
    return error == EAGAIN || error == EWOULDBLOCK || error == ETIMEDOUT;
}

// Empty text when `from` is null.
AString DottedAddress(sockaddr_in const* from)
{
    char text[INET_ADDRSTRLEN] = "";
    if (from)
        inet_ntop(AF_INET, &from->sin_addr, text, sizeof text);
    return text;
}
}  // namespace

// A leading pair of backslashes or slashes is stripped, so the name can go to address resolution
// as is.
DurivoDUVServiceDiagnosticsUtility::DurivoDUVServiceDiagnosticsUtility(AString const& machine) : m_Machine(machine)
{
    if (m_Machine.StartsWith("\\\\") || m_Machine.StartsWith("//"))
        m_Machine = m_Machine.Mid(2);
}

DurivoDUVServiceDiagnosticsUtility::~DurivoDUVServiceDiagnosticsUtility()
{
    if (m_Launcher)
        KestroCOM::ReleaseInstance(m_Launcher);
}

// Returns 0 at once when already connected; otherwise returns the result of creating the launcher
// interface into m_Launcher.
int DurivoDUVServiceDiagnosticsUtility::IsTQVServiceRunning()
{
    if (m_Launcher)
        return 0;
    return KestroProcessLauncher::CreateTQVServiceInterface(&m_Launcher, m_Machine);
}

int DurivoDUVServiceDiagnosticsUtility::IsRemoteSolveAllowed(bool& allowed) const
{
    return m_Launcher ? m_Launcher->GetAllowRemoteSolve(allowed) : kNotConnected;
}

int DurivoDUVServiceDiagnosticsUtility::GetAddressListForMachine(io::CBlock& addresses, AString& error) const
{
    return m_Launcher ? m_Launcher->GetAddressList(addresses, error) : kNotConnected;
}

int DurivoDUVServiceDiagnosticsUtility::GetKestroProcessMachineLoad(io::CBlock& load) const
{
    return m_Launcher ? m_Launcher->GetStatisticsForKestroProcessesRunningInMachine(load) : kNotConnected;
}

int DurivoDUVServiceDiagnosticsUtility::GetServersRegisteredWithTQV(io::CBlock& servers) const
{
    return m_Launcher ? m_Launcher->GetServersRegisteredWithTQV(servers) : kNotConnected;
}

// Ignores its arguments; the result is kNotConnected whether connected or not.
int DurivoDUVServiceDiagnosticsUtility::GetServerDiagnostics(KestroAuthInfo const&, AString const&,
                                                             AString const&) const
{
    return kNotConnected;
}

int DurivoDUVServiceDiagnosticsUtility::GetPingResult(std::vector<AString>& lines)
{
    return PingMachine(lines);
}

// Internet checksum: 16-bit words summed in machine order, an odd last byte added alone, carries
// folded back, then complemented. Example: 0xFFFF and 0x0002 sum to 0x10001, fold to 0x0002, and
// complement to 0xFFFD.
unsigned short DurivoDUVServiceDiagnosticsUtility::CheckSum(unsigned short* data, int length) const
{
    uint32_t sum = 0;
    const unsigned char* bytes = reinterpret_cast<const unsigned char*>(data);
    int i = 0;
    for (; i + 1 < length; i += 2) {
        uint16_t word;
        std::memcpy(&word, bytes + i, sizeof word);  // machine order, any alignment
        sum += word;
    }
    if (i < length)
        sum += bytes[i];
    // The first fold can carry again (0x1FFFF folds to 0x10000), so the second adds that carry
    // back before complementing.
    sum = (sum >> 16) + (sum & 0xFFFF);
    sum += sum >> 16;
    return static_cast<unsigned short>(~sum & 0xFFFF);
}

void DurivoDUVServiceDiagnosticsUtility::FillIcmpData(char* packet) const
{
    // Checksum, sequence and send time start at zero; PingMachine fills them for each attempt.
    // Data after the 4-byte time is kFillByte.
    std::memset(packet, 0, kEchoRequestSize);
    packet[0] = static_cast<char>(kIcmpEchoRequest);
    packet[1] = 0;
    PutLE16(packet + 4, Identifier());
    std::memset(packet + kIcmpHeaderSize + kIcmpTimeSize, kFillByte,
                kEchoRequestSize - kIcmpHeaderSize - kIcmpTimeSize);
}

// Recognizes this process's own echo request (type 8 with our identifier), which a raw socket can
// read back, for example when pinging the local machine. Datagrams start with the IPv4 header,
// whose first byte's low nibble counts 32-bit words: 0x45 gives h = 20.
bool DurivoDUVServiceDiagnosticsUtility::IsOwnRequest(char const* reply, int length) const
{
    if (length < 1)
        return false;
    const int h = (static_cast<unsigned char>(reply[0]) & 0x0F) * 4;
    if (length < h + static_cast<int>(kIcmpHeaderSize))
        return false;
    return static_cast<unsigned char>(reply[h]) == kIcmpEchoRequest && GetLE16(reply + h + 4) == Identifier();
}

// Checks enough bytes for the ICMP header, the echo-reply type, our identifier, then room for the
// send time; a failed check sets an explanatory line and leaves stats unchanged.
void DurivoDUVServiceDiagnosticsUtility::DecodeResponse(char* reply, int length, sockaddr_in* from, PingStat* stats,
                                                        AString& line) const
{
    const int h = length > 0 ? (static_cast<unsigned char>(reply[0]) & 0x0F) * 4 : 0;
    if (length < h + static_cast<int>(kIcmpHeaderSize)) {
        line.Format("Too few bytes from %s", DottedAddress(from).c_str());
        return;
    }
    const unsigned char type = static_cast<unsigned char>(reply[h]);
    if (type != kIcmpEchoReply) {
        line.Format("non-echo type %d recvd", type);
        return;
    }
    if (GetLE16(reply + h + 4) != Identifier()) {
        line = "someone else's packet!";
        return;
    }
    // Our own reply cut short before the echoed send time: timing it would
    // read past what arrived.
    if (length < h + static_cast<int>(kIcmpHeaderSize + kIcmpTimeSize)) {
        line.Format("Too few bytes from %s", DottedAddress(from).c_str());
        return;
    }
    const int elapsed = static_cast<int>(NowMs() - GetLE32(reply + h + kIcmpHeaderSize));
    stats->total += elapsed;
    if (elapsed < stats->minimum)
        stats->minimum = elapsed;
    if (elapsed > stats->maximum)
        stats->maximum = elapsed;
    ++stats->counted;
    // The reported size leaves out the IP header, the 8-byte ICMP header and the 4-byte time;
    // reply[8] is the TTL byte of the IPv4 header.
    line.Format("%d bytes from %s:icmp_seq=%d time=%d ms TTL=%d", length - h - 12, DottedAddress(from).c_str(),
                GetLE16(reply + h + 6), elapsed, static_cast<unsigned char>(reply[8]));
}

int DurivoDUVServiceDiagnosticsUtility::PingMachine(std::vector<AString>& lines) const
{
    sockaddr_in target{};
    target.sin_family = AF_INET;
    {
        addrinfo hints{};
        hints.ai_family = AF_INET;
        addrinfo* found = nullptr;
        // Name resolution comes first and a literal dotted address is parsed next; only when both
        // fail is the ping abandoned with one line and result 1.
        if (getaddrinfo(m_Machine.c_str(), nullptr, &hints, &found) == 0 && found) {
            target.sin_addr = reinterpret_cast<sockaddr_in*>(found->ai_addr)->sin_addr;
            freeaddrinfo(found);
        } else if (inet_pton(AF_INET, m_Machine.c_str(), &target.sin_addr) != 1) {
            const int error = core::GetSystemErrorCode();
            VadUvazo(1, "Error:Unable to resolve the machine name/address. system error no: %d", error);
            lines.push_back(AString::Formatted(
                "Unable to resolve the machine name/address. system error no: %d, error string %s", error,
                core::GetSystemErrorString(error).c_str()));
            return 1;
        }
    }
    // Raw ICMP sockets usually need privileges, so a failure here is reported as lacking them.
    const int fd = socket(AF_INET, SOCK_RAW, IPPROTO_ICMP);
    if (fd < 0) {
        const int error = errno;
        lines.push_back(AString::Formatted("No privilege to send ping/ICMP messages. system error no: %d, error string %s",
                                           error, core::GetSystemErrorString(error).c_str()));
        return 1;
    }
    // These time-outs keep a blocked sendto or recvfrom from waiting longer than kTimeoutSeconds.
    timeval timeout{kTimeoutSeconds, 0};
    int ret = setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof timeout);
    KES_ASSERT(ret >= 0);
    ret = setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &timeout, sizeof timeout);
    KES_ASSERT(ret >= 0);

    char request[kEchoRequestSize];
    FillIcmpData(request);
    PingStat stats;
    for (int sequence = 0; sequence < kAttempts; ++sequence) {
        // The checksum field must be zero while the checksum is computed; send time and sequence
        // change on every attempt, so the checksum is recomputed each time.
        PutLE16(request + 2, 0);
        PutLE32(request + kIcmpHeaderSize, NowMs());
        PutLE16(request + 6, static_cast<uint16_t>(sequence));
        const unsigned short sum = CheckSum(reinterpret_cast<unsigned short*>(request), kEchoRequestSize);
        std::memcpy(request + 2, &sum, sizeof sum);  // already in the packet's byte order
        if (sendto(fd, request, kEchoRequestSize, 0, reinterpret_cast<sockaddr*>(&target), sizeof target) < 0) {
            if (IsTimeout(errno)) {
                lines.push_back("Request timed out.");
                continue;
            }
            close(fd);
            return 1;
        }
        ++stats.sent;
        // Receive until a datagram arrives or the attempt's time-out expires,
        // passing over our own request. A late reply of an earlier attempt
        // is counted for this one, timed from its own send time.
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(kTimeoutSeconds);
        // `left` is recomputed on each pass, so skipped own requests and EINTR do not stretch the
        // attempt past its deadline; at 0 the attempt is a time-out without polling.
        for (;;) {
            const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                                  deadline - std::chrono::steady_clock::now())
                                  .count();
            pollfd p{fd, POLLIN, 0};
            const int ready = left > 0 ? poll(&p, 1, static_cast<int>(left)) : 0;
            if (ready == 0) {
                lines.push_back("Request timed out.");
                break;
            }
            char reply[kReceiveBufferSize];
            sockaddr_in from{};
            socklen_t fromLength = sizeof from;
            // A poll error (ready < 0) goes through the same errno handling as a failed receive.
            const int n = ready < 0 ? -1
                                    : static_cast<int>(recvfrom(fd, reply, sizeof reply, 0,
                                                                reinterpret_cast<sockaddr*>(&from), &fromLength));
            if (n < 0) {
                if (errno == EINTR)
                    continue;
                if (IsTimeout(errno)) {
                    lines.push_back("Request timed out.");
                    break;
                }
                close(fd);
                return 1;
            }
            if (IsOwnRequest(reply, n))
                continue;
            AString line;
            DecodeResponse(reply, n, &from, &stats, line);
            lines.push_back(line);
            break;
        }
    }
    // Integer percentage: 4 sent and 3 counted gives 25; nothing sent gives 100. The average below
    // is integer division too.
    const int loss = stats.sent ? (stats.sent - stats.counted) * 100 / stats.sent : 100;
    AString summary;
    if (stats.counted == 0)
        summary.Format("%d packets transmitted,%d packets received, %d%% packet loss.", stats.sent, stats.counted,
                       loss);
    else
        summary.Format("%d packets transmitted,%d packets received, %d%% packet loss. Round-trip (ms)  min/avg/max = "
                       "%d/%d/%d",
                       stats.sent, stats.counted, loss, stats.minimum, stats.total / stats.counted, stats.maximum);
    lines.push_back(summary);
    close(fd);
    // 0 when at least one reply was timed, otherwise 1.
    return stats.counted > 0 ? 0 : 1;
}
