#pragma once
// Encryption helpers of the runtime: hexadecimal and base64 codecs, MD5
// digests, AES (ECB over 16-byte blocks) for encoded blocks and raw buffers,
// PBKDF2-HMAC-SHA1 key derivation, random strings, key splitting and the
// text scrambler.
//
// Keys are hexadecimal texts of 32, 48 or 64 characters (AES-128/192/256).
// No key is built into the library. The two process-wide keys are settings:
//
//   default key (key-less overloads)  KestroCOM::SetDefaultEncryptionKey(),
//                                     else the environment variable
//                                     KESTROCOM_DEFAULT_KEY
//   launch-password key               KestroCOM::SetLaunchPasswordKey(),
//                                     else KESTROCOM_LAUNCH_KEY
//   job-submission user outer key     KestroCOM::SetJobUserOuterKey(),
//     (exactly 64 characters)         else KESTROCOM_JOBUSER_OUTER_KEY
//   job-submission user PBKDF2 salt   KestroCOM::SetJobUserSalt(),
//     (exactly 64 characters)         else KESTROCOM_JOBUSER_SALT
//
// A key set through the API wins over the environment; the environment is
// read at each use. When neither gives a valid key, the operations that need
// it return false and log "*Error: ..." at level 1; they never fall back to
// an empty or zero key. Keys, passwords and clear texts are never logged.
//
// The cryptographic primitives (AES, MD5, PBKDF2, the random generator) are
// loaded from "libkestrocom_crypto.so" beside this library on the first call
// that needs one; when it cannot be loaded those calls fail with status
// kEncUnavailable (md5sum gives an empty text).
//
// Decoders never trust their input: bad hexadecimal or base64 text, wrong
// lengths, truncated cipher text and wrong keys all give a clean failure.
#include "cxcore/AString.h"
#include "KestroCOMExport.h"

namespace io {
class CBlock;
class CParse;
}

// Key names of an encoded block.
extern KESTROCOM_API const char* const kIsEncrypt;   // "IsEncrypted"
extern KESTROCOM_API const char* const kCypherText;  // "CypherText"

// Why the last encryption call of this thread failed (kEncOk when it did not).
enum EncryptionStatus {
    kEncOk = 0,
    kEncNoKey = 1,          // no key given or configured
    kEncBadKeyLength = 2,   // key text not 32, 48 or 64 characters
    kEncBadKeyText = 3,     // key text holds a non-hexadecimal character
    kEncBadInput = 4,       // malformed cipher text, base64 or argument
    kEncDecryptFailed = 5,  // wrong key or corrupted cipher text
    kEncUnpackFailed = 6,   // decrypted text is no valid block
    kEncUnavailable = 7,    // the crypto primitives library cannot be loaded
};
KESTROCOM_API EncryptionStatus GetLastEncryptionStatus();

// ---- codecs and digests -------------------------------------------------

// 2n lower-case hexadecimal characters, high nibble first.
KESTROCOM_API AString bin2hex(unsigned int n, unsigned char const* bytes);
// Writes one byte per pair of characters (digits and a-f of either case), at
// most `max`, and returns how many it wrote; with a null `out`, returns
// length / 2. A text of odd length gives 0 and writes nothing. No character
// is refused: one that is no hexadecimal digit counts as 0.
KESTROCOM_API int hex2bin(AString const& text, unsigned int max, unsigned char* out);

// Standard base64 with "=" padding. A null pointer (with n > 0) reports the
// assertion "data" and gives an empty text. With `lineLength` > 0 a "\n"
// follows every lineLength output characters (also after the last one when
// the total is a multiple of it).
KESTROCOM_API AString base64_encode(unsigned int n, unsigned char const* bytes);
KESTROCOM_API AString base64_encode(unsigned int n, unsigned char const* bytes,
                                    unsigned int lineLength);
// With a null `out`: the decoded length, 3 bytes per 4 significant characters
// (neither "=" nor white space) and 1 more for 1 or 2 left over, 2 for 3.
// With `out`: decodes groups of 4 characters (white space skipped anywhere,
// "=" worth 0) into 3 bytes each, writes only bytes below `max`, completes a
// group cut short with zero bits, and returns 0. Characters outside the
// alphabet are not refused; they make their group's bytes meaningless.
KESTROCOM_API int base64_decode(AString const& text, unsigned int max, unsigned char* out);

// MD5 as 32 lower-case hexadecimal characters.
KESTROCOM_API AString md5sum(unsigned int n, unsigned char const* bytes);
// MD5 of the text taken as one 16-bit unit per character (little-endian, or
// byte-swapped when io::GByteOrder is set), no terminator.
KESTROCOM_API AString md5sum(AString const& text);

// ---- encoded blocks -----------------------------------------------------
// An encoded block keeps the name of the block it replaces and holds
// "IsEncrypted" = true and "CypherText" = base64 (80-character lines) of the
// AES-encrypted packed form. encode_block encrypts with the paired key (bytes
// swapped two by two); decode_block tries the paired key, then the key as is.

KESTROCOM_API bool encode_block(AString const& key, io::CBlock const& in, io::CBlock& out);
// A block without "CypherText" is copied to `out` with result true. On failure
// `out` is left as it was.
KESTROCOM_API bool decode_block(AString const& key, io::CBlock const& in, io::CBlock& out);
// One decoding attempt with the key used as given (no pairing).
KESTROCOM_API bool decode_block_helper(AString const& key, io::CBlock const& in, io::CBlock& out);
KESTROCOM_API bool is_block_encoded(io::CBlock const& block);

// Default-key forms (see the settings above).
KESTROCOM_API bool encode_block(io::CBlock& block);  // encodes in place, even when already encoded
KESTROCOM_API bool decode_block(io::CBlock& block);  // true without change when not encoded
// Key given as a scrambled text array (see Encode below); null gives false.
KESTROCOM_API bool encode_block(short const* key, io::CBlock const& in, io::CBlock& out);
KESTROCOM_API bool decode_block(short const* key, io::CBlock const& in, io::CBlock& out);

// Parse lists: every block item of the list, in place. encode_parse encodes
// each block that is not encoded yet. decode_parse decodes each encoded block
// with the paired key and sets `wasEncoded` when it met one (it never clears
// it). A block that does not decode with the key stays as it was and the
// result is false; so is it after the key-length assertion. The key-less
// forms use the default key.
KESTROCOM_API bool encode_parse(AString const& key, io::CParse& list);
KESTROCOM_API bool decode_parse(AString const& key, io::CParse& list, bool& wasEncoded);
KESTROCOM_API bool encode_parse(io::CParse& list);
KESTROCOM_API bool decode_parse(io::CParse& list, bool& wasEncoded);
KESTROCOM_API bool decode_parse(io::CParse& list);

// Raw buffers: every whole 16-byte block is encrypted or decrypted in place
// with the key as given; a trailing part shorter than 16 bytes is unchanged.
KESTROCOM_API bool encode_string(AString const& key, char* data, unsigned int size);
KESTROCOM_API bool decode_string(AString const& key, char* data, unsigned int size);

// ---- key splitting ------------------------------------------------------
// For a key text of even length 2h: its first h digits XOR its last h digits,
// as h lower-case hexadecimal digits; empty for an odd length.
KESTROCOM_API AString make_half_key(AString const& key);
// Rebuilds a key from make_half_key's result and one half of the key:
// partFirst true when `part` is the first half. Empty for mismatched texts.
KESTROCOM_API AString get_full_key(AString const& half, AString const& part, bool partFirst);

// ---- scrambler ----------------------------------------------------------
// Array form: element 0 = length XOR rankey[0]; element i = character i-1
// XOR rankey[k], k cycling 1..rankeys-1, 0. Not protection, only obfuscation.
extern KESTROCOM_API const short rankey[54];
extern KESTROCOM_API const int rankeys;

KESTROCOM_API void Encode(char const* text, short*& array);   // new[]; caller delete[]s
KESTROCOM_API void Decode(short* array, char*& text);         // new[]; caller delete[]s
KESTROCOM_API int EncodedArrayLength(short const* array);
// The array as source text in braces: "{ %4d, %3d, ...}"; new[].
KESTROCOM_API void Encode(char const* text, char*& source);
KESTROCOM_API AString get_string_from_short_array(short const* array);
KESTROCOM_API void TestCode(char* text);
KESTROCOM_API void TestCode();

// ---- classes ------------------------------------------------------------
class KESTROCOM_API CPBKDFKeyGenerator {
public:
    enum AESKeyLength : int { AES128 = 0, AES192 = 1, AES256 = 2 };  // any other code: 32 bytes
    virtual ~CPBKDFKeyGenerator() = default;
    // PBKDF2-HMAC-SHA1; `key` receives the raw derived bytes. Returns 1, or 0
    // when iterations < 1.
    int DeriveKey(AString& key, AString const& password, AString const& salt, int iterations,
                  AESKeyLength length) const;
    // 16, 24 or 32; any unknown code gives 32.
    int GetAESKeyLength(AESKeyLength const& length) const;
};

class KESTROCOM_API CAutoSeededRandomStringGenerator {
public:
    // `out` receives n characters of codes 0 to 128 from a freshly seeded
    // pool; returns 1 (0 and an empty text for negative n).
    int GetRandomString(AString& out, int n) const;
};

// ---- key settings -------------------------------------------------------
namespace KestroCOM {

// Sets the key of the key-less overloads for this process; an empty text
// clears it (the environment applies again). False, unchanged, for a text
// that is no valid key.
KESTROCOM_API bool SetDefaultEncryptionKey(AString const& keyText);
// The configured default key; false (with a log line) when none is set.
KESTROCOM_API bool GetDefaultEncryptionKey(AString& keyText);
KESTROCOM_API bool IsDefaultEncryptionKeyConfigured();

KESTROCOM_API bool SetLaunchPasswordKey(AString const& keyText);
KESTROCOM_API bool GetLaunchPasswordKey(AString& keyText);
KESTROCOM_API bool IsLaunchPasswordKeyConfigured();

// The job-submission user's two secrets (64 hexadecimal characters each);
// same rules as the keys above. Blocks written with one pair of values read
// back only with the same pair.
KESTROCOM_API bool SetJobUserOuterKey(AString const& keyText);
KESTROCOM_API bool GetJobUserOuterKey(AString& keyText);
KESTROCOM_API bool SetJobUserSalt(AString const& saltText);
KESTROCOM_API bool GetJobUserSalt(AString& saltText);

// The launch-password key as the launcher and the batch process use it:
// `encode_block(KestroCOM::key_1_1, in, out)`. It converts to the configured
// key text, or to an empty text (with a log line) when none is configured,
// which every encryption helper refuses.
class KESTROCOM_API KestroLaunchKeySetting {
public:
    operator AString() const;
    bool IsConfigured() const { return IsLaunchPasswordKeyConfigured(); }
};
extern KESTROCOM_API const KestroLaunchKeySetting key_1_1;

}  // namespace KestroCOM
