// The launch daemon in working mode for the scheduler tests: an engine on
// the engine main function that serves the daemon's process launcher
// (interface 1) and this process's scheduler adapter (interface 2), which
// looks for proxy libraries in "schedulers" beside this program. Its
// three-text LaunchProcess starts the engine here and logs the call. Lines go to KC_DURIVODUV_LOG: "start <pid> <user args>",
// "LaunchProcessPath <pid> <path> result=<r>", "exit <pid>".
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <mutex>

#include "../../../tests/DaemonStubs.h"
#include "../SchedulerAdapterHost.h"
#include "SchedulerAdapter.h"
#include "KestroCOMApplication.h"
#include "KestroCOMLocalEngineStart.h"
#include "KestroCOMObject.h"

namespace {

// Appends from concurrent calls under the multi-thread model are serialized, so lines do not
// interleave.
std::mutex g_logLock;

void Log(AString const& line)
{
    std::lock_guard<std::mutex> g(g_logLock);
    // Nothing is logged unless KC_DURIVODUV_LOG is set. Each line opens the file in append mode.
    if (const char* path = std::getenv("KC_DURIVODUV_LOG")) {
        std::ofstream out(path, std::ios::app);
        out << line << "\n";
    }
}

template <class TM>
class WorkingLauncherT : public KestroCOMProcessLauncherStub<TM, WorkingLauncherT<TM>>,
                         public KestroCOMInstanceCreator<WorkingLauncherT<TM>> {
public:
    // The longer LaunchProcess overloads return 1 and start nothing.
    int LaunchProcess(int, AString const&, AString const&, AString const&, bool, AString const&, AString const&,
                      AString const&, AString const&) override
    {
        return 1;
    }
    int LaunchProcess(int, AString const&, AString const&, AString const&, bool, AString const&, AString const&,
                      AString const&, AString const&, AString const&) override
    {
        return 1;
    }
    int LaunchProcess(AString const& exePath, AString const& frameworkArg, AString const& userArgs) override
    {
        int pid = -1;
        // pid receives the child's id, but the log line records this daemon's own pid and
        // LaunchLocalProcess's result.
        const int r = KestroCOMLocalEngineStart::LaunchLocalProcess(pid, exePath, frameworkArg, userArgs);
        Log(AString::Formatted("LaunchProcessPath %d %s result=%d", int(getpid()), exePath.c_str(), r));
        return r;
    }
    // The remaining launcher calls report success and do nothing, except
    // GetProcessPathForLocalLaunch, which returns 1.
    int KillProcess(int) override { return 0; }
    int RegisterServer(AString const&, AString const&, AString const&) override { return 0; }
    int UnRegisterServer(AString const&, AString const&) override { return 0; }
    int GetProcessPathForLocalLaunch(AString const&, AString const&, AString&) override { return 1; }
    int SetLaunchedProcessPID(AString const&, AString const&, int) override { return 0; }
    int AllowRemoteSolve(bool) override { return 0; }
    int GetAllowRemoteSolve(bool& allow) override
    {
        // Remote solving is always reported as allowed.
        allow = true;
        return 0;
    }
    int GetServersRegisteredWithTQV(io::CBlock&) override { return 0; }
    int GetAddressList(io::CBlock&, AString&) override { return 0; }
    int GetStatisticsForKestroProcessesRunningInMachine(io::CBlock&) override { return 0; }
};
typedef WorkingLauncherT<KestroCOMMultiThreadModel> WorkingLauncher;

class DaemonApplication : public KestroCOMApplication {
public:
    int InitInstance(AString const& userArgs) override
    {
        Log(AString::Formatted("start %d ", int(getpid())) + userArgs);
        return 0;
    }
    int ExitInstance() override
    {
        Log(AString::Formatted("exit %d", int(getpid())));
        return 0;
    }
};

}  // namespace

// The launcher and the scheduler adapter host share one factory name, under the interface ids 1
// and 2 respectively.
KESTROCOM_STUB(KestroCOMDaemonProxyStubFactory, KestroCOMMultiThreadModel, WorkingLauncher,
               KestroCOM::kDaemonProcessLauncherInterfaceID, KESTROCOM_DAEMON_FACTORY_NAME)
typedef kcsched::SchedulerAdapterHostT<KestroCOMMultiThreadModel> SchedulerAdapterHost;
KESTROCOM_STUB(KestroCOMDaemonProxyStubFactory, KestroCOMMultiThreadModel, SchedulerAdapterHost,
               KestroCOM::kDaemonSchedulerAdapterInterfaceID, KESTROCOM_DAEMON_FACTORY_NAME)

int main(int argc, char** argv)
{
    static DaemonApplication app;
    InitCxcoreDLL(&app);
    // The adapter is installed in the host settings before MainFunction starts serving, so calls
    // on interface 2 find it.
    kcsched::HostSettings().adapter = SchedulerAdapter::Instance();
    return app.MainFunction(argc, argv);
}
