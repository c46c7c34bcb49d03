// Payload buffers kept for reuse, and arrays whose copies share storage.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <memory>
#include <set>
#include <thread>
#include <vector>

#include "BinaryNumericArray.h"
#include "CommMessage.h"
#include "MsgPayload.h"

namespace {

constexpr size_t kMiB = 1024 * 1024;

// A released 1 MiB buffer comes back for a request 100 bytes smaller, so reuse matches sizes
// approximately, not exactly.
TEST(PayloadPool, LargeBufferComesBackForTheNextMessageOfAboutItsSize)
{
    char* p = KestroCOM::AllocatePayload(kMiB);
    ASSERT_NE(nullptr, p);
    std::memset(p, 0x11, kMiB);
    KestroCOM::ReleasePayload(p);
    char* q = KestroCOM::AllocatePayload(kMiB - 100);
    EXPECT_EQ(p, q);
    std::memset(q, 0x22, kMiB - 100);  // the whole asked size is usable
    // A much smaller message does not tie up the large buffer.
    char* small = KestroCOM::AllocatePayload(100 * 1024);
    KestroCOM::ReleasePayload(q);
    // With q back in the pool, a 200 KiB request must still get other memory instead of the 1 MiB
    // buffer.
    char* again = KestroCOM::AllocatePayload(200 * 1024);
    EXPECT_NE(q, again);
    KestroCOM::ReleasePayload(small);
    KestroCOM::ReleasePayload(again);
}

// Release must also take buffers made with new[], from 1 byte up to 9 MiB, both before and after
// the pool holds buffers of that size.
TEST(PayloadPool, FreesBuffersItDidNotHandOut)
{
    // Payloads made with new[] (as callers do) go through the same release,
    // before and after pooled buffers exist.
    for (size_t n : {size_t(1), size_t(100), size_t(64 * 1024), kMiB, 9 * kMiB}) {
        char* own = new char[n];
        own[n - 1] = 1;
        KestroCOM::ReleasePayload(own);
        char* pooled = KestroCOM::AllocatePayload(n);
        ASSERT_NE(nullptr, pooled);
        pooled[n - 1] = 2;
        CommMessage m;
        m.payload = new char[n];
        m.length = static_cast<uint32_t>(n);
        // FreePayload clears both the payload pointer and the length.
        m.FreePayload();
        EXPECT_EQ(nullptr, m.payload);
        EXPECT_EQ(0u, m.length);
        KestroCOM::ReleasePayload(pooled);
    }
    // A null pointer is accepted.
    KestroCOM::ReleasePayload(nullptr);
}

// 40 MiB is released, more than the pool keeps, so the kept total must be above zero and at most
// 16 MiB. Writing the first and last byte checks that each buffer's full size is usable.
TEST(PayloadPool, KeepsAtMostSixteenMiB)
{
    std::vector<char*> first;
    for (int i = 0; i < 40; ++i) {
        char* p = KestroCOM::AllocatePayload(kMiB);
        ASSERT_NE(nullptr, p);
        p[0] = p[kMiB - 1] = static_cast<char>(i);
        first.push_back(p);
    }
    for (char* p : first)
        KestroCOM::ReleasePayload(p);
    EXPECT_GT(KestroCOM::GetKeptPayloadBytes(), 0u);
    EXPECT_LE(KestroCOM::GetKeptPayloadBytes(), 16 * kMiB);
    // Kept buffers come back before new memory is taken.
    const std::set<char*> released(first.begin(), first.end());
    char* p = KestroCOM::AllocatePayload(kMiB);
    // The next 1 MiB request is served from one of the released buffers.
    EXPECT_EQ(1u, released.count(p));
    KestroCOM::ReleasePayload(p);
    // Larger than 8 MiB: never kept.
    const size_t before = KestroCOM::GetKeptPayloadBytes();
    char* huge = KestroCOM::AllocatePayload(9 * kMiB);
    ASSERT_NE(nullptr, huge);
    huge[9 * kMiB - 1] = 1;
    KestroCOM::ReleasePayload(huge);
    // A 9 MiB buffer is freed outright, so the kept total does not change.
    EXPECT_EQ(before, KestroCOM::GetKeptPayloadBytes());
}

// After DetachPayload the buffer belongs to the caller and is freed with delete[]. The pool must
// forget it, since the same address may come back from new[] as an unrelated block.
TEST(PayloadPool, DetachedBufferIsTheCallersAndNeverReused)
{
    char* p = KestroCOM::AllocatePayload(kMiB);
    ASSERT_NE(nullptr, p);
    KestroCOM::DetachPayload(p);
    p[kMiB - 1] = 7;
    delete[] p;
    // The address may come back from malloc to someone else; releasing that
    // block must free it, not keep it for the pool.
    char* other = new char[kMiB];
    KestroCOM::ReleasePayload(other);
    // Each round fills the whole buffer, so handing out the detached, already freed block would
    // show under a memory checker.
    for (int i = 0; i < 4; ++i) {
        char* q = KestroCOM::AllocatePayload(kMiB);
        ASSERT_NE(nullptr, q);
        std::memset(q, 0x44, kMiB);  // a kept freed block would show under the sanitizer
        KestroCOM::ReleasePayload(q);
    }
    // Null and a buffer the pool never handed out are both accepted with no effect.
    KestroCOM::DetachPayload(nullptr);
    char* plain = new char[16];
    KestroCOM::DetachPayload(plain);  // not pooled: nothing happens
    delete[] plain;
}

// Four threads run 200 rounds each with sizes (64 + 37 * k) KiB for k from 0 to 39, that is 64 KiB
// to 1507 KiB. Each thread fills its buffer with t + 1 and checks the first, middle and last byte
// after yielding, so a buffer given to two threads at once would show another thread's value.
TEST(PayloadPool, ThreadsShareThePoolWithoutMixingBuffers)
{
    std::atomic<int> bad{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t) {
        threads.emplace_back([t, &bad] {
            for (int i = 0; i < 200; ++i) {
                const size_t n = (64 + 37 * ((i + t) % 40)) * 1024;
                char* p = KestroCOM::AllocatePayload(n);
                // A null allocation also counts as a failure.
                if (!p) {
                    ++bad;
                    continue;
                }
                std::memset(p, t + 1, n);
                std::this_thread::yield();
                if (p[0] != t + 1 || p[n / 2] != t + 1 || p[n - 1] != t + 1)
                    ++bad;
                KestroCOM::ReleasePayload(p);
            }
        });
    }
    for (auto& th : threads)
        th.join();
    EXPECT_EQ(0, bad.load());
}

// A 2 MiB array over three rounds, so later rounds can get buffers that earlier rounds released.
TEST(PayloadPool, InsertedPayloadIsReleasedThroughTheMessage)
{
    std::vector<uint8_t> bytes(2 * kMiB, 0x5a);
    BinaryUInt8Array array(bytes.data(), static_cast<unsigned>(bytes.size()));
    BinaryDataItemBlock in;
    ASSERT_TRUE(in.PutItem(1, &array));
    for (int round = 0; round < 3; ++round) {
        CommMessage m;
        KestroCOM::InsertMsgPayload(&m, AString("t"), in);
        ASSERT_NE(nullptr, m.payload);
        AString text;
        BinaryDataItemBlock out;
        KestroCOM::ExtractMsgPayload(text, out, &m);
        // The payload is freed before the checks, so the extracted text and array must not depend
        // on the message's buffer.
        m.FreePayload();
        EXPECT_EQ("t", std::string(text));
        auto* back = static_cast<BinaryUInt8Array*>(out.GetItem(1));
        ASSERT_NE(nullptr, back);
        EXPECT_EQ(bytes, back->GetElements());
    }
}

// ---------------------------------------------------------------- arrays

TEST(SharedArrays, CopiesStayIndependentWhenEitherChanges)
{
    // Copies are made four ways: the copy constructor, Clone, copy assignment and Assign. Changing
    // the original afterwards must leave all four with {1, 2, 3}.
    const int32_t a[] = {1, 2, 3};
    const int32_t b[] = {9, 8};
    BinaryInt32Array original(a, 3);
    BinaryInt32Array copy(original);
    std::unique_ptr<IBinaryDataItem> clone(original.Clone());
    BinaryInt32Array assigned;
    assigned = original;
    BinaryInt32Array viaAssign;
    viaAssign.Assign(&original);

    original.SetElements(b, 2);
    EXPECT_EQ((std::vector<int32_t>{9, 8}), original.GetElements());
    const std::vector<const BinaryInt32Array*> others = {&copy, static_cast<const BinaryInt32Array*>(clone.get()),
                                                         &assigned, &viaAssign};
    for (const BinaryInt32Array* x : others)
        EXPECT_EQ((std::vector<int32_t>{1, 2, 3}), x->GetElements());

    // Clearing one copy empties only that copy.
    copy.Clear();
    EXPECT_TRUE(copy.IsEmpty());
    EXPECT_EQ(0u, copy.GetNumElements());
    EXPECT_TRUE(copy.GetElements().empty());
    EXPECT_EQ((std::vector<int32_t>{1, 2, 3}), assigned.GetElements());

    // Reading into a shared array replaces only its own elements.
    char buffer[64];
    // Reading into an array that shares storage replaces its own elements and leaves the other
    // copy of the same original alone.
    ASSERT_TRUE(original.Write(buffer, sizeof buffer));
    ASSERT_TRUE(assigned.Read(buffer, sizeof buffer));
    EXPECT_EQ((std::vector<int32_t>{9, 8}), assigned.GetElements());
    EXPECT_EQ((std::vector<int32_t>{1, 2, 3}), viaAssign.GetElements());
}

TEST(SharedArrays, BlockCopyOutlivesTheOriginal)
{
    const double v[] = {1.5, -2.25, 3e300};
    BinaryDoubleArray array(v, 3);
    auto block = std::make_unique<BinaryDataItemBlock>();
    ASSERT_TRUE(block->PutItem(4, &array));
    BinaryDataItemBlock copy;
    // The copy must keep the elements after the source block is destroyed and the source array
    // cleared.
    copy.Copy(*block);
    block.reset();
    array.Clear();
    auto* back = static_cast<BinaryDoubleArray*>(copy.GetItem(4));
    ASSERT_NE(nullptr, back);
    EXPECT_EQ((std::vector<double>{1.5, -2.25, 3e300}), back->GetElements());
}

TEST(SharedArrays, ElementsReadFromAnyAlignment)
{
    const std::vector<int64_t> values = {1, -2, 0x0123456789abcdefLL, INT64_MIN};
    BinaryInt64Array array(values.data(), static_cast<unsigned>(values.size()));
    const unsigned size = array.GetItemSize();
    std::vector<char> storage(size + 8);
    // Offsets 0 to 7 cover every alignment of an 8-byte element, and the 8 spare bytes let each
    // write fit.
    for (size_t offset = 0; offset < 8; ++offset) {
        char* at = storage.data() + offset;
        ASSERT_TRUE(array.Write(at, size));
        BinaryInt64Array back;
        ASSERT_TRUE(back.Read(at, size)) << offset;
        EXPECT_EQ(values, back.GetElements()) << offset;
        // Elements straight from bytes of any alignment.
        BinaryInt64Array direct;
        // The elements start kNumericHeaderSize bytes into the written item, so SetElements reads
        // them straight from those bytes.
        direct.SetElements(at + BinaryNumericArrayBase::kNumericHeaderSize, static_cast<unsigned>(values.size()));
        EXPECT_EQ(values, direct.GetElements()) << offset;
    }
    BinaryInt64Array zeros;
    // A null source with a count gives that many zeros; a count of 0 gives an empty array.
    zeros.SetElements(nullptr, 3);
    EXPECT_EQ((std::vector<int64_t>{0, 0, 0}), zeros.GetElements());
    zeros.SetElements(values.data(), 0);
    EXPECT_TRUE(zeros.IsEmpty());
}

// ---------------------------------------------------------------- taken payloads

// A message holding `text` and, under key 1, an array of `count` elements.
template <typename T>
void MakeMessage(CommMessage& m, const std::string& text, const std::vector<T>& values)
{
    // An ASSERT in a void helper ends only the helper, so callers wrap it in
    // ASSERT_NO_FATAL_FAILURE to stop as well.
    BinaryNumericArray<T> array(values.data(), static_cast<unsigned>(values.size()));
    BinaryDataItemBlock data;
    ASSERT_TRUE(data.PutItem(1, &array));
    KestroCOM::InsertMsgPayload(&m, AString(text), data);
    ASSERT_NE(nullptr, m.payload);
}

// Takes the payload of a message like MakeMessage's; whether the array read
// back uses the payload's own bytes.
template <typename T>
bool TakeAndCheck(const std::string& text, size_t count)
{
    // Values are i * 7 + 3 cast to T, so for uint8_t they wrap modulo 256.
    std::vector<T> values(count);
    for (size_t i = 0; i < count; ++i)
        values[i] = static_cast<T>(i * 7 + 3);
    CommMessage m;
    MakeMessage(m, text, values);
    // The payload's range is recorded first, because the take empties the message.
    const char* begin = m.payload;
    const char* end = m.payload + m.length;
    AString back;
    BinaryDataItemBlock data;
    KestroCOM::TakeMsgPayload(back, data, &m);
    EXPECT_EQ(nullptr, m.payload);
    EXPECT_EQ(0u, m.length);
    EXPECT_EQ(text, std::string(back));
    auto* array = static_cast<BinaryNumericArray<T>*>(data.GetItem(1));
    EXPECT_NE(nullptr, array);
    if (!array)
        return false;
    EXPECT_EQ(values, array->GetElements());
    const char* at = reinterpret_cast<const char*>(array->GetData());
    // True only when the array's data lies inside the former payload, meaning its elements were
    // not copied.
    return at >= begin && at < end;
}

TEST(TakenPayload, LargeArraysUseThePayloadWhereItLiesOthersAreCopied)
{
    // Elements start at (text length & ~3) + 48 of a 16-byte aligned buffer.
    EXPECT_TRUE(TakeAndCheck<uint8_t>("t", kMiB));
    // "t" puts the elements at (1 & ~3) + 48 = 48, a multiple of 8. "abcd" puts them at 4 + 48 =
    // 52, a multiple of 4 but not of 8.
    EXPECT_TRUE(TakeAndCheck<double>("t", 16 * 1024));          // offset 48: aligned
    EXPECT_TRUE(TakeAndCheck<float>("abcd", 16 * 1024));        // offset 52: enough for floats
    EXPECT_FALSE(TakeAndCheck<double>("abcd", 16 * 1024));      // offset 52: misaligned doubles are copied
    EXPECT_FALSE(TakeAndCheck<uint8_t>("t", 60 * 1024));        // small: copied
    EXPECT_FALSE(TakeAndCheck<uint8_t>(std::string(kMiB, 'x'), 100 * 1024));  // a small share of the payload
}

// After TakeMsgPayload the arrays hold the payload, and it returns to the pool only once the last
// array using it is gone.
TEST(TakenPayload, ArraysKeepThePayloadUntilTheLastOneIsGone)
{
    std::vector<uint8_t> values(2 * kMiB);
    for (size_t i = 0; i < values.size(); ++i)
        values[i] = static_cast<uint8_t>(i * 13);
    auto m = std::make_unique<CommMessage>();
    ASSERT_NO_FATAL_FAILURE(MakeMessage(*m, "t", values));
    const char* payload = m->payload;
    const size_t length = m->length;
    AString text;
    auto data = std::make_unique<BinaryDataItemBlock>();
    KestroCOM::TakeMsgPayload(text, *data, m.get());
    // The message is already empty, so this free does nothing.
    m->FreePayload();  // what consumers did before: nothing left to free
    m.reset();
    // The copy shares the payload, so destroying the block does not release it.
    BinaryUInt8Array kept(*static_cast<BinaryUInt8Array*>(data->GetItem(1)));
    data.reset();
    // Still held: the pool hands out another buffer.
    char* other = KestroCOM::AllocatePayload(length);
    EXPECT_NE(payload, other);
    KestroCOM::ReleasePayload(other);
    EXPECT_EQ(values, kept.GetElements());
    // Clearing the last holder releases the payload, and the next allocation of that length gets
    // it back.
    kept.Clear();
    // Back in the pool with the last array holding it (newest kept first).
    char* again = KestroCOM::AllocatePayload(length);
    EXPECT_EQ(payload, again);
    KestroCOM::ReleasePayload(again);
}

// A payload rejected for its version still moves out of the message: the text is kept, the block
// stays empty and the message is left with no payload. Empty and null messages leave the text
// unchanged.
TEST(TakenPayload, MalformedDataStillEmptiesTheMessage)
{
    CommMessage m;
    ASSERT_NO_FATAL_FAILURE(MakeMessage(m, "abcde", std::vector<uint8_t>(kMiB, 1)));
    IBinaryDataItem::PutU32(m.payload + 8, 2);  // version word 2
    AString text;
    BinaryDataItemBlock data;
    KestroCOM::TakeMsgPayload(text, data, &m);
    EXPECT_EQ("abcde", std::string(text));
    EXPECT_TRUE(data.IsEmpty());
    EXPECT_EQ(nullptr, m.payload);
    EXPECT_EQ(0u, m.length);
    CommMessage empty;
    KestroCOM::TakeMsgPayload(text, data, &empty);
    KestroCOM::TakeMsgPayload(text, data, nullptr);
    EXPECT_EQ("abcde", std::string(text));
}

} // namespace
