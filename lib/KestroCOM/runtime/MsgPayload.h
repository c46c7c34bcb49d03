#pragma once
// The payload of a call or reply message: the call text, then (only when
// binary data items travel too) NUL padding to a 4-byte boundary, a u32
// version word, a u32 block size and the block's bytes.
#include "BinaryDataItem.h"
#include "CommMessage.h"
#include "KestroCOMExport.h"
#include "cxcore/AString.h"

namespace KestroCOM {
// Bytes of freed payload buffers kept for reuse (at most 16 MiB).
KESTROCOM_API size_t GetKeptPayloadBytes();

// Version word of payloads that carry binary data items.
constexpr unsigned kMsgPayloadVersion = 1;

// Sets the message's length and a newly allocated payload (new[]). A payload
// the message already had is not freed here. Data items that cannot be
// written are dropped and the text goes alone.
KESTROCOM_API void InsertMsgPayload(CommMessage* message, AString const& text, BinaryDataItemBlock const& data);

// Fills `text` and `data` from the payload; the message keeps its payload.
// A malformed data part is dropped with a warning and the text still read;
// an empty payload leaves both outputs as they were.
KESTROCOM_API void ExtractMsgPayload(AString& text, BinaryDataItemBlock& data, CommMessage const* message);

// ExtractMsgPayload for a consumer done with the message: the payload leaves
// the message (length 0 afterwards). Large arrays keep it and use their
// elements where they lie; it goes back when the last of them is gone, or at
// once when none kept it.
KESTROCOM_API void TakeMsgPayload(AString& text, BinaryDataItemBlock& data, CommMessage* message);
}
