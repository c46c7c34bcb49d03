#pragma once
// One record exchanged between processes. The first six fields, as stored,
// are the 24-byte little-endian header on the wire; `payload` follows it.
#include <cstddef>
#include <cstdint>

#include "KestroCOMExport.h"

namespace KestroCOM {
// Payload buffers: every payload the library makes comes from
// AllocatePayload and goes back through ReleasePayload (which
// CommMessage::FreePayload calls). Large buffers are kept for reuse, since a
// fresh large allocation costs a page fault per page on first touch.
// Null when the memory is not there; the bytes are not initialised.
KESTROCOM_API char* AllocatePayload(size_t bytes);
// Frees a payload from AllocatePayload or from new char[]; null is ignored.
KESTROCOM_API void ReleasePayload(char* payload);
// Hands a payload from AllocatePayload over to a caller who frees it with
// delete[]; nothing happens for any other pointer.
KESTROCOM_API void DetachPayload(char* payload);
}

struct KESTROCOM_API CommMessage {
    uint32_t messageID = 0;        // 0: one-way, no reply
    int32_t senderInstanceID = 0;
    int32_t targetInstanceID = 0;
    uint32_t functionID = 0;
    uint32_t kind = 0;             // 0/1 runtime message, 2+ interface call
    uint32_t length = 0;           // payload bytes
    // `length` bytes from KestroCOM::AllocatePayload or new[] (null when
    // length is 0); owned by whoever consumes the message.
    char* payload = nullptr;

    // Frees the payload and zeroes the length.
    void FreePayload()
    {
        KestroCOM::ReleasePayload(payload);
        payload = nullptr;
        length = 0;
    }
};

static_assert(sizeof(uint32_t) * 6 == 24, "wire header is 24 bytes");

namespace KestroCOM {

constexpr size_t kCommMessageHeaderSize = 24;

// Transport records: recognised by function id and kind alone and never
// handed to the router.
constexpr uint32_t kEOFFunctionID = 4;
constexpr uint32_t kEOFReplyFunctionID = 5;
constexpr uint32_t kTransportKind = 0;

// Default largest payload a receiver accepts (1 GiB): above the largest
// file-transfer chunk and the large packed result blocks.
constexpr uint32_t kDefaultMaxCommMessagePayload = 1024u * 1024u * 1024u;

// Writes the six header fields little-endian into `out` (24 bytes).
inline void EncodeCommMessageHeader(const CommMessage& m, unsigned char* out)
{
    const uint32_t v[6] = {m.messageID, static_cast<uint32_t>(m.senderInstanceID),
                           static_cast<uint32_t>(m.targetInstanceID), m.functionID, m.kind, m.length};
    for (int i = 0; i < 6; ++i)
        for (int b = 0; b < 4; ++b)
            out[i * 4 + b] = static_cast<unsigned char>((v[i] >> (8 * b)) & 0xffu);
}

// Reads the six header fields from 24 little-endian bytes; the payload
// pointer is left alone.
inline void DecodeCommMessageHeader(const unsigned char* in, CommMessage& m)
{
    uint32_t v[6];
    for (int i = 0; i < 6; ++i)
        v[i] = static_cast<uint32_t>(in[i * 4]) | (static_cast<uint32_t>(in[i * 4 + 1]) << 8) |
               (static_cast<uint32_t>(in[i * 4 + 2]) << 16) | (static_cast<uint32_t>(in[i * 4 + 3]) << 24);
    m.messageID = v[0];
    m.senderInstanceID = static_cast<int32_t>(v[1]);
    m.targetInstanceID = static_cast<int32_t>(v[2]);
    m.functionID = v[3];
    m.kind = v[4];
    m.length = v[5];
}

inline bool IsEOFMessage(const CommMessage& m)
{
    return m.functionID == kEOFFunctionID && m.kind == kTransportKind;
}
inline bool IsEOFReplyMessage(const CommMessage& m)
{
    return m.functionID == kEOFReplyFunctionID && m.kind == kTransportKind;
}
// All-zero record with the given function id and kind 0, no payload.
inline CommMessage MakeTransportMessage(uint32_t functionID)
{
    CommMessage m;
    m.functionID = functionID;
    return m;
}

// Largest payload length a connection accepts; a header announcing more
// fails that connection before anything is allocated. Initialised from the
// environment variable RADARIRO_COM_MAX_MESSAGE_PAYLOAD (decimal bytes,
// 1 to 4294967295) at first use, else kDefaultMaxCommMessagePayload.
KESTROCOM_API uint32_t GetMaxCommMessagePayload();
// Sets the limit for the rest of the process (0 restores the default).
KESTROCOM_API void SetMaxCommMessagePayload(uint32_t maxBytes);

} // namespace KestroCOM
