// The scripting bridge: a small call through the C API and the desktop
// double against a raw gRPC unary call of the same bytes on the same server;
// decoding a million doubles against a bare number parse of the same text;
// and how long after the double starts listening the launch is connected.
#include <benchmark/benchmark.h>

#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <charconv>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include <grpcpp/grpcpp.h>

#include "PyrelayExports.h"
#include "tvex_scripting.grpc.pb.h"

namespace {

using Clock = std::chrono::steady_clock;

// The callback handed to SetPyObjCalbacks; it builds an (id, flag, names) tuple, and "O" adds a
// reference to `names`, leaving the caller its own.
PyObject* MakeObject(int id, int flag, PyObject* names)
{
    return Py_BuildValue("(iiO)", id, flag, names);
}

// `record` is a file whose "listening" and "pid" lines ListenedAt and StopDouble read; `port` is
// filled by ListenedAt; `root` is released in StopDouble.
struct Session {
    std::string record;
    int port = 0;
    PyObject* root = nullptr;
};

// Starts the double through the bridge; the double's record names the port.
bool StartDouble(Session& s, int startDelayMs)
{
    char name[] = "/tmp/pyrelay_benchXXXXXX";
    // mkstemp is used for a unique name; the empty file stays behind after close and its path goes
    // out through TVEXAPP_RECORD.
    int fd = mkstemp(name);
    if (fd < 0)
        return false;
    close(fd);
    s.record = name;
    setenv("TVEXAPP_RECORD", name, 1);
    setenv("TVEXAPP_START_DELAY_MS", std::to_string(startDelayMs).c_str(), 1);
    s.root = CreateTvexApplication(L"", 0, 1, 1);
    if (!s.root) {
        // Prints the pending Python error before reporting failure.
        PyErr_Print();
        return false;
    }
    return true;
}

// Wall-clock milliseconds at which the double listened, and its port.
long long ListenedAt(Session& s)
{
    // Reads every line and keeps the last "listening" one: "listening 41000 5000" sets port 41000
    // and returns 5000; with no such line it returns -1 and leaves `port` unchanged.
    std::ifstream in(s.record);
    std::string kind;
    long long at = -1;
    for (std::string line; std::getline(in, line);) {
        std::istringstream f(line);
        f >> kind;
        if (kind == "listening")
            f >> s.port >> at;
    }
    return at;
}

void StopDouble(Session& s)
{
    std::ifstream in(s.record);
    // Each "pid " line is killed with SIGKILL before the root is dropped and the record removed.
    for (std::string line; std::getline(in, line);)
        if (line.rfind("pid ", 0) == 0)
            kill(atoi(line.c_str() + 4), SIGKILL);
    Py_XDECREF(s.root);
    ReleaseAll();
    unlink(s.record.c_str());
}

long long WallMs()
{
    using namespace std::chrono;
    // The system clock, not the steady one, because its value is compared with a timestamp another
    // process wrote.
    return duration_cast<milliseconds>(system_clock::now().time_since_epoch()).count();
}

void BM_SmallCallVsRawGrpc(benchmark::State& state)
{
    Session s;
    if (!StartDouble(s, 0)) {
        state.SkipWithError("launch failed");
        return;
    }
    // Called only to set s.port from the record; it stays 0 if no "listening" line is there yet.
    ListenedAt(s);
    auto channel = grpc::CreateChannel("127.0.0.1:" + std::to_string(s.port), grpc::InsecureChannelCredentials());
    auto stub = tvex_scripting::Scripting::NewStub(channel);
    tvex_scripting::MethodSpecifier request;
    request.set_objid(1);
    request.set_funcname("echo");
    // The same object, method and argument as the bridge call, in the server's text form.
    request.set_args("1\n3:42");
    PyObject* args = Py_BuildValue("(i)", 42);
    Clock::duration bridge{}, raw{};
    for (auto _ : state) {
        // Both calls run back to back each iteration, so they share the same load.
        auto t0 = Clock::now();
        PyObject* r = InvokeTvexObjMethod(1, L"echo", args);
        auto t1 = Clock::now();
        grpc::ClientContext context;
        tvex_scripting::VariantStringResult reply;
        grpc::Status st = stub->InvokeMethod(&context, request, &reply);
        auto t2 = Clock::now();
        if (!r || !st.ok()) {
            state.SkipWithError("call failed");
            break;
        }
        Py_DECREF(r);
        bridge += t1 - t0;
        raw += t2 - t1;
    }
    Py_DECREF(args);
    double n = double(state.iterations());
    state.counters["bridge_us"] = std::chrono::duration<double, std::micro>(bridge).count() / n;
    state.counters["raw_grpc_us"] = std::chrono::duration<double, std::micro>(raw).count() / n;
    // Dividing the tick counts directly works because both durations share one unit: 300 µs
    // against 100 µs gives 3.
    state.counters["ratio"] = double(bridge.count()) / double(raw.count());
    StopDouble(s);
}
BENCHMARK(BM_SmallCallVsRawGrpc)->Iterations(2000)->Unit(benchmark::kMicrosecond);

void BM_DecodeMillionDoubles(benchmark::State& state)
{
    const int count = 1000000;
    // For a count of 2 the text would end ":-100000.000000:-99999.630000", because to_string
    // prints six decimals.
    std::string text = "27:" + std::to_string(count) + ":5";
    for (int i = 0; i < count; ++i)
        text += ":" + std::to_string(i * 0.37 - 1e5);
    Clock::duration decode{}, raw{};
    for (auto _ : state) {
        auto t0 = Clock::now();
        PyObject* v = DecodeTvexReply(text);
        auto t1 = Clock::now();
        // The floor: the same numbers parsed into a vector.
        std::vector<double> numbers;
        numbers.reserve(count);
        // Parsing starts after the header's ":5:"; after the last number r.ptr equals `end`, so
        // `p` passes it and the loop stops.
        const char* p = text.c_str() + text.find(":5:") + 3;
        const char* end = text.c_str() + text.size();
        while (p < end) {
            double d;
            auto r = std::from_chars(p, end, d);
            numbers.push_back(d);
            p = r.ptr + 1;
        }
        auto t2 = Clock::now();
        if (!v || PyList_GET_SIZE(v) != count || numbers.size() != size_t(count)) {
            state.SkipWithError("decode failed");
            break;
        }
        Py_DECREF(v);
        decode += t1 - t0;
        raw += t2 - t1;
    }
    double n = double(state.iterations());
    state.counters["decode_ms"] = std::chrono::duration<double, std::milli>(decode).count() / n;
    state.counters["raw_parse_ms"] = std::chrono::duration<double, std::milli>(raw).count() / n;
    state.counters["ratio"] = double(decode.count()) / double(raw.count());
}
BENCHMARK(BM_DecodeMillionDoubles)->Iterations(5)->Unit(benchmark::kMillisecond);

// The double waits 3 s before it listens, so the channel has been failing
// and backing off for a while when the listener appears.
void BM_ListenToReady(benchmark::State& state)
{
    double worst = 0, sum = 0;
    for (auto _ : state) {
        Session s;
        if (!StartDouble(s, 3000)) {
            state.SkipWithError("launch failed");
            break;
        }
        // The time from the double's listening stamp to the moment StartDouble returned.
        double ms = double(WallMs() - ListenedAt(s));
        worst = std::max(worst, ms);
        sum += ms;
        StopDouble(s);
    }
    state.counters["listen_to_ready_ms"] = sum / double(state.iterations());
    state.counters["worst_ms"] = worst;
}
BENCHMARK(BM_ListenToReady)->Iterations(3)->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv)
{
    // The argument 0 skips installing Python's signal handlers; this must come before any callback
    // builds a Python object.
    Py_InitializeEx(0);
    SetPyObjCalbacks(MakeObject, nullptr, nullptr);
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
