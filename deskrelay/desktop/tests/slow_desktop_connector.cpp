// The UI lock's real retry timing: a desktop that refuses every request.
#include <chrono>
#include <string>

#include "ConnectorTestSupport.h"
#include "DesktopInterfaceForQB_ap.h"

using drconn::ConnectorTest;
using drconn::LogCapture;

// Ten attempts 2 s apart, then the lock text after about 20 s; the desktop
// holds no lock afterwards.
TEST_F(ConnectorTest, LockRefusedAlwaysWithTheDefaultTiming)
{
    setenv("DR_DESKTOP_LOCK_REFUSE", "always", 1);
    StartDesktopWithLockFile();
    waits = CDesktopWaitSettings();
    LogCapture log;
    auto c = Make<CDesktopConnectorLocked>(project);
    AString error;
    const auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(nullptr, c->GetInterfaceForQB(error));
    const double took = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    EXPECT_EQ("Failed to lock interface\n", error);
    // Ten fit the 20 s as long as the answers take under 2 s in all; other
    // defaults are far off (a 1 s pause makes 20 attempts, a 3 s one 7).
    EXPECT_EQ(10u, Requests(2, 1));
    EXPECT_GE(took, 19.5);
    EXPECT_LT(took, 30.0);
    // The logged times are whole seconds from the first attempt: the pauses
    // before it, and one more when the answers took over a second in all.
    const std::string last = "Acquire Attempt# 9 failed. Total time(s) since initial attempt is ";
    EXPECT_EQ(1u, log.Count(last + "18") + log.Count(last + "19"));
    const std::string end = "10 Acquire Attempts failed. Giving up after waiting ";
    EXPECT_EQ(1u, log.Count(end + "20 seconds for desktop") + log.Count(end + "21 seconds for desktop"));
    EXPECT_EQ(0, LockCount());
}
