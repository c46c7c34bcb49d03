// The local engine start with a real child that records its arguments.
#include <signal.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdlib>
#include <string>

#include "BatchTestSupport.h"
#include "TestSupport.h"
#include "cxcore/Block.h"
#include "KestroCOMLocalEngineStart.h"

using namespace batchtest;

namespace {

TEST(LocalStart, ThreeArgumentsArriveUnchanged)
{
    TempDir dir;
    std::string out = dir.Sub("o") + "/child.txt";
    // Set before the launch so the child inherits it and writes its argument list and uid to that
    // file; it is unset right after the launch.
    setenv("KC_BATCH_CHILD_OUT", out.c_str(), 1);

    io::CBlock fw("KestroCOM");
    io::CBlock& comm = fw.AddBlock("CommDetails");
    comm.AddText("IPAddress", "127.0.0.1");
    // Quotes, $HOME, backticks and ;|& would all change the text if anything on the way split it
    // or passed it through a shell.
    comm.AddText("Note", "blank and \"quote\" and $HOME `x` ;|&");
    fw.AddBlock("EnvBlock").AddText("KESTRO_DEBUG_MODE", "4");
    fw.AddBlock("Marshall").AddInt("InstanceID", 3);
    AString framework = fw.Pack();
    AString expectedFramework = framework;
    // The child must receive the packed block with its EnvBlock removed, which is what
    // RemoveEnvVarBlock leaves here.
    KestroCOMLocalEngineStart::RemoveEnvVarBlock(expectedFramework);
    AString userArgs = "-opt \"quoted value\" plain $HOME *";
    AString exe = BinDir() + "/kc_batch_child";

    LogCapture log;
    int old = my_kes_debug_data.GetLevel();
    // Level 1 makes the launcher log its three argument lines, which are checked below at level 1;
    // the old level is restored straight after the launch.
    my_kes_debug_data.SetLevel(1);
    int pid = -1;
    int rc = KestroCOMLocalEngineStart::LaunchLocalProcess(pid, exe, framework, userArgs);
    my_kes_debug_data.SetLevel(old);
    unsetenv("KC_BATCH_CHILD_OUT");
    ASSERT_EQ(rc, 0);
    EXPECT_GT(pid, 0);
    ASSERT_TRUE(WaitForFile(out));
    std::string text = ReadFile(out);
    auto argv = ChildArgv(text);
    // Exactly three arguments: the executable, then the whole framework text and the whole user
    // text, each as one argument despite their spaces.
    ASSERT_EQ(argv.size(), 3u);
    EXPECT_EQ(argv[0], exe);
    EXPECT_EQ(argv[1], expectedFramework);
    EXPECT_EQ(argv[2], userArgs);
    io::CBlock received;
    ASSERT_TRUE(received.Unpack(argv[1]));
    EXPECT_EQ(received.FindBlock("EnvBlock"), nullptr);
    EXPECT_EQ(received.FindBlock("CommDetails")->GetText("Note"), "blank and \"quote\" and $HOME `x` ;|&");
    EXPECT_EQ(Value(ParseRecord(text), "uid"), std::to_string(geteuid()));

    EXPECT_EQ(log.LevelOf("*Info: ProcessLauncher cmdline 0 =  \"" + exe + "\"\n"), 1);
    EXPECT_EQ(log.LevelOf("*Info: ProcessLauncher Framework arg  =  \"" + expectedFramework + "\"\n"), 1);
    EXPECT_EQ(log.LevelOf("*Info: ProcessLauncher user arg  =  \"" + userArgs + "\"\n"), 1);
}

// The host process keeps the exit status of its own children.
TEST(LocalStart, ChildSignalDispositionIsLeftAlone)
{
    struct sigaction before;
    // A null new action only reads the current SIGCHLD disposition.
    sigaction(SIGCHLD, nullptr, &before);
    ASSERT_NE(before.sa_handler, SIG_IGN);
    TempDir dir;
    std::string out = dir.Sub("o") + "/child.txt";
    setenv("KC_BATCH_CHILD_OUT", out.c_str(), 1);
    int pid = -1;
    int rc = KestroCOMLocalEngineStart::LaunchLocalProcess(pid, BinDir() + "/kc_batch_child", "KestroCOM{}", "");
    unsetenv("KC_BATCH_CHILD_OUT");
    ASSERT_EQ(rc, 0);
    ASSERT_TRUE(WaitForFile(out));
    struct sigaction after;
    sigaction(SIGCHLD, nullptr, &after);
    EXPECT_NE(after.sa_handler, SIG_IGN);
    // With SIGCHLD ignored, children would be reaped automatically and this exit status of 3 could
    // not be read.
    EXPECT_EQ(RunProgram({"/bin/sh", "-c", "exit 3"}), 3);
}

TEST(LocalStart, MissingExecutableGivesRefusal)
{
    // Starting at 5 shows that a failed launch sets pid to -1.
    int pid = 5;
    EXPECT_EQ(KestroCOMLocalEngineStart::LaunchLocalProcess(pid, "/nonexistent/kc_engine", "", ""), -17);
    EXPECT_EQ(pid, -1);
}

}  // namespace
