/*
 * Holds each thread's message queue and hands it to the host. AddKestroMessage appends text and
 * severity, and HandleQueuedMessages, run when a CDeskrelayMessageContext closes, packs the batch
 * and passes it to the callbacks of the table that the calling context selects. The context's
 * constructor finds the IDeskrelayMessageManager side of the given manager and names its context
 * "opv" or "addin".
 */
#include "CDeskrelayMessageManager.h"

#include <ios>

#include "cxcore/Assert.h"
#include "cxcore/Interface.h"
#include "cxcore/Log.h"
#include "DesktopCallbackHandler.h"
#include "MessageDestination.h"

namespace {
constexpr const char* kModule = "DeskrelayLib";
constexpr const char* kOPVContext = "opv";
constexpr const char* kAddinContext = "addin";
}

CDeskrelayMessageManager::CDeskrelayMessageManager()
{
    VadUvazo(kModule, 1, "CDeskrelayMessageManager constructed.\n");
}

CDeskrelayMessageManager::~CDeskrelayMessageManager()
{
    VadUvazo(kModule, 1, "CDeskrelayMessageManager destructed.\n");
}

int CDeskrelayMessageManager::AddKestroMessage(const KestroMessage& message)
{
    m_Messages.emplace_back(message.GetText(), message.GetSeverity(), AString());
    return 1;
}

int CDeskrelayMessageManager::AddKestroMessage(MessageSeverity, int, int, int, int, const AString&, const AString&,
                                               bool)
{
    KES_ASSERT_IMPL("0");
    return 0;
}

AString CDeskrelayMessageManager::GetFormattedMessageText(KestroMessage&)
{
    KES_ASSERT_IMPL("0");
    return AString();
}

// The first context is stored silently. A different later one is logged and replaces it, and a
// repeat of the same one changes nothing.
void CDeskrelayMessageManager::SetCallingContext(const AString& callingContext)
{
    if (m_CallingContext.empty()) {
        m_CallingContext = callingContext;
    } else if (m_CallingContext != callingContext) {
        VadUvazo(1, "SetCallingContext inconsistent. new callingContext %s \n", callingContext.c_str());
        m_CallingContext = callingContext;
    }
}

void CDeskrelayMessageManager::HandleQueuedMessages()
{
    if (m_Messages.empty())
        return;
    // The batch leaves the queue before any callback runs: a callback that
    // calls an export on this thread then flushes only that export's own
    // messages, and none is delivered twice or lost.
    std::vector<MessageInfo> batch;
    batch.swap(m_Messages);
    CMessageDestination destination;
    // With no application object the batch has already left the queue, so its messages are
    // dropped.
    if (!FindMessageDestination(m_CallingContext, destination))
        return;
    KestroMessagesForQB record(batch);
    // Packed once and used by both callbacks. The XML form goes only to the first callback, and
    // only when the bridge started the runtime itself.
    const AString packed = record.Pack(std::ios_base::scientific, 16);
    DesktopCallbackHandler* table = destination.table;
    // Either callback may be unset, and each null one is simply skipped.
    if (DR_AddKestroMessagesCB cb = table->GetAddKestroMessagesCB()) {
        AString text;
        if (destination.xmlText)
            record.GenerateXMLStr(text);
        else
            text = packed;
        cb(text.c_str());
    }
    if (DR_AddKestroBlockMessagesCB cb = table->GetAddKestroBlockMessagesCB())
        cb(packed.c_str());
}

int CDeskrelayMessageManager::ClearQMessages(int count)
{
    if (count < 0) {
        KES_ASSERT_IMPL("count >= 0");
        return 0;
    }
    // A count of 0 empties the queue. With 5 queued and a count of 2, messages 3 to 5 are
    // discarded.
    m_Messages.resize(static_cast<size_t>(count));
    return 1;
}

KestroMessage* CDeskrelayMessageManager::GetNextMessage()
{
    KES_ASSERT_IMPL("CDeskrelayMessageManager::GetNextMessage is not yet implemented");
    return nullptr;
}

KestroMessage* CDeskrelayMessageManager::GetMessageAtIndex(int)
{
    KES_ASSERT_IMPL("CDeskrelayMessageManager::GetMessageAtIndex is not yet implemented");
    return nullptr;
}

int CDeskrelayMessageManager::GetNumMessages()
{
    return static_cast<int>(m_Messages.size());
}

int CDeskrelayMessageManager::GetNumMessages(MessageSeverity)
{
    KES_ASSERT_IMPL("CDeskrelayMessageManager::GetNumMessages is not yet implemented");
    return -1;
}

CDeskrelayMessageContext::CDeskrelayMessageContext(IMessageManager* manager, bool isInOPV)
{
    // If the direct cast fails, the look-up is retried from the object's most-derived address and
    // dynamic type.
    IDeskrelayMessageManager* mine = dynamic_cast<IDeskrelayMessageManager*>(manager);
    if (!mine && manager)
        mine = static_cast<IDeskrelayMessageManager*>(core::FindBaseByTypeName(
            dynamic_cast<void*>(manager), typeid(*manager), typeid(IDeskrelayMessageManager)));
    // A null or unmatched manager leaves m_pManager null, so the destructor flushes nothing.
    if (!mine) {
        KES_ASSERT_IMPL("0");
        return;
    }
    m_pManager = mine;
    m_pManager->SetCallingContext(isInOPV ? kOPVContext : kAddinContext);
}

CDeskrelayMessageContext::~CDeskrelayMessageContext()
{
    if (m_pManager)
        m_pManager->HandleQueuedMessages();
}
