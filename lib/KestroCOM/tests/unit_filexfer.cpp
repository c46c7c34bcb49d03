// How many chunk reads a GetFile keeps under way for a chunk size.
#include <gtest/gtest.h>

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

}  // namespace
