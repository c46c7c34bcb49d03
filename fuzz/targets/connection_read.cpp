// Arbitrary bytes into the reading side of a connection, over a loopback
// TCP pair: headers, transport records, truncated bodies, oversized lengths.
#include <cstddef>
#include <cstdint>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <boost/asio.hpp>

#include "ASIOSocketConnection.h"
#include "cxcore/Sync.h"

namespace {

class Sink : public IConnectionReportSink {
public:
    int ReportReadCompletion(int, IConnection*, CommMessage* m) override
    {
        // Touch every byte so that a wrong length shows up under ASan.
        unsigned sum = 0;
        for (uint32_t i = 0; i < m->length; ++i)
            sum += static_cast<unsigned char>(m->payload[i]);
        const int result = (m->functionID == 77 && m->kind == 3) ? 3 : 0;
        m->FreePayload();
        delete m;
        records += 1 + (sum & 0);
        return result;
    }
    void ReportError(int, int, IConnection*, bool) override { ++errors; }
    int records = 0;
    int errors = 0;
};

int ListeningSocket()
{
    static int fd = [] {
        int s = socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        if (bind(s, reinterpret_cast<sockaddr*>(&a), sizeof(a)) != 0 || listen(s, 16) != 0)
            return -1;
        return s;
    }();
    return fd;
}

// A connected loopback pair: fds[0] accepted, fds[1] the dialling end.
bool TcpPair(int fds[2])
{
    int l = ListeningSocket();
    if (l < 0)
        return false;
    sockaddr_in a{};
    socklen_t len = sizeof(a);
    getsockname(l, reinterpret_cast<sockaddr*>(&a), &len);
    int c = socket(AF_INET, SOCK_STREAM, 0);
    if (connect(c, reinterpret_cast<sockaddr*>(&a), sizeof(a)) != 0) {
        close(c);
        return false;
    }
    int s = accept(l, nullptr, nullptr);
    if (s < 0) {
        close(c);
        return false;
    }
    fds[0] = s;
    fds[1] = c;
    return true;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    int fds[2];
    if (!TcpPair(fds))
        return 0;
    int buf = 1 << 20;
    setsockopt(fds[1], SOL_SOCKET, SO_SNDBUF, &buf, sizeof(buf));
    {
        auto io = std::make_shared<boost::asio::io_context>();
        Sink sink;
        // Keeps a lying header from asking for a large allocation; the limit
        // check itself is what runs here.
        KestroCOM::Transport::TransportSettings settings;
        settings.maxPayload = 1u << 20;
        auto conn = std::make_shared<ASIOSocketConnection>(1, io, &sink, nullptr, id::invalidID, false, settings);
        boost::system::error_code ec;
        conn->GetSocket().assign(boost::asio::ip::tcp::v4(), fds[0], ec);
        if (ec) {
            close(fds[0]);
            close(fds[1]);
            return 0;
        }
        if (conn->Start() != 0)
            __builtin_trap();
        size_t off = 0;
        while (off < size) {
            ssize_t n = write(fds[1], data + off, size - off);
            if (n <= 0)
                break;
            off += static_cast<size_t>(n);
        }
        shutdown(fds[1], SHUT_WR);
        io->run();
        conn->Stop();
    }
    close(fds[1]);
    return 0;
}
