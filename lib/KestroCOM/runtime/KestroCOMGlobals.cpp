/*
 * Process-wide state of the runtime: the configuration manager, the process launcher, the factory
 * creator map and the service flag. The launcher makers are also kept here. The globals object and
 * the creator map are created on first use and never freed. Creating the globals also installs an
 * environment adapter, so the transport reads the configuration manager and service flag through
 * it. The launcher layers register makers at load time. Registering the configuration manager then
 * builds the default launcher. The scheduler check may later replace that launcher.
 */
#include "KestroCOMGlobals.h"

#include <cstdlib>
#include <new>

#include "cxcore/Assert.h"
#include "cxcore/Log.h"
#include "IKestroCOMConfigurationManager.h"
#include "IKestroProcessLauncher.h"
#include "TransportEnvironment.h"

// Null until SetCOMConfigurationManager runs; every adapter method below handles the null case.
IKestroCOMConfigurationManager* g_ConfigManager = nullptr;
// Owned by the globals. SetCOMProcessLauncher deletes the previous launcher whenever it installs a
// new one.
IKestroProcessLauncher* g_ProcessLauncher = nullptr;

namespace {

// Constant-initialised: registrations run from static initialisers.
KestroCOMLauncherMaker g_DefaultLauncherMaker = nullptr;
// Null when no scheduler layer is loaded. In that case SetCOMProcessLauncherForSchedulerIfActive
// changes nothing.
KestroCOMLauncherMaker g_SchedulerLauncherMaker = nullptr;

// The transport's view of this process: the registered configuration
// manager (none: the transport's defaults) and the service flag.
class RuntimeTransportEnvironment : public KestroCOM::Transport::ITransportEnvironment {
public:
    explicit RuntimeTransportEnvironment(const KestroCOMGlobalsInitializer& globals) : m_Globals(globals) {}
    bool UseLoopbackAddress() const override
    {
        // Without a manager the answer is false: use the ordinary addresses.
        return g_ConfigManager && g_ConfigManager->UseLoopbackAddressForConnectionToDesktop();
    }
    int GetLocalAddresses(std::vector<AString>& addresses) const override
    {
        // kEnvNotConfigured tells the transport to fall back to its own defaults.
        if (!g_ConfigManager)
            return KestroCOM::Transport::kEnvNotConfigured;
        AString error;
        return g_ConfigManager->GetIPAddressVecOfLocalMachine(addresses, error, false);
    }
    void GetLocalSubnets(std::vector<SubnetSpec>& subnets) const override
    {
        // With no manager the vector is left exactly as the caller passed it.
        if (g_ConfigManager)
            g_ConfigManager->GetSubnetsOfLocalMachine(subnets);
    }
    int GetCommunicationBlock(io::CBlock& block, const AString& name) const override
    {
        return g_ConfigManager ? g_ConfigManager->GetCommunicationBlock(block, name)
                               : KestroCOM::Transport::kEnvNotConfigured;
    }
    int SetDefaultCommBlock(const io::CBlock& block) override
    {
        return g_ConfigManager ? g_ConfigManager->SetDefaultCommBlock(block) : KestroCOM::Transport::kEnvNotConfigured;
    }
    // Reads the flag on each call, so a later SetIsService is seen by the transport.
    bool IsService() const override { return m_Globals.GetIsService(); }

private:
    // A reference is enough because the globals object is heap-allocated and never destroyed.
    const KestroCOMGlobalsInitializer& m_Globals;
};

} // namespace

void KestroCOM::SetDefaultLauncherMaker(KestroCOMLauncherMaker maker)
{
    g_DefaultLauncherMaker = maker;
}

void KestroCOM::SetSchedulerLauncherMaker(KestroCOMLauncherMaker maker)
{
    g_SchedulerLauncherMaker = maker;
}

// The lambda runs once, on the first call from any thread. The adapter is installed before the
// first caller ever sees the pointer, so the transport is configured by then.
KestroCOMGlobalsInitializer* KestroCOMGetGlobalsInstance()
{
    // Heap-allocated and never destroyed: static initialisers of other
    // libraries register factories through it, and it must outlive them all.
    static KestroCOMGlobalsInitializer* instance = [] {
        auto* globals = new KestroCOMGlobalsInitializer();
        KestroCOM::Transport::SetEnvironment(new RuntimeTransportEnvironment(*globals));
        return globals;
    }();
    return instance;
}

KestroCOMGlobalsInitializer* KestroCOM::GetKestroCOMGlobalsInitializer()
{
    return KestroCOMGetGlobalsInstance();
}

KestroIDServer& GetKestroCOMIDServer()
{
    return KestroCOM::Transport::IDServer();
}

KestroMutex& GetKestroCOMIDServerLock()
{
    return KestroCOM::Transport::IDServerLock();
}

KestroCOMFactoryCreatorMap& GetKestroCOMProxyStubFactoryCreatorMap()
{
    // Also never freed, so factory registrations made from static initialisers and look-ups made
    // during shut-down both find it alive.
    static KestroCOMFactoryCreatorMap* map = new KestroCOMFactoryCreatorMap();
    return *map;
}

int KestroCOMGlobalsInitializer::GetNextUniqueID()
{
    return KestroCOM::Transport::NextUniqueID();
}

IKestroCOMConfigurationManager* KestroCOMGlobalsInitializer::GetCOMConfigurationManager()
{
    return g_ConfigManager;
}

void KestroCOMGlobalsInitializer::SetCOMConfigurationManager(IKestroCOMConfigurationManager* manager)
{
    // A second manager is refused. The first stays registered and the launcher is left alone.
    if (g_ConfigManager) {
        if (my_kes_debug_data.IsOn())
            VadUvazo(1, "*Warning: KestroCOMGlobalsInitializer - error setting configuration manager: Already set.\n");
        KES_ASSERT_IMPL("g_ConfigManager == NULL");
        return;
    }
    // The manager is kept even when the launcher below cannot be made.
    g_ConfigManager = manager;
    // Registering the manager always brings the default launcher; a process
    // that wants another one (a scheduler's, a test's) installs it afterwards.
    IKestroProcessLauncher* launcher = g_DefaultLauncherMaker ? g_DefaultLauncherMaker() : nullptr;
    if (!launcher) {
        VadUvazo(1, "*Error: KestroCOMGlobalsInitializer - error setting process launcher: memory alloc failure.\n");
        KES_ASSERT_IMPL("g_ProcessLauncher");
        return;
    }
    SetCOMProcessLauncher(launcher);
}

IKestroProcessLauncher* KestroCOMGlobalsInitializer::GetCOMProcessLauncher()
{
    return g_ProcessLauncher;
}

void KestroCOMGlobalsInitializer::SetCOMProcessLauncher(IKestroProcessLauncher* launcher)
{
    // Installing the launcher that is already current must not delete it.
    if (launcher == g_ProcessLauncher)
        return;
    delete g_ProcessLauncher;
    g_ProcessLauncher = launcher;
}

void KestroCOMGlobalsInitializer::SetCOMProcessLauncherForSchedulerIfActive()
{
    // Only an unset HKC_JOBID beside HKC_NODES skips the check; an empty one
    // does not.
    if (std::getenv("HKC_NODES") && !std::getenv("HKC_JOBID"))
        return;
    if (IKestroProcessLauncher* launcher = g_SchedulerLauncherMaker ? g_SchedulerLauncherMaker() : nullptr)
        SetCOMProcessLauncher(launcher);
}

void KestroCOMGlobalsInitializer::SetFactoryCreator(const AString& factoryName, KestroCOMFactoryCreator creator)
{
    // A name registered again replaces the earlier creator; a null creator is stored too.
    GetKestroCOMProxyStubFactoryCreatorMap()[factoryName] = creator;
}
