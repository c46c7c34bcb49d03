#include "ConfigFileLock.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <thread>
#include <utility>
#include <vector>

namespace KestroCOM {

namespace {

// Files this thread holds a lock on (or reads without one after a wait):
// a nested lock of one of them must not wait for this thread itself.
thread_local std::vector<std::pair<dev_t, ino_t>> t_held;

bool IsHeld(dev_t dev, ino_t ino)
{
    return std::find(t_held.begin(), t_held.end(), std::make_pair(dev, ino)) != t_held.end();
}

// A lock wait polls: flock has no timed form, and a signal to cut a
// blocking one short would need a handler the host program owns. A waiter
// polls often, so it finds the gap between another writer's calls.
constexpr std::chrono::milliseconds kPoll{1};

} // namespace

ConfigFileLock::ConfigFileLock(const AString& path, Mode mode, std::chrono::milliseconds wait)
{
    m_State = Acquire(path, mode, wait);
}

ConfigFileLock::~ConfigFileLock()
{
    if (m_Remembered) {
        auto it = std::find(t_held.begin(), t_held.end(), std::make_pair(m_Dev, m_Ino));
        if (it != t_held.end())
            t_held.erase(it);
    }
    if (m_Fd >= 0)
        close(m_Fd);  // frees the lock
}

void ConfigFileLock::Remember(dev_t dev, ino_t ino)
{
    m_Dev = dev;
    m_Ino = ino;
    m_Remembered = true;
    t_held.emplace_back(dev, ino);
}

ConfigFileLock::State ConfigFileLock::Acquire(const AString& path, Mode mode, std::chrono::milliseconds wait)
{
    const auto deadline = std::chrono::steady_clock::now() + wait;
    const int op = mode == Mode::kExclusive ? LOCK_EX : LOCK_SH;
    for (;;) {
        // Only a regular file is opened: opening a device can act on it,
        // and opening a FIFO to read waits for a writer.
        struct stat named;
        if (stat(path.c_str(), &named) != 0)
            return State::kNoFile;
        if (!S_ISREG(named.st_mode))
            return State::kNotRegular;
        if (IsHeld(named.st_dev, named.st_ino))
            return State::kAlreadyHeld;
        // Network file systems lock exclusively only what is open to write.
        int fd = -1;
        if (mode == Mode::kExclusive)
            fd = open(path.c_str(), O_RDWR | O_NONBLOCK | O_CLOEXEC | O_NOCTTY);
        if (fd < 0)
            fd = open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC | O_NOCTTY);
        if (fd < 0)
            return State::kNoFile;
        struct stat opened;
        if (fstat(fd, &opened) != 0 || !S_ISREG(opened.st_mode)) {
            close(fd);
            return State::kNotRegular;
        }
        for (;;) {
            if (flock(fd, op | LOCK_NB) == 0)
                break;
            if (errno == EINTR)
                continue;
            if (errno != EWOULDBLOCK) {
                close(fd);
                Remember(opened.st_dev, opened.st_ino);
                return State::kUnsupported;
            }
            if (std::chrono::steady_clock::now() >= deadline) {
                close(fd);
                Remember(opened.st_dev, opened.st_ino);
                return State::kTimedOut;
            }
            std::this_thread::sleep_for(kPoll);
        }
        // A writer that renamed a new file over this one while we waited
        // has left us a lock on a file no one opens any more: lock the one
        // the path names now.
        struct stat now;
        if (stat(path.c_str(), &now) == 0 && now.st_dev == opened.st_dev && now.st_ino == opened.st_ino) {
            m_Fd = fd;
            Remember(opened.st_dev, opened.st_ino);
            return State::kLocked;
        }
        close(fd);
    }
}

} // namespace KestroCOM
