#pragma once
// An advisory lock on the configuration file: one writer, or any number of
// readers, at a time, across processes and threads (not exported).
//
// flock, because the kernel frees it when its holder dies and it lands on
// the file a link names. Its locks belong to an open file description, so
// a thread that already holds the file's lock (a writer reading the file
// it is about to rewrite) must not take a second one on another
// descriptor: it would wait for itself. A thread-local list of what this
// thread holds makes a nested lock of the same file a no-op.
#include <sys/types.h>

#include <chrono>

#include "cxcore/AString.h"

namespace KestroCOM {

class ConfigFileLock {
public:
    enum class Mode { kShared, kExclusive };
    enum class State {
        kLocked,       // held by this object until it goes
        kAlreadyHeld,  // this thread holds it already, or reads it unlocked
        kReadInProgress,  // exclusive asked for while this thread reads it
        kNoFile,       // nothing at the path, or nothing this process may open
        kNotRegular,   // a FIFO, device or folder stands at the path
        kTimedOut,     // another holder kept it past the wait
        kUnsupported,  // the file system refuses locks: go on without one
    };

    // Long enough for any honest writer (a read, a write and two syncs);
    // short enough that a stopped holder costs seconds, not the run.
    static constexpr std::chrono::milliseconds kWait{5000};

    ConfigFileLock(const AString& path, Mode mode, std::chrono::milliseconds wait = kWait);
    ~ConfigFileLock();
    ConfigFileLock(const ConfigFileLock&) = delete;
    ConfigFileLock& operator=(const ConfigFileLock&) = delete;

    State GetState() const { return m_State; }

private:
    State Acquire(const AString& path, Mode mode, std::chrono::milliseconds wait);
    void Remember(dev_t dev, ino_t ino, bool exclusive);

    State m_State = State::kNoFile;
    int m_Fd = -1;
    bool m_Remembered = false;
    dev_t m_Dev = 0;
    ino_t m_Ino = 0;
};

} // namespace KestroCOM
