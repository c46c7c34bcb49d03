#pragma once
// A test that talks to the test launch daemon's scheduler adapter
// (interface 2) on loopback, with the submission-user settings of the job
// tests in this process and, through its environment, in the daemon.
#include <gtest/gtest.h>

#include <vector>

#include "../../tests/LaunchTestSupport.h"
#include "JobTestSupport.h"

namespace kcjobtest {

// The process's configuration manager can be registered only once (the
// runtime refuses a second one and keeps the first), yet every test starts
// a daemon of its own on a port of its own. So this process has one
// manager, made at the first start, which names the daemon of the test at
// hand.
class DaemonClientConfig : public kcrt::LoopbackConfigManager {
public:
    using LoopbackConfigManager::LoopbackConfigManager;
    void SetDaemonPort(int port) { m_DaemonPort = port; }
    int GetKestroCOMDaemonCommDetails(io::CBlock& block) const override
    {
        block = io::CBlock(block.Name());
        block.AddInt("TransportType", 1);
        block.AddText("ListenPort", AString::Formatted("%d", m_DaemonPort));
        return 0;
    }

private:
    int m_DaemonPort = -1;  // set on the test's thread before the runtime starts
};

// Starts the runtime as a client whose daemon listens on `daemonPort`:
// CoInitialize's code (0, or -30 for a loopback-only listener), or -1 when
// the runtime holds a configuration manager this helper did not make.
inline int StartDaemonClient(int daemonPort)
{
    static DaemonClientConfig* config = [] {
        auto* app = new kcrt::TestApplication();
        InitCxcoreDLL(app);
        auto* made = new DaemonClientConfig(app);
        made->Initialize(kcrt::BinDir() + "kc_daemon_client_no_config");
        KestroCOM::GetKestroCOMGlobalsInitializer()->SetCOMConfigurationManager(made);
        return made;
    }();
    if (KestroCOM::GetKestroCOMGlobalsInitializer()->GetCOMConfigurationManager() != config)
        return -1;
    config->SetDaemonPort(daemonPort);
    return KestroCOM::CoInitialize();
}

// One daemon in a scratch folder of its own and this client's connection
// to its scheduler adapter, with a reference of its own.
struct DaemonConnection {
    kclaunch::ScratchDir scratch;
    kclaunch::TestDaemon daemon;
    int port = 0;
    IKestroCOMUnknown* unknown = nullptr;
    IKestroCOMSchedulerAdapter* adapter = nullptr;

    // Starts the daemon (it takes this process's environment as it is now)
    // with its switches, starts the runtime and connects.
    [[nodiscard]] ::testing::AssertionResult Start(std::vector<AString> const& options = {},
                                                   AString const& program = "kc_test_daemon")
    {
        if (scratch.path.empty())
            return ::testing::AssertionFailure() << "no scratch folder";
        port = kclaunch::FreePort();
        if (port <= 0)
            return ::testing::AssertionFailure() << "no free port";
        if (!daemon.Start(scratch.path, "127.0.0.1", port, options, program))
            return ::testing::AssertionFailure() << "the daemon did not start";
        const int started = StartDaemonClient(port);
        if (started != 0 && started != -30)
            return ::testing::AssertionFailure() << "the runtime did not start: " << started;
        const int connected = kclaunch::ConnectSchedulerAdapter("127.0.0.1", unknown, adapter);
        if (connected != 0 || !adapter)
            return ::testing::AssertionFailure() << "no connection to the daemon's adapter: " << connected;
        return ::testing::AssertionSuccess();
    }
    // Lets go of the adapter; 0 or ReleaseInstance's code.
    int Release()
    {
        int r = 0;
        if (unknown)
            r = KestroCOM::ReleaseInstance(unknown);
        unknown = nullptr;
        adapter = nullptr;
        return r;
    }
};

class SchedulerDaemonTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        env.Set("KESTROCOM_JOBUSER_OUTER_KEY", kOuterKey);
        env.Set("KESTROCOM_JOBUSER_SALT", kSalt);
        env.Set("RADARIRO_COM_PROXY_TIMEOUT_SECONDS", "15");
    }
    // The runtime stops; the next test starts it again.
    void TearDown() override
    {
        connection.Release();
        KestroCOM::CoFinalize();
        env.Restore();
    }
    [[nodiscard]] ::testing::AssertionResult StartDaemonAndConnect(std::vector<AString> const& options = {},
                                                                   AString const& program = "kc_test_daemon")
    {
        return connection.Start(options, program);
    }

    kctest::ScopedEnv env;  // variables a test changes through it are put back at its end
    DaemonConnection connection;
    kclaunch::ScratchDir& scratch = connection.scratch;
    kclaunch::TestDaemon& daemon = connection.daemon;
    IKestroCOMSchedulerAdapter*& adapter = connection.adapter;
};

}  // namespace kcjobtest
