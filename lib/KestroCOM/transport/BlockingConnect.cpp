// Connecting a new connection's socket with per-attempt deadlines.
#include <cstring>
#include <set>

#include "ASIOSocketConnection.h"
#include "TransportEnvironment.h"
#include "cxcore/Log.h"

namespace {

// `which` 0 reads the local endpoint, any other value the remote one; on failure the port is 0 and
// the text "(invalid)".
AString GetSocketAddrAndPort(const boost::asio::ip::tcp::socket& socket, unsigned& port, int which)
{
    boost::system::error_code ec;
    auto ep = which == 0 ? socket.local_endpoint(ec) : socket.remote_endpoint(ec);
    if (ec) {
        port = 0;
        return "(invalid)";
    }
    port = ep.port();
    return AString(ep.address().to_string(ec));
}

void LogSocketEndpoints(const boost::asio::ip::tcp::socket& socket, const char* label)
{
    // Skips both endpoint queries when level 4 is not logged.
    if (my_kes_debug_data.GetLevel() < 4)
        return;
    unsigned lp = 0, rp = 0;
    AString la = GetSocketAddrAndPort(socket, lp, 0);
    AString ra = GetSocketAddrAndPort(socket, rp, 1);
    VadUvazo(4, "*Info: TCP socket {%s:%u --> %s:%u} %s\n", la.c_str(), lp, ra.c_str(), rp, label);
}

} // namespace

void ASIOSocketConnection::DeadlineCheck()
{
    // Without a timer no deadline is active, and the check chain stops.
    if (!m_pDeadlineTimer)
        return;
    // On expiry the socket is closed, so the pending connect completes with an error.
    if (m_pDeadlineTimer->expiry() <= boost::asio::steady_timer::clock_type::now()) {
        boost::system::error_code ec;
        m_Socket.close(ec);  // aborts the pending connect
        // Pushed to the far future so one expiry closes only once, until the next attempt sets a
        // new deadline.
        m_pDeadlineTimer->expires_at(boost::asio::steady_timer::time_point::max());
        VadUvazo(4, "*Info: ASIOSocketConnection::DeadlineCheck timeout \n");
    }
    // Weak: the timer's last completion may run after the connection is gone.
    std::weak_ptr<ASIOSocketConnection> weak = weak_from_this();
    // Every completion rechecks, including the abort caused by a new expires_after, so the chain
    // follows each new deadline.
    m_pDeadlineTimer->async_wait([weak](const boost::system::error_code&) {
        if (auto self = weak.lock())
            self->DeadlineCheck();
    });
}

bool ASIOSocketConnection::BlockingConnect(boost::asio::io_context& io, EndpointIterator first, EndpointIterator last,
                                           int timeoutSeconds, int repeatCount)
{
    VadUvazo(1, "*Info: ASIOSocketConnection::BlockingConnect for creator(connector) %d, instance id %d, timeoutSeconds %d, repeatCount %d \n",
             CreatorID(), m_RequesterID, timeoutSeconds, repeatCount);
    // Needs random-access iterators; with no endpoints it fails at once.
    const long endpoints = static_cast<long>(last - first);
    if (endpoints > 0) {
        try {
            m_pDeadlineTimer.reset(new boost::asio::steady_timer(io));
            // A repeatCount below 1 still gives one round.
            const long rounds = repeatCount < 1 ? 1 : repeatCount;
            // Round k tries every endpoint for k * minTimeout seconds, so the attempts add up to
            // endpoints * rounds * (rounds + 1) / 2 slots. Example: 2 endpoints, repeatCount 3,
            // timeoutSeconds 60: slots 12, minTimeout 5, limits 5, 10 and 15 s each, totalling 60
            // s.
            const long slots = endpoints * rounds * (rounds + 1) / 2;
            // When the slots reach or exceed timeoutSeconds, each slot is 1 second and the total
            // can exceed timeoutSeconds.
            const long minTimeout = slots < timeoutSeconds ? timeoutSeconds / slots : 1;
            VadUvazo(1, "*Info: ASIOSocketConnection::BlockingConnect minTimeout %d seconds \n", static_cast<int>(minTimeout));
            m_pDeadlineTimer->expires_after(std::chrono::seconds(timeoutSeconds));
            DeadlineCheck();

            std::set<uint32_t> local;  // network byte order
            std::vector<SubnetSpec> subnets;
            KestroCOM::Transport::ConfigGetLocalSubnets(subnets);
            for (auto const& s : subnets) {
                uint32_t a = 0;
                std::memcpy(&a, s.address, 4);
                local.insert(a);
            }

            for (long k = 1; k <= rounds; ++k) {
                for (EndpointIterator it = first; it != last; ++it) {
                    const long limit = k * minTimeout;
                    boost::system::error_code ec;
                    AString addr(it->address().to_string(ec));
                    VadUvazo(4, "*Info: ASIOSocketConnection::BlockingConnect trying %s with timeout %d seconds \n",
                             addr.c_str(), static_cast<int>(limit));
                    m_pDeadlineTimer->expires_after(std::chrono::seconds(limit));
                    // Closes the socket of the previous failed attempt; async_connect opens a
                    // closed socket itself.
                    if (m_Socket.is_open())
                        m_Socket.close(ec);
                    if (it->address().is_v4()) {
                        auto bytes = it->address().to_v4().to_bytes();
                        uint32_t a = 0;
                        std::memcpy(&a, bytes.data(), 4);
                        // A target equal to a configured local subnet address is connected from
                        // that same address: bound with port 0 before connecting. A failed open or
                        // bind only logs, and the connect goes ahead.
                        if (local.count(a)) {
                            boost::system::error_code oec;
                            m_Socket.open(boost::asio::ip::tcp::v4(), oec);
                            if (oec) {
                                VadUvazo(1, "*Warning: ASIOSocketConnection::BlockingConnect failed to open socket for binding \n");
                            } else {
                                boost::system::error_code bec;
                                m_Socket.bind(boost::asio::ip::tcp::endpoint(it->address(), 0), bec);
                                if (bec)
                                    VadUvazo(1, "*Warning: ASIOSocketConnection::BlockingConnect failed to bind local endpoint \n");
                                else
                                    LogSocketEndpoints(m_Socket, "local endpoint bound");
                            }
                        }
                    } else {
                        VadUvazo(1, "*Warning: IsLocalAddress() not supported for IPv6\n");
                    }
                    boost::system::error_code result = boost::asio::error::would_block;
                    // The handler writes a local by reference, so the loop below must not exit
                    // before it has run.
                    m_Socket.async_connect(*it, [&result](const boost::system::error_code& e) { result = e; });
                    while (result == boost::asio::error::would_block) {
                        // Runs the context's handlers on this thread one at a time, restarting
                        // when it runs out of work or is stopped, until the connect completes.
                        if (io.run_one() == 0)
                            io.restart();
                    }
                    // A deadline close during the connect leaves the socket closed, so this
                    // attempt counts as failed.
                    if (!result && m_Socket.is_open()) {
                        LogSocketEndpoints(m_Socket, "open");
                        m_pDeadlineTimer.reset();
                        VadUvazo(1, "*Info: ASIOSocketConnection::BlockingConnect completed, success=%s \n", "Y");
                        return true;
                    }
                }
            }
        } catch (std::exception const& e) {
            // Any exception ends every remaining attempt, closes the socket and returns false.
            VadUvazo(1, "*Warning: ASIOSocketConnection::BlockingConnect exception: %s\n", e.what());
            boost::system::error_code ec;
            m_Socket.close(ec);
        }
        m_pDeadlineTimer.reset();
    }
    VadUvazo(1, "*Info: ASIOSocketConnection::BlockingConnect completed, success=%s \n", "N");
    return false;
}
