#include "ConfigFileLock.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <memory>
#include <thread>
#include <vector>

namespace KestroCOM {

namespace {

// A lock over the whole file, or its release.
int SetLock(int fd, short type)
{
    struct flock range {};
    range.l_type = type;
    range.l_whence = SEEK_SET;  // from 0 to the end, however the file grows
    return fcntl(fd, F_OFD_SETLK, &range);
}

bool Absent(int err)
{
    return err == ENOENT || err == ENOTDIR;
}

// Files this thread holds a lock on (or uses without one after a wait):
// a nested lock of one of them must not wait for this thread itself.
struct Held {
    dev_t dev;
    ino_t ino;
    ConfigFileLock::Mode mode;  // what the outer holder does with it
};
thread_local std::vector<Held> t_held;

const Held* FindHeld(dev_t dev, ino_t ino)
{
    for (const Held& h : t_held)
        if (h.dev == dev && h.ino == ino)
            return &h;
    return nullptr;
}

// The lock has no timed form, and a signal to cut a blocking one short would
// need a handler the host program owns: a waiter tries again whenever a
// descriptor of the file closes (its holder's close frees the lock), so it
// finds the gap between another writer's calls, and at least this often,
// for a holder inotify does not see (another machine, a plain unlock).
constexpr int kRetryMs = 1;

// The closes of the files a waiter tries, while it waits.
class CloseWatch {
public:
    CloseWatch() : m_Fd(inotify_init1(IN_NONBLOCK | IN_CLOEXEC)) {}
    ~CloseWatch()
    {
        if (m_Fd >= 0)
            close(m_Fd);
    }
    CloseWatch(const CloseWatch&) = delete;
    CloseWatch& operator=(const CloseWatch&) = delete;

    // The file the path names now, in place of the one watched before.
    void Watch(const AString& path)
    {
        if (m_Fd < 0)
            return;
        const int wd =
            inotify_add_watch(m_Fd, path.c_str(), IN_CLOSE_WRITE | IN_CLOSE_NOWRITE | IN_MOVE_SELF | IN_DELETE_SELF);
        if (m_Wd >= 0 && m_Wd != wd)
            inotify_rm_watch(m_Fd, m_Wd);
        m_Wd = wd;
    }
    // Until a close or `ms` pass; without inotify (a process out of
    // instances) simply sleeps.
    void Wait(int ms)
    {
        if (m_Fd < 0) {
            std::this_thread::sleep_for(std::chrono::milliseconds(ms));
            return;
        }
        pollfd p{m_Fd, POLLIN, 0};
        if (poll(&p, 1, ms) > 0) {
            alignas(inotify_event) char events[4096];
            while (read(m_Fd, events, sizeof events) > 0) {
            }
        }
    }

private:
    int m_Fd;
    int m_Wd = -1;
};

} // namespace

ConfigFileLock::ConfigFileLock(const AString& path, Mode mode, std::chrono::milliseconds wait)
{
    m_State = Acquire(path, mode, wait);
}

ConfigFileLock::~ConfigFileLock()
{
    if (m_Remembered) {
        auto it = std::find_if(t_held.begin(), t_held.end(),
                               [this](const Held& h) { return h.dev == m_Dev && h.ino == m_Ino; });
        if (it != t_held.end())
            t_held.erase(it);
    }
    if (m_Fd >= 0)
        close(m_Fd);  // frees the lock
}

void ConfigFileLock::Remember(dev_t dev, ino_t ino, Mode mode)
{
    m_Dev = dev;
    m_Ino = ino;
    m_Remembered = true;
    t_held.push_back(Held{dev, ino, mode});
}

ConfigFileLock::State ConfigFileLock::Acquire(const AString& path, Mode mode, std::chrono::milliseconds wait)
{
    const auto deadline = std::chrono::steady_clock::now() + wait;
    int fd = -1;
    bool writeLock = false;  // fd is open to write, so it takes a write lock
    struct stat opened {};
    std::unique_ptr<CloseWatch> watch;  // made on the first wait only
    auto fail = [&fd](State state) {
        if (fd >= 0)
            close(fd);
        return state;
    };
    auto failed = [this, &fail](int err) {
        m_Error = err;
        return fail(Absent(err) ? State::kNoFile : State::kFailed);
    };
    for (;;) {
        // Each try is on the file the path names now: a writer that renames
        // a new file over the old one leaves a lock on the old one to no
        // one, and a waiter that locked it would trail every next write.
        // Only a regular file is opened: opening a device can act on it,
        // and opening a FIFO to read waits for a writer.
        struct stat named;
        if (stat(path.c_str(), &named) != 0)
            return failed(errno);
        if (!S_ISREG(named.st_mode))
            return fail(State::kNotRegular);
        if (const Held* held = FindHeld(named.st_dev, named.st_ino)) {
            // A nested write would wait for this thread, write under its
            // readers, or be overwritten by the outer writer's older copy.
            if (mode == Mode::kWrite)
                return fail(held->mode == Mode::kWrite ? State::kWriteInProgress : State::kReadInProgress);
            return fail(State::kAlreadyHeld);
        }
        if (fd < 0 || named.st_dev != opened.st_dev || named.st_ino != opened.st_ino) {
            if (fd >= 0)
                close(fd);
            fd = -1;
            writeLock = false;
            if (mode == Mode::kWrite) {
                fd = open(path.c_str(), O_RDWR | O_NONBLOCK | O_CLOEXEC | O_NOCTTY);
                writeLock = fd >= 0;
                // A writer that may replace the file but not write it takes a
                // read lock: it still keeps out every writer that may write
                // it, and holds back no reader.
                if (fd < 0 && errno != EACCES && errno != EPERM && errno != EROFS)
                    return failed(errno);
            }
            if (fd < 0)
                fd = open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC | O_NOCTTY);
            if (fd < 0)
                return failed(errno);
            if (fstat(fd, &opened) != 0)
                return failed(errno);
            if (!S_ISREG(opened.st_mode))
                return fail(State::kNotRegular);
            if (watch)
                watch->Watch(path);
        }
        if (SetLock(fd, writeLock ? F_WRLCK : F_RDLCK) == 0) {
            // Replaced between the look and the lock: try the new one.
            struct stat now;
            if (stat(path.c_str(), &now) == 0 && now.st_dev == opened.st_dev && now.st_ino == opened.st_ino) {
                m_Fd = fd;
                Remember(opened.st_dev, opened.st_ino, mode);
                return State::kLocked;
            }
            SetLock(fd, F_UNLCK);
            continue;
        }
        const int err = errno;
        if (err == EINTR)
            continue;
        if (err != EAGAIN && err != EACCES) {
            // Without locks (a kernel or network file system without them),
            // the holder goes on unlocked; nested locks then go on too.
            Remember(opened.st_dev, opened.st_ino, mode);
            m_Error = err;
            return fail(err == EINVAL || err == ENOLCK || err == EOPNOTSUPP ? State::kUnsupported : State::kFailed);
        }
        if (std::chrono::steady_clock::now() >= deadline) {
            Remember(opened.st_dev, opened.st_ino, mode);
            return fail(State::kTimedOut);
        }
        if (!watch) {
            // Watched before the next try, so a close between the two wakes us.
            watch = std::make_unique<CloseWatch>();
            watch->Watch(path);
            continue;
        }
        watch->Wait(kRetryMs);
    }
}

} // namespace KestroCOM
