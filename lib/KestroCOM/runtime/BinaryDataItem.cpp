/*
 * Encodes and decodes a tree of keyed blocks whose entries are nested blocks or typed numeric
 * arrays, each laid out as little-endian u32 header fields then a body. Decoding enters through
 * IBinaryDataItem::CreateItem, which reads the base header and hands the bytes either to
 * BinaryNumericArrayBase::CreateItem or to a new block's Read. A block's Read calls CreateItem
 * again for each entry, so a thread-local depth counter bounds the recursion. Encoding asks
 * GetItemSize first and writes only when the whole item fits. A BinaryReadOwner on the thread lets
 * large arrays keep the source buffer instead of copying.
 */
#include "BinaryDataItem.h"

#include <algorithm>
#include <cstring>
#include <new>

#include "BinaryNumericArray.h"
#include "cxcore/Assert.h"
#include "cxcore/Log.h"

// The ten element types here match the ten cases BinaryNumericArrayBase::CreateItem can build, so
// their code is emitted in this library.
template class BinaryNumericArray<int8_t>;
template class BinaryNumericArray<int16_t>;
template class BinaryNumericArray<int32_t>;
template class BinaryNumericArray<int64_t>;
template class BinaryNumericArray<uint8_t>;
template class BinaryNumericArray<uint16_t>;
template class BinaryNumericArray<uint32_t>;
template class BinaryNumericArray<uint64_t>;
template class BinaryNumericArray<float>;
template class BinaryNumericArray<double>;

namespace {
// Largest block total (before rounding) that still rounds into 32 bits.
constexpr uint64_t kMaxBlockTotal = 4294967291ull;
// Largest element byte count whose array size still fits 32 bits.
constexpr uint64_t kMaxArrayPayload = 4294967271ull;

// Depth of BinaryDataItemBlock::Read calls on this thread; blocks nest
// through CreateItem, so a forged peer could otherwise recurse without end.
thread_local unsigned t_blockReadDepth = 0;

// The innermost BinaryReadOwner of this thread.
thread_local BinaryReadOwner* t_readOwner = nullptr;

// Counts one level for the life of a Read call; the destructor runs on every return path, so an
// early failure still restores the depth.
struct DepthGuard {
    DepthGuard() { ++t_blockReadDepth; }
    ~DepthGuard() { --t_blockReadDepth; }
};
}

// ---------------------------------------------------------------------------
// IBinaryDataItem

IBinaryDataItem::~IBinaryDataItem() = default;

// Builds the bytes lowest first and copies them, so the result is little-endian on any host and
// the buffer needs no alignment: 0x01020304 becomes bytes 04 03 02 01.
void IBinaryDataItem::PutU32(char* buffer, uint32_t value)
{
    unsigned char b[4] = {static_cast<unsigned char>(value), static_cast<unsigned char>(value >> 8),
                          static_cast<unsigned char>(value >> 16), static_cast<unsigned char>(value >> 24)};
    std::memcpy(buffer, b, 4);
}

// Inverse of PutU32: bytes 04 03 02 01 give 0x01020304 on any host, from any address.
uint32_t IBinaryDataItem::GetU32(const char* buffer)
{
    unsigned char b[4];
    std::memcpy(b, buffer, 4);
    return uint32_t(b[0]) | (uint32_t(b[1]) << 8) | (uint32_t(b[2]) << 16) | (uint32_t(b[3]) << 24);
}

void IBinaryDataItem::WriteBaseHeader(char* buffer, unsigned type, unsigned size)
{
    PutU32(buffer, type);
    PutU32(buffer + 4, size);
}

void IBinaryDataItem::WriteNumericType(char* buffer, unsigned type)
{
    PutU32(buffer, type);
}

// Accepts only the two known item types; `size` comes back unchecked, so each caller compares it
// with its own header size and with bufferSize.
bool IBinaryDataItem::ReadBaseHeader(unsigned& type, unsigned& size, const char* buffer, unsigned bufferSize)
{
    if (!buffer || bufferSize < kBaseHeaderSize) {
        VadUvazo(1,
                 "Warning: Cannot read IBinaryDataItem header due to insufficient buffer: header size = %u, "
                 "buffer size = %u.\n",
                 kBaseHeaderSize, buffer ? bufferSize : 0u);
        return false;
    }
    type = GetU32(buffer);
    size = GetU32(buffer + 4);
    if (type != kBlockItem && type != kNumericArrayItem) {
        VadUvazo(1, "Warning: Unexpected item type when reading IBinaryDataItem header: %u\n", type);
        return false;
    }
    return true;
}

// Codes above kDouble fold into kUnknownNumericType, e.g. 11 reads as 0, so callers test one value
// instead of a range.
unsigned IBinaryDataItem::ReadNumericType(const char* buffer)
{
    unsigned t = GetU32(buffer);
    return t <= kDouble ? t : unsigned(kUnknownNumericType);
}

// The chosen reader parses the header again and checks the declared size against bufferSize; a
// block that fails to read is deleted here, so a null result leaves nothing allocated.
IBinaryDataItem* IBinaryDataItem::CreateItem(const char* buffer, unsigned bufferSize)
{
    unsigned type = 0, size = 0;
    if (!ReadBaseHeader(type, size, buffer, bufferSize))
        return nullptr;
    VadUvazo(5, "Info: IBinaryDataItem reading item: type = %d, size = %u.\n", int(type), size);
    if (type == kNumericArrayItem)
        return BinaryNumericArrayBase::CreateItem(buffer, bufferSize);
    auto* block = new BinaryDataItemBlock;
    if (!block->Read(buffer, bufferSize)) {
        delete block;
        return nullptr;
    }
    return block;
}

// ---------------------------------------------------------------------------
// BinaryDataItemBlock

BinaryDataItemBlock::BinaryDataItemBlock()
{
    VadUvazo(5, "Info: BinaryDataItemBlock ctor: this = %p.\n", (void*)this);
}

BinaryDataItemBlock::BinaryDataItemBlock(const BinaryDataItemBlock& other) : IBinaryDataItem()
{
    VadUvazo(5, "Info: BinaryDataItemBlock copy ctor: this = %p, other = %p.\n", (void*)this, (const void*)&other);
    Copy(other);
}

BinaryDataItemBlock& BinaryDataItemBlock::operator=(const BinaryDataItemBlock& other)
{
    if (this != &other)
        Copy(other);
    return *this;
}

BinaryDataItemBlock::~BinaryDataItemBlock()
{
    VadUvazo(5, "Info: BinaryDataItemBlock dtor: this = %p.\n", (void*)this);
    Clear();
}

// The map holds owning raw pointers, so each value is deleted before the map is emptied.
void BinaryDataItemBlock::Clear()
{
    VADUVAZO_IF_ON(5, "Info: BinaryDataItemBlock Clear: this = %p, num items = %u.\n", (void*)this,
             unsigned(m_items.size()));
    for (auto& kv : m_items)
        delete kv.second;
    m_items.clear();
}

bool BinaryDataItemBlock::IsEmpty() const
{
    return m_items.empty();
}

// PutItem clones each entry; keys are unique in the source map, so none of them is refused.
void BinaryDataItemBlock::Copy(const BinaryDataItemBlock& other)
{
    // Clearing first would lose the items a self-copy is meant to keep.
    if (this == &other)
        return;
    VADUVAZO_IF_ON(5, "Info: BinaryDataItemBlock Copy: this = %p, other = %p, num items = %u.\n", (void*)this,
             (const void*)&other, unsigned(other.m_items.size()));
    Clear();
    for (auto const& kv : other.m_items)
        PutItem(kv.first, kv.second);
}

IBinaryDataItem* BinaryDataItemBlock::Clone() const
{
    return new BinaryDataItemBlock(*this);
}

void BinaryDataItemBlock::Assign(const IBinaryDataItem* other)
{
    // Type codes, not RTTI: the item may come from another shared library.
    if (other && other->GetItemType() == kBlockItem)
        Copy(*static_cast<const BinaryDataItemBlock*>(other));
    else
        Clear();
}

bool BinaryDataItemBlock::HasItem(uint32_t key) const
{
    return m_items.count(key) != 0;
}

IBinaryDataItem* BinaryDataItemBlock::GetItem(uint32_t key) const
{
    auto it = m_items.find(key);
    return it == m_items.end() ? nullptr : it->second;
}

// emplace never overwrites; on a taken key the new item is deleted, so ownership always passes in,
// whatever the result.
bool BinaryDataItemBlock::InsertOwned(uint32_t key, IBinaryDataItem* item)
{
    bool result = m_items.emplace(key, item).second;
    if (!result) {
        KES_ASSERT_IMPL("result");
        delete item;
    }
    return result;
}

// The key is checked before cloning, so a taken key costs no clone and changes nothing.
bool BinaryDataItemBlock::PutItem(uint32_t key, const IBinaryDataItem* item)
{
    if (!item) {
        KES_ASSERT_IMPL("item");
        return false;
    }
    if (m_items.count(key)) {
        KES_ASSERT_IMPL("result");
        return false;
    }
    return InsertOwned(key, item->Clone());
}

// Frees the item, so any pointer GetItem returned for this key dangles afterwards.
bool BinaryDataItemBlock::DeleteItem(uint32_t key)
{
    auto it = m_items.find(key);
    if (it == m_items.end())
        return false;
    delete it->second;
    m_items.erase(it);
    return true;
}

// Sums the 12-byte header plus, per entry, 4 key bytes and the entry's own size. For one int32
// array of 3 elements (20 + 12 = 32 bytes) the block is 12 + 4 + 32 = 48. A null entry, an entry
// of size 0 or a total past kMaxBlockTotal all give 0.
unsigned BinaryDataItemBlock::GetItemSize() const
{
    uint64_t total = kBlockHeaderSize;
    for (auto const& kv : m_items) {
        if (!kv.second) {
            KES_ASSERT_IMPL("it->second");
            total = 0;
            break;
        }
        unsigned s = kv.second->GetItemSize();
        if (s == 0) {
            total = 0;
            break;
        }
        total += 4 + uint64_t(s);
        // At the limit, 4294967291 rounds up to 4294967292, the largest multiple of 4 below 2^32;
        // one more byte would round past 32 bits.
        if (total > kMaxBlockTotal) {
            total = 0;
            break;
        }
    }
    // Rounds up to a multiple of 4 so a following entry stays aligned; a total of 0 stays 0.
    unsigned result = unsigned((total + 3) & ~uint64_t(3));
    if (result == 0)
        KES_ASSERT_IMPL("0 != result");
    return result;
}

// Layout: type at 0, size at 4, entry count at 8, giving the 12-byte block header.
void BinaryDataItemBlock::WriteBinaryDataBlockHeader(char* buffer, unsigned type, unsigned size, unsigned count)
{
    WriteBaseHeader(buffer, type, size);
    PutU32(buffer + 8, count);
}

// Guarantees 12 <= size <= bufferSize, so Read can bound every entry by `size`; the count itself
// is not bounded here, only by the offsets Read checks.
bool BinaryDataItemBlock::ReadBinaryDataBlockHeader(unsigned& type, unsigned& size, unsigned& count,
                                                    const char* buffer, unsigned bufferSize)
{
    if (!ReadBaseHeader(type, size, buffer, bufferSize))
        return false;
    if (type != kBlockItem) {
        VadUvazo(1, "Error: Type error reading BinaryDataItemBlock; type read = %u\n", type);
        return false;
    }
    if (size < kBlockHeaderSize) {
        VadUvazo(1,
                 "Error: Item size error (too small) reading BinaryDataItemBlock:item size = %u, block header "
                 "size = %u.\n",
                 size, kBlockHeaderSize);
        return false;
    }
    if (bufferSize < size) {
        VadUvazo(1, "Warning: Buffer size error reading BinaryDataItemBlock; item size = %u; buffer size = %u\n",
                 size, bufferSize);
        return false;
    }
    count = GetU32(buffer + 8);
    return true;
}

// All sizes are computed before any byte is written, so an overflow or a short buffer returns
// false with the buffer untouched. A failing child Write leaves it partly written.
bool BinaryDataItemBlock::Write(char* buffer, unsigned bufferSize) const
{
    unsigned size = GetItemSize();
    if (size == 0)
        return false;
    if (!buffer || bufferSize < size) {
        VadUvazo(1, "Error: Buffer size error writing BinaryDataItemBlock: item size = %u, buffer size = %u.\n",
                 size, buffer ? bufferSize : 0u);
        return false;
    }
    WriteBinaryDataBlockHeader(buffer, GetItemType(), size, unsigned(m_items.size()));
    // Every item's size was summed into `size`, so each one fits the rest.
    uint64_t offset = kBlockHeaderSize;
    for (auto const& kv : m_items) {
        PutU32(buffer + offset, kv.first);
        VadUvazo(5, "Info: BinaryDataItemBlock Write: key written = %d.\n", int(kv.first));
        offset += 4;
        // The child gets the rest of this block's span; the offset then advances by the same size
        // that was summed into `size`.
        if (!kv.second->Write(buffer + offset, unsigned(size - offset)))
            return false;
        offset += kv.second->GetItemSize();
    }
    return true;
}

// Clear runs first and every failure path clears again, so a failed read leaves the block empty
// rather than half filled.
bool BinaryDataItemBlock::Read(const char* buffer, unsigned bufferSize)
{
    Clear();
    // Created before the check so the counter is decremented even when the limit is hit. A
    // top-level Read runs at depth 1, and the 65th nested level fails.
    DepthGuard depth;
    if (t_blockReadDepth > kMaxReadDepth) {
        VadUvazo(1, "Error: BinaryDataItemBlock nesting too deep: depth limit = %u.\n", kMaxReadDepth);
        return false;
    }
    unsigned type = 0, size = 0, count = 0;
    if (!ReadBinaryDataBlockHeader(type, size, count, buffer, bufferSize))
        return false;
    VadUvazo(5, "Info: BinaryDataItemBlock: read num items = %u.\n", count);

    // Items must lie inside the size this block declares, not merely inside
    // whatever buffer follows it.
    const uint64_t end = size;
    uint64_t offset = kBlockHeaderSize;
    for (unsigned i = 0; i < count; ++i) {
        // The 4-byte key must also fit before the declared end.
        if (offset + 4 > end) {
            VadUvazo(1,
                     "Error: Buffer size error reading BinaryDataItemBlock: item %u of %u lies past the item "
                     "size = %u.\n",
                     i, count, size);
            Clear();
            return false;
        }
        uint32_t key = GetU32(buffer + offset);
        offset += 4;
        // The span passed is the rest of this block's declared size, not the caller's buffer, so a
        // child cannot claim bytes beyond its parent.
        IBinaryDataItem* item = CreateItem(buffer + offset, unsigned(end - offset));
        if (!item) {
            Clear();
            return false;
        }
        // A block's own size is at least its header and never above the span
        // it was read from, so the offset always moves forward and stays in.
        uint64_t itemSize = item->GetItemSize();
        // GetItemSize returns 0 for an item it cannot size, which this check also rejects.
        if (itemSize < kBaseHeaderSize || offset + itemSize > end) {
            delete item;
            Clear();
            return false;
        }
        InsertOwned(key, item);  // a repeated key keeps the first item
        offset += itemSize;
    }
    return true;
}

// ---------------------------------------------------------------------------
// BinaryNumericArrayBase

BinaryNumericArrayBase::BinaryNumericArrayBase(unsigned numericType, unsigned elementSize)
    : m_numericType(numericType), m_elementSize(elementSize)
{
    VadUvazo(5, "Info: BinaryNumericArrayBase ctor: numeric type = %u, element size = %u.\n", numericType,
             elementSize);
}

BinaryNumericArrayBase::~BinaryNumericArrayBase() = default;

// CreateItem compares this with the header's element size and rejects a mismatch before
// allocating.
unsigned BinaryNumericArrayBase::ElementSizeOf(unsigned numericType)
{
    switch (numericType) {
    case kInt8:
    case kUInt8:
        return 1;
    case kInt16:
    case kUInt16:
        return 2;
    case kInt32:
    case kUInt32:
    case kFloat:
        return 4;
    case kInt64:
    case kUInt64:
    case kDouble:
        return 8;
    default:
        return 0;
    }
}

// With elementSize 2 and count 3, p = 6 rounds to 8 and the size is 28. At the limit, 4294967271
// rounds to 4294967272, plus 20 gives 4294967292, still below 2^32.
unsigned BinaryNumericArrayBase::ComputeItemSize(uint64_t elementSize, uint64_t count)
{
    // Both factors are at most 32 bits, so the product cannot wrap.
    if (elementSize > 0xFFFFFFFFull || count > 0xFFFFFFFFull)
        return 0;
    uint64_t p = elementSize * count;
    if (p > kMaxArrayPayload)
        return 0;
    return unsigned(kNumericHeaderSize + ((p + 3) & ~uint64_t(3)));
}

// Asserts on overflow but still returns 0, which WriteArray reports as an overflow and refuses.
unsigned BinaryNumericArrayBase::ArrayItemSize(unsigned count) const
{
    unsigned result = ComputeItemSize(m_elementSize, count);
    if (result == 0)
        KES_ASSERT_IMPL("0 != result");
    return result;
}

// Layout: type at 0, size at 4, numeric type at 8, element size at 12, count at 16; elements start
// at byte 20.
void BinaryNumericArrayBase::WriteNumericArrayHeader(char* buffer, unsigned type, unsigned size,
                                                     unsigned numericType, unsigned elementSize, unsigned count)
{
    WriteBaseHeader(buffer, type, size);
    WriteNumericType(buffer + 8, numericType);
    PutU32(buffer + 12, elementSize);
    PutU32(buffer + 16, count);
}

bool BinaryNumericArrayBase::ReadNumericArrayHeader(unsigned& type, unsigned& size, unsigned& numericType,
                                                    unsigned& elementSize, unsigned& count, const char* buffer,
                                                    unsigned bufferSize)
{
    if (!ReadBaseHeader(type, size, buffer, bufferSize))
        return false;
    if (type != kNumericArrayItem) {
        VadUvazo(1, "Error: Type error reading BinaryNumericArray; type read = %u\n", type);
        return false;
    }
    if (size < kNumericHeaderSize) {
        VadUvazo(1,
                 "Error: Item size error (too small) reading BinaryNumericArray:item size = %u, numeric header "
                 "size = %u.\n",
                 size, kNumericHeaderSize);
        return false;
    }
    if (bufferSize < size) {
        VadUvazo(1, "Warning: Buffer size error reading BinaryNumericArray; item size = %u; buffer size = %u\n",
                 size, bufferSize);
        return false;
    }
    numericType = ReadNumericType(buffer + 8);
    elementSize = GetU32(buffer + 12);
    count = GetU32(buffer + 16);
    // In 64 bits a forged count cannot wrap into a small, matching size; a
    // match then bounds count * elementSize by the buffer checked above.
    uint64_t expected = ((uint64_t(count) * elementSize + 19) & ~uint64_t(3)) + 4;
    // The formula equals 20 plus count * elementSize rounded up to 4. With count 3 and elementSize
    // 2: (6 + 19) & ~3 = 24, plus 4 is 28, matching ComputeItemSize.
    if (expected != size) {
        VadUvazo(1,
                 "Error: Item size error reading BinaryNumericArray:item size = %u, header size = %u, element "
                 "size = %u, numElements = %u.\n",
                 size, kNumericHeaderSize, elementSize, count);
        return false;
    }
    return true;
}

// Rejects an unknown numeric type or an element size that disagrees with it before allocating; the
// concrete class's Read then re-checks the header against its own type.
IBinaryDataItem* BinaryNumericArrayBase::CreateItem(const char* buffer, unsigned bufferSize)
{
    unsigned type = 0, size = 0, numericType = 0, elementSize = 0, count = 0;
    if (!ReadNumericArrayHeader(type, size, numericType, elementSize, count, buffer, bufferSize))
        return nullptr;
    if (numericType == kUnknownNumericType || elementSize != ElementSizeOf(numericType))
        return nullptr;
    BinaryNumericArrayBase* item = nullptr;
    switch (numericType) {
    case kInt8: item = new BinaryInt8Array; break;
    case kInt16: item = new BinaryInt16Array; break;
    case kInt32: item = new BinaryInt32Array; break;
    case kInt64: item = new BinaryInt64Array; break;
    case kUInt8: item = new BinaryUInt8Array; break;
    case kUInt16: item = new BinaryUInt16Array; break;
    case kUInt32: item = new BinaryUInt32Array; break;
    case kUInt64: item = new BinaryUInt64Array; break;
    case kFloat: item = new BinaryFloatArray; break;
    case kDouble: item = new BinaryDoubleArray; break;
    default: return nullptr;
    }
    if (!item->Read(buffer, bufferSize)) {
        delete item;
        return nullptr;
    }
    return item;
}

// Writes the header, copies the elements in wire order and zero-fills the padding to the next
// multiple of 4. For 3 int16 elements: 6 bytes, size 28, 2 padding bytes.
bool BinaryNumericArrayBase::WriteArray(char* buffer, unsigned bufferSize, const void* elements,
                                        unsigned count) const
{
    unsigned size = ArrayItemSize(count);
    bool ok = false;
    if (size == 0) {
        VadUvazo(1, "Error: BinaryNumericArray Write: Item size overflow: element size = %u, num elements = %u.\n",
                 m_elementSize, count);
    } else if (!buffer || bufferSize < size) {
        VadUvazo(1, "Error: Buffer size error writing BinaryNumericArray: item size = %u, buffer size = %u.\n",
                 size, buffer ? bufferSize : 0u);
    } else {
        WriteNumericArrayHeader(buffer, kNumericArrayItem, size, m_numericType, m_elementSize, count);
        // Cannot overflow: ArrayItemSize already bounded the product by kMaxArrayPayload.
        size_t bytes = size_t(count) * m_elementSize;
        // Skipped for a zero count, so `elements` is never read then.
        if (bytes)
            CopyElements(buffer + kNumericHeaderSize, elements, count, m_elementSize);
        std::memset(buffer + kNumericHeaderSize + bytes, 0, size - kNumericHeaderSize - bytes);
        ok = true;
    }
    VadUvazo(5, "Info: BinaryNumericArray Write Done: this = %p, itemSize = %u, %s.\n", (const void*)this, size,
             ok ? "OK" : "FAIL");
    return ok;
}

// Beyond the shared header checks, the numeric type and element size must match this array's own.
// Nothing is copied; `elements` points into the buffer.
bool BinaryNumericArrayBase::ReadArrayHeader(const char* buffer, unsigned bufferSize, const char*& elements,
                                             unsigned& count) const
{
    unsigned type = 0, size = 0, numericType = 0, elementSize = 0;
    if (!ReadNumericArrayHeader(type, size, numericType, elementSize, count, buffer, bufferSize))
        return false;
    if (numericType != m_numericType) {
        VadUvazo(1, "Error: Numeric type error reading BinaryNumericArray: expected type = %u, read type = %u.\n",
                 m_numericType, numericType);
        return false;
    }
    if (elementSize != m_elementSize) {
        VadUvazo(1,
                 "Error: Element size error reading BinaryNumericArray; expected element size = %u, read element "
                 "size = %u.\n",
                 m_elementSize, elementSize);
        return false;
    }
    elements = buffer + kNumericHeaderSize;
    return true;
}

void BinaryNumericArrayBase::TraceReadDone(unsigned itemSize, bool ok) const
{
    VadUvazo(5, "Info: BinaryNumericArray Read Done: this = %p, itemSize = %u, %s.\n", (const void*)this, itemSize,
             ok ? "OK" : "FAIL");
}

// Pushes this scope onto a per-thread chain and remembers the outer one. Scopes must end in
// reverse order of creation, which stack objects give.
BinaryReadOwner::BinaryReadOwner(std::shared_ptr<const void> owner, const char* begin, size_t size)
    : m_Owner(std::move(owner)), m_Begin(begin), m_Size(size), m_Outer(t_readOwner)
{
    t_readOwner = this;
}

BinaryReadOwner::~BinaryReadOwner()
{
    t_readOwner = m_Outer;
}

// Lends the buffer only on a little-endian host, inside a scope with an owner, for at least 64 KiB
// of aligned elements lying wholly in the scope and making up at least an eighth of it. For a 1
// MiB payload that means arrays of 128 KiB or more.
std::shared_ptr<const void> BinaryNumericArrayBase::BorrowElements(const char* elements, size_t bytes,
                                                                   size_t alignment)
{
#if defined(__BYTE_ORDER__) && __BYTE_ORDER__ == __ORDER_BIG_ENDIAN__
    (void)elements, (void)bytes, (void)alignment;
    return nullptr;  // the elements need swapping anyway
#else
    const BinaryReadOwner* scope = t_readOwner;
    if (!scope || !scope->m_Owner || bytes < BinaryReadOwner::kMinBorrowBytes)
        return nullptr;
    // Misaligned elements would be read through a misaligned T*.
    if (reinterpret_cast<uintptr_t>(elements) % alignment != 0)
        return nullptr;
    const uintptr_t begin = reinterpret_cast<uintptr_t>(scope->m_Begin);
    const uintptr_t at = reinterpret_cast<uintptr_t>(elements);
    // Compares offsets rather than forming elements + bytes, so no pointer sum can wrap. For
    // m_Size 100 and an array at offset 90, at most 10 bytes pass.
    if (at < begin || at - begin > scope->m_Size || bytes > scope->m_Size - (at - begin))
        return nullptr;
    // An array kept alone keeps the whole buffer: at most eight times its
    // own size.
    if (bytes < scope->m_Size / 8)
        return nullptr;
    return scope->m_Owner;
#endif
}

// Byte reversal is its own inverse, so the same routine serves both writing and reading on a
// big-endian host.
void BinaryNumericArrayBase::CopyElements(void* dst, const void* src, size_t count, unsigned elementSize)
{
#if defined(__BYTE_ORDER__) && __BYTE_ORDER__ == __ORDER_BIG_ENDIAN__
    // The wire holds little-endian elements; swap each one on such a host.
    auto* d = static_cast<unsigned char*>(dst);
    auto* s = static_cast<const unsigned char*>(src);
    for (size_t i = 0; i < count; ++i, d += elementSize, s += elementSize)
        for (unsigned b = 0; b < elementSize; ++b)
            d[b] = s[elementSize - 1 - b];
#else
    std::memcpy(dst, src, count * elementSize);
#endif
}
