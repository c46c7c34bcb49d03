#pragma once
// Where a thread's message queue goes when it is flushed. The application
// object answers (it owns the callback tables and knows whether the bridge
// runs the object runtime itself); the message manager asks through this
// and knows nothing of the application's class.
#include "cxcore/AString.h"
#include "DeskrelayExport.h"

class DesktopCallbackHandler;

struct CMessageDestination {
    DesktopCallbackHandler* table = nullptr;  // the calling context's callbacks
    bool xmlText = false;                     // the text callback takes XML, not packed text
};

// False when there is no application object (not yet built, or shut down):
// the queue is then dropped.
DESKRELAY_LOCAL bool FindMessageDestination(const AString& callingContext, CMessageDestination& destination);
