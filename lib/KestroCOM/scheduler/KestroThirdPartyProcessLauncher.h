#pragma once
// The process launcher of a process that runs under a cluster scheduler.
// Each launch goes either (A) through a launch daemon that this launcher
// starts in working mode on the target hosts and keeps, one per distinct
// host set, or (B) directly through the scheduler utility's launch entries,
// as the scheduler utility's engine-launch policy says. The daemon of way A
// is itself created through object creation, which calls back into this
// launcher and takes way B.
#include <map>
#include <vector>

#include "cxcore/AString.h"
#include "IKestroCOMUnknown.h"
#include "IKestroProcessLauncher.h"
#include "KestroCOMExport.h"

class IKestroCOMProcessLauncher;

class KESTROCOM_API KestroThirdPartyProcessLauncher : public IKestroProcessLauncher {
public:
    static const char* const kOverrideInstallDirEnvName;  // "OVERRIDE_INSTALL_DIR"
    // The created daemon offers no process launcher.
    static constexpr int kErrNoDaemonLauncher = KestroCOM::kErrNoInterface;

    KestroThirdPartyProcessLauncher();
    // Forgets the cached daemons without releasing them (DoneUsage does).
    ~KestroThirdPartyProcessLauncher() override = default;
    KestroThirdPartyProcessLauncher(KestroThirdPartyProcessLauncher const&) = delete;
    KestroThirdPartyProcessLauncher& operator=(KestroThirdPartyProcessLauncher const&) = delete;

    int LaunchProcess(KestroAuthInfo const& auth, AString const& machine, std::vector<AString> const& hosts,
                      AString const& exeName, AString const& version, AString frameworkArg, AString const& userArgs,
                      int launchMode, AString const& exeDir) override;
    int KillProcess(int pid, AString const& machine, int launchMode) override;
    int CloseLaunchers() override { return 0; }
    int RegisterServer(AString const&, AString const&, AString const&) override { return 0; }
    int UnRegisterServer(AString const&, AString const&) override { return 0; }
    int GetAllowRemoteSolve(bool&) override { return 0; }
    int SetAllowRemoteSolve(bool) override { return 0; }
    // Releases every cached daemon, in key order.
    int DoneUsage() override;

    // Reads the application's directories and OVERRIDE_INSTALL_DIR (also
    // when empty). 0.
    int Initialize();
    // `exeName` in `dir`; without `dir`, in the executable directory when it
    // is there, else in the installation directory (not checked).
    AString GetExePathName(AString const& exeName, AString const& dir) const;
    static AString NormalizeHostName(AString const& host);
    // The normalised machine without hosts; else each distinct normalised
    // host once, in order of first appearance, joined by ",".
    static AString GetProcessLauncherKey(AString const& machine, std::vector<AString> const& hosts);

    AString const& GetInstallationDir() const { return m_InstallationDir; }
    AString const& GetExeDir() const { return m_ExeDir; }
    size_t GetCachedDaemonCount() const { return m_ProcessLaunchers.size(); }

private:
    int LaunchThroughDaemon(AString const& machine, std::vector<AString> const& hosts, AString const& exeName,
                            AString frameworkArg, AString const& userArgs, AString const& exeDir);
    int LaunchThroughScheduler(AString const& machine, std::vector<AString> const& hosts, AString const& exeName,
                               AString frameworkArg, AString const& userArgs, AString const& exeDir,
                               AString const& hostText);

    // Launcher key -> the working-mode daemon's launcher; each entry owns
    // the reference that the object creation returned. Null: the daemon
    // created for that key offered no launcher (its object was released).
    std::map<AString, IKestroCOMProcessLauncher*> m_ProcessLaunchers;
    AString m_InstallationDir;
    AString m_ExeDir;
};
