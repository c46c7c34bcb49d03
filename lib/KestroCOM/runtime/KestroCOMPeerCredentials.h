#pragma once
// The peer of the call a stub serves, as the kernel knows it (see
// PeerCredentials.h for the connection-level checks).
#include "KestroCOMExport.h"
#include "PeerCredentials.h"

namespace KestroCOM {

// The peer uid of the connection of the call the calling thread serves
// (inside a stub's method); kPeerUnverified outside of a call.
KESTROCOM_API int GetVerifiedPeerUidOfCurrentCall();

}  // namespace KestroCOM
