#pragma once
// A test connected to the test launch daemon's scheduler adapter
// (interface 2) on loopback, with the job blocks the built-in scheduler reads.
#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

#include "../../jobs/tests/JobTestSupport.h"
#include "../../tests/LaunchTestSupport.h"
#include "KestroCOMDaemonInterfaces.h"
#include "KestroCOMHelper.h"
#include "TqvJobSupport.h"

namespace kctqv {

using namespace GenericScheduler;

class TqvDaemon : public ::testing::Test {
protected:
    void SetUp() override
    {
        ASSERT_FALSE(scratch.path.empty());
        kcjobtest::SetJobUserSettings();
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
    // Starts the daemon (with this process's environment as it is now) and
    // connects to its scheduler adapter.
    void StartDaemonAndConnect(std::vector<AString> const& options = {}, AString const& program = "kc_test_daemon")
    {
        ASSERT_TRUE(daemon.Start(scratch.path, "127.0.0.1", port, options, program));
        const int r = kclaunch::StartClient(scratch.path, port);
        ASSERT_TRUE(r == 0 || r == -30) << r;
        ASSERT_EQ(0, kclaunch::ConnectSchedulerAdapter("127.0.0.1", unknown, adapter));
    }
    static io::CBlock EmptyUser()
    {
        io::CBlock b("JobSubmissionUser");
        EXPECT_EQ(0, JobSubmissionUser().Write(b));
        return b;
    }
    void InitTqv()
    {
        int status = -1;
        AString error;
        ASSERT_EQ(0, adapter->InitializeScheduler(status, error, "TQV"));
        ASSERT_EQ(0, status) << error;
    }
    // Submits; the status, with the job id in `jobId` and the text in `error`.
    int Submit(JobBlocks const& job, AString& jobId, AString& error)
    {
        int status = 1234;
        EXPECT_EQ(0, adapter->SubmitJobEx(status, error, jobId, job[0], job[1], job[2], job[3], job[4], job[5],
                                          job[6]));
        return status;
    }

    kclaunch::ScratchDir scratch;
    kclaunch::TestDaemon daemon;
    int port = 0;
    IKestroCOMUnknown* unknown = nullptr;
    IKestroCOMSchedulerAdapter* adapter = nullptr;
};

}  // namespace kctqv
