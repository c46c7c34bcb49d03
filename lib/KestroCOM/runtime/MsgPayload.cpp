#include "MsgPayload.h"

#include <atomic>
#include <cstdint>
#include <cstring>
#include <list>
#include <memory>
#include <mutex>
#include <new>
#include <string>
#include <unordered_map>
#include <utility>

#include "cxcore/Log.h"

#if defined(__SANITIZE_ADDRESS__)
#define KC_PAYLOAD_ASAN 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define KC_PAYLOAD_ASAN 1
#endif
#endif
#ifdef KC_PAYLOAD_ASAN
#include <sanitizer/asan_interface.h>
#define KC_POISON(p, n) ASAN_POISON_MEMORY_REGION((p), (n))
#define KC_UNPOISON(p, n) ASAN_UNPOISON_MEMORY_REGION((p), (n))
#else
#define KC_POISON(p, n) ((void)(p), (void)(n))
#define KC_UNPOISON(p, n) ((void)(p), (void)(n))
#endif

namespace {

// Keeps freed large payload buffers for the next message of about the same
// size. Small buffers are cheap for malloc and go straight back; large ones
// come from fresh mappings whose every page faults on first touch, which
// costs more than the copy that fills them. Bounded: at most kKeptTotal bytes
// kept, none above kLargest.
class PayloadPool {
public:
    static constexpr size_t kSmallest = 64 * 1024;
    static constexpr size_t kLargest = 8 * 1024 * 1024;
    static constexpr size_t kKeptTotal = 16 * 1024 * 1024;

    char* Allocate(size_t bytes)
    {
        if (bytes < kSmallest || bytes > kLargest)
            return new (std::nothrow) char[bytes ? bytes : 1];
        {
            std::lock_guard<std::mutex> g(m_Lock);
            // Best fit, and never more than twice the size asked for, so a
            // huge buffer is not tied up by small messages.
            auto best = m_Kept.end();
            for (auto it = m_Kept.begin(); it != m_Kept.end(); ++it)
                if (it->first >= bytes && it->first / 2 <= bytes && (best == m_Kept.end() || it->first < best->first))
                    best = it;
            if (best != m_Kept.end()) {
                char* p = best->second;
                m_KeptBytes -= best->first;
                m_Kept.erase(best);
                KC_UNPOISON(p, bytes);
                return p;
            }
        }
        // Rounded up so that sizes that differ a little share buffers.
        const size_t capacity = (bytes + kSmallest - 1) & ~(kSmallest - 1);
        char* p = new (std::nothrow) char[capacity];
        if (!p)
            return nullptr;
        KC_POISON(p + bytes, capacity - bytes);
        std::lock_guard<std::mutex> g(m_Lock);
        m_Issued.emplace(p, capacity);
        m_IssuedCount.store(m_Issued.size(), std::memory_order_release);
        return p;
    }

    void Release(char* p)
    {
        if (!p)
            return;
        // A buffer is handed out before it can come back, so a process that
        // never had a large one frees without the lock.
        if (m_IssuedCount.load(std::memory_order_acquire) == 0) {
            delete[] p;
            return;
        }
        std::list<std::pair<size_t, char*>> dropped;
        {
            std::lock_guard<std::mutex> g(m_Lock);
            auto it = m_Issued.find(p);
            if (it == m_Issued.end()) {
                // Not one of ours (new[] of a caller).
            } else {
                const size_t capacity = it->second;
                KC_POISON(p, capacity);
                m_Kept.emplace_front(capacity, p);
                m_KeptBytes += capacity;
                // The oldest go first when the bound is passed.
                while (m_KeptBytes > kKeptTotal) {
                    auto& last = m_Kept.back();
                    m_KeptBytes -= last.first;
                    m_Issued.erase(last.second);
                    dropped.splice(dropped.end(), m_Kept, std::prev(m_Kept.end()));
                }
                m_IssuedCount.store(m_Issued.size(), std::memory_order_release);
                p = nullptr;
            }
        }
        for (auto& d : dropped) {
            KC_UNPOISON(d.second, d.first);
            delete[] d.second;
        }
        delete[] p;
    }

    size_t KeptBytes()
    {
        std::lock_guard<std::mutex> g(m_Lock);
        return m_KeptBytes;
    }

    void Detach(char* p)
    {
        if (!p || m_IssuedCount.load(std::memory_order_acquire) == 0)
            return;
        std::lock_guard<std::mutex> g(m_Lock);
        auto it = m_Issued.find(p);
        if (it == m_Issued.end())
            return;
        KC_UNPOISON(p, it->second);
        m_Issued.erase(it);
        m_IssuedCount.store(m_Issued.size(), std::memory_order_release);
    }

private:
    std::mutex m_Lock;
    std::unordered_map<const char*, size_t> m_Issued;  // every pooled buffer: out or kept; its capacity
    std::list<std::pair<size_t, char*>> m_Kept;         // free for reuse, newest first
    size_t m_KeptBytes = 0;
    std::atomic<size_t> m_IssuedCount{0};
};

// Never destroyed: payloads may still be freed while the process exits.
PayloadPool& Pool()
{
    static PayloadPool* pool = new PayloadPool();
    return *pool;
}

// Offset of the version word after a text of `n` bytes: at least one NUL
// ends the text, and the word starts on a multiple of 4.
uint64_t VersionOffset(uint64_t n)
{
    return (n & ~uint64_t(3)) + 4;
}

// Text alone: `n` bytes and one NUL that the length does not count.
void SetTextOnly(CommMessage* message, const std::string& bytes)
{
    message->payload = nullptr;
    message->length = 0;
    if (bytes.empty())
        return;
    if (bytes.size() > 0xFFFFFFFFull) {
        VADUVAZO_IF_ON(1, "Error: KestroCOM message text too long: %zu bytes; payload not written.\n", bytes.size());
        return;
    }
    char* buffer = KestroCOM::AllocatePayload(bytes.size() + 1);
    if (!buffer) {
        VADUVAZO_IF_ON(1, "Error: No memory for a KestroCOM message text of %zu bytes; payload not written.\n", bytes.size());
        return;
    }
    std::memcpy(buffer, bytes.data(), bytes.size());
    buffer[bytes.size()] = '\0';
    message->payload = buffer;
    message->length = static_cast<uint32_t>(bytes.size());
}
}

namespace KestroCOM {

char* AllocatePayload(size_t bytes)
{
    return Pool().Allocate(bytes);
}

void ReleasePayload(char* payload)
{
    Pool().Release(payload);
}

void DetachPayload(char* payload)
{
    Pool().Detach(payload);
}

size_t GetKeptPayloadBytes()
{
    return Pool().KeptBytes();
}

void InsertMsgPayload(CommMessage* message, AString const& text, BinaryDataItemBlock const& data)
{
    core::CxLoggingHelper scope(3, "KestroCOM::InsertMsgPayload()");
    if (!message)
        return;
    std::string bytes = text.Serialize(i18n::kUTF8);
    const uint64_t n = bytes.size();

    if (data.IsEmpty()) {
        if (n)
            VadUvazo(5, "Info: InsertMsgPayload: String payload only, size = %u.\n", unsigned(n));
        else
            VadUvazo(5, "Info: InsertMsgPayload: No payload.\n");
        SetTextOnly(message, bytes);
        return;
    }

    const uint64_t o = VersionOffset(n);
    const uint64_t s = data.GetItemSize();  // 0 when the block overflows 32 bits
    const uint64_t total = o + 8 + s;
    VadUvazo(5, "Info: InsertMsgPayload: String length = %u; block size = %u, total payload size = %u.\n",
             unsigned(n), unsigned(s), unsigned(total));
    // The length field is 32 bits: a payload that does not fit goes as text.
    char* buffer = nullptr;
    if (s != 0 && total <= 0xFFFFFFFFull)
        buffer = AllocatePayload(total);
    if (buffer) {
        std::memcpy(buffer, bytes.data(), n);
        std::memset(buffer + n, 0, o - n);
        IBinaryDataItem::PutU32(buffer + o, kMsgPayloadVersion);
        IBinaryDataItem::PutU32(buffer + o + 4, uint32_t(s));
        if (data.Write(buffer + o + 8, uint32_t(s))) {
            message->payload = buffer;
            message->length = uint32_t(total);
            return;
        }
        ReleasePayload(buffer);
    }
    VadUvazo(1, "Error: Unable to write binary data to KestroCOM message: Binary data discarded.\n");
    SetTextOnly(message, bytes);
}

namespace {
// The reading of ExtractMsgPayload; with `owner`, large arrays keep the
// payload (owned by it) instead of copying their elements out of it.
void ReadPayload(AString& text, BinaryDataItemBlock& data, CommMessage const* message,
                 std::shared_ptr<const void> owner)
{
    core::CxLoggingHelper scope(3, "KestroCOM::ExtractMsgPayload()");
    if (!message || message->length == 0 || !message->payload) {
        VadUvazo(5, "Info: ExtractMsgPayload: No payload.\n");
        return;
    }
    const char* payload = message->payload;
    const uint64_t length = message->length;

    const void* nul = std::memchr(payload, '\0', length);
    const uint64_t t = nul ? uint64_t(static_cast<const char*>(nul) - payload) : length;
    text.assign(i18n::kUTF8, payload, static_cast<unsigned long>(t));

    const uint64_t o = VersionOffset(t);
    if (o >= length) {
        VadUvazo(5, "Info: ExtractMsgPayload: String only payload: string length = %u; total payload size = %u.\n",
                 unsigned(t), unsigned(length));
        return;
    }
    if (length < o + 4) {
        VadUvazo(1, "Warning: Size error reading payload version KestroCOM message: Binary data discarded.\n");
        return;
    }
    const uint32_t version = IBinaryDataItem::GetU32(payload + o);
    if (version != kMsgPayloadVersion) {
        VadUvazo(1, "Warning: Unexpected payload version: %d; Binary data discarded.\n", int(version));
        return;
    }
    if (length < o + 8) {
        VadUvazo(1, "Warning: Size error reading block size in KestroCOM message: Binary data discarded.\n");
        return;
    }
    // 64-bit sum: a forged size near 4 GiB must not wrap onto the length.
    const uint64_t s = IBinaryDataItem::GetU32(payload + o + 4);
    const uint64_t expected = o + 8 + s;
    VadUvazo(5, "Info: ExtractMsgPayload: String length = %u; block size = %u, total payload size = %u.\n",
             unsigned(t), unsigned(s), unsigned(length));
    if (expected != length) {
        VadUvazo(1,
                 "Warning: KestroCOM data packet size error; binary data discarded: actual size = %llu, expected "
                 "size = %llu.\n",
                 (unsigned long long)length, (unsigned long long)expected);
        return;
    }
    BinaryReadOwner borrow(std::move(owner), payload, size_t(length));
    if (!data.Read(payload + o + 8, uint32_t(s)))
        VadUvazo(1, "Warning: Error reading binary data from KestroCOM message. Binary data discarded.\n");
}
}

void ExtractMsgPayload(AString& text, BinaryDataItemBlock& data, CommMessage const* message)
{
    ReadPayload(text, data, message, nullptr);
}

void TakeMsgPayload(AString& text, BinaryDataItemBlock& data, CommMessage* message)
{
    if (!message)
        return;
    std::shared_ptr<const void> owner;
    // A smaller payload holds no array large enough to be kept: no owner to
    // allocate on every small call.
    if (message->payload && message->length >= BinaryReadOwner::kMinBorrowBytes) {
        try {
            owner = std::shared_ptr<const void>(message->payload, [](const void* p) {
                KestroCOM::ReleasePayload(static_cast<char*>(const_cast<void*>(p)));
            });
        } catch (std::bad_alloc const&) {
            // No owner: the elements are copied and the message keeps its
            // payload.
        }
    }
    ReadPayload(text, data, message, owner);
    if (owner) {
        // The payload is the owner's now (and goes when its last array does).
        message->payload = nullptr;
        message->length = 0;
    } else {
        message->FreePayload();
    }
}

}
