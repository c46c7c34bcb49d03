// Engine launch to first call against a launch floor measured in the same
// run: posix_spawn of a C program that loads only the C library, connects
// back over loopback and echoes one byte. The runtime side is the default
// launcher starting a test engine that creates its object, connects back and
// answers its first call. The ratio counter says how far launch stays from
// the floor; the floor is launched right before each engine, so both see the
// same load. Two more floors split the launch: the same program made to load
// the C++ library only (what any engine written in C++ pays), and made to
// load the runtime's libraries without using them (what the loader costs
// before main; ratio_vs_linked_floor is what the runtime does after it).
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

// A floor program (beside this one) started once per `Launch`, connecting
// back to a listener of its own and echoing one byte.
class Floor {
public:
    explicit Floor(const char* program) : m_Exe(kcrt::BinDir() + program)
    {
        uint16_t port = 0;
        m_Listener = kcbench::ListenOnLoopback(4, port);
        m_Port = std::to_string(port);
    }
    ~Floor()
    {
        if (m_Listener >= 0)
            close(m_Listener);
    }
    Floor(const Floor&) = delete;
    Floor& operator=(const Floor&) = delete;

    // Milliseconds from spawn to the echo, or a negative value on failure.
    double Launch()
    {
        if (m_Listener < 0)
            return -1;
        const auto t = std::chrono::steady_clock::now();
        pid_t pid = -1;
        char* argv[] = {const_cast<char*>(m_Exe.c_str()), const_cast<char*>(m_Port.c_str()), nullptr};
        if (posix_spawn(&pid, m_Exe.c_str(), nullptr, nullptr, argv, environ) != 0)
            return -1;
        const int c = accept(m_Listener, nullptr, nullptr);
        char byte = 'x';
        const bool ok = c >= 0 && write(c, &byte, 1) == 1 && read(c, &byte, 1) == 1;
        const double ms = Ms(std::chrono::steady_clock::now() - t);
        if (c >= 0)
            close(c);
        AwaitExit(pid);
        return ok ? ms : -1;
    }

private:
    std::string m_Exe, m_Port;
    int m_Listener = -1;
};

void RunFloor(benchmark::State& state, const char* program)
{
    Floor floor(program);
    double total = 0;
    for (auto _ : state) {
        const double ms = floor.Launch();
        if (ms < 0) {
            state.SkipWithError("floor program did not answer");
            break;
        }
        state.SetIterationTime(ms / 1000);
        total += ms;
    }
    state.counters["ms_per_launch"] = state.iterations() ? total / static_cast<double>(state.iterations()) : 0;
}

void BM_LaunchFloor(benchmark::State& state)
{
    RunFloor(state, "bench_launch_floor");
}

void BM_LaunchCxxFloor(benchmark::State& state)
{
    RunFloor(state, "bench_launch_cxx_floor");
}

void BM_LaunchLinkedFloor(benchmark::State& state)
{
    RunFloor(state, "bench_launch_linked_floor");
}

// Each engine launch is paired with a launch of each floor right before it,
// so a ratio compares launches made under the same load on this machine.
void BM_EngineLaunchToFirstCall(benchmark::State& state)
{
    Floor floor("bench_launch_floor"), cxxFloor("bench_launch_cxx_floor"), linkedFloor("bench_launch_linked_floor");
    double total = 0, floorTotal = 0, cxxTotal = 0, linkedTotal = 0;
    for (auto _ : state) {
        state.PauseTiming();
        const double f = floor.Launch(), cf = cxxFloor.Launch(), lf = linkedFloor.Launch();
        state.ResumeTiming();
        if (f < 0 || cf < 0 || lf < 0) {
            state.SkipWithError("floor program did not answer");
            break;
        }
        floorTotal += f;
        cxxTotal += cf;
        linkedTotal += lf;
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
    const double n = state.iterations() ? static_cast<double>(state.iterations()) : 1;
    state.counters["ms_per_launch"] = total / n;
    state.counters["floor_ms"] = floorTotal / n;
    state.counters["cxx_floor_ms"] = cxxTotal / n;
    state.counters["linked_floor_ms"] = linkedTotal / n;
    state.counters["ratio_vs_floor"] = floorTotal > 0 ? total / floorTotal : 0;
    state.counters["ratio_vs_linked_floor"] = linkedTotal > 0 ? total / linkedTotal : 0;
}

BENCHMARK(BM_LaunchFloor)->UseManualTime()->Iterations(30)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_LaunchCxxFloor)->UseManualTime()->Iterations(30)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_LaunchLinkedFloor)->UseManualTime()->Iterations(30)->Unit(benchmark::kMillisecond);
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
