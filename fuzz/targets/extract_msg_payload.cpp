// Splits arbitrary bytes as a message payload into text and binary data.
// What came out must survive being written again and read back.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "CommMessage.h"
#include "MsgPayload.h"

static void Require(bool ok)
{
    if (!ok)
        std::abort();
}

static std::vector<char> BlockBytes(const BinaryDataItemBlock& block)
{
    std::vector<char> out(block.GetItemSize());
    Require(!out.empty() && block.Write(out.data(), unsigned(out.size())));
    return out;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    if (size > (1u << 20))
        return 0;
    CommMessage message;
    message.length = uint32_t(size);
    if (size) {
        // Exactly `size` bytes, so that any read past the length is caught.
        message.payload = new char[size];
        std::memcpy(message.payload, data, size);
    }

    AString text;
    BinaryDataItemBlock items;
    // As the runtime's consumers read it: the items may keep the bytes.
    KestroCOM::TakeMsgPayload(text, items, &message);
    Require(message.payload == nullptr && message.length == 0);
    Require(text.find('\0') == std::string::npos);

    CommMessage again;
    KestroCOM::InsertMsgPayload(&again, text, items);
    AString text2;
    BinaryDataItemBlock items2;
    KestroCOM::ExtractMsgPayload(text2, items2, &again);
    again.FreePayload();
    Require(text2 == text);
    Require(items2.IsEmpty() == items.IsEmpty());
    if (!items.IsEmpty())
        Require(BlockBytes(items) == BlockBytes(items2));
    return 0;
}
