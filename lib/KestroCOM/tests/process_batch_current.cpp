// CreateBatchProcess for the current user with a real child.
#include <signal.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <string>

#include "BatchTestSupport.h"
#include "TestSupport.h"
#include "KestroCOMBatchProcess.h"
#include "KestroCOMLocalEngineStart.h"

using namespace batchtest;

namespace {

// The child writes a record to the path named by KC_BATCH_CHILD_OUT. The test checks three things
// in that record: the child runs under our effective uid, exactly three descriptors are open in
// it, and the quoted argument "\"a b\"" arrives as the single argument "a b".
TEST(BatchCurrentUser, StartsChildAsOwnUserWithOnlyStandardDescriptors)
{
    TempDir dir;
    std::string out = dir.Sub("o") + "/child.txt";
    // Set before the call so the child inherits it. It is unset right after, so later tests do not
    // see it.
    setenv("KC_BATCH_CHILD_OUT", out.c_str(), 1);
    // A descriptor of ours that must not reach the child.
    int leak = dup(1);
    AString exe = BinDir() + "/kc_batch_child";
    AString args[3] = {exe, "\"a b\"", "c"};
    // Preset to a value the call cannot return, so a positive pid proves the call wrote it.
    int pid = -5;
    int rc = KestroCOMBatchProcess::CreateBatchProcess(2, exe, args, 3, pid, KestroCOM::GetCurrentUserName(), "",
                                                       "", false, "", -1, -1, -1, 0, true, int(geteuid()));
    close(leak);
    unsetenv("KC_BATCH_CHILD_OUT");
    ASSERT_EQ(rc, 0);
    EXPECT_GT(pid, 0);
    ASSERT_TRUE(WaitForFile(out));
    std::string text = ReadFile(out);
    auto rec = ParseRecord(text);
    EXPECT_EQ(Value(rec, "uid"), std::to_string(geteuid()));
    EXPECT_EQ(Value(rec, "fds"), "3");
    auto argv = ChildArgv(text);
    ASSERT_EQ(argv.size(), 3u);
    EXPECT_EQ(argv[1], "a b");
    EXPECT_EQ(argv[2], "c");
}

TEST(BatchCurrentUser, FailedCreationIsReportedAsRefusal)
{
    LogCapture log;
    int old = my_kes_debug_data.GetLevel();
    // Raised to level 1 so the error line is captured at the level LevelOf expects. The old level
    // is restored straight after the call.
    my_kes_debug_data.SetLevel(1);
    AString exe = "/nonexistent/kc_batch_missing";
    AString args[1] = {exe};
    // Preset so the check below proves the failed call resets pid to -1.
    int pid = 99;
    int rc = KestroCOMBatchProcess::CreateBatchProcess(2, exe, args, 1, pid, KestroCOM::GetCurrentUserName(), "",
                                                       "", false, "", -1, -1, -1, 0, true, int(geteuid()));
    my_kes_debug_data.SetLevel(old);
    // The same code the unverified type-2 rows in the logon tests expect.
    EXPECT_EQ(rc, -17);
    EXPECT_EQ(pid, -1);
    EXPECT_EQ(log.LevelOf("*Error: KestroCOM:KestroCOMBatchProcess, Process creation failed.\n"), 1);
}

}  // namespace
