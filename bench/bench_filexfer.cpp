// File-transfer throughput against a plain TCP stream of the same bytes
// between two processes on loopback, measured in one run. Both sides read the
// source file and write the target file; the ratio counters say how much of
// the raw stream's rate PutFile and GetFile reach. Each iteration runs the
// three back to back and the ratios are the medians of the iterations', so
// that a load change on a shared machine skews one iteration, not the result.
// The files go to TMPDIR (default /tmp): run once with a tmpfs folder
// (TMPDIR=/dev/shm) and once with a folder on disk.
//
// The program is its own engine: started with a framework block as its first
// argument it serves the transfer object, and with "--raw-sink" it is the
// receiving end of the raw stream.
#include <benchmark/benchmark.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <string>
#include <vector>

#include "../lib/KestroCOM/tests/FileXferTestService.inc"
#include "BenchSupport.h"
#include "../lib/KestroCOM/tests/FileXferTestSupport.h"
#include "../lib/KestroCOM/tests/RuntimeTestSupport.h"
#include "KestroCOMHelper.h"

namespace {

constexpr uint64_t kFileSize = 64ull * 1000 * 1000;
constexpr size_t kRawBuffer = 1 << 20;

bool ReadFull(int fd, void* p, size_t n)
{
    auto* c = static_cast<char*>(p);
    while (n > 0) {
        const ssize_t r = read(fd, c, n);
        if (r <= 0)
            return false;
        c += r;
        n -= static_cast<size_t>(r);
    }
    return true;
}

bool WriteFull(int fd, const void* p, size_t n)
{
    auto* c = static_cast<const char*>(p);
    while (n > 0) {
        const ssize_t r = write(fd, c, n);
        if (r <= 0)
            return false;
        c += r;
        n -= static_cast<size_t>(r);
    }
    return true;
}

// The raw stream's receiver: per connection a path, a length and the bytes,
// written to the path; answers one byte once the file is closed.
int RawSink()
{
    uint16_t port = 0;
    const int listener = kcbench::ListenOnLoopback(4, port);
    if (listener < 0)
        return 1;
    printf("%d\n", port);
    fflush(stdout);
    std::vector<char> buffer(kRawBuffer);
    for (;;) {
        const int c = accept(listener, nullptr, nullptr);
        if (c < 0)
            return 0;
        uint32_t pathLen = 0;
        uint64_t size = 0;
        std::string path;
        if (!ReadFull(c, &pathLen, sizeof pathLen) || pathLen == 0) {
            close(c);
            return 0;  // the benchmark is done
        }
        path.resize(pathLen);
        ReadFull(c, &path[0], pathLen);
        ReadFull(c, &size, sizeof size);
        FILE* f = fopen(path.c_str(), "wb");
        bool ok = f != nullptr;
        while (ok && size > 0) {
            const size_t n = static_cast<size_t>(std::min<uint64_t>(size, buffer.size()));
            ok = ReadFull(c, buffer.data(), n) && fwrite(buffer.data(), 1, n, f) == n;
            size -= n;
        }
        if (f && fclose(f) != 0)
            ok = false;
        const char done = ok ? 1 : 0;
        WriteFull(c, &done, 1);
        close(c);
    }
}

struct RawStream {
    kcrt::Child sink;
    int port = 0;

    bool Start()
    {
        if (!sink.Start("bench_filexfer", {"--raw-sink"}))
            return false;
        port = atoi(sink.ReadLine().c_str());
        return port > 0;
    }
    int Connect() const
    {
        const int s = socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        a.sin_port = htons(static_cast<uint16_t>(port));
        if (connect(s, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
            close(s);
            return -1;
        }
        return s;
    }
    // Sends `src` to be written as `target`; true when the sink wrote it all.
    bool Send(const std::string& src, const std::string& target) const
    {
        const int s = Connect();
        if (s < 0)
            return false;
        FILE* f = fopen(src.c_str(), "rb");
        const uint32_t pathLen = static_cast<uint32_t>(target.size());
        const uint64_t size = static_cast<uint64_t>(kcxfer::FileSize(src));
        bool ok = f && WriteFull(s, &pathLen, sizeof pathLen) && WriteFull(s, target.data(), target.size()) &&
                  WriteFull(s, &size, sizeof size);
        std::vector<char> buffer(kRawBuffer);
        size_t n;
        while (ok && (n = fread(buffer.data(), 1, buffer.size(), f)) > 0)
            ok = WriteFull(s, buffer.data(), n);
        if (f)
            fclose(f);
        char done = 0;
        ok = ok && ReadFull(s, &done, 1) && done == 1;
        close(s);
        return ok;
    }
    void Stop()
    {
        const int s = Connect();
        if (s >= 0) {
            const uint32_t zero = 0;
            WriteFull(s, &zero, sizeof zero);
            close(s);
        }
        sink.Wait(10000);
    }
};

struct Session {
    kcxfer::TempDir dir;
    std::string src;
    IKestroCOMUnknown* unk = nullptr;
    RawStream raw;
    bool ok = false;

    Session()
    {
        kcrt::SetUpRuntimeProcess();
        const int r = KestroCOM::CoInitialize();
        KestroCOM::GetKestroCOMGlobalsInitializer()->SetCOMProcessLauncher(new kcrt::TestEngineLauncher());
        src = dir / "src";
        ok = (r == 0 || r == -30) && kcxfer::WriteRandomFile(src, kFileSize, 1) &&
             KestroCOM::CoCreateInstance(&unk, KestroAuthInfo(), kFileXferTestInterfaceID,
                                         KC_FILEXFER_TEST_FACTORY_NAME, "", "bench_filexfer", "1", "", 100, "") == 0 &&
             raw.Start();
    }
    ~Session()
    {
        raw.Stop();
        if (unk)
            KestroCOM::ReleaseInstance(unk);
        KestroCOM::CoFinalize();
    }
};

Session* g_Session = nullptr;

Session& GetSession()
{
    if (!g_Session)
        g_Session = new Session();
    return *g_Session;
}

double Seconds(std::chrono::steady_clock::time_point since)
{
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - since).count();
}

double Median(std::vector<double> v)
{
    if (v.empty())
        return 0;
    std::sort(v.begin(), v.end());
    const size_t n = v.size();
    return n % 2 ? v[n / 2] : (v[n / 2 - 1] + v[n / 2]) / 2;
}

// Per iteration: the raw stream, PutFile and GetFile of the same file.
void BM_FileXferVsRawTcp(benchmark::State& state)
{
    Session& s = GetSession();
    if (!s.ok) {
        state.SkipWithError("no engine or raw sink");
        return;
    }
    const int chunk = static_cast<int>(state.range(0));
    if (KestroCOM::SetFileXferChunkSize(s.unk, chunk) != 0) {
        state.SkipWithError("chunk size refused");
        return;
    }
    double raw = 0, put = 0, get = 0;
    std::vector<double> putRatios, getRatios;
    for (auto _ : state) {
        const double raw0 = raw, put0 = put, get0 = get;
        auto t = std::chrono::steady_clock::now();
        if (!s.raw.Send(s.src, s.dir / "raw.out")) {
            state.SkipWithError("raw stream failed");
            return;
        }
        raw += Seconds(t);
        t = std::chrono::steady_clock::now();
        if (KestroCOM::PutFile(s.unk, nullptr, s.src, s.dir / "put.out", kKestroCOMAccessMode_WRITE, true, false) !=
            0) {
            state.SkipWithError("PutFile failed");
            return;
        }
        put += Seconds(t);
        t = std::chrono::steady_clock::now();
        if (KestroCOM::GetFile(s.unk, nullptr, s.dir / "put.out", s.dir / "get.out", kKestroCOMAccessMode_WRITE, true,
                               false) != 0) {
            state.SkipWithError("GetFile failed");
            return;
        }
        get += Seconds(t);
        putRatios.push_back((raw - raw0) / (put - put0));
        getRatios.push_back((raw - raw0) / (get - get0));
    }
    const double mb = static_cast<double>(kFileSize) * static_cast<double>(state.iterations()) / 1e6;
    state.counters["raw_MBps"] = mb / raw;
    state.counters["put_MBps"] = mb / put;
    state.counters["get_MBps"] = mb / get;
    state.counters["put_ratio"] = Median(putRatios);
    state.counters["get_ratio"] = Median(getRatios);
    state.SetBytesProcessed(static_cast<int64_t>(kFileSize) * state.iterations() * 3);
}
BENCHMARK(BM_FileXferVsRawTcp)
    ->Arg(KestroCOM::kDefaultFileXferChunkSize)
    ->Arg(KestroCOM::kDefaultMaxFileXferChunkSize)
    ->Unit(benchmark::kMillisecond)
    ->Iterations(9)
    ->UseRealTime();

int Engine(const char* frameworkText)
{
    kcrt::SetUpRuntimeProcess();
    io::CBlock framework("KestroCOM");
    if (!framework.Unpack(frameworkText))
        return 3;
    KestroCOMHelper* helper = KestroCOMHelper::GetCOMHelper();
    if (helper->CoInitialize(kStartModeServer) != 0)
        return 4;
    const io::CBlock* marshall = framework.FindBlock("Marshall");
    if (!marshall || helper->CoCreateStubInstance(marshall->GetInt("InterfaceID", -1),
                                                  marshall->GetText("FactoryIntID"), framework, true) != 0)
        return 6;
    helper->WaitForCOMExit();
    KestroCOM::CoFinalize();
    return 0;
}

} // namespace

int main(int argc, char** argv)
{
    if (argc >= 2 && std::string(argv[1]) == "--raw-sink")
        return RawSink();
    if (argc >= 2 && argv[1][0] != '-') {
        io::CBlock probe;
        if (probe.Unpack(argv[1]) && probe.Name() == "KestroCOM")
            return Engine(argv[1]);
    }
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    delete g_Session;  // stops the engine and the raw sink
    return 0;
}
