/*
 * Tests that numeric arrays and keyed blocks are written to exact little-endian byte layouts, and
 * that those bytes read back into equal items through CreateItem and BinaryDataItemBlock::Read.
 * Small helpers (Hex, Le, Cat) build the expected buffers. WriteItem renders an item into a
 * 0xAA-filled buffer, and Dump turns bytes into hex text so a mismatch prints both layouts. Case
 * tables drive the layout and malformed-input tests; each malformed case expects a failed read, an
 * emptied block and one exact log line seen by LogCapture. Later tests cover array type and size
 * checks, size arithmetic at the 32-bit limit, deep copies, and block-size overflow reached
 * through the test-only SizedItem.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <functional>
#include <limits>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "BinaryDataItem.h"
#include "BinaryNumericArray.h"
#include "TestSupport.h"

namespace {

typedef std::vector<unsigned char> Bytes;

// Parses whitespace-separated hex tokens into bytes, so "2C 00" gives {44, 0}; std::stoul throws
// on a token that is not hex, and the cast keeps only the low byte of a larger value.
Bytes Hex(const std::string& text)
{
    Bytes out;
    std::istringstream in(text);
    std::string tok;
    while (in >> tok)
        out.push_back(static_cast<unsigned char>(std::stoul(tok, nullptr, 16)));
    return out;
}

// Appends the four bytes of v lowest first, so 44 becomes 2C 00 00 00, matching the little-endian
// words of the format.
void PutLE(Bytes& b, uint32_t v)
{
    for (int i = 0; i < 4; ++i)
        b.push_back(static_cast<unsigned char>(v >> (8 * i)));
}

// Builds a run of 32-bit words, used for headers: Le({3, 28}) gives 03 00 00 00 1C 00 00 00.
Bytes Le(std::initializer_list<uint32_t> words)
{
    Bytes b;
    for (uint32_t w : words)
        PutLE(b, w);
    return b;
}

// Concatenates the parts in the order given, so a case can be read as header words followed by
// payload bytes.
Bytes Cat(std::initializer_list<Bytes> parts)
{
    Bytes out;
    for (auto const& p : parts)
        out.insert(out.end(), p.begin(), p.end());
    return out;
}

// Writes an item into a buffer pre-filled with 0xAA, so that unwritten
// padding shows up as a mismatch.
Bytes WriteItem(const IBinaryDataItem& item)
{
    // GetItemSize decides the buffer length, so Write gets exactly the room the item claims; a
    // reported size of zero gives an empty buffer.
    unsigned size = item.GetItemSize();
    Bytes out(size, 0xAA);
    // A failed Write is reported but the buffer is still returned, so the byte comparison that
    // follows also shows what was written.
    EXPECT_TRUE(item.Write(reinterpret_cast<char*>(out.data()), size));
    return out;
}

const char* C(const Bytes& b)
{
    // The pointer refers into b, so it is valid only while b lives and is not resized.
    return reinterpret_cast<const char*>(b.data());
}

std::string Dump(const Bytes& b)
{
    std::string s;
    char tmp[4];
    for (unsigned char c : b) {
        // Each byte becomes two upper-case hex digits and a space, which needs 3 characters plus
        // the terminator in tmp.
        std::snprintf(tmp, sizeof tmp, "%02X ", c);
        s += tmp;
    }
    return s;
}

// Address of a temporary that lives to the end of the full expression.
template <typename T>
const T* P(const T& item)
{
    return &item;
}

template <typename T>
BinaryNumericArray<T> Array(std::initializer_list<T> values)
{
    // v lives only until this function returns, so the array is built from its data inside the
    // call.
    std::vector<T> v(values);
    return BinaryNumericArray<T>(v.data(), unsigned(v.size()));
}

BinaryDataItemBlock WorkedExample()
{
    BinaryDataItemBlock b;
    EXPECT_TRUE(b.PutItem(7, P(Array<int16_t>({1, 2, 3}))));
    return b;
}

// ---------------------------------------------------------------------------
// Byte layouts

struct LayoutCase {
    // Shown by SCOPED_TRACE so a failure names its case.
    const char* name;
    // A factory rather than an item, so each run of the table gets a fresh object.
    std::function<std::unique_ptr<IBinaryDataItem>()> make;
    Bytes expected;
};

std::vector<LayoutCase> LayoutCases()
{
    // A block is type word 2, total size, item count, then for each item a key word followed by
    // the item. An array is type word 3, total size, numeric type, element size and count, then
    // its elements zero-padded to a multiple of 4. Worked example: the array is 20 + 3 * 2 = 26,
    // rounded to 28; the block is 12 + 4 + 28 = 44 (0x2C).
    return {
        {"worked example", [] { return std::unique_ptr<IBinaryDataItem>(WorkedExample().Clone()); },
         Hex("02 00 00 00 2C 00 00 00 01 00 00 00 07 00 00 00 03 00 00 00 1C 00 00 00 02 00 00 00 02 00 00 00 "
             "03 00 00 00 01 00 02 00 03 00 00 00")},
        {"empty block", [] { return std::unique_ptr<IBinaryDataItem>(new BinaryDataItemBlock); },
         Hex("02 00 00 00 0C 00 00 00 00 00 00 00")},
        {"empty double array", [] { return std::unique_ptr<IBinaryDataItem>(new BinaryDoubleArray); },
         Le({3, 20, 10, 8, 0})},
        {"int8 x5 padded to 28",
         [] { return std::unique_ptr<IBinaryDataItem>(Array<int8_t>({1, -1, 2, -2, 127}).Clone()); },
         Cat({Le({3, 28, 1, 1, 5}), Hex("01 FF 02 FE 7F 00 00 00")})},
        {"int8 x4 without padding",
         [] { return std::unique_ptr<IBinaryDataItem>(Array<int8_t>({-128, 0, 1, 127}).Clone()); },
         Cat({Le({3, 24, 1, 1, 4}), Hex("80 00 01 7F")})},
        {"keys put 9,2,5 written 2,5,9",
         [] {
             // Keys are put as 9, 2, 5 but expected in the order 2, 5, 9. Each entry is a 4-byte
             // key plus a 24-byte array (a 20-byte header and one uint8 padded to 4), so the block
             // is 12 + 3 * 28 = 108.
             auto* b = new BinaryDataItemBlock;
             b->PutItem(9, P(Array<uint8_t>({9})));
             b->PutItem(2, P(Array<uint8_t>({2})));
             b->PutItem(5, P(Array<uint8_t>({5})));
             return std::unique_ptr<IBinaryDataItem>(b);
         },
         Cat({Le({2, 12 + 3 * 28, 3}),
              Le({2}), Le({3, 24, 5, 1, 1}), Hex("02 00 00 00"),
              Le({5}), Le({3, 24, 5, 1, 1}), Hex("05 00 00 00"),
              Le({9}), Le({3, 24, 5, 1, 1}), Hex("09 00 00 00")})},
        {"nested block",
         [] {
             // inner is destroyed when the lambda returns, so the returned block must hold its own
             // copy. Inner block is 12 + 4 + 24 = 40 bytes; outer is 12 + 4 + 40 = 56.
             BinaryDataItemBlock inner;
             inner.PutItem(1, P(Array<uint32_t>({0xA1B2C3D4u})));
             auto* b = new BinaryDataItemBlock;
             b->PutItem(3, &inner);
             return std::unique_ptr<IBinaryDataItem>(b);
         },
         Cat({Le({2, 12 + 4 + 40, 1, 3}), Le({2, 40, 1, 1}), Le({3, 24, 7, 4, 1}), Hex("D4 C3 B2 A1")})},
    };
}

TEST(BinaryLayout, WritesExactBytesAndReadsThemBack)
{
    for (auto const& c : LayoutCases()) {
        SCOPED_TRACE(c.name);
        auto item = c.make();
        // Checked first because WriteItem sizes its buffer from GetItemSize.
        EXPECT_EQ(item->GetItemSize(), c.expected.size());
        Bytes written = WriteItem(*item);
        EXPECT_EQ(Dump(written), Dump(c.expected));

        // CreateItem picks the item kind from the type word in the bytes; null means it refused
        // them.
        std::unique_ptr<IBinaryDataItem> back(IBinaryDataItem::CreateItem(C(c.expected), unsigned(c.expected.size())));
        ASSERT_NE(back, nullptr);
        EXPECT_EQ(back->GetItemType(), item->GetItemType());
        // Rewriting the rebuilt item must give the same bytes, so nothing is lost between a read
        // and a write.
        EXPECT_EQ(Dump(WriteItem(*back)), Dump(c.expected));
    }
}

TEST(BinaryLayout, WorkedExampleReadsIntoEqualBlock)
{
    // Reading into a concrete block must restore the key, the array kind and the int16 element
    // type, not only the byte count.
    Bytes bytes = WriteItem(WorkedExample());
    BinaryDataItemBlock b;
    ASSERT_TRUE(b.Read(C(bytes), unsigned(bytes.size())));
    ASSERT_EQ(b.GetNumItems(), 1u);
    auto* a = b.GetItem(7);
    ASSERT_NE(a, nullptr);
    ASSERT_EQ(a->GetItemType(), IBinaryDataItem::kNumericArrayItem);
    // The casts rely on the item-type and numeric-type asserts just before them.
    auto* base = static_cast<BinaryNumericArrayBase*>(a);
    ASSERT_EQ(base->GetNumericType(), unsigned(IBinaryDataItem::kInt16));
    EXPECT_EQ(static_cast<BinaryInt16Array*>(a)->GetElements(), (std::vector<int16_t>{1, 2, 3}));
}

TEST(BinaryLayout, ReadsFromUnalignedBuffer)
{
    Bytes bytes = WriteItem(WorkedExample());
    // One leading byte puts the data at an odd address, so Read must not need word alignment;
    // Write targets offset 3 for the same reason.
    Bytes shifted(1, 0);
    shifted.insert(shifted.end(), bytes.begin(), bytes.end());
    BinaryDataItemBlock b;
    ASSERT_TRUE(b.Read(C(shifted) + 1, unsigned(bytes.size())));
    Bytes out(bytes.size() + 3, 0);
    ASSERT_TRUE(b.Write(reinterpret_cast<char*>(out.data()) + 3, unsigned(bytes.size())));
    EXPECT_EQ(Dump(Bytes(out.begin() + 3, out.end())), Dump(bytes));
}

// ---------------------------------------------------------------------------
// Malformed input: each read fails, leaves the block empty and logs its text

struct BadBlockCase {
    const char* name;
    Bytes bytes;
    const char* text;  // the logged line, fully rendered
    bool itemAlsoFails = true;  // CreateItem on the same bytes gives null
};

Bytes NestedBlocks(unsigned depth)
{
    // depth 1 is one empty block; each level wraps the next under key 0.
    Bytes b;
    // Outer levels come first. Level L is the header 2, 12 + 16 * (L - 1), 1 followed by key 0, so
    // depth 3 gives 2,44,1,0 then 2,28,1,0 then the innermost 2,12,0.
    for (unsigned level = depth; level > 1; --level) {
        for (uint32_t w : {2u, 12 + 16 * (level - 1), 1u, 0u})
            PutLE(b, w);
    }
    // The innermost level is an empty 12-byte block.
    for (uint32_t w : {2u, 12u, 0u})
        PutLE(b, w);
    return b;
}

std::vector<BadBlockCase> BadBlockCases()
{
    Bytes example = WriteItem(WorkedExample());
    // Dropping the last 4 bytes of the 44-byte example leaves 40, the buffer size in the expected
    // log line.
    Bytes shortBuffer(example.begin(), example.end() - 4);
    // The item says "block" but carries an array body: its count word is the
    // numeric type (2), its first key the element size, and its first item
    // claims the int16 elements 1, 2 as its size.
    Bytes wrongArrayType = example;
    // Offset 16 is the low byte of the array's type word (after the 12-byte block header and the
    // 4-byte key). Within that 28-byte body, the first entry's item starts 16 bytes in: its type
    // word is the count 3 (an array), and its size word is the bytes 01 00 02 00, i.e. 131073,
    // against 28 - 16 = 12 bytes left.
    wrongArrayType[16] = 2;
    // Each text is the exact rendered line. "array given to block" is a valid empty double array,
    // so only the block read fails and CreateItem accepts it. In "count larger than items", one
    // 28-byte entry fills the 40 bytes after the 12-byte header, so item 1 of 2 would start at 40.
    return {
        {"under 8 bytes", Hex("02 00 00 00 2C"),
         "Warning: Cannot read IBinaryDataItem header due to insufficient buffer: header size = 8, buffer size = 5.\n"},
        {"unknown item type", Le({7, 12, 0}), "Warning: Unexpected item type when reading IBinaryDataItem header: 7\n"},
        {"array given to block", Le({3, 20, 10, 8, 0}), "Error: Type error reading BinaryDataItemBlock; type read = 3\n",
         false},
        {"block size under header", Le({2, 8, 0}),
         "Error: Item size error (too small) reading BinaryDataItemBlock:item size = 8, block header size = 12.\n"},
        {"buffer shorter than block size", shortBuffer,
         "Warning: Buffer size error reading BinaryDataItemBlock; item size = 44; buffer size = 40\n"},
        {"nested block size under header", Cat({Le({2, 28, 1, 0}), Le({2, 4, 0})}),
         "Error: Item size error (too small) reading BinaryDataItemBlock:item size = 4, block header size = 12.\n"},
        {"nested block size zero", Cat({Le({2, 28, 1, 0}), Le({2, 0, 0})}),
         "Error: Item size error (too small) reading BinaryDataItemBlock:item size = 0, block header size = 12.\n"},
        {"nested block larger than outer", Cat({Le({2, 28, 1, 0}), Le({2, 16, 0}), Le({0})}),
         "Warning: Buffer size error reading BinaryDataItemBlock; item size = 16; buffer size = 12\n"},
        {"item of kind block with array body", wrongArrayType,
         "Warning: Buffer size error reading BinaryNumericArray; item size = 131073; buffer size = 12\n"},
        {"array size under header", Cat({Le({2, 32, 1, 0}), Le({3, 16, 2, 2, 0}), Le({0})}),
         "Error: Item size error (too small) reading BinaryNumericArray:item size = 16, numeric header size = 20.\n"},
        {"array past end of block", Cat({Le({2, 36, 1, 0}), Le({3, 24, 5, 1, 4}), Hex("01 02 03 04")}),
         "Warning: Buffer size error reading BinaryNumericArray; item size = 24; buffer size = 20\n"},
        // 0x40000001 * 4 wraps to 4 in 32 bits, which would match size 24.
        {"forged count wraps", Cat({Le({2, 40, 1, 0}), Le({3, 24, 3, 4, 0x40000001u}), Le({1})}),
         "Error: Item size error reading BinaryNumericArray:item size = 24, header size = 20, element size = 4, "
         "numElements = 1073741825.\n"},
        {"count larger than items", Cat({Le({2, 40, 2, 7}), Le({3, 24, 5, 1, 1}), Le({1})}),
         "Error: Buffer size error reading BinaryDataItemBlock: item 1 of 2 lies past the item size = 40.\n"},
        {"huge count, no items", Le({2, 12, 0xFFFFFFFFu}),
         "Error: Buffer size error reading BinaryDataItemBlock: item 0 of 4294967295 lies past the item size = 12.\n"},
        {"nesting deeper than the limit", NestedBlocks(BinaryDataItemBlock::kMaxReadDepth + 1),
         "Error: BinaryDataItemBlock nesting too deep: depth limit = 64.\n"},
    };
}

TEST(BinaryMalformed, BlockReadFailsClearedWithWarning)
{
    for (auto const& c : BadBlockCases()) {
        SCOPED_TRACE(c.name);
        BinaryDataItemBlock b;
        // The block starts with an item, so IsEmpty afterwards shows that a failed Read also drops
        // earlier contents.
        ASSERT_TRUE(b.PutItem(1, P(Array<int32_t>({1}))));
        LogCapture log;
        EXPECT_FALSE(b.Read(C(c.bytes), unsigned(c.bytes.size())));
        EXPECT_TRUE(b.IsEmpty());
        // The exact line must appear in the capture at level 1.
        EXPECT_EQ(log.LevelOf(c.text), 1) << "missing: " << c.text;
        std::unique_ptr<IBinaryDataItem> made(IBinaryDataItem::CreateItem(C(c.bytes), unsigned(c.bytes.size())));
        // CreateItem on the same bytes must also return null, except where a case sets
        // itemAlsoFails to false.
        EXPECT_EQ(made == nullptr, c.itemAlsoFails);
    }
}

TEST(BinaryMalformed, DepthLimitIsExactAndRecovers)
{
    // A nest of exactly kMaxReadDepth levels reads and rewrites to identical bytes; one more level
    // fails.
    Bytes ok = NestedBlocks(BinaryDataItemBlock::kMaxReadDepth);
    Bytes tooDeep = NestedBlocks(BinaryDataItemBlock::kMaxReadDepth + 1);
    BinaryDataItemBlock b;
    EXPECT_TRUE(b.Read(C(ok), unsigned(ok.size())));
    EXPECT_EQ(Dump(WriteItem(b)), Dump(ok));
    EXPECT_FALSE(b.Read(C(tooDeep), unsigned(tooDeep.size())));
    // The depth count unwinds after a failure, so the next read starts fresh.
    EXPECT_TRUE(b.Read(C(ok), unsigned(ok.size())));
}

TEST(BinaryMalformed, VeryDeepNestingFailsWithoutCrash)
{
    // 5000 levels is 12 + 16 * 4999 = 79996 bytes; the read must stop at the depth limit and log
    // it rather than descend all 5000 levels.
    Bytes deep = NestedBlocks(5000);
    BinaryDataItemBlock b;
    LogCapture log;
    EXPECT_FALSE(b.Read(C(deep), unsigned(deep.size())));
    EXPECT_TRUE(log.Has("nesting too deep"));
}

TEST(BinaryMalformed, RepeatedKeyKeepsFirstItem)
{
    // Two entries share key 5, holding 10 and 11; the read succeeds, keeps 10, and raises one
    // assertion report whose text is "result".
    Bytes bytes = Cat({Le({2, 12 + 2 * 28, 2}), Le({5}), Le({3, 24, 5, 1, 1}), Hex("0A 00 00 00"), Le({5}),
                       Le({3, 24, 5, 1, 1}), Hex("0B 00 00 00")});
    AssertCapture asserts;
    BinaryDataItemBlock b;
    ASSERT_TRUE(b.Read(C(bytes), unsigned(bytes.size())));
    ASSERT_EQ(b.GetNumItems(), 1u);
    EXPECT_EQ(static_cast<BinaryUInt8Array*>(b.GetItem(5))->GetElements(), (std::vector<uint8_t>{10}));
    EXPECT_EQ(asserts.Reports(), (std::vector<std::string>{"result"}));
}

TEST(BinaryMalformed, BlockSizeLargerThanContentReadsCanonicalSize)
{
    // A block may declare more room than its items use; reading keeps the
    // items and writing gives the compact form.
    Bytes bytes = Cat({Le({2, 52, 1, 4}), Le({3, 24, 5, 1, 1}), Le({9}), Le({0, 0, 0})});
    BinaryDataItemBlock b;
    ASSERT_TRUE(b.Read(C(bytes), unsigned(bytes.size())));
    EXPECT_EQ(b.GetItemSize(), 40u);
    EXPECT_EQ(Dump(WriteItem(b)), Dump(Cat({Le({2, 40, 1, 4}), Le({3, 24, 5, 1, 1}), Le({9})})));
}

// ---------------------------------------------------------------------------
// Arrays

Bytes DoubleArrayBytes()
{
    // Two doubles give 20 + 2 * 8 = 36 bytes, with numeric type 10.
    return WriteItem(Array<double>({1.5, -2.25}));
}

TEST(BinaryArray, DoubleBytesIntoFloatArrayFailWithTypeError)
{
    Bytes bytes = DoubleArrayBytes();
    // f starts with an element, so IsEmpty after the failed read shows it was cleared.
    auto f = Array<float>({7.0f});
    LogCapture log;
    EXPECT_FALSE(f.Read(C(bytes), unsigned(bytes.size())));
    EXPECT_TRUE(f.IsEmpty());
    EXPECT_EQ(log.LevelOf("Error: Numeric type error reading BinaryNumericArray: expected type = 9, read type = 10.\n"),
              1);

    // CreateItem picks the class from the numeric type in the bytes, so the same bytes give a
    // double array with both values.
    std::unique_ptr<IBinaryDataItem> made(IBinaryDataItem::CreateItem(C(bytes), unsigned(bytes.size())));
    ASSERT_NE(made, nullptr);
    ASSERT_EQ(made->GetItemType(), IBinaryDataItem::kNumericArrayItem);
    EXPECT_EQ(static_cast<BinaryNumericArrayBase*>(made.get())->GetNumericType(), unsigned(IBinaryDataItem::kDouble));
    EXPECT_EQ(static_cast<BinaryDoubleArray*>(made.get())->GetElements(), (std::vector<double>{1.5, -2.25}));
}

TEST(BinaryArray, ElementSizeMismatchIsReported)
{
    // Type double with element size 4: consistent sizes, wrong element size.
    Bytes bytes = Cat({Le({3, 28, 10, 4, 2}), Le({0, 0})});
    BinaryDoubleArray d;
    LogCapture log;
    EXPECT_FALSE(d.Read(C(bytes), unsigned(bytes.size())));
    EXPECT_EQ(log.LevelOf("Error: Element size error reading BinaryNumericArray; expected element size = 8, read "
                          "element size = 4.\n"),
              1);
}

TEST(BinaryArray, CreateItemRefusesUnknownTypeOrSizeSilently)
{
    // Every header here has a total size consistent with its own fields, so only the type code or
    // element size is wrong. CreateItem must return null and log nothing at level 1.
    struct Case {
        const char* name;
        Bytes bytes;
    } cases[] = {
        {"type code 11", Cat({Le({3, 28, 11, 8, 1}), Le({0, 0})})},
        {"type code 0", Cat({Le({3, 28, 0, 8, 1}), Le({0, 0})})},
        {"int32 with element size 8", Cat({Le({3, 28, 3, 8, 1}), Le({0, 0})})},
        {"element size 0 with huge count", Le({3, 20, 1, 0, 0xFFFFFFFFu})},
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.name);
        LogCapture log;
        EXPECT_EQ(IBinaryDataItem::CreateItem(C(c.bytes), unsigned(c.bytes.size())), nullptr);
        for (auto const& l : log.Lines())
            EXPECT_GT(l.level, 1) << l.text;
    }
}

TEST(BinaryArray, ReadNumericTypeMapsCodesAboveTenToUnknown)
{
    // Codes 0 through 10 come back unchanged; 11 and above, including the all-ones word, map to 0.
    for (uint32_t code : {0u, 1u, 10u, 11u, 0xFFFFFFFFu}) {
        Bytes b = Le({code});
        EXPECT_EQ(IBinaryDataItem::ReadNumericType(C(b)), code <= 10 ? code : 0u) << code;
    }
}

TEST(BinaryArray, SizeArithmeticAtTheLimits)
{
    // Arguments are element size then count. The size is 20 + size * count rounded up to 4, and 0
    // when that does not fit 32 bits: 20 + 4294967271 = 4294967291 rounds to 4294967292, but one
    // more element rounds to 2^32 and gives 0. (2, 3): 26 rounds to 28.
    EXPECT_EQ(BinaryNumericArrayBase::ComputeItemSize(1, 0), 20u);
    EXPECT_EQ(BinaryNumericArrayBase::ComputeItemSize(2, 3), 28u);
    EXPECT_EQ(BinaryNumericArrayBase::ComputeItemSize(1, 4294967271ull), 4294967292u);
    EXPECT_EQ(BinaryNumericArrayBase::ComputeItemSize(1, 4294967272ull), 0u);
    EXPECT_EQ(BinaryNumericArrayBase::ComputeItemSize(8, 0xFFFFFFFFull), 0u);
    EXPECT_EQ(BinaryNumericArrayBase::ComputeItemSize(8, 536870908ull), 4294967284u);
}

TEST(BinaryArray, WriteRefusesSmallBuffer)
{
    // Five int8 elements need 20 + 5 = 25, padded to 28, so a 27-byte buffer is one short. Write
    // must log and leave every byte untouched.
    auto a = Array<int8_t>({1, 2, 3, 4, 5});
    Bytes buf(27, 0xAA);
    LogCapture log;
    EXPECT_FALSE(a.Write(reinterpret_cast<char*>(buf.data()), 27));
    EXPECT_EQ(log.LevelOf("Error: Buffer size error writing BinaryNumericArray: item size = 28, buffer size = 27.\n"), 1);
    EXPECT_EQ(buf, Bytes(27, 0xAA));
}

TEST(BinaryArray, SetElementsCopiesAndZeroFills)
{
    BinaryInt32Array a;
    const int32_t src[] = {5, -6, 7};
    // The three values are copied, and a null source with count 2 gives two zeros. Clear leaves
    // only the 20-byte header.
    a.SetElements(src, 3);
    EXPECT_EQ(a.GetElements(), (std::vector<int32_t>{5, -6, 7}));
    a.SetElements(nullptr, 2);
    EXPECT_EQ(a.GetElements(), (std::vector<int32_t>{0, 0}));
    a.Clear();
    EXPECT_TRUE(a.IsEmpty());
    EXPECT_EQ(a.GetItemSize(), 20u);
}

// Round trip of boundary values through a block, for each element type;
// the bit patterns must survive (NaN payloads included).
template <typename T>
void RoundTrip(const std::vector<T>& values)
{
    // The type code in the trace tells which element type failed.
    SCOPED_TRACE(BinaryNumericArray<T>::kNumericType);
    BinaryNumericArray<T> a(values.data(), unsigned(values.size()));
    EXPECT_EQ(a.GetNumericType(), BinaryNumericArray<T>::kNumericType);
    EXPECT_EQ(a.GetElementSize(), sizeof(T));
    BinaryDataItemBlock b;
    // Keying by numeric type gives each element type its own key. The block's 12-byte header and
    // 4-byte key come before the array's 20-byte header.
    ASSERT_TRUE(b.PutItem(a.GetNumericType(), &a));
    Bytes bytes = WriteItem(b);
    // Elements sit little-endian at offset 12 + 4 + 20.
    ASSERT_GE(bytes.size(), 36 + values.size() * sizeof(T));
    // Comparing bytes instead of values lets NaN payloads and -0.0 be checked exactly.
    for (size_t i = 0; i < values.size(); ++i) {
        unsigned char raw[sizeof(T)];
        std::memcpy(raw, &values[i], sizeof(T));
        EXPECT_EQ(0, std::memcmp(raw, bytes.data() + 36 + i * sizeof(T), sizeof(T))) << i;
    }

    BinaryDataItemBlock back;
    ASSERT_TRUE(back.Read(C(bytes), unsigned(bytes.size())));
    auto* item = back.GetItem(a.GetNumericType());
    ASSERT_NE(item, nullptr);
    BinaryNumericArray<T> copy;
    // Assign copies from an item only when its element type matches, as
    // AssignCopiesOnlySameElementType checks.
    copy.Assign(item);
    ASSERT_EQ(copy.GetNumElements(), values.size());
    EXPECT_EQ(0, std::memcmp(copy.GetData(), values.data(), values.size() * sizeof(T)));
}

template <typename T>
void RoundTripIntegers()
{
    typedef std::numeric_limits<T> L;
    // T(-1) gives the maximum for unsigned types, and -1 for signed ones.
    RoundTrip<T>({L::min(), T(L::min() + 1), T(0), T(1), T(L::max() - 1), L::max(), T(-1)});
}

template <typename T, typename Bits>
T FromBits(Bits bits)
{
    static_assert(sizeof(T) == sizeof(Bits), "same width");
    T v;
    std::memcpy(&v, &bits, sizeof v);
    return v;
}

TEST(BinaryArray, EveryElementTypeRoundTripsBoundaryValues)
{
    RoundTripIntegers<int8_t>();
    RoundTripIntegers<int16_t>();
    RoundTripIntegers<int32_t>();
    RoundTripIntegers<int64_t>();
    RoundTripIntegers<uint8_t>();
    RoundTripIntegers<uint16_t>();
    RoundTripIntegers<uint32_t>();
    RoundTripIntegers<uint64_t>();
    typedef std::numeric_limits<float> F;
    // The two FromBits values are fixed bit patterns that must come back unchanged, alongside the
    // extreme finite values, subnormals, -0 and both infinities.
    RoundTrip<float>({F::lowest(), F::max(), F::min(), F::denorm_min(), -0.0f, F::infinity(), -F::infinity(),
                      FromBits<float>(uint32_t(0x7FC12345u)), FromBits<float>(uint32_t(0xFF800001u)), 1.0f});
    typedef std::numeric_limits<double> D;
    RoundTrip<double>({D::lowest(), D::max(), D::min(), D::denorm_min(), -0.0, D::infinity(), -D::infinity(),
                       FromBits<double>(uint64_t(0x7FF8000000ABCDEFull)),
                       FromBits<double>(uint64_t(0xFFF0000000000001ull)), 1.0});
}

TEST(BinaryArray, AssignCopiesOnlySameElementType)
{
    // Same type copies, self-assignment keeps the elements, and a different element type of the
    // same width, a block or null each leave dst empty.
    auto src = Array<uint16_t>({1, 2});
    auto dst = Array<uint16_t>({9});
    dst.Assign(&src);
    EXPECT_EQ(dst.GetElements(), (std::vector<uint16_t>{1, 2}));
    dst.Assign(&dst);
    EXPECT_EQ(dst.GetElements(), (std::vector<uint16_t>{1, 2}));

    auto other = Array<int16_t>({3});  // same size, other type
    dst.Assign(&other);
    EXPECT_TRUE(dst.IsEmpty());

    dst = src;
    BinaryDataItemBlock block;
    dst.Assign(&block);
    EXPECT_TRUE(dst.IsEmpty());
    dst = src;
    dst.Assign(nullptr);
    EXPECT_TRUE(dst.IsEmpty());
}

// ---------------------------------------------------------------------------
// Blocks

TEST(BinaryBlock, PutItemStoresCloneAndRefusesTakenKey)
{
    auto a = Array<int32_t>({1});
    BinaryDataItemBlock b;
    ASSERT_TRUE(b.PutItem(4, &a));
    // Changing a after the put must not reach the stored item.
    a.SetElements(nullptr, 3);  // the block holds its own copy
    EXPECT_EQ(static_cast<BinaryInt32Array*>(b.GetItem(4))->GetElements(), (std::vector<int32_t>{1}));

    AssertCapture asserts;
    auto replacement = Array<int32_t>({2});
    // A taken key is refused, keeps the first item and raises the assertion report "result"; a
    // null item is refused without storing anything.
    EXPECT_FALSE(b.PutItem(4, &replacement));
    EXPECT_EQ(static_cast<BinaryInt32Array*>(b.GetItem(4))->GetElements(), (std::vector<int32_t>{1}));
    EXPECT_EQ(asserts.Reports(), (std::vector<std::string>{"result"}));
    EXPECT_FALSE(b.PutItem(5, nullptr));
    EXPECT_FALSE(b.HasItem(5));

    // DeleteItem is true only when the key was present; afterwards the key can be put again.
    EXPECT_TRUE(b.DeleteItem(4));
    EXPECT_FALSE(b.DeleteItem(4));
    EXPECT_EQ(b.GetItem(4), nullptr);
    EXPECT_TRUE(b.PutItem(4, &replacement));
}

TEST(BinaryBlock, CopiesAreDeepAndSelfCopyKeepsItems)
{
    BinaryDataItemBlock inner;
    inner.PutItem(1, P(Array<double>({3.5})));
    BinaryDataItemBlock b;
    b.PutItem(2, &inner);
    b.PutItem(3, P(Array<uint64_t>({7})));
    Bytes expected = WriteItem(b);

    // Copy construction, assignment, Clone and Assign are each checked. Deleting from the original
    // afterwards shows that no copy shares items with it.
    BinaryDataItemBlock copy(b);
    BinaryDataItemBlock assigned;
    assigned = b;
    std::unique_ptr<IBinaryDataItem> cloned(b.Clone());
    BinaryDataItemBlock viaAssign;
    viaAssign.Assign(&b);
    b.DeleteItem(2);  // the copies must not share items with the original
    for (const IBinaryDataItem* c : {(const IBinaryDataItem*)&copy, (const IBinaryDataItem*)&assigned,
                                     (const IBinaryDataItem*)cloned.get(), (const IBinaryDataItem*)&viaAssign})
        EXPECT_EQ(Dump(WriteItem(*c)), Dump(expected));

    // Self-assignment through a reference, Copy and Assign of itself must all keep the items.
    BinaryDataItemBlock& self = copy;
    copy = self;
    copy.Copy(copy);
    copy.Assign(&copy);
    EXPECT_EQ(Dump(WriteItem(copy)), Dump(expected));

    // Assigning an array, or null, to a block empties it.
    copy.Assign(P(Array<int8_t>({1})));
    EXPECT_TRUE(copy.IsEmpty());
    assigned.Assign(nullptr);
    EXPECT_TRUE(assigned.IsEmpty());
}

// An item of a size chosen by the test, to reach the overflow paths without
// allocating gigabytes.
class SizedItem : public BinaryNumericArrayBase {
public:
    // Uses kUnknownNumericType and element size 1. The size is fixed, writes sets the result of
    // Write, and Read always fails.
    explicit SizedItem(unsigned size, bool writes = true)
        : BinaryNumericArrayBase(kUnknownNumericType, 1), m_size(size), m_writes(writes) {}
    // The reported size is m_size alone, so a block can be pushed past 32 bits without any element
    // data.
    unsigned GetItemSize() const override { return m_size; }
    bool Write(char*, unsigned) const override { return m_writes; }
    bool Read(const char*, unsigned) override { return false; }
    IBinaryDataItem* Clone() const override { return new SizedItem(*this); }
    bool IsEmpty() const override { return false; }
    void Assign(const IBinaryDataItem*) override {}
    void Clear() override {}
    unsigned GetNumElements() const override { return 0; }

private:
    // Size reported by GetItemSize.
    unsigned m_size;
    // Result returned by Write.
    bool m_writes;
};

TEST(BinaryBlock, SizeOverflowGivesZeroAndWriteFails)
{
    struct Case {
        const char* name;
        std::vector<unsigned> sizes;
        unsigned expected;
    } cases[] = {
        {"largest total", {4294967291u - 16}, 4294967292u},
        {"one past the largest total", {4294967291u - 15}, 0},
        {"two items overflow", {0x80000000u, 0x80000000u}, 0},
        {"item of size zero", {20, 0}, 0},
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.name);
        BinaryDataItemBlock b;
        for (unsigned i = 0; i < c.sizes.size(); ++i)
            ASSERT_TRUE(b.PutItem(i, P(SizedItem(c.sizes[i]))));
        AssertCapture asserts;
        EXPECT_EQ(b.GetItemSize(), c.expected);
        // An overflowing total raises the assertion report "0 != result" and makes Write fail.
        if (c.expected == 0) {
            EXPECT_EQ(asserts.Reports(), (std::vector<std::string>{"0 != result"}));
            char buf[64];
            EXPECT_FALSE(b.Write(buf, sizeof buf));
        }
    }
}

TEST(BinaryBlock, WriteRefusesSmallBufferAndFailingItem)
{
    BinaryDataItemBlock b = WorkedExample();
    // The worked example needs 44 bytes; the buffer has 43.
    Bytes buf(43, 0xAA);
    {
        LogCapture log;
        EXPECT_FALSE(b.Write(reinterpret_cast<char*>(buf.data()), 43));
        EXPECT_EQ(log.LevelOf("Error: Buffer size error writing BinaryDataItemBlock: item size = 44, buffer size = 43.\n"),
                  1);
        EXPECT_EQ(buf, Bytes(43, 0xAA));
    }
    BinaryDataItemBlock failing;
    // An item whose Write returns false makes the whole block's Write fail.
    failing.PutItem(1, P(SizedItem(20, false)));
    char out[64];
    EXPECT_FALSE(failing.Write(out, sizeof out));
}

TEST(BinaryBlock, NestedArrayNeedsExactFitInsideBlock)
{
    // Read gives an array its own bytes only: an array that would need the
    // outer buffer's bytes beyond its block fails.
    Bytes inner = Cat({Le({3, 24, 5, 1, 4}), Hex("01 02 03 04")});
    // Block size 12 + 4 + 24 = 40 fits the array exactly.
    Bytes bytes = Cat({Le({2, 12 + 4 + 24, 1, 0}), inner});
    BinaryDataItemBlock b;
    EXPECT_TRUE(b.Read(C(bytes), unsigned(bytes.size())));
    // The declared size drops to 36, cutting the array's last 4 bytes out of the block even though
    // they are still in the buffer.
    bytes[4] = 12 + 4 + 20;  // the block now ends 4 bytes into the array
    EXPECT_FALSE(b.Read(C(bytes), unsigned(bytes.size())));
}

}
