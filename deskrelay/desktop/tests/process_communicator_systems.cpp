// The communicator's answer to the desktop's request to create systems, in
// this process (its caller is the host-side GUI object), against the test
// desktop that it launches or finds.
#include <gtest/gtest.h>

#include <signal.h>
#include <unistd.h>

#include <fstream>

#include "../../../lib/KestroCOM/tests/LaunchTestSupport.h"
#include "../../../lib/KestroCOM/tests/RuntimeTestSupport.h"
#include "CDeskrelayApplication.h"
#include "CDesktopCommunicator.h"
#include "ConnectorTestSupport.h"
#include "DeskrelayAPI.h"
#include "IMessageManager.h"
#include "MessageManagerAccess.h"

namespace {

// Each test gets a scratch project and four variables that point the test desktop at its files. By
// default the behaviour file answers method 29 with four texts, "first" to "fourth", in out-values
// 1 to 4.
class CommunicatorSystemsTest : public ::testing::Test {
protected:
    // The process runs the runtime itself: the bridge only adds its
    // host-side objects. Both stay for the suites that follow.
    static void SetUpTestSuite() { ASSERT_NO_FATAL_FAILURE(drconn::StartBridge()); }
    void SetUp() override
    {
        project = scratch.File("a.tvex");
        std::ofstream(project) << "original\n";
        setenv("DR_DESKTOP_ARGV_FILE", scratch.File("argv").c_str(), 1);
        setenv("DR_DESKTOP_STOP", scratch.File("stop").c_str(), 1);
        setenv("DR_DESKTOP_BEHAVIOUR", scratch.File("behaviour").c_str(), 1);
        setenv("DR_DESKTOP_TRACE", scratch.File("trace").c_str(), 1);
        // The desktop reads this line for each request "1 29". The test looks for the texts in
        // `out[0]` and `out[3]`.
        std::ofstream(scratch.File("behaviour"))
            << "1 29 out=1:text:first out=2:text:second out=3:text:third out=4:text:fourth\n";
    }
    // Writing the stop file asks the test desktop to end. A desktop still alive 5 s later is
    // killed, so none outlives its test.
    void TearDown() override
    {
        std::ofstream(scratch.File("stop")) << "";
        std::ifstream in(scratch.File("argv.pid"));
        int pid = -1;
        // When no desktop was launched there is no pid file, the read fails, and nothing is waited
        // for or killed.
        if (in >> pid && !kclaunch::WaitGone(pid, 5000))
            kill(pid, SIGKILL);
        for (const char* name : {"DR_DESKTOP_ARGV_FILE", "DR_DESKTOP_STOP", "DR_DESKTOP_BEHAVIOUR",
                                 "DR_DESKTOP_TRACE", "DR_DESKTOP_EXCLUSIVITY"})
            unsetenv(name);
    }
    LaunchSystemInDesktopCmdDef Definition() const
    {
        return LaunchSystemInDesktopCmdDef(kcrt::BinDir() + "dr_test_desktop", project, false, false);
    }
    // Gives -1 when there is no queue at all, so a missing queue is not taken for an empty one.
    static int Queued()
    {
        IMessageHandlerBase* queue = GetMessageQueue();
        return queue ? queue->GetNumMessages() : -1;
    }

    kclaunch::ScratchDir scratch;
    AString project;
};

}  // namespace

TEST_F(CommunicatorSystemsTest, LaunchesOrAttachesInTheRequestedModeAndAnswersTheSystemsInterfaces)
{
    struct Case {
        const char* name;
        QBDefs::ExclusivityMode mode;
        bool ok, exclusive;
    };
    // In order: the first launches a desktop in extractor mode, the others
    // find it running.
    const Case cases[] = {
        {"launch in mode 1", QBDefs::kExclusivityExtractor, true, true},
        {"mode 1 again", QBDefs::kExclusivityExtractor, true, true},
        {"mode 0 is refused", QBDefs::kExclusivityShared, false, false},
    };
    // The test desktop is set to report extractor mode. A later shared-mode request meets a
    // desktop already in mode 1 and is refused.
    setenv("DR_DESKTOP_EXCLUSIVITY", "1", 1);
    const int queuedBefore = Queued();
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        AString out[4];
        // Starts opposite to the expected value, so a passing check proves that the call wrote it.
        bool exclusive = !c.exclusive;
        const bool ok = CDesktopCommunicator(project).OnCoCreateKestroSystemCOMInterfaces(
            Definition(), "Sys7", c.mode, out[0], out[1], out[2], out[3], exclusive);
        EXPECT_EQ(c.ok, ok);
        if (c.ok) {
            EXPECT_EQ(c.exclusive, exclusive);
            EXPECT_EQ("first", out[0]);
            EXPECT_EQ("fourth", out[3]);
        } else {
            EXPECT_EQ("", out[0]);
        }
        EXPECT_EQ(queuedBefore, Queued()) << "logged, never queued";
    }
    const std::vector<std::string> argv = kclaunch::ReadLines(scratch.File("argv"));
    // Only the first case launched a desktop, so the extractor flag is on one command line.
    EXPECT_EQ(1u, kclaunch::CountLines(argv, "-forceextractormode"));
    const std::vector<std::string> trace = kclaunch::ReadLines(scratch.File("trace"));
    EXPECT_EQ(1u, kclaunch::CountPrefix(trace, "1\t14\t")) << "one desktop launched";
    EXPECT_EQ(2u, kclaunch::CountPrefix(trace, "1\t29\t")) << "asked only when admitted";
    // The system name reaches the desktop only in the two admitted calls.
    EXPECT_EQ(2u, kclaunch::CountLines(trace, "Sys7"));
}

TEST_F(CommunicatorSystemsTest, AFailingLaunchOrQueryGivesFalse)
{
    // The desktop fails the query with result 5, so a launch that works still ends in false.
    std::ofstream(scratch.File("behaviour")) << "1 29 result=5\n";
    AString out[4];
    bool exclusive = false;
    EXPECT_FALSE(CDesktopCommunicator(project).OnCoCreateKestroSystemCOMInterfaces(
        Definition(), "Sys7", QBDefs::kExclusivityShared, out[0], out[1], out[2], out[3], exclusive));
    // A second project whose desktop executable does not exist. The launch itself fails.
    LaunchSystemInDesktopCmdDef missing = Definition();
    missing.GetQBSystemLocInfo().SetDesktopProductExeFullPath(scratch.File("no-such-desktop"));
    const AString other = scratch.File("b.tvex");
    missing.GetQBSystemLocInfo().SetDesktopProjectFullPath(other);
    EXPECT_FALSE(CDesktopCommunicator(other).OnCoCreateKestroSystemCOMInterfaces(
        missing, "Sys7", QBDefs::kExclusivityShared, out[0], out[1], out[2], out[3], exclusive));
    // The failed launch leaves no lock file beside project b.
    EXPECT_FALSE(access((other + ".lock").c_str(), F_OK) == 0);
}
