/*
 * Packs a message's text and optional binary block into one payload buffer, and unpacks it. The
 * layout is the UTF-8 text, then NUL padding up to a multiple of 4 (at least one byte), then a
 * 32-bit version word, a 32-bit block size and the block. Insertion falls back to text alone
 * whenever the block cannot be written. Extraction keeps the text but drops the block on any size
 * or version mismatch.
 */
#include "MsgPayload.h"

#include <cstdint>
#include <cstring>
#include <new>
#include <string>

#include "cxcore/Log.h"

namespace {
// Offset of the version word after a text of `n` bytes: at least one NUL
// ends the text, and the word starts on a multiple of 4.
uint64_t VersionOffset(uint64_t n)
{
    // For example, n = 5 gives 8 and leaves three NULs at offsets 5 to 7; n = 4 also gives 8, and
    // n = 0 gives 4.
    return (n & ~uint64_t(3)) + 4;
}

// Text alone: `n` bytes and one NUL that the length does not count.
void SetTextOnly(CommMessage* message, const std::string& bytes)
{
    // These are cleared first, so an empty text or one that is too long leaves the message with no
    // payload.
    message->payload = nullptr;
    message->length = 0;
    if (bytes.empty())
        return;
    if (bytes.size() > 0xFFFFFFFFull) {
        VadUvazo(1, "Error: KestroCOM message text too long: %zu bytes; payload not written.\n", bytes.size());
        return;
    }
    char* buffer = new char[bytes.size() + 1];
    std::memcpy(buffer, bytes.data(), bytes.size());
    buffer[bytes.size()] = '\0';
    message->payload = buffer;
    message->length = static_cast<uint32_t>(bytes.size());
}
}

namespace KestroCOM {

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
    // For example, a 5-byte text with a 10-byte block gives o = 8 and total = 26.
    const uint64_t total = o + 8 + s;
    VadUvazo(5, "Info: InsertMsgPayload: String length = %u; block size = %u, total payload size = %u.\n",
             unsigned(n), unsigned(s), unsigned(total));
    // The length field is 32 bits: a payload that does not fit goes as text.
    char* buffer = nullptr;
    // On a zero size, a total that is too large or a failed allocation, buffer stays null and the
    // message falls back to text.
    if (s != 0 && total <= 0xFFFFFFFFull)
        buffer = new (std::nothrow) char[total];
    if (buffer) {
        std::memcpy(buffer, bytes.data(), n);
        // Fills the gap between the text and the version word; this gap holds the NUL that ends
        // the text when the payload is read.
        std::memset(buffer + n, 0, o - n);
        IBinaryDataItem::PutU32(buffer + o, kMsgPayloadVersion);
        IBinaryDataItem::PutU32(buffer + o + 4, uint32_t(s));
        if (data.Write(buffer + o + 8, uint32_t(s))) {
            message->payload = buffer;
            message->length = uint32_t(total);
            return;
        }
        delete[] buffer;
    }
    VadUvazo(1, "Error: Unable to write binary data to KestroCOM message: Binary data discarded.\n");
    SetTextOnly(message, bytes);
}

void ExtractMsgPayload(AString& text, BinaryDataItemBlock& data, CommMessage const* message)
{
    core::CxLoggingHelper scope(3, "KestroCOM::ExtractMsgPayload()");
    // Without a payload, neither text nor data is touched, so both keep the caller's values.
    if (!message || message->length == 0 || !message->payload) {
        VadUvazo(5, "Info: ExtractMsgPayload: No payload.\n");
        return;
    }
    const char* payload = message->payload;
    const uint64_t length = message->length;

    const void* nul = std::memchr(payload, '\0', length);
    // If there is no NUL, the whole payload is taken as text.
    const uint64_t t = nul ? uint64_t(static_cast<const char*>(nul) - payload) : length;
    text.assign(i18n::kUTF8, payload, static_cast<unsigned long>(t));

    const uint64_t o = VersionOffset(t);
    // A text-only payload ends before the padded offset: for 5 bytes of text, the length is 5 and
    // o is 8.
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
    // The block must fill the rest of the payload exactly: with t = 5 and s = 10, the length has
    // to be 26.
    if (expected != length) {
        VadUvazo(1,
                 "Warning: KestroCOM data packet size error; binary data discarded: actual size = %llu, expected "
                 "size = %llu.\n",
                 (unsigned long long)length, (unsigned long long)expected);
        return;
    }
    // The text stays assigned even when the block fails to read.
    if (!data.Read(payload + o + 8, uint32_t(s)))
        VadUvazo(1, "Warning: Error reading binary data from KestroCOM message. Binary data discarded.\n");
}

}
