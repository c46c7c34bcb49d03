// Byte-level encryption helpers: codecs, digests, AES, PBKDF2, random
// strings, key splitting, the scrambler and the key settings.
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <set>
#include <string>
#include <vector>

#include "Encryption.h"
#include "TestSupport.h"

namespace {

// Converts hex text to a byte string. The EXPECT checks that hex2bin returned the full count, so a
// malformed constant fails the calling test.
std::string hexToBytes(const std::string& hex)
{
    std::vector<unsigned char> b(hex.size() / 2);
    EXPECT_EQ(hex2bin(hex, (unsigned)b.size(), b.data()), int(b.size()));
    return std::string(b.begin(), b.end());
}

// Leaves both key settings unset for the test and restores the environment.
class KeyEnvGuard {
public:
    // Saves and unsets both variables, then clears both setters, so each test starts with no key
    // configured. The destructor restores the variables as found, including their absence.
    KeyEnvGuard()
    {
        save("KESTROCOM_DEFAULT_KEY", m_default, m_hadDefault);
        save("KESTROCOM_LAUNCH_KEY", m_launch, m_hadLaunch);
        KestroCOM::SetDefaultEncryptionKey("");
        KestroCOM::SetLaunchPasswordKey("");
    }
    ~KeyEnvGuard()
    {
        restore("KESTROCOM_DEFAULT_KEY", m_default, m_hadDefault);
        restore("KESTROCOM_LAUNCH_KEY", m_launch, m_hadLaunch);
        KestroCOM::SetDefaultEncryptionKey("");
        KestroCOM::SetLaunchPasswordKey("");
    }

private:
    // Presence is recorded apart from the value, so a variable that was set but empty is restored
    // as set.
    static void save(const char* name, std::string& value, bool& had)
    {
        const char* v = std::getenv(name);
        had = v != nullptr;
        value = v ? v : "";
        unsetenv(name);
    }
    static void restore(const char* name, const std::string& value, bool had)
    {
        if (had)
            setenv(name, value.c_str(), 1);
        else
            unsetenv(name);
    }
    std::string m_default, m_launch;
    bool m_hadDefault = false, m_hadLaunch = false;
};

// Key texts of 32, 48 and 64 hex digits, which are the three lengths accepted for encryption.
const char* const kKey128 = "000102030405060708090a0b0c0d0e0f";
const char* const kKey192 = "000102030405060708090a0b0c0d0e0f1011121314151617";
const char* const kKey256 = "000102030405060708090a0b0c0d0e0f101112131415161718191a1b1c1d1e1f";

}  // namespace

// ---- hexadecimal ----------------------------------------------------------

TEST(CryptoHex, Bin2HexIsLowerCaseHighNibbleFirst)
{
    // Each byte gives two lower-case digits, high nibble first: 0xa5 gives "a5". A length of zero
    // gives empty text.
    const unsigned char b[] = {0x00, 0x0f, 0xa5, 0xff, 0x10};
    EXPECT_EQ(bin2hex(sizeof b, b), "000fa5ff10");
    EXPECT_EQ(bin2hex(0, b), "");
}

TEST(CryptoHex, RoundTripOfEveryByteValueInEitherCase)
{
    // 256 bytes give 512 digits. Decoding both the lower- and upper-case text must return the
    // bytes; back is prefilled so that any byte left unwritten would show.
    std::vector<unsigned char> all(256);
    for (int i = 0; i < 256; ++i)
        all[i] = (unsigned char)i;
    AString hex = bin2hex(256, all.data());
    ASSERT_EQ(hex.size(), 512u);
    for (AString text : {hex, AString(hex).MakeUpper()}) {
        std::vector<unsigned char> back(256, 0x5a);
        EXPECT_EQ(hex2bin(text, 256, back.data()), 256);
        EXPECT_EQ(back, all);
    }
}

TEST(CryptoHex, OddLengthWritesNothingAndNoCharacterIsRefused)
{
    // result is what hex2bin returns with room for 8 bytes; written is bin2hex of that many output
    // bytes.
    struct Case {
        const char* text;
        int result;            // with room for 8 bytes
        const char* written;   // hexadecimal of what was written
    };
    // Odd lengths write nothing and return 0. A character that is not a hex digit acts as zero:
    // "0g" gives 00, and "0x10" gives 00 then 10.
    const Case cases[] = {
        {"abc", 0, ""},          {"a", 0, ""},             {"0g", 1, "00"},     {" 1", 1, "01"},
        {"-1", 1, "01"},         {"0x10", 2, "0010"},      {"12\n4", 2, "1204"}, {"ff\xc3\xa9", 2, "ff00"},
        {"A1b2", 2, "a1b2"},     {"", 0, ""},
    };
    for (auto const& c : cases) {
        unsigned char out[8];
        // The 0x77 fill shows that bytes past the result are never written.
        std::memset(out, 0x77, sizeof out);
        EXPECT_EQ(hex2bin(c.text, sizeof out, out), c.result) << c.text;
        EXPECT_EQ(bin2hex(unsigned(c.result), out), c.written) << c.text;
        for (size_t i = size_t(c.result); i < sizeof out; ++i)
            EXPECT_EQ(out[i], 0x77) << c.text;
        // With null output it returns the number of whole pairs, or 0 for an odd length.
        EXPECT_EQ(hex2bin(c.text, 0, nullptr), std::strlen(c.text) % 2 ? 0 : int(std::strlen(c.text) / 2)) << c.text;
    }
}

TEST(CryptoHex, NullOutputCountsAndMaxLimitsWriting)
{
    EXPECT_EQ(hex2bin("a1b2c3d4", 0, nullptr), 4);
    EXPECT_EQ(hex2bin("", 0, nullptr), 0);
    unsigned char out[4] = {0, 0, 0, 0x99};
    // Room for 3 stops after three bytes although the text holds four; out[3] keeps its 0x99.
    EXPECT_EQ(hex2bin("a1b2c3d4", 3, out), 3);
    EXPECT_EQ(out[0], 0xa1);
    EXPECT_EQ(out[2], 0xc3);
    EXPECT_EQ(out[3], 0x99) << "wrote past max";
}

// ---- base64 ---------------------------------------------------------------

TEST(CryptoBase64, Rfc4648Vectors)
{
    // Each vector is encoded, counted with null output, then decoded into a buffer one byte larger
    // and prefilled with 0xee. A successful decode returns 0, not the count.
    const std::pair<const char*, const char*> vectors[] = {
        {"", ""},          {"f", "Zg=="},         {"fo", "Zm8="},        {"foo", "Zm9v"},
        {"foob", "Zm9vYg=="}, {"fooba", "Zm9vYmE="}, {"foobar", "Zm9vYmFy"},
    };
    for (auto const& v : vectors) {
        std::string in = v.first;
        EXPECT_EQ(base64_encode((unsigned)in.size(), (const unsigned char*)in.data()), v.second);
        int n = base64_decode(v.second, 0, nullptr);
        EXPECT_EQ(n, int(in.size())) << v.second;
        std::vector<unsigned char> out(in.size() + 1, 0xee);
        EXPECT_EQ(base64_decode(v.second, (unsigned)in.size(), out.data()), 0);
        EXPECT_EQ(std::string(out.begin(), out.begin() + in.size()), in);
        EXPECT_EQ(out[in.size()], 0xee) << "wrote past the decoded length";
    }
}

TEST(CryptoBase64, NullPointerReportsAssertionAndGivesEmptyText)
{
    // Null data with a non-zero length gives empty text and exactly one assertion, reporting
    // "data".
    AssertCapture asserts;
    EXPECT_EQ(base64_encode(5, nullptr), "");
    ASSERT_EQ(asserts.Count(), 1u);
    EXPECT_EQ(asserts.Reports()[0], "data");
}

TEST(CryptoBase64, LineBreaks)
{
    // Bytes follow (i*7+3) mod 256, spreading the 300 bytes over many values.
    std::vector<unsigned char> b(300);
    for (size_t i = 0; i < b.size(); ++i)
        b[i] = (unsigned char)(i * 7 + 3);
    // 57 bytes -> 76 characters: no break; 60 -> 80: one break at the end;
    // 120 -> 160: two lines of 80.
    EXPECT_EQ(base64_encode(57, b.data(), 80).find('\n'), AString::npos);
    // 60 bytes give 80 characters, and a newline follows the full line: 81. 120 bytes give two
    // full lines: 162 characters, with newlines at 80 and 161.
    AString one = base64_encode(60, b.data(), 80);
    EXPECT_EQ(one.size(), 81u);
    EXPECT_EQ(one.back(), '\n');
    AString two = base64_encode(120, b.data(), 80);
    ASSERT_EQ(two.size(), 162u);
    EXPECT_EQ(two[80], '\n');
    EXPECT_EQ(two[161], '\n');
    // Dropping the newlines gives the unbroken encoding, and a width of 0 means no breaks at all.
    EXPECT_EQ(two.substr(0, 80) + two.substr(81, 80), base64_encode(120, b.data()));
    EXPECT_EQ(base64_encode(120, b.data(), 0), base64_encode(120, b.data()));

    // Round trip through broken lines of every byte value pattern.
    AString lines = base64_encode((unsigned)b.size(), b.data(), 80);
    std::vector<unsigned char> back(b.size());
    ASSERT_EQ(base64_decode(lines, 0, nullptr), int(b.size()));
    EXPECT_EQ(base64_decode(lines, (unsigned)back.size(), back.data()), 0);
    EXPECT_EQ(back, b);
}

TEST(CryptoBase64, WhiteSpaceSkippedAndUnpaddedTailCompleted)
{
    // Whitespace is skipped anywhere, even inside the padding. Missing padding is completed: "Zm8"
    // gives "fo" and "Zg" gives "f".
    const std::pair<const char*, const char*> cases[] = {
        {" Zm9v\r\nYmFy\n", "foobar"}, {"Zm 9v\tYg = =", "foob"}, {"Zm8", "fo"}, {"Zg", "f"},
    };
    for (auto const& c : cases) {
        std::string want = c.second;
        ASSERT_EQ(base64_decode(c.first, 0, nullptr), int(want.size())) << c.first;
        std::vector<unsigned char> out(want.size());
        EXPECT_EQ(base64_decode(c.first, (unsigned)out.size(), out.data()), 0);
        EXPECT_EQ(std::string(out.begin(), out.end()), want) << c.first;
    }
}

TEST(CryptoBase64, CountsAndResultsOfAnyText)
{
    // Nothing is refused: the null-output count follows the significant
    // characters, and a decode with room returns 0 and never writes past it.
    struct Case {
        const char* text;
        int count;
    };
    // Counts as the code gives them, for example "Zm9vY" counts 4 and "====" counts 0. The loop
    // then checks that a decode with exactly that much room returns 0 and leaves the 0x33 fill
    // beyond it.
    const Case cases[] = {
        {"Zm9v!mFy", 6},  // foreign character: its group's bytes are meaningless
        {"Zm9v-_", 4},    {"Z", 1},         {"Zm9vY", 4},     {"Zm=9", 2},
        {"Zg==Zg==", 3},  {"Zm9vYg=", 4},   {"Zm9v====", 3},  {"====", 0},
        {"Zg===", 1},     {"Zm9v\x01", 4},  {"", 0},          {" \n", 0},
    };
    for (auto const& c : cases) {
        EXPECT_EQ(base64_decode(c.text, 0, nullptr), c.count) << c.text;
        std::vector<unsigned char> out(size_t(c.count) + 4, 0x33);
        EXPECT_EQ(base64_decode(c.text, unsigned(c.count), out.data()), 0) << c.text;
        for (size_t i = size_t(c.count); i < out.size(); ++i)
            EXPECT_EQ(out[i], 0x33) << c.text;
    }
    // "=" is worth 0 inside a group: with room for the whole group, the
    // padding decodes to zero bytes.
    unsigned char three[3] = {1, 1, 1};
    // With room for 3, "Zg==" writes 66 and two zero bytes, since each "=" decodes as zero bits.
    EXPECT_EQ(base64_decode("Zg==", 3, three), 0);
    EXPECT_EQ(bin2hex(3, three), "660000");
}

TEST(CryptoBase64, MaxStopsWritingAtTheRoom)
{
    unsigned char out[6] = {0, 0, 0, 0, 0x44, 0x44};
    // Room for 4 stops after "foob" and leaves the 0x44 sentinel. Room for 0 writes nothing, so
    // out[0] still holds 'f' from the first decode.
    EXPECT_EQ(base64_decode("Zm9vYmFy", 4, out), 0);
    EXPECT_EQ(std::string((char*)out, 4), "foob");
    EXPECT_EQ(out[4], 0x44);
    EXPECT_EQ(base64_decode("Zm9vYmFy", 0, out), 0);
    EXPECT_EQ(out[0], 'f');
}

// ---- MD5 ------------------------------------------------------------------

TEST(CryptoMd5, KnownDigests)
{
    // Known digests of "abc", empty input and the fox sentence, compared as lower-case hex.
    EXPECT_EQ(md5sum(3, (const unsigned char*)"abc"), "900150983cd24fb0d6963f7d28e17f72");
    EXPECT_EQ(md5sum(0, (const unsigned char*)""), "d41d8cd98f00b204e9800998ecf8427e");
    std::string fox = "The quick brown fox jumps over the lazy dog";
    EXPECT_EQ(md5sum((unsigned)fox.size(), (const unsigned char*)fox.data()),
              "9e107d9d372bb6826bd81d3542a419d6");
}

TEST(CryptoMd5, TextIsDigestedAsSixteenBitUnits)
{
    // 61 00 62 00 63 00, not the three bytes of abc.
    EXPECT_EQ(md5sum(AString("abc")), "ce1473cf80c6b3fda8e3dfc006adc315");
    EXPECT_EQ(md5sum(AString("")), "d41d8cd98f00b204e9800998ecf8427e");
    // Characters above 127 keep their code in the low byte.
    const unsigned char units[] = {0xe9, 0x00, 0x41, 0x00};
    // A character above 127 gives the same digest as its code followed by zero, then 41 00.
    EXPECT_EQ(md5sum(AString("\xe9" "A")), md5sum(sizeof units, units));
}

// ---- AES (raw buffers) ----------------------------------------------------

TEST(CryptoAes, Fips197AppendixCVectors)
{
    struct Vec { const char* key; const char* cipher; };
    // Known ciphertexts for one plaintext under each of the three key lengths.
    const Vec vectors[] = {
        {kKey128, "69c4e0d86a7b0430d8cdb78070b4c55a"},
        {kKey192, "dda97ca4864cdfe06eaf70a0ec0d7191"},
        {kKey256, "8ea2b7ca516745bfeafc49904b496089"},
    };
    const std::string plain = hexToBytes("00112233445566778899aabbccddeeff");
    for (auto const& v : vectors) {
        // A trailing part shorter than a block stays as it is.
        std::string buf = plain + "tail";
        ASSERT_TRUE(encode_string(v.key, &buf[0], (unsigned)buf.size()));
        EXPECT_EQ(bin2hex(16, (const unsigned char*)buf.data()), v.cipher) << v.key;
        EXPECT_EQ(buf.substr(16), "tail");
        // Decoding the same buffer restores both the block and the untouched tail.
        ASSERT_TRUE(decode_string(v.key, &buf[0], (unsigned)buf.size()));
        EXPECT_EQ(buf, plain + "tail");
    }
}

TEST(CryptoAes, EveryWholeBlockIsEncryptedByItself)
{
    const std::string plain = hexToBytes("00112233445566778899aabbccddeeff");
    // Three identical blocks come out identical: each block is encrypted by itself, with no
    // chaining between blocks.
    std::string buf = plain + plain + plain;
    ASSERT_TRUE(encode_string(kKey128, &buf[0], (unsigned)buf.size()));
    for (int i = 0; i < 3; ++i)
        EXPECT_EQ(bin2hex(16, (const unsigned char*)buf.data() + 16 * i),
                  "69c4e0d86a7b0430d8cdb78070b4c55a");
    // Key text of either case is the same key.
    std::string upper = plain;
    // A key in upper case gives the same ciphertext as the lower-case key.
    ASSERT_TRUE(encode_string(AString(kKey128).MakeUpper(), &upper[0], 16));
    EXPECT_EQ(upper, buf.substr(0, 16));
}

TEST(CryptoAes, BadKeysAreRefusedAndLeaveTheBufferAlone)
{
    AssertCapture asserts;
    LogCapture log;
    // Lengths other than 32, 48 or 64 digits report bad length and assert once in encode and once
    // in decode. A valid length with a non-hex character reports bad text without asserting. An
    // empty key reports no key.
    struct Case { AString key; EncryptionStatus status; bool asserts; };
    const Case cases[] = {
        {AString(40, 'a'), kEncBadKeyLength, true},
        {AString(31, 'a'), kEncBadKeyLength, true},
        {AString(33, 'a'), kEncBadKeyLength, true},
        {AString(96, 'a'), kEncBadKeyLength, true},
        {AString(31, 'a') + "g", kEncBadKeyText, false},
        {AString(30, 'a') + "  ", kEncBadKeyText, false},
        {AString(), kEncNoKey, false},
    };
    for (auto const& c : cases) {
        size_t before = asserts.Count();
        std::string buf(32, 'x');
        EXPECT_FALSE(encode_string(c.key, &buf[0], 32)) << c.key;
        EXPECT_EQ(GetLastEncryptionStatus(), c.status) << c.key;
        EXPECT_FALSE(decode_string(c.key, &buf[0], 32)) << c.key;
        // After every refusal the buffer is unchanged.
        EXPECT_EQ(buf, std::string(32, 'x'));
        EXPECT_EQ(asserts.Count() - before, c.asserts ? 2u : 0u) << c.key;
    }
    for (auto const& r : asserts.Reports())
        EXPECT_EQ(r, "!ACHAR(\"Invalid Key Length. Must be 128, 192, or 256 bits\")");
    EXPECT_TRUE(log.Has("*Error: encryption, no key configured"));
    EXPECT_TRUE(log.Has("*Error: encryption, key is not hexadecimal text"));
}

TEST(CryptoAes, NullBufferIsRefused)
{
    // A null buffer with a non-zero length is refused, while a zero length succeeds.
    EXPECT_FALSE(encode_string(kKey128, nullptr, 16));
    EXPECT_EQ(GetLastEncryptionStatus(), kEncBadInput);
    EXPECT_TRUE(encode_string(kKey128, nullptr, 0));
}

// ---- PBKDF2 ---------------------------------------------------------------

TEST(CryptoPbkdf2, Rfc6070Vectors)
{
    // The RFC's derived keys are 20 and 25 bytes long; PBKDF2 output of a
    // shorter length is their prefix.
    struct Vec {
        std::string password, salt;
        int iterations;
        // The length code selects the number of output bytes, so one password and salt can yield
        // 16, 24 or 32 bytes.
        CPBKDFKeyGenerator::AESKeyLength length;
        const char* key;
    };
    const Vec vectors[] = {
        {"password", "salt", 1, CPBKDFKeyGenerator::AES128, "0c11cdaab8fcfbcbab7245b3d2962834"},
        {"password", "salt", 2, CPBKDFKeyGenerator::AES128, "eaf6063066eac373e8e9208159e7c5bf"},
        {"password", "salt", 4096, CPBKDFKeyGenerator::AES128, "4b2168dee91ae4fd37aa9b734abf93e5"},
        {"passwordPASSWORDpassword", "saltSALTsaltSALTsaltSALTsaltSALTsalt", 4096,
         CPBKDFKeyGenerator::AES192, "3d2eec4fe41c849b80c8d83662c0e44a8b291a964cf2f070"},
        {std::string("pass\0word", 9), std::string("sa\0lt", 5), 4096, CPBKDFKeyGenerator::AES128,
         "56fa6aa75548099dcc37d7f03425e0c3"},
        {"password", "salt", 4096, CPBKDFKeyGenerator::AES256,
         "4b2168dee91ae4fd37aa9b734abf93e565a429c12e463f6c4cd79401085b03db"},
    };
    CPBKDFKeyGenerator gen;
    for (auto const& v : vectors) {
        AString key;
        // DeriveKey returns 1 on success and puts raw bytes into key, which are compared here as
        // hex.
        EXPECT_EQ(gen.DeriveKey(key, v.password, v.salt, v.iterations, v.length), 1);
        EXPECT_EQ(bin2hex((unsigned)key.size(), (const unsigned char*)key.data()), v.key)
            << v.password << " " << v.iterations;
    }
}

TEST(CryptoPbkdf2, KeyLengthCodes)
{
    CPBKDFKeyGenerator gen;
    // Codes 0, 1 and 2 give 16, 24 and 32 bytes; any other code, negative or large, gives 32. The
    // derived key has that same size.
    const std::pair<int, int> cases[] = {{0, 16}, {1, 24}, {2, 32}, {3, 32}, {-1, 32}, {99, 32}};
    for (auto const& c : cases) {
        auto code = CPBKDFKeyGenerator::AESKeyLength(c.first);
        EXPECT_EQ(gen.GetAESKeyLength(code), c.second) << c.first;
        AString key;
        ASSERT_EQ(gen.DeriveKey(key, "pw", "salt", 2, code), 1);
        EXPECT_EQ(int(key.size()), c.second) << c.first;
    }
}

TEST(CryptoPbkdf2, NonPositiveIterationCountIsRefused)
{
    CPBKDFKeyGenerator gen;
    AString key = "unchanged";
    // Zero and negative iteration counts return 0 and leave the key untouched.
    EXPECT_EQ(gen.DeriveKey(key, "pw", "salt", 0, CPBKDFKeyGenerator::AES256), 0);
    EXPECT_EQ(gen.DeriveKey(key, "pw", "salt", -5, CPBKDFKeyGenerator::AES256), 0);
    EXPECT_EQ(key, "unchanged");
}

// ---- random strings -------------------------------------------------------

TEST(CryptoRandom, LengthAlphabetAndDistinctness)
{
    CAutoSeededRandomStringGenerator gen;
    AString out = "x";
    // Length 0 returns 1 with empty text, and -1 returns 0; either way the earlier "x" is cleared.
    EXPECT_EQ(gen.GetRandomString(out, 0), 1);
    EXPECT_TRUE(out.empty());
    EXPECT_EQ(gen.GetRandomString(out, -1), 0);
    EXPECT_TRUE(out.empty());

    std::set<std::string> seen;
    std::set<int> codes;
    for (int i = 0; i < 300; ++i) {
        ASSERT_EQ(gen.GetRandomString(out, 32), 1);
        ASSERT_EQ(out.size(), 32u);
        for (unsigned char c : out) {
            // Every character code lies in 0 to 128, which is 129 possible values.
            EXPECT_LE(c, 128);
            codes.insert(c);
        }
        // All 300 strings of 32 characters must differ.
        EXPECT_TRUE(seen.insert(out).second) << "repeated random string";
    }
    // 9,600 draws over 129 codes: a sound generator reaches nearly all.
    EXPECT_GE(codes.size(), 120u);
}

// ---- key splitting --------------------------------------------------------

TEST(CryptoKeySplit, HalvesRebuildTheKeyInLowerCase)
{
    // The half is the XOR of the key's two halves, and XORing it with either part rebuilds the
    // other. The flag tells whether the part given is the first (true) or the second (false), and
    // the result is in lower case.
    for (AString key : {AString(kKey128), AString("00112233445566778899AABBCCDDEEFF"),
                        AString(kKey256)}) {
        AString half = make_half_key(key);
        ASSERT_EQ(half.size(), key.size() / 2) << key;
        AString lower = AString(key).MakeLower();
        AString first = key.Left(key.size() / 2), second = key.Mid(key.size() / 2);
        EXPECT_EQ(get_full_key(half, second, false), lower);
        EXPECT_EQ(get_full_key(half, first, true), lower);
        // The half alone does not give either part away.
        EXPECT_NE(half, AString(first).MakeLower());
        EXPECT_NE(half, AString(second).MakeLower());
    }
    // XOR of the halves: 0f0f ^ f0f0 = ffff.
    EXPECT_EQ(make_half_key("0f0ff0f0"), "ffff");
}

TEST(CryptoKeySplit, MismatchedTextsGiveEmptyText)
{
    // Odd or empty input gives empty text. get_full_key does the same for parts of unequal length,
    // odd length or empty parts: even "abc" with "abc" is refused.
    EXPECT_EQ(make_half_key("abc"), "");
    EXPECT_EQ(make_half_key(""), "");
    EXPECT_EQ(get_full_key("abcd", "abcdef", true), "");
    EXPECT_EQ(get_full_key("abc", "abc", true), "");
    EXPECT_EQ(get_full_key("", "", false), "");
}

TEST(CryptoKeySplit, EveryEvenLengthSplits)
{
    // Halves of an odd number of digits too; digits XOR digit by digit.
    EXPECT_EQ(make_half_key("12"), "3");
    EXPECT_EQ(make_half_key("abc123"), "b9f");
    EXPECT_EQ(make_half_key("0F0FF0F0"), "ffff");
    for (AString key : {AString("abc123"), AString("1a2b3c4d5e"), AString("0a1b2c3d4e5f"), AString(kKey192)}) {
        const AString half = make_half_key(key);
        ASSERT_EQ(half.size(), key.size() / 2) << key;
        // Rebuilding is checked only when the half has even length, since get_full_key refuses
        // parts of odd length; "1a2b3c4d5e" therefore only has its half length checked.
        if (half.size() % 2 == 0) {
            EXPECT_EQ(get_full_key(half, key.Mid(key.size() / 2), false), key);
            EXPECT_EQ(get_full_key(half, key.Left(key.size() / 2), true), key);
        }
    }
}

// ---- scrambler ------------------------------------------------------------

TEST(CryptoScrambler, ArrayRoundTripAndLength)
{
    // Longer than the table cycle, with characters above 127.
    std::string text;
    // 130 characters, all non-zero so the text ends only at its terminator, and longer than the
    // 53-entry table cycle.
    for (int i = 0; i < 130; ++i)
        text.push_back(char(1 + (i * 37) % 255));  // no NUL: C text
    for (std::string t : {std::string("hello"), std::string(""), text}) {
        short* a = nullptr;
        // The array holds the length followed by one element per character, so it has length plus
        // one elements; the test frees it with delete[].
        Encode(t.c_str(), a);
        ASSERT_NE(a, nullptr);
        EXPECT_EQ(EncodedArrayLength(a), int(t.size()) + 1);
        // The first element is the length XORed with rankey[0].
        EXPECT_EQ(a[0], short(short(t.size()) ^ rankey[0]));
        char* back = nullptr;
        Decode(a, back);
        EXPECT_EQ(std::string(back), t);
        EXPECT_EQ(get_string_from_short_array(a), t);
        delete[] back;
        delete[] a;
    }
    // A null array gives empty text and length 0.
    EXPECT_EQ(get_string_from_short_array(nullptr), "");
    EXPECT_EQ(EncodedArrayLength(nullptr), 0);
}

TEST(CryptoScrambler, TableCyclesOverFiftyThreeEntries)
{
    // Characters 0 and 53 are both scrambled with rankey[1]; 52 with rankey[0].
    std::string text(60, 'A');
    short* a = nullptr;
    Encode(text.c_str(), a);
    // Element i, for i of 1 and up, uses rankey[i mod 53]: element 1 uses rankey[1], 53 uses
    // rankey[0] and 54 uses rankey[1].
    EXPECT_EQ(a[1], short('A' ^ rankey[1]));
    EXPECT_EQ(a[53], short('A' ^ rankey[0]));
    EXPECT_EQ(a[54], short('A' ^ rankey[1]));
    EXPECT_EQ(rankeys, 53);
    delete[] a;
}

TEST(CryptoScrambler, SourceFormListsEveryElement)
{
    std::string text = "\xff\x80wide values";
    short* a = nullptr;
    Encode(text.c_str(), a);
    char* source = nullptr;
    // The char* overload writes the array as source text in braces. Parsing it back must give
    // every element in order, including those made from bytes above 127.
    Encode(text.c_str(), source);
    std::string s = source;
    ASSERT_GE(s.size(), 2u);
    EXPECT_EQ(s.front(), '{');
    EXPECT_EQ(s.back(), '}');
    // Parse the numbers back: every element, in order, even wide ones.
    std::vector<long> numbers;
    const char* p = s.c_str() + 1;
    while (*p && *p != '}') {
        char* end = nullptr;
        numbers.push_back(std::strtol(p, &end, 10));
        p = end;
        while (*p == ',' || *p == ' ')
            ++p;
    }
    ASSERT_EQ(numbers.size(), text.size() + 1);
    for (size_t i = 0; i < numbers.size(); ++i)
        EXPECT_EQ(numbers[i], a[i]) << i;
    delete[] source;
    delete[] a;
}

// ---- key settings ---------------------------------------------------------

TEST(CryptoKeySettings, NoBuiltInKeys)
{
    KeyEnvGuard guard;
    LogCapture log;
    // With nothing configured, both checks are false, the getters fail with no-key status, and the
    // log names the variable to set.
    EXPECT_FALSE(KestroCOM::IsDefaultEncryptionKeyConfigured());
    EXPECT_FALSE(KestroCOM::IsLaunchPasswordKeyConfigured());
    AString k = "unchanged";
    EXPECT_FALSE(KestroCOM::GetDefaultEncryptionKey(k));
    EXPECT_EQ(GetLastEncryptionStatus(), kEncNoKey);
    EXPECT_TRUE(log.Has("*Error: encryption, default encryption key not configured (set KESTROCOM_DEFAULT_KEY)"));
    EXPECT_FALSE(KestroCOM::GetLaunchPasswordKey(k));
    EXPECT_TRUE(log.Has("launch-password key not configured (set KESTROCOM_LAUNCH_KEY)"));
    // key_1_1 converts to empty text and reports itself as not configured.
    EXPECT_EQ(AString(KestroCOM::key_1_1), "");
    EXPECT_FALSE(KestroCOM::key_1_1.IsConfigured());
}

TEST(CryptoKeySettings, EnvironmentThenSetterWins)
{
    KeyEnvGuard guard;
    LogCapture log;
    const char* envKey = "A1B2C3D4E5F60718293A4B5C6D7E8F90";
    setenv("KESTROCOM_DEFAULT_KEY", envKey, 1);
    setenv("KESTROCOM_LAUNCH_KEY", kKey256, 1);
    AString k;
    // The environment value is used as given, without changing its case; key_1_1 reads the launch
    // key the same way.
    EXPECT_TRUE(KestroCOM::GetDefaultEncryptionKey(k));
    EXPECT_EQ(k, envKey);
    EXPECT_EQ(AString(KestroCOM::key_1_1), kKey256);

    // A value given to the setter takes precedence over the environment for both keys.
    EXPECT_TRUE(KestroCOM::SetDefaultEncryptionKey(kKey128));
    EXPECT_TRUE(KestroCOM::GetDefaultEncryptionKey(k));
    EXPECT_EQ(k, kKey128);
    EXPECT_TRUE(KestroCOM::SetLaunchPasswordKey(kKey192));
    EXPECT_EQ(AString(KestroCOM::key_1_1), kKey192);

    // Clearing the setter brings the environment back.
    EXPECT_TRUE(KestroCOM::SetDefaultEncryptionKey(""));
    EXPECT_TRUE(KestroCOM::GetDefaultEncryptionKey(k));
    EXPECT_EQ(k, envKey);

    // No log line contains either key's text.
    for (auto const& l : log.Lines()) {
        EXPECT_EQ(l.text.find(envKey), std::string::npos) << l.text;
        EXPECT_EQ(l.text.find(kKey128), std::string::npos) << l.text;
    }
}

TEST(CryptoKeySettings, InvalidValuesAreRefusedWithoutBeingLogged)
{
    KeyEnvGuard guard;
    LogCapture log;
    // A non-hex last digit, only 16 digits, and text that is not hex at all; the setter refuses
    // each.
    const char* bad[] = {"0123456789abcdef0123456789abcdeZ", "0123456789abcdef", "secret-password-secret-password!"};
    for (const char* b : bad) {
        EXPECT_FALSE(KestroCOM::SetDefaultEncryptionKey(b)) << b;
        EXPECT_FALSE(KestroCOM::IsDefaultEncryptionKeyConfigured()) << b;
        // The same values in the environment are refused by the getter too, and key_1_1 stays
        // empty.
        setenv("KESTROCOM_LAUNCH_KEY", b, 1);
        AString k;
        EXPECT_FALSE(KestroCOM::GetLaunchPasswordKey(k)) << b;
        EXPECT_EQ(AString(KestroCOM::key_1_1), "");
    }
    EXPECT_TRUE(log.Has("KESTROCOM_LAUNCH_KEY is not 32, 48 or 64 hexadecimal characters"));
    // No log line contains any refused value.
    for (auto const& l : log.Lines())
        for (const char* b : bad)
            EXPECT_EQ(l.text.find(b), std::string::npos) << l.text;
    // A refused value leaves the earlier one in force.
    EXPECT_TRUE(KestroCOM::SetDefaultEncryptionKey(kKey128));
    // A refused value leaves the key set earlier in force.
    EXPECT_FALSE(KestroCOM::SetDefaultEncryptionKey("nonsense"));
    AString k;
    EXPECT_TRUE(KestroCOM::GetDefaultEncryptionKey(k));
    EXPECT_EQ(k, kKey128);
}
