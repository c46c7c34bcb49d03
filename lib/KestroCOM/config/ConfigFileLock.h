#pragma once
// An advisory lock on the configuration file: one writer, or any number of
// readers, at a time, across processes and threads (not exported).
//
// A record lock over the whole file, of the kind that belongs to an open
// file description (F_OFD_SETLK): the kernel frees it when its holder dies,
// it lands on the file a link names, network file systems carry it, and a
// write lock needs a descriptor open to write, so a user who may only read
// the file cannot hold back its readers. A thread that already holds the
// file (a writer reading what it is about to rewrite) must not lock it
// again on another descriptor: it would wait for itself. A thread-local
// list of what this thread holds makes a nested read a no-op and refuses a
// nested write.
#include <sys/types.h>

#include <chrono>

#include "cxcore/AString.h"

namespace KestroCOM {

class ConfigFileLock {
public:
    // What the holder does with the file: a writer reads, then rewrites it.
    enum class Mode { kRead, kWrite };
    enum class State {
        kLocked,       // held by this object until it goes
        kAlreadyHeld,  // a read inside this thread's own hold of the file
        kReadInProgress,   // a write asked for while this thread reads it
        kWriteInProgress,  // a write asked for while this thread writes it
        kNoFile,       // nothing at the path
        kNotRegular,   // a FIFO, device or folder stands at the path
        kTimedOut,     // another holder kept it past the wait
        kUnsupported,  // the file system refuses locks: go on without one
        kFailed,       // the file could not be opened or locked: see Error()
    };

    // Long enough for any honest writer (a read, a write and two syncs);
    // short enough that a stopped holder costs seconds, not the run.
    static constexpr std::chrono::milliseconds kWait{5000};

    ConfigFileLock(const AString& path, Mode mode, std::chrono::milliseconds wait = kWait);
    ~ConfigFileLock();
    ConfigFileLock(const ConfigFileLock&) = delete;
    ConfigFileLock& operator=(const ConfigFileLock&) = delete;

    State GetState() const { return m_State; }
    // The errno behind kFailed and kUnsupported.
    int Error() const { return m_Error; }

private:
    State Acquire(const AString& path, Mode mode, std::chrono::milliseconds wait);
    void Remember(dev_t dev, ino_t ino, Mode mode);

    State m_State = State::kNoFile;
    int m_Error = 0;
    int m_Fd = -1;
    bool m_Remembered = false;
    dev_t m_Dev = 0;
    ino_t m_Ino = 0;
};

} // namespace KestroCOM
