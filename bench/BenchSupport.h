#pragma once
// Pieces the benchmarks share.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdint>

namespace kcbench {

// A listening TCP socket on 127.0.0.1 at an ephemeral port; -1 on failure.
inline int ListenOnLoopback(int backlog, uint16_t& port)
{
    const int listener = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    if (listener < 0 || bind(listener, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 ||
        listen(listener, backlog) != 0 || getsockname(listener, reinterpret_cast<sockaddr*>(&a), &len) != 0) {
        if (listener >= 0)
            close(listener);
        return -1;
    }
    port = ntohs(a.sin_port);
    return listener;
}

}  // namespace kcbench
