// Events and waits, libraries, temporary names, IPv4 helpers, temp dirs,
// the port probe and the stopwatch.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <set>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "cxcore/OS.h"

using namespace std::chrono;

namespace {
// Whole milliseconds elapsed on the monotonic clock since t; used to check that waits really
// blocked.
long long MsSince(steady_clock::time_point t)
{
    return duration_cast<milliseconds>(steady_clock::now() - t).count();
}

// Makes a fresh directory under /tmp from the mkdtemp template, whose six X characters are
// replaced, and deletes it with all its contents on destruction.
struct TempDir {
    std::string path;
    TempDir()
    {
        char tmpl[] = "/tmp/kc_os_XXXXXX";
        path = mkdtemp(tmpl);
    }
    // The path is single-quoted in the shell command so that the shell does not split it.
    ~TempDir() { std::system(("rm -rf '" + path + "'").c_str()); }
};
}  // namespace

TEST(KstrEvent, SetEventIsSeenAndTimeoutGives258)
{
    // Arguments (false, false) give an auto-reset event that starts unset, as the waits below
    // show.
    KstrHandle e = KstrCreateEvent(false, false);
    ASSERT_GT(e, 0);
    auto t0 = steady_clock::now();
    EXPECT_EQ(KstrWaitForSingleObject(e, 50), KSTR_WAIT_TIMEOUT);
    // The 50 ms timeout must really have blocked; 45 ms leaves slack for clock granularity.
    EXPECT_GE(MsSince(t0), 45);
    // A zero timeout polls the state without blocking.
    EXPECT_EQ(KstrWaitForSingleObject(e, 0), KSTR_WAIT_TIMEOUT);
    ASSERT_TRUE(KstrSetEvent(e));
    EXPECT_EQ(KstrWaitForSingleObject(e, 0), 0);
    // Auto reset: the successful wait consumed it.
    EXPECT_EQ(KstrWaitForSingleObject(e, 0), KSTR_WAIT_TIMEOUT);
    EXPECT_TRUE(KstrCloseHandle(e));
}

TEST(KstrEvent, ManualResetStaysSetUntilReset)
{
    // Arguments (true, true) give a manual-reset event that starts set; successful waits do not
    // consume it.
    KstrHandle e = KstrCreateEvent(true, true);
    EXPECT_EQ(KstrWaitForSingleObject(e, 0), 0);
    EXPECT_EQ(KstrWaitForSingleObject(e, 0), 0);
    ASSERT_TRUE(KstrResetEvent(e));
    EXPECT_EQ(KstrWaitForSingleObject(e, 10), KSTR_WAIT_TIMEOUT);
    KstrCloseHandle(e);
}

TEST(KstrEvent, ResetClearsASetNobodyConsumed)
{
    // Reset also clears an auto-reset event whose set no waiter has taken yet.
    KstrHandle e = KstrCreateEvent(false, false);
    KstrSetEvent(e);
    KstrResetEvent(e);
    EXPECT_EQ(KstrWaitForSingleObject(e, 10), KSTR_WAIT_TIMEOUT);
    KstrCloseHandle(e);
}

TEST(KstrEvent, UnlimitedWaitIsWokenByAnotherThread)
{
    KstrHandle e = KstrCreateEvent(false, false);
    std::atomic<int> result{-100};
    std::thread waiter([&] { result = KstrWaitForSingleObject(e, KSTR_INFINITE); });
    // The sleep gives the waiter time to block; -100 marks that its wait has not yet returned.
    std::this_thread::sleep_for(milliseconds(100));
    EXPECT_EQ(result.load(), -100);  // still waiting
    KstrSetEvent(e);
    waiter.join();
    EXPECT_EQ(result.load(), 0);
    KstrCloseHandle(e);
}

TEST(KstrEvent, AutoResetReleasesExactlyOneWaiterPerSet)
{
    // Four waiters with 1.5 s timeouts. Each set releases one of them, so the count goes 1, then
    // 2. The other two time out, so the count is still 2 after join.
    KstrHandle e = KstrCreateEvent(false, false);
    std::atomic<int> woken{0};
    std::vector<std::thread> ts;
    for (int i = 0; i < 4; ++i)
        ts.emplace_back([&] {
            if (KstrWaitForSingleObject(e, 1500) == 0)
                ++woken;
        });
    std::this_thread::sleep_for(milliseconds(100));
    KstrSetEvent(e);
    std::this_thread::sleep_for(milliseconds(200));
    EXPECT_EQ(woken.load(), 1);
    KstrSetEvent(e);
    std::this_thread::sleep_for(milliseconds(200));
    EXPECT_EQ(woken.load(), 2);
    // join returns only after the two unreleased waiters reach their 1500 ms timeout.
    for (auto& t : ts)
        t.join();
    EXPECT_EQ(woken.load(), 2);
    KstrCloseHandle(e);
}

TEST(KstrEvent, SetsWithoutAWaiterDoNotAddUp)
{
    // Two sets before any wait leave a single signal, not a count: one wait succeeds and the next
    // times out.
    KstrHandle e = KstrCreateEvent(false, false);
    KstrSetEvent(e);
    KstrSetEvent(e);
    EXPECT_EQ(KstrWaitForSingleObject(e, 0), 0);
    EXPECT_EQ(KstrWaitForSingleObject(e, 10), KSTR_WAIT_TIMEOUT);
    KstrCloseHandle(e);
}

TEST(KstrEvent, ManualResetReleasesAllWaiters)
{
    // Manual reset: no waiter consumes the signal, so one set lets all four through.
    KstrHandle e = KstrCreateEvent(true, false);
    std::atomic<int> woken{0};
    std::vector<std::thread> ts;
    for (int i = 0; i < 4; ++i)
        ts.emplace_back([&] {
            if (KstrWaitForSingleObject(e, 2000) == 0)
                ++woken;
        });
    std::this_thread::sleep_for(milliseconds(50));
    KstrSetEvent(e);
    for (auto& t : ts)
        t.join();
    EXPECT_EQ(woken.load(), 4);
    KstrCloseHandle(e);
}

TEST(KstrEvent, WaitMultipleAnyGivesIndexAndAllNeedsEvery)
{
    // h[1] is manual reset; h[0] and h[2] are auto reset. Wait-any returns the index of the
    // signalled handle, 2 here, and consumes it.
    KstrHandle h[3] = {KstrCreateEvent(false, false), KstrCreateEvent(true, false), KstrCreateEvent(false, false)};
    EXPECT_EQ(KstrWaitForMultipleObjects(3, h, false, 20), KSTR_WAIT_TIMEOUT);
    KstrSetEvent(h[2]);
    EXPECT_EQ(KstrWaitForMultipleObjects(3, h, false, 0), 2);
    EXPECT_EQ(KstrWaitForMultipleObjects(3, h, false, 0), KSTR_WAIT_TIMEOUT);  // consumed
    KstrSetEvent(h[0]);
    KstrSetEvent(h[1]);
    // h[2] is unset, so wait-all times out after 20 ms. The check below shows it did not consume
    // h[0] or h[1] on the way.
    EXPECT_EQ(KstrWaitForMultipleObjects(3, h, true, 20), KSTR_WAIT_TIMEOUT);
    // The failed wait-all took nothing.
    EXPECT_EQ(KstrWaitForSingleObject(h[0], 0), 0);
    // h[0] was just consumed by the single wait, so it is set again. h[2] arrives 50 ms later from
    // another thread, and then wait-all returns 0.
    KstrSetEvent(h[0]);
    std::thread late([&] {
        std::this_thread::sleep_for(milliseconds(50));
        KstrSetEvent(h[2]);
    });
    EXPECT_EQ(KstrWaitForMultipleObjects(3, h, true, 2000), 0);
    late.join();
    // Auto-reset members were consumed, the manual one stays set.
    EXPECT_EQ(KstrWaitForSingleObject(h[0], 0), KSTR_WAIT_TIMEOUT);
    EXPECT_EQ(KstrWaitForSingleObject(h[2], 0), KSTR_WAIT_TIMEOUT);
    EXPECT_EQ(KstrWaitForSingleObject(h[1], 0), 0);
    for (auto x : h)
        KstrCloseHandle(x);
}

TEST(KstrEvent, BadHandlesAndArgumentsFail)
{
    // Created handles were greater than 0 above; -1 and 0 are never handed out and fail.
    EXPECT_EQ(KstrWaitForSingleObject(-1, 0), KSTR_WAIT_FAILED);
    EXPECT_EQ(KstrWaitForSingleObject(0, 0), KSTR_WAIT_FAILED);
    KstrHandle e = KstrCreateEvent(true, true);
    ASSERT_TRUE(KstrCloseHandle(e));
    // A second close of the same handle fails, and the closed handle can no longer be set or
    // waited on.
    EXPECT_FALSE(KstrCloseHandle(e));
    EXPECT_FALSE(KstrSetEvent(e));
    EXPECT_EQ(KstrWaitForSingleObject(e, 0), KSTR_WAIT_FAILED);
    KstrHandle ok = KstrCreateEvent(true, true);
    KstrHandle two[2] = {ok, e};
    // One bad handle fails the whole wait, even though `ok` is signalled. A count of 0 and a null
    // array fail as well.
    EXPECT_EQ(KstrWaitForMultipleObjects(2, two, false, 0), KSTR_WAIT_FAILED);
    EXPECT_EQ(KstrWaitForMultipleObjects(0, two, false, 0), KSTR_WAIT_FAILED);
    EXPECT_EQ(KstrWaitForMultipleObjects(1, nullptr, false, 0), KSTR_WAIT_FAILED);
    KstrCloseHandle(ok);
}

TEST(KstrEvent, CloseWhileAnotherThreadWaitsIsSafe)
{
    // The waiter whose event is closed under it still finishes with a timeout after its 200 ms,
    // rather than failing or hanging.
    KstrHandle e = KstrCreateEvent(false, false);
    std::atomic<int> result{-100};
    std::thread waiter([&] { result = KstrWaitForSingleObject(e, 200); });
    std::this_thread::sleep_for(milliseconds(50));
    KstrCloseHandle(e);
    waiter.join();
    EXPECT_EQ(result.load(), KSTR_WAIT_TIMEOUT);
}

TEST(KstrDll, LoadsLibraryAndFindsSymbol)
{
    // libm.so.6 is the glibc math library. cos(0) == 1 shows that the symbol found is the real
    // function.
    void* lib = KstrLoadDll("libm.so.6");
    ASSERT_NE(lib, nullptr) << KstrGetDllError();
    auto cosFn = reinterpret_cast<double (*)(double)>(KstrGetProc(lib, "cos"));
    ASSERT_NE(cosFn, nullptr);
    EXPECT_DOUBLE_EQ(cosFn(0.0), 1.0);
    EXPECT_EQ(KstrGetProc(lib, "no_such_symbol_kc"), nullptr);
    // After a failed lookup, the error text names the missing symbol.
    EXPECT_NE(KstrGetDllError().find("no_such_symbol_kc"), std::string::npos);
    EXPECT_TRUE(KstrCloseDll(lib));
}

TEST(KstrDll, MissingOrBadFileFailsWithText)
{
    EXPECT_EQ(KstrLoadDll("/nonexistent/dir/libkc_missing.so"), nullptr);
    EXPECT_NE(KstrGetDllError().find("libkc_missing.so"), std::string::npos);
    // An empty name is refused rather than yielding a handle.
    EXPECT_EQ(KstrLoadDll(""), nullptr);  // not the main program
    EXPECT_FALSE(KstrGetDllError().empty());
    // A file that exists but is not a shared object also fails to load, and leaves error text.
    TempDir d;
    std::string bad = d.path + "/libnot_elf.so";
    FILE* f = fopen(bad.c_str(), "w");
    fputs("not a library", f);
    fclose(f);
    EXPECT_EQ(KstrLoadDll(bad), nullptr);
    EXPECT_FALSE(KstrGetDllError().empty());
    EXPECT_FALSE(KstrCloseDll(nullptr));
}

TEST(KstrTempFile, ThousandNamesDistinctPrivateAndReserved)
{
    // Each name is created on disk as an empty file with mode 0600, which reserves it against
    // later calls. The 1000 calls give 1000 distinct names, each starting with dir/vyo and ending
    // in .cfg.
    TempDir d;
    std::set<std::string> names;
    for (int i = 0; i < 1000; ++i) {
        AString n;
        // The extension is passed without a dot; the function adds one.
        ASSERT_TRUE(KstrGetTempFileName(n, d.path, "vyo", "cfg"));
        EXPECT_EQ(n.rfind(d.path + "/vyo", 0), 0u) << n;
        EXPECT_TRUE(n.EndsWith(".cfg")) << n;
        struct stat st;
        ASSERT_EQ(stat(n.c_str(), &st), 0) << n;  // exists: the name is taken
        EXPECT_EQ(st.st_mode & 0777, 0600u);
        EXPECT_EQ(st.st_size, 0);
        names.insert(n);
    }
    EXPECT_EQ(names.size(), 1000u);
}

TEST(KstrTempFile, NamesAreNotPredictable)
{
    TempDir d;
    std::vector<std::string> parts;
    for (int i = 0; i < 200; ++i) {
        AString n;
        ASSERT_TRUE(KstrGetTempFileName(n, d.path, "", ""));
        // substr drops the directory and its slash; with an empty prefix and extension, only the
        // generated part remains.
        parts.push_back(n.substr(d.path.size() + 1));
    }
    // All 200 generated parts must have the same length, at least 12 characters.
    size_t len = parts[0].size();
    ASSERT_GE(len, 12u);
    // Consecutive names differ nearly everywhere (a counter or a clock would
    // keep most characters), and every position takes many values.
    for (size_t i = 1; i < parts.size(); ++i) {
        ASSERT_EQ(parts[i].size(), len);
        size_t same = 0;
        for (size_t k = 0; k < len; ++k)
            same += parts[i][k] == parts[i - 1][k];
        // For a length of 12, at most 5 positions may equal the previous name's character at that
        // position.
        EXPECT_LT(same, len / 2) << parts[i - 1] << " " << parts[i];
    }
    for (size_t k = 0; k < len; ++k) {
        std::set<char> seen;
        for (auto& p : parts)
            seen.insert(p[k]);
        // Over the 200 names, each position must take at least 16 distinct characters.
        EXPECT_GT(seen.size(), 15u) << "position " << k;
    }
}

TEST(KstrTempFile, FailuresAndDefaults)
{
    AString n = "unchanged";
    // A missing directory, or a prefix that climbs out with "..", fails and leaves n untouched.
    EXPECT_FALSE(KstrGetTempFileName(n, "/nonexistent/kc_dir", "p", "x"));
    EXPECT_FALSE(KstrGetTempFileName(n, "/tmp", "../escape", "x"));
    EXPECT_EQ(n, "unchanged");
    TempDir d;
    RegistryAccessCx::SetTempDir(d.path);
    // An empty directory argument uses the temp dir configured just above. The extension's own
    // leading dot is not doubled.
    ASSERT_TRUE(KstrGetTempFileName(n, "", "p", ".txt"));  // the dot is not doubled
    EXPECT_EQ(n.rfind(d.path + "/p", 0), 0u) << n;
    EXPECT_TRUE(n.EndsWith(".txt") && !n.EndsWith("..txt")) << n;
    // The name was created as a file, so the first removal succeeds and the second finds nothing.
    EXPECT_TRUE(KstrRemoveFile(n));
    EXPECT_FALSE(KstrRemoveFile(n));
    // Clears the setting so that later tests see the default again.
    RegistryAccessCx::SetTempDir("");
}

TEST(RegistryAccessCx, TempDirOrder)
{
    // The caller's TMPDIR is saved and put back at the end; if it was unset, it stays unset after
    // the unsetenv below.
    const char* old = getenv("TMPDIR");
    std::string saved = old ? old : "";
    setenv("TMPDIR", "/var/tmp", 1);
    // Results always end in a slash, added when the source lacks one, as with "/var/tmp" and
    // "/data/t".
    EXPECT_EQ(RegistryAccessCx::GetTempDir(), "/var/tmp/");
    unsetenv("TMPDIR");
    EXPECT_EQ(RegistryAccessCx::GetTempDir(), "/tmp/");
    RegistryAccessCx::SetTempDir("/data/t");
    EXPECT_EQ(RegistryAccessCx::GetTempDir(), "/data/t/");
    RegistryAccessCx::SetSchedulerTempDir("/sched/");
    // A scheduler dir wins over the set temp dir, while the fallback stays /tmp/.
    EXPECT_EQ(RegistryAccessCx::GetTempDir(), "/sched/");
    EXPECT_EQ(RegistryAccessCx::GetFallbackTempDir(), "/tmp/");
    RegistryAccessCx::SetSchedulerTempDir("");
    RegistryAccessCx::SetTempDir("");
    EXPECT_EQ(RegistryAccessCx::GetTempDir(), "/tmp/");
    if (old)
        setenv("TMPDIR", saved.c_str(), 1);
}

TEST(KstrIPv4, ParseTable)
{
    // Only exactly four decimal parts in 0..255 are accepted, with no leading zero, sign, hex,
    // surrounding space or newline. Accepted text converts back to identical text.
    struct Case {
        const char* text;
        bool ok;
        uint32_t hostOrder;
    } cases[] = {
        {"127.0.0.1", true, 0x7f000001},   {"0.0.0.0", true, 0},
        {"255.255.255.255", true, 0xffffffff}, {"192.0.2.10", true, 0xc000020a},
        {"256.0.0.1", false, 0},           {"1.2.3", false, 0},
        {"1.2.3.4.5", false, 0},           {"1.2.3.", false, 0},
        {".1.2.3", false, 0},              {"1..2.3", false, 0},
        {" 1.2.3.4", false, 0},            {"1.2.3.4 ", false, 0},
        {"01.2.3.4", false, 0},            {"1.2.3.0x4", false, 0},
        {"+1.2.3.4", false, 0},            {"1.2.3.-4", false, 0},
        {"1234.2.3.4", false, 0},          {"localhost", false, 0},
        {"", false, 0},                    {"1.2.3.4\n", false, 0},
    };
    for (auto& c : cases) {
        uint32_t out = 0xdeadbeef;
        EXPECT_EQ(KstrParseIPV4AddressToNetworkOrder(c.text, out), c.ok) << c.text;
        if (c.ok) {
            EXPECT_EQ(ntohl(out), c.hostOrder) << c.text;
            EXPECT_EQ(KstrIPV4AddressBinaryToString(out), c.text);
        }
    }
}

TEST(KstrIPv4, LoopbackTable)
{
    // Any valid dotted address whose first part is 127 counts as loopback. Names, IPv6 text and
    // out-of-range parts do not.
    EXPECT_TRUE(KstrIsIpv4LoopbackAddress("127.0.0.1"));
    EXPECT_TRUE(KstrIsIpv4LoopbackAddress("127.255.1.2"));
    EXPECT_TRUE(KstrIsIpv4LoopbackAddress("127.0.0.0"));
    EXPECT_FALSE(KstrIsIpv4LoopbackAddress("128.0.0.1"));
    EXPECT_FALSE(KstrIsIpv4LoopbackAddress("126.255.255.255"));
    EXPECT_FALSE(KstrIsIpv4LoopbackAddress("localhost"));
    EXPECT_FALSE(KstrIsIpv4LoopbackAddress("127.0.0.256"));
    EXPECT_FALSE(KstrIsIpv4LoopbackAddress("::1"));
    EXPECT_FALSE(KstrIsIpv4LoopbackAddress(""));
}

TEST(KstrMisc, ErrorTextsAndHostNames)
{
    EXPECT_EQ(core::GetSystemErrorString(ENOENT), "No such file or directory");
    // An unknown code still yields some text.
    EXPECT_FALSE(core::GetSystemErrorString(99999).empty());
    errno = EACCES;
    EXPECT_EQ(core::GetSystemErrorCode(), EACCES);
    // Spaces and the trailing dot are trimmed, and the name is lowercased.
    EXPECT_EQ(KstrNormalizeHostName(" Node7.Example.COM. "), "node7.example.com");
    EXPECT_FALSE(KstrRunningUnderWinHPC());
}

TEST(CServerSocket, ProbeSeesATakenPortAndHoldsNothing)
{
    // Binding to port 0 lets the kernel choose a free port, which getsockname reads back into sa.
    int fd = socket(AF_INET, SOCK_STREAM, 0);
    ASSERT_GE(fd, 0);
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(bind(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa), 0);
    ASSERT_EQ(listen(fd, 1), 0);
    socklen_t len = sizeof sa;
    getsockname(fd, reinterpret_cast<sockaddr*>(&sa), &len);
    int port = ntohs(sa.sin_port);
    // Listen gives non-zero while the port is taken, for both the numeric address and the name
    // "localhost".
    EXPECT_NE(CServerSocket::Listen("127.0.0.1", port), 0);
    EXPECT_NE(CServerSocket::Listen("localhost", port), 0);
    close(fd);
    EXPECT_EQ(CServerSocket::Listen("127.0.0.1", port), 0);
    // The probe released the port: a real listener gets it.
    fd = socket(AF_INET, SOCK_STREAM, 0);
    int one = 1;
    // The bind reuses sa, which still holds the port read by getsockname.
    setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    EXPECT_EQ(bind(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa), 0);
    close(fd);
    // 70000 exceeds the 16-bit port range, and the reserved .invalid domain never resolves; both
    // fail.
    EXPECT_NE(CServerSocket::Listen("127.0.0.1", 70000), 0);
    EXPECT_NE(CServerSocket::Listen("no-such-host.invalid", port), 0);
}

// The stopwatch is held against the test's own reading of the same clock
// around each step, not against fixed bounds: a busy machine that sleeps
// longer than asked moves both alike. (Both read whole milliseconds, hence
// the 1 ms of slack.)
TEST(CMonitor, CountsWholeSecondsAndFreezesOnStop)
{
    CMonitor m;
    // Before Start, a new stopwatch reads zero.
    EXPECT_EQ(m.ElapsedSeconds(), 0);
    const auto started = steady_clock::now();
    m.Start();
    EXPECT_TRUE(m.IsRunning());
    std::this_thread::sleep_for(milliseconds(1100));
    // Whole seconds of the running time, which is at least the 1.1 s slept
    // and at most what the test measured.
    const long long low = m.ElapsedMilliseconds();
    const long seconds = m.ElapsedSeconds();
    const long long high = m.ElapsedMilliseconds();
    EXPECT_LE(high, MsSince(started) + 1);
    EXPECT_GE(low, 1100);
    // seconds is read between low and high, so it must fall within low/1000 and high/1000. After
    // 1.1 s of sleep that is normally 1.
    EXPECT_GE(seconds, low / 1000);
    EXPECT_LE(seconds, high / 1000);
    m.Stop();
    long long frozen = m.ElapsedMilliseconds();
    EXPECT_GE(frozen, 1100);
    std::this_thread::sleep_for(milliseconds(30));
    // After Stop the reading stays fixed while time passes.
    EXPECT_EQ(m.ElapsedMilliseconds(), frozen);
    // Restarted from zero: no more than the test measured since, where a
    // restart that kept the old count would show at least `frozen` + 30 ms.
    const auto restarted = steady_clock::now();
    m.Start();
    EXPECT_LE(m.ElapsedMilliseconds(), MsSince(restarted) + 1);
}

TEST(KstrCommandLine, SplitAndStripTables)
{
    struct Split {
        const char* line;
        std::vector<AString> want;
    } splits[] = {
        {"prog a b", {"prog", "a", "b"}},
        {"  prog\t a  ", {"prog", "a"}},
        {"prog \"a b\" c", {"prog", "\"a b\"", "c"}},
        {"prog x\"y z\"w", {"prog", "x\"y z\"w"}},
        {"", {}},
        {"prog \"unterminated arg", {"prog", "\"unterminated arg"}},
    };
    for (auto& s : splits)
        EXPECT_EQ(KstrSplitCommandLine(s.line), s.want) << s.line;

    struct Strip {
        // One enclosing pair of double quotes is removed only when the text is at least two
        // characters long and both starts and ends with a quote. A lone quote, a half-quoted text
        // and single quotes stay as they are.
        const char* in;
        const char* out;
    } strips[] = {
        {"\"a b\"", "a b"}, {"\"\"x\"\"", "\"x\""}, {"\"", "\""},     {"\"\"", ""},
        {"a\"b\"", "a\"b\""}, {"\"abc", "\"abc"},     {"'q'", "'q'"}, {"plain", "plain"},
    };
    for (auto& s : strips)
        EXPECT_EQ(KstrStripEnclosingQuotes(s.in), s.out) << s.in;
}
