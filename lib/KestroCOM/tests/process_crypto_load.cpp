// The crypto library is loaded by the first encryption call, not at start:
// an engine that never encrypts never maps it. Nor does it map libcrypt,
// which only a logon opens.
#include <gtest/gtest.h>
#include <unistd.h>

#include <fstream>

#include "RuntimeTestSupport.h"
#include "TestService.h"

namespace {

bool MapsLibrary(int pid, const char* name)
{
    std::ifstream maps("/proc/" + std::to_string(pid) + "/maps");
    std::string line;
    bool any = false;
    while (std::getline(maps, line)) {
        any = true;
        if (line.find(name) != std::string::npos)
            return true;
    }
    EXPECT_TRUE(any) << "no maps of " << pid;
    return false;
}

TEST(CryptoLoad, FirstDigestLoadsTheLibrary)
{
    int exitCode = -1;
    const auto lines = kcrt::RunProgram("kc_crypto_probe", {}, {}, exitCode);
    ASSERT_EQ(0, exitCode);
    ASSERT_EQ(1u, lines.size());
    EXPECT_EQ("0 1 900150983cd24fb0d6963f7d28e17f72", lines[0]);
}

TEST(CryptoLoad, EngineStartedByTheDefaultLauncherDoesNotMapIt)
{
    kcrt::SetUpRuntimeProcess();
    const int init = KestroCOM::CoInitialize();
    ASSERT_TRUE(init == 0 || init == -30) << init;
    IKestroCOMUnknown* unk = nullptr;
    ASSERT_EQ(0, KestroCOM::CoCreateInstance(&unk, KestroAuthInfo(), kTestServiceInterfaceID, KC_TEST_FACTORY_NAME,
                                             "", "kc_test_engine", "1", "", 100, ""));
    ITestService* service = nullptr;
    ASSERT_TRUE(unk->GetInterfaceForEdit(&service));
    int pid = 0;
    ASSERT_EQ(0, service->GetPid(pid));
    ASSERT_GT(pid, 0);
    ASSERT_NE(getpid(), pid);
    for (const char* library : {"libcrypto++", "libcrypt.so"})
        EXPECT_FALSE(MapsLibrary(pid, library)) << library;
    KestroCOM::ReleaseInstance(unk);
    KestroCOM::CoFinalize();
}

}  // namespace
