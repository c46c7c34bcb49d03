#include "PeerCredentials.h"

#include <arpa/inet.h>
#include <ifaddrs.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <dirent.h>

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
constexpr size_t kLocalIndex = 1, kRemoteIndex = 2, kStateIndex = 3, kUidIndex = 7, kInodeIndex = 9;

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

// Whether an interface of this machine (of this process's network
// namespace) carries the address: a peer that connected from it runs here.
bool IsAddressOfThisMachine(sockaddr_in const& a)
{
    ifaddrs* list = nullptr;
    if (getifaddrs(&list) != 0)
        return false;
    bool found = false;
    for (ifaddrs* i = list; i && !found; i = i->ifa_next)
        found = i->ifa_addr && i->ifa_addr->sa_family == AF_INET &&
                reinterpret_cast<sockaddr_in const*>(i->ifa_addr)->sin_addr.s_addr == a.sin_addr.s_addr;
    freeifaddrs(list);
    return found;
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

struct SocketEntry {
    int uid = KestroCOM::kPeerUnverified;
    unsigned long long inode = 0;
};

// Owner and inode of the established socket whose local end is `peerSide`
// and whose remote end is `ourSide`.
SocketEntry FindSocket(const char* table, std::string const& peerSide, std::string const& ourSide)
{
    SocketEntry found;
    FILE* f = std::fopen(table, "r");
    if (!f)
        return found;
    char* line = nullptr;
    size_t capacity = 0;
    while (getline(&line, &capacity, f) >= 0) {
        std::istringstream fields(line);
        std::vector<std::string> tokens;
        std::string token;
        while (fields >> token)
            tokens.push_back(token);
        if (tokens.size() <= kInodeIndex)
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
            found.uid = static_cast<int>(owner);
        end = nullptr;
        const unsigned long long inode = std::strtoull(tokens[kInodeIndex].c_str(), &end, 10);
        if (end && *end == '\0')
            found.inode = inode;
        break;
    }
    std::free(line);
    std::fclose(f);
    return found;
}

// The kernel's entry of the far end of a TCP connection between two sockets
// of this machine, whichever of its addresses the peer used.
SocketEntry FindPeerSocket(sockaddr_storage const& local, sockaddr_storage const& remote)
{
    if (local.ss_family != AF_INET || remote.ss_family != AF_INET)
        return SocketEntry();
    auto const& ours = reinterpret_cast<sockaddr_in const&>(local);
    auto const& theirs = reinterpret_cast<sockaddr_in const&>(remote);
    // A remote end off this machine could be anyone's.
    const bool onThisMachine = IsLoopback(theirs) ? IsLoopback(ours) : IsAddressOfThisMachine(theirs);
    if (!onThisMachine)
        return SocketEntry();
    const SocketEntry entry = FindSocket(kProcNetTcp, ProcAddress(theirs), ProcAddress(ours));
    if (entry.uid != KestroCOM::kPeerUnverified)
        return entry;
    // Servers that listen on a dual-stack socket (gRPC's do) hold IPv4
    // connections in the IPv6 table.
    return FindSocket(kProcNetTcp6, ProcMappedAddress(theirs), ProcMappedAddress(ours));
}

bool GetEnds(int socketFd, sockaddr_storage& local, sockaddr_storage& remote)
{
    socklen_t localLength = sizeof local, remoteLength = sizeof remote;
    return socketFd >= 0 && getsockname(socketFd, reinterpret_cast<sockaddr*>(&local), &localLength) == 0 &&
           getpeername(socketFd, reinterpret_cast<sockaddr*>(&remote), &remoteLength) == 0;
}

// Whether one of the open descriptors of `pid` is the socket `inode`.
bool ProcessHoldsSocket(int pid, unsigned long long inode)
{
    const std::string dir = "/proc/" + std::to_string(pid) + "/fd";
    DIR* d = opendir(dir.c_str());
    if (!d)
        return false;
    const std::string wanted = "socket:[" + std::to_string(inode) + "]";
    bool held = false;
    while (dirent* e = readdir(d)) {
        char target[64];
        const std::string link = dir + "/" + e->d_name;
        const ssize_t n = readlink(link.c_str(), target, sizeof target - 1);
        if (n > 0 && std::string(target, static_cast<size_t>(n)) == wanted) {
            held = true;
            break;
        }
    }
    closedir(d);
    return held;
}

int DuplicateConnectionSocket(int connectionID)
{
    InterProcessCommunicationManager* router = InterProcessCommunicationManager::GetCommunicationManager();
    return router ? router->DuplicateSocketOfConnection(connectionID) : kNoSocketDescriptor;
}

}  // namespace

int KestroCOM::GetVerifiedPeerUid(int socketFd)
{
    sockaddr_storage local{}, remote{};
    if (!GetEnds(socketFd, local, remote))
        return kPeerUnverified;
    if (local.ss_family == AF_UNIX) {
        ucred credentials{};
        socklen_t length = sizeof credentials;
        if (getsockopt(socketFd, SOL_SOCKET, SO_PEERCRED, &credentials, &length) != 0 || credentials.pid <= 0)
            return kPeerUnverified;
        return static_cast<int>(credentials.uid);
    }
    return FindPeerSocket(local, remote).uid;
}

int KestroCOM::GetVerifiedPeerUidOfConnection(int connectionID)
{
    const int fd = DuplicateConnectionSocket(connectionID);
    if (fd < 0)
        return kPeerUnverified;
    const int uid = GetVerifiedPeerUid(fd);
    close(fd);
    return uid;
}

int KestroCOM::CheckConnectionPeerProcess(int connectionID, int pid, int uid)
{
    if (pid <= 0)
        return kPeerIsNotProcess;
    const int fd = DuplicateConnectionSocket(connectionID);
    if (fd < 0)
        return kPeerNotKnown;
    sockaddr_storage local{}, remote{};
    const SocketEntry peer = GetEnds(fd, local, remote) ? FindPeerSocket(local, remote) : SocketEntry();
    close(fd);
    if (peer.uid == kPeerUnverified || peer.uid != uid)
        return kPeerIsNotProcess;
    // Inode 0: the far end has not been accepted yet, so no process holds it.
    if (peer.inode == 0)
        return kPeerNotKnown;
    return ProcessHoldsSocket(pid, peer.inode) ? kPeerIsProcess : kPeerIsNotProcess;
}
