// GetFile keeps several chunk reads under way, and both ends read their
// source file ahead of the sends: a source file that changes size while it
// is read must still fail cleanly, with every read answered, no target left
// behind and the object ready for the next transfer.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <functional>

#include "FileXferTestService.h"  // registered by process_filexfer.cpp
#include "KestroCOMChunkReader.h"
#include "FileXferTestSupport.h"
#include "KestroCOMHelper.h"
#include "KestroCOMProxyBase.h"
#include "RuntimeTestSupport.h"

namespace {

using kcxfer::Exists;
using kcxfer::SameBytes;
using kcxfer::TempDir;

constexpr int kChunk = KestroCOM::kDefaultFileXferChunkSize;

class FileXferReadAheadTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        kcrt::SetUpRuntimeProcess();
        const int r = KestroCOM::CoInitialize();
        ASSERT_TRUE(r == 0 || r == -30) << r;
        ASSERT_EQ(0, KestroCOM::CoCreateInstance(&unk, KestroAuthInfo(), kFileXferTestInterfaceID,
                                                 KC_FILEXFER_TEST_FACTORY_NAME, "", "kc_filexfer_engine", "1", "",
                                                 100, ""));
        ASSERT_TRUE(unk->GetInterfaceForEdit(&xfer));
        ASSERT_NE(nullptr, xfer->FindProxyBase());
        ASSERT_FALSE(dir.Path().empty());
    }
    void TearDown() override
    {
        if (unk) {
            EXPECT_EQ(0, KestroCOM::ReleaseInstance(unk));
        }
        for (auto const& l : launcher->GetLaunched())
            EXPECT_EQ(0, kcrt::WaitExit(l.handle, 15000));
        EXPECT_EQ(0, KestroCOM::CoFinalize());
    }
    int Get(const std::string& remote, const std::string& local, IKestroCOMFileXferCallback* cb = nullptr)
    {
        return KestroCOM::GetFile(unk, cb, remote, local, kKestroCOMAccessMode_WRITE, true, false);
    }

    kcrt::TestLauncherScope launcher;
    IKestroCOMUnknown* unk = nullptr;
    KestroCOMFileXferProxy* xfer = nullptr;
    TempDir dir;
};

// Appends `bytes` bytes to the file at `path`.
void Grow(const std::string& path, size_t bytes)
{
    FILE* f = std::fopen(path.c_str(), "ab");
    ASSERT_NE(nullptr, f);
    const std::string more(bytes, 'g');
    EXPECT_EQ(more.size(), std::fwrite(more.data(), 1, more.size(), f));
    EXPECT_EQ(0, std::fclose(f));
}

// Runs `change` at the first progress report, i.e. while reads are under way.
struct ChangeOnce : IKestroCOMFileXferCallback {
    explicit ChangeOnce(std::function<void()> f) : change(std::move(f)) {}
    int OnProgress(double, double) override
    {
        if (!done) {
            done = true;
            change();
        }
        return 0;
    }
    std::function<void()> change;
    bool done = false;
};

TEST_F(FileXferReadAheadTest, SourceChangingSizeMidReadFailsAndLeavesEveryReadAnswered)
{
    const std::string src = dir / "src", local = dir / "local";
    // Several read windows long, so that the change comes while reads are
    // still to be sent.
    const uint64_t chunks = 3 * KestroCOMFileXferProxy::ReadsInFlight(kChunk);
    struct Case {
        const char* name;
        uint64_t size;
        std::function<void()> change;
    };
    const Case cases[] = {
        // Grows past the announced size: the extra bytes are read too.
        {"grows", chunks * kChunk + 17,
         [&] { Grow(src, 5 * kChunk); }},
        // Shrinks below it: the end comes while reads are still outstanding.
        {"shrinks", chunks * kChunk, [&] { ASSERT_EQ(0, truncate(src.c_str(), 2 * kChunk + 5)); }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ASSERT_TRUE(kcxfer::WriteRandomFile(src, c.size, 5));
        ChangeOnce changer(c.change);
        EXPECT_EQ(KestroCOM::kErrRemoteFile, Get(src, local, &changer));
        EXPECT_TRUE(changer.done);
        EXPECT_FALSE(Exists(local));
        EXPECT_EQ(0u, xfer->FindProxyBase()->GetOutstandingCallCount());
        // The next transfer on the same object is whole.
        EXPECT_EQ(0, Get(src, local));
        EXPECT_TRUE(SameBytes(src, local));
        ASSERT_EQ(0, unlink(local.c_str()));
    }
}

TEST_F(FileXferReadAheadTest, SizesAroundTheReadWindowArriveWhole)
{
    // Around multiples of the chunk and of the reads kept under way.
    const uint64_t window = KestroCOMFileXferProxy::ReadsInFlight(kChunk) * static_cast<uint64_t>(kChunk);
    for (uint64_t size : {uint64_t(1), uint64_t(kChunk), window - 1, window, window + 1, 3 * window + kChunk}) {
        SCOPED_TRACE(size);
        const std::string src = dir / "src", local = dir / "local";
        ASSERT_TRUE(kcxfer::WriteRandomFile(src, size, size));
        EXPECT_EQ(0, Get(src, local));
        EXPECT_TRUE(SameBytes(src, local));
        EXPECT_EQ(0u, xfer->FindProxyBase()->GetOutstandingCallCount());
        ASSERT_EQ(0, unlink(local.c_str()));
    }
}

TEST_F(FileXferReadAheadTest, PutSourceChangingSizeMidReadIsALocalFailureAndNeverPadded)
{
    const std::string src = dir / "src", fresh = dir / "fresh", kept = dir / "kept";
    // Longer than what the reader holds ahead, so that the change comes
    // while chunks are still to be read.
    const uint64_t chunks = 4 * KestroCOM::KestroCOMChunkReader::DepthFor(kChunk);
    struct Case {
        const char* name;
        std::function<void()> change;
    };
    const Case cases[] = {
        {"grows",
         [&] { Grow(src, 3 * kChunk); }},
        {"shrinks", [&] { ASSERT_EQ(0, truncate(src.c_str(), 2 * kChunk + 5)); }},
        {"emptied", [&] { ASSERT_EQ(0, truncate(src.c_str(), 0)); }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ASSERT_TRUE(kcxfer::WriteText(kept, "old target"));
        for (const std::string& target : {fresh, kept}) {
            SCOPED_TRACE(target);
            ASSERT_TRUE(kcxfer::WriteRandomFile(src, chunks * kChunk + 17, 9));
            ChangeOnce changer(c.change);
            EXPECT_EQ(KestroCOM::kErrLocalFile,
                      KestroCOM::PutFile(unk, &changer, src, target, kKestroCOMAccessMode_WRITE, true, false));
            EXPECT_TRUE(changer.done);
        }
        EXPECT_FALSE(Exists(fresh));
        EXPECT_EQ("old target", kcxfer::ReadText(kept));
        EXPECT_EQ(0u, xfer->FindProxyBase()->GetOutstandingCallCount());
        // The next transfer on the same object is whole.
        EXPECT_EQ(0, KestroCOM::PutFile(unk, nullptr, src, fresh, kKestroCOMAccessMode_WRITE, true, false));
        EXPECT_TRUE(SameBytes(src, fresh));
        ASSERT_EQ(0, unlink(fresh.c_str()));
    }
}

TEST_F(FileXferReadAheadTest, SizesAroundTheFileReadAheadArriveWholeBothWays)
{
    // Around multiples of the chunk and of what the readers hold ahead.
    const uint64_t ahead = KestroCOM::KestroCOMChunkReader::DepthFor(kChunk) * static_cast<uint64_t>(kChunk);
    for (uint64_t size : {uint64_t(kChunk - 1), ahead - 1, ahead, ahead + 1, 2 * ahead, 5 * ahead + 3}) {
        SCOPED_TRACE(size);
        const std::string src = dir / "src", remote = dir / "remote", back = dir / "back";
        ASSERT_TRUE(kcxfer::WriteRandomFile(src, size, size + 7));
        EXPECT_EQ(0, KestroCOM::PutFile(unk, nullptr, src, remote, kKestroCOMAccessMode_WRITE, true, false));
        EXPECT_TRUE(SameBytes(src, remote));
        EXPECT_EQ(0, Get(remote, back));
        EXPECT_TRUE(SameBytes(src, back));
        EXPECT_EQ(0u, xfer->FindProxyBase()->GetOutstandingCallCount());
    }
}

} // namespace
