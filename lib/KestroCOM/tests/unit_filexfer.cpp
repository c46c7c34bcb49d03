// How many chunk reads a GetFile keeps under way for a chunk size, and the
// reader that reads a file ahead of its sender.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstring>
#include <string>
#include <thread>

#include "KestroCOMChunkReader.h"
#include "KestroCOMFileXfer.h"

namespace {

TEST(FileXferReadWindow, ChunksInFlightFollowTheByteWindowWithinBounds)
{
    struct Case {
        int chunk;
        size_t reads;
    } const cases[] = {
        {-1, 2},                                      // no sensible size: the least
        {0, 2},
        {1, 16},                                      // tiny chunks: capped
        {KestroCOM::kDefaultFileXferChunkSize, 16},   // 100,000: 41 fit, capped
        {262144, 16},                                 // exactly 16 fit
        {300000, 13},
        {KestroCOM::kDefaultMaxFileXferChunkSize, 4},  // 1,000,000
        {4 * 1024 * 1024, 2},                         // one fits: still two
        {INT32_MAX, 2},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.chunk);
        EXPECT_EQ(c.reads, KestroCOMFileXferProxy::ReadsInFlight(c.chunk));
    }
}


// ---------------------------------------------------------------- chunk reader

namespace chunkreader {

using KestroCOM::KestroCOMChunkReader;

// An in-memory source: hands out `bytes` in reads of at most the asked size,
// fails at read number `failAt` (0: never), and checks that the reader never
// runs more than its depth ahead of the consumer.
struct Source {
    std::string bytes;
    size_t failAt = 0;
    size_t depth = 0;
    std::atomic<size_t> nextCalls{0};  // counted before each Next
    std::atomic<size_t> reads{0};
    std::atomic<bool> overrun{false};
    std::atomic<bool> slow{false};
    size_t offset = 0;  // the reader's thread only

    KestroCOMChunkReader::ReadFn Fn()
    {
        return [this](char* buffer, size_t size, bool& error) -> size_t {
            const size_t n = ++reads;
            const size_t calls = nextCalls.load();
            // After k calls of Next, k - 1 chunks were given back at most.
            if (n > (calls > 0 ? calls - 1 : 0) + depth)
                overrun = true;
            if (slow)
                std::this_thread::sleep_for(std::chrono::milliseconds(1));
            if (failAt && n == failAt) {
                error = true;
                return size / 2;  // bytes before the failure: never handed out
            }
            const size_t take = std::min(size, bytes.size() - offset);
            memcpy(buffer, bytes.data() + offset, take);
            offset += take;
            return take;
        };
    }
};

std::string Pattern(size_t n)
{
    std::string s(n, '\0');
    for (size_t i = 0; i < n; ++i)
        s[i] = static_cast<char>((i * 131 + i / 7) & 0xff);
    return s;
}

TEST(FileXferChunkReader, ChunksComeInOrderWholeAndNeverFurtherAheadThanTheDepth)
{
    constexpr int kChunk = 1000;
    struct Case {
        size_t size;
        size_t depth;
        bool slowSource;
    } const cases[] = {
        {0, 2, false},                  // empty: the end at once
        {1, 2, false},
        {kChunk - 1, 2, false},
        {kChunk, 2, false},             // a whole chunk, then the empty end
        {kChunk + 1, 3, false},
        {10 * kChunk, 2, false},        // the ring wraps several times
        {10 * kChunk + 17, 8, false},
        {7 * kChunk + 3, 2, true},      // the consumer waits for the reader
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(::testing::Message() << c.size << " bytes, depth " << c.depth << (c.slowSource ? ", slow" : ""));
        Source src;
        src.bytes = Pattern(c.size);
        src.depth = c.depth;
        src.slow = c.slowSource;
        std::string got;
        size_t chunks = 0;
        {
            KestroCOMChunkReader reader(src.Fn(), kChunk, c.depth);
            for (;;) {
                ++src.nextCalls;
                const KestroCOMChunkReader::Chunk chunk = reader.Next();
                ASSERT_FALSE(chunk.error);
                ASSERT_LE(chunk.length, kChunk);
                if (chunk.length == 0)
                    break;
                got.append(chunk.data, static_cast<size_t>(chunk.length));
                ++chunks;
                // A slow consumer lets the reader fill every slot it may.
                if (!c.slowSource && chunks == 1)
                    std::this_thread::sleep_for(std::chrono::milliseconds(5));
            }
            // The end is sticky.
            ++src.nextCalls;
            EXPECT_EQ(0, reader.Next().length);
        }
        EXPECT_EQ(src.bytes, got);
        EXPECT_EQ((c.size + kChunk - 1) / kChunk, chunks);
        EXPECT_FALSE(src.overrun);
        // One read past the last byte finds the end; none after it.
        EXPECT_EQ(chunks + 1, src.reads.load());
    }
}

TEST(FileXferChunkReader, AFailedReadIsAnErrorNotAShortEnd)
{
    constexpr int kChunk = 512;
    for (size_t failAt : {size_t(1), size_t(2), size_t(5)}) {
        SCOPED_TRACE(failAt);
        Source src;
        src.bytes = Pattern(20 * kChunk);
        src.failAt = failAt;
        src.depth = 3;
        KestroCOMChunkReader reader(src.Fn(), kChunk, src.depth);
        size_t whole = 0;
        KestroCOMChunkReader::Chunk chunk;
        for (;;) {
            ++src.nextCalls;
            chunk = reader.Next();
            if (chunk.length == 0)
                break;
            EXPECT_EQ(kChunk, chunk.length);
            ++whole;
        }
        // Chunks before the failure come whole; the failed one brings no
        // bytes and says so, and so does every later call.
        EXPECT_EQ(failAt - 1, whole);
        EXPECT_TRUE(chunk.error);
        EXPECT_TRUE(reader.Next().error);
        EXPECT_EQ(failAt, src.reads.load());
    }
}

TEST(FileXferChunkReader, DestroyedEarlyStopsReadingWithoutWaitingForTheConsumer)
{
    // A transfer that stops leaves a full ring behind: the reader's thread
    // waits for a slot and must still end.
    for (size_t taken : {size_t(0), size_t(1), size_t(3)}) {
        SCOPED_TRACE(taken);
        Source src;
        src.bytes = Pattern(1000 * 64);
        src.depth = 2;
        {
            KestroCOMChunkReader reader(src.Fn(), 64, src.depth);
            for (size_t i = 0; i < taken; ++i) {
                ++src.nextCalls;
                EXPECT_EQ(64, reader.Next().length);
            }
        }
        EXPECT_FALSE(src.overrun);
        EXPECT_LE(src.reads.load(), taken + src.depth);
    }
}

TEST(FileXferChunkReader, DepthFollowsTheByteWindowWithinBounds)
{
    struct Case {
        int chunk;
        size_t depth;
    } const cases[] = {
        {-1, 2}, {0, 2}, {1, 8},
        {KestroCOM::kDefaultFileXferChunkSize, 8},      // 10 fit
        {262144, 4},
        {KestroCOM::kDefaultMaxFileXferChunkSize, 2},   // one fits: still two
        {INT32_MAX, 2},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.chunk);
        EXPECT_EQ(c.depth, KestroCOMChunkReader::DepthFor(c.chunk));
    }
}

} // namespace chunkreader

}  // namespace
