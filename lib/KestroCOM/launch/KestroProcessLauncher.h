#pragma once
// The default process launcher: starts an engine on this machine, through
// the launch daemon running here or directly when none listens, or on
// another machine through that machine's daemon (with the password encrypted
// with the launch-password key). Keeps one daemon connection per machine.
#include <functional>
#include <map>
#include <vector>

#include "cxcore/AString.h"
#include "IKestroProcessLauncher.h"
#include "KestroCOMExport.h"

class IKestroCOMProcessLauncher;

// Offered by a desktop application that runs large-scale jobs: with
// REMOVE_LOCAL_MACHINE_IP set, a yes makes every machine count as local.
class KESTROCOM_API IDesktopForLargeScaleXSV {
public:
    virtual ~IDesktopForLargeScaleXSV() = default;
    virtual bool IsLargeScaleXSV() const = 0;
};

class KESTROCOM_API KestroProcessLauncher : public IKestroProcessLauncher {
public:
    KestroProcessLauncher() = default;
    // Forgets the cached daemon connections without releasing them
    // (CloseLaunchers releases them while the runtime still runs).
    ~KestroProcessLauncher() override;
    KestroProcessLauncher(KestroProcessLauncher const&) = delete;
    KestroProcessLauncher& operator=(KestroProcessLauncher const&) = delete;

    int LaunchProcess(KestroAuthInfo const& auth, AString const& machine, std::vector<AString> const& hosts,
                      AString const& exeName, AString const& version, AString frameworkArg, AString const& userArgs,
                      int launchMode, AString const& exeDir) override;
    int KillProcess(int pid, AString const& machine, int launchMode) override;
    int CloseLaunchers() override;
    int RegisterServer(AString const& exeName, AString const& version, AString const& exePath) override;
    int UnRegisterServer(AString const& exeName, AString const& version) override;
    int GetAllowRemoteSolve(bool& allow) override;
    int SetAllowRemoteSolve(bool allow) override;
    int DoneUsage() override { return 0; }

    // Resolves the target: empty, "localhost" (any case) and, unless
    // REMOVE_LOCAL_MACHINE_IP is set, 127.0.0.1 are local with an empty
    // name; otherwise the name (qualified unless it starts with a digit) is
    // local when it is this process's own "IPAddress".
    void GetMachineName(AString& outName, bool& isLocal, AString const& machine);
    // "ListenPort" of "Daemon CommDetails" for transport 1, else empty.
    AString GetDaemonPort();
    // The cached connection to a machine's daemon (the empty machine is this
    // process's own "IPAddress"); connects when there is none.
    int CreateKestroCOMDaemonProcessLauncher(IKestroCOMProcessLauncher** out, AString const& machine);
    void RemoveProcessLauncherForMachine(AString const& machine);
    // A new connection to the daemon on `machine`; the caller owns one
    // reference (KestroCOM::ReleaseInstance). 0 or -29.
    static int CreateTQVServiceInterface(IKestroCOMProcessLauncher** out, AString const& machine);

    static int LaunchLocalProcess(int& pid, AString const& exePath, AString frameworkArg, AString const& userArgs);
    static void RemoveEnvVarBlock(AString& frameworkArg);

    // Whether a "/proc/net/tcp"-style file lists an IPv4 socket listening
    // on `port`. `opened` is false when the file cannot be read at all.
    static bool IsPortListening(AString const& procFile, int port, bool& opened);
    // Test seam: the file the listening check reads ("/proc/net/tcp").
    static void SetProcNetTcpPath(AString const& path);

    size_t GetCachedDaemonCount() const { return m_DaemonLaunchers.size(); }

private:
    AString CacheKey(AString const& machine) const;
    // One request to the daemon of `machine` over its cached connection
    // (0 when there is no daemon to ask); a connection the request finds
    // dead is forgotten.
    int AskDaemon(AString const& machine, std::function<int(IKestroCOMProcessLauncher*)> const& request);
    void ForgetDaemon(IKestroCOMProcessLauncher* daemon, AString const& machine);

    std::map<AString, IKestroCOMProcessLauncher*> m_DaemonLaunchers;
};
