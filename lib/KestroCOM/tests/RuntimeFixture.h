#pragma once
// The fixture of tests whose process is a runtime client: the runtime is
// started for each test and must shut down cleanly after it.
#include <gtest/gtest.h>

#include "KestroCOM.h"
#include "RuntimeTestSupport.h"

namespace kcrt {

class RuntimeClientTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        SetUpRuntimeProcess();
        const int r = KestroCOM::CoInitialize();
        ASSERT_TRUE(r == 0 || r == -30) << r;  // -30: started already
    }
    void TearDown() override { EXPECT_EQ(0, KestroCOM::CoFinalize()); }
};

}  // namespace kcrt
