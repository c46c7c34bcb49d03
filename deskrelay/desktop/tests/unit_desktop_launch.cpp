// Launch options, file names, the launch's argument vector and the launch's
// refusals before anything is started.
#include <gtest/gtest.h>
#include <dirent.h>
#include <sys/stat.h>

#include <fstream>

#include "../../../lib/KestroCOM/tests/LaunchTestSupport.h"
#include "../../../tests/TestSupport.h"
#include "CDesktopConnectionHelper.h"
#include "DesktopTestFiles.h"
#include "cxcore/Token.h"
#include "RecordLogForm.h"

namespace {

using Args = std::vector<AString>;
using drtest::Exists;
using drtest::FilesIn;

// Replace mode overwrites any earlier lock file, and the stream is closed before the helper reads
// the file back.
void WriteBlockFile(const AString& path, const io::CBlock& block)
{
    io::CToken_ostream out(path, io::CToken_ostream::kReplace);
    out << block;
    out.Close();
}

// A host that answers the launch's properties.
CDesktopHostAccess AnsweringHost(const AString& tempDir)
{
    // Every property other than TEMP_DIR answers with "context:name". That is how the OPV path
    // arguments in the vector table come out as "opv:ELECTRONICS_IN_OPV_INSTALL_DIR" and its
    // registry twin.
    CDesktopHostAccess host;
    host.bridgeOwnsRuntime = true;
    host.getProperty = [tempDir](const AString& context, const AString& name) -> AString {
        if (name == "TEMP_DIR")
            return tempDir;
        return context + ":" + name;
    };
    return host;
}

// Only flag value 1 sets closing the desktop on exit, and only 16 sets saving on close; 17 sets
// both, and the bits 2, 4, 8 and 32 set neither. Copying through the pointer constructor keeps
// both settings, the lock check, the mode and the very same extra-argument pointer. A null source
// gives the defaults: lock check, close and save on, shared mode, and no extras.
TEST(DesktopLaunchInfo, FlagBitsAndDefaults)
{
    struct Case {
        int flags;
        bool close, save;
    } cases[] = {{0, false, false}, {1, true, false}, {16, false, true}, {17, true, true}, {2 | 4 | 8 | 32, false, false}};
    const Args extra{"-x"};
    for (const Case& c : cases) {
        CDesktopLaunchInfo info(QBDefs::kExclusivityExtractor, c.flags, false, &extra);
        EXPECT_EQ(c.close, info.m_closeDesktopOnExit) << c.flags;
        EXPECT_EQ(c.save, info.m_saveDesktopOnClose) << c.flags;
        CDesktopLaunchInfo copy(&info);
        EXPECT_EQ(c.close, copy.m_closeDesktopOnExit);
        EXPECT_EQ(c.save, copy.m_saveDesktopOnClose);
        EXPECT_FALSE(copy.m_checkLock);
        EXPECT_EQ(QBDefs::kExclusivityExtractor, copy.m_exclusivityMode);
        EXPECT_EQ(&extra, copy.m_extraArgs);
    }
    CDesktopLaunchInfo defaults(nullptr);
    EXPECT_TRUE(defaults.m_checkLock);
    EXPECT_TRUE(defaults.m_closeDesktopOnExit);
    EXPECT_TRUE(defaults.m_saveDesktopOnClose);
    EXPECT_EQ(QBDefs::kExclusivityShared, defaults.m_exclusivityMode);
    EXPECT_EQ(nullptr, defaults.m_extraArgs);
}

TEST(DesktopFiles, NamesDeriveFromTheProjectPath)
{
    // Quoting wraps the text in double quotes even when it is empty. The log name drops the
    // directory and only the last extension, so "motor.v2.prj" gives "motor.v2.log". The helper's
    // lock, auto-save and temp names instead append a suffix to the whole project path, extension
    // kept, and an empty project leaves just ".lock".
    EXPECT_EQ("\"-ng\"", EncloseWithQuotes("-ng"));
    EXPECT_EQ("\"\"", EncloseWithQuotes(""));
    EXPECT_EQ("a.log", GetLogFile("/any/dir/a.tvex"));
    EXPECT_EQ("motor.v2.log", GetLogFile("/w/motor.v2.prj"));

    CDesktopConnectionHelper helper("/w/run/a.tvex");
    LongFileName f;
    helper.GetLockFilePath(f);
    EXPECT_EQ("/w/run/a.tvex.lock", f.FilePath());
    helper.GetAutoSaveFilePath(f);
    EXPECT_EQ("/w/run/a.tvex.auto", f.FilePath());
    helper.GetTempFilePath(f);
    EXPECT_EQ("/w/run/a.tvex.temp", f.FilePath());
    CDesktopConnectionHelper empty("");
    empty.GetLockFilePath(f);
    EXPECT_EQ(".lock", f.Name());
}

// Switching to an existing file raises no assertion and moves the lock path with it. Switching to
// a missing file raises one assertion but still adopts the new path.
TEST(DesktopFiles, ChangeProjectPathReportsAMissingFile)
{
    kclaunch::ScratchDir dir;
    CDesktopConnectionHelper helper(dir.File("a.tvex"));
    std::ofstream(dir.File("b.tvex")) << "saved";
    AssertCapture asserts;
    helper.ChangeProjectPath(dir.File("b.tvex"));
    EXPECT_EQ(0u, asserts.Count());
    LongFileName lock;
    helper.GetLockFilePath(lock);
    EXPECT_EQ(dir.File("b.tvex.lock"), lock.FilePath());
    helper.ChangeProjectPath(dir.File("c.tvex"));
    ASSERT_EQ(1u, asserts.Count());
    EXPECT_EQ("LFN_Exists(newPath)", asserts.Reports()[0]);
    EXPECT_EQ(dir.File("c.tvex"), helper.GetProjectPath());
}

TEST(DesktopFiles, LockFileRemovalAndParametersFromTheLock)
{
    kclaunch::ScratchDir dir;
    const AString project = dir.File("p.tvex");
    CDesktopConnectionHelper helper(project);
    AString error;
    CQBToDesktopConnectionParameters params;
    // Removing an absent lock file counts as success, while reading parameters without a lock
    // fails with its own message.
    EXPECT_TRUE(helper.RemoveLockFile(error));
    EXPECT_FALSE(helper.GetConnParams(error, params));
    EXPECT_EQ("Cannot find lock file to get connection parameters.", error);

    // A lock that cannot be parsed as a block makes the read fail with one assertion and a message
    // different from the missing-lock one.
    std::ofstream(project + ".lock") << "garbage {\n";
    EXPECT_TRUE(helper.IsLockFilePresent());
    {
        AssertCapture asserts;
        EXPECT_FALSE(helper.GetConnParams(error, params));
        EXPECT_EQ(1u, asserts.Count());
    }
    EXPECT_EQ("Unable to read desktop connection parameters from lock.", error);

    // A record without its background block is not a usable record.
    CQBToDesktopConnectionParameters written;
    written.SetDesktopProcessID(4242);
    io::CBlock b(written.GetItemName());
    written.Write(b);
    // The partial record keeps the process id, path and launch flag but carries a stub block in
    // place of the background block. The read must reject it and, at debug level 1, log why.
    io::CBlock partial(b.Name());
    for (const char* key : {"DesktopProcessID", "DesktopProcessPath", "LaunchedByQB"})
        partial.AddText(key, b.GetText(key));
    partial.SetInt("DesktopProcessID", 4242);
    partial.SetBool("LaunchedByQB", true);
    partial.AddBlock(io::CBlock("DesktopStubBlock"));
    WriteBlockFile(project + ".lock", partial);
    LogCapture log;
    AssertCapture asserts;
    // The debug level is global, so it is restored right after the read to keep later tests at
    // their own level.
    const int old = my_kes_debug_data.GetLevel();
    my_kes_debug_data.SetLevel(1);
    EXPECT_FALSE(helper.GetConnParams(error, params));
    my_kes_debug_data.SetLevel(old);
    EXPECT_TRUE(log.Has("ReadDesktopConnectionParametersFromFile error. Fail to read connection parameters."));

    // The complete record, written by the parameters object itself, reads back with its process id
    // 4242, and removal then deletes the lock.
    WriteBlockFile(project + ".lock", b);
    ASSERT_TRUE(helper.GetConnParams(error, params));
    EXPECT_EQ(4242, params.GetDesktopProcessID());
    EXPECT_TRUE(helper.RemoveLockFile(error));
    EXPECT_FALSE(helper.IsLockFilePresent());
}

struct VectorCase {
    const char* name;
    bool ng, iconic, insertItem, opv;
    QBDefs::ExclusivityMode mode;
    const Args* extra;
    Args expected;  // after the program path, "-qbdatainteg" and the file
};

const Args kNoExtra;
const Args kTwoExtra{"--first", "two words"};

TEST(DesktopLaunchVector, TableOfCases)
{
    // The quoted entries are -ng, -monitor, -enablenginsertitem and the OPV paths; -iconic, -opv,
    // the mode flags and the extra arguments go in bare, even "two words". Monitor is added only
    // with -ng and a null extra pointer, so an empty but present extra vector suppresses it.
    // Insert item needs -ng, extractor mode adds -forceextractormode, and single-user mode adds
    // -singleuser.
    const VectorCase cases[] = {
        {"plain", false, false, false, false, QBDefs::kExclusivityShared, nullptr, {}},
        {"ng monitors without extra arguments", true, false, false, false, QBDefs::kExclusivityShared, nullptr,
         {"\"-ng\"", "\"-monitor\""}},
        {"an empty extra vector suppresses monitor", true, false, false, false, QBDefs::kExclusivityShared,
         &kNoExtra, {"\"-ng\""}},
        {"insert item with ng", true, false, true, false, QBDefs::kExclusivityShared, nullptr,
         {"\"-ng\"", "\"-monitor\"", "\"-enablenginsertitem\""}},
        {"insert item needs ng", false, false, true, false, QBDefs::kExclusivityShared, nullptr, {}},
        {"iconic extractor", false, true, false, false, QBDefs::kExclusivityExtractor, nullptr,
         {"-iconic", "-forceextractormode"}},
        {"thirteen entries", true, true, false, true, QBDefs::kExclusivitySingleUser, &kTwoExtra,
         {"\"-ng\"", "-iconic", "-opv", "-opvInstallPath", "\"opv:ELECTRONICS_IN_OPV_INSTALL_DIR\"",
          "-opvRegistryPath", "\"opv:ELECTRONICS_IN_OPV_REGISTRY_DIR\"", "-singleuser", "--first", "two words"}},
    };
    for (const VectorCase& c : cases) {
        LaunchSystemInDesktopCmdDef def("/opt/tvex/tvexapp", "/w/a.tvex", c.ng, c.iconic);
        def.SetEnableNgInsertItem(c.insertItem);
        def.SetIsInOPV(c.opv);
        CDesktopConnectionHelper helper("/w/a.tvex");
        helper.SetHostAccess(AnsweringHost("/tmp"));
        AString error;
        Args args;
        ASSERT_TRUE(helper.BuildLaunchArguments(error, def, c.mode, c.extra, args)) << c.name << ": " << error;
        Args expected{"/opt/tvex/tvexapp", "-qbdatainteg", ""};
        expected.insert(expected.end(), c.expected.begin(), c.expected.end());
        EXPECT_EQ(expected, args) << c.name;
    }
    // The three fixed entries plus the ten of the largest case make thirteen.
    EXPECT_EQ(13u, 3 + cases[6].expected.size());
}

TEST(DesktopLaunchVector, ThirtyEntriesFitAndMoreAreRefused)
{
    LaunchSystemInDesktopCmdDef def("/opt/tvex/tvexapp", "/w/a.tvex", false, false);
    CDesktopConnectionHelper helper("/w/a.tvex");
    // The three fixed entries plus kNumCmdLines - 3 extras fill the command line exactly. One more
    // extra makes 31 entries and is refused with an error and one assertion.
    Args extra(kNumCmdLines - 3, "-x");
    Args args;
    AString error;
    EXPECT_TRUE(helper.BuildLaunchArguments(error, def, QBDefs::kExclusivityShared, &extra, args));
    EXPECT_EQ(static_cast<size_t>(kNumCmdLines), args.size());
    extra.push_back("-y");
    AssertCapture asserts;
    EXPECT_FALSE(helper.BuildLaunchArguments(error, def, QBDefs::kExclusivityShared, &extra, args));
    EXPECT_EQ("Cannot launch desktop: its command line has 31 entries, more than the 30 allowed", error);
    ASSERT_EQ(1u, asserts.Count());
    EXPECT_EQ("kNumCmdLines >= currCmdLine", asserts.Reports()[0]);
}

// Refusals that come before any process: nothing is started and no file is
// made or removed.
TEST(DesktopLaunch, RefusalsStartNothingAndTouchNoFile)
{
    // Each refusal is checked in turn with a fresh helper: a foreign lock file when the lock is
    // checked, too many arguments, a temp directory that does not exist, and a program that cannot
    // be run. The last two pass false for the lock check, so the lock file written below does not
    // stop them.
    kclaunch::ScratchDir dir;
    const AString tempDir = dir.File("tmp");
    ASSERT_EQ(0, mkdir(tempDir.c_str(), 0700));
    const AString project = dir.File("a.tvex");
    // The program would leave a mark if it ran.
    const AString mark = dir.File("ran");
    // With touch as the program, a launch that got as far as running it with the mark path as
    // arguments would create the mark file.
    const AString exe = "/bin/touch";
    LaunchSystemInDesktopCmdDef def(exe, project, false, false);
    AString error;

    std::ofstream(project + ".lock") << "someone else's";
    {
        CDesktopConnectionHelper helper(project);
        helper.SetHostAccess(AnsweringHost(tempDir));
        EXPECT_FALSE(helper.LaunchDesktop(error, def, QBDefs::kExclusivityShared, true, nullptr));
        EXPECT_EQ("Cannot create connection: project is locked. Exclusive access is required", error);
    }
    {
        const Args tooMany(kNumCmdLines, mark);
        CDesktopConnectionHelper helper(project);
        helper.SetHostAccess(AnsweringHost(tempDir));
        AssertCapture asserts;
        EXPECT_FALSE(helper.LaunchDesktop(error, def, QBDefs::kExclusivityShared, false, &tooMany));
        EXPECT_NE(std::string::npos, error.find("more than the 30 allowed")) << error;
    }
    {
        CDesktopConnectionHelper helper(project);
        helper.SetHostAccess(AnsweringHost(dir.File("missing")));
        EXPECT_FALSE(helper.LaunchDesktop(error, def, QBDefs::kExclusivityShared, false, nullptr));
        // The message ends with the system's text for the failed file creation.
        EXPECT_EQ("Cannot create the connection parameter file in " + dir.File("missing") +
                      ": No such file or directory",
                  error);
    }
    {
        // The program cannot be run: another desktop's lock file stays.
        LaunchSystemInDesktopCmdDef missing(dir.File("no-such-desktop"), project, false, false);
        CDesktopConnectionHelper helper(project);
        helper.SetHostAccess(AnsweringHost(tempDir));
        EXPECT_FALSE(helper.LaunchDesktop(error, missing, QBDefs::kExclusivityShared, false, nullptr));
        EXPECT_EQ("Failed to launch desktop", error);
        EXPECT_TRUE(helper.IsLockFilePresent());
    }
    // No parameter file is left in the temp directory and the mark never appeared, so none of the
    // refusals started anything.
    EXPECT_EQ(0u, FilesIn(tempDir));
    EXPECT_FALSE(LFN_Exists(LongFileName(mark)));
}

TEST(DesktopLaunch, AuthKeyIsMaskedInTheLaunchLine)
{
    kclaunch::ScratchDir dir;
    LaunchSystemInDesktopCmdDef def("/bin/true", dir.File("a.tvex"), false, false);
    // A lock file exists and the lock is checked, so the launch is refused. Even so, at debug
    // level 8 the launch line is logged once, with the key replaced by the mask.
    def.SetAuthKey("s3cr3t-key");
    std::ofstream(dir.File("a.tvex.lock")) << "x";
    CDesktopConnectionHelper helper(dir.File("a.tvex"));
    LogCapture log;
    const int old = my_kes_debug_data.GetLevel();
    my_kes_debug_data.SetLevel(8);
    AString error;
    EXPECT_FALSE(helper.LaunchDesktop(error, def, QBDefs::kExclusivityShared, true, nullptr));
    my_kes_debug_data.SetLevel(old);
    EXPECT_EQ(1u, log.Count("LaunchDesktop: "));
    EXPECT_TRUE(log.Has(deskrelay::kMaskedAuthKey));
    EXPECT_FALSE(log.Has("s3cr3t-key"));
}

// "7" and "2" replace the defaults of 300 and 120 seconds, while "-3" and "5x" keep them. Both
// variables are unset at the end so later tests see the defaults.
TEST(DesktopWaits, SettingsFromTheEnvironment)
{
    const CDesktopWaitSettings defaults;
    EXPECT_EQ(300, defaults.parametersFileSeconds);
    EXPECT_EQ(120, defaults.desktopExitSeconds);
    setenv("DESKRELAY_PARAMS_WAIT_SECONDS", "7", 1);
    setenv("DESKRELAY_EXIT_WAIT_SECONDS", "-3", 1);
    CDesktopWaitSettings s = CDesktopWaitSettings::FromEnvironment();
    EXPECT_EQ(7, s.parametersFileSeconds);
    EXPECT_EQ(120, s.desktopExitSeconds);
    setenv("DESKRELAY_PARAMS_WAIT_SECONDS", "5x", 1);
    setenv("DESKRELAY_EXIT_WAIT_SECONDS", "2", 1);
    s = CDesktopWaitSettings::FromEnvironment();
    EXPECT_EQ(300, s.parametersFileSeconds);
    EXPECT_EQ(2, s.desktopExitSeconds);
    unsetenv("DESKRELAY_PARAMS_WAIT_SECONDS");
    unsetenv("DESKRELAY_EXIT_WAIT_SECONDS");
}

// The UI lock's retry pause and give-up time: each variable reaches only
// its own setting, and a text that is no positive number keeps the default.
TEST(DesktopWaits, LockRetrySettingsFromTheEnvironment)
{
    const CDesktopWaitSettings defaults;
    EXPECT_EQ(2000, defaults.lockRetryMilliseconds);
    EXPECT_EQ(20, defaults.lockWaitSeconds);
    // In these cases "0" and "abc" leave the pause at 2000 ms, and "" and "-1" leave the give-up
    // time at 20 s. In every case the other two settings stay at 300 and 120.
    struct Case {
        const char* retry;
        const char* wait;
        int retryMs, waitSeconds;
    } cases[] = {
        {"100", "3", 100, 3}, {"0", "1", 2000, 1}, {"abc", "", 2000, 20}, {"250", "-1", 250, 20},
    };
    for (const Case& c : cases) {
        setenv("DESKRELAY_LOCK_RETRY_MS", c.retry, 1);
        setenv("DESKRELAY_LOCK_WAIT_SECONDS", c.wait, 1);
        const CDesktopWaitSettings s = CDesktopWaitSettings::FromEnvironment();
        EXPECT_EQ(c.retryMs, s.lockRetryMilliseconds) << c.retry;
        EXPECT_EQ(c.waitSeconds, s.lockWaitSeconds) << c.wait;
        EXPECT_EQ(300, s.parametersFileSeconds);
        EXPECT_EQ(120, s.desktopExitSeconds);
    }
    // Unset so that later tests start from the defaults.
    unsetenv("DESKRELAY_LOCK_RETRY_MS");
    unsetenv("DESKRELAY_LOCK_WAIT_SECONDS");
}

}  // namespace
