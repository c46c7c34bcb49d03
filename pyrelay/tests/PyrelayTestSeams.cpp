// Test-only library: sets the waits that the shipped library keeps fixed.
// It links the shipped library, which the Python tests load first, so both
// act on the one copy of it that the tests drive.
#include "GRPCRemoteScriptObj.h"

extern "C" {

// False when refused: the wait before stays.
PYRELAY_API bool PyrelaySetConnectTimeoutSeconds(int seconds)
{
    return GRPCRemoteScriptObj::SetConnectTimeoutSeconds(seconds);
}

PYRELAY_API bool PyrelaySetKeepaliveSeconds(int intervalSeconds, int timeoutSeconds)
{
    return GRPCRemoteScriptObj::SetKeepaliveSeconds(intervalSeconds, timeoutSeconds);
}

}  // extern "C"
