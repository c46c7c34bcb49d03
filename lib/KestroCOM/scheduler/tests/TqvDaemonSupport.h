#pragma once
// A test connected to the test launch daemon's scheduler adapter
// (interface 2) on loopback, with the job blocks the built-in scheduler reads.
#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

#include "../../jobs/tests/SchedulerDaemonTest.h"
#include "../../tests/LaunchTestSupport.h"
#include "KestroCOMDaemonInterfaces.h"
#include "KestroCOMHelper.h"
#include "TqvJobSupport.h"

namespace kctqv {

using namespace GenericScheduler;

class TqvDaemon : public kcjobtest::SchedulerDaemonTest {
protected:
    static io::CBlock EmptyUser()
    {
        io::CBlock b("JobSubmissionUser");
        EXPECT_EQ(0, JobSubmissionUser().Write(b));
        return b;
    }
    [[nodiscard]] ::testing::AssertionResult InitTqv()
    {
        int status = -1;
        AString error;
        const int r = adapter->InitializeScheduler(status, error, "TQV");
        if (r != 0 || status != 0)
            return ::testing::AssertionFailure() << "InitializeScheduler: " << r << ", status " << status << ": "
                                                 << error;
        return ::testing::AssertionSuccess();
    }
    // Submits; the status, with the job id in `jobId` and the text in `error`.
    int Submit(JobBlocks const& job, AString& jobId, AString& error)
    {
        int status = 1234;
        EXPECT_EQ(0, adapter->SubmitJobEx(status, error, jobId, job[0], job[1], job[2], job[3], job[4], job[5],
                                          job[6]));
        return status;
    }

};

}  // namespace kctqv
