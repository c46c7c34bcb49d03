#pragma once
// Locks and ids.
#include <mutex>

namespace id {
// No object ever carries this id.
constexpr int invalidID = -1;
}

// Re-entrant for its holder.
class KestroMutex {
public:
    void Lock() { m_m.lock(); }
    bool TryLock() { return m_m.try_lock(); }
    void Unlock() { m_m.unlock(); }
    // BasicLockable, for std::lock_guard and friends.
    void lock() { m_m.lock(); }
    bool try_lock() { return m_m.try_lock(); }
    void unlock() { m_m.unlock(); }
private:
    std::recursive_mutex m_m;
};

// Scope lock.
class KestroMutexContext {
public:
    explicit KestroMutexContext(KestroMutex& m) : m_m(m) { m_m.Lock(); }
    ~KestroMutexContext() { m_m.Unlock(); }
    KestroMutexContext(const KestroMutexContext&) = delete;
    KestroMutexContext& operator=(const KestroMutexContext&) = delete;
private:
    KestroMutex& m_m;
};

// Hands out distinct positive ids starting at `firstID`, never id::invalidID
// and never 0. After the largest int it starts again at 1 (a process would
// need two billion draws to get there). Safe from any thread.
class KestroIDServer {
public:
    KestroIDServer(int firstID, bool unused, const char* name);
    int GetNextID();
private:
    std::mutex m_lock;
    int m_next;
};
