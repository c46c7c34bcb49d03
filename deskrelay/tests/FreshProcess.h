#pragma once
// A test that needs what other suites of its program change for good (the
// bridge, started once per process) runs again in a process of its own.
#include <gtest/gtest.h>

#include <cstdlib>
#include <unistd.h>

#include "../../lib/KestroCOM/tests/RuntimeTestSupport.h"

namespace drtest {

// Whether this process was started to run one test on its own.
inline bool InFreshProcess()
{
    return std::getenv("DR_TEST_FRESH_PROCESS") != nullptr;
}

// Runs the current test again in a process of its own (this program with
// only that test), for a test that needs what other suites of the program
// change for good (the bridge started once per process, say). False, with
// the child's output as the failure, when it did not pass.
inline bool PassesInFreshProcess()
{
    const ::testing::TestInfo* test = ::testing::UnitTest::GetInstance()->current_test_info();
    char self[4096];
    const ssize_t n = readlink("/proc/self/exe", self, sizeof self - 1);
    if (!test || n <= 0)
        return false;
    self[n] = '\0';
    int exitCode = -1;
    const std::vector<std::string> out =
        kcrt::RunProgram(self, {AString("--gtest_filter=") + test->test_suite_name() + "." + test->name()},
                         {"DR_TEST_FRESH_PROCESS=1"}, exitCode);
    if (exitCode == 0)
        return true;
    std::string all;
    for (const std::string& l : out)
        all += l + "\n";
    ADD_FAILURE() << "in a process of its own (exit " << exitCode << "):\n" << all;
    return false;
}

}  // namespace drtest
