/*
 * Tests the environment and logging helpers. GetEnvVarsForRemoteProcesses copies the logging
 * variables that are set into a block, and the block survives Pack and Unpack.
 * SetEnvVarsForRemoteProcesses then applies from a received block only the logging variables. A
 * second test checks that entries whose names contain KEY, PASSWORD, TOKEN or SECRET, in any
 * letter case, have their values masked, both as single environment entries and anywhere inside a
 * packed block.
 */
#include "cxcore/Block.h"
#include "cxcore/Log.h"

#include <gtest/gtest.h>

#include <cstdlib>

TEST(BlockLogEnv, ForwardsOnlyLoggingVariables)
{
    // Only THREAD_ID is set and TIMESTAMP is cleared, so the block must hold the first and lack
    // the second.
    setenv("VUZURO_DEZED_EVO_THREAD_ID", "1", 1);
    unsetenv("VUZURO_DEZED_EVO_TIMESTAMP");
    io::CBlock env("EnvBlock");
    int n = kes_debug_data::GetEnvVarsForRemoteProcesses(env);
    EXPECT_GE(n, 1);
    EXPECT_EQ(env.GetText("VUZURO_DEZED_EVO_THREAD_ID"), "1");
    EXPECT_EQ(env.FindValue("VUZURO_DEZED_EVO_TIMESTAMP"), nullptr);
    // Calling twice does not duplicate entries.
    kes_debug_data::GetEnvVarsForRemoteProcesses(env);
    // The count from the first call is still the size after the second call, so entries are
    // replaced, not appended.
    EXPECT_EQ(static_cast<int>(env.Size()), n);

    // The block crosses a process boundary as packed text.
    io::CBlock remote;
    ASSERT_TRUE(remote.Unpack(env.Pack(std::ios_base::scientific, 16)));
    remote.SetText("VUZURO_DEZED_EVO_TIMESTAMP", "1");
    remote.SetText("LD_PRELOAD_BLOCK_TEST", "/evil.so");
    unsetenv("LD_PRELOAD_BLOCK_TEST");
    // LD_PRELOAD_BLOCK_TEST is in the block but is not a logging variable, so it stays unset in
    // this process.
    kes_debug_data::SetEnvVarsForRemoteProcesses(remote);
    ASSERT_NE(std::getenv("VUZURO_DEZED_EVO_TIMESTAMP"), nullptr);
    EXPECT_STREQ(std::getenv("VUZURO_DEZED_EVO_TIMESTAMP"), "1");
    EXPECT_EQ(std::getenv("LD_PRELOAD_BLOCK_TEST"), nullptr);
    unsetenv("VUZURO_DEZED_EVO_TIMESTAMP");
    unsetenv("VUZURO_DEZED_EVO_THREAD_ID");
    KesResetDebug();
}

TEST(BlockLogEnv, SecretsAreMaskedByNameWhereverTheyStand)
{
    struct Case {
        const char* entry;
        const char* logged;
    };
    // Whatever its length, even when empty, a masked value becomes eight asterisks, and everything
    // after the first '=' counts as the value.
    const Case cases[] = {
        {"KESTROCOM_LAUNCH_KEY=00112233", "KESTROCOM_LAUNCH_KEY=********"},
        {"kestrocom_default_key=abc", "kestrocom_default_key=********"},
        {"DB_PASSWORD=x=y", "DB_PASSWORD=********"},
        {"API_TOKEN=t", "API_TOKEN=********"},
        {"MY_SECRET=", "MY_SECRET=********"},
        {"HOME=/root", "HOME=/root"},
        {"PASSWORDLESS", "PASSWORDLESS"},  // no value to hide
    };
    for (auto const& c : cases)
        EXPECT_EQ(c.logged, kes_debug_data::MaskedEnvEntry(c.entry)) << c.entry;

    io::CBlock b("KestroCOM");
    b.AddText("User", "me");
    io::CBlock& env = b.AddBlock("EnvBlock");
    env.AddText("KESTROCOM_LAUNCH_KEY", "00112233445566778899AABBCCDDEEFF");
    env.AddBlock("Deeper").AddText("Password", "p@ss");
    b.AddFunc("Logon").AddArg("token", io::CValue::Text("tok"));
    const std::string logged = kes_debug_data::PackForLog(b);
    for (const char* secret : {"00112233445566778899AABBCCDDEEFF", "p@ss", "tok\""})
        EXPECT_EQ(std::string::npos, logged.find(secret)) << logged;
    for (const char* kept : {"User=\"me\"", "KESTROCOM_LAUNCH_KEY=", "Password=", "token="})
        EXPECT_NE(std::string::npos, logged.find(kept)) << logged;
    EXPECT_EQ(logged, kes_debug_data::PackedTextForLog(b.Pack()));
    EXPECT_EQ(std::string::npos, kes_debug_data::PackedTextForLog("not a block p4=secret").find("secret"));
}
