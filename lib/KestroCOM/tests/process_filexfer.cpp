// File transfer between this process and an engine that serves the test
// object: contents arrive byte for byte in both directions, and every kind of
// failure (open, read, write, full disk, stopped by the caller) is a failure
// result that leaves no truncated target behind.
#include <gtest/gtest.h>

#include <dirent.h>
#include <poll.h>
#include <signal.h>
#include <sys/stat.h>

#include <algorithm>
#include <climits>
#include <map>

#include "../../../tests/TestSupport.h"
#include "FileXferTestService.inc"
#include "FileXferTestSupport.h"
#include "KestroCOMHelper.h"
#include "RuntimeTestSupport.h"

namespace {

using kcxfer::Exists;
using kcxfer::SameBytes;
using kcxfer::TempDir;

constexpr int kChunk = KestroCOM::kDefaultFileXferChunkSize;

class FileXferTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        kcrt::SetUpRuntimeProcess();
        const int r = KestroCOM::CoInitialize();
        ASSERT_TRUE(r == 0 || r == -30) << r;
        ASSERT_EQ(0, KestroCOM::CoCreateInstance(&unk, KestroAuthInfo(), kFileXferTestInterfaceID,
                                                 KC_FILEXFER_TEST_FACTORY_NAME, "", "kc_filexfer_engine", "1", "",
                                                 100, ""));
        ASSERT_TRUE(unk->GetInterfaceForEdit(&xfer));
        ASSERT_TRUE(unk->GetInterfaceForEdit(&service));
        ASSERT_FALSE(dir.Path().empty());
    }
    void TearDown() override
    {
        if (unk) {
            EXPECT_EQ(0, KestroCOM::ReleaseInstance(unk));
        }
        for (auto const& l : launcher->GetLaunched()) {
            if (!engineKilled) {
                EXPECT_EQ(0, kcrt::WaitExit(l.handle, 15000));
            }
        }
        EXPECT_EQ(0, KestroCOM::CoFinalize());
    }
    // Nothing but `names` in the folder: no temporary file was left over.
    void ExpectOnly(std::vector<std::string> names)
    {
        auto entries = dir.Entries();
        std::sort(entries.begin(), entries.end());
        std::sort(names.begin(), names.end());
        EXPECT_EQ(names, entries);
    }
    int Put(const std::string& local, const std::string& remote, int mode = kKestroCOMAccessMode_WRITE,
            IKestroCOMFileXferCallback* cb = nullptr)
    {
        return KestroCOM::PutFile(unk, cb, local, remote, mode, true, false);
    }
    int Get(const std::string& remote, const std::string& local, int mode = kKestroCOMAccessMode_WRITE,
            IKestroCOMFileXferCallback* cb = nullptr)
    {
        return KestroCOM::GetFile(unk, cb, remote, local, mode, true, false);
    }

    kcrt::TestLauncherScope launcher;
    IKestroCOMUnknown* unk = nullptr;
    KestroCOMFileXferProxy* xfer = nullptr;
    IFileXferTestService* service = nullptr;
    bool engineKilled = false;
    TempDir dir;
};

// Records the progress reports; stops the transfer at report `stopAt`.
struct Progress : IKestroCOMFileXferCallback {
    explicit Progress(int stop = 0) : stopAt(stop) {}
    int OnProgress(double total, double soFar) override
    {
        reports.push_back({total, soFar});
        return stopAt > 0 && static_cast<int>(reports.size()) >= stopAt ? 1 : 0;
    }
    int stopAt;
    std::vector<std::pair<double, double>> reports;
};

TEST_F(FileXferTest, SizesAroundTheChunkArriveByteIdenticalBothWays)
{
    int pid = 0;
    ASSERT_EQ(0, service->GetPid(pid));
    EXPECT_NE(static_cast<int>(getpid()), pid);
    for (long long size : {0LL, 1LL, static_cast<long long>(kChunk), kChunk + 1LL, 3LL * kChunk + 17}) {
        SCOPED_TRACE(size);
        const std::string src = dir / ("src" + std::to_string(size));
        const std::string remote = dir / ("remote" + std::to_string(size));
        const std::string back = dir / ("back" + std::to_string(size));
        ASSERT_TRUE(kcxfer::WriteRandomFile(src, static_cast<uint64_t>(size), static_cast<uint64_t>(size) + 1));
        Progress progress;
        EXPECT_EQ(0, Put(src, remote, kKestroCOMAccessMode_WRITE, &progress));
        EXPECT_TRUE(SameBytes(src, remote));
        EXPECT_EQ(size, kcxfer::FileSize(remote));
        // One report per chunk, the last one with every byte.
        EXPECT_EQ(static_cast<size_t>((size + kChunk - 1) / kChunk), progress.reports.size());
        if (!progress.reports.empty()) {
            EXPECT_EQ(static_cast<double>(size), progress.reports.back().first);
            EXPECT_EQ(static_cast<double>(size), progress.reports.back().second);
        }
        Progress down;
        EXPECT_EQ(0, Get(remote, back, kKestroCOMAccessMode_WRITE, &down));
        EXPECT_TRUE(SameBytes(src, back));
        EXPECT_EQ(progress.reports.size(), down.reports.size());
    }
    // The object still answers ordinary calls on the same connection.
    AString out;
    EXPECT_EQ(0, service->Echo("after", out));
    EXPECT_EQ("after", out);
}

TEST_F(FileXferTest, LargeRandomFileArrivesByteIdenticalBothWays)
{
    const std::string src = dir / "big", remote = dir / "big.remote", back = dir / "big.back";
    ASSERT_TRUE(kcxfer::WriteRandomFile(src, 200ull * 1000 * 1000 + 3, 42));
    EXPECT_EQ(0, Put(src, remote));
    EXPECT_TRUE(SameBytes(src, remote));
    EXPECT_EQ(0, Get(remote, back));
    EXPECT_TRUE(SameBytes(src, back));
}

TEST_F(FileXferTest, ChunkSizeChangesAreLimitedAndKeepContentsIntact)
{
    AssertCapture asserts;
    EXPECT_EQ(1, xfer->SetFileXferChunkSize(0));
    EXPECT_EQ(1, xfer->SetFileXferChunkSize(-5));
    EXPECT_EQ(kChunk, xfer->GetFileXferChunkSize());
    EXPECT_EQ(0, xfer->SetFileXferChunkSize(INT_MAX));
    EXPECT_EQ(KestroCOM::kDefaultMaxFileXferChunkSize, xfer->GetFileXferChunkSize());
    EXPECT_EQ(0, KestroCOM::SetFileXferChunkSize(unk, 4093));
    EXPECT_EQ(4093, xfer->GetFileXferChunkSize());

    // Both ends use the new size: odd sizes around it still arrive whole.
    for (int size : {4092, 4093, 4094, 3 * 4093}) {
        const std::string src = dir / "s", remote = dir / "r", back = dir / "b";
        ASSERT_TRUE(kcxfer::WriteRandomFile(src, static_cast<uint64_t>(size), 7));
        Progress p;
        EXPECT_EQ(0, Put(src, remote, kKestroCOMAccessMode_WRITE, &p)) << size;
        EXPECT_EQ(static_cast<size_t>((size + 4092) / 4093), p.reports.size());
        EXPECT_TRUE(SameBytes(src, remote)) << size;
        Progress q;
        EXPECT_EQ(0, Get(remote, back, kKestroCOMAccessMode_WRITE, &q)) << size;
        EXPECT_EQ(p.reports.size(), q.reports.size());
        EXPECT_TRUE(SameBytes(src, back)) << size;
    }
    EXPECT_EQ(0u, asserts.Count());
}

TEST_F(FileXferTest, AppendModeAddsToTheTargetAtEitherEnd)
{
    const std::string src = dir / "src", remote = dir / "remote", local = dir / "local";
    ASSERT_TRUE(kcxfer::WriteText(src, "tail"));
    ASSERT_TRUE(kcxfer::WriteText(remote, "head-"));
    ASSERT_TRUE(kcxfer::WriteText(local, "start-"));
    EXPECT_EQ(0, Put(src, remote, kKestroCOMAccessMode_APPEND));
    EXPECT_EQ("head-tail", kcxfer::ReadText(remote));
    EXPECT_EQ(0, Get(remote, local, kKestroCOMAccessMode_APPEND));
    EXPECT_EQ("start-head-tail", kcxfer::ReadText(local));
    // Write mode replaces, and keeps the old target's permissions.
    ASSERT_EQ(0, chmod(remote.c_str(), 0640));
    EXPECT_EQ(0, Put(src, remote));
    EXPECT_EQ("tail", kcxfer::ReadText(remote));
    struct stat st;
    ASSERT_EQ(0, stat(remote.c_str(), &st));
    EXPECT_EQ(0640u, st.st_mode & 0777);
    ExpectOnly({"src", "remote", "local"});
}

TEST_F(FileXferTest, ReadOnlyTargetModeFailsAtOnceWithoutTouchingAnything)
{
    AssertCapture asserts;
    const std::string src = dir / "src", target = dir / "target";
    ASSERT_TRUE(kcxfer::WriteText(src, "data"));
    EXPECT_EQ(1, Put(src, target, kKestroCOMAccessMode_READ_ONLY));
    EXPECT_FALSE(Exists(target));
    EXPECT_EQ(1, Get(src, target, kKestroCOMAccessMode_READ_ONLY));
    EXPECT_FALSE(Exists(target));
    EXPECT_EQ(2u, asserts.Count());
    // An unknown mode fails at the end that opens the target.
    EXPECT_EQ(KestroCOM::kErrRemoteFile, Put(src, target, 7));
    EXPECT_EQ(KestroCOM::kErrLocalFile, Get(src, target, 7));
    ExpectOnly({"src"});
}

TEST_F(FileXferTest, OpenFailuresNameTheEndThatFailed)
{
    const std::string src = dir / "src";
    ASSERT_TRUE(kcxfer::WriteText(src, "data"));
    EXPECT_EQ(KestroCOM::kErrLocalFile, Put(dir / "missing", dir / "t"));
    EXPECT_EQ(KestroCOM::kErrRemoteFile, Put(src, dir / "no/such/dir/t"));
    EXPECT_EQ(KestroCOM::kErrRemoteFile, Get(dir / "missing", dir / "t"));
    EXPECT_EQ(KestroCOM::kErrLocalFile, Get(src, dir / "no/such/dir/t"));
    // A folder is no file to write.
    ASSERT_EQ(0, mkdir((dir / "sub").c_str(), 0755));
    EXPECT_EQ(KestroCOM::kErrRemoteFile, Put(src, dir / "sub"));
    EXPECT_EQ(KestroCOM::kErrLocalFile, Get(src, dir / "sub"));
    ExpectOnly({"src", "sub"});
    // Objects without a transfer part.
    EXPECT_EQ(KestroCOM::kErrBadArgument, KestroCOM::PutFile(nullptr, nullptr, src, dir / "t", 1, true, false));
    EXPECT_EQ(KestroCOM::kErrBadArgument, KestroCOM::SetFileXferChunkSize(nullptr, 10));
}

TEST_F(FileXferTest, AnyFailedRemoteOpenIsTheRemoteFileCode)
{
    const std::string src = dir / "src";
    ASSERT_TRUE(kcxfer::WriteText(src, "data"));
    // A stub that refuses with the runtime's own codes still means "remote
    // file cannot be opened".
    for (const char* code : {"-4", "-13", "-1", "5"}) {
        SCOPED_TRACE(code);
        EXPECT_EQ(KestroCOM::kErrRemoteFile, Put(src, std::string("refuse:") + code));
        EXPECT_EQ(KestroCOM::kErrRemoteFile, Get(std::string("refuse:") + code, dir / "got"));
    }
    ExpectOnly({"src"});
    // The engine is gone before the open can answer.
    int pid = 0;
    ASSERT_EQ(0, service->GetPid(pid));
    engineKilled = true;
    ASSERT_EQ(0, kill(pid, SIGKILL));
    for (auto const& l : launcher->GetLaunched())
        EXPECT_NE(KSTR_WAIT_TIMEOUT, kcrt::WaitExit(l.handle, 15000));
    EXPECT_EQ(KestroCOM::kErrRemoteFile, Put(src, dir / "t"));
    EXPECT_EQ(KestroCOM::kErrRemoteFile, Get(src, dir / "got"));
    ExpectOnly({"src"});
}

TEST_F(FileXferTest, WriteErrorsAtEitherEndAreFailures)
{
    const std::string src = dir / "src";
    ASSERT_TRUE(kcxfer::WriteRandomFile(src, 3 * kChunk + 5, 3));
    // /dev/full takes the open and fails every write (or the flush).
    EXPECT_EQ(KestroCOM::kErrRemoteFile, Put(src, "/dev/full"));
    EXPECT_EQ(KestroCOM::kErrLocalFile, Get(src, "/dev/full"));
    // The device is still there: it was written to, not replaced.
    struct stat st;
    ASSERT_EQ(0, stat("/dev/full", &st));
    EXPECT_TRUE(S_ISCHR(st.st_mode));
    // Small writes fail only at the flush.
    const std::string small = dir / "small";
    ASSERT_TRUE(kcxfer::WriteText(small, "abc"));
    EXPECT_EQ(KestroCOM::kErrRemoteFile, Put(small, "/dev/full"));
    EXPECT_EQ(KestroCOM::kErrLocalFile, Get(small, "/dev/full"));
    // The stub serves the next transfer as usual.
    EXPECT_EQ(0, Put(src, dir / "ok"));
    EXPECT_TRUE(SameBytes(src, dir / "ok"));
}

TEST_F(FileXferTest, ReadErrorsAreFailuresNotEndOfFile)
{
    // Reading a folder fails after its open; neither end may take that for
    // an empty or short file.
    ASSERT_EQ(0, mkdir((dir / "folder").c_str(), 0755));
    EXPECT_EQ(KestroCOM::kErrRemoteFile, Get(dir / "folder", dir / "got"));
    EXPECT_FALSE(Exists(dir / "got"));
    EXPECT_EQ(KestroCOM::kErrLocalFile, Put(dir / "folder", dir / "put"));
    EXPECT_FALSE(Exists(dir / "put"));
    ExpectOnly({"folder"});
}

TEST_F(FileXferTest, StoppedTransfersFailAndLeaveNoTruncatedTarget)
{
    const std::string src = dir / "src", remote = dir / "remote", local = dir / "local";
    ASSERT_TRUE(kcxfer::WriteRandomFile(src, 5 * kChunk, 11));
    ASSERT_TRUE(kcxfer::WriteText(remote, "old remote"));
    ASSERT_TRUE(kcxfer::WriteText(local, "old local"));
    for (int stopAt : {1, 2, 5}) {
        SCOPED_TRACE(stopAt);
        Progress up(stopAt);
        EXPECT_EQ(KestroCOM::kErrFileXferStopped, Put(src, remote, kKestroCOMAccessMode_WRITE, &up));
        EXPECT_EQ(static_cast<size_t>(stopAt), up.reports.size());
        EXPECT_EQ("old remote", kcxfer::ReadText(remote));
        Progress upNew(stopAt);
        EXPECT_EQ(KestroCOM::kErrFileXferStopped, Put(src, dir / "fresh", kKestroCOMAccessMode_WRITE, &upNew));
        EXPECT_FALSE(Exists(dir / "fresh"));
        Progress append(stopAt);
        EXPECT_EQ(KestroCOM::kErrFileXferStopped, Put(src, remote, kKestroCOMAccessMode_APPEND, &append));
        EXPECT_EQ("old remote", kcxfer::ReadText(remote));

        Progress down(stopAt);
        EXPECT_EQ(KestroCOM::kErrFileXferStopped, Get(src, local, kKestroCOMAccessMode_WRITE, &down));
        EXPECT_EQ("old local", kcxfer::ReadText(local));
        Progress downAppend(stopAt);
        EXPECT_EQ(KestroCOM::kErrFileXferStopped, Get(src, local, kKestroCOMAccessMode_APPEND, &downAppend));
        EXPECT_EQ("old local", kcxfer::ReadText(local));
        ExpectOnly({"src", "remote", "local"});
    }
    // Both ends are ready for the next transfer.
    EXPECT_EQ(0, Put(src, remote));
    EXPECT_TRUE(SameBytes(src, remote));
    EXPECT_EQ(0, Get(src, local));
    EXPECT_TRUE(SameBytes(src, local));
}

// Names in `folder`, sorted, "." and ".." left out.
std::vector<std::string> EntriesOf(const std::string& folder)
{
    std::vector<std::string> out;
    if (DIR* d = opendir(folder.c_str())) {
        while (dirent* e = readdir(d)) {
            const std::string n = e->d_name;
            if (n != "." && n != "..")
                out.push_back(n);
        }
        closedir(d);
    }
    std::sort(out.begin(), out.end());
    return out;
}

std::string LinkText(const std::string& path)
{
    char buf[PATH_MAX];
    const ssize_t n = readlink(path.c_str(), buf, sizeof buf);
    return n < 0 ? std::string("<no link>") : std::string(buf, static_cast<size_t>(n));
}

// A results folder linked into purged scratch space, or a file appended to
// before it exists: a transfer that fails there must not leave a file that
// looks like a finished one.
TEST_F(FileXferTest, StoppedTransfersLeaveNoFileWhereNoneWas)
{
    const std::string src = dir / "src";
    ASSERT_TRUE(kcxfer::WriteRandomFile(src, 5 * kChunk, 21));
    ASSERT_EQ(0, mkdir((dir / "scratch").c_str(), 0755));
    struct Case {
        const char* name;
        bool put;
        int mode;
        bool throughLink;
    };
    const Case cases[] = {
        {"put, write through a link to nowhere", true, kKestroCOMAccessMode_WRITE, true},
        {"get, write through a link to nowhere", false, kKestroCOMAccessMode_WRITE, true},
        {"put, append to a missing file", true, kKestroCOMAccessMode_APPEND, false},
        {"get, append to a missing file", false, kKestroCOMAccessMode_APPEND, false},
        {"put, append through a link to nowhere", true, kKestroCOMAccessMode_APPEND, true},
        {"get, append through a link to nowhere", false, kKestroCOMAccessMode_APPEND, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string target = dir / "target";
        // Relative, as a link made inside a results folder usually is.
        if (c.throughLink) {
            ASSERT_EQ(0, symlink("scratch/out.bin", target.c_str()));
        }
        Progress stop(2);
        const int r = c.put ? Put(src, target, c.mode, &stop) : Get(src, target, c.mode, &stop);
        EXPECT_EQ(KestroCOM::kErrFileXferStopped, r);
        EXPECT_EQ(2u, stop.reports.size());
        EXPECT_EQ(std::vector<std::string>{}, EntriesOf(dir / "scratch"));
        if (c.throughLink) {
            struct stat st;
            ASSERT_EQ(0, lstat(target.c_str(), &st));
            EXPECT_TRUE(S_ISLNK(st.st_mode));
            EXPECT_EQ("scratch/out.bin", LinkText(target));
            ExpectOnly({"src", "scratch", "target"});
        } else {
            ExpectOnly({"src", "scratch"});
        }
        // The next case starts from nothing, whatever this one left.
        unlink(target.c_str());
        for (auto const& name : EntriesOf(dir / "scratch"))
            unlink((dir / ("scratch/" + name)).c_str());
    }
}

TEST_F(FileXferTest, TransfersThroughALinkToNowhereWriteWhereItPoints)
{
    const std::string src = dir / "src";
    ASSERT_TRUE(kcxfer::WriteRandomFile(src, 3 * kChunk + 7, 22));
    ASSERT_EQ(0, mkdir((dir / "scratch").c_str(), 0755));
    // A link to a link to nowhere; the last one absolute.
    const std::string put = dir / "put", get = dir / "get";
    ASSERT_EQ(0, symlink("put.next", put.c_str()));
    ASSERT_EQ(0, symlink((dir / "scratch/put.bin").c_str(), (dir / "put.next").c_str()));
    ASSERT_EQ(0, symlink("scratch/get.bin", get.c_str()));
    EXPECT_EQ(0, Put(src, put));
    EXPECT_EQ(0, Get(src, get));
    EXPECT_TRUE(SameBytes(src, dir / "scratch/put.bin"));
    EXPECT_TRUE(SameBytes(src, dir / "scratch/get.bin"));
    // The links stay links, pointing where they did.
    EXPECT_EQ("put.next", LinkText(put));
    EXPECT_EQ(dir / "scratch/put.bin", LinkText(dir / "put.next"));
    EXPECT_EQ("scratch/get.bin", LinkText(get));
    EXPECT_EQ((std::vector<std::string>{"get.bin", "put.bin"}), EntriesOf(dir / "scratch"));
    ExpectOnly({"src", "scratch", "put", "put.next", "get"});
    // An empty source gives an empty file there too.
    const std::string empty = dir / "empty", none = dir / "none";
    ASSERT_TRUE(kcxfer::WriteText(empty, ""));
    ASSERT_EQ(0, symlink("scratch/empty.bin", none.c_str()));
    EXPECT_EQ(0, Put(empty, none));
    EXPECT_EQ(0, kcxfer::FileSize(dir / "scratch/empty.bin"));
    EXPECT_EQ("scratch/empty.bin", LinkText(none));
    // Links that lead round in a circle are a failed open at that end.
    ASSERT_EQ(0, symlink("loop.b", (dir / "loop.a").c_str()));
    ASSERT_EQ(0, symlink("loop.a", (dir / "loop.b").c_str()));
    for (int mode : {kKestroCOMAccessMode_WRITE, kKestroCOMAccessMode_APPEND}) {
        EXPECT_EQ(KestroCOM::kErrRemoteFile, Put(src, dir / "loop.a", mode));
        EXPECT_EQ(KestroCOM::kErrLocalFile, Get(src, dir / "loop.a", mode));
    }
    EXPECT_EQ("loop.b", LinkText(dir / "loop.a"));
}

// Kills the engine (SIGKILL) at the `at`-th progress report.
struct EngineKiller : IKestroCOMFileXferCallback {
    explicit EngineKiller(int at) : at(at) {}
    int OnProgress(double, double) override
    {
        if (++calls == at)
            kill(pid, SIGKILL);
        return 0;
    }
    int pid = 0;
    int at;
    int calls = 0;
};

// The engine cannot clean up after itself when it is killed: the bytes it
// wrote must not sit at the link's target as if the transfer had finished.
TEST_F(FileXferTest, EngineLostMidTransferThroughALinkToNowhereLeavesNothingAtItsTarget)
{
    const std::string src = dir / "src";
    ASSERT_TRUE(kcxfer::WriteRandomFile(src, 40ull * 1000 * 1000, 23));
    ASSERT_EQ(0, mkdir((dir / "scratch").c_str(), 0755));
    ASSERT_EQ(0, symlink("scratch/out.bin", (dir / "remote").c_str()));
    EngineKiller killer(2);
    ASSERT_EQ(0, service->GetPid(killer.pid));
    EXPECT_NE(0, Put(src, dir / "remote", kKestroCOMAccessMode_WRITE, &killer));
    engineKilled = true;
    EXPECT_FALSE(Exists(dir / "scratch/out.bin"));
    for (auto const& name : EntriesOf(dir / "scratch"))
        EXPECT_EQ(0u, name.rfind(".out.bin.kcxfer-", 0)) << name;
    EXPECT_EQ("scratch/out.bin", LinkText(dir / "remote"));
}

TEST_F(FileXferTest, EngineLostMidTransferIsAFailureWithNoTarget)
{
    const std::string src = dir / "src";
    ASSERT_TRUE(kcxfer::WriteRandomFile(src, 40ull * 1000 * 1000, 5));
    // The engine dies after the first chunk.
    EngineKiller killer(1);
    ASSERT_EQ(0, service->GetPid(killer.pid));
    EXPECT_NE(0, Put(src, dir / "remote", kKestroCOMAccessMode_WRITE, &killer));
    engineKilled = true;
    EXPECT_NE(0, Get(src, dir / "back"));
    // A killed engine cannot clean up its temporary file, but nothing takes
    // the target's name.
    for (auto const& name : dir.Entries())
        EXPECT_TRUE(name == "src" || name.rfind(".remote.kcxfer-", 0) == 0) << name;
}

// Runs the client program with `env` (entries "NAME=value", or "NAME" to
// unset) and returns its output lines.
std::vector<std::string> RunClient(const std::vector<AString>& args, const std::vector<AString>& env, int& exitCode)
{
    return kcrt::RunProgram("kc_filexfer_client", args, env, exitCode);
}

TEST(FileXferChunkLimitTest, LimitSettingIsReadFromTheEnvironmentInEachProcess)
{
    struct Case {
        const char* env;  // null: unset
        int limit;
    };
    const Case cases[] = {
        {nullptr, 1000000},     {"", 1000000},           {"4096", 4096},     {"1", 1},
        {"999999", 999999},     {"1000000", 1000000},    {"2500000", 2500000},
        {"2147483647", INT_MAX}, {"2147483648", 1000000}, {"99999999999999999999", 1000000},
        {"0", 1000000},         {"-5", 1000000},         {"abc", 1000000},   {"12abc", 1000000},
        {" 12", 1000000},       {"1e6", 1000000},        {"+12", 1000000},
    };
    for (Case const& c : cases) {
        SCOPED_TRACE(c.env ? c.env : "(unset)");
        const AString setting = c.env ? AString("RADARIRO_MAX_FILE_XFER_CHUNK_SIZE=") + c.env
                                      : AString("RADARIRO_MAX_FILE_XFER_CHUNK_SIZE");
        int code = -1;
        auto lines = RunClient({"limit"}, {setting}, code);
        EXPECT_EQ(0, code);
        ASSERT_EQ(1u, lines.size());
        int limit = 0, below = 0, at = 0, above = 0, zero = 1, negative = 0;
        ASSERT_EQ(6, sscanf(lines[0].c_str(), "LIMIT %d %d %d %d %d %d", &limit, &below, &at, &above, &zero,
                            &negative))
            << lines[0];
        EXPECT_EQ(c.limit, limit);
        EXPECT_EQ(c.limit - 1, below);
        EXPECT_EQ(c.limit, at);
        EXPECT_EQ(c.limit, above);
        EXPECT_EQ(0, zero);
        EXPECT_EQ(-7, negative);
    }
}

TEST(FileXferFullDiskTest, FullDiskAtEitherEndFailsAndLeavesNoPartialFile)
{
    TempDir dir;
    ASSERT_EQ(0, mkdir((dir / "small").c_str(), 0755));
    const std::string src = dir / "src";
    ASSERT_TRUE(kcxfer::WriteRandomFile(src, 2 * 1000 * 1000, 9));
    int code = -1;
    auto lines = RunClient({"fulldisk", AString(dir / "small"), AString(src)}, {}, code);
    ASSERT_EQ(0, code);
    ASSERT_FALSE(lines.empty());
    if (lines[0] == "NOMOUNT")
        GTEST_SKIP() << "no mount namespace here";
    std::map<std::string, std::string> byKey;
    for (auto const& l : lines)
        byKey[l.substr(0, l.find(' '))] = l;
    // Remote end full: failure, nothing left in the small file system.
    EXPECT_EQ("PUT -21 -1 -", byKey["PUT"]);
    // Local end full: failure, nothing left either.
    EXPECT_EQ("GET -22 -1 -", byKey["GET"]);
    // Appends that run out of room leave the old bytes alone.
    EXPECT_EQ("PUTAPPEND -21 3", byKey["PUTAPPEND"]);
    EXPECT_EQ("GETAPPEND -22 3 app.bin,", byKey["GETAPPEND"]);
}

} // namespace
