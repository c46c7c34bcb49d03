// The exported geometry-kernel check over a table of project files, with a
// second thread watching the working directory the whole time.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <climits>
#include <fstream>
#include <string>
#include <thread>

#include "../../../tests/TestSupport.h"
#include "DeskrelayAPI.h"
#include "ScratchFiles.h"
#include "cxcore/GeomKernelPrepUtils.h"

namespace {

std::string Cwd()
{
    char b[PATH_MAX];
    return getcwd(b, sizeof b) ? b : "";
}

std::string Header(const std::string& version)
{
    return "Project {\n    Name=\"motor\"\n}\nFactoryHeader {\n    GeometryKernel=\"Solids\"\n    KernelVersion=\"" +
           version + "\"\n}\n";
}

// Resident memory of process `pid` in KiB; -1 when it is gone.
long ResidentKiB(pid_t pid)
{
    std::ifstream in("/proc/" + std::to_string(pid) + "/status");
    std::string word;
    while (in >> word)
        if (word == "VmRSS:") {
            long kib = -1;
            in >> kib;
            return kib;
        }
    return -1;
}

// The check in a child process, which is ended when it runs for more than
// ten seconds or grows past 512 MiB: the answer, or -1 when it was ended.
int CheckInChild(const std::string& project)
{
    const pid_t child = fork();
    if (child == 0)
        _exit(IsGeomKernelUpgradeNeeded(project.c_str(), ""));
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    int status = 0;
    while (waitpid(child, &status, WNOHANG) == 0) {
        if (std::chrono::steady_clock::now() > deadline || ResidentKiB(child) > 512 * 1024) {
            kill(child, SIGKILL);
            waitpid(child, &status, 0);
            return -1;
        }
        usleep(10000);
    }
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

}  // namespace

TEST(KernelCheck, TableOfProjectFiles)
{
    drtest::Scratch project, work;
    ASSERT_FALSE(project.dir.empty());
    ASSERT_FALSE(work.dir.empty());
    const std::string current = GeomKernelPrepUtils::kCurrentKernelVersion;
    drtest::WriteBytes(project.File("old.tvex"), Header("24.2"));
    drtest::WriteBytes(project.File("current.tvex"), Header(current));
    drtest::WriteBytes(project.File("newer.tvex"), Header("99.0"));
    drtest::WriteBytes(project.File("noheader.tvex"), "Project {\n    Name=\"motor\"\n}\n");
    drtest::WriteBytes(project.File("noversion.tvex"), "FactoryHeader {\n    GeometryKernel=\"Solids\"\n}\n");
    drtest::WriteBytes(project.File("garbage.tvex"), std::string("\x01\x7f FactoryHeader {{ \"\n\0\x02", 20));
    drtest::WriteBytes(project.File("prepared.tvex"), Header("24.2"));
    drtest::WriteBytes(project.File("empty.tvex"), "");
    ASSERT_EQ(0, mkdir(project.File("folder.tvex").c_str(), 0700));
    // An earlier preparation of prepared.tvex, recorded in the work directory.
    drtest::WriteBytes(work.File("prepared.tvex.geomprep"), current + "\n");

    // The work path names a file in the work directory: its directory part
    // is where the check looks.
    const std::string workPath = work.File("session.log");
    struct Case {
        std::string file;
        int expected;
    } cases[] = {
        {project.File("old.tvex"), 1},        {project.File("current.tvex"), 0},
        {project.File("newer.tvex"), 0},      {project.File("noheader.tvex"), 0},
        {project.File("noversion.tvex"), 0},  {project.File("garbage.tvex"), 0},
        {project.File("prepared.tvex"), 0},   {project.File("empty.tvex"), 0},
        {project.File("folder.tvex"), 0},     {project.File("missing.tvex"), 0},
    };

    AssertCapture asserts;  // no message manager outside an initialised bridge
    const std::string before = Cwd();
    std::atomic<bool> stop{false};
    std::atomic<int> changes{0}, samples{0};
    std::thread watcher([&] {
        while (!stop.load()) {
            changes += Cwd() != before;
            ++samples;
        }
    });
    // The checks start once the watcher looks.
    while (samples.load() == 0)
        std::this_thread::yield();
    // Repeated, so that a change of the working directory in mid-check
    // would be seen by the watcher.
    for (int round = 0; round < 20; ++round)
        for (const Case& c : cases)
            EXPECT_EQ(c.expected, IsGeomKernelUpgradeNeeded(c.file.c_str(), workPath.c_str())) << c.file;
    stop = true;
    watcher.join();
    EXPECT_GT(samples.load(), 0);
    EXPECT_EQ(0, changes.load());
    EXPECT_EQ(before, Cwd());

    // The same project against a work path whose directory holds no record.
    EXPECT_EQ(1, IsGeomKernelUpgradeNeeded(project.File("prepared.tvex").c_str(), project.File("x").c_str()));
}

TEST(KernelCheck, LogLinesAndNullArguments)
{
    drtest::Scratch dir;
    drtest::WriteBytes(dir.File("old.tvex"), Header("1.0"));
    LogCapture log;
    AssertCapture asserts;
    const LevelScope level(1);
    EXPECT_EQ(1, IsGeomKernelUpgradeNeeded(dir.File("old.tvex").c_str(), ""));
    EXPECT_EQ(1u, log.Count("Begin IsGeomKernelUpgradeNeeded for " + dir.File("old.tvex")));
    EXPECT_EQ(1u, log.Count("Return from IsGeomKernelUpgradeNeeded \n"));
    EXPECT_EQ(0, IsGeomKernelUpgradeNeeded(dir.dir.c_str(), ""));
    EXPECT_EQ(1u, log.Count("IsGeomKernelUpgradeNeeded not a valid file path\n"));

    struct Case {
        const char* project;
        const char* work;
        const char* line;
    } cases[] = {
        {nullptr, "/tmp/", "Return from IsGeomKernelUpgradeNeeded. The project file is null.\n"},
        {"/tmp/a.tvex", nullptr, "Return from IsGeomKernelUpgradeNeeded. The work path is null.\n"},
    };
    for (const Case& c : cases) {
        log.Clear();
        EXPECT_EQ(0, IsGeomKernelUpgradeNeeded(c.project, c.work));
        EXPECT_EQ(1u, log.Count(c.line)) << c.line;
    }
}

// A path that names no regular file is refused before anything reads it: a
// device that never ends and a pipe without a writer would hold the check
// for ever.
TEST(KernelCheck, APathThatIsNoRegularFileIsRefusedAtOnce)
{
    drtest::Scratch dir;
    const std::string fifo = dir.File("pipe.tvex");
    ASSERT_EQ(0, mkfifo(fifo.c_str(), 0600));
    for (const std::string& path : {std::string("/dev/zero"), fifo})
        EXPECT_EQ(0, CheckInChild(path)) << path;

    LogCapture log;
    AssertCapture asserts;
    const LevelScope level(1);
    EXPECT_EQ(0, IsGeomKernelUpgradeNeeded("/dev/null", ""));
    EXPECT_EQ(1u, log.Count("IsGeomKernelUpgradeNeeded not a valid file path\n"));
}
