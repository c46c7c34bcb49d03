// What the layers below take from the scheduler layer, registered when the
// library is loaded: the runtime installs the scheduler-aware launcher
// through its maker, and the engine main function has the scheduler's
// temporary directory set through its setter. Neither knows this layer.
#include <new>

#include "KestroCOMApplication.h"
#include "KestroCOMGlobals.h"
#include "KestroCOMSchedulerUtility.h"
#include "KestroThirdPartyProcessLauncher.h"

namespace {

IKestroProcessLauncher* MakeSchedulerLauncher()
{
    if (!KestroCOMSchedulerUtility::Instance()->IsProductLaunchedInSchedulerEnvironment())
        return nullptr;
    return new (std::nothrow) KestroThirdPartyProcessLauncher();
}

void SetSchedulerTempDir()
{
    KestroCOMSchedulerUtility::Instance()->SetRegistryAccessCxTempDir();
}

const bool g_SchedulerLauncherRegistered = (KestroCOM::SetSchedulerLauncherMaker(&MakeSchedulerLauncher), true);
const bool g_EngineTempDirRegistered = (KestroCOM::SetEngineTempDirSetter(&SetSchedulerTempDir), true);

} // namespace
