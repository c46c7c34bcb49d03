#pragma once
// Internal helpers of the socket transport: a small auto-reset event, the
// marker of transport I/O threads, and the look-ups of the installed
// environment the transport needs.
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <vector>

#include <boost/asio/io_context.hpp>

#include "cxcore/AString.h"

namespace io { class CBlock; }
struct SubnetSpec;

namespace KestroCOM {
namespace Transport {

constexpr int kWaitObject0 = 0;
constexpr int kWaitTimeout = 258;

// Auto-reset event: a successful wait consumes the signal.
class Event {
public:
    void Set()
    {
        std::lock_guard<std::mutex> g(m_lock);
        m_signalled = true;
        m_cv.notify_all();
    }
    // 0 when signalled, 258 when `ms` passed first.
    int Wait(int ms)
    {
        std::unique_lock<std::mutex> g(m_lock);
        if (!m_cv.wait_for(g, std::chrono::milliseconds(ms), [this] { return m_signalled; }))
            return kWaitTimeout;
        m_signalled = false;
        return kWaitObject0;
    }

private:
    std::mutex m_lock;
    std::condition_variable m_cv;
    bool m_signalled = false;
};

// Marks the calling thread as the I/O thread of `ioContext` (null clears).
void SetCurrentIOContext(const void* ioContext);
// The I/O context whose thread the caller is, or null.
const void* CurrentIOContext();
inline bool OnTransportIOThread() { return CurrentIOContext() != nullptr; }

// Runs what completions a stopped I/O context still holds (the ended reads
// of shut-down connections), so that none keeps its connection, and with it
// the context, alive.
inline void DrainCompletions(boost::asio::io_context& io)
{
    io.restart();
    while (io.poll() > 0) {
    }
}

// Configuration look-ups.
bool ConfigUseLoopbackAddress();
int ConfigGetLocalAddresses(std::vector<AString>& addresses);
int ConfigSetDefaultCommBlock(const io::CBlock& block);
void ConfigGetLocalSubnets(std::vector<SubnetSpec>& subnets);
// 0 when found; kEnvNotConfigured without a configuration.
int ConfigGetCommunicationBlock(io::CBlock& block, const AString& name);

} // namespace Transport
} // namespace KestroCOM
