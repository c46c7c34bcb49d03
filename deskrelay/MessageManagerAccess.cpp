#include "MessageManagerAccess.h"

#include "cxcore/Application.h"
#include "CDeskrelayApplication.h"
#include "CDeskrelayMessageManager.h"

IMessageManager* GetMessageManager()
{
    // The bridge's own per-thread manager once the host initialised the
    // bridge; otherwise whatever the process's application object offers.
    if (CDeskrelayApplication* bridge = GetDeskrelayApplication())
        if (IMessageManager* manager = bridge->GetIMessageManager())
            return manager;
    return core::GetGlobalMessageManager();
}
