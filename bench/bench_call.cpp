// Round trip of a remote call between two processes against a raw TCP
// ping-pong of the same size on loopback. The ratio counters say how far the
// runtime stays from the floor.
#include <benchmark/benchmark.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "../lib/KestroCOM/tests/TestService.inc"
#include "BenchServer.h"
#include "KestroCOMSpinWait.h"

namespace {

constexpr size_t kSmallBytes = 96;        // about a small call's header and payload
constexpr size_t kLargeBytes = 1 << 20;   // 1 MiB

// Loops because read can return fewer bytes than asked, so the buffer is complete only on true; a
// zero return (peer closed) or an error gives false, e.g. when 96 bytes arrive as 40 and then 56.
bool ReadAll(int fd, void* p, size_t n)
{
    char* c = static_cast<char*>(p);
    while (n) {
        ssize_t r = read(fd, c, n);
        if (r <= 0)
            return false;
        c += r;
        n -= static_cast<size_t>(r);
    }
    return true;
}

// The write-side twin of ReadAll; a 1 MiB payload on a socket is often sent in several partial
// writes.
bool WriteAll(int fd, const void* p, size_t n)
{
    const char* c = static_cast<const char*>(p);
    while (n) {
        ssize_t r = write(fd, c, n);
        if (r <= 0)
            return false;
        c += r;
        n -= static_cast<size_t>(r);
    }
    return true;
}

// Turns off Nagle's algorithm so a 96-byte request goes out at once instead of waiting for the
// previous reply's ack; a failure of setsockopt is ignored.
void NoDelay(int fd)
{
    int one = 1;
    setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
}

// Echo server in a child process: each request is a u64 length and the
// bytes, answered with the same bytes.
struct RawServer {
    pid_t pid = -1;
    int fd = -1;

    // Binds port 0 so the kernel picks a free port, and getsockname writes it back into `a`, which
    // connect reuses; the child is forked after listen, so the parent's connect can queue in the
    // backlog before the child accepts.
    bool Start()
    {
        int listener = socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t len = sizeof a;
        if (bind(listener, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || listen(listener, 1) != 0 ||
            getsockname(listener, reinterpret_cast<sockaddr*>(&a), &len) != 0)
            return false;
        pid = fork();
        // The child serves this one connection until a length read fails, which happens once the
        // parent closes `fd` in the destructor.
        if (pid == 0) {
            int c = accept(listener, nullptr, nullptr);
            NoDelay(c);
            std::vector<char> buf;
            uint64_t n = 0;
            while (ReadAll(c, &n, sizeof n)) {
                buf.resize(n);
                if (!ReadAll(c, buf.data(), n) || !WriteAll(c, buf.data(), n))
                    break;
            }
            // _exit skips the atexit handlers and stdio flushing the child inherited from the
            // parent.
            _exit(0);
        }
        // Only the parent's copy is closed; the child still holds its own until it exits.
        close(listener);
        fd = socket(AF_INET, SOCK_STREAM, 0);
        NoDelay(fd);
        return connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
    }
    // Sends an 8-byte length in host order, then the bytes, and reads the echo back into the same
    // buffer, so `buf` is both request and reply.
    bool RoundTrip(std::vector<char>& buf)
    {
        uint64_t n = buf.size();
        return WriteAll(fd, &n, sizeof n) && WriteAll(fd, buf.data(), buf.size()) && ReadAll(fd, buf.data(), buf.size());
    }
    // Closing `fd` first gives the child end-of-file so it leaves its loop; waiting before closing
    // would block for good.
    ~RawServer()
    {
        if (fd >= 0)
            close(fd);
        if (pid > 0)
            waitpid(pid, nullptr, 0);
    }
};

RawServer* g_Raw = nullptr;
ITestService* g_Service = nullptr;
// The same server started with spinning switched off.
ITestService* g_NoSpinService = nullptr;
// Written by the raw benchmarks and read by the call ones; while still zero, the ratio counters
// report 0.
double g_RawSmallNs = 0, g_RawLargeNs = 0;

// The clock spans the whole loop, so 2 s over 100000 iterations gives 20000 ns per round trip.
double NsPerIteration(benchmark::State& state, std::chrono::steady_clock::duration d)
{
    return std::chrono::duration<double, std::nano>(d).count() / static_cast<double>(state.iterations());
}

void BM_RawTcpRoundTrip_Small(benchmark::State& state)
{
    std::vector<char> buf(kSmallBytes, 'x');
    const auto start = std::chrono::steady_clock::now();
    for (auto _ : state)
        if (!g_Raw->RoundTrip(buf))
            state.SkipWithError("raw round trip failed");
    g_RawSmallNs = NsPerIteration(state, std::chrono::steady_clock::now() - start);
    state.counters["ns_per_round_trip"] = g_RawSmallNs;
}

void BM_RawTcpRoundTrip_1MiB(benchmark::State& state)
{
    // Each direction carries kLargeBytes plus 64 bytes, 1048640 bytes in all.
    std::vector<char> buf(kLargeBytes + 64, 'x');
    const auto start = std::chrono::steady_clock::now();
    for (auto _ : state)
        if (!g_Raw->RoundTrip(buf))
            state.SkipWithError("raw round trip failed");
    g_RawLargeNs = NsPerIteration(state, std::chrono::steady_clock::now() - start);
    state.counters["ns_per_round_trip"] = g_RawLargeNs;
}

void BM_Call_Small(benchmark::State& state)
{
    AString out;
    const auto start = std::chrono::steady_clock::now();
    for (auto _ : state)
        if (g_Service->Echo("x", out) != 0)
            state.SkipWithError("call failed");
    const double ns = NsPerIteration(state, std::chrono::steady_clock::now() - start);
    state.counters["ns_per_round_trip"] = ns;
    // A 60000 ns call against a 20000 ns raw floor gives 3.
    state.counters["ratio_vs_raw"] = g_RawSmallNs > 0 ? ns / g_RawSmallNs : 0;
}

void Call1MiB(benchmark::State& state, ITestService* service)
{
    // The 1 MiB request block is built once; only the reply block is made anew each iteration.
    std::vector<uint8_t> bytes(kLargeBytes, 0x5a);
    BinaryNumericArray<uint8_t> array(bytes.data(), static_cast<unsigned>(bytes.size()));
    BinaryDataItemBlock in;
    in.PutItem(1, &array);
    AString tag;
    const auto start = std::chrono::steady_clock::now();
    for (auto _ : state) {
        BinaryDataItemBlock out;
        // EchoData reports success as 1, unlike Echo's 0.
        if (service->EchoData("t", in, tag, out) != 1)
            state.SkipWithError("call failed");
    }
    const double ns = NsPerIteration(state, std::chrono::steady_clock::now() - start);
    state.counters["ns_per_round_trip"] = ns;
    state.counters["ratio_vs_raw"] = g_RawLargeNs > 0 ? ns / g_RawLargeNs : 0;
}

void BM_Call_1MiB(benchmark::State& state)
{
    Call1MiB(state, g_Service);
}

// Both ends without spinning: the spinning run above must not be slower.
void BM_Call_1MiB_NoSpin(benchmark::State& state)
{
    // Turns spinning off on this side only for this run; the server side is off through the
    // variable set when it was started.
    KestroCOM::AdaptiveSpin::SetEnabled(false);
    Call1MiB(state, g_NoSpinService);
    KestroCOM::AdaptiveSpin::SetEnabled(true);
}

// Raw floors first: the call benchmarks divide by them.
BENCHMARK(BM_RawTcpRoundTrip_Small)->UseRealTime()->MinTime(1.0);
BENCHMARK(BM_Call_Small)->UseRealTime()->MinTime(1.0);
BENCHMARK(BM_RawTcpRoundTrip_1MiB)->UseRealTime()->MinTime(1.0);
BENCHMARK(BM_Call_1MiB)->UseRealTime()->MinTime(1.0);
BENCHMARK(BM_Call_1MiB_NoSpin)->UseRealTime()->MinTime(1.0);

} // namespace

int main(int argc, char** argv)
{
    RawServer raw;  // forked before any runtime thread exists
    // fork copies only the calling thread, so forking here keeps runtime threads and their locks
    // out of the echo child.
    if (!raw.Start()) {
        std::fprintf(stderr, "raw server failed\n");
        return 1;
    }
    g_Raw = &raw;

    if (!kcbench::StartClientRuntime())
        return 1;
    kcrt::Child server, noSpinServer;
    IKestroCOMUnknown* unk = nullptr;
    IKestroCOMUnknown* noSpinUnk = nullptr;
    g_Service = kcbench::StartTestServer(server, unk);
    // The variable is set only while the second server starts, so that server is the one started
    // with spinning off.
    setenv("KESTROCOM_SPIN_WAIT", "0", 1);
    g_NoSpinService = kcbench::StartTestServer(noSpinServer, noSpinUnk);
    unsetenv("KESTROCOM_SPIN_WAIT");
    if (!g_Service || !g_NoSpinService)
        return 1;

    kcbench::RunBenchmarks(argc, argv);

    // References are dropped before each server is waited on, and CoFinalize comes last, after
    // both releases.
    KestroCOM::ReleaseInstance(unk);
    KestroCOM::ReleaseInstance(noSpinUnk);
    server.Wait(10000);
    noSpinServer.Wait(10000);
    KestroCOM::CoFinalize();
    return 0;
}
