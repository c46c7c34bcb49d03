// A generic command through the bridge's export against the same call on a
// proxy held across calls, both to one running test desktop, in one run.
// The export does the whole road of a bridge call each time: read the
// project's lock file, connect to the desktop's objects, take the UI lock,
// call, give the lock back and release the proxies; the held proxy is the
// floor, the call alone. The ratio counter says how many held-proxy calls
// one export costs.
#include <benchmark/benchmark.h>

#include <signal.h>
#include <stdlib.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <fstream>
#include <ios>
#include <string>

#include "../lib/KestroCOM/tests/RuntimeTestSupport.h"
#include "CDesktopConnectionHelper.h"
#include "DeskrelayAPI.h"
#include "DesktopInterfaceForQB_ap.h"
#include "QBCommandDefinitions.h"

namespace {

struct Session {
    std::string dir;
    std::string project;
    std::string record;
    bool ok = false;
};
Session g_Session;
double g_HeldMs = 0;

double Ms(std::chrono::steady_clock::time_point since, benchmark::State& state)
{
    return std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - since).count() /
           static_cast<double>(state.iterations());
}

// The floor: the call alone, on a proxy connected once.
void BM_GenericCommandOnHeldProxy(benchmark::State& state)
{
    Session& s = g_Session;
    CDesktopConnectionHelper helper(s.project);
    AString error, result;
    IDesktopInterfaceForQB* held = s.ok ? helper.ConnectToDesktopInterface(error) : nullptr;
    if (!held) {
        state.SkipWithError("no proxy to the test desktop");
        return;
    }
    const auto start = std::chrono::steady_clock::now();
    for (auto _ : state) {
        if (held->GenericCommand("bench", "args", result) != 0) {
            state.SkipWithError("GenericCommand on the held proxy failed");
            break;
        }
    }
    g_HeldMs = Ms(start, state);
    state.counters["ms_per_call"] = g_HeldMs;
    // Released before the exports run: two proxies of this process to one
    // desktop object do not share the runtime's connection.
    KestroCOM::ReleaseInstance(held);
}

// The whole road of a bridge call, each time.
void BM_ExecuteGenericCommand(benchmark::State& state)
{
    Session& s = g_Session;
    if (!s.ok) {
        state.SkipWithError("no test desktop");
        return;
    }
    const auto start = std::chrono::steady_clock::now();
    for (auto _ : state) {
        if (ExecuteGenericCommand(s.record.c_str(), "bench", "args", nullptr) != 1) {
            state.SkipWithError("ExecuteGenericCommand failed");
            break;
        }
    }
    const double ms = Ms(start, state);
    state.counters["ms_per_call"] = ms;
    state.counters["ratio_vs_held_proxy"] = g_HeldMs > 0 ? ms / g_HeldMs : 0;
}

BENCHMARK(BM_GenericCommandOnHeldProxy)->UseRealTime()->Unit(benchmark::kMillisecond)->MinTime(2.0);
BENCHMARK(BM_ExecuteGenericCommand)->UseRealTime()->Unit(benchmark::kMillisecond)->MinTime(2.0);

// The desktop, launched by a first export call and left running.
bool StartSession(Session& s)
{
    char tmpl[] = "/tmp/dr_bench_XXXXXX";
    if (!mkdtemp(tmpl))
        return false;
    s.dir = tmpl;
    s.project = s.dir + "/bench.tvex";
    std::ofstream(s.project) << "project\n";
    setenv("DR_DESKTOP_STOP", (s.dir + "/stop").c_str(), 1);
    LaunchSystemInDesktopCmdDef def(kcrt::BinDir() + "dr_test_desktop", s.project, false, false);
    s.record = def.Pack(std::ios::scientific, 16);
    return InitializeDeskrelayDLL() == 1 && ExecuteGenericCommand(s.record.c_str(), "start", "", nullptr) == 1;
}

void StopSession(Session& s)
{
    if (s.dir.empty())
        return;
    std::ofstream(s.dir + "/stop") << "";
    usleep(200000);
    std::system(("rm -rf '" + s.dir + "'").c_str());
}

}  // namespace

int main(int argc, char** argv)
{
    // This program runs the object runtime itself, as a host may.
    kcrt::SetUpRuntimeProcess();
    const int init = KestroCOM::CoInitialize();
    g_Session.ok = (init == 0 || init == -30) && StartSession(g_Session);
    if (!g_Session.ok)
        std::fprintf(stderr, "could not start the test desktop (build dr_test_desktop first)\n");
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    StopSession(g_Session);
    UninitializeDeskrelayDLL();
    KestroCOM::CoFinalize();
    return g_Session.ok ? 0 : 1;
}
