#include "KestroCOMGlobals.h"

#include <cstdlib>
#include <new>

#include "cxcore/Assert.h"
#include "cxcore/Log.h"
#include "IKestroCOMConfigurationManager.h"
#include "IKestroProcessLauncher.h"
#include "KestroCOMSchedulerUtility.h"
#include "KestroProcessLauncher.h"
#include "KestroThirdPartyProcessLauncher.h"

IKestroCOMConfigurationManager* g_ConfigManager = nullptr;
IKestroProcessLauncher* g_ProcessLauncher = nullptr;

KestroCOMGlobalsInitializer* KestroCOMGetGlobalsInstance()
{
    // Heap-allocated and never destroyed: static initialisers of other
    // libraries register factories through it, and it must outlive them all.
    static KestroCOMGlobalsInitializer* instance = new KestroCOMGlobalsInitializer();
    return instance;
}

KestroCOMGlobalsInitializer* KestroCOM::GetKestroCOMGlobalsInitializer()
{
    return KestroCOMGetGlobalsInstance();
}

KestroIDServer& GetKestroCOMIDServer()
{
    static KestroIDServer* server = new KestroIDServer(500, false, nullptr);
    return *server;
}

KestroMutex& GetKestroCOMIDServerLock()
{
    static KestroMutex* lock = new KestroMutex();
    return *lock;
}

KestroCOMFactoryCreatorMap& GetKestroCOMProxyStubFactoryCreatorMap()
{
    static KestroCOMFactoryCreatorMap* map = new KestroCOMFactoryCreatorMap();
    return *map;
}

int KestroCOMGlobalsInitializer::GetNextUniqueID()
{
    KestroMutexContext guard(GetKestroCOMIDServerLock());
    return GetKestroCOMIDServer().GetNextID();
}

IKestroCOMConfigurationManager* KestroCOMGlobalsInitializer::GetCOMConfigurationManager()
{
    return g_ConfigManager;
}

void KestroCOMGlobalsInitializer::SetCOMConfigurationManager(IKestroCOMConfigurationManager* manager)
{
    if (g_ConfigManager) {
        if (my_kes_debug_data.IsOn())
            VadUvazo(1, "*Warning: KestroCOMGlobalsInitializer - error setting configuration manager: Already set.\n");
        KES_ASSERT_IMPL("g_ConfigManager == NULL");
        return;
    }
    g_ConfigManager = manager;
    // Registering the manager always brings the default launcher; a process
    // that wants another one (a scheduler's, a test's) installs it afterwards.
    IKestroProcessLauncher* launcher = new (std::nothrow) KestroProcessLauncher();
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
    if (!KestroCOMSchedulerUtility::Instance()->IsProductLaunchedInSchedulerEnvironment())
        return;
    SetCOMProcessLauncher(new KestroThirdPartyProcessLauncher());
}

void KestroCOMGlobalsInitializer::SetFactoryCreator(const AString& factoryName, KestroCOMFactoryCreator creator)
{
    GetKestroCOMProxyStubFactoryCreatorMap()[factoryName] = creator;
}
