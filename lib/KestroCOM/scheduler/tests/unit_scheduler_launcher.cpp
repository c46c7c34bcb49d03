// The scheduler-aware launcher's own rules (launcher keys, executable paths,
// directories, the operations that do nothing) and the built-in utility's
// naming rules, in this process.
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>

#include <gtest/gtest.h>

#include "../../tests/LaunchTestSupport.h"
#include "TestSupport.h"
#include "cxcore/Assert.h"
#include "KestroCOMSchedulerDllUtility.h"
#include "KestroCOMSchedulerUtility.h"
#include "KestroThirdPartyProcessLauncher.h"

namespace {

// Lets tests point the launcher's executable and installation directories at scratch folders by
// assigning the two fields.
class DirsApplication : public kcrt::TestApplication {
public:
    AString exeDir, installDir;
    AString GetInstallationDir() override { return installDir; }
    AString GetExeDirectory() const override { return exeDir; }
};

DirsApplication* App()
{
    // The local static builds the application once, on first use; every later test reuses the same
    // object and only reassigns its directories, and it is never deleted.
    static DirsApplication* app = [] {
        auto* a = new DirsApplication();
        InitCxcoreDLL(a);
        auto* config = new kcrt::LoopbackConfigManager(a);
        config->Initialize(kcrt::BinDir() + "kc_sched_unit_no_config");
        KestroCOM::GetKestroCOMGlobalsInitializer()->SetCOMConfigurationManager(config);
        return a;
    }();
    return app;
}

// Keys are lowercased with a trailing dot dropped, and duplicates are removed case-insensitively
// in first-seen order: {"NODEA","nodeC","nodeb","NodeC"} gives "nodea,nodec,nodeb".
TEST(ThirdPartyLauncher, LauncherKeys)
{
    struct Row {
        const char* machine;
        std::vector<AString> hosts;
        const char* key;
    };
    const std::vector<Row> rows = {
        {"nodeA", {}, "nodea"},
        {"NodeA.", {}, "nodea"},
        {"nodeA", {"nodeA", "nodeB", "nodeA"}, "nodea,nodeb"},
        {"nodeA", {"NODEA", "nodeC", "nodeb", "NodeC"}, "nodea,nodec,nodeb"},
    };
    for (auto const& row : rows)
        EXPECT_EQ(row.key, KestroThirdPartyProcessLauncher::GetProcessLauncherKey(row.machine, row.hosts))
            << row.machine;
    // The first host must be the machine: reported, the key still made.
    const unsigned long before = core::AssertReportCount();
    // Here the host list does not start with nodeA, so one assert is reported, yet the key still
    // follows the hosts' order: "nodeb,nodea".
    EXPECT_EQ("nodeb,nodea", KestroThirdPartyProcessLauncher::GetProcessLauncherKey("nodeA", {"nodeB", "nodeA"}));
    EXPECT_EQ(before + 1, core::AssertReportCount());
}

TEST(ThirdPartyLauncher, DirectoriesAndExecutablePaths)
{
    kclaunch::ScratchDir exe, install;
    App()->exeDir = exe.path;
    App()->installDir = install.path;
    std::ofstream(exe.File("present")) << "x";
    // With the override variable absent, the installation directory comes from the application.
    unsetenv("OVERRIDE_INSTALL_DIR");
    {
        KestroThirdPartyProcessLauncher launcher;
        EXPECT_EQ(exe.path, launcher.GetExeDir());
        EXPECT_EQ(install.path, launcher.GetInstallationDir());
        // A file present in the executable directory is found there first.
        EXPECT_EQ(exe.File("present"), launcher.GetExePathName("present", ""));
        // Found nowhere: still its path in the installation directory.
        EXPECT_EQ(install.File("absent"), launcher.GetExePathName("absent", ""));
        // An explicit directory is used as given, with no check that the file exists there.
        EXPECT_EQ("/opt/x/present", launcher.GetExePathName("present", "/opt/x"));
        // GetAllowRemoteSolve returns 0 and leaves the flag as the caller set it, true or false.
        bool allow = true;
        EXPECT_EQ(0, launcher.GetAllowRemoteSolve(allow));
        EXPECT_TRUE(allow);
        allow = false;
        EXPECT_EQ(0, launcher.GetAllowRemoteSolve(allow));
        EXPECT_FALSE(allow);
        // These operations do nothing and report success.
        EXPECT_EQ(0, launcher.SetAllowRemoteSolve(true));
        EXPECT_EQ(0, launcher.CloseLaunchers());
        EXPECT_EQ(0, launcher.RegisterServer("a", "1", "/p"));
        EXPECT_EQ(0, launcher.UnRegisterServer("a", "1"));
        EXPECT_EQ(0, launcher.DoneUsage());
        EXPECT_EQ(-3, launcher.KillProcess(12, "nodeA", 100));  // not supported by the scheduler front
    }
    setenv("OVERRIDE_INSTALL_DIR", "", 1);  // set but empty still overrides
    {
        KestroThirdPartyProcessLauncher launcher;
        EXPECT_EQ("", launcher.GetInstallationDir());
    }
    setenv("OVERRIDE_INSTALL_DIR", "/opt/override", 1);
    {
        KestroThirdPartyProcessLauncher launcher;
        EXPECT_EQ("/opt/override", launcher.GetInstallationDir());
        EXPECT_EQ("/opt/override/absent", launcher.GetExePathName("absent", ""));
    }
    unsetenv("OVERRIDE_INSTALL_DIR");
}

TEST(SchedulerDllUtility, PrefixesAndCandidateOrder)
{
    // Rows show a leading "lib" dropped in any case and the rest uppercased up to the first
    // underscore: "libLsf_x" gives "LSF", "library" gives "RARY", "sge" keeps all of its letters,
    // and "lib_" gives "".
    const std::vector<std::pair<const char*, const char*>> prefixes = {
        {"libpbs_scheduler.so", "PBS"}, {"lib_scheduler.so", ""},     {"sge_scheduler.so", "SGE"},
        {"libLsf_x_scheduler.so", "LSF"}, {"library_scheduler.so", "RARY"}, {"LIBhkc_scheduler.so", "HKC"},
    };
    for (auto const& p : prefixes)
        EXPECT_EQ(p.second, KestroCOMSchedulerDllUtility::PrefixFromFileName(p.first)) << p.first;

    kclaunch::ScratchDir exe, install;
    mkdir(exe.File("schedulers").c_str(), 0700);
    mkdir(install.File("schedulers").c_str(), 0700);
    // notes.txt and libc_scheduler.so.1 do not end in _scheduler.so, so neither is listed.
    for (const char* n : {"libb_scheduler.so", "libZ_scheduler.so", "notes.txt"})
        std::ofstream(exe.File("schedulers/") + n) << "x";
    for (const char* n : {"liba_scheduler.so", "libb_scheduler.so", "libc_scheduler.so.1"})
        std::ofstream(install.File("schedulers/") + n) << "x";
    std::vector<AString> paths;
    KestroCOMSchedulerDllUtility::GetSchedulerFilenames(exe.path, install.path, paths);
    // Byte order ('Z' before 'a'); the executable's libb hides the other.
    EXPECT_EQ((std::vector<AString>{exe.File("schedulers/libZ_scheduler.so"),
                                    install.File("schedulers/liba_scheduler.so"),
                                    exe.File("schedulers/libb_scheduler.so")}),
              paths);
}

TEST(SchedulerDllUtility, AnUnknownDirectoryIsNotSearchedAndSaysSo)
{
    kclaunch::ScratchDir install;
    ASSERT_EQ(0, mkdir(install.File("schedulers").c_str(), 0700));
    std::ofstream(install.File("schedulers/liba_scheduler.so")) << "x";
    const std::string exeLine =
        "*Warning: KestroCOMSchedulerDllUtility, executable directory unknown: no scheduler libraries searched there.\n";
    const std::string installLine = "*Warning: KestroCOMSchedulerDllUtility, installation directory unknown: no "
                                    "scheduler libraries searched there.\n";
    {
        LogCapture log;
        std::vector<AString> paths;
        // With only the executable directory unknown, the installation folder is still searched,
        // and only the executable directory's warning is logged.
        KestroCOMSchedulerDllUtility::GetSchedulerFilenames("", install.path, paths);
        EXPECT_EQ(std::vector<AString>{install.File("schedulers/liba_scheduler.so")}, paths);
        EXPECT_EQ(1u, log.Count(exeLine)) << log.Text();
        EXPECT_EQ(1, log.LevelOf(exeLine));
        EXPECT_EQ(0u, log.Count(installLine)) << log.Text();
    }
    // Neither known: nothing, although "/schedulers" holds a library. That
    // root is this test's folder, in a child of its own.
    if (geteuid() != 0)
        GTEST_SKIP() << "needs root to change the root folder";
    // EXPECT_EXIT runs the block in a child process, so the chroot never touches the test process;
    // exit code 3 means setup failed, 1 that paths were found, 2 that the warnings were wrong, and
    // 0 a pass.
    EXPECT_EXIT(
        {
            struct stat st;
            if (chroot(install.path.c_str()) != 0 || chdir("/") != 0 || stat("/schedulers/liba_scheduler.so", &st) != 0)
                _exit(3);
            LogCapture log;
            std::vector<AString> paths;
            KestroCOMSchedulerDllUtility::GetSchedulerFilenames("", "", paths);
            _exit(!paths.empty() ? 1 : log.Count(exeLine) == 1 && log.Count(installLine) == 1 ? 0 : 2);
        },
        ::testing::ExitedWithCode(0), "");
}

TEST(SchedulerDllUtility, EntryLookUpWithoutLibraryOrName)
{
    // A null handle gives nullptr instead of a look-up.
    EXPECT_EQ(nullptr, KestroCOMSchedulerDllUtility::GetSchedulerProcFromPrefix(nullptr, "PBS", "LaunchProcess"));
    void* self = KstrLoadDll(kcrt::BinDir() + "../lib/libkestrocom.so");
    ASSERT_NE(nullptr, self);
    // The product library itself serves as a loaded handle: an empty entry name and a missing
    // entry both give nullptr.
    EXPECT_EQ(nullptr, KestroCOMSchedulerDllUtility::GetSchedulerProcFromPrefix(self, "PBS", ""));
    EXPECT_EQ(nullptr, KestroCOMSchedulerDllUtility::GetSchedulerProcFromPrefix(self, "PBS", "NoSuchEntry"));
    KstrCloseDll(self);
}

TEST(SchedulerFront, CleanArgBlanksEveryWhiteSpace)
{
    // Each white-space character becomes one space, so "\r\n" turns into two spaces and the length
    // is kept.
    EXPECT_EQ("a b  c d e f", KestroCOMSchedulerUtility::CleanArg("a\tb\r\nc\vd\fe f"));
    EXPECT_EQ("", KestroCOMSchedulerUtility::CleanArg(""));
}

}  // namespace
