// The configuration file survives a process that dies while rewriting it,
// and keeps its owner, group and mode when a writer that is not root
// rewrites it.
#include <gtest/gtest.h>

#include <grp.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <climits>
#include <cstdlib>
#include <fstream>
#include <set>
#include <sstream>

#include "ConfigTestSupport.h"

namespace {

using namespace configtest;

class ConfigCrash : public ::testing::Test {
protected:
    void SetUp() override
    {
        char tmpl[] = "/tmp/kc_cfgcrash_XXXXXX";
        ASSERT_NE(mkdtemp(tmpl), nullptr);
        dir = tmpl;
        cfg = dir + "/engine.cfg";
        io::CBlock file;
        io::CBlock servers("Managed COM Servers");
        servers.AddText("engine:1.0", "/opt/engine/old");
        file.AddBlock(servers);
        // Big enough that a torn write would be visible.
        io::CBlock bulk("Bulk");
        for (int i = 0; i < 2000; ++i)
            bulk.AddText(AString::Formatted("Key%d", i), AString(40, 'x'));
        file.AddBlock(bulk);
        std::ofstream(cfg) << io::CBlock::WriteTextSequence(file);
        original = ReadFile(cfg);
    }
    void TearDown() override { std::system(("rm -rf '" + dir + "'").c_str()); }

    // Runs a registration in a child that dies the given way once the new
    // text is complete in its temporary file, before it replaces the old one.
    int RegisterAndDie(bool bySignal)
    {
        pid_t pid = fork();
        if (pid == 0) {
            FixedAddressManager m;
            m.Initialize(dir + "/engine.exe");
            KestroCOMConfigurationManager::SetConfigFileWriteHook([bySignal](const AString&) {
                if (bySignal)
                    raise(SIGKILL);
                _exit(42);
            });
            m.RegisterServer("engine", "2.0", "/opt/engine/new");
            _exit(0);  // not reached
        }
        int status = 0;
        waitpid(pid, &status, 0);
        return status;
    }

    std::string dir, cfg, original;
};

} // namespace

TEST_F(ConfigCrash, DeathBeforeRenameKeepsTheOldFile)
{
    for (bool bySignal : {false, true}) {
        SCOPED_TRACE(bySignal ? "SIGKILL" : "_exit");
        int status = RegisterAndDie(bySignal);
        if (bySignal) {
            ASSERT_TRUE(WIFSIGNALED(status));
            EXPECT_EQ(WTERMSIG(status), SIGKILL);
        } else {
            ASSERT_TRUE(WIFEXITED(status));
            EXPECT_EQ(WEXITSTATUS(status), 42);
        }
        EXPECT_EQ(ReadFile(cfg), original);
        // The abandoned temporary lies beside the file, never in its place.
        auto names = DirEntries(dir);
        EXPECT_GE(names.size(), 2u);
        for (auto const& n : names) {
            if (n != "engine.cfg") {
                EXPECT_EQ(n.rfind(".engine.cfg.", 0), 0u) << n;
            }
        }
    }
    FixedAddressManager m;
    m.Initialize(dir + "/engine.exe");
    AString path;
    ASSERT_EQ(m.GetExeFullPathAndName(path, "engine", "1.0"), 0);
    EXPECT_EQ(path, "/opt/engine/old");
    EXPECT_EQ(m.GetExeFullPathAndName(path, "engine", "2.0"), -3);
}

TEST_F(ConfigCrash, EachRewriteUsesAFreshTemporaryName)
{
    std::set<std::string> temps;
    KestroCOMConfigurationManager::SetConfigFileWriteHook([&](const AString& tmp) {
        temps.insert(tmp);
        // Complete and synced before it replaces the old file.
        io::CBlock all;
        EXPECT_TRUE(io::CBlock::ReadTextSequence(ReadFile(tmp), all));
        EXPECT_NE(all.FindBlock("Managed COM Servers"), nullptr);
    });
    FixedAddressManager m;
    m.Initialize(dir + "/engine.exe");
    for (int i = 0; i < 5; ++i)
        ASSERT_EQ(m.RegisterServer("engine", AString::Formatted("%d.0", i), "/opt/e"), 0);
    KestroCOMConfigurationManager::SetConfigFileWriteHook({});
    EXPECT_EQ(temps.size(), 5u);
    for (auto const& t : temps)
        EXPECT_EQ(t.rfind(dir + "/.engine.cfg.", 0), 0u) << t;
    EXPECT_EQ(DirEntries(dir).size(), 1u);
}

namespace {

const int kNoResult = INT_MIN;
const int kCannotBecomeWriter = 3;

enum class Outcome { kReplaced, kInPlace, kUnchanged };

struct WriterCase {
    const char* name;
    bool linked;  // engine.cfg links to the file in a folder of its own
    // The folder holding the file itself.
    uid_t folderUid;
    gid_t folderGid;
    mode_t folderMode;
    uid_t fileUid;
    gid_t fileGid;
    mode_t fileMode;
    int rc;
    Outcome outcome;
    uid_t uidAfter;
    gid_t gidAfter;
};

class ConfigWriter : public ::testing::Test {
protected:
    void SetUp() override
    {
        if (geteuid() != 0)
            GTEST_SKIP() << "needs root to become another user";
        char tmpl[] = "/tmp/kc_cfgwriter_XXXXXX";
        ASSERT_NE(mkdtemp(tmpl), nullptr);
        dir = tmpl;
        ASSERT_EQ(chmod(dir.c_str(), 0755), 0);
    }
    void TearDown() override
    {
        if (!dir.empty())
            std::system(("rm -rf '" + dir + "'").c_str());
    }

    // Registers a server in a child that has become the writer (with the
    // shared group among its groups); the registration's result.
    int RegisterAsWriter(const std::string& product)
    {
        int fds[2];
        if (pipe(fds) != 0) {
            ADD_FAILURE() << "pipe";
            return kNoResult;
        }
        const pid_t pid = fork();
        if (pid == 0) {
            close(fds[0]);
            const gid_t groups[] = {kSharedGroup};
            if (setgroups(1, groups) != 0 || setgid(kWriterGroup) != 0 || setuid(kWriter) != 0)
                _exit(kCannotBecomeWriter);
            FixedAddressManager m;
            m.Initialize(product);
            const int rc = m.RegisterServer("engine", "1.0", "/opt/engine/new");
            _exit(write(fds[1], &rc, sizeof rc) == ssize_t(sizeof rc) ? 0 : 1);
        }
        close(fds[1]);
        int rc = kNoResult;
        if (pid < 0 || read(fds[0], &rc, sizeof rc) != ssize_t(sizeof rc))
            rc = kNoResult;
        close(fds[0]);
        int status = 0;
        if (pid > 0)
            waitpid(pid, &status, 0);
        EXPECT_TRUE(pid > 0 && WIFEXITED(status) && WEXITSTATUS(status) == 0) << "child status " << status;
        return rc;
    }

    std::string dir;
};

} // namespace

TEST_F(ConfigWriter, RewriteKeepsOwnerGroupAndModeWhereItCan)
{
    const WriterCase cases[] = {
        // A writer that may write the file but not its folder writes in place.
        {"file in a folder the writer may not write", false, 0, 0, 0555, kOwner, kSharedGroup, 0666, 0,
         Outcome::kInPlace, kOwner, kSharedGroup},
        {"linked file whose target folder the writer may not write", true, 0, 0, 0555, kOwner, kSharedGroup, 0666,
         0, Outcome::kInPlace, kOwner, kSharedGroup},
        // A member of the file's group may not give a new file its owner.
        {"group member rewrites", false, kOwner, kSharedGroup, 0770, kOwner, kSharedGroup, 0660, 0,
         Outcome::kInPlace, kOwner, kSharedGroup},
        {"group member rewrites a linked file", true, kOwner, kSharedGroup, 0770, kOwner, kSharedGroup, 0660, 0,
         Outcome::kInPlace, kOwner, kSharedGroup},
        // Owner and group the writer may give: the file is replaced.
        {"writer's own file", false, kOwner, kSharedGroup, 0770, kWriter, kSharedGroup, 0640, 0,
         Outcome::kReplaced, kWriter, kSharedGroup},
        {"writer's own linked file", true, kWriter, kWriterGroup, 0755, kWriter, kSharedGroup, 0640, 0,
         Outcome::kReplaced, kWriter, kSharedGroup},
        // Not writable in place but its folder is: replaced, now the writer's.
        {"file the writer may not write, in a folder it may", false, kWriter, kWriterGroup, 0755, kOwner,
         kSharedGroup, 0644, 0, Outcome::kReplaced, kWriter, kWriterGroup},
        {"neither the file nor its folder writable", false, 0, 0, 0555, kOwner, kSharedGroup, 0644, -16,
         Outcome::kUnchanged, kOwner, kSharedGroup},
    };
    io::CBlock file;
    io::CBlock servers("Managed COM Servers");
    // Longer than what replaces it, so a stale tail would show.
    servers.AddText("engine:1.0", "/opt/engine/" + AString(300, 'o'));
    file.AddBlock(servers);
    io::CBlock other("Other");
    other.AddText("Kept", "yes");
    file.AddBlock(other);
    const std::string original = io::CBlock::WriteTextSequence(file).Serialize(i18n::kByteText);
    io::CBlock expected = file;
    expected.FindBlock("Managed COM Servers")->SetText("engine:1.0", "/opt/engine/new");
    const std::string rewritten = io::CBlock::WriteTextSequence(expected).Serialize(i18n::kByteText);

    int n = 0;
    for (const WriterCase& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string home = dir + "/" + std::to_string(n++);
        const std::string folder = c.linked ? home + "/shared" : home;
        const std::string real = folder + (c.linked ? "/site.cfg" : "/engine.cfg");
        ASSERT_EQ(mkdir(home.c_str(), 0755), 0);
        if (c.linked) {
            // The link's own folder is the writer's: only the target's counts.
            ASSERT_EQ(mkdir(folder.c_str(), 0755), 0);
            ASSERT_EQ(symlink("shared/site.cfg", (home + "/engine.cfg").c_str()), 0);
            ASSERT_EQ(chown(home.c_str(), kWriter, kWriterGroup), 0);
        }
        std::ofstream(real) << original;
        ASSERT_EQ(chown(real.c_str(), c.fileUid, c.fileGid), 0);
        ASSERT_EQ(chmod(real.c_str(), c.fileMode), 0);
        ASSERT_EQ(chown(folder.c_str(), c.folderUid, c.folderGid), 0);
        ASSERT_EQ(chmod(folder.c_str(), c.folderMode), 0);
        struct stat before;
        ASSERT_EQ(stat(real.c_str(), &before), 0);

        EXPECT_EQ(RegisterAsWriter(home + "/engine.exe"), c.rc);

        struct stat after;
        ASSERT_EQ(stat(real.c_str(), &after), 0);
        EXPECT_EQ(after.st_uid, c.uidAfter);
        EXPECT_EQ(after.st_gid, c.gidAfter);
        EXPECT_EQ(after.st_mode & 07777, c.fileMode);
        if (c.outcome == Outcome::kReplaced)
            EXPECT_NE(after.st_ino, before.st_ino);
        else
            EXPECT_EQ(after.st_ino, before.st_ino);
        EXPECT_EQ(ReadFile(real), c.outcome == Outcome::kUnchanged ? original : rewritten);
        if (c.linked) {
            struct stat link;
            ASSERT_EQ(lstat((home + "/engine.cfg").c_str(), &link), 0);
            EXPECT_TRUE(S_ISLNK(link.st_mode));
            EXPECT_EQ(DirEntries(folder), std::vector<std::string>{"site.cfg"});
        }
        // No temporary file is left beside the file or the link.
        std::vector<std::string> names = DirEntries(home);
        EXPECT_EQ(names.size(), c.linked ? 2u : 1u);
        EXPECT_NE(std::find(names.begin(), names.end(), "engine.cfg"), names.end());
    }
}
