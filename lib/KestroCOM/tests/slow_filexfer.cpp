// A 1 GB file both ways: the contents arrive whole and the engine's memory
// stays bounded, because the sender waits for the stub every few megabytes
// instead of piling one-way chunks up in the engine's queue.
#include <gtest/gtest.h>

#include "../../../tests/TestSupport.h"
#include "FileXferTestService.inc"
#include "FileXferTestSupport.h"
#include "RuntimeTestSupport.h"

namespace {

TEST(FileXferSlowTest, GigabyteBothWaysKeepsEngineMemoryBounded)
{
    if (!kMemoryIsMeasurable)
        GTEST_SKIP() << "engine memory is measured in the build without sanitizers";
    kcrt::SetUpRuntimeProcess();
    const int started = KestroCOM::CoInitialize();
    ASSERT_TRUE(started == 0 || started == -30) << started;
    kcrt::TestLauncherScope launcher;
    IKestroCOMUnknown* unk = nullptr;
    ASSERT_EQ(0, KestroCOM::CoCreateInstance(&unk, KestroAuthInfo(), kFileXferTestInterfaceID,
                                             KC_FILEXFER_TEST_FACTORY_NAME, "", "kc_filexfer_engine", "1", "", 100,
                                             ""));
    IFileXferTestService* service = nullptr;
    ASSERT_TRUE(unk->GetInterfaceForEdit(&service));
    int pid = 0;
    ASSERT_EQ(0, service->GetPid(pid));

    kcxfer::TempDir dir;
    const std::string src = dir / "gig", remote = dir / "gig.remote", back = dir / "gig.back";
    ASSERT_TRUE(kcxfer::WriteRandomFile(src, 1000ull * 1000 * 1000, 77));
    const long before = kcxfer::PeakRssKiB(pid);
    ASSERT_GT(before, 0);

    // The largest chunks make the largest messages.
    ASSERT_EQ(0, KestroCOM::SetFileXferChunkSize(unk, KestroCOM::kDefaultMaxFileXferChunkSize));
    EXPECT_EQ(0, KestroCOM::PutFile(unk, nullptr, src, remote, kKestroCOMAccessMode_WRITE, true, false));
    const long afterPut = kcxfer::PeakRssKiB(pid);
    EXPECT_TRUE(kcxfer::SameBytes(src, remote));
    unlink(src.c_str());
    EXPECT_EQ(0, KestroCOM::GetFile(unk, nullptr, remote, back, kKestroCOMAccessMode_WRITE, true, false));
    const long afterGet = kcxfer::PeakRssKiB(pid);
    EXPECT_TRUE(kcxfer::SameBytes(remote, back));

    // 64 MB and a few chunks, whatever the file's size.
    const long boundKiB = 64 * 1024 + 4 * KestroCOM::kDefaultMaxFileXferChunkSize / 1024;
    EXPECT_LT(afterPut, boundKiB);
    EXPECT_LT(afterGet, boundKiB);
    printf("engine peak RSS: start %ld KiB, after 1 GB put %ld KiB, after 1 GB get %ld KiB (bound %ld KiB)\n",
           before, afterPut, afterGet, boundKiB);

    EXPECT_EQ(0, KestroCOM::ReleaseInstance(unk));
    for (auto const& l : launcher->GetLaunched())
        EXPECT_EQ(0, kcrt::WaitExit(l.handle, 15000));
    EXPECT_EQ(0, KestroCOM::CoFinalize());
}

} // namespace
