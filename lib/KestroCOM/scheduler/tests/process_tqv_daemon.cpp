// The scheduler adapter as the test launch daemon hosts it behind interface 2:
// the scheduler's code comes back as the status, the call's own result
// stays the transport's.
#include <gtest/gtest.h>

#include "TqvDaemonSupport.h"

namespace {

using kctqv::TqvDaemon;

TEST_F(TqvDaemon, HostedAdapterReportsItsCodesAsTheStatus)
{
    StartDaemonAndConnect();
    int status = 0;
    AString error;
    ASSERT_EQ(0, adapter->InitializeScheduler(status, error, "kcnothere"));
    EXPECT_EQ(-3, status);
    // Both candidates were tried in "schedulers" beside the daemon.
    EXPECT_EQ("Scheduler proxy library '" + kcrt::BinDir() + "schedulers/libkcnothere_scheduler_64.so' not found",
              error);
    bool supports = true;
    error.clear();
    EXPECT_EQ(0, adapter->SupportsDependentJobs(status, error, supports));
    EXPECT_EQ(-1, status);
    EXPECT_EQ("No scheduler proxy library loaded", error);
}

TEST_F(TqvDaemon, ServiceModeSwitchMakesEveryLaterInitialisationFail)
{
    StartDaemonAndConnect({"-servicemode"});
    int status = -1;
    AString error;
    ASSERT_EQ(0, adapter->InitializeSchedulerAsUser(status, error, "tqv", EmptyUser()));
    EXPECT_EQ(0, status);
    for (const char* name : {"tqv", "TQV", "other"}) {
        SCOPED_TRACE(name);
        error.clear();
        ASSERT_EQ(0, adapter->InitializeScheduler(status, error, name));
        EXPECT_EQ(-6, status);
        EXPECT_EQ("Scheduler adapter already initialized. Restart DurivoDUVService to initialize it again.", error);
    }
}

}  // namespace
