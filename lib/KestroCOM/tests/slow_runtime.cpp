// The proxy time-out of framework connections: a stub that does not answer
// in time gives -13, and the proxy fails every later call at once.
#include <gtest/gtest.h>

#include <cstdlib>

#include "KestroCOMHelper.h"
#include "OwnProcess.h"
#include "RuntimeTestSupport.h"
#include "TestService.inc"

namespace {

TEST(RuntimeTimeoutTest, UnansweredFrameworkCallTimesOutThenFailsAtOnce)
{
    // The time-out is read once per process, at the first use: this test
    // needs a process of its own.
    kctest::InOwnProcess([&] {
        setenv("RADARIRO_COM_PROXY_TIMEOUT_SECONDS", "3", 1);  // held to the 10 s floor
        kcrt::SetUpRuntimeProcess();
        const int init = KestroCOM::CoInitialize();
        ASSERT_TRUE(init == 0 || init == -30);
        ASSERT_EQ(10000, KestroCOM::GetComProxyTimeoutMs());

        kcrt::Child server;
        ASSERT_TRUE(server.Start("kc_test_server"));
        io::CBlock reference;
        ASSERT_TRUE(reference.Unpack(server.ReadLine()));
        IKestroCOMUnknown* unk = nullptr;
        ASSERT_EQ(0, KestroCOMHelper::GetCOMHelper()->CoConnectToInstance(&unk, kTestServiceInterfaceID,
                                                                           KC_TEST_FACTORY_NAME, reference, true));
        ITestService* service = nullptr;
        ASSERT_TRUE(unk->GetInterfaceForEdit(&service));
        ASSERT_EQ(0, unk->AddRef());
        AString out;
        ASSERT_EQ(0, service->Echo("quick", out));

        // The stub sleeps a minute: a call that is not cut off at the 10 s
        // time-out waits for it (or for the 60 s default), far above 20 s.
        auto start = std::chrono::steady_clock::now();
        EXPECT_EQ(KestroCOM::kErrTimeout, service->Sleep(60000));
        const auto waited = std::chrono::steady_clock::now() - start;
        EXPECT_GE(waited, std::chrono::milliseconds(9900));
        EXPECT_LT(waited, std::chrono::seconds(20));

        // At once: a later call that waited would sit out the 10 s time-out
        // again; a loaded sanitizer build fails two calls far below 5 s.
        start = std::chrono::steady_clock::now();
        EXPECT_EQ(KestroCOM::kErrTransport, service->Echo("later", out));
        int sum = 0;
        EXPECT_EQ(KestroCOM::kErrTransport, service->Add(1, 2, sum));
        EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(5));

        EXPECT_EQ(0, KestroCOM::ReleaseInstance(unk));
        server.Kill();
        EXPECT_EQ(0, KestroCOM::CoFinalize());
    });
}

} // namespace
