#include "MessageManagerAccess.h"

#include <atomic>

#include "cxcore/Application.h"

namespace {
// Set once at load, read from any thread.
std::atomic<MessageManagerSource> g_Source{nullptr};
}  // namespace

void SetMessageManagerSource(MessageManagerSource source)
{
    g_Source.store(source);
}

IMessageManager* GetMessageManager()
{
    // The bridge's own per-thread manager once the host initialised the
    // bridge; otherwise whatever the process's application object offers.
    if (MessageManagerSource source = g_Source.load())
        if (IMessageManager* manager = source())
            return manager;
    return core::GetGlobalMessageManager();
}
