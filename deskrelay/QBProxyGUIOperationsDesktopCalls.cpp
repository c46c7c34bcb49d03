#include "QBProxyGUIOperationsDesktopCalls.h"

#include "cxcore/Log.h"

// The desktop communicator is not part of this build yet: both operations
// fail, so the desktop gets KES_FALSE and no desktop is touched.
bool QBProxyGUIOperationsDesktopCalls::CoCreate(const LaunchSystemInDesktopCmdDef&, const AString&,
                                                QBDefs::ExclusivityMode, AString&, AString&, AString&, AString&, bool&)
{
    VadUvazo(1, "*Error: CoCreateKestroSystemCOMInterfaces: no desktop communicator.\n");
    return false;
}

bool QBProxyGUIOperationsDesktopCalls::Release(const AString&, const AString&, bool&)
{
    VadUvazo(1, "*Error: ReleaseKestroQBSystem: no desktop communicator.\n");
    return false;
}
