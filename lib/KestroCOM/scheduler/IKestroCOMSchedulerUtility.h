#pragma once
// What a scheduler environment offers the runtime. The scheduler plug-in
// utility library implements this across the library boundary, so the slot
// order and the argument types are fixed: never reorder or insert slots.
#include <vector>

#include "cxcore/AString.h"

class IKestroCOMSchedulerUtility {
public:
    virtual ~IKestroCOMSchedulerUtility() = default;
    virtual bool IsProductLaunchedInSchedulerEnvironment() const = 0;
    virtual bool GetSchedulerDisplayName(AString& name) const = 0;
    virtual bool GetThisJobID(AString& id) const = 0;
    // Engines are to be started through the launch daemon.
    virtual bool GetUseTQVForEngineLaunch() const = 0;
    virtual bool GetTemporaryDirectory(AString& dir) const = 0;
    virtual bool GetMessageStringForSigTerm(AString& text) const = 0;
    // -1 when unknown.
    virtual int GetHostMemoryInMB(AString const& host) const = 0;
    virtual bool GetMachineListAvailableForDistribution(std::vector<AString>& hosts) const = 0;
    // 0 = started.
    virtual int LaunchProcess(AString const& host, AString const& executable, AString const& frameworkArgument,
                              AString const& userArgument) = 0;
    virtual int RelaunchSelf() const = 0;
    virtual void PrepareForShutDown() = 0;
    // The engine started on `host` is to receive the forwarded environment.
    virtual bool GetSendEnvVarsToRemoteProc(AString const& host) const = 0;
    virtual int ExecProxyFunc(AString& error, AString& output, int function,
                              std::vector<AString> const& arguments) const = 0;
    // 0 = started.
    virtual int LaunchProcessOnHosts(AString const& host, AString const& executable,
                                     AString const& frameworkArgument, AString const& userArgument,
                                     std::vector<AString> const& hosts) = 0;
};

// The plug-in utility library's entry: no arguments, null when it has no
// interface. The object is never released.
typedef IKestroCOMSchedulerUtility* (*GetSchedulerPluginUtilityInterfaceFn)();
