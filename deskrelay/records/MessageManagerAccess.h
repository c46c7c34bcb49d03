#pragma once
// The calling thread's message manager. The records queue their messages
// here; the application layer above names where the manager comes from.
#include "DeskrelayExport.h"
#include "IMessageManager.h"

// Null when neither the registered source nor the process's application
// object offers a manager; callers then queue nothing.
DESKRELAY_API IMessageManager* GetMessageManager();

// The calling thread's queue: its manager's IMessageHandlerBase part, the
// only way to count or cut the queue. Null without a manager.
inline IMessageHandlerBase* GetMessageQueue()
{
    IMessageManager* manager = GetMessageManager();
    return manager ? manager->GetIMessageHandlerBase() : nullptr;
}

// The application registers its per-thread managers here when the library
// loads; a source that answers null leaves the process's application object
// to answer.
using MessageManagerSource = IMessageManager* (*)();
DESKRELAY_LOCAL void SetMessageManagerSource(MessageManagerSource source);
