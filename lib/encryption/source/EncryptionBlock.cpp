// Encoded blocks: a block's packed form, as 16-bit units, AES-encrypted and
// base64-coded into "CypherText".

#include <algorithm>
#include <climits>

#include "EncryptionInternal.h"
#include "cxcore/Block.h"
#include "cxcore/Log.h"
#include "cxcore/Parse.h"

const char* const kIsEncrypt = "IsEncrypted";
const char* const kCypherText = "CypherText";

namespace {

// Zero bytes after the terminator unit. They give room to round the encrypted span up to whole
// blocks, and whatever the rounding leaves over stays clear.
constexpr size_t kFiller = 16;
constexpr unsigned kLineLength = 80;

// Rounds up to whole AES blocks: 8 bytes give 1, 16 give 1, 17 give 2.
size_t cipherBlocks(size_t bytes) { return (bytes + 15) / 16; }

// Spreads each packed byte into a 16-bit unit whose other byte is zero, adds a zero terminator
// unit and the filler, encrypts, and base64-codes the whole buffer. `out` is assigned only at the
// end, so `in` and `out` may be the same block.
bool encodeWith(kenc::KeyBytes const& key, io::CBlock const& in, io::CBlock& out)
{
    AString packed = in.BinaryPack();
    size_t L = packed.size();
    // Keeps 2L + 2 + 16 within an unsigned value, because base64_encode takes an unsigned length.
    if (L > (size_t(UINT_MAX) - 18 - kFiller) / 2) {
        kenc::SetStatus(kEncBadInput);
        VadUvazo(1, "*Error: encryption, block too large to encode\n");
        return false;
    }
    // Example: a 3-byte packed text gives 6 unit bytes, 2 terminator bytes and 16 filler bytes, 24
    // in all; only the first block of 16 is encrypted.
    size_t total = 2 * L + 2 + kFiller;
    kenc::SecretBytes clear(total);
    // With io::GByteOrder set, each character sits in the second byte of its unit.
    size_t lo = kenc::UnitsSwapped() ? 1 : 0;
    for (size_t i = 0; i < L; ++i)
        clear[2 * i + lo] = (unsigned char)packed[i];
    // Clears the plain packed copy once it has been spread into the buffer that wipes itself.
    kenc::Wipe(&packed[0], packed.size());
    // The text and its terminator are encrypted; filler past the last of
    // those blocks stays clear.
    if (!kenc::AesEncryptBlocks(key, clear.data(), cipherBlocks(2 * L + 2)))
        return false;
    io::CBlock result(in.Name());
    result.AddBool(kIsEncrypt, true);
    result.AddText(kCypherText, base64_encode((unsigned)total, clear.data(), kLineLength));
    out = std::move(result);
    kenc::SetStatus(kEncOk);
    return true;
}

// One attempt with `key` as given. Gives kEncOk, or the reason it failed;
// `out` changes only on success.
EncryptionStatus decodeWith(kenc::KeyBytes const& key, io::CBlock const& in, io::CBlock& out)
{
    // A block without CypherText counts as plain: it is copied, or left alone when `out` is `in`.
    const io::CValue* v = in.FindValue(kCypherText);
    if (!v) {
        if (&out != &in)
            out = in;
        return kEncOk;
    }
    if (!v->IsText())
        return kEncBadInput;
    AString const& text = v->RawText();
    // A first pass with no output only measures the decoded length. An odd length can never come
    // from encodeWith, whose totals are always even.
    int decoded = kenc::Base64DecodeStrict(text, 0, nullptr);
    // Shortest sound form: an empty packed text, its terminator and filler.
    if (decoded < int(2 + kFiller) || decoded % 2 != 0)
        return kEncBadInput;
    size_t total = size_t(decoded);
    kenc::SecretBytes buf(total);
    // The second pass must write exactly the measured count, or the text is treated as malformed.
    if (kenc::Base64DecodeStrict(text, (unsigned)total, buf.data()) != decoded)
        return kEncBadInput;
    // Decrypts the same span encodeWith encrypted, because both use the length minus the filler. A
    // failure here can only come from the primitives, so it is reported as unavailable.
    if (!kenc::AesDecryptBlocks(key, buf.data(), cipherBlocks(total - kFiller)))
        return kEncUnavailable;

    // A wrong key leaves noise: check every byte that the encoder fixed.
    size_t L = (total - 2 - kFiller) / 2;
    size_t lo = kenc::UnitsSwapped() ? 1 : 0, hi = 1 - lo;
    for (size_t i = 0; i < L; ++i)
        if (buf[2 * i + hi] != 0)
            return kEncDecryptFailed;
    // The terminator and the filler must also be zero, both the decrypted part and the part that
    // was left clear.
    for (size_t i = 2 * L; i < total; ++i)
        if (buf[i] != 0)
            return kEncDecryptFailed;

    // Collects the low bytes back into the packed text. Unpacking into a fresh block means a
    // failed Unpack leaves `out` untouched.
    AString packed(L, '\0');
    for (size_t i = 0; i < L; ++i)
        packed[i] = char(buf[2 * i + lo]);
    io::CBlock result;
    bool ok = result.Unpack(packed);
    kenc::Wipe(&packed[0], packed.size());
    if (!ok)
        return kEncUnpackFailed;
    out = std::move(result);
    return kEncOk;
}

// Records the status as this thread's last one and reports whether it was kEncOk.
bool finish(EncryptionStatus status)
{
    kenc::SetStatus(status);
    return status == kEncOk;
}

// Runs `op` with the configured default key, wiped afterwards.
template <class Op>
bool withDefaultKey(Op op)
{
    // Without a configured default key the operation never runs.
    AString key;
    if (!KestroCOM::GetDefaultEncryptionKey(key))
        return false;
    const bool ok = op(key);
    kenc::Wipe(&key[0], key.size());
    return ok;
}

}  // namespace

// When the key text does not parse, the result is false with the status ParseKey set.
bool encode_block(AString const& key, io::CBlock const& in, io::CBlock& out)
{
    kenc::KeyBytes k;
    if (!kenc::ParseKey(key, k))
        return false;
    k.Pair();
    return encodeWith(k, in, out);
}

// Uses the key unpaired, in a single attempt.
bool decode_block_helper(AString const& key, io::CBlock const& in, io::CBlock& out)
{
    kenc::KeyBytes k;
    if (!kenc::ParseKey(key, k))
        return false;
    return finish(decodeWith(k, in, out));
}

bool decode_block(AString const& key, io::CBlock const& in, io::CBlock& out)
{
    kenc::KeyBytes k;
    if (!kenc::ParseKey(key, k))
        return false;
    k.Pair();
    // Decodes into a fresh block so that `out` stays intact for the second attempt.
    io::CBlock fresh;
    EncryptionStatus st = decodeWith(k, in, fresh);
    if (st == kEncOk) {
        out = std::move(fresh);
        return finish(kEncOk);
    }
    // Malformed text and missing primitives would fail the same way with any key, so only a key
    // mismatch or a failed unpack earns the retry.
    if (st != kEncBadInput && st != kEncUnavailable) {
        // Data written with the key as given (no pairing).
        k.Pair();
        st = decodeWith(k, in, out);
    }
    if (st != kEncOk && st != kEncUnavailable)
        VadUvazo(1, st == kEncBadInput
                        ? "*Error: encryption, encoded block \"%s\" holds malformed cipher text\n"
                        : "*Error: encryption, encoded block \"%s\" does not decode with this key\n",
                 in.Name().c_str());
    return finish(st);
}

// Only the presence of CypherText counts; IsEncrypted is never read.
bool is_block_encoded(io::CBlock const& block)
{
    bool encoded = block.FindValue(kCypherText) != nullptr;
    block.SetGood();
    return encoded;
}

bool encode_block(io::CBlock& block)
{
    // Because encodeWith reads `in` before it assigns `out`, passing the same block twice works,
    // and a block that is already encoded gets wrapped again.
    return withDefaultKey([&](AString const& key) { return encode_block(key, block, block); });
}

bool decode_block(io::CBlock& block)
{
    // Plain blocks succeed even when no default key is configured.
    if (!is_block_encoded(block)) {
        kenc::SetStatus(kEncOk);
        return true;
    }
    const bool ok = withDefaultKey([&](AString const& key) { return decode_block(key, block, block); });
    block.SetGood();
    return ok;
}

namespace {
template <class Op>
bool withArrayKey(short const* key, Op op)
{
    if (!key) {
        kenc::SetStatus(kEncNoKey);
        VadUvazo(1, "*Error: encryption, no key given\n");
        return false;
    }
    // The key text is rebuilt from the scrambled array and wiped after the call.
    AString text = get_string_from_short_array(key);
    bool ok = op(text);
    kenc::Wipe(&text[0], text.size());
    return ok;
}
}  // namespace

bool encode_block(short const* key, io::CBlock const& in, io::CBlock& out)
{
    return withArrayKey(key, [&](AString const& k) { return encode_block(k, in, out); });
}

bool decode_block(short const* key, io::CBlock const& in, io::CBlock& out)
{
    return withArrayKey(key, [&](AString const& k) { return decode_block(k, in, out); });
}

bool encode_parse(AString const& key, io::CParse& list)
{
    kenc::KeyBytes k;
    if (!kenc::ParseKey(key, k))
        return false;
    k.Pair();
    bool ok = true;
    for (auto& item : list) {
        io::CBlock* block = item.Block();
        // Skips non-block items, null blocks and blocks already holding CypherText. A block that
        // fails does not stop the rest; it only makes the result false.
        if (item.IsBlock() && block && !is_block_encoded(*block) && !encodeWith(k, *block, *block))
            ok = false;
    }
    return ok;
}

bool decode_parse(AString const& key, io::CParse& list, bool& wasEncoded)
{
    kenc::KeyBytes k;
    if (!kenc::ParseKey(key, k))
        return false;
    k.Pair();
    // Holds the status of the most recent failing block; that status is what the result reports.
    // Only the paired key is tried; there is no unpaired retry.
    EncryptionStatus worst = kEncOk;
    for (auto& item : list) {
        io::CBlock* block = item.Block();
        if (!item.IsBlock() || !block || !is_block_encoded(*block))
            continue;
        wasEncoded = true;
        // A block that does not decode keeps its cipher text: replacing it by
        // the failed attempt's empty block would lose it for good.
        io::CBlock fresh;
        const EncryptionStatus st = decodeWith(k, *block, fresh);
        if (st == kEncOk) {
            // The unpacked block takes the name of the encoded block it replaces.
            fresh.SetName(block->Name());
            *block = std::move(fresh);
        } else {
            VadUvazo(1, "*Error: encryption, encoded block \"%s\" of a parse list does not decode with this key\n",
                     block->Name().c_str());
            worst = st;
        }
        block->SetGood();
    }
    return finish(worst);
}

bool encode_parse(io::CParse& list)
{
    return withDefaultKey([&](AString const& key) { return encode_parse(key, list); });
}

bool decode_parse(io::CParse& list, bool& wasEncoded)
{
    return withDefaultKey([&](AString const& key) { return decode_parse(key, list, wasEncoded); });
}

bool decode_parse(io::CParse& list)
{
    // The flag is discarded.
    bool wasEncoded = false;
    return decode_parse(list, wasEncoded);
}
