// The configuration file survives a process that dies while rewriting it.
#include <gtest/gtest.h>

#include <dirent.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <set>
#include <sstream>

#include "KestroCOMConfigurationManager.h"

namespace {

class FixedAddressManager : public KestroCOMConfigurationManager {
public:
    FixedAddressManager() : KestroCOMConfigurationManager(nullptr) {}
    int GetIPAddressesForConnectionToDesktop(std::vector<AString>& list, AString&) const override
    {
        list = {"198.51.100.7"};
        return 0;
    }
};

std::string ReadFile(const std::string& p)
{
    std::ifstream in(p);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

std::vector<std::string> DirEntries(const std::string& dir)
{
    std::vector<std::string> names;
    if (DIR* d = opendir(dir.c_str())) {
        while (dirent* e = readdir(d)) {
            std::string n = e->d_name;
            if (n != "." && n != "..")
                names.push_back(n);
        }
        closedir(d);
    }
    return names;
}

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
