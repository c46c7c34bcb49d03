#pragma once
// Starts engine processes for object creation. The globals hold one per
// process; the runtime calls LaunchProcess when it creates an object in a new
// engine and CloseLaunchers when it shuts down.
#include <vector>

#include "cxcore/AString.h"
#include "cxcore/Application.h"
#include "KestroCOMExport.h"

// Credentials handed to object creation and the launchers.
struct KESTROCOM_API KestroAuthInfo {
    int launchAsType = kLaunchAsCurrentUser;  // LaunchAsUserType
    AString user;
    AString password;
    AString extra;  // handed to the launch daemon unchanged
};

class KESTROCOM_API IKestroProcessLauncher {
public:
    virtual ~IKestroProcessLauncher() = default;
    // Starts the engine `exeName` with the packed framework block (taken by
    // value so that a launcher may edit its copy) and the user arguments.
    // `launchMode` 100 is the normal launch. 0 or a negative runtime code.
    virtual int LaunchProcess(KestroAuthInfo const& auth, AString const& machine, std::vector<AString> const& hosts,
                              AString const& exeName, AString const& version, AString frameworkArg,
                              AString const& userArgs, int launchMode, AString const& exeDir) = 0;
    virtual int KillProcess(int pid, AString const& machine, int launchMode) { return 0; }
    // Drops the launcher's daemon connections (runtime shut-down).
    virtual int CloseLaunchers() = 0;
    virtual int RegisterServer(AString const& exeName, AString const& version, AString const& exePath) = 0;
    virtual int UnRegisterServer(AString const& exeName, AString const& version) = 0;
    virtual int GetAllowRemoteSolve(bool& allow)
    {
        allow = false;
        return 0;
    }
    virtual int SetAllowRemoteSolve(bool allow) { return 0; }
    virtual int DoneUsage() { return 0; }
};
