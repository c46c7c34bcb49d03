#pragma once
// A test that talks to the test launch daemon's scheduler adapter
// (interface 2) on loopback, with the submission-user settings of the job
// tests in this process and, through its environment, in the daemon.
#include <gtest/gtest.h>

#include <vector>

#include "../../tests/LaunchTestSupport.h"
#include "JobTestSupport.h"

namespace kcjobtest {

class SchedulerDaemonTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        ASSERT_FALSE(scratch.path.empty());
        SetJobUserSettings();
        setenv("RADARIRO_COM_PROXY_TIMEOUT_SECONDS", "15", 1);
        port = kclaunch::FreePort();
        ASSERT_GT(port, 0);
    }
    void TearDown() override
    {
        if (unknown)
            KestroCOM::ReleaseInstance(unknown);
        KestroCOM::CoFinalize();
    }
    // Starts the daemon (it takes this process's environment as it is now)
    // with its switches and connects to its scheduler adapter.
    void StartDaemonAndConnect(std::vector<AString> const& options = {}, AString const& program = "kc_test_daemon")
    {
        ASSERT_TRUE(daemon.Start(scratch.path, "127.0.0.1", port, options, program));
        const int r = kclaunch::StartClient(scratch.path, port);
        ASSERT_TRUE(r == 0 || r == -30) << r;
        ASSERT_EQ(0, kclaunch::ConnectSchedulerAdapter("127.0.0.1", unknown, adapter));
    }

    kclaunch::ScratchDir scratch;
    kclaunch::TestDaemon daemon;
    int port = 0;
    IKestroCOMUnknown* unknown = nullptr;
    IKestroCOMSchedulerAdapter* adapter = nullptr;
};

}  // namespace kcjobtest
