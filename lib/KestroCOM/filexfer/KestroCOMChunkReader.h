#pragma once
// Reads a file ahead of the one who sends it, on a thread of its own, so that
// the next chunks come off the file while the previous one is on the wire.
// Chunks come out in file order, each in a buffer of its own that the
// consumer sends from directly; at most `depth` chunks are held at once.
#include <condition_variable>
#include <cstddef>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "KestroCOMExport.h"

namespace KestroCOM {

class KESTROCOM_API KestroCOMChunkReader {
public:
    // Reads up to `size` bytes into `buffer` and returns how many; sets
    // `error` for a failed read (not the end). Called on the reader's thread
    // only, never after the reader is destroyed.
    using ReadFn = std::function<size_t(char* buffer, size_t size, bool& error)>;

    // One chunk: `length` 0 means the end of the file, or a failed read
    // when `error` is set (bytes read before a failure are not handed out).
    struct Chunk {
        const char* data = nullptr;
        int length = 0;
        bool error = false;
    };

    KestroCOMChunkReader(ReadFn read, int chunkSize, size_t depth);
    // Stops reading (after the read under way) and joins the thread.
    ~KestroCOMChunkReader();
    KestroCOMChunkReader(const KestroCOMChunkReader&) = delete;
    KestroCOMChunkReader& operator=(const KestroCOMChunkReader&) = delete;

    // Waits for the next chunk. Its bytes stay valid until the next call of
    // Next or the reader's destruction; after the end every call returns the
    // end (or the error) again.
    Chunk Next();

    // Chunks to read ahead for a chunk size: as many as fit in kWindowBytes,
    // from 2 (one sent, one read) to 8.
    static constexpr size_t kWindowBytes = 1024 * 1024;
    static constexpr size_t kMinDepth = 2;
    static constexpr size_t kMaxDepth = 8;
    static size_t DepthFor(int chunkSize);

private:
    struct Slot {
        std::unique_ptr<char[]> data;
        int length = 0;
        bool error = false;
    };
    void Run();
    size_t RefillBatch() const;

    ReadFn m_Read;
    const size_t m_ChunkSize;
    std::vector<Slot> m_Slots;

    // Guards the ring below; held only to move the indices and flags,
    // never across a read.
    std::mutex m_Lock;
    std::condition_variable m_Filled;   // the consumer waits for a chunk
    std::condition_variable m_Emptied;  // the reader waits for a free slot
    size_t m_Head = 0;       // next slot the consumer takes
    size_t m_Count = 0;      // slots filled and not yet given back
    bool m_Held = false;     // the consumer holds the slot at m_Head
    bool m_Ended = false;    // the last slot (end or error) is filled
    bool m_Stop = false;

    std::thread m_Thread;    // started last: it uses every member above
};

} // namespace KestroCOM
