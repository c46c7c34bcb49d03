#pragma once
// One message queue per host thread. Code anywhere in the bridge queues on
// the calling thread's manager (GetMessageManager); the message context that
// an export opens hands the queue to the host's message callbacks when the
// export returns. A queue is touched only by its own thread: no lock.
#include <vector>

#include "cxcore/AString.h"
#include "DeskrelayExport.h"
#include "IMessageHandlerBase.h"
#include "IMessageManager.h"
#include "KestroMessagesForQB.h"

class DESKRELAY_API IDeskrelayMessageManager : public IMessageManager {
public:
    // Hands the queued messages to the callbacks of the calling context and
    // empties the queue.
    virtual void HandleQueuedMessages() = 0;
    virtual void SetCallingContext(const AString& callingContext) = 0;
};

class DESKRELAY_API CDeskrelayMessageManager : public IDeskrelayMessageManager, public IMessageHandlerBase {
public:
    CDeskrelayMessageManager();
    ~CDeskrelayMessageManager() override;
    CDeskrelayMessageManager(const CDeskrelayMessageManager&) = delete;
    CDeskrelayMessageManager& operator=(const CDeskrelayMessageManager&) = delete;

    int AddKestroMessage(const KestroMessage& message) override;
    // Not supported: queues nothing, 0.
    int AddKestroMessage(MessageSeverity severity, int messageID, int arg1, int arg2, int arg3, const AString& text1,
                         const AString& text2, bool display) override;
    AString GetFormattedMessageText(KestroMessage& message) override;
    IMessageHandlerBase* GetIMessageHandlerBase() override { return this; }

    void HandleQueuedMessages() override;
    void SetCallingContext(const AString& callingContext) override;

    // The queue (IMessageHandlerBase): after the two above in this class's
    // table. Keeps the first `count` messages (pads with empty ones when the
    // queue is shorter); a negative count is refused with an assertion and 0.
    int ClearQMessages(int count) override;
    KestroMessage* GetNextMessage() override;
    KestroMessage* GetMessageAtIndex(int index) override;
    int GetNumMessages() override;
    int GetNumMessages(MessageSeverity severity) override;

    bool WriteQBErrorFile() { return true; }
    void DumpAllMsgs() {}

    const AString& GetCallingContext() const { return m_CallingContext; }

private:
    std::vector<MessageInfo> m_Messages;
    AString m_CallingContext;
};

// Opened at the start of an export: names the calling context of the call
// and flushes the thread's queue when it closes.
class DESKRELAY_API CDeskrelayMessageContext {
public:
    CDeskrelayMessageContext(IMessageManager* manager, bool isInOPV);
    ~CDeskrelayMessageContext();
    CDeskrelayMessageContext(const CDeskrelayMessageContext&) = delete;
    CDeskrelayMessageContext& operator=(const CDeskrelayMessageContext&) = delete;

private:
    IDeskrelayMessageManager* m_pManager = nullptr;
};
