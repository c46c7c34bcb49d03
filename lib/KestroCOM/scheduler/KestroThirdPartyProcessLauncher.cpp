/*
 * Sends each process launch either to a working-mode launch daemon or straight to the scheduler
 * utility. LaunchProcess takes the daemon path when the scheduler utility's engine-launch setting
 * is on and the executable is not the daemon itself; otherwise it calls LaunchThroughScheduler.
 * The daemon path creates a daemon through object creation once per launcher key and caches its
 * launcher in m_ProcessLaunchers. It drops that entry when a launch reports a dead connection, and
 * DoneUsage releases all entries. Executable paths are built from the directories that Initialize
 * reads, and the constructor calls Initialize.
 */
#include "KestroThirdPartyProcessLauncher.h"

#include <cstdlib>
#include <set>

#include "cxcore/Application.h"
#include "cxcore/Assert.h"
#include "cxcore/Files.h"
#include "cxcore/Log.h"
#include "cxcore/OS.h"
#include "IKestroCOMConfigurationManager.h"
#include "KestroCOM.h"
#include "KestroCOMDaemonInterfaces.h"
#include "KestroCOMGlobals.h"
#include "KestroCOMSchedulerUtility.h"
#include "KestroProcessLauncher.h"

const char* const KestroThirdPartyProcessLauncher::kOverrideInstallDirEnvName = "OVERRIDE_INSTALL_DIR";

namespace {
// Passed as the launch mode when the daemon is created; the launchMode argument that LaunchProcess
// receives is not used anywhere in this file.
constexpr int kNormalLaunchMode = 100;

// Built once on first call; it is compared case-insensitively with exeName to tell the daemon
// apart from other executables.
AString DurivoDUVServiceExeName()
{
    static const AString name("durivoduv");
    return name;
}

// A separator is added only once something has been joined: {"a","b","c"} with ", " gives "a, b,
// c", an empty vector gives an empty text, and {"", "b"} gives "b" because the empty first item
// leaves joined empty.
AString Join(std::vector<AString> const& texts, const char* separator)
{
    AString joined;
    for (AString const& t : texts)
        joined += (joined.empty() ? "" : separator) + t;
    return joined;
}

// A daemon whose connection is gone answers every call with one of these.
bool IsDeadConnection(int result)
{
    return result == KestroCOM::kErrTransport || result == KestroCOM::kErrTimeout;
}
}  // namespace

KestroThirdPartyProcessLauncher::KestroThirdPartyProcessLauncher()
{
    Initialize();
}

// Without a configuration manager or an application, both directories stay empty, and
// GetExePathName then builds paths from empty directories.
int KestroThirdPartyProcessLauncher::Initialize()
{
    IKestroCOMConfigurationManager* config = KestroCOM::GetKestroCOMGlobalsInitializer()->GetCOMConfigurationManager();
    IKestroApplication* app = config ? config->GetKestroApplication() : nullptr;
    m_ExeDir = app ? app->GetExeDirectory() : AString();
    VadUvazo(4, "*Info: Third party process launcher exe dir = \"%s\".\n", m_ExeDir.c_str());
    m_InstallationDir = app ? app->GetInstallationDir() : AString();
    VadUvazo(4, "*Info: Third party process launcher installation dir = \"%s\".\n", m_InstallationDir.c_str());
    // Only the installation directory is overridden; m_ExeDir keeps the application's value.
    if (const char* overrideDir = std::getenv(kOverrideInstallDirEnvName)) {
        m_InstallationDir = overrideDir;
        VadUvazo(1, "*Info: Third party process launcher overriding installation directory, new dir = \"%s\".\n",
                 m_InstallationDir.c_str());
    }
    return 0;
}

AString KestroThirdPartyProcessLauncher::GetExePathName(AString const& exeName, AString const& dir) const
{
    AString path;
    if (!dir.empty()) {
        path = LongFileName(exeName, dir).FilePath();
    } else {
        const LongFileName inExeDir(exeName, m_ExeDir);
        // The executable directory is chosen only when it is known and the file exists there; the
        // installation-directory path is returned without any check.
        path = !m_ExeDir.empty() && inExeDir.Exists() ? inExeDir.FilePath()
                                                      : LongFileName(exeName, m_InstallationDir).FilePath();
    }
    // Every returned path is converted to backslashes, whichever directory it came from.
    path = CFileUtilities::SetToBackSlashes(path);
    VadUvazo(4, "*Info: Third party process launcher exe pathname: \"%s\".\n", path.c_str());
    return path;
}

AString KestroThirdPartyProcessLauncher::NormalizeHostName(AString const& host)
{
    return KstrNormalizeHostName(host);
}

AString KestroThirdPartyProcessLauncher::GetProcessLauncherKey(AString const& machine,
                                                               std::vector<AString> const& hosts)
{
    const AString normalizedMachine = NormalizeHostName(machine);
    AString result;
    if (hosts.empty()) {
        result = normalizedMachine;
    } else {
        // The first host must name the same machine once normalised, so a non-empty key always
        // starts with the machine.
        KES_ASSERT(0 == normalizedMachine.Compare(NormalizeHostName(hosts[0])));
        // Duplicates are dropped but order is kept: if normalisation leaves them as they are,
        // hosts {"n1","n2","n1"} give the key "n1,n2".
        std::set<AString> seen;
        std::vector<AString> distinct;
        for (AString const& h : hosts) {
            const AString n = NormalizeHostName(h);
            if (seen.insert(n).second)
                distinct.push_back(n);
        }
        result = Join(distinct, ",");
    }
    KES_ASSERT(!result.empty());
    return result;
}

// The launch mode is ignored; every kill goes to the scheduler utility by machine and pid, however
// the process was started.
int KestroThirdPartyProcessLauncher::KillProcess(int pid, AString const& machine, int)
{
    return KestroCOMSchedulerUtility::Instance()->KillProcess(machine, pid);
}

int KestroThirdPartyProcessLauncher::DoneUsage()
{
    // Null entries are skipped because their objects were already released when they were cached.
    for (auto& entry : m_ProcessLaunchers)
        if (entry.second)
            KestroCOM::ReleaseInstance(entry.second);
    // With the map cleared, the next daemon launch for any key creates a new daemon.
    m_ProcessLaunchers.clear();
    return 0;
}

int KestroThirdPartyProcessLauncher::LaunchProcess(KestroAuthInfo const&, AString const& machine,
                                                   std::vector<AString> const& hosts, AString const& exeName,
                                                   AString const&, AString frameworkArg, AString const& userArgs, int,
                                                   AString const& exeDir)
{
    // The joined host text is used only in log lines, here and in LaunchThroughScheduler.
    const AString hostText = Join(hosts, ", ");
    VadUvazo(1, "KestroThirdPartyProcessLauncher::LaunchProcess()\n");
    VadUvazo(1, "\tmachine: \"%s\"\n", machine.c_str());
    VadUvazo(1, "\thosts: \"%s\"\n", hostText.c_str());
    VadUvazo(1, "\texe name: %s\n", exeName.c_str());
    VadUvazo(2, "frameworkArgString = <%s>\n", frameworkArg.c_str());
    VadUvazo(2, "userArgString = <%s>\n", userArgs.c_str());

    // The daemon itself is always started by the scheduler: asking a daemon
    // to start the daemon would recurse.
    if (KestroCOMSchedulerUtility::Instance()->GetUseTQVForEngineLaunch() &&
        exeName.CompareNoCase(DurivoDUVServiceExeName()) != 0)
        return LaunchThroughDaemon(machine, hosts, exeName, std::move(frameworkArg), userArgs, exeDir);
    return LaunchThroughScheduler(machine, hosts, exeName, std::move(frameworkArg), userArgs, exeDir, hostText);
}

int KestroThirdPartyProcessLauncher::LaunchThroughDaemon(AString const& machine, std::vector<AString> const& hosts,
                                                         AString const& exeName, AString frameworkArg,
                                                         AString const& userArgs, AString const& exeDir)
{
    // Host order is part of the key, so {"n1","n2"} and {"n2","n1"} get separate daemons.
    const AString key = GetProcessLauncherKey(machine, hosts);
    IKestroCOMProcessLauncher* ipl = nullptr;
    auto cached = m_ProcessLaunchers.find(key);
    if (cached != m_ProcessLaunchers.end()) {
        ipl = cached->second;  // null: that daemon offered no launcher
    } else {
        VadUvazo(1, "Attempting to CoCreateInstance() durivoduv on %s\n", machine.c_str());
        KestroAuthInfo auth;
        auth.launchAsType = kLaunchAsCurrentUser;
        IKestroCOMUnknown* object = nullptr;
        // Nested: object creation launches the daemon through this very
        // launcher (way B), under the re-entrant runtime lock we run in.
        const int r = KestroCOM::CoCreateInstance(&object, auth, KestroCOM::kDaemonProcessLauncherInterfaceID,
                                                  KestroCOM::kDaemonFactoryName, machine, hosts,
                                                  DurivoDUVServiceExeName(), AString(), "-workingmode",
                                                  kNormalLaunchMode, AString());
        VadUvazo(1, "CoCreateInstance() result: 0x%X\n", r);
        // A failed creation caches nothing, so the next launch for this key tries to create the
        // daemon again.
        if (r != 0)
            return r;
        // A daemon without a launcher is remembered as a null entry, so
        // that later launches for this key fail at once instead of
        // starting one daemon after another. Its object is of no use.
        if (!object->GetInterfaceForEdit(&ipl))
            KestroCOM::ReleaseInstance(object);
        m_ProcessLaunchers[key] = ipl;
    }
    // Reached for a new entry or a cached null one; every later launch for this key fails the same
    // way until DoneUsage clears the map.
    if (!ipl) {
        VadUvazo(1, "*Error: KestroThirdPartyProcessLauncher LaunchProcess error: No process launcher interface.\n");
        KES_ASSERT_IMPL("ipl");
        return kErrNoDaemonLauncher;
    }

    const AString path = GetExePathName(exeName, exeDir);
    // The daemon path always strips the environment block, while the scheduler path strips it only
    // when the scheduler utility says not to send variables to that machine.
    KestroProcessLauncher::RemoveEnvVarBlock(frameworkArg);
    VadUvazo(1, "Calling IKestroCOMProcessLauncher->LaunchProcess(), machine: %s exe: %s\n", machine.c_str(),
             path.c_str());
    const int r = ipl->LaunchProcess(path, frameworkArg, userArgs);
    VadUvazo(1, "IKestroCOMProcessLauncher->LaunchProcess() result: 0x%X\n", r);
    if (IsDeadConnection(r)) {
        // A dead daemon would fail every later launch for its host set:
        // drop it so that the next launch starts a new one.
        KestroCOM::ReleaseInstance(ipl);
        m_ProcessLaunchers.erase(key);
    }
    return r;
}

int KestroThirdPartyProcessLauncher::LaunchThroughScheduler(AString const& machine, std::vector<AString> const& hosts,
                                                            AString const& exeName, AString frameworkArg,
                                                            AString const& userArgs, AString const& exeDir,
                                                            AString const& hostText)
{
    KestroCOMSchedulerUtility* scheduler = KestroCOMSchedulerUtility::Instance();
    // For the daemon itself the caller's exeDir is ignored, so the daemon is looked for beside the
    // executable and otherwise in the installation directory.
    const bool isDaemon = exeName.CompareNoCase(DurivoDUVServiceExeName()) == 0;
    const AString path = GetExePathName(exeName, isDaemon ? AString() : exeDir);
    if (!scheduler->GetSendEnvVarsToRemoteProc(machine))
        KestroProcessLauncher::RemoveEnvVarBlock(frameworkArg);
    int r;
    // Without a host list there is one launch on machine; otherwise the whole list goes to the
    // scheduler in a single call.
    if (hosts.empty()) {
        VadUvazo(1, "Using scheduler to directly launch %s on host %s\n", path.c_str(), machine.c_str());
        r = scheduler->LaunchProcess(machine, path, frameworkArg, userArgs);
    } else {
        VadUvazo(1, "Using scheduler to directly launch %s on hosts %s\n", path.c_str(), hostText.c_str());
        r = scheduler->LaunchProcessOnHosts(machine, path, frameworkArg, userArgs, hosts);
    }
    // The scheduler's result is returned unchanged; this path caches nothing and checks for no
    // dead connection.
    VadUvazo(1, "Scheduler's LaunchProcess() returned 0x%X\n", r);
    return r;
}
