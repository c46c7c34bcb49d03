#pragma once
// Whether this process runs as a task of a cluster job, and the scheduler's
// services: display name, job id, allotted hosts, temporary directory, host
// memory and starting engines on the job's hosts.
//
// The front asks the scheduler plug-in utility library first (beside the
// executable); when it is absent or says no, the built-in utility scans the
// "schedulers" directories for scheduler proxy libraries. Selection happens
// once per process. Both singletons are made on first use without a lock:
// the first call comes from one thread during start-up.
#include <vector>

#include "cxcore/AString.h"
#include "IKestroCOMSchedulerUtility.h"
#include "KestroCOMAddressChecks.h"  // KestroCOM::kLocalHostName, "localhost"
#include "KestroCOMExport.h"

class KESTROCOM_API KestroCOMSchedulerUtility {
public:
    static const char* const kSchedulerPluginDllName;             // "libKestroCOMSchedulerPluginDll.so"
    static const char* const kSchedulerPluginDllName64;           // "libKestroCOMSchedulerPluginDll_64.so"
    static const char* const kSchedulerPluginDllInterfaceFnName;  // "GetSchedulerPluginUtilityInterface"
    static const char* const kSchedulerLibSubdir;                 // "schedulers"
    // Result of the front's operations without a selected utility.
    static constexpr int kErrNotInSchedulerEnvironment = -3;

    static KestroCOMSchedulerUtility* Instance();

    bool IsProductLaunchedInSchedulerEnvironment() const { return m_Utility != nullptr; }
    bool GetSchedulerDisplayName(AString& name) const;
    bool GetThisJobID(AString& id) const;
    int GetHostMemoryInMB(AString const& host) const;
    AString GetTemporaryDirectory() const;
    bool HasTemporaryDirectory() const { return !GetTemporaryDirectory().empty(); }
    bool GetUseTQVForEngineLaunch() const;
    int LaunchProcess(AString const& host, AString const& executable, AString const& frameworkArgument,
                      AString const& userArgument);
    int LaunchProcessOnHosts(AString const& host, AString const& executable, AString const& frameworkArgument,
                             AString const& userArgument, std::vector<AString> const& hosts);
    // Not supported: -3.
    int KillProcess(AString const& host, int pid);
    int RelaunchSelf() const;
    // Hands the scheduler's temporary directory to the core library.
    void SetRegistryAccessCxTempDir();
    void PrepareForShutDown();
    bool GetSendEnvVarsToRemoteProc(AString const& host) const;
    int ExecProxyFunc(AString& error, AString& output, int function, std::vector<AString> const& arguments) const;
    bool GetMachineListAvailableForDistribution(std::vector<AString>& hosts) const;

    // A copy with every white-space character replaced by a blank.
    static AString CleanArg(AString const& text);

    // Stand-alone environment tests, each computed once per process; none
    // decides which utility is selected.
    static bool IsRunningUnderHKC();
    static bool IsRunningUnderWindowsHPC();
    static bool IsRunningUnderLSF();
    static bool IsRunningUnderPBS();
    static bool IsRunningUnderSGE();

private:
    KestroCOMSchedulerUtility();
    // The plug-in library's interface when it says yes, else null.
    static IKestroCOMSchedulerUtility* LoadPluginUtility();
    void ReportNotInEnvironment(const char* operation, bool assertToo = true) const;
    // Runs `fill` on the utility at the first call only; without a utility
    // the cache keeps its default and the call is reported.
    template <class Fill>
    void FillCache(bool& known, const char* operation, Fill fill) const;

    IKestroCOMSchedulerUtility* m_Utility = nullptr;  // not owned; null: not under a scheduler

    // Filled at first use, for the process's life.
    mutable bool m_DisplayNameKnown = false;
    mutable AString m_DisplayName = "Unknown";
    mutable bool m_DisplayNameResult = false;
    mutable bool m_JobKnown = false;
    mutable AString m_Job = "Unknown";
    mutable bool m_JobResult = false;
    mutable bool m_TempDirKnown = false;
    mutable AString m_TempDir;
    mutable bool m_UseTQVKnown = false;
    mutable bool m_UseTQV = false;
    mutable bool m_MachineListKnown = false;
    mutable std::vector<AString> m_MachineList;
    mutable bool m_MachineListResult = false;
    mutable int m_HostMemory = -1;

    static KestroCOMSchedulerUtility* s_instance;
};
