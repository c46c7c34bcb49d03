// What the spin-then-block waits cost while nothing comes: CPU used in one
// second by a caller waiting on a 1 s call and by an engine whose stub is
// idle for 1 s, each right after a run of quick calls (so both ends expect
// the next message soon and spin first). The raw baseline is a thread
// blocked in a read of a TCP socket for the same second. Counters are the
// median of three seconds, in milliseconds of CPU.
#include <benchmark/benchmark.h>

#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <functional>
#include <thread>
#include <vector>

#include "../lib/KestroCOM/tests/TestService.inc"
#include "BenchServer.h"

namespace {

ITestService* g_Service = nullptr;
int g_ServerPid = -1;

constexpr int kSeconds = 3;

// Runs `prepare` then measures the CPU that process `pid` uses during
// `spend` (one second), kSeconds times; the counter is the median.
void MeasureSeconds(benchmark::State& state, int pid, const std::function<void()>& prepare,
                    const std::function<void()>& spend)
{
    std::vector<double> ms;
    for (auto _ : state) {
        for (int i = 0; i < kSeconds; ++i) {
            prepare();
            const long long before = kcrt::ThreadsCpuNs(pid);
            spend();
            ms.push_back((kcrt::ThreadsCpuNs(pid) - before) / 1e6);
        }
    }
    std::sort(ms.begin(), ms.end());
    state.counters["cpu_ms_per_second"] = ms.empty() ? 0 : ms[ms.size() / 2];
}

void SleepOneSecond()
{
    std::this_thread::sleep_for(std::chrono::seconds(1));
}

void BM_RawBlockedReaderCpu(benchmark::State& state)
{
    int fds[2] = {-1, -1};
    MeasureSeconds(
        state, getpid(), [&] { (void)socketpair(AF_UNIX, SOCK_STREAM, 0, fds); },
        [&] {
            std::thread reader([&] {
                char c;
                (void)read(fds[0], &c, 1);
            });
            SleepOneSecond();
            (void)write(fds[1], "x", 1);
            reader.join();
            close(fds[0]);
            close(fds[1]);
        });
}

// Quick calls first, so that both ends expect the next message soon.
void WarmUp(benchmark::State& state)
{
    AString out;
    for (int i = 0; i < 200; ++i)
        if (g_Service->Echo("x", out) != 0)
            state.SkipWithError("call failed");
}

void BM_WaitingCallerCpu(benchmark::State& state)
{
    MeasureSeconds(
        state, getpid(), [&] { WarmUp(state); },
        [&] {
            if (g_Service->Sleep(1000) != 0)
                state.SkipWithError("call failed");
        });
}

void BM_IdleEngineCpu(benchmark::State& state)
{
    MeasureSeconds(state, g_ServerPid, [&] { WarmUp(state); }, SleepOneSecond);
}

BENCHMARK(BM_RawBlockedReaderCpu)->Iterations(1)->UseRealTime();
BENCHMARK(BM_WaitingCallerCpu)->Iterations(1)->UseRealTime();
BENCHMARK(BM_IdleEngineCpu)->Iterations(1)->UseRealTime();

} // namespace

int main(int argc, char** argv)
{
    if (!kcbench::StartClientRuntime())
        return 1;
    kcrt::Child server;
    IKestroCOMUnknown* unk = nullptr;
    g_Service = kcbench::StartTestServer(server, unk);
    if (!g_Service)
        return 1;
    g_ServerPid = server.pid;
    kcbench::RunBenchmarks(argc, argv);
    KestroCOM::ReleaseInstance(unk);
    server.Wait(10000);
    KestroCOM::CoFinalize();
    return 0;
}
