#pragma once
// Operating-system helpers: events and waits, shared libraries, temporary
// file names, IPv4 text helpers, error texts, a port probe and a stopwatch.
// Processes are in Process.h (included below).
#include <cstdint>
#include <vector>

#include "cxcore/AString.h"
#include "cxcore/Sync.h"

// Handles of events and processes. Small positive numbers drawn from one
// process-wide table; 0 and -1 are never handed out, so callers may use either
// as "no handle". A closed or unknown handle is simply not found: no call on
// it can reach freed memory.
typedef int KstrHandle;
constexpr KstrHandle INVALID_HANDLE = -1;

// Wait results.
constexpr int KSTR_WAIT_OBJECT_0 = 0;   // + index of the signalled handle
constexpr int KSTR_WAIT_TIMEOUT = 258;
constexpr int KSTR_WAIT_FAILED = -1;    // bad handle or argument
constexpr int KSTR_INFINITE = -1;       // milliseconds: no time limit
constexpr int KSTR_MAXIMUM_WAIT_OBJECTS = 64;

// Events. An auto-reset event releases exactly one waiter per set and is
// cleared by that waiter; a manual-reset event stays set until reset.
// Returns INVALID_HANDLE on failure.
KstrHandle KstrCreateEvent(bool manualReset, bool initialState);
bool KstrSetEvent(KstrHandle event);
bool KstrResetEvent(KstrHandle event);
// Waits for an event to be set or a process to end. `milliseconds` -1 waits
// without limit. 0 = signalled, 258 = timed out, -1 = bad handle.
int KstrWaitForSingleObject(KstrHandle handle, int milliseconds);
// 0 + index of the first signalled handle (all of them with `waitAll`, which
// then returns 0), 258 on time-out, -1 for a bad handle or count (1 to 64).
int KstrWaitForMultipleObjects(int count, const KstrHandle* handles, bool waitAll, int milliseconds);
// The kernel's id of the calling thread, asked once per thread (and again
// in a forked child).
int KstrGetCurrentThreadId();
// Gives the calling thread its own heap now. The C library makes one at a
// thread's first allocation (several system calls and page faults): a thread
// that waits for work calls this before it waits, so the cost is not paid
// inside the first piece of work it serves.
void KstrPrepareThreadHeap();

// Closes an event or process handle; false when the handle is unknown.
// Closing a process handle does not affect the process.
bool KstrCloseHandle(KstrHandle handle);

// Shared libraries (dlopen). Null on failure; KstrGetDllError then gives the
// loader's text for the calling thread's last failure.
void* KstrLoadDll(const AString& path);
void* KstrGetProc(void* library, const AString& name);
// True when the library was closed.
bool KstrCloseDll(void* library);
AString KstrGetDllError();

// Temporary files. Makes a new file named <dir>/<prefix><random>[.<ext>],
// created exclusively with mode 0600 so that the name is reserved for the
// caller (who removes the file). An empty `dir` means
// RegistryAccessCx::GetTempDir(). The random part comes from the kernel's
// random source and cannot be guessed. False when no file could be made.
bool KstrGetTempFileName(AString& out, const AString& dir, const AString& prefix, const AString& ext);
// True when the file was removed.
bool KstrRemoveFile(const AString& path);

// IPv4 helpers. Only strict dotted quads are addresses: four decimal parts of
// 0 to 255 without signs, blanks or leading zeros.
bool KstrParseIPV4AddressToNetworkOrder(const AString& text, uint32_t& networkOrder);
// 127.0.0.0/8.
bool KstrIsIpv4LoopbackAddress(const AString& text);
AString KstrIPV4AddressBinaryToString(uint32_t networkOrder);
// Host names compare without case and without a final dot: lower-cased and
// trimmed.
AString KstrNormalizeHostName(const AString& host);
// Whether two host texts name one machine: the same name, or an IPv4 address
// in common once both are resolved. May resolve names (blocking).
bool AreMachinesTheSame(const AString& a, const AString& b);
// There is no such scheduler on this platform.
inline bool KstrRunningUnderWinHPC() { return false; }

// Process-wide temporary directories. GetTempDir: the scheduler's directory
// when one was set, else the one set by SetTempDir, else $TMPDIR, else /tmp;
// always ends in '/'. GetFallbackTempDir ignores both settings.
class RegistryAccessCx {
public:
    static AString GetTempDir();
    static void SetTempDir(const AString& dir);
    static void SetSchedulerTempDir(const AString& dir);
    static AString GetFallbackTempDir();
};

namespace core {
// The system's text for an errno value.
AString GetSystemErrorString(int errnum);
// errno of the calling thread.
int GetSystemErrorCode();
}

// TCP port probe.
class CServerSocket {
public:
    // 0 when a listener could be opened on `host` (IPv4 text or a name that
    // resolves to IPv4) and `port`, else an errno value. Holds nothing after
    // it returns.
    static int Listen(const AString& host, int port);
};

// Stopwatch on the monotonic clock.
class CMonitor {
public:
    CMonitor();
    void Start();  // (re)starts from zero
    void Stop();   // freezes the elapsed time
    bool IsRunning() const { return m_running; }
    long ElapsedSeconds() const;      // whole seconds
    long long ElapsedMilliseconds() const;
private:
    long long NowMs() const;
    bool m_running;
    long long m_startMs;
    long long m_stopMs;
};

#include "cxcore/Process.h"
