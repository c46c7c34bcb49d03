#pragma once
// Tests that need a process of their own: what a process makes once (its
// configuration manager, a setting read at first use, a runtime started
// once) must be fresh for them, whatever the tests before them in the same
// program left. Their bodies run in this test program started anew for the
// one test; fork alone would copy the state they must not see. A failure in
// the child fails the test, and the child's failure messages appear in the
// test's output.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <functional>
#include <string>

namespace kctest {

// In the child: the current test's failures on standard error (gtest prints
// nothing of a death-test child), and its exit status.
[[noreturn]] inline void ExitWithTestResult()
{
    const ::testing::TestResult* result = ::testing::UnitTest::GetInstance()->current_test_info()->result();
    for (int i = 0; i < result->total_part_count(); ++i) {
        const ::testing::TestPartResult& part = result->GetTestPartResult(i);
        if (part.failed())
            std::fprintf(stderr, "%s:%d: Failure\n%s\n", part.file_name() ? part.file_name() : "unknown",
                         part.line_number(), part.message());
    }
    std::exit(::testing::Test::HasFailure() ? 1 : 0);
}

// Runs `body` in a process of its own and waits for it.
inline void InOwnProcess(const std::function<void()>& body)
{
    const std::string style = GTEST_FLAG_GET(death_test_style);
    GTEST_FLAG_SET(death_test_style, "threadsafe");  // a new program, not a copy of this one
    EXPECT_EXIT(
        {
            body();
            ExitWithTestResult();
        },
        ::testing::ExitedWithCode(0), "");
    GTEST_FLAG_SET(death_test_style, style);
}

// A fixture whose tests each run in a process of their own: SetUpProcess,
// the body handed to InOwnProcess and TearDownProcess run in the child, as
// SetUp, the test and TearDown would; the parent only waits.
class OwnProcessTest : public ::testing::Test {
protected:
    virtual void SetUpProcess() {}
    virtual void TearDownProcess() {}
    void InOwnProcess(const std::function<void()>& body)
    {
        kctest::InOwnProcess([&] {
            SetUpProcess();
            if (!HasFatalFailure())
                body();
            TearDownProcess();
            // The child ends here and gtest never returns to this test:
            // the fixture's members (scratch folders, say) end now.
            this->~OwnProcessTest();
            ExitWithTestResult();
        });
    }
};

}  // namespace kctest
