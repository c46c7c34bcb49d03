// Engine launch to first call against a launch floor measured in the same
// run: posix_spawn of a C program that loads only the C library, connects
// back over loopback and echoes one byte. The runtime side is the default
// launcher starting a test engine that creates its object, connects back and
// answers its first call. The ratio counter says how far launch stays from
// the floor.
#include <benchmark/benchmark.h>

#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <string>
#include <thread>

#include "../lib/KestroCOM/tests/RuntimeTestSupport.h"
#include "../lib/KestroCOM/tests/TestService.inc"
#include "BenchSupport.h"

extern char** environ;

namespace {

double g_FloorMs = 0;

double Ms(std::chrono::steady_clock::duration d)
{
    return std::chrono::duration<double, std::milli>(d).count();
}

// Waits until `pid` is gone (reaped by whoever reaps it), at most 10 s.
void AwaitExit(pid_t pid)
{
    for (int i = 0; i < 10000 && kill(pid, 0) == 0; ++i) {
        if (waitpid(pid, nullptr, WNOHANG) == pid)
            return;
        usleep(1000);
    }
}

void BM_LaunchFloor(benchmark::State& state)
{
    uint16_t listenPort = 0;
    const int listener = kcbench::ListenOnLoopback(4, listenPort);
    if (listener < 0) {
        state.SkipWithError("no listener");
        return;
    }
    const std::string exe = kcrt::BinDir() + "bench_launch_floor";
    const std::string port = std::to_string(listenPort);
    double total = 0;
    for (auto _ : state) {
        const auto t = std::chrono::steady_clock::now();
        pid_t pid = -1;
        char* argv[] = {const_cast<char*>(exe.c_str()), const_cast<char*>(port.c_str()), nullptr};
        if (posix_spawn(&pid, exe.c_str(), nullptr, nullptr, argv, environ) != 0) {
            state.SkipWithError("spawn failed");
            break;
        }
        const int c = accept(listener, nullptr, nullptr);
        char byte = 'x';
        const bool ok = c >= 0 && write(c, &byte, 1) == 1 && read(c, &byte, 1) == 1;
        const double ms = Ms(std::chrono::steady_clock::now() - t);
        state.SetIterationTime(ms / 1000);
        total += ms;
        if (c >= 0)
            close(c);
        AwaitExit(pid);
        if (!ok) {
            state.SkipWithError("floor program did not answer");
            break;
        }
    }
    close(listener);
    g_FloorMs = state.iterations() ? total / static_cast<double>(state.iterations()) : 0;
    state.counters["ms_per_launch"] = g_FloorMs;
}

void BM_EngineLaunchToFirstCall(benchmark::State& state)
{
    double total = 0;
    for (auto _ : state) {
        const auto t = std::chrono::steady_clock::now();
        IKestroCOMUnknown* unk = nullptr;
        ITestService* service = nullptr;
        int pid = 0;
        const bool ok = KestroCOM::CoCreateInstance(&unk, KestroAuthInfo(), kTestServiceInterfaceID,
                                                    KC_TEST_FACTORY_NAME, "", "kc_test_engine", "1", "", 100,
                                                    "") == 0 &&
                        unk->GetInterfaceForEdit(&service) && service->GetPid(pid) == 0;
        const double ms = Ms(std::chrono::steady_clock::now() - t);
        state.SetIterationTime(ms / 1000);
        total += ms;
        if (unk)
            KestroCOM::ReleaseInstance(unk);
        if (pid > 0)
            AwaitExit(pid);
        if (!ok) {
            state.SkipWithError("engine launch or first call failed");
            break;
        }
    }
    const double ms = state.iterations() ? total / static_cast<double>(state.iterations()) : 0;
    state.counters["ms_per_launch"] = ms;
    state.counters["ratio_vs_floor"] = g_FloorMs > 0 ? ms / g_FloorMs : 0;
}

// The floor first: the launch divides by it.
BENCHMARK(BM_LaunchFloor)->UseManualTime()->Iterations(30)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_EngineLaunchToFirstCall)->UseManualTime()->Iterations(30)->Unit(benchmark::kMillisecond);

} // namespace

int main(int argc, char** argv)
{
    kcrt::SetUpRuntimeProcess();
    const int init = KestroCOM::CoInitialize();
    if (init != 0 && init != -30)
        return 1;
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    KestroCOM::CoFinalize();
    return 0;
}
