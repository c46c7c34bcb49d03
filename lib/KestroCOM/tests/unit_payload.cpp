/*
 * Checks the byte layout of KestroCOM message payloads. InsertMsgPayload stores the text. When the
 * block has items, it pads with 1 to 4 NUL bytes up to a multiple of 4, then adds a version word
 * of 1, the block's byte size and the block itself, with words little-endian. ExtractMsgPayload
 * must read that layout back. On a malformed data part it keeps the text and logs a warning, and
 * it either leaves the output block as it was or, when the block's own Read failed, empties it.
 * The helpers build the expected bytes word by word, and Message owns each payload so it is freed
 * after every case.
 */
#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "BinaryNumericArray.h"
#include "MsgPayload.h"
#include "TestSupport.h"

namespace {

typedef std::vector<unsigned char> Bytes;

// Least significant byte first, so 40 becomes 0x28, 0, 0, 0.
void PutLE(Bytes& b, uint32_t v)
{
    for (int i = 0; i < 4; ++i)
        b.push_back(static_cast<unsigned char>(v >> (8 * i)));
}

Bytes Le(std::initializer_list<uint32_t> words)
{
    Bytes b;
    for (uint32_t w : words)
        PutLE(b, w);
    return b;
}

Bytes Cat(std::initializer_list<Bytes> parts)
{
    Bytes out;
    for (auto const& p : parts)
        out.insert(out.end(), p.begin(), p.end());
    return out;
}

Bytes Text(const std::string& s)
{
    return Bytes(s.begin(), s.end());
}

// The buffer is exactly GetItemSize bytes. EXPECT rather than ASSERT lets a failed write still
// give bytes to compare.
Bytes BlockBytes(const BinaryDataItemBlock& b)
{
    Bytes out(b.GetItemSize());
    EXPECT_TRUE(b.Write(reinterpret_cast<char*>(out.data()), unsigned(out.size())));
    return out;
}

// A block of 40 bytes: key 3 holding the uint8 array {1, 2, 3}.
BinaryDataItemBlock SmallBlock()
{
    BinaryDataItemBlock b;
    const uint8_t v[] = {1, 2, 3};
    BinaryUInt8Array a(v, 3);
    b.PutItem(3, &a);
    return b;
}

// Owns a message's payload for the length of a test.
struct Message : CommMessage {
    Message() = default;
    // An empty vector leaves payload as the base class set it, so an empty message carries no
    // buffer.
    explicit Message(const Bytes& bytes)
    {
        length = uint32_t(bytes.size());
        if (!bytes.empty()) {
            payload = new char[bytes.size()];
            std::memcpy(payload, bytes.data(), bytes.size());
        }
    }
    // FreePayload accepts buffers from InsertMsgPayload and buffers made with new[] as here.
    ~Message() { FreePayload(); }
    Bytes Payload() const { return payload ? Bytes(payload, payload + length) : Bytes(); }
};

// ---------------------------------------------------------------------------
// Layouts written by InsertMsgPayload

struct LayoutCase {
    const char* name;
    std::string text;
    bool withData;
    Bytes expected;
};

// For text length n the padding is (n & ~3) + 4 - n bytes: 5 gives 3, 8 gives 4, 0 gives 4 and 7
// gives 1. So even a multiple of 4 gets a full word of NULs. Text-only payloads get no padding and
// no counted NUL.
std::vector<LayoutCase> LayoutCases()
{
    Bytes block = BlockBytes(SmallBlock());
    return {
        {"n = 5 with data", "hello", true, Cat({Text("hello"), Bytes(3, 0), Le({1, 40}), block})},
        {"n = 8 with data", "abcdefgh", true, Cat({Text("abcdefgh"), Bytes(4, 0), Le({1, 40}), block})},
        {"n = 0 with data", "", true, Cat({Bytes(4, 0), Le({1, 40}), block})},
        {"n = 7 with data", "abcdefg", true, Cat({Text("abcdefg"), Bytes(1, 0), Le({1, 40}), block})},
        {"text only", "hello", false, Text("hello")},
        {"nothing", "", false, Bytes()},
    };
}

TEST(MsgPayload, InsertWritesLayoutAndExtractReadsItBack)
{
    for (auto const& c : LayoutCases()) {
        SCOPED_TRACE(c.name);
        BinaryDataItemBlock data = c.withData ? SmallBlock() : BinaryDataItemBlock();
        Message m;
        KestroCOM::InsertMsgPayload(&m, c.text, data);
        ASSERT_EQ(m.length, c.expected.size());
        EXPECT_EQ(m.Payload(), c.expected);
        if (c.expected.empty()) {
            EXPECT_EQ(m.payload, nullptr);
        } else if (!c.withData) {
            EXPECT_EQ(m.payload[m.length], '\0');  // allocated one NUL past the length
        } else {
            // The version word always starts on a multiple of 4.
            size_t o = (c.text.size() & ~size_t(3)) + 4;
            uint32_t version;
            std::memcpy(&version, m.payload + o, 4);
            EXPECT_EQ(version, 1u);
        }

        // The preset text shows that an empty message leaves the string as it was.
        AString text("untouched");
        BinaryDataItemBlock back;
        LogCapture log;
        KestroCOM::ExtractMsgPayload(text, back, &m);
        EXPECT_EQ(log.Count("Warning"), 0u);
        if (c.expected.empty())
            EXPECT_EQ(text, "untouched");
        else
            EXPECT_EQ(text, c.text);
        // Blocks are compared as serialized bytes, so both item keys and element values must
        // match.
        EXPECT_EQ(BlockBytes(back), BlockBytes(data));
    }
}

TEST(MsgPayload, ThirtySixByteLayoutReadsTextAndBlock)
{
    // n = 5, s = 20: a block that declares 20 bytes and holds no items.
    Bytes bytes = Cat({Text("abcde"), Bytes(3, 0), Le({1, 20}), Le({2, 20, 0, 0, 0})});
    // 5 text bytes + 3 padding + 8 for the version and size words + 20 block bytes = 36.
    ASSERT_EQ(bytes.size(), 36u);
    Message m(bytes);
    AString text;
    BinaryDataItemBlock data = SmallBlock();
    LogCapture log;
    KestroCOM::ExtractMsgPayload(text, data, &m);
    EXPECT_EQ(text, "abcde");
    // The 40-byte block passed in is replaced by the empty block from the payload, not merged with
    // it.
    EXPECT_TRUE(data.IsEmpty());
    EXPECT_TRUE(log.Has("Info: ExtractMsgPayload: String length = 5; block size = 20, total payload size = 36.\n"));
    EXPECT_EQ(log.Count("Warning"), 0u);
}

TEST(MsgPayload, TextWithoutTerminatorIsWholePayload)
{
    // A text-only message's length excludes the NUL; the reader must not
    // look past the length for it.
    Message m(Text("abc"));
    AString text;
    BinaryDataItemBlock data = SmallBlock();
    LogCapture log;
    KestroCOM::ExtractMsgPayload(text, data, &m);
    EXPECT_EQ(text, "abc");
    // A text-only payload leaves the output block untouched.
    EXPECT_EQ(BlockBytes(data), BlockBytes(SmallBlock()));
    EXPECT_TRUE(log.Has("Info: ExtractMsgPayload: String only payload: string length = 3; total payload size = 3.\n"));
}

TEST(MsgPayload, InsertLogsTheSizes)
{
    Message m;
    LogCapture log;
    KestroCOM::InsertMsgPayload(&m, "hello", SmallBlock());
    // 5 + 3 + 8 + 40 = 56, the total for the data layout. These Info lines are expected at level
    // 5, the warnings further on at level 1.
    EXPECT_EQ(log.LevelOf("Info: InsertMsgPayload: String length = 5; block size = 40, total payload size = 56.\n"), 5);
    Message t;
    KestroCOM::InsertMsgPayload(&t, "hello", BinaryDataItemBlock());
    EXPECT_EQ(log.LevelOf("Info: InsertMsgPayload: String payload only, size = 5.\n"), 5);
    Message e;
    KestroCOM::InsertMsgPayload(&e, "", BinaryDataItemBlock());
    EXPECT_EQ(log.LevelOf("Info: InsertMsgPayload: No payload.\n"), 5);
}

// ---------------------------------------------------------------------------
// Malformed data parts: the text survives, the items are dropped

struct BadPayloadCase {
    const char* name;
    // good is the 56-byte layout: text at 0 to 4, padding at 5 to 7, the version word at 8, the
    // size word at 12 and the 40-byte block from 16.
    std::function<Bytes(const Bytes& good)> mutate;  // good = "abcde" + 40-byte block
    const char* text;
    bool dataCleared;  // the block's own Read ran and failed
};

std::vector<BadPayloadCase> BadPayloadCases()
{
    // Near-4 GiB case: the size word 0xFFFFFFF0 is 4294967280, and adding the 16 bytes before the
    // block gives 4294967296. The expected size must therefore be held wider than 32 bits, not
    // wrap to 0 and pass. Only the last two cases reach the block's own Read.
    return {
        {"version 2",
         [](Bytes b) { b[8] = 2; return b; },
         "Warning: Unexpected payload version: 2; Binary data discarded.\n", false},
        {"one byte longer",
         [](Bytes b) { b.push_back(0); return b; },
         "Warning: KestroCOM data packet size error; binary data discarded: actual size = 57, expected size = 56.\n",
         false},
        {"one byte shorter",
         [](Bytes b) { b.pop_back(); return b; },
         "Warning: KestroCOM data packet size error; binary data discarded: actual size = 55, expected size = 56.\n",
         false},
        {"size near 4 GiB does not wrap",
         [](Bytes b) { b[12] = 0xF0; b[13] = b[14] = b[15] = 0xFF; return b; },
         "Warning: KestroCOM data packet size error; binary data discarded: actual size = 56, expected size = "
         "4294967296.\n",
         false},
        {"version but no size word",
         [](Bytes b) { b.resize(12); return b; },
         "Warning: Size error reading block size in KestroCOM message: Binary data discarded.\n", false},
        {"partial version word",
         [](Bytes b) { b.resize(10); return b; },
         "Warning: Size error reading payload version KestroCOM message: Binary data discarded.\n", false},
        {"block that does not read",
         [](Bytes b) { b[16] = 9; return b; },
         "Warning: Error reading binary data from KestroCOM message. Binary data discarded.\n", true},
        {"block with forged array count",
         [](Bytes b) { b[16 + 16 + 16] = 0xFF; b[16 + 16 + 19] = 0x7F; return b; },
         "Warning: Error reading binary data from KestroCOM message. Binary data discarded.\n", true},
    };
}

// Each case changes one thing in a real 56-byte payload. Item 99 is a sentinel that shows whether
// the output block was left alone or emptied. "old" must give way to the text in every case.
TEST(MsgPayload, MalformedDataPartKeepsTextAndWarns)
{
    Message good;
    KestroCOM::InsertMsgPayload(&good, "abcde", SmallBlock());
    ASSERT_EQ(good.length, 56u);
    for (auto const& c : BadPayloadCases()) {
        SCOPED_TRACE(c.name);
        Message m(c.mutate(good.Payload()));
        AString text("old");
        BinaryDataItemBlock data;
        const uint8_t sentinel[] = {42};
        BinaryUInt8Array a(sentinel, 1);
        data.PutItem(99, &a);
        LogCapture log;
        KestroCOM::ExtractMsgPayload(text, data, &m);
        EXPECT_EQ(text, "abcde");
        EXPECT_EQ(log.LevelOf(c.text), 1) << "missing: " << c.text;
        if (c.dataCleared)
            EXPECT_TRUE(data.IsEmpty());
        else
            EXPECT_TRUE(data.HasItem(99) && data.GetNumItems() == 1);
    }
}

// An empty message and a null message pointer must both log "No payload" and change neither
// output.
TEST(MsgPayload, EmptyMessageLeavesOutputsAlone)
{
    Message m;
    AString text("keep");
    BinaryDataItemBlock data = SmallBlock();
    LogCapture log;
    KestroCOM::ExtractMsgPayload(text, data, &m);
    KestroCOM::ExtractMsgPayload(text, data, nullptr);
    EXPECT_EQ(text, "keep");
    EXPECT_EQ(BlockBytes(data), BlockBytes(SmallBlock()));
    EXPECT_EQ(log.Count("Info: ExtractMsgPayload: No payload.\n"), 2u);
}

// Data that cannot be written: the text goes alone.
class UnwritableItem : public BinaryNumericArrayBase {
public:
    UnwritableItem() : BinaryNumericArrayBase(kUnknownNumericType, 1) {}
    unsigned GetItemSize() const override { return 20; }
    bool Write(char*, unsigned) const override { return false; }
    bool Read(const char*, unsigned) override { return false; }
    IBinaryDataItem* Clone() const override { return new UnwritableItem; }
    bool IsEmpty() const override { return false; }
    void Assign(const IBinaryDataItem*) override {}
    void Clear() override {}
    unsigned GetNumElements() const override { return 0; }
};

// After that failure the payload holds the text alone, still followed by an allocated NUL, and an
// Error is logged at level 1.
TEST(MsgPayload, UnwritableDataFallsBackToText)
{
    BinaryDataItemBlock data;
    UnwritableItem item;
    data.PutItem(1, &item);
    Message m;
    LogCapture log;
    KestroCOM::InsertMsgPayload(&m, "call", data);
    EXPECT_EQ(m.Payload(), Text("call"));
    ASSERT_NE(m.payload, nullptr);
    EXPECT_EQ(m.payload[4], '\0');
    EXPECT_EQ(log.LevelOf("Error: Unable to write binary data to KestroCOM message: Binary data discarded.\n"), 1);
}

// Shifting by one byte puts every word at an odd address, so the words are read from unaligned
// memory.
TEST(MsgPayload, UnalignedPayloadReads)
{
    // Payload buffers come from the transport at any address.
    Message good;
    KestroCOM::InsertMsgPayload(&good, "abcde", SmallBlock());
    Bytes bytes = good.Payload();
    std::vector<char> storage(bytes.size() + 1);
    std::memcpy(storage.data() + 1, bytes.data(), bytes.size());
    CommMessage view;
    view.length = uint32_t(bytes.size());
    view.payload = storage.data() + 1;
    AString text;
    BinaryDataItemBlock data;
    KestroCOM::ExtractMsgPayload(text, data, &view);
    EXPECT_EQ(text, "abcde");
    EXPECT_EQ(BlockBytes(data), BlockBytes(SmallBlock()));
}

}
