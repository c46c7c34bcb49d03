#pragma once
// Cuts from a message queue, when it ends, whatever was queued while it
// lived: for trials whose messages must not reach the user.
#include "IMessageHandlerBase.h"

class MessageQueueRestorer {
public:
    // `queue` may be null: nothing is then restored.
    explicit MessageQueueRestorer(IMessageHandlerBase* queue)
        : m_Queue(queue), m_Count(queue ? queue->GetNumMessages() : 0)
    {
    }
    ~MessageQueueRestorer() { Restore(); }
    MessageQueueRestorer(const MessageQueueRestorer&) = delete;
    MessageQueueRestorer& operator=(const MessageQueueRestorer&) = delete;

    // Ends the restorer early; later calls do nothing.
    void Restore()
    {
        if (m_Queue && m_Queue->GetNumMessages() > m_Count)
            m_Queue->ClearQMessages(m_Count);
        m_Queue = nullptr;
    }

private:
    IMessageHandlerBase* m_Queue;
    int m_Count;
};
