#pragma once
// Who is at the other end of a connection, as the kernel knows it. A launch
// daemon running as root uses this to start "launch as the calling user"
// requests: a user name that arrives in a request proves nothing.
#include "KestroCOMExport.h"

namespace KestroCOM {

// Returned when the peer's uid cannot be established.
constexpr int kPeerUnverified = -1;

// The uid of the peer process of a connected socket: SO_PEERCRED for a
// unix-domain socket; for TCP, only when the peer is a process of this
// machine (both ends loopback addresses, or the peer's address one of this
// machine's own), the owner of the peer's socket found in /proc/net/tcp by
// the connection's address pair. kPeerUnverified
// otherwise (another machine, no matching socket, any error).
KESTROCOM_API int GetVerifiedPeerUid(int socketFd);

// The same for a connection of the router by its id.
KESTROCOM_API int GetVerifiedPeerUidOfConnection(int connectionID);

// Whether the far end of a connection of the router is a socket of user
// `uid` that process `pid` holds open (TCP connections within this machine
// only): the
// process that a peer names as itself really answers there. kPeerNotKnown
// while the connection is not set up or its far end not yet accepted: ask
// again a little later.
constexpr int kPeerIsProcess = 1;
constexpr int kPeerIsNotProcess = 0;
constexpr int kPeerNotKnown = -1;
KESTROCOM_API int CheckConnectionPeerProcess(int connectionID, int pid, int uid);

}  // namespace KestroCOM
