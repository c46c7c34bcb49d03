// The runtime installs the scheduler-aware launcher through this maker; it
// does not know the scheduler layer.
#include <new>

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

const bool g_SchedulerLauncherRegistered = (KestroCOM::SetSchedulerLauncherMaker(&MakeSchedulerLauncher), true);

} // namespace
