#pragma once
// The queue side of a message manager.
#include "cxcore/Message.h"

class IMessageHandlerBase {
public:
    virtual ~IMessageHandlerBase() = default;
    // Keeps the first `count` messages; returns 1 when done.
    virtual int ClearQMessages(int count) = 0;
    virtual KestroMessage* GetNextMessage() = 0;
    virtual KestroMessage* GetMessageAtIndex(int index) = 0;
    virtual int GetNumMessages() = 0;
    virtual int GetNumMessages(MessageSeverity severity) = 0;
};
