#include "KestroCOMChunkReader.h"

namespace KestroCOM {

size_t KestroCOMChunkReader::DepthFor(int chunkSize)
{
    const size_t n = chunkSize > 0 ? kWindowBytes / static_cast<size_t>(chunkSize) : 0;
    return n < kMinDepth ? kMinDepth : n > kMaxDepth ? kMaxDepth : n;
}

KestroCOMChunkReader::KestroCOMChunkReader(ReadFn read, int chunkSize, size_t depth)
    : m_Read(std::move(read)), m_ChunkSize(chunkSize > 0 ? static_cast<size_t>(chunkSize) : 1),
      m_Slots(depth < kMinDepth ? kMinDepth : depth)
{
    for (Slot& s : m_Slots)
        s.data.reset(new char[m_ChunkSize]);
    m_Thread = std::thread([this] { Run(); });
}

KestroCOMChunkReader::~KestroCOMChunkReader()
{
    {
        std::lock_guard<std::mutex> g(m_Lock);
        m_Stop = true;
    }
    m_Emptied.notify_one();
    m_Thread.join();
}

size_t KestroCOMChunkReader::RefillBatch() const
{
    return m_Slots.size() / 2;  // at least 1: there are two slots or more
}

void KestroCOMChunkReader::Run()
{
    size_t tail = 0;
    for (;;) {
        {
            std::unique_lock<std::mutex> g(m_Lock);
            // The slot the consumer holds counts as full until it is given
            // back. Once the ring is full the reader sleeps until half of it
            // is free, so that it wakes once per several chunks, not per chunk.
            if (m_Count == m_Slots.size())
                m_Emptied.wait(g, [this] { return m_Stop || m_Count <= m_Slots.size() - RefillBatch(); });
            if (m_Stop)
                return;
        }
        Slot& slot = m_Slots[tail];
        bool error = false;
        const size_t n = m_Read(slot.data.get(), m_ChunkSize, error);
        slot.error = error;
        slot.length = error ? 0 : static_cast<int>(n < m_ChunkSize ? n : m_ChunkSize);
        const bool last = error || n == 0;
        {
            std::lock_guard<std::mutex> g(m_Lock);
            ++m_Count;
            m_Ended = last;
        }
        m_Filled.notify_one();
        if (last)
            return;
        tail = (tail + 1) % m_Slots.size();
    }
}

KestroCOMChunkReader::Chunk KestroCOMChunkReader::Next()
{
    std::unique_lock<std::mutex> g(m_Lock);
    if (m_Held) {
        const Slot& held = m_Slots[m_Head];
        // The end stays where it is: every later call sees it again.
        if (held.length == 0)
            return Chunk{held.data.get(), 0, held.error};
        m_Head = (m_Head + 1) % m_Slots.size();
        --m_Count;
        m_Held = false;
        if (m_Count == m_Slots.size() - RefillBatch())
            m_Emptied.notify_one();
    }
    m_Filled.wait(g, [this] { return m_Count > 0; });
    m_Held = true;
    const Slot& slot = m_Slots[m_Head];
    return Chunk{slot.data.get(), slot.length, slot.error};
}

} // namespace KestroCOM
