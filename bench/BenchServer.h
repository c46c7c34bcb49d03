#pragma once
// The test server program as the remote end of a benchmark.
#include <benchmark/benchmark.h>

#include <cstdio>

#include "../lib/KestroCOM/tests/RuntimeTestSupport.h"
#include "../lib/KestroCOM/tests/TestService.h"

namespace kcbench {

// The runtime of the benchmark process, in client mode.
inline bool StartClientRuntime()
{
    kcrt::SetUpRuntimeProcess();
    const int init = KestroCOM::CoInitialize();
    return init == 0 || init == -30;
}

inline void RunBenchmarks(int argc, char** argv)
{
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
}

// Starts kc_test_server and connects to its object (one reference taken);
// null when that fails. Release `unk` and wait for `server` when done.
inline ITestService* StartTestServer(kcrt::Child& server, IKestroCOMUnknown*& unk)
{
    io::CBlock reference;
    ITestService* service = nullptr;
    unk = nullptr;
    if (!server.Start("kc_test_server") || !reference.Unpack(server.ReadLine()) ||
        KestroCOM::UnMarshallBlockToInterface(&unk, reference) != 0 || !unk->GetInterfaceForEdit(&service) ||
        unk->AddRef() != 0) {
        std::fprintf(stderr, "could not reach kc_test_server (build it first)\n");
        return nullptr;
    }
    return service;
}

}  // namespace kcbench
