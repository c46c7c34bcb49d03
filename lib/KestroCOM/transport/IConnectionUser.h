#pragma once
// Anything that receives messages for an instance id: proxies, stubs and
// stub thread models register themselves with the router as one.
#include "CommMessage.h"
#include "KestroCOMExport.h"

// The runtime's proxy interface; the transport only names it.
class IKestroCOMProxy;

class KESTROCOM_API IConnectionUser {
public:
    virtual ~IConnectionUser() = default;
    // message != null, error 0: a record for this instance arrived; the user
    //   owns it from now on. Result 0 go on, 3 stop using the connection,
    //   anything else fails the connection.
    // message == null, error 0: the requested connection `connID` is ready.
    // message == null, error != 0: the connection could not be started or
    //   has failed.
    // A record is handed over on an I/O thread under the router's lock: the
    // handler returns soon and never waits for another thread that goes
    // through the router (a send, a registration), or both wait for ever.
    virtual int EventHandler(CommMessage* message, int connID, int error) = 0;
    // Waits for `proxy`'s reply on a thread that serves this user's calls
    // (a stub's thread model serves further calls meanwhile). A user that
    // serves no thread has nothing to wait for: 0.
    virtual int ProcessMessageQueue(IKestroCOMProxy* proxy, int timeoutMs) { return 0; }
};
