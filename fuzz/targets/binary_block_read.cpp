// Reads arbitrary bytes as a binary data block. A block that reads must
// write back to bytes that read again into the very same bytes.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "BinaryDataItem.h"

static void Require(bool ok)
{
    if (!ok)
        std::abort();
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    if (size > (1u << 20))
        return 0;
    // One byte of offset, so that every field is read from an odd address.
    std::vector<char> input(size + 1);
    if (size)
        std::memcpy(input.data() + 1, data, size);
    const char* bytes = input.data() + 1;

    BinaryDataItemBlock block;
    if (!block.Read(bytes, unsigned(size))) {
        Require(block.IsEmpty());
        return 0;
    }
    unsigned itemSize = block.GetItemSize();
    Require(itemSize >= BinaryDataItemBlock::kBlockHeaderSize && itemSize <= size);
    std::vector<char> first(itemSize);
    Require(block.Write(first.data(), itemSize));

    BinaryDataItemBlock again;
    Require(again.Read(first.data(), itemSize));
    Require(again.GetItemSize() == itemSize);
    std::vector<char> second(itemSize);
    Require(again.Write(second.data(), itemSize));
    Require(std::memcmp(first.data(), second.data(), itemSize) == 0);
    return 0;
}
