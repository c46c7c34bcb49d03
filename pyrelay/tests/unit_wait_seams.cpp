// The waits a test may shorten: a value the channel cannot take is refused
// and the wait before stays.
#include <gtest/gtest.h>

#include <climits>

#include "GRPCRemoteScriptObj.h"

namespace {

using G = GRPCRemoteScriptObj;

// A seconds value and whether the setters must accept it.
struct SeamCase {
    int seconds;
    bool taken;
};

// 2,147,483 s is the last whose milliseconds fit an int.
const SeamCase kCases[] = {{1, true},        {2, true},         {2147483, true}, {0, false},
                           {-1, false},      {INT_MIN, false},  {2147484, false}, {INT_MAX, false}};

class WaitSeams : public ::testing::Test {
protected:
    // Puts the shipped constants back, so no test's values reach the next one.
    void TearDown() override
    {
        G::SetConnectTimeoutSeconds(G::kConnectTimeoutSeconds);
        G::SetKeepaliveSeconds(G::kKeepaliveSeconds, G::kKeepaliveTimeoutSeconds);
    }
};

TEST_F(WaitSeams, ShippedValuesAreTheDefaults)
{
    // The shipped waits: 360 s to connect, a 600 s keepalive interval and a 20 s keepalive
    // timeout.
    EXPECT_EQ(G::ConnectTimeoutSeconds(), 360);
    EXPECT_EQ(G::KeepaliveSeconds(), 600);
    EXPECT_EQ(G::KeepaliveTimeoutSeconds(), 20);
}

TEST_F(WaitSeams, ConnectTimeoutTakesOnlyWhatItCanWaitFor)
{
    for (const SeamCase& c : kCases) {
        // Each case starts from 7, so a refused value can be seen leaving 7 in place.
        ASSERT_TRUE(G::SetConnectTimeoutSeconds(7));
        EXPECT_EQ(G::SetConnectTimeoutSeconds(c.seconds), c.taken) << c.seconds;
        EXPECT_EQ(G::ConnectTimeoutSeconds(), c.taken ? c.seconds : 7) << c.seconds;
    }
}

TEST_F(WaitSeams, KeepaliveTakesBothOrNeither)
{
    for (const SeamCase& c : kCases) {
        for (bool asInterval : {true, false}) {
            ASSERT_TRUE(G::SetKeepaliveSeconds(7, 8));
            // The case value goes in the interval slot, then in the timeout slot, with 5 in the
            // other; refusing either value must leave both at 7 and 8.
            const int interval = asInterval ? c.seconds : 5;
            const int timeout = asInterval ? 5 : c.seconds;
            EXPECT_EQ(G::SetKeepaliveSeconds(interval, timeout), c.taken) << interval << " " << timeout;
            EXPECT_EQ(G::KeepaliveSeconds(), c.taken ? interval : 7) << interval << " " << timeout;
            EXPECT_EQ(G::KeepaliveTimeoutSeconds(), c.taken ? timeout : 8) << interval << " " << timeout;
        }
    }
}

}  // namespace
