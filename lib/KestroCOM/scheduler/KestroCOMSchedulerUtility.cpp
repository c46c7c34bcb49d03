/*
 * Serves the runtime's scheduler queries through one IKestroCOMSchedulerUtility, chosen at
 * construction. The plug-in utility library beside the executable is asked first and kept only if
 * it says the process runs under its scheduler. Otherwise the built-in
 * KestroCOMSchedulerDllUtility is used if it recognised the environment; with neither, the pointer
 * stays null and calls report, assert or return an error. Display name, job id, temporary
 * directory, engine-launch flag and machine list are fetched once and cached, while launches and
 * memory queries go through on every call. Separate static tests read scheduler environment
 * variables directly, each evaluated once per process.
 */
#include "KestroCOMSchedulerUtility.h"

#include <atomic>
#include <cctype>
#include <cstdlib>
#include <cstring>

#include "cxcore/Assert.h"
#include "cxcore/Files.h"
#include "cxcore/Log.h"
#include "cxcore/OS.h"
#include "KestroCOMSchedulerDllUtility.h"

const char* const KestroCOMSchedulerUtility::kSchedulerPluginDllName = "libKestroCOMSchedulerPluginDll.so";
// Tried only when the library named on the line above fails to load.
const char* const KestroCOMSchedulerUtility::kSchedulerPluginDllName64 = "libKestroCOMSchedulerPluginDll_64.so";
const char* const KestroCOMSchedulerUtility::kSchedulerPluginDllInterfaceFnName = "GetSchedulerPluginUtilityInterface";
// This is also the folder that the built-in utility searches for proxy libraries, under both the
// executable and the installation directory.
const char* const KestroCOMSchedulerUtility::kSchedulerLibSubdir = "schedulers";
KestroCOMSchedulerUtility* KestroCOMSchedulerUtility::s_instance = nullptr;

namespace {

// Presence only: a variable set to an empty string counts as set, unlike HKC_NODES below, which
// must be non-empty.
bool IsSet(const char* name)
{
    return std::getenv(name) != nullptr;
}

// One environment test, computed once: the result is published before the
// flag (full fence), so concurrent first calls at worst compute it twice.
struct OnceTest {
    std::atomic<bool> known{false};
    bool result = false;

    template <class Fn>
    bool Get(const char* name, Fn compute)
    {
        if (known.load(std::memory_order_acquire))
            return result;
        result = compute();
        std::atomic_thread_fence(std::memory_order_seq_cst);
        known.store(true, std::memory_order_release);
        // Only the call that computes the result logs it, at verbosity 2.
        VadUvazo(2, "*Info: KestroCOMSchedulerUtility::%s: result = \"%s\"\n", name, result ? "true" : "false");
        return result;
    }
};

}  // namespace

// The first call loads and probes the plug-in library and possibly the built-in proxy libraries;
// nothing in this file deletes the object.
KestroCOMSchedulerUtility* KestroCOMSchedulerUtility::Instance()
{
    if (!s_instance)
        s_instance = new KestroCOMSchedulerUtility();
    return s_instance;
}

IKestroCOMSchedulerUtility* KestroCOMSchedulerUtility::LoadPluginUtility()
{
    const AString exeDir = core::GetExeDirPath();
    VadUvazo(1, "*Info: KestroCOMSchedulerUtility, executable directory = %s\n", exeDir.c_str());
    const AString path = LongFileName(kSchedulerPluginDllName, exeDir).FilePath();
    void* library = KstrLoadDll(path);
    if (!library)
        library = KstrLoadDll(LongFileName(kSchedulerPluginDllName64, exeDir).FilePath());
    if (!library) {
        VadUvazo(1, "*Error: KestroCOMSchedulerDllUtility, load of library \"%s\" failed.\n", path.c_str());
        return nullptr;
    }
    VadUvazo(1, "*Info: KestroCOMSchedulerDllUtility, load of library \"%s\" succeeded.\n", path.c_str());
    // The library stays loaded: its interface lives for the process's life.
    auto entry = reinterpret_cast<GetSchedulerPluginUtilityInterfaceFn>(
        KstrGetProc(library, kSchedulerPluginDllInterfaceFnName));
    if (!entry) {
        VadUvazo(1, "*Error: KestroCOMSchedulerDllUtility, entry point \"%s\" not found.\n",
                 kSchedulerPluginDllInterfaceFnName);
        return nullptr;
    }
    VadUvazo(1, "*Info: KestroCOMSchedulerDllUtility, entry point \"%s\" found.\n", kSchedulerPluginDllInterfaceFnName);
    IKestroCOMSchedulerUtility* utility = entry();
    if (!utility) {
        VadUvazo(2, "*Info: KestroCOMSchedulerDllUtility, no plugin interface.\n");
        return nullptr;
    }
    VadUvazo(1, "*Info: KestroCOMSchedulerDllUtility,plugin interface found.\n");
    // A plug-in that loads but does not claim the environment is treated as absent, so the
    // constructor goes on to the built-in utility.
    return utility->IsProductLaunchedInSchedulerEnvironment() ? utility : nullptr;
}

// The plug-in takes precedence. The built-in singleton is created only when the plug-in is missing
// or declines, and it is kept only if it found a library of its own.
KestroCOMSchedulerUtility::KestroCOMSchedulerUtility()
{
    m_Utility = LoadPluginUtility();
    if (m_Utility)
        return;
    KestroCOMSchedulerDllUtility* builtIn = KestroCOMSchedulerDllUtility::Instance();
    if (builtIn->IsProductLaunchedInSchedulerEnvironment())
        m_Utility = builtIn;
}

void KestroCOMSchedulerUtility::ReportNotInEnvironment(const char* operation, bool assertToo) const
{
    VadUvazo(1, "*Error: KestroCOMSchedulerUtility %s error: not in scheduler environment.\n", operation);
    if (assertToo)
        KES_ASSERT_IMPL("Do not call this function if not in scheduler environment!");
}

// known is set before the fill, so each cached item is fetched at most once. Without a utility,
// the first call reports and asserts, and every later call silently returns the defaults; a failed
// query is not retried either.
template <class Fill>
void KestroCOMSchedulerUtility::FillCache(bool& known, const char* operation, Fill fill) const
{
    if (known)
        return;
    known = true;
    if (m_Utility)
        fill(*m_Utility);
    else
        ReportNotInEnvironment(operation);
}

bool KestroCOMSchedulerUtility::GetSchedulerDisplayName(AString& name) const
{
    FillCache(m_DisplayNameKnown, "GetSchedulerDisplayName", [this](IKestroCOMSchedulerUtility& u) {
        // Both the flag and the text are cached, so later calls replay the first answer, even a
        // false one.
        m_DisplayNameResult = u.GetSchedulerDisplayName(m_DisplayName);
    });
    name = m_DisplayName;
    return m_DisplayNameResult;
}

bool KestroCOMSchedulerUtility::GetThisJobID(AString& id) const
{
    FillCache(m_JobKnown, "GetThisJobID",
              [this](IKestroCOMSchedulerUtility& u) { m_JobResult = u.GetThisJobID(m_Job); });
    id = m_Job;
    return m_JobResult;
}

int KestroCOMSchedulerUtility::GetHostMemoryInMB(AString const& host) const
{
    // Not cached per host: each call queries again and keeps only the last answer. That last
    // answer is what callers get back, without an assertion, when there is no utility.
    if (!m_Utility) {
        ReportNotInEnvironment("GetHostMemoryInMB", false);
        return m_HostMemory;
    }
    m_HostMemory = m_Utility->GetHostMemoryInMB(host);
    return m_HostMemory;
}

AString KestroCOMSchedulerUtility::GetTemporaryDirectory() const
{
    FillCache(m_TempDirKnown, "GetTemporaryDirectory", [this](IKestroCOMSchedulerUtility& u) {
        AString dir;
        // The cached directory changes only when the query succeeds, so after a failure it keeps
        // its initial value.
        if (u.GetTemporaryDirectory(dir))
            m_TempDir = dir;
    });
    return m_TempDir;
}

bool KestroCOMSchedulerUtility::GetUseTQVForEngineLaunch() const
{
    FillCache(m_UseTQVKnown, "GetUseTQVForEngineLaunch",
              [this](IKestroCOMSchedulerUtility& u) { m_UseTQV = u.GetUseTQVForEngineLaunch(); });
    return m_UseTQV;
}

AString KestroCOMSchedulerUtility::CleanArg(AString const& text)
{
    // Every whitespace character becomes one space and the length is kept: "a\tb\nc" gives "a b
    // c". Only the two argument strings are cleaned, never host or executable.
    AString clean = text;
    for (char& c : clean)
        if (std::isspace(static_cast<unsigned char>(c)))
            c = ' ';
    return clean;
}

int KestroCOMSchedulerUtility::LaunchProcess(AString const& host, AString const& executable,
                                             AString const& frameworkArgument, AString const& userArgument)
{
    if (!m_Utility) {
        ReportNotInEnvironment("LaunchProcess");
        return kErrNotInSchedulerEnvironment;
    }
    const int r = m_Utility->LaunchProcess(host, executable, CleanArg(frameworkArgument), CleanArg(userArgument));
    // Any nonzero result is logged in hex (1 appears as 0x00000001) and returned unchanged.
    if (r != 0)
        VadUvazo(1, "*Error: KestroCOMSchedulerUtility LaunchProcess error 0x%08x.\n", r);
    return r;
}

int KestroCOMSchedulerUtility::LaunchProcessOnHosts(AString const& host, AString const& executable,
                                                    AString const& frameworkArgument, AString const& userArgument,
                                                    std::vector<AString> const& hosts)
{
    if (!m_Utility) {
        ReportNotInEnvironment("LaunchProcessOnHosts");
        return kErrNotInSchedulerEnvironment;
    }
    // Cleaned the same way as in LaunchProcess; hosts passes through untouched, and the chosen
    // utility decides what an empty list means.
    const int r = m_Utility->LaunchProcessOnHosts(host, executable, CleanArg(frameworkArgument),
                                                  CleanArg(userArgument), hosts);
    if (r != 0)
        VadUvazo(1, "*Error: KestroCOMSchedulerUtility LaunchProcessOnHosts error 0x%08x.\n", r);
    return r;
}

int KestroCOMSchedulerUtility::KillProcess(AString const&, int)
{
    VadUvazo(1, "*Error: KestroCOMSchedulerUtility - KillProcesss is not implemented.\n");
    KES_ASSERT_IMPL("Do not call this function if not in scheduler environment!");
    return kErrNotInSchedulerEnvironment;
}

int KestroCOMSchedulerUtility::RelaunchSelf() const
{
    if (!m_Utility) {
        ReportNotInEnvironment("RelaunchSelf");
        return kErrNotInSchedulerEnvironment;
    }
    const int r = m_Utility->RelaunchSelf();
    if (r != 0)
        VadUvazo(1, "*Error: KestroCOMSchedulerUtility RelaunchSelf error 0x%08x.\n", r);
    return r;
}

void KestroCOMSchedulerUtility::SetRegistryAccessCxTempDir()
{
    // Does nothing without a utility; GetTemporaryDirectory fills its cache here if nothing asked
    // for it before.
    if (m_Utility && HasTemporaryDirectory())
        RegistryAccessCx::SetSchedulerTempDir(GetTemporaryDirectory());
}

void KestroCOMSchedulerUtility::PrepareForShutDown()
{
    // Logged at info level with no assertion, because shutdown outside a scheduler is expected.
    if (!m_Utility) {
        VadUvazo(1, "*Info: KestroCOMSchedulerUtility PrepareForShutDown ignored: not in scheduler environment.\n");
        return;
    }
    m_Utility->PrepareForShutDown();
}

bool KestroCOMSchedulerUtility::GetSendEnvVarsToRemoteProc(AString const& host) const
{
    if (!m_Utility) {
        ReportNotInEnvironment("GetSendEnvVarsToRemoteProc");
        return false;
    }
    return m_Utility->GetSendEnvVarsToRemoteProc(host);
}

int KestroCOMSchedulerUtility::ExecProxyFunc(AString& error, AString& output, int function,
                                             std::vector<AString> const& arguments) const
{
    // Fails without a log line or assertion and tells the caller through error instead.
    if (!m_Utility) {
        error = "KestroCOMSchedulerUtility ExecProxyFunc not supported in non-scheduler environment.";
        return kErrNotInSchedulerEnvironment;
    }
    return m_Utility->ExecProxyFunc(error, output, function, arguments);
}

bool KestroCOMSchedulerUtility::GetMachineListAvailableForDistribution(std::vector<AString>& hosts) const
{
    FillCache(m_MachineListKnown, "GetMachineListAvailableForDistribution", [this](IKestroCOMSchedulerUtility& u) {
        m_MachineListResult = u.GetMachineListAvailableForDistribution(m_MachineList);
    });
    // The cached list is copied over the caller's vector, replacing its previous contents.
    hosts = m_MachineList;
    return m_MachineListResult;
}

bool KestroCOMSchedulerUtility::IsRunningUnderHKC()
{
    static OnceTest test;
    // Unlike the IsSet tests, an empty HKC_NODES counts as not running under HKC.
    return test.Get("IsRunningUnderHKC", [] {
        const char* nodes = std::getenv("HKC_NODES");
        return nodes && *nodes;
    });
}

bool KestroCOMSchedulerUtility::IsRunningUnderWindowsHPC()
{
    static OnceTest test;
    return test.Get("IsRunningUnderWindowsHPC", [] { return KstrRunningUnderWinHPC(); });
}

bool KestroCOMSchedulerUtility::IsRunningUnderLSF()
{
    static OnceTest test;
    // LSB_JOBID must be set, plus at least one of the two host-list variables.
    return test.Get("IsRunningUnderLSF",
                    [] { return IsSet("LSB_JOBID") && (IsSet("LSB_HOSTS") || IsSet("LSB_MCPU_HOSTS")); });
}

bool KestroCOMSchedulerUtility::IsRunningUnderPBS()
{
    static OnceTest test;
    // Both variables must be present; either one alone gives false.
    return test.Get("IsRunningUnderPBS", [] { return IsSet("PBS_JOBID") && IsSet("PBS_NODEFILE"); });
}

bool KestroCOMSchedulerUtility::IsRunningUnderSGE()
{
    static OnceTest test;
    // Besides the three variables being set, ENVIRONMENT must be exactly "BATCH", case included.
    return test.Get("IsRunningUnderSGE", [] {
        const char* environment = std::getenv("ENVIRONMENT");
        return IsSet("JOB_ID") && IsSet("QUEUE") && IsSet("SGE_BINARY_PATH") && environment &&
               std::strcmp(environment, "BATCH") == 0;
    });
}
