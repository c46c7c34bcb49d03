/*
 * Checks that ProcessStats comes back intact through Pack and Unpack, with text holding spaces, a
 * colon and brackets. Also checks that reading a block that lacks keys keeps those fields at their
 * earlier values.
 */
#include <gtest/gtest.h>

#include "ProcessStats.h"

TEST(ProcessStats, RoundTripsThroughPackedText)
{
    ProcessStats s;
    s.m_Pid = 4242;
    s.m_Name = "engine: solver [1]";
    s.m_Path = "/opt/suite/bin/engine";
    s.m_UserName = "alice";
    s.m_StartTime = "2026-12-14 08:00:00";
    AString text = s.Pack(std::ios_base::scientific, 16);

    ProcessStats r;
    ASSERT_TRUE(r.Unpack(text)) << text;
    EXPECT_EQ(r.m_Pid, 4242);
    EXPECT_EQ(r.m_Name, s.m_Name);
    EXPECT_EQ(r.m_Path, s.m_Path);
    EXPECT_EQ(r.m_UserName, s.m_UserName);
    EXPECT_EQ(r.m_StartTime, s.m_StartTime);
}

TEST(ProcessStats, MissingKeysKeepValuesAndReadCleanly)
{
    io::CBlock b("ProcessStats");
    b.AddText("uname", "bob");
    ProcessStats r;
    r.m_Pid = 7;
    r.m_Path = "keep";
    // The "uname" key fills m_UserName, and the missing pid and path keys still give kNoError.
    EXPECT_EQ(r.DoDataExchange(b, true), io::kNoError);
    EXPECT_EQ(r.m_Pid, 7);
    EXPECT_EQ(r.m_Path, "keep");
    EXPECT_EQ(r.m_UserName, "bob");
}
