#pragma once
// Spin-then-block for the two hand-offs of a call: the caller waiting for
// its reply and a stub's worker waiting for its next call. Waking a sleeping
// thread costs more than a loopback round trip's own work, so while recent
// waits ended within tens of microseconds the waiter first polls for that
// long and only then sleeps. It never spins on a single CPU (the thread it
// waits for would not run) and never after a large payload (its copy takes
// longer than any spin, and the spin would take a CPU from it).
#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>

#include "KestroCOMExport.h"

namespace KestroCOM {

class KESTROCOM_API AdaptiveSpin {
public:
    // Longest spin before blocking.
    static constexpr int64_t kMaxSpinNs = 60 * 1000;
    // Payloads above this end spinning for the next wait.
    static constexpr size_t kLargePayloadBytes = 64 * 1024;

    // `cpus`: CPUs this process may run on (UsableCpus() by default).
    explicit AdaptiveSpin(int cpus = UsableCpus()) : m_Cpus(cpus) {}

    // How long the next wait may spin, in nanoseconds; 0: block at once.
    int64_t BudgetNs() const;
    // Records a finished wait: how long it took, spinning or blocked, and
    // the payload bytes it brought (or sent, for a caller).
    void Record(int64_t waitedNs, size_t payloadBytes);

    // Polls `ready` until it is true or the budget is spent; true when ready.
    template <class Ready>
    bool Spin(Ready ready) const
    {
        const int64_t budget = BudgetNs();
        if (budget <= 0)
            return ready();
        const auto end = std::chrono::steady_clock::now() + std::chrono::nanoseconds(budget);
        for (;;) {
            for (int i = 0; i < 16; ++i) {
                if (ready())
                    return true;
                Pause();
            }
            if (std::chrono::steady_clock::now() >= end)
                return ready();
        }
    }

    // CPUs the calling process may run on, asked once per process.
    static int UsableCpus();
    // Whether this process spins at all: on unless KESTROCOM_SPIN_WAIT is
    // "0" (read when the library is loaded); SetEnabled overrides it for the
    // rest of the process.
    static bool IsEnabled();
    static void SetEnabled(bool enabled);

private:
    static void Pause()
    {
#if defined(__x86_64__) || defined(__i386__)
        __builtin_ia32_pause();
#endif
    }
    // What a long or large wait counts as: one of them stops the spinning,
    // and about eight fast waits after it bring it back.
    static constexpr int64_t kSlowNs = 8 * kMaxSpinNs;

    const int m_Cpus;
    // Smoothed duration of recent waits (ns); a wait moves it a quarter of
    // the way, so one slow wait stops the spinning and a run of fast ones
    // brings it back.
    std::atomic<int64_t> m_Typical{0};
};

// The calling thread's wake-up descriptor (an eventfd) for the time it waits
// in a socket's wait, reading its own records (IConnection::AwaitRecords):
// whoever hands it something, or fails it, writes here.
class KESTROCOM_API ThreadWakeFd {
public:
    static ThreadWakeFd& Current();
    ThreadWakeFd();
    ~ThreadWakeFd();
    ThreadWakeFd(const ThreadWakeFd&) = delete;
    ThreadWakeFd& operator=(const ThreadWakeFd&) = delete;
    int Get() const { return m_fd; }  // -1 when none could be made
    // Whether `fd` is the calling thread's own (made by Current() before);
    // makes none for a thread that has none.
    static bool IsOwn(int fd);
    // Wakes the thread that waits on `fd` (another thread's descriptor).
    static void Signal(int fd);
    // Consumes the wake-ups written so far.
    void Clear() const;

private:
    const int m_fd;
};

// A place where a thread waits (a proxy's reply, a worker's queue) whose
// waiting thread reads its own connection instead of sleeping on a
// condition variable. Every call is made under that place's lock.
class SelfReader {
public:
    bool Active() const { return m_WakeFd >= 0; }
    // The calling thread reads from now on; it sleeps on `wakeFd`.
    void Begin(int wakeFd)
    {
        m_WakeFd = wakeFd;
        m_bSignalled = false;
    }
    // Something was handed over or failed: ends the reader's socket wait,
    // unless the reader delivered it itself.
    void Wake()
    {
        if (m_WakeFd >= 0 && !ThreadWakeFd::IsOwn(m_WakeFd)) {
            ThreadWakeFd::Signal(m_WakeFd);
            m_bSignalled = true;
        }
    }
    // On the reader's thread: takes the wake-ups written to it so far.
    void TakeWakeUps()
    {
        if (m_bSignalled) {
            ThreadWakeFd::Current().Clear();
            m_bSignalled = false;
        }
    }
    void End()
    {
        TakeWakeUps();
        m_WakeFd = -1;
    }

private:
    int m_WakeFd = -1;
    bool m_bSignalled = false;  // a wake-up was written since the last take
};

// Nanoseconds since an arbitrary start, for timing waits.
inline int64_t SpinClockNs()
{
    return std::chrono::duration_cast<std::chrono::nanoseconds>(
               std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

} // namespace KestroCOM
