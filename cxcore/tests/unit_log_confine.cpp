// The log file confined to a folder: which files an open takes and which it
// refuses, checked by where a marker line lands.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <climits>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>

#include "cxcore/Log.h"
#include "cxcore/LogReset.h"

namespace {

std::string ReadAll(const std::string& path)
{
    std::ifstream in(path);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

class LogConfine : public ::testing::Test {
protected:
    void SetUp() override
    {
        char tmpl[] = "/tmp/kc_logconf_XXXXXX";
        ASSERT_NE(nullptr, mkdtemp(tmpl));
        dir = tmpl;
        ASSERT_EQ(0, mkdir((dir + "/logs").c_str(), 0700));
        ASSERT_EQ(0, mkdir((dir + "/logs/sub").c_str(), 0700));
        ASSERT_EQ(0, mkdir((dir + "/outside").c_str(), 0700));
        std::ofstream(dir + "/outside/target") << "";
        // The folder setting may itself name a link: that one is the host's.
        ASSERT_EQ(0, symlink((dir + "/logs").c_str(), (dir + "/logs.link").c_str()));
        ASSERT_EQ(0, symlink((dir + "/outside/target").c_str(), (dir + "/logs/link.log").c_str()));
        ASSERT_EQ(0, symlink((dir + "/outside").c_str(), (dir + "/logs/out").c_str()));
        ASSERT_EQ(0, mkfifo((dir + "/logs/fifo.log").c_str(), 0600));
        for (const char* v : {"VUZURO_DEZED_EVO_LINUX", "VUZURO_DEZED_EVO_SEPARATE", "KESTRO_DEBUG_MODE"}) {
            const char* value = getenv(v);
            saved.emplace_back(v, value ? std::string(value) : std::string("\x01"));
        }
        unsetenv("VUZURO_DEZED_EVO_SEPARATE");
        setenv("KESTRO_DEBUG_MODE", "1", 1);
        char cwd[PATH_MAX];
        ASSERT_NE(nullptr, getcwd(cwd, sizeof cwd));
        savedCwd = cwd;
    }
    void TearDown() override
    {
        // A test that changes directory leaves the next one where it started.
        if (!savedCwd.empty()) {
            EXPECT_EQ(0, chdir(savedCwd.c_str()));
        }
        KesConfineLogFile("");
        for (auto const& s : saved)
            s.second == "\x01" ? unsetenv(s.first.c_str()) : setenv(s.first.c_str(), s.second.c_str(), 1);
        KesResetDebug();
        if (!dir.empty())
            std::system(("rm -rf '" + dir + "'").c_str());
    }
    std::string dir;
    std::string savedCwd;
    std::vector<std::pair<std::string, std::string>> saved;
};

TEST_F(LogConfine, OnlyARegularFileInsideTheFolderReachedThroughNoLink)
{
    struct Row {
        const char* path;    // below the scratch folder
        const char* folder;  // the confinement, below the scratch folder; null: none
        const char* lands;   // where the marker goes; null: refused
    };
    const Row rows[] = {
        {"logs/a.log", "logs", "logs/a.log"},
        {"logs/sub/b.log", "logs", "logs/sub/b.log"},
        {"logs/sub/../c.log", "logs", "logs/c.log"},
        {"logs.link/d.log", "logs.link", "logs/d.log"},
        {"logs/e.log", "logs.link", "logs/e.log"},
        {"logs.link/f.log", "logs", nullptr},
        {"logs/link.log", "logs", nullptr},
        {"logs/out/target", "logs", nullptr},
        {"logs/../outside/target", "logs", nullptr},
        {"logs/sub/../../outside/target", "logs", nullptr},
        {"outside/target", "logs", nullptr},
        {"logs/fifo.log", "logs", nullptr},
        {"logs/sub", "logs", nullptr},
        {"logs/..", "logs", nullptr},
        // Without the confinement a link is followed as it always was (last:
        // it fills the target the rows above keep empty).
        {"logs/link.log", nullptr, "outside/target"},
    };
    int n = 0;
    for (const Row& r : rows) {
        SCOPED_TRACE(std::string(r.path) + " in " + (r.folder ? r.folder : "(none)"));
        setenv("VUZURO_DEZED_EVO_LINUX", (dir + "/" + r.path).c_str(), 1);
        KesConfineLogFile(r.folder ? dir + "/" + r.folder : std::string());
        KesResetDebug();
        EXPECT_EQ(r.lands == nullptr, KesLogFileRefused());
        const std::string marker = "confined marker " + std::to_string(++n) + "\n";
        VadUvazo(1, "%s", marker.c_str());
        if (r.lands)
            EXPECT_NE(std::string::npos, ReadAll(dir + "/" + r.lands).find(marker));
        else
            EXPECT_EQ("", ReadAll(dir + "/outside/target"));
        // Closes the file before the next row's checks.
        unsetenv("VUZURO_DEZED_EVO_LINUX");
        KesConfineLogFile("");
        KesResetDebug();
        EXPECT_FALSE(KesLogFileRefused());
    }
}

TEST_F(LogConfine, ARelativePathOrASecondNameIsRefused)
{
    ASSERT_EQ(0, link((dir + "/outside/target").c_str(), (dir + "/logs/hard.log").c_str()));
    ASSERT_EQ(0, chdir(dir.c_str()));
    for (const char* path : {"logs/a.log", "hard.log"}) {
        SCOPED_TRACE(path);
        setenv("VUZURO_DEZED_EVO_LINUX", path[0] == 'h' ? (dir + "/logs/" + path).c_str() : path, 1);
        KesConfineLogFile(dir + "/logs");
        KesResetDebug();
        EXPECT_TRUE(KesLogFileRefused());
        VadUvazo(1, "second marker\n");
        EXPECT_EQ("", ReadAll(dir + "/outside/target"));
    }
    struct stat st;
    EXPECT_NE(0, stat((dir + "/logs/a.log").c_str(), &st));
}

}  // namespace
