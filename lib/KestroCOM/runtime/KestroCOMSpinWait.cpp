#include "KestroCOMSpinWait.h"

#include <sched.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <thread>

namespace KestroCOM {

namespace {
// Read when the library is loaded, before any thread of ours exists: a
// worker's first wait must not call getenv while the application changes
// its environment.
int SpinSetting()
{
    const char* text = std::getenv("KESTROCOM_SPIN_WAIT");
    return text && std::strcmp(text, "0") == 0 ? 0 : 1;
}
std::atomic<int> g_SpinEnabled{SpinSetting()};
} // namespace

bool AdaptiveSpin::IsEnabled()
{
    return g_SpinEnabled.load(std::memory_order_relaxed) != 0;
}

void AdaptiveSpin::SetEnabled(bool enabled)
{
    g_SpinEnabled.store(enabled ? 1 : 0, std::memory_order_relaxed);
}

int AdaptiveSpin::UsableCpus()
{
    static const int cpus = [] {
        int n = 0;
        cpu_set_t set;
        CPU_ZERO(&set);
        if (sched_getaffinity(0, sizeof set, &set) == 0)
            n = CPU_COUNT(&set);
        const int hardware = static_cast<int>(std::thread::hardware_concurrency());
        if (n <= 0 || (hardware > 0 && hardware < n))
            n = hardware;
        return std::max(n, 1);
    }();
    return cpus;
}

int64_t AdaptiveSpin::BudgetNs() const
{
    if (m_Cpus <= 1 || !IsEnabled())
        return 0;
    return m_Typical.load(std::memory_order_relaxed) <= kMaxSpinNs ? kMaxSpinNs : 0;
}

void AdaptiveSpin::Record(int64_t waitedNs, size_t payloadBytes)
{
    const int64_t sample =
        payloadBytes > kLargePayloadBytes ? kSlowNs : std::min(std::max<int64_t>(waitedNs, 0), kSlowNs);
    // One waiter per object at a time in the common case; a lost update
    // between two waiters only blurs the average.
    const int64_t typical = m_Typical.load(std::memory_order_relaxed);
    m_Typical.store(typical + (sample - typical) / 4, std::memory_order_relaxed);
}

namespace {
thread_local int t_OwnWakeFd = -1;  // the calling thread's, once it has one
} // namespace

ThreadWakeFd& ThreadWakeFd::Current()
{
    thread_local ThreadWakeFd fd;
    t_OwnWakeFd = fd.Get();
    return fd;
}

bool ThreadWakeFd::IsOwn(int fd)
{
    return fd >= 0 && fd == t_OwnWakeFd;
}

ThreadWakeFd::ThreadWakeFd() : m_fd(eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC)) {}

ThreadWakeFd::~ThreadWakeFd()
{
    if (m_fd >= 0)
        close(m_fd);
}

void ThreadWakeFd::Signal(int fd)
{
    const uint64_t one = 1;
    if (write(fd, &one, sizeof one) < 0) {
        // Only a full counter fails: the thread is woken already.
    }
}

void ThreadWakeFd::Clear() const
{
    // One read takes the whole count.
    uint64_t v;
    if (m_fd >= 0 && read(m_fd, &v, sizeof v) < 0) {
        // Nothing was written: nothing to take.
    }
}

} // namespace KestroCOM
