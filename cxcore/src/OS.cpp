/*
 * Implements the Linux side of the platform layer: waitable handles for events and processes,
 * thread ids, shared libraries, temporary files and directories, IPv4 parsing and host comparison,
 * error text, a port probe and a stopwatch. Every handle lives in one table guarded by Lock(); a
 * waiting thread hangs a Waiter on each object it waits for, and Signal(), run under that lock,
 * wakes them. Processes that no reaper thread reports are brought up to date by RefreshProcess()
 * on each pass of the wait loop, which then wakes in short slices. GetTempFileName() takes its
 * directory from GetTempDir().
 */
#include "cxcore/OS.h"

#include <arpa/inet.h>
#include <dlfcn.h>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <sys/random.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <pthread.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "OSInternal.h"

namespace kstr_detail {

// Never destroyed: reaper threads may still use them while the process exits.
std::mutex& Lock()
{
    // Guards the handle table, OwnChildren() and the fields of every Waitable; it is created on
    // first call.
    static std::mutex* m = new std::mutex;
    return *m;
}

static std::unordered_map<KstrHandle, std::shared_ptr<Waitable>>& Handles()
{
    // The table holds one shared owner per handle; closing a handle drops that entry, while waits
    // already running keep their own shared_ptr.
    static auto* h = new std::unordered_map<KstrHandle, std::shared_ptr<Waitable>>;
    return *h;
}

std::unordered_map<int, std::weak_ptr<Waitable>>& OwnChildren()
{
    // Weak, so an entry never keeps a closed handle's Waitable alive; RefreshProcess() erases a
    // pid once it has been reaped.
    static auto* c = new std::unordered_map<int, std::weak_ptr<Waitable>>;
    return *c;
}

void Signal(Waitable& w)
{
    // Wakes every registered waiter; the first to see the flag clears it for an auto-reset object,
    // so several may wake but only one consumes the signal.
    w.signalled = true;
    for (Waiter* x : w.waiters)
        x->cv.notify_one();
}

KstrHandle AddHandle(std::shared_ptr<Waitable> w)
{
    // Read and advanced only under Lock(); handles run from 1 to 0x7fffffff and then start again
    // at 1, so 0 is never issued.
    static KstrHandle next = 1;
    std::lock_guard<std::mutex> g(Lock());
    auto& table = Handles();
    // Skip values still in use after the counter wrapped.
    for (;;) {
        KstrHandle h = next;
        next = (next == 0x7fffffff) ? 1 : next + 1;
        if (!table.count(h)) {
            table.emplace(h, std::move(w));
            return h;
        }
    }
}

std::shared_ptr<Waitable> FindHandle(KstrHandle h)
{
    std::lock_guard<std::mutex> g(Lock());
    auto it = Handles().find(h);
    // Returns a shared owner, so the object outlives a KstrCloseHandle() that races with the
    // caller; an unknown handle gives null.
    return it == Handles().end() ? nullptr : it->second;
}

int DecodeWaitStatus(int status)
{
    // A normal exit gives its code (exit(3) gives 3); death by a signal gives 128 plus the signal
    // number, so SIGKILL (9) gives 137.
    if (WIFEXITED(status))
        return WEXITSTATUS(status);
    if (WIFSIGNALED(status))
        return 128 + WTERMSIG(status);
    return KSTR_EXIT_CODE_UNKNOWN;
}

unsigned long long ReadProcStat(int pid, char* state, int* exitStatus, int* ppid)
{
    char path[64];
    snprintf(path, sizeof path, "/proc/%d/stat", pid);
    // A missing file means the process is gone and yields 0; the "e" mode flag opens it
    // close-on-exec.
    FILE* f = fopen(path, "re");
    if (!f)
        return 0;
    char buf[2048];
    size_t n = fread(buf, 1, sizeof buf - 1, f);
    fclose(f);
    buf[n] = 0;
    // The command name may hold blanks and parentheses: fields start after
    // the last ')'.
    char* p = strrchr(buf, ')');
    if (!p)
        return 0;
    ++p;
    std::vector<char*> fields;
    for (char* tok = strtok(p, " \n"); tok; tok = strtok(nullptr, " \n"))
        fields.push_back(tok);
    // Counting from the ')', fields[0] is the state, fields[1] the parent pid, fields[19] the
    // start time and fields[49] the exit status; fewer than 20 fields yields 0, and fewer than 50
    // leaves the exit status 0.
    if (fields.size() < 20)
        return 0;
    if (state)
        *state = fields[0][0];
    if (ppid)
        *ppid = atoi(fields[1]);
    if (exitStatus)
        *exitStatus = fields.size() > 49 ? atoi(fields[49]) : 0;
    return strtoull(fields[19], nullptr, 10);
}

void RefreshProcess(Waitable& w)
{
    if (w.kind != Waitable::kProcess || w.signalled)
        return;
    if (w.ours) {
        if (!w.lazyReap)
            return;  // its reaper thread reports the exit
        int status = 0;
        // With WNOHANG, 0 means still running, so the entry is left for the next pass; ECHILD
        // means the pid can no longer be waited for, so the exit code is unknown.
        pid_t r = waitpid(w.pid, &status, WNOHANG);
        if (r == w.pid) {
            w.exitCode = DecodeWaitStatus(status);
        } else if (r < 0 && errno == ECHILD) {
            w.exitCode = KSTR_EXIT_CODE_UNKNOWN;
        } else {
            return;
        }
        OwnChildren().erase(w.pid);
        Signal(w);
        return;
    }
    // Not our child: it has ended when it is gone, a zombie, or its pid now
    // belongs to a younger process. We never reap it: its parent does.
    char state = 0;
    int status = 0;
    unsigned long long start = ReadProcStat(w.pid, &state, &status, nullptr);
    if (start != 0 && start == w.startTime && state != 'Z' && state != 'X')
        return;
    // The status from /proc is trusted only when the start time still matches; a vanished or
    // reused pid gives KSTR_EXIT_CODE_UNKNOWN.
    w.exitCode = (start != 0 && start == w.startTime) ? DecodeWaitStatus(status)
                                                       : KSTR_EXIT_CODE_UNKNOWN;
    Signal(w);
}

}  // namespace kstr_detail

using namespace kstr_detail;

// ---- thread ids -------------------------------------------------------------

namespace {
thread_local int t_ThreadId = 0;
// The forking thread lives on in the child under another id.
[[maybe_unused]] const int g_ForgetThreadIdInChild = pthread_atfork(nullptr, nullptr, [] { t_ThreadId = 0; });
}

int KstrGetCurrentThreadId()
{
    // Looked up once per thread through the gettid system call and then cached; the fork handler
    // above zeroes the cache so the child looks it up again.
    if (t_ThreadId == 0)
        t_ThreadId = static_cast<int>(syscall(SYS_gettid));
    return t_ThreadId;
}

void KstrPrepareThreadHeap()
{
    // Through a volatile pointer, so the pair is not optimised away.
    void* volatile block = std::malloc(1);
    std::free(block);
}

// ---- events and waits -------------------------------------------------------

KstrHandle KstrCreateEvent(bool manualReset, bool initialState)
{
    // With manualReset false, the first wait that sees the event signalled also clears it.
    auto w = std::make_shared<Waitable>();
    w->kind = Waitable::kEvent;
    w->manualReset = manualReset;
    w->signalled = initialState;
    return AddHandle(std::move(w));
}

bool KstrSetEvent(KstrHandle event)
{
    auto w = FindHandle(event);
    if (!w || w->kind != Waitable::kEvent)
        return false;
    std::lock_guard<std::mutex> g(Lock());
    // Under Lock(), so a waiter that registered on the object cannot miss the notification.
    Signal(*w);
    return true;
}

bool KstrResetEvent(KstrHandle event)
{
    auto w = FindHandle(event);
    if (!w || w->kind != Waitable::kEvent)
        return false;
    std::lock_guard<std::mutex> g(Lock());
    w->signalled = false;
    return true;
}

int KstrWaitForSingleObject(KstrHandle handle, int milliseconds)
{
    return KstrWaitForMultipleObjects(1, &handle, false, milliseconds);
}

int KstrWaitForMultipleObjects(int count, const KstrHandle* handles, bool waitAll, int milliseconds)
{
    // Counts outside 1 to KSTR_MAXIMUM_WAIT_OBJECTS, a null array, timeouts below -1 (-1 waits
    // forever) and, below, any unknown handle all give KSTR_WAIT_FAILED.
    if (count < 1 || count > KSTR_MAXIMUM_WAIT_OBJECTS || !handles || milliseconds < -1)
        return KSTR_WAIT_FAILED;
    std::vector<std::shared_ptr<Waitable>> objs;
    bool polled = false;  // a process that is not our child: poll /proc
    for (int i = 0; i < count; ++i) {
        auto w = FindHandle(handles[i]);
        if (!w)
            return KSTR_WAIT_FAILED;
        // Nothing signals these from outside (not our child, or our child without a reaper
        // thread), so the loop must poll them.
        if (w->kind == Waitable::kProcess && (!w->ours || w->lazyReap))
            polled = true;
        objs.push_back(std::move(w));
    }
    using Clock = std::chrono::steady_clock;
    // For -1 the deadline is never compared, since only milliseconds >= 0 checks it.
    const auto deadline = Clock::now() + std::chrono::milliseconds(milliseconds < 0 ? 0 : milliseconds);
    Waiter self;
    bool registered = false;
    std::unique_lock<std::mutex> lk(Lock());
    // Declared after lk, so on every return its destructor runs first and removes &self from each
    // waiter list while the lock is still held.
    struct Unregister {
        std::vector<std::shared_ptr<Waitable>>& objs;
        Waiter* self;
        bool& registered;
        ~Unregister()
        {
            if (!registered)
                return;
            for (auto& o : objs) {
                auto& v = o->waiters;
                v.erase(std::remove(v.begin(), v.end(), self), v.end());
            }
        }
    } unregister{objs, &self, registered};

    for (;;) {
        for (auto& o : objs)
            RefreshProcess(*o);
        if (waitAll) {
            // Succeeds only when every object is signalled at the same check, and then clears all
            // the auto-reset ones together.
            bool all = std::all_of(objs.begin(), objs.end(), [](auto& o) { return o->signalled; });
            if (all) {
                for (auto& o : objs)
                    if (!o->manualReset)
                        o->signalled = false;
                return KSTR_WAIT_OBJECT_0;
            }
        } else {
            // The lowest signalled index wins: with objects 0 and 2 both signalled, the result is
            // KSTR_WAIT_OBJECT_0 and only object 0 is consumed.
            for (int i = 0; i < count; ++i) {
                if (objs[i]->signalled) {
                    if (!objs[i]->manualReset)
                        objs[i]->signalled = false;
                    return KSTR_WAIT_OBJECT_0 + i;
                }
            }
        }
        auto now = Clock::now();
        if (milliseconds >= 0 && now >= deadline)
            return KSTR_WAIT_TIMEOUT;
        // Registered only once a first check has failed, so a wait satisfied at once never touches
        // the waiter lists.
        if (!registered) {
            for (auto& o : objs)
                o->waiters.push_back(&self);
            registered = true;
        }
        if (polled) {
            // Polled waits wake at least every 10 ms to run RefreshProcess() again, but never past
            // the deadline.
            auto slice = now + std::chrono::milliseconds(10);
            self.cv.wait_until(lk, milliseconds >= 0 ? std::min(slice, deadline) : slice);
        } else if (milliseconds >= 0) {
            self.cv.wait_until(lk, deadline);
        } else {
            self.cv.wait(lk);
        }
    }
}

bool KstrCloseHandle(KstrHandle handle)
{
    // Declared before the guard, so if this was the last owner the Waitable is destroyed after the
    // lock is released.
    std::shared_ptr<Waitable> gone;  // released after the lock
    std::lock_guard<std::mutex> g(Lock());
    auto it = Handles().find(handle);
    if (it == Handles().end())
        return false;
    gone = std::move(it->second);
    Handles().erase(it);
    return true;
}

// ---- shared libraries -------------------------------------------------------

static thread_local std::string t_dllError;

void* KstrLoadDll(const AString& path)
{
    if (path.empty()) {
        // Each failure here, in KstrGetProc() and in KstrCloseDll() stores its text per thread for
        // KstrGetDllError(); a success leaves the old text.
        t_dllError = "empty library path";
        errno = EINVAL;
        return nullptr;
    }
    // Clears any stale loader error, so the dlerror() below reports this call only.
    dlerror();
    // RTLD_NOW resolves every symbol at load, so an unresolved one fails here rather than at its
    // first call.
    void* h = dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
    if (!h) {
        const char* e = dlerror();
        t_dllError = e ? e : "unknown loader error";
        struct stat st;
        // errno tells a missing file (ENOENT) apart from one that exists but would not load
        // (ENOEXEC).
        errno = (stat(path.c_str(), &st) != 0) ? ENOENT : ENOEXEC;
    }
    return h;
}

void* KstrGetProc(void* library, const AString& name)
{
    if (!library || name.empty()) {
        t_dllError = "no library or no symbol name";
        return nullptr;
    }
    dlerror();
    void* p = dlsym(library, name.c_str());
    if (!p) {
        const char* e = dlerror();
        t_dllError = e ? e : "symbol not found";
    }
    return p;
}

bool KstrCloseDll(void* library)
{
    if (!library) {
        t_dllError = "no library";
        return false;
    }
    dlerror();
    if (dlclose(library) != 0) {
        const char* e = dlerror();
        t_dllError = e ? e : "unknown loader error";
        return false;
    }
    return true;
}

AString KstrGetDllError()
{
    return t_dllError;
}

// ---- temporary files --------------------------------------------------------

static bool RandomBytes(unsigned char* out, size_t n)
{
    size_t got = 0;
    while (got < n) {
        // A short read loops for the rest and EINTR retries; any other error falls back to
        // /dev/urandom for the whole request.
        ssize_t r = getrandom(out + got, n - got, 0);
        if (r < 0) {
            if (errno == EINTR)
                continue;
            break;
        }
        got += size_t(r);
    }
    if (got == n)
        return true;
    int fd = open("/dev/urandom", O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        return false;
    got = 0;
    while (got < n) {
        ssize_t r = read(fd, out + got, n - got);
        // End of file or an error other than EINTR stops the read, and the call fails unless all n
        // bytes arrived.
        if (r <= 0) {
            if (r < 0 && errno == EINTR)
                continue;
            break;
        }
        got += size_t(r);
    }
    close(fd);
    return got == n;
}

bool KstrGetTempFileName(AString& out, const AString& dir, const AString& prefix, const AString& ext)
{
    AString d = dir.empty() ? RegistryAccessCx::GetTempDir() : dir;
    if (d.back() != '/')
        d += '/';
    AString e = ext;
    // Example: dir "/tmp", prefix "kx", ext "..log" gives "/tmp/kx" plus 16 random characters plus
    // ".log".
    while (!e.empty() && e[0] == '.')
        e.erase(0, 1);
    // Neither part may lead the name out of the directory.
    if (prefix.find('/') != std::string::npos || e.find('/') != std::string::npos)
        return false;
    static const char alphabet[] = "abcdefghijklmnopqrstuvwxyz0123456789";
    for (int attempt = 0; attempt < 100; ++attempt) {
        unsigned char rnd[16];
        if (!RandomBytes(rnd, sizeof rnd))
            return false;
        AString name = d + prefix;
        for (unsigned char c : rnd)
            name += alphabet[c % 36];  // 16 * log2(36) > 82 bits
        if (!e.empty())
            name += "." + e;
        // O_EXCL fails with EEXIST on an existing name, so a collision retries with fresh random
        // bytes, up to 100 times; O_NOFOLLOW refuses a symbolic link. The empty file stays on disk
        // with mode 0600, and only its name is returned.
        int fd = open(name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600);
        if (fd >= 0) {
            close(fd);
            out = name;
            return true;
        }
        if (errno != EEXIST)
            return false;
    }
    return false;
}

bool KstrRemoveFile(const AString& path)
{
    return !path.empty() && unlink(path.c_str()) == 0;
}

// ---- IPv4 -------------------------------------------------------------------

bool KstrParseIPV4AddressToNetworkOrder(const AString& text, uint32_t& networkOrder)
{
    // Accepts only strict dotted decimal: four parts of 1 to 3 digits, each at most 255, with no
    // leading zeros and no trailing text.
    uint32_t value = 0;
    size_t i = 0;
    const size_t n = text.size();
    for (int part = 0; part < 4; ++part) {
        if (part > 0) {
            if (i >= n || text[i] != '.')
                return false;
            ++i;
        }
        size_t start = i;
        unsigned v = 0;
        // The 3-digit cap stops "1234.0.0.1" after "123", and the next part then fails because '4'
        // is not '.'.
        while (i < n && text[i] >= '0' && text[i] <= '9' && i - start < 3)
            v = v * 10 + unsigned(text[i++] - '0');
        size_t len = i - start;
        if (len == 0 || v > 255 || (len > 1 && text[start] == '0'))
            return false;
        value = (value << 8) | v;
    }
    if (i != n)
        return false;
    networkOrder = htonl(value);
    return true;
}

bool KstrIsIpv4LoopbackAddress(const AString& text)
{
    uint32_t a;
    // Every address 127.x.x.x counts; host names are not resolved.
    return KstrParseIPV4AddressToNetworkOrder(text, a) && (ntohl(a) >> 24) == 127;
}

AString KstrIPV4AddressBinaryToString(uint32_t networkOrder)
{
    char buf[INET_ADDRSTRLEN];
    struct in_addr a;
    a.s_addr = networkOrder;
    return inet_ntop(AF_INET, &a, buf, sizeof buf) ? AString(buf) : AString();
}

AString KstrNormalizeHostName(const AString& host)
{
    AString h = host;
    h.Trim();
    while (!h.empty() && h.back() == '.')
        h.pop_back();
    // Example: " Host.Example. " becomes "host.example".
    return h.MakeLower();
}

namespace {
// Every IPv4 address a host text stands for: itself when it is an address,
// else what name resolution gives.
std::vector<uint32_t> ResolveIPv4(const AString& host)
{
    std::vector<uint32_t> out;
    uint32_t address = 0;
    if (KstrParseIPV4AddressToNetworkOrder(host, address)) {
        out.push_back(address);
        return out;
    }
    addrinfo hints{};
    hints.ai_family = AF_INET;
    hints.ai_socktype = SOCK_STREAM;
    addrinfo* result = nullptr;
    // An empty host skips the lookup; a failed lookup gives an empty list.
    if (host.empty() || getaddrinfo(host.c_str(), nullptr, &hints, &result) != 0)
        return out;
    for (addrinfo* p = result; p; p = p->ai_next)
        out.push_back(reinterpret_cast<sockaddr_in*>(p->ai_addr)->sin_addr.s_addr);
    freeaddrinfo(result);
    return out;
}
}  // namespace

bool AreMachinesTheSame(const AString& a, const AString& b)
{
    // An empty name matches nothing, not even another empty name.
    if (a.empty() || b.empty())
        return false;
    if (KstrNormalizeHostName(a) == KstrNormalizeHostName(b))
        return true;
    // Names that differ still match when any address of one equals any address of the other, such
    // as a host name and its literal IPv4 address.
    const std::vector<uint32_t> left = ResolveIPv4(a), right = ResolveIPv4(b);
    for (uint32_t address : left)
        if (std::find(right.begin(), right.end(), address) != right.end())
            return true;
    return false;
}

// ---- temporary directories --------------------------------------------------

namespace {
std::mutex& DirLock()
{
    static auto* m = new std::mutex;
    return *m;
}
AString& SetDir()
{
    static auto* s = new AString;
    return *s;
}
AString& SchedulerDir()
{
    static auto* s = new AString;
    return *s;
}
AString WithSlash(AString d)
{
    if (!d.empty() && d.back() != '/')
        d += '/';
    return d;
}
}  // namespace

AString RegistryAccessCx::GetTempDir()
{
    {
        std::lock_guard<std::mutex> g(DirLock());
        // A scheduler directory overrides one set with SetTempDir(); with neither, TMPDIR or /tmp
        // is used.
        if (!SchedulerDir().empty())
            return SchedulerDir();
        if (!SetDir().empty())
            return SetDir();
    }
    return GetFallbackTempDir();
}

void RegistryAccessCx::SetTempDir(const AString& dir)
{
    std::lock_guard<std::mutex> g(DirLock());
    // Stored with a trailing '/'; an empty dir stays empty, which makes GetTempDir() skip it.
    SetDir() = WithSlash(dir);
}

void RegistryAccessCx::SetSchedulerTempDir(const AString& dir)
{
    std::lock_guard<std::mutex> g(DirLock());
    SchedulerDir() = WithSlash(dir);
}

AString RegistryAccessCx::GetFallbackTempDir()
{
    const char* t = getenv("TMPDIR");
    // An unset or empty TMPDIR falls back to "/tmp/".
    return WithSlash(t && *t ? AString(t) : AString("/tmp"));
}

// ---- errors -----------------------------------------------------------------

AString core::GetSystemErrorString(int errnum)
{
    char buf[256];
    // GNU strerror_r returns the text, which may not be in buf.
    const char* s = strerror_r(errnum, buf, sizeof buf);
    return AString(s ? s : "");
}

int core::GetSystemErrorCode()
{
    return errno;
}

// ---- port probe -------------------------------------------------------------

int CServerSocket::Listen(const AString& host, int port)
{
    // Returns 0 when bind and listen both succeed, else the errno value, and closes the socket
    // either way; port 0 passes the range check.
    if (port < 0 || port > 65535)
        return EINVAL;
    struct sockaddr_in sa;
    memset(&sa, 0, sizeof sa);
    sa.sin_family = AF_INET;
    sa.sin_port = htons(uint16_t(port));
    uint32_t a;
    if (host.empty()) {
        // An empty host means every local address; a literal IPv4 address is used directly, and
        // anything else goes through name resolution, taking its first result.
        sa.sin_addr.s_addr = htonl(INADDR_ANY);
    } else if (KstrParseIPV4AddressToNetworkOrder(host, a)) {
        sa.sin_addr.s_addr = a;
    } else {
        struct addrinfo hints;
        memset(&hints, 0, sizeof hints);
        hints.ai_family = AF_INET;
        hints.ai_socktype = SOCK_STREAM;
        struct addrinfo* res = nullptr;
        if (getaddrinfo(host.c_str(), nullptr, &hints, &res) != 0 || !res)
            return EADDRNOTAVAIL;
        sa.sin_addr = reinterpret_cast<struct sockaddr_in*>(res->ai_addr)->sin_addr;
        freeaddrinfo(res);
    }
    int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0)
        return errno;
    // Same option a listening server sets, so that the answer matches what
    // that server would get.
    int one = 1;
    setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    int result = 0;
    if (bind(fd, reinterpret_cast<struct sockaddr*>(&sa), sizeof sa) != 0 || listen(fd, 1) != 0)
        result = errno;
    close(fd);
    return result;
}

// ---- stopwatch --------------------------------------------------------------

CMonitor::CMonitor() : m_running(false), m_startMs(0), m_stopMs(0) {}

long long CMonitor::NowMs() const
{
    using namespace std::chrono;
    return duration_cast<milliseconds>(steady_clock::now().time_since_epoch()).count();
}

void CMonitor::Start()
{
    // Restarting resets the start time; the old stop time is kept but goes unused while running.
    m_startMs = NowMs();
    m_running = true;
}

void CMonitor::Stop()
{
    // Stop() without a running Start() keeps the earlier stop time.
    if (m_running) {
        m_stopMs = NowMs();
        m_running = false;
    }
}

long long CMonitor::ElapsedMilliseconds() const
{
    // Uses the steady clock, so wall-clock changes have no effect; before any Start() both times
    // are 0 and the result is 0.
    return (m_running ? NowMs() : m_stopMs) - m_startMs;
}

long CMonitor::ElapsedSeconds() const
{
    // Truncates: 1999 ms gives 1.
    return long(ElapsedMilliseconds() / 1000);
}
