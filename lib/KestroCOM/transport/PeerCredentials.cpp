#include "PeerCredentials.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <sstream>
#include <string>
#include <vector>

#include "cxcore/Log.h"
#include "InterProcessCommunicationManager.h"

namespace {

constexpr const char* kProcNetTcp = "/proc/net/tcp";
constexpr const char* kProcNetTcp6 = "/proc/net/tcp6";
constexpr long kEstablished = 0x01;
constexpr size_t kLocalIndex = 1, kRemoteIndex = 2, kStateIndex = 3, kUidIndex = 7;

// The form /proc/net/tcp uses: the address word as stored, then the port.
std::string ProcAddress(sockaddr_in const& a)
{
    char text[32];
    std::snprintf(text, sizeof text, "%08X:%04X", static_cast<unsigned>(a.sin_addr.s_addr),
                  static_cast<unsigned>(ntohs(a.sin_port)));
    return text;
}

// The same end as a dual-stack IPv6 socket sees it (::ffff:a.b.c.d), in the
// form of /proc/net/tcp6: four address words as stored, then the port.
std::string ProcMappedAddress(sockaddr_in const& a)
{
    char text[48];
    std::snprintf(text, sizeof text, "0000000000000000FFFF0000%08X:%04X", static_cast<unsigned>(a.sin_addr.s_addr),
                  static_cast<unsigned>(ntohs(a.sin_port)));
    return text;
}

bool IsLoopback(sockaddr_in const& a)
{
    return (ntohl(a.sin_addr.s_addr) >> 24) == 127;
}

bool SameText(std::string const& a, std::string const& b)
{
    if (a.size() != b.size())
        return false;
    for (size_t i = 0; i < a.size(); ++i)
        if (std::toupper(static_cast<unsigned char>(a[i])) != std::toupper(static_cast<unsigned char>(b[i])))
            return false;
    return true;
}

// Owner of the established socket whose local end is `peerSide` and whose
// remote end is `ourSide`.
int FindSocketOwner(const char* table, std::string const& peerSide, std::string const& ourSide)
{
    FILE* f = std::fopen(table, "r");
    if (!f)
        return KestroCOM::kPeerUnverified;
    int uid = KestroCOM::kPeerUnverified;
    char* line = nullptr;
    size_t capacity = 0;
    while (getline(&line, &capacity, f) >= 0) {
        std::istringstream fields(line);
        std::vector<std::string> tokens;
        std::string token;
        while (fields >> token)
            tokens.push_back(token);
        if (tokens.size() <= kUidIndex)
            continue;
        if (!SameText(tokens[kLocalIndex], peerSide) || !SameText(tokens[kRemoteIndex], ourSide))
            continue;
        char* end = nullptr;
        const long state = std::strtol(tokens[kStateIndex].c_str(), &end, 16);
        if (state != kEstablished)
            continue;
        end = nullptr;
        const long owner = std::strtol(tokens[kUidIndex].c_str(), &end, 10);
        if (end && *end == '\0' && owner >= 0)
            uid = static_cast<int>(owner);
        break;
    }
    std::free(line);
    std::fclose(f);
    return uid;
}

}  // namespace

int KestroCOM::GetVerifiedPeerUid(int socketFd)
{
    sockaddr_storage local{}, remote{};
    socklen_t localLength = sizeof local, remoteLength = sizeof remote;
    if (socketFd < 0 || getsockname(socketFd, reinterpret_cast<sockaddr*>(&local), &localLength) != 0 ||
        getpeername(socketFd, reinterpret_cast<sockaddr*>(&remote), &remoteLength) != 0)
        return kPeerUnverified;

    if (local.ss_family == AF_UNIX) {
        ucred credentials{};
        socklen_t length = sizeof credentials;
        if (getsockopt(socketFd, SOL_SOCKET, SO_PEERCRED, &credentials, &length) != 0 || credentials.pid <= 0)
            return kPeerUnverified;
        return static_cast<int>(credentials.uid);
    }
    if (local.ss_family != AF_INET || remote.ss_family != AF_INET)
        return kPeerUnverified;
    auto const& ours = reinterpret_cast<sockaddr_in const&>(local);
    auto const& theirs = reinterpret_cast<sockaddr_in const&>(remote);
    // A remote end off this machine could be anyone's.
    if (!IsLoopback(ours) || !IsLoopback(theirs))
        return kPeerUnverified;
    const int uid = FindSocketOwner(kProcNetTcp, ProcAddress(theirs), ProcAddress(ours));
    if (uid != kPeerUnverified)
        return uid;
    // Servers that listen on a dual-stack socket (gRPC's do) hold IPv4
    // connections in the IPv6 table.
    return FindSocketOwner(kProcNetTcp6, ProcMappedAddress(theirs), ProcMappedAddress(ours));
}

int KestroCOM::GetVerifiedPeerUidOfConnection(int connectionID)
{
    InterProcessCommunicationManager* router = InterProcessCommunicationManager::GetCommunicationManager();
    return router ? router->GetPeerUidOfConnection(connectionID) : kPeerUnverified;
}
