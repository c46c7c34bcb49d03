// Processes that share a configuration file take turns: two writers keep
// each other's entries, a reader never meets a write half done, and a
// rewrite that cannot fit leaves the file as it was. Both ways of writing
// the file are covered: replaced through a fresh file, and in place.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <grp.h>
#include <poll.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <initializer_list>
#include <memory>
#include <string>
#include <vector>

#include "BatchTestSupport.h"
#include "ConfigTestSupport.h"
#include "cxcore/Log.h"

namespace {

using namespace configtest;

// A child that does not report within this is hung: it dies and its
// missing results fail the test (no result is judged by time).
const unsigned kHangGuardSeconds = 60;

// Counts the lines logged in this process that hold every given text.
class LineCounter {
public:
    explicit LineCounter(std::vector<std::string> texts) : m_Texts(std::move(texts))
    {
        kes_debug_data::SetSink([this](int, const char*, const std::string& line) {
            for (const std::string& t : m_Texts)
                if (line.find(t) == std::string::npos)
                    return;
            ++m_Count;
        });
    }
    ~LineCounter() { kes_debug_data::SetSink({}); }
    int Count() const { return m_Count.load(); }

private:
    std::vector<std::string> m_Texts;
    std::atomic<int> m_Count{0};
};

// Children start together when the gate opens (its write end closes).
class Gate {
public:
    Gate()
    {
        if (pipe(m_Fds) != 0)
            m_Fds[0] = m_Fds[1] = -1;
    }
    ~Gate()
    {
        for (int fd : m_Fds)
            if (fd >= 0)
                close(fd);
    }
    bool Ok() const { return m_Fds[0] >= 0; }
    // Opens the gate; a child closes its own copy, or the gate never opens.
    void CloseWriteEnd()
    {
        if (m_Fds[1] >= 0)
            close(m_Fds[1]);
        m_Fds[1] = -1;
    }
    void Wait() const
    {
        char c;
        while (read(m_Fds[0], &c, 1) < 0 && errno == EINTR) {
        }
    }
    int ReadEnd() const { return m_Fds[0]; }

private:
    int m_Fds[2];
};

// Another user, who may only read the files the tests make readable to all.
const uid_t kOnlyReader = 4545;
const gid_t kOnlyReaderGroup = 4545;

// Who a forked child becomes: the writer has the file's group among its groups.
enum class As { kThisUser, kWriter, kOnlyReader };

// A forked child. Its body prepares, says it is ready and waits at the gate
// (awaitStart), works and reports ints.
class Child {
public:
    using Body = std::function<std::vector<int>(const std::function<void()>& awaitStart)>;

    Child(As who, Gate& start, std::initializer_list<Gate*> alsoClose, const Body& body)
    {
        int fds[2], ready[2];
        if (pipe(fds) != 0)
            return;
        if (pipe(ready) != 0) {
            close(fds[0]);
            close(fds[1]);
            return;
        }
        m_Pid = fork();
        if (m_Pid == 0) {
            close(fds[0]);
            close(ready[0]);
            start.CloseWriteEnd();
            for (Gate* g : alsoClose)
                g->CloseWriteEnd();
            alarm(kHangGuardSeconds);
            const gid_t groups[] = {kSharedGroup};
            if (who == As::kWriter &&
                (setgroups(1, groups) != 0 || setgid(kWriterGroup) != 0 || setuid(kWriter) != 0))
                _exit(3);
            if (who == As::kOnlyReader &&
                (setgroups(0, nullptr) != 0 || setgid(kOnlyReaderGroup) != 0 || setuid(kOnlyReader) != 0))
                _exit(3);
            const std::vector<int> results = body([&start, &ready] {
                const char c = 1;
                if (write(ready[1], &c, 1) != 1)
                    _exit(4);
                start.Wait();
            });
            const int n = int(results.size());
            bool ok = write(fds[1], &n, sizeof n) == ssize_t(sizeof n);
            for (int r : results)
                ok = ok && write(fds[1], &r, sizeof r) == ssize_t(sizeof r);
            _exit(ok ? 0 : 1);
        }
        close(fds[1]);
        close(ready[1]);
        m_Results = m_Pid > 0 ? fds[0] : -1;
        m_Ready = m_Pid > 0 ? ready[0] : -1;
        if (m_Pid < 0) {
            close(fds[0]);
            close(ready[0]);
        }
    }

    // Waits until the body has prepared (or the child is gone).
    void WaitReady()
    {
        char c;
        while (m_Ready >= 0 && read(m_Ready, &c, 1) < 0 && errno == EINTR) {
        }
    }
    ~Child() { Results(); }

    // Waits for the child; its results, empty when it failed or died.
    std::vector<int> Results()
    {
        if (m_Pid <= 0)
            return m_Values;
        int n = -1;
        if (read(m_Results, &n, sizeof n) == ssize_t(sizeof n) && n >= 0) {
            std::vector<int> values(size_t(n), 0);
            bool ok = true;
            for (int& v : values)
                ok = ok && read(m_Results, &v, sizeof v) == ssize_t(sizeof v);
            if (ok)
                m_Values = values;
        }
        close(m_Results);
        close(m_Ready);
        int status = 0;
        waitpid(m_Pid, &status, 0);
        if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
            ADD_FAILURE() << "child status " << status
                          << (WIFSIGNALED(status) && WTERMSIG(status) == SIGALRM ? " (hung)" : "");
            m_Values.clear();
        }
        m_Pid = 0;
        return m_Values;
    }

private:
    pid_t m_Pid = -1;
    int m_Results = -1;
    int m_Ready = -1;
    std::vector<int> m_Values;
};

const char* const kServers = "Managed COM Servers";
const char* const kEnginePath = "/opt/engine/current";

// The file the tests start from: one registered engine and enough other
// text that a write takes a while and a torn one shows.
io::CBlock StartingFile()
{
    io::CBlock file;
    io::CBlock servers(kServers);
    servers.AddText("engine:1.0", kEnginePath);
    file.AddBlock(servers);
    io::CBlock bulk("Bulk");
    for (int i = 0; i < 2000; ++i)
        bulk.AddText(AString::Formatted("Key%d", i), AString(40, 'x'));
    file.AddBlock(bulk);
    return file;
}

// The file parsed independently of the manager; false when it does not parse.
bool ParseFile(const std::string& path, io::CBlock& all)
{
    all.Clear();
    return io::CBlock::ReadTextSequence(ReadFile(path), all);
}

// Byte for byte; a difference is shown by size, not by two whole files.
void ExpectUnchanged(const std::string& path, const std::string& original)
{
    const std::string now = ReadFile(path);
    EXPECT_TRUE(now == original) << path << " changed: " << now.size() << " bytes, was " << original.size();
}

class ConfigTempDir : public ::testing::Test {
protected:
    void SetUp() override
    {
        char tmpl[] = "/tmp/kc_cfglock_XXXXXX";
        ASSERT_NE(mkdtemp(tmpl), nullptr);
        dir = tmpl;
        ASSERT_EQ(chmod(dir.c_str(), 0755), 0);
        original = io::CBlock::WriteTextSequence(StartingFile()).Serialize(i18n::kByteText);
    }
    void TearDown() override
    {
        if (!dir.empty())
            std::system(("rm -rf '" + dir + "'").c_str());
    }

    std::string dir, original;
};

// ---- the table: each case on each way of writing the file

// In place on a file system that cannot reserve room for a file (ext2):
// the C library then reserves it by reading and writing a byte per block.
enum class WritePath { kReplaced, kInPlace, kInPlaceWithoutReserve };
enum class Case { kTwoWriters, kReaderDuringRewrites, kPastTheFileSizeLimit, kAUserWhoOnlyReadsHoldsWhatItCan };

class ConfigFileTurns : public ConfigTempDir, public ::testing::WithParamInterface<std::tuple<WritePath, Case>> {
protected:
    void SetUp() override
    {
        if (geteuid() != 0)
            GTEST_SKIP() << "needs root to become another user";
        ConfigTempDir::SetUp();
        home = dir + "/home";
        if (std::get<0>(GetParam()) == WritePath::kInPlaceWithoutReserve) {
            ASSERT_NO_FATAL_FAILURE(MountExt2());
            if (IsSkipped())
                return;
            home = mounted + "/home";
        }
        cfg = home + "/engine.cfg";
        product = home + "/engine.exe";
        ASSERT_EQ(mkdir(home.c_str(), 0755), 0);
        std::ofstream(cfg) << original;
        // Where another user may read it too.
        const mode_t others = std::get<1>(GetParam()) == Case::kAUserWhoOnlyReadsHoldsWhatItCan ? 0004 : 0;
        if (std::get<0>(GetParam()) == WritePath::kReplaced) {
            // The writer's folder and file, in a group it belongs to: it may
            // give a fresh file the old one's owner and group.
            ASSERT_EQ(chown(home.c_str(), kWriter, kWriterGroup), 0);
            ASSERT_EQ(chown(cfg.c_str(), kWriter, kSharedGroup), 0);
            ASSERT_EQ(chmod(cfg.c_str(), 0640 | others), 0);
        } else {
            // A folder the writer may not write, a file its group may.
            ASSERT_EQ(chown(cfg.c_str(), kOwner, kSharedGroup), 0);
            ASSERT_EQ(chmod(cfg.c_str(), 0660 | others), 0);
            ASSERT_EQ(chmod(home.c_str(), 0555), 0);
        }
        // Kept open, so its inode number is not given to a file that replaces it.
        first = open(cfg.c_str(), O_RDONLY | O_CLOEXEC);
        ASSERT_GE(first, 0);
        struct stat st;
        ASSERT_EQ(fstat(first, &st), 0);
        inode = st.st_ino;
    }
    void TearDown() override
    {
        if (first >= 0)
            close(first);
        if (!mounted.empty()) {
            EXPECT_EQ(batchtest::RunProgram({"umount", mounted}), 0);
        }
        ConfigTempDir::TearDown();
    }

    void MountExt2()
    {
        const std::string image = dir + "/ext2.img";
        const std::string point = dir + "/ext2";
        ASSERT_EQ(mkdir(point.c_str(), 0755), 0);
        std::ofstream(image).close();
        ASSERT_EQ(truncate(image.c_str(), 16 << 20), 0);
        ASSERT_EQ(batchtest::RunProgram({"mkfs.ext2", "-q", "-F", image}), 0);
        if (batchtest::RunProgram({"mount", "-o", "loop", image, point}) != 0)
            GTEST_SKIP() << "this machine cannot mount a file system image";
        mounted = point;
        ASSERT_EQ(chmod(point.c_str(), 0755), 0);
        // The row tests what it names only where the kernel refuses.
        const std::string probe = point + "/probe";
        const int fd = open(probe.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
        ASSERT_GE(fd, 0);
        const int rc = fallocate(fd, 0, 0, 4096);
        const int err = errno;
        close(fd);
        unlink(probe.c_str());
        ASSERT_EQ(rc, -1);
        ASSERT_EQ(err, EOPNOTSUPP);
    }

    // The row wrote the way it names.
    void ExpectWrittenItsWay()
    {
        struct stat st;
        ASSERT_EQ(stat(cfg.c_str(), &st), 0);
        if (std::get<0>(GetParam()) == WritePath::kReplaced) {
            EXPECT_NE(st.st_ino, inode);
            EXPECT_EQ(st.st_uid, kWriter);
        } else {
            EXPECT_EQ(st.st_ino, inode);
            EXPECT_EQ(st.st_uid, kOwner);
        }
        EXPECT_EQ(DirEntries(home), std::vector<std::string>{"engine.cfg"});
    }

    std::string home, cfg, product;
    std::string mounted;
    int first = -1;
    ino_t inode = 0;
};

} // namespace

TEST_P(ConfigFileTurns, KeepsEveryWriteAndEveryRead)
{
    Gate start;
    ASSERT_TRUE(start.Ok());
    switch (std::get<1>(GetParam())) {
    case Case::kTwoWriters: {
        // Each registers 100 engines of its own at the same time as the other.
        auto registering = [this](const char* prefix) {
            return [this, prefix](const std::function<void()>& awaitStart) {
                FixedAddressManager m;
                m.Initialize(product);
                // A writer reading its own locked file must not wait for itself.
                LineCounter waitedForItself({"stayed locked"});
                awaitStart();
                int done = 0;
                for (int i = 0; i < 100; ++i) {
                    const AString name = AString::Formatted("%s%d", prefix, i);
                    if (m.RegisterServer(name, "1.0", "/opt/" + name) == 0)
                        ++done;
                }
                return std::vector<int>{done, waitedForItself.Count()};
            };
        };
        Child alpha(As::kWriter, start, {}, registering("alpha"));
        Child beta(As::kWriter, start, {}, registering("beta"));
        start.CloseWriteEnd();
        EXPECT_EQ(alpha.Results(), (std::vector<int>{100, 0}));
        EXPECT_EQ(beta.Results(), (std::vector<int>{100, 0}));

        io::CBlock all;
        ASSERT_TRUE(ParseFile(cfg, all));
        const io::CBlock* servers = all.FindBlock(kServers);
        ASSERT_NE(servers, nullptr);
        int kept = 0;
        for (const char* prefix : {"alpha", "beta"}) {
            for (int i = 0; i < 100; ++i) {
                const AString name = AString::Formatted("%s%d", prefix, i);
                AString path;
                if (servers->Get(name + ":1.0", path) == io::kNoError && path == "/opt/" + name)
                    ++kept;
            }
        }
        EXPECT_EQ(kept, 200);
        AString engine;
        EXPECT_EQ(servers->Get("engine:1.0", engine), io::kNoError);
        EXPECT_EQ(engine, kEnginePath);
        ASSERT_NE(all.FindBlock("Bulk"), nullptr);
        EXPECT_EQ(all.FindBlock("Bulk")->Size(), StartingFile().FindBlock("Bulk")->Size());
        ExpectWrittenItsWay();
        break;
    }
    case Case::kReaderDuringRewrites: {
        Gate writerDone;
        ASSERT_TRUE(writerDone.Ok());
        Child writer(As::kWriter, start, {&writerDone}, [this](const std::function<void()>& awaitStart) {
            FixedAddressManager m;
            m.Initialize(product);
            awaitStart();
            int done = 0;
            // Texts of two lengths: the file grows and shrinks.
            for (int i = 0; i < 300; ++i)
                if (m.RegisterServer("other", "1.0", i % 2 ? "/opt/o" : "/opt/" + AString(500, 'o')) == 0)
                    ++done;
            return std::vector<int>{done};
        });
        // As an engine starting up reads its registered path.
        Child reader(As::kWriter, start, {&writerDone}, [&](const std::function<void()>& awaitStart) {
            FixedAddressManager m;
            m.Initialize(product);
            awaitStart();
            int reads = 0, misses = 0;
            pollfd stop{writerDone.ReadEnd(), POLLIN, 0};
            do {
                AString path;
                ++reads;
                if (m.GetExeFullPathAndName(path, "engine", "1.0") != 0 || path != kEnginePath)
                    ++misses;
            } while (poll(&stop, 1, 0) == 0);
            return std::vector<int>{reads, misses};
        });
        start.CloseWriteEnd();
        EXPECT_EQ(writer.Results(), std::vector<int>{300});
        writerDone.CloseWriteEnd();
        const std::vector<int> read = reader.Results();
        ASSERT_EQ(read.size(), 2u);
        EXPECT_GT(read[0], 0);
        EXPECT_EQ(read[1], 0) << "of " << read[0] << " reads";
        ExpectWrittenItsWay();
        break;
    }
    case Case::kPastTheFileSizeLimit: {
        // A full disk or the owner's quota, brought about with the limit;
        // a block above the file, so that a reservation made a byte per
        // block grows the file before it fails.
        const rlim_t limit = original.size() + 4200;
        Child writer(As::kWriter, start, {}, [&](const std::function<void()>& awaitStart) {
            FixedAddressManager m;
            m.Initialize(product);
            awaitStart();
            signal(SIGXFSZ, SIG_IGN);
            rlimit r{limit, limit};
            if (setrlimit(RLIMIT_FSIZE, &r) != 0)
                return std::vector<int>{};
            LineCounter cannot({"cannot write configuration file", "engine.cfg"});
            const int rc = m.RegisterServer("engine", "2.0", "/opt/engine/" + AString(8000, 'n'));
            return std::vector<int>{rc, cannot.Count()};
        });
        start.CloseWriteEnd();
        EXPECT_EQ(writer.Results(), (std::vector<int>{-16, 1}));
        ExpectUnchanged(cfg, original);
        io::CBlock all;
        ASSERT_TRUE(ParseFile(cfg, all));
        ASSERT_NE(all.FindBlock(kServers), nullptr);
        AString engine;
        EXPECT_EQ(all.FindBlock(kServers)->Get("engine:1.0", engine), io::kNoError);
        EXPECT_EQ(engine, kEnginePath);
        struct stat st;
        ASSERT_EQ(stat(cfg.c_str(), &st), 0);
        EXPECT_EQ(st.st_ino, inode);
        EXPECT_EQ(DirEntries(home), std::vector<std::string>{"engine.cfg"});
        // And the next writer, within the limit, writes it.
        Gate again;
        Child next(As::kWriter, again, {}, [&](const std::function<void()>&) {
            FixedAddressManager m;
            m.Initialize(product);
            return std::vector<int>{m.RegisterServer("engine", "2.0", "/opt/e2")};
        });
        again.CloseWriteEnd();
        EXPECT_EQ(next.Results(), std::vector<int>{0});
        break;
    }
    case Case::kAUserWhoOnlyReadsHoldsWhatItCan: {
        // Another user, who may only read the file, takes every lock it can
        // get on it and keeps them: it may hold back writers, never readers.
        Gate release;
        ASSERT_TRUE(release.Ok());
        Child holder(As::kOnlyReader, release, {&start}, [this](const std::function<void()>& awaitStart) {
            const bool mayWrite = open(cfg.c_str(), O_RDWR | O_CLOEXEC) >= 0;
            const int forFlock = open(cfg.c_str(), O_RDONLY | O_CLOEXEC);
            const int forOfd = open(cfg.c_str(), O_RDONLY | O_CLOEXEC);
            const int forPosix = open(cfg.c_str(), O_RDONLY | O_CLOEXEC);
            const bool exclusive = flock(forFlock, LOCK_EX | LOCK_NB) == 0;
            const bool ofdRead = LockWholeFile(forOfd, F_OFD_SETLK, F_RDLCK) == 0;
            const bool posixRead = LockWholeFile(forPosix, F_SETLK, F_RDLCK) == 0;
            awaitStart();
            return std::vector<int>{mayWrite, exclusive, ofdRead, posixRead};
        });
        holder.WaitReady();
        Child reader(As::kWriter, start, {&release}, [this](const std::function<void()>& awaitStart) {
            LineCounter readAnyway({"read without the lock"});
            FixedAddressManager m;
            m.Initialize(product);
            awaitStart();
            const auto begun = std::chrono::steady_clock::now();
            AString path;
            const int rc = m.GetExeFullPathAndName(path, "engine", "1.0");
            const bool quick = std::chrono::steady_clock::now() - begun < std::chrono::seconds(1);
            return std::vector<int>{rc, path == kEnginePath, quick, readAnyway.Count()};
        });
        Child writer(As::kWriter, start, {&release}, [this](const std::function<void()>& awaitStart) {
            FixedAddressManager m;
            m.Initialize(product);
            awaitStart();
            LineCounter refused({"stayed locked", "not written", cfg});
            return std::vector<int>{m.RegisterServer("engine", "2.0", "/opt/e2"), refused.Count()};
        });
        start.CloseWriteEnd();
        EXPECT_EQ(reader.Results(), (std::vector<int>{0, 1, 1, 0}));
        EXPECT_EQ(writer.Results(), (std::vector<int>{-16, 1}));
        release.CloseWriteEnd();
        EXPECT_EQ(holder.Results(), (std::vector<int>{0, 1, 1, 1}));
        ExpectUnchanged(cfg, original);
        break;
    }
    }
}

INSTANTIATE_TEST_SUITE_P(
    BothWritePaths, ConfigFileTurns,
    ::testing::Combine(::testing::Values(WritePath::kReplaced, WritePath::kInPlace, WritePath::kInPlaceWithoutReserve),
                       ::testing::Values(Case::kTwoWriters, Case::kReaderDuringRewrites, Case::kPastTheFileSizeLimit,
                                         Case::kAUserWhoOnlyReadsHoldsWhatItCan)),
    [](const ::testing::TestParamInfo<std::tuple<WritePath, Case>>& info) {
        const WritePath path = std::get<0>(info.param);
        std::string name = path == WritePath::kReplaced ? "Replaced_"
                           : path == WritePath::kInPlace ? "InPlace_"
                                                         : "InPlaceWithoutReserve_";
        switch (std::get<1>(info.param)) {
        case Case::kTwoWriters:
            return name + "TwoWriters";
        case Case::kReaderDuringRewrites:
            return name + "ReaderDuringRewrites";
        case Case::kPastTheFileSizeLimit:
            return name + "PastTheFileSizeLimit";
        case Case::kAUserWhoOnlyReadsHoldsWhatItCan:
            return name + "AUserWhoOnlyReadsHoldsWhatItCan";
        }
        return name;
    });

// ---- what stands at the path, and a lock held by another

namespace {

class ConfigFileAtThePath : public ConfigTempDir {
protected:
    void SetUp() override
    {
        ConfigTempDir::SetUp();
        cfg = dir + "/engine.cfg";
        product = dir + "/engine.exe";
    }
    std::string cfg, product;
};

} // namespace

namespace {

// Reaches the write itself, below the lock's own look at the path.
class DirectWriter : public FixedAddressManager {
public:
    using KestroCOMConfigurationManager::WriteConfigFile;
};

} // namespace

TEST_F(ConfigFileAtThePath, AFifoIsNeitherWaitedOnNorWritten)
{
    struct Row {
        const char* name;
        bool linked;  // engine.cfg links to the FIFO
    };
    for (const Row& row : {Row{"a FIFO", false}, Row{"a link to a FIFO", true}}) {
        SCOPED_TRACE(row.name);
        const std::string fifo = row.linked ? dir + "/pipe" : cfg;
        ASSERT_EQ(mkfifo(fifo.c_str(), 0666), 0);
        if (row.linked) {
            ASSERT_EQ(symlink("pipe", cfg.c_str()), 0);
        }
        Gate start;
        Child writer(As::kThisUser, start, {}, [&](const std::function<void()>&) {
            DirectWriter m;
            m.Initialize(product);
            io::CBlock block("Extra");
            block.AddText("Key", "value");
            io::CBlock file;
            file.AddBlock(block);
            AString path;
            // Each names the path it met (the write below the lock: the link's target).
            LineCounter refused({"is not a regular file", dir});
            return std::vector<int>{m.RegisterServer("engine", "2.0", "/opt/e2"), m.WriteBlockToConfigFile(block),
                                    m.GetExeFullPathAndName(path, "engine", "1.0"),
                                    m.WriteConfigFile(file) ? 0 : -16, refused.Count()};
        });
        start.CloseWriteEnd();
        EXPECT_EQ(writer.Results(), (std::vector<int>{-16, -16, -16, -16, 4}));
        struct stat st;
        ASSERT_EQ(lstat(fifo.c_str(), &st), 0);
        EXPECT_TRUE(S_ISFIFO(st.st_mode));
        ASSERT_EQ(unlink(cfg.c_str()), 0);
        if (row.linked) {
            ASSERT_EQ(unlink(fifo.c_str()), 0);
        }
        EXPECT_EQ(DirEntries(dir), std::vector<std::string>{});
    }
}

TEST_F(ConfigFileAtThePath, ALockHeldElsewhereBoundsTheWait)
{
    std::ofstream(cfg) << original;
    Gate start;
    // Both prepare (their start-up read) before the lock is taken.
    Child writer(As::kThisUser, start, {}, [&](const std::function<void()>& awaitStart) {
        FixedAddressManager m;
        m.Initialize(product);
        awaitStart();
        LineCounter refused({"stayed locked", "not written", cfg});
        return std::vector<int>{m.RegisterServer("engine", "2.0", "/opt/e2"), refused.Count()};
    });
    Child reader(As::kThisUser, start, {}, [&](const std::function<void()>& awaitStart) {
        FixedAddressManager m;
        m.Initialize(product);
        awaitStart();
        LineCounter readAnyway({"stayed locked", "read without the lock", cfg});
        AString path;
        const int rc = m.GetExeFullPathAndName(path, "engine", "1.0");
        return std::vector<int>{rc, path == kEnginePath, readAnyway.Count()};
    });
    writer.WaitReady();
    reader.WaitReady();
    // Taken by this process and kept, as by a writer stopped mid-way.
    const int held = open(cfg.c_str(), O_RDWR | O_CLOEXEC);
    ASSERT_GE(held, 0);
    ASSERT_EQ(LockWholeFile(held, F_OFD_SETLK, F_WRLCK), 0);
    start.CloseWriteEnd();
    EXPECT_EQ(writer.Results(), (std::vector<int>{-16, 1}));
    EXPECT_EQ(reader.Results(), (std::vector<int>{0, 1, 1}));
    close(held);
    ExpectUnchanged(cfg, original);
}

TEST_F(ConfigFileAtThePath, AWriterThatCannotLockSaysWhyAndWritesNothing)
{
    std::ofstream(cfg) << original;
    Gate start;
    Child writer(As::kThisUser, start, {}, [&](const std::function<void()>&) {
        FixedAddressManager m;
        m.Initialize(product);
        LineCounter refused({"cannot be locked: Too many open files; not written", cfg});
        // Out of descriptors: the lock's own open fails.
        rlimit r{};
        getrlimit(RLIMIT_NOFILE, &r);
        r.rlim_cur = std::min<rlim_t>(r.rlim_max, 256);
        if (setrlimit(RLIMIT_NOFILE, &r) != 0)
            return std::vector<int>{};
        std::vector<int> spare;
        for (int fd; (fd = open("/dev/null", O_RDONLY | O_CLOEXEC)) >= 0;)
            spare.push_back(fd);
        const int full = errno;
        const int rc = m.RegisterServer("engine", "2.0", "/opt/e2");
        for (int fd : spare)
            close(fd);
        return std::vector<int>{full == EMFILE, rc, refused.Count()};
    });
    start.CloseWriteEnd();
    EXPECT_EQ(writer.Results(), (std::vector<int>{1, -16, 1}));
    ExpectUnchanged(cfg, original);
}

TEST_F(ConfigFileAtThePath, AWriterThatMayOnlyReplaceTheFileHoldsBackNoReader)
{
    if (geteuid() != 0)
        GTEST_SKIP() << "needs root to become another user";
    // The writer's folder, a file it may read but not write: it replaces it
    // under a read lock, which keeps out writers that may write the file.
    ASSERT_EQ(chown(dir.c_str(), kWriter, kWriterGroup), 0);
    struct Row {
        const char* name;
        short held;  // the lock this process holds meanwhile
        std::vector<int> expected;  // the writer's result, its "stayed locked" lines
        bool written;
    };
    const Row rows[] = {
        {"a reader holds the file", F_RDLCK, {0, 0}, true},
        {"a writer holds the file", F_WRLCK, {-16, 1}, false},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        std::ofstream(cfg, std::ios::trunc) << original;
        ASSERT_EQ(chown(cfg.c_str(), kOwner, kSharedGroup), 0);
        ASSERT_EQ(chmod(cfg.c_str(), 0644), 0);
        Gate start;
        Child writer(As::kWriter, start, {}, [&](const std::function<void()>& awaitStart) {
            FixedAddressManager m;
            m.Initialize(product);
            awaitStart();
            LineCounter waited({"stayed locked", cfg});
            return std::vector<int>{m.RegisterServer("engine", "2.0", "/opt/e2"), waited.Count()};
        });
        writer.WaitReady();
        const int held = open(cfg.c_str(), O_RDWR | O_CLOEXEC);
        ASSERT_GE(held, 0);
        ASSERT_EQ(LockWholeFile(held, F_OFD_SETLK, row.held), 0);
        start.CloseWriteEnd();
        EXPECT_EQ(writer.Results(), row.expected);
        close(held);
        io::CBlock all;
        ASSERT_TRUE(ParseFile(cfg, all));
        ASSERT_NE(all.FindBlock(kServers), nullptr);
        AString engine;
        EXPECT_EQ(all.FindBlock(kServers)->Get("engine:2.0", engine) == io::kNoError, row.written);
        if (!row.written)
            ExpectUnchanged(cfg, original);
    }
}
