// Encoded blocks: layout, round trips, key pairing, wrong keys, malformed
// cipher text and the default-key forms.
#include <gtest/gtest.h>

#include <cstdlib>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "Encryption.h"
#include "TestSupport.h"
#include "cxcore/Block.h"
#include "cxcore/Parse.h"

namespace {

// The three hex keys are 32, 48 and 64 characters long, matching the 128, 192 and 256 bit lengths
// the length check accepts; the 40-character keys used later fall outside them.
const char* const kKey128 = "2b7e151628aed2a6abf7158809cf4f3c";
const char* const kKey192 = "8e73b0f7da0e6452c810f32b809079e562f8ead2522c6b7b";
const char* const kKey256 = "603deb1015ca71be2b73aef0857d77811f352c073b6108d72d9810a30914dff4";
// The password mixes punctuation with an embedded double quote so that the round trips carry such
// characters inside a text value, and later checks can search cipher text and logs for it.
const char* const kPassword = "Pa55-w0rd!with=quotes\"";

// Every call builds a fresh, equal block covering text, a negative int, a double with no exact
// binary form, a bool and a nested block whose name and text hold multi-byte UTF-8 and whose
// vector holds a very large number; tests compare results with a second call.
io::CBlock sampleBlock()
{
    io::CBlock b("LaunchUser");
    b.AddText("data", kPassword);
    b.AddInt("count", -42);
    b.AddDouble("ratio", 0.1);
    b.AddBool("flag", true);
    io::CBlock& sub = b.AddBlock("nested");
    sub.AddText("t\xc3\xa9xt", "\xe2\x82\xac caf\xc3\xa9");
    sub.AddNumberVec("v", {1.5, -2.25, 1e300});
    return b;
}

// Swaps the halves of each group of four characters, so "abcdefgh" becomes "cdabghef"; a trailing
// group shorter than four stays as it is, but all key lengths here are multiples of four, so every
// character moves.
AString pairedKey(AString const& key)
{
    AString p = key;
    for (size_t i = 0; i + 4 <= p.size(); i += 4) {
        std::swap(p[i], p[i + 2]);
        std::swap(p[i + 1], p[i + 3]);
    }
    return p;
}

// The encoder's clear buffer for a packed form: 16-bit units, terminator,
// 16 zero bytes; the text part encrypted by whole blocks with `key` as given.
AString expectedCypherText(AString const& packed, AString const& key)
{
    // The size is two bytes per packed character, two for the terminator unit and 16 filler bytes,
    // all zero to start; each character lands in the first byte of its unit, so 7 characters give
    // a 32-byte buffer.
    std::string buf(2 * packed.size() + 18, '\0');
    for (size_t i = 0; i < packed.size(); ++i)
        buf[2 * i] = packed[i];
    // Rounds the units plus terminator up to whole 16-byte blocks: for 7 characters (2*7+2+15)/16
    // is 1 block, so only the first 16 bytes are encrypted and the rest stay zero.
    size_t blocks = (2 * packed.size() + 2 + 15) / 16;
    EXPECT_TRUE(encode_string(key, &buf[0], unsigned(blocks * 16)));
    // The whole buffer, clear filler included, is base64 encoded, so the result matches
    // encode_block's output character for character.
    return base64_encode((unsigned)buf.size(), (const unsigned char*)buf.data(), 80);
}

// Builds the two-item form that encode_block writes, so the tests can feed hand-made or damaged
// cipher text to the decoders.
io::CBlock encodedWith(AString const& cypherText, const char* name = "LaunchUser")
{
    io::CBlock b(name);
    b.AddBool(kIsEncrypt, true);
    b.AddText(kCypherText, cypherText);
    return b;
}

// Removes both sources of a default key for the guard's lifetime, namely the environment variable
// and the value held by the setter; on exit it restores the variable's earlier value or absence
// and clears the setter again.
class KeyEnvGuard {
public:
    KeyEnvGuard()
    {
        // The value is copied into a std::string before unsetenv, because the pointer getenv
        // returns may not survive a change to the environment.
        const char* v = std::getenv("KESTROCOM_DEFAULT_KEY");
        m_had = v != nullptr;
        m_value = v ? v : "";
        unsetenv("KESTROCOM_DEFAULT_KEY");
        KestroCOM::SetDefaultEncryptionKey("");
    }
    ~KeyEnvGuard()
    {
        if (m_had)
            setenv("KESTROCOM_DEFAULT_KEY", m_value.c_str(), 1);
        else
            unsetenv("KESTROCOM_DEFAULT_KEY");
        KestroCOM::SetDefaultEncryptionKey("");
    }

private:
    bool m_had = false;
    std::string m_value;
};

}  // namespace

// For each key length the round trip must give an equal block, only the encoded copy may test as
// encoded, and the last status must read kEncOk.
TEST(CryptoBlock, RoundTripForEveryKeyLength)
{
    for (const char* key : {kKey128, kKey192, kKey256}) {
        io::CBlock in = sampleBlock(), enc, out;
        ASSERT_TRUE(encode_block(key, in, enc)) << key;
        EXPECT_TRUE(is_block_encoded(enc));
        EXPECT_FALSE(is_block_encoded(in));
        ASSERT_TRUE(decode_block(key, enc, out)) << key;
        EXPECT_EQ(out, in) << key;
        EXPECT_EQ(GetLastEncryptionStatus(), kEncOk);
    }
}

TEST(CryptoBlock, EncodedBlockLayout)
{
    io::CBlock in = sampleBlock(), enc;
    ASSERT_TRUE(encode_block(kKey256, in, enc));
    EXPECT_EQ(enc.Name(), "LaunchUser");
    ASSERT_EQ(enc.Size(), 2u);
    EXPECT_EQ(enc.Item(0).Name(), "IsEncrypted");
    EXPECT_EQ(enc.Item(0).Value().Kind(), io::EValueKind::kBool);
    EXPECT_TRUE(enc.Item(0).Value().RawBool());
    EXPECT_EQ(enc.Item(1).Name(), "CypherText");
    ASSERT_TRUE(enc.Item(1).Value().IsText());
    // Paired key, units, terminator, clear filler, 80-character lines.
    AString packed = in.BinaryPack();
    EXPECT_EQ(enc.Item(1).Value().RawText(), expectedCypherText(packed, pairedKey(kKey256)));
    // The password must not survive in clear anywhere in the cipher text.
    EXPECT_EQ(enc.Item(1).Value().RawText().find(kPassword), std::string::npos);
}

TEST(CryptoBlock, SevenCharacterFormFillsOneCipherBlock)
{
    // Seven packed characters make 14 bytes of units plus a 2-byte terminator, exactly one 16-byte
    // cipher block; with the filler the buffer is 32 bytes, which base64 turns into 11 groups of
    // 4, giving 44 characters.
    io::CBlock in("abcde");  // packed "abcde{}"
    ASSERT_EQ(in.BinaryPack().size(), 7u);
    io::CBlock enc;
    ASSERT_TRUE(encode_block(kKey128, in, enc));
    AString text = enc.GetText(kCypherText);
    EXPECT_EQ(text.size(), 44u);
    std::vector<unsigned char> raw(32);
    // Called with size 0 and a null buffer, base64_decode reports the length it needs; called with
    // a buffer, it returns 0 on success.
    ASSERT_EQ(base64_decode(text, 0, nullptr), 32);
    ASSERT_EQ(base64_decode(text, 32, raw.data()), 0);
    // Bytes 16 to 31 are the filler, and they must still be zero, which shows that only the block
    // holding the text was encrypted.
    for (int i = 16; i < 32; ++i)
        EXPECT_EQ(raw[i], 0) << "filler byte " << i << " was encrypted";
    io::CBlock out;
    ASSERT_TRUE(decode_block(kKey128, enc, out));
    EXPECT_EQ(out, in);
}

TEST(CryptoBlock, InPlaceEncodeAndDecode)
{
    io::CBlock b = sampleBlock();
    // Input and output are the same object here, so encode_block and decode_block must finish
    // reading the input before they overwrite it.
    ASSERT_TRUE(encode_block(kKey192, b, b));
    EXPECT_TRUE(is_block_encoded(b));
    ASSERT_TRUE(decode_block(kKey192, b, b));
    EXPECT_EQ(b, sampleBlock());
}

TEST(CryptoBlock, DataEncodedWithTheUnpairedKeyStillDecodes)
{
    for (const char* key : {kKey128, kKey192, kKey256}) {
        io::CBlock in = sampleBlock();
        // This cipher text is built with the key as given rather than its paired form, and both
        // decode_block and decode_block_helper must still read it.
        io::CBlock enc = encodedWith(expectedCypherText(in.BinaryPack(), key));
        io::CBlock out;
        ASSERT_TRUE(decode_block(key, enc, out)) << key;
        EXPECT_EQ(out, in);
        io::CBlock direct;
        ASSERT_TRUE(decode_block_helper(key, enc, direct));
        EXPECT_EQ(direct, in);
        // The single attempt with the key as given refuses paired data.
        io::CBlock paired, tmp("untouched");
        ASSERT_TRUE(encode_block(key, in, paired));
        EXPECT_FALSE(decode_block_helper(key, paired, tmp));
        EXPECT_EQ(tmp, io::CBlock("untouched"));
    }
}

TEST(CryptoBlock, WrongKeyFailsCleanly)
{
    LogCapture log;
    AssertCapture asserts;
    io::CBlock in = sampleBlock(), enc;
    ASSERT_TRUE(encode_block(kKey128, in, enc));
    CAutoSeededRandomStringGenerator gen;
    // Each random 16-byte string becomes 32 hex characters, a valid 128-bit length, so each
    // failure comes from decryption rather than from the length check; the status must be
    // kEncDecryptFailed and the filled sentinel must stay unchanged.
    for (int i = 0; i < 50; ++i) {
        AString r;
        gen.GetRandomString(r, 16);
        AString wrong = bin2hex(16, (const unsigned char*)r.data());
        io::CBlock out("sentinel");
        out.AddText("keep", "me");
        io::CBlock before = out;
        EXPECT_FALSE(decode_block(wrong, enc, out));
        EXPECT_EQ(GetLastEncryptionStatus(), kEncDecryptFailed);
        EXPECT_EQ(out, before);
    }
    // Same key bytes, other length: also refused.
    io::CBlock out;
    // Appending 16 zero characters gives 48 characters, a valid 192-bit length, so the refusal
    // raises no assertion, as the count check after it confirms.
    EXPECT_FALSE(decode_block(AString(kKey128) + "0000000000000000", enc, out));
    EXPECT_EQ(asserts.Count(), 0u);
    EXPECT_TRUE(log.Has("does not decode with this key"));
}

TEST(CryptoBlock, MalformedCypherTextFailsWithoutOverRead)
{
    io::CBlock in = sampleBlock(), enc;
    ASSERT_TRUE(encode_block(kKey128, in, enc));
    AString good = enc.GetText(kCypherText);
    // Newlines are stripped so that character offsets and Left/Mid cuts address the base64 text
    // directly.
    AString compact;
    for (char c : good)
        if (c != '\n')
            compact.push_back(c);
    AString flipped = compact;
    // Toggling between 'A' and 'B' guarantees that the character really changes, whatever it was.
    flipped[10] = flipped[10] == 'A' ? 'B' : 'A';
    // Drops the last group and appends 18 foreign bytes, so the length no longer matches the
    // encrypted content.
    AString withExtraBlock = compact.Left(compact.size() - 4) +
                             base64_encode(18, (const unsigned char*)"xxxxxxxxxxxxxxxxxx");
    struct Case { AString text; const char* why; };
    const Case cases[] = {
        {"", "empty"},
        {"!!!!", "no base64"},
        {compact.Left(compact.size() - 4), "truncated by one group"},
        {compact.Left(compact.size() - 1), "truncated inside a group"},
        {compact.Left(20), "shorter than one cipher block"},
        {compact.Left(16) + compact.Mid(32), "middle cut out"},
        {flipped, "one character changed"},
        {withExtraBlock, "foreign bytes appended"},
        {base64_encode(18, (const unsigned char*)"\0\0\0\0\0\0\0\0\0\0\0\0\0\0\0\0\0\0"), "zeros"},
        {base64_encode(17, (const unsigned char*)"aaaaaaaaaaaaaaaaa"), "odd length"},
        {AString("AAAA") + "\x80\xff", "high bytes"},
        {compact + "====", "extra padding"},
    };
    // Every case must fail with a non-OK status through both decoders and leave the sentinel
    // output equal to its copy.
    for (auto const& c : cases) {
        io::CBlock out("sentinel"), before("sentinel");
        EXPECT_FALSE(decode_block(kKey128, encodedWith(c.text), out)) << c.why;
        EXPECT_NE(GetLastEncryptionStatus(), kEncOk) << c.why;
        EXPECT_EQ(out, before) << c.why;
        EXPECT_FALSE(decode_block_helper(kKey128, encodedWith(c.text), out)) << c.why;
        EXPECT_EQ(out, before) << c.why;
    }
    // A "CypherText" that is no text is no encoded data either.
    io::CBlock numeric("x");
    // A CypherText item holding an int must be refused rather than treated as cipher text.
    numeric.AddInt(kCypherText, 5);
    io::CBlock out("sentinel");
    EXPECT_FALSE(decode_block(kKey128, numeric, out));
    EXPECT_EQ(out, io::CBlock("sentinel"));
}

TEST(CryptoBlock, BlockWithoutCypherTextPassesThrough)
{
    io::CBlock in = sampleBlock(), out("other");
    // A block without cipher text is copied to the output unchanged and counts as success.
    EXPECT_TRUE(decode_block(kKey128, in, out));
    EXPECT_EQ(out, in);
}

TEST(CryptoBlock, BadKeyLengthAssertsAndLeavesOutputAlone)
{
    AssertCapture asserts;
    io::CBlock in = sampleBlock(), out("sentinel"), enc;
    ASSERT_TRUE(encode_block(kKey128, in, enc));
    // A 40-character key fits none of the allowed lengths; each of the three calls must fail,
    // raise exactly one assertion and leave the output alone, giving the count of 3.
    AString key40(40, 'a');
    EXPECT_FALSE(encode_block(key40, in, out));
    EXPECT_FALSE(decode_block(key40, enc, out));
    EXPECT_FALSE(decode_block_helper(key40, enc, out));
    EXPECT_EQ(out, io::CBlock("sentinel"));
    ASSERT_EQ(asserts.Count(), 3u);
    EXPECT_EQ(asserts.Reports()[0], "!ACHAR(\"Invalid Key Length. Must be 128, 192, or 256 bits\")");
    // An empty key (an unconfigured setting) is refused, never used.
    EXPECT_FALSE(encode_block(AString(), in, out));
    EXPECT_EQ(GetLastEncryptionStatus(), kEncNoKey);
    EXPECT_EQ(out, io::CBlock("sentinel"));
}

TEST(CryptoBlock, DefaultKeyFormsNeedAConfiguredKey)
{
    KeyEnvGuard guard;
    LogCapture log;
    io::CBlock b = sampleBlock();
    // With no key in the environment and none set, the default-key form fails with kEncNoKey,
    // leaves the block as it was and logs that no key is configured.
    EXPECT_FALSE(encode_block(b));
    EXPECT_EQ(GetLastEncryptionStatus(), kEncNoKey);
    EXPECT_EQ(b, sampleBlock());
    EXPECT_TRUE(log.Has("default encryption key not configured"));
    // Nothing to decode needs no key.
    EXPECT_TRUE(decode_block(b));
    EXPECT_EQ(b, sampleBlock());
    // An encoded block cannot be read without the key.
    io::CBlock enc;
    ASSERT_TRUE(encode_block(kKey128, b, enc));
    io::CBlock copy = enc;
    EXPECT_FALSE(decode_block(copy));
    EXPECT_EQ(copy, enc);
}

TEST(CryptoBlock, DefaultKeyFormsWithEnvironmentAndSetter)
{
    KeyEnvGuard guard;
    LogCapture log;
    // Setting the environment variable alone is enough for the default-key forms, and the explicit
    // key then reads their output.
    setenv("KESTROCOM_DEFAULT_KEY", kKey128, 1);
    io::CBlock b = sampleBlock();
    ASSERT_TRUE(encode_block(b));
    ASSERT_TRUE(is_block_encoded(b));
    io::CBlock viaExplicit;
    ASSERT_TRUE(decode_block(kKey128, b, viaExplicit));
    EXPECT_EQ(viaExplicit, sampleBlock());
    // Encoding an encoded block wraps it once more.
    ASSERT_TRUE(encode_block(b));
    ASSERT_TRUE(decode_block(b));
    EXPECT_TRUE(is_block_encoded(b));
    ASSERT_TRUE(decode_block(b));
    EXPECT_EQ(b, sampleBlock());
    EXPECT_TRUE(b.good());

    // The setter wins over the environment: the old data no longer reads.
    io::CBlock enc;
    ASSERT_TRUE(encode_block(kKey128, sampleBlock(), enc));
    // Once the setter provides kKey256, data encoded with the environment's kKey128 no longer
    // decodes, and new data reads only with kKey256.
    ASSERT_TRUE(KestroCOM::SetDefaultEncryptionKey(kKey256));
    io::CBlock copy = enc;
    EXPECT_FALSE(decode_block(copy));
    ASSERT_TRUE(encode_block(copy = sampleBlock()));
    io::CBlock out;
    ASSERT_TRUE(decode_block(kKey256, copy, out));
    EXPECT_EQ(out, sampleBlock());

    // No log line may contain either key or any part of the password.
    for (auto const& l : log.Lines()) {
        EXPECT_EQ(l.text.find(kKey128), std::string::npos) << l.text;
        EXPECT_EQ(l.text.find(kKey256), std::string::npos) << l.text;
        EXPECT_EQ(l.text.find("Pa55"), std::string::npos) << l.text;
    }
}

TEST(CryptoBlock, ScrambledArrayKeyForms)
{
    short* arr = nullptr;
    // Encode sets arr to an array that the test later releases with delete[]; the short-array
    // forms must interoperate with the string key in both directions.
    Encode(kKey192, arr);
    io::CBlock in = sampleBlock(), enc, out;
    ASSERT_TRUE(encode_block(arr, in, enc));
    ASSERT_TRUE(decode_block(kKey192, enc, out));
    EXPECT_EQ(out, in);
    io::CBlock out2;
    ASSERT_TRUE(decode_block(arr, enc, out2));
    EXPECT_EQ(out2, in);
    delete[] arr;
    io::CBlock untouched("u");
    // A null array is refused by both forms and leaves the output untouched.
    EXPECT_FALSE(encode_block((short const*)nullptr, in, untouched));
    EXPECT_FALSE(decode_block((short const*)nullptr, enc, untouched));
    EXPECT_EQ(untouched, io::CBlock("u"));
}

TEST(CryptoBlock, LaunchPasswordTravelsWithTheLaunchKey)
{
    // The launcher's and the batch process's use: {"data": password} encoded
    // with key_1_1, only "CypherText" travels.
    const char* saved = std::getenv("KESTROCOM_LAUNCH_KEY");
    // The launch key's environment value is saved and removed, and the setter is cleared, so that
    // key_1_1 starts with no key at all.
    std::string savedValue = saved ? saved : "";
    unsetenv("KESTROCOM_LAUNCH_KEY");
    KestroCOM::SetLaunchPasswordKey("");
    io::CBlock clear, encoded;
    clear.AddText("data", kPassword);
    EXPECT_FALSE(encode_block(KestroCOM::key_1_1, clear, encoded)) << "no key configured";

    ASSERT_TRUE(KestroCOM::SetLaunchPasswordKey(kKey128));
    ASSERT_TRUE(encode_block(KestroCOM::key_1_1, clear, encoded));
    io::CBlock received, decoded;
    // Only the CypherText item is passed on, with no IsEncrypted flag, and decoding still
    // succeeds.
    received.AddText(kCypherText, encoded.GetText(kCypherText));
    ASSERT_TRUE(decode_block(KestroCOM::key_1_1, received, decoded));
    EXPECT_EQ(decoded.GetText("data"), kPassword);

    // Clears the setter and puts back the saved variable; if there was none, the variable stays
    // unset.
    KestroCOM::SetLaunchPasswordKey("");
    if (saved)
        setenv("KESTROCOM_LAUNCH_KEY", savedValue.c_str(), 1);
}

TEST(CryptoBlock, ConcurrentRoundTrips)
{
    std::vector<std::thread> threads;
    // Each thread counts failures in its own slot, so the threads never write the same counter,
    // and the threads alternate between two key lengths.
    std::vector<int> failures(4, 0);
    for (int t = 0; t < 4; ++t)
        threads.emplace_back([&, t] {
            const char* key = t % 2 ? kKey256 : kKey128;
            for (int i = 0; i < 200; ++i) {
                io::CBlock in("b");
                in.AddInt("i", i * 4 + t);
                io::CBlock enc, out;
                // Each value i*4+t is distinct across threads, so a result crossed between threads
                // would fail the comparison.
                if (!encode_block(key, in, enc) || !decode_block(key, enc, out) || out != in)
                    ++failures[t];
            }
        });
    for (auto& th : threads)
        th.join();
    for (int f : failures)
        EXPECT_EQ(f, 0);
}

// ---- parse lists --------------------------------------------------------

namespace {
// A list of a plain block, a value, a block encoded already (with `key`), a
// function and a second plain block.
io::CParse sampleList(AString const& key)
{
    io::CParse list;
    list.AddBlock(sampleBlock());
    list.AddValue("plain", io::CValue::Text("not a block"));
    io::CBlock already("Second");
    already.AddText("secret", "s3cr3t");
    // The second block is encoded in place, so the list holds one already-encoded block at index 2
    // among items 0 to 4.
    EXPECT_TRUE(encode_block(key, already, already));
    list.AddBlock(already);
    io::CBlock_func f("func");
    f.AddArg(io::CValue::Int(3));
    list.AddItem(io::CBlock_item::MakeFunc(f));
    io::CBlock third("Third");
    list.AddBlock(third);
    return list;
}

// The same list with every block in the clear.
io::CParse clearList()
{
    // Matches sampleList item for item, except that index 2 is left in the clear.
    io::CParse list;
    list.AddBlock(sampleBlock());
    list.AddValue("plain", io::CValue::Text("not a block"));
    io::CBlock second("Second");
    second.AddText("secret", "s3cr3t");
    list.AddBlock(second);
    io::CBlock_func f("func");
    f.AddArg(io::CValue::Int(3));
    list.AddItem(io::CBlock_item::MakeFunc(f));
    list.AddBlock(io::CBlock("Third"));
    return list;
}
}  // namespace

TEST(CryptoParse, ListsEncodeAndDecodeInPlace)
{
    struct Case {
        const char* name;
        std::function<bool(io::CParse&)> encode;
        std::function<bool(io::CParse&, bool&)> decode;
    };
    KeyEnvGuard guard;
    const Case cases[] = {
        {"key given", [](io::CParse& l) { return encode_parse(kKey256, l); },
         [](io::CParse& l, bool& e) { return decode_parse(kKey256, l, e); }},
        {"default key", [](io::CParse& l) { return encode_parse(l); },
         [](io::CParse& l, bool& e) { return decode_parse(l, e); }},
        {"default key, no flag", [](io::CParse& l) { return encode_parse(l); },
         [](io::CParse& l, bool& e) { e = true; return decode_parse(l); }},
    };
    // The setter key equals the key given in the first case and the key sampleList uses, so item 2
    // decodes in every case.
    ASSERT_TRUE(KestroCOM::SetDefaultEncryptionKey(kKey256));
    for (auto const& c : cases) {
        SCOPED_TRACE(c.name);
        io::CParse list = sampleList(kKey256);
        const io::CBlock encodedBefore = *list.Item(2).Block();
        ASSERT_TRUE(c.encode(list));
        // Blocks are encoded once; the rest is untouched.
        EXPECT_TRUE(is_block_encoded(*list.Item(0).Block()));
        // The block that was already encoded must be left unchanged, so encode_parse does not wrap
        // it a second time.
        EXPECT_EQ(*list.Item(2).Block(), encodedBefore);
        EXPECT_TRUE(is_block_encoded(*list.Item(4).Block()));
        EXPECT_EQ(list.Item(1), clearList().Item(1));
        EXPECT_EQ(list.Item(3), clearList().Item(3));
        bool wasEncoded = false;
        ASSERT_TRUE(c.decode(list, wasEncoded));
        EXPECT_TRUE(wasEncoded);
        // After decoding, the list equals clearList, including the item that was encoded in
        // advance, and every block reports good().
        EXPECT_EQ(list, clearList());
        for (auto const& item : list)
            if (item.IsBlock()) {
                EXPECT_TRUE(item.Block()->good());
            }
    }
}

TEST(CryptoParse, FlagIsSetOnlyWhenAnEncodedBlockIsMetAndNeverCleared)
{
    io::CParse clear = clearList();
    bool wasEncoded = false;
    // On a clear list the flag keeps whatever value it had, and an empty list decodes successfully
    // with the flag unchanged.
    EXPECT_TRUE(decode_parse(kKey128, clear, wasEncoded));
    EXPECT_FALSE(wasEncoded);
    EXPECT_EQ(clear, clearList());
    wasEncoded = true;
    EXPECT_TRUE(decode_parse(kKey128, clear, wasEncoded));
    EXPECT_TRUE(wasEncoded);
    io::CParse empty;
    wasEncoded = false;
    EXPECT_TRUE(decode_parse(kKey128, empty, wasEncoded));
    EXPECT_FALSE(wasEncoded);
}

TEST(CryptoParse, WrongKeyKeepsTheCipherTextAndFails)
{
    LogCapture log;
    io::CParse list = sampleList(kKey128);
    ASSERT_TRUE(encode_parse(kKey128, list));
    const io::CParse encoded = list;
    bool wasEncoded = false;
    // With the wrong key the call fails, sets the flag, and leaves the whole list identical to its
    // encoded state, with no block half-decoded.
    EXPECT_FALSE(decode_parse(kKey192, list, wasEncoded));
    EXPECT_TRUE(wasEncoded);
    EXPECT_EQ(list, encoded);
    EXPECT_TRUE(log.Has("of a parse list does not decode with this key"));
    for (auto const& l : log.Lines())
        EXPECT_EQ(l.text.find(kKey192), std::string::npos) << l.text;
    // The right key still reads everything afterwards.
    EXPECT_TRUE(decode_parse(kKey128, list, wasEncoded));
    EXPECT_EQ(list, clearList());
}

TEST(CryptoParse, BadKeyLengthAssertsAndChangesNothing)
{
    AssertCapture asserts;
    const AString key40(40, 'a');
    io::CParse list = sampleList(kKey128);
    const io::CParse before = list;
    bool wasEncoded = false;
    // Each of the two calls raises one assertion, and neither changes the list or the flag.
    EXPECT_FALSE(encode_parse(key40, list));
    EXPECT_FALSE(decode_parse(key40, list, wasEncoded));
    EXPECT_FALSE(wasEncoded);
    EXPECT_EQ(list, before);
    ASSERT_EQ(asserts.Count(), 2u);
    for (auto const& r : asserts.Reports())
        EXPECT_NE(r.find("Invalid Key Length. Must be 128, 192, or 256 bits"), std::string::npos) << r;
}

TEST(CryptoParse, ListTextRoundTrip)
{
    io::CParse list = sampleList(kKey128), back;
    // A list with an encoded block, a value and a function survives the round trip through text;
    // the unfinished text "Block {" fails and leaves the target unchanged.
    ASSERT_TRUE(back.FromText(list.ToText()));
    EXPECT_EQ(back, list);
    io::CParse untouched = clearList();
    EXPECT_FALSE(untouched.FromText("Block {"));
    EXPECT_EQ(untouched, clearList());
}

// ---- byte order of text units -------------------------------------------

namespace {
struct ByteOrderGuard {
    // Resets the global flag even when an ASSERT leaves the test early, so later tests run with
    // the flag cleared.
    ~ByteOrderGuard() { io::GByteOrder = false; }
};
}  // namespace

TEST(CryptoByteOrder, SwappedUnitsDecodeOnlyWithTheFlagSet)
{
    ByteOrderGuard guard;
    // md5 of the units 00 61 00 62 00 63: the byte table of "abc" swapped.
    const unsigned char swapped[] = {0x00, 0x61, 0x00, 0x62, 0x00, 0x63};
    io::GByteOrder = true;
    EXPECT_EQ(md5sum(AString("abc")), md5sum(sizeof swapped, swapped));

    // The clear buffer holds swapped units: decrypting the cipher text by
    // hand shows them.
    io::CBlock in("abc"), enc;
    ASSERT_TRUE(encode_block(kKey128, in, enc));
    const AString packed = in.BinaryPack();
    std::vector<unsigned char> raw(size_t(base64_decode(enc.GetText(kCypherText), 0, nullptr)));
    ASSERT_EQ(base64_decode(enc.GetText(kCypherText), unsigned(raw.size()), raw.data()), 0);
    // Decrypts, with the paired key, only the blocks that cover the units and the terminator,
    // using the same rounding as expectedCypherText.
    ASSERT_TRUE(decode_string(pairedKey(kKey128), reinterpret_cast<char*>(raw.data()),
                              unsigned((2 * packed.size() + 2 + 15) / 16 * 16)));
    // With the flag set, each unit holds a zero byte first and the character second, the reverse
    // of the layout built in expectedCypherText.
    for (size_t i = 0; i < packed.size(); ++i) {
        EXPECT_EQ(raw[2 * i], 0x00) << i;
        EXPECT_EQ(raw[2 * i + 1], (unsigned char)packed[i]) << i;
    }

    io::CBlock out;
    EXPECT_TRUE(decode_block(kKey128, enc, out));
    EXPECT_EQ(out, in);
    // Once the flag is cleared, the same cipher text fails to decode and the output block stays
    // untouched.
    io::GByteOrder = false;
    io::CBlock cleared("untouched");
    EXPECT_FALSE(decode_block(kKey128, enc, cleared));
    EXPECT_EQ(cleared, io::CBlock("untouched"));
}
