#pragma once
// A message manager: where code queues messages meant for the user. The
// application object hands one out (IKestroApplication::GetIMessageManager).
#include "IMessageHandlerBase.h"
#include "cxcore/AString.h"
#include "cxcore/Message.h"

class IMessageManager {
public:
    virtual ~IMessageManager() = default;
    // Queues a copy of the message; 1 when queued.
    virtual int AddKestroMessage(const KestroMessage& message) = 0;
    // Queues a message made from a core message id and its arguments; 1 when
    // queued.
    virtual int AddKestroMessage(MessageSeverity severity, int messageID, int arg1, int arg2, int arg3,
                                 const AString& text1, const AString& text2, bool display) = 0;
    virtual AString GetFormattedMessageText(KestroMessage& message) = 0;
    virtual void DisplayDebugMessage(const AString& text) {}
    virtual AString GetUnformattedMessageText(const KestroMessage& message) { return message.GetText(); }
    virtual AString GetFormattedMessage(const KestroMessage& message) { return message.GetText(); }
    // The queue of this manager: its count, cut and look-ups are reached
    // only there, not through this interface.
    virtual IMessageHandlerBase* GetIMessageHandlerBase() = 0;
};
