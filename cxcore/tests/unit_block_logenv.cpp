#include "cxcore/Block.h"
#include "cxcore/Log.h"

#include <gtest/gtest.h>

#include <cstdlib>

TEST(BlockLogEnv, ForwardsOnlyLoggingVariables)
{
    setenv("VUZURO_DEZED_EVO_THREAD_ID", "1", 1);
    unsetenv("VUZURO_DEZED_EVO_TIMESTAMP");
    io::CBlock env("EnvBlock");
    int n = kes_debug_data::GetEnvVarsForRemoteProcesses(env);
    EXPECT_GE(n, 1);
    EXPECT_EQ(env.GetText("VUZURO_DEZED_EVO_THREAD_ID"), "1");
    EXPECT_EQ(env.FindValue("VUZURO_DEZED_EVO_TIMESTAMP"), nullptr);
    // Calling twice does not duplicate entries.
    kes_debug_data::GetEnvVarsForRemoteProcesses(env);
    EXPECT_EQ(static_cast<int>(env.Size()), n);

    // The block crosses a process boundary as packed text.
    io::CBlock remote;
    ASSERT_TRUE(remote.Unpack(env.Pack(std::ios_base::scientific, 16)));
    remote.SetText("VUZURO_DEZED_EVO_TIMESTAMP", "1");
    remote.SetText("LD_PRELOAD_BLOCK_TEST", "/evil.so");
    unsetenv("LD_PRELOAD_BLOCK_TEST");
    kes_debug_data::SetEnvVarsForRemoteProcesses(remote);
    ASSERT_NE(std::getenv("VUZURO_DEZED_EVO_TIMESTAMP"), nullptr);
    EXPECT_STREQ(std::getenv("VUZURO_DEZED_EVO_TIMESTAMP"), "1");
    EXPECT_EQ(std::getenv("LD_PRELOAD_BLOCK_TEST"), nullptr);
    unsetenv("VUZURO_DEZED_EVO_TIMESTAMP");
    unsetenv("VUZURO_DEZED_EVO_THREAD_ID");
    KesResetDebug();
}
