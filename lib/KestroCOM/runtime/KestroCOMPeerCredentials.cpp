/*
 * Maps the connection of the call the current thread serves to its verified peer uid, or
 * kPeerUnverified when the thread serves no call.
 */
#include "KestroCOMPeerCredentials.h"

#include "cxcore/Sync.h"
#include "KestroCOMThreadModel.h"

int KestroCOM::GetVerifiedPeerUidOfCurrentCall()
{
    const int connectionID = CurrentCallConnectionID();
    if (connectionID == id::invalidID)
        return kPeerUnverified;
    return GetVerifiedPeerUidOfConnection(connectionID);
}
