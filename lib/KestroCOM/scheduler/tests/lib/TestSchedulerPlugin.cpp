// The scheduler plug-in utility library for the tests: says yes when
// KC_SCHED_PLUGIN is "yes" (no for anything else), and then answers as a
// scheduler named "plugin".
#include <cstdlib>
#include <cstring>

#include "IKestroCOMSchedulerUtility.h"

namespace {

// Answers every utility query with fixed values and starts nothing: both launch entries return 9
// and `ExecProxyFunc` returns 0 with the text "plugin". Only the environment check reads the
// process environment, and it does so on every call, so a test can change `KC_SCHED_PLUGIN`
// between calls.
class PluginUtility : public IKestroCOMSchedulerUtility {
public:
    bool IsProductLaunchedInSchedulerEnvironment() const override
    {
        const char* v = std::getenv("KC_SCHED_PLUGIN");
        // The match is exact: an unset variable, "YES" or "yes " all give false.
        return v && std::strcmp(v, "yes") == 0;
    }
    bool GetSchedulerDisplayName(AString& name) const override
    {
        name = "plugin";
        return true;
    }
    bool GetThisJobID(AString& id) const override
    {
        id = "plugin-job";
        return true;
    }
    bool GetUseTQVForEngineLaunch() const override { return false; }
    bool GetTemporaryDirectory(AString&) const override { return false; }
    bool GetMessageStringForSigTerm(AString&) const override { return false; }
    int GetHostMemoryInMB(AString const&) const override { return 512; }
    bool GetMachineListAvailableForDistribution(std::vector<AString>& hosts) const override
    {
        // Appends without clearing, so any hosts the caller already put in the vector stay ahead
        // of "pluginhost".
        hosts.push_back("pluginhost");
        return true;
    }
    int LaunchProcess(AString const&, AString const&, AString const&, AString const&) override { return 9; }
    int RelaunchSelf() const override { return 0; }
    void PrepareForShutDown() override {}
    bool GetSendEnvVarsToRemoteProc(AString const&) const override { return false; }
    int ExecProxyFunc(AString&, AString& output, int, std::vector<AString> const&) const override
    {
        output = "plugin";
        return 0;
    }
    int LaunchProcessOnHosts(AString const&, AString const&, AString const&, AString const&,
                             std::vector<AString> const&) override
    {
        return 9;
    }
};

}  // namespace

extern "C" __attribute__((visibility("default"))) IKestroCOMSchedulerUtility* GetSchedulerPluginUtilityInterface()
{
    // A function-local static, so every call returns the same object, built on the first call and
    // kept until the process exits; callers must not delete it.
    static PluginUtility utility;
    return &utility;
}
