/*
 * Stores a job user's name and password in a record block without ever writing the password in
 * clear. Writing derives a master key from the user name and configured salt, draws a random
 * record key, and encrypts the record key under the master key and the password under the record
 * key. It then encodes the whole key block with the configured outer key; reading undoes these
 * steps in reverse. Each intermediate secret is overwritten through ClearString as soon as it has
 * been used, and the outer key and salt are fetched anew on each exchange.
 */
#include "JobSubmissionUser.h"

#include "cxcore/Assert.h"
#include "cxcore/Log.h"
#include "Encryption.h"
#include "JobRecordSupport.h"

namespace GenericScheduler {

namespace {

// EncryptString and DecryptString both use this key, so encryption and decryption agree on where
// the text sits inside the clear block.
const AString& DataKey()
{
    static const AString key("data");
    return key;
}
const AString& CypherTextKey()
{
    static const AString key(kCypherText);
    return key;
}

constexpr int kMasterKeyIterations = 3579;
constexpr int kMasterKeyBytes = 32;
// The random bytes become twice as many hexadecimal characters, so a record key is 64 characters
// long.
constexpr int kRecordKeyChars = 32;

// Master key as 64 lower-case hexadecimal characters. `masked`: the current
// derivation, with the top bit of every input byte cleared; unmasked is the
// earlier one, still accepted on read.
bool DeriveMasterKey(AString& out, const AString& userName, const AString& saltText, bool masked)
{
    const size_t inputLength = saltText.size();
    // The salt setting is hexadecimal text with two characters per byte, so an odd length such as
    // 7 characters cannot be converted.
    if (inputLength % 2 != 0) {
        KES_ASSERT_IMPL("0 == (inputLength % 2)");
        return false;
    }
    AString salt(inputLength / 2, '\0');
    // hex2bin must report that it filled every byte of the buffer; any other count is a failure,
    // and the partial salt is wiped before returning.
    if (hex2bin(saltText, unsigned(salt.size()), reinterpret_cast<unsigned char*>(&salt[0])) != int(salt.size())) {
        JobSubmissionUser::ClearString(salt);
        return false;
    }
    AString password = userName;
    // Masking works on copies, so m_UserName and the caller's salt are left untouched; for
    // example, byte 0xC3 becomes 0x43.
    if (masked) {
        for (char& c : password)
            c = char(c & 0x7F);
        for (char& c : salt)
            c = char(c & 0x7F);
    }
    AString raw;
    const int derived =
        CPBKDFKeyGenerator().DeriveKey(raw, password, salt, kMasterKeyIterations, CPBKDFKeyGenerator::AES256);
    JobSubmissionUser::ClearString(password);
    JobSubmissionUser::ClearString(salt);
    // Success needs both the generator's status 1 and exactly 32 raw bytes; otherwise `out` is
    // left unchanged.
    const bool ok = derived == 1 && raw.size() == size_t(kMasterKeyBytes);
    if (ok)
        out = bin2hex(kMasterKeyBytes, reinterpret_cast<const unsigned char*>(raw.data()));
    JobSubmissionUser::ClearString(raw);
    return ok;
}

// A fresh per-record key: 32 random characters as 64 hexadecimal ones.
bool DrawRecordKey(AString& out)
{
    AString raw;
    const bool ok = CAutoSeededRandomStringGenerator().GetRandomString(raw, kRecordKeyChars) == 1 &&
                    raw.size() == size_t(kRecordKeyChars);
    if (ok)
        out = bin2hex(kRecordKeyChars, reinterpret_cast<const unsigned char*>(raw.data()));
    JobSubmissionUser::ClearString(raw);
    return ok;
}

// The "CypherText" of the block {"data": text} encoded under `key`.
bool EncryptString(AString& cipher, const AString& key, const AString& text)
{
    // The text is wrapped in a one-key block because encode_block works on blocks; only the
    // resulting CypherText is kept.
    io::CBlock clear("data");
    clear.AddText(DataKey(), text);
    io::CBlock encoded;
    return encode_block(key, clear, encoded) && encoded.Get(CypherTextKey(), cipher) == io::kNoError;
}

}  // namespace

void JobSubmissionUser::ClearString(AString& secret)
{
    // The writes go through a volatile pointer so that they are carried out even though the string
    // is emptied straight afterwards; an empty secret skips the loop.
    volatile char* p = secret.empty() ? nullptr : &secret[0];
    for (size_t i = 0; i < secret.size(); ++i)
        p[i] = 'x';
    secret.clear();
}

// Mirrors EncryptString: it rebuilds the encoded block around `cipher` and reads the "data" text
// back out.
bool JobSubmissionUser::DecryptString(AString& out, const AString& key, const AString& cipher)
{
    io::CBlock encoded("data");
    encoded.AddText(CypherTextKey(), cipher);
    io::CBlock clear;
    return decode_block(key, encoded, clear) && clear.Get(DataKey(), out) == io::kNoError;
}

io::ReadError JobSubmissionUser::DoDataExchange(io::CBlock& block, bool reading)
{
    AString outerKey, salt;
    // Each getter logs which setting is missing or malformed (never its value).
    if (!KestroCOM::GetJobUserOuterKey(outerKey) || !KestroCOM::GetJobUserSalt(salt)) {
        ClearString(outerKey);
        SetReadError(kJobUserCryptoError);
        return kJobUserCryptoError;
    }
    // Both settings serve exactly one direction and are wiped whatever that direction returns.
    const io::ReadError r = reading ? ReadKeys(block, outerKey, salt) : WriteKeys(block, outerKey, salt);
    ClearString(outerKey);
    ClearString(salt);
    return r;
}

io::ReadError JobSubmissionUser::WriteKeys(io::CBlock& block, const AString& outerKey, const AString& salt)
{
    io::CReadError result;
    AString masterKey, recordKey, password1, password2;
    // The chain stops at the first failure, so the later texts stay empty; writing always uses the
    // masked derivation.
    const bool encrypted = DeriveMasterKey(masterKey, m_UserName, salt, true) && DrawRecordKey(recordKey) &&
                           EncryptString(password1, masterKey, recordKey) &&
                           EncryptString(password2, recordKey, m_Password);
    ClearString(masterKey);
    ClearString(recordKey);
    if (!encrypted)
        result += kJobUserCryptoError;  // the texts not made stay empty

    // The keys are gathered in a separate block named like `block`, so nothing reaches `block`
    // until encoding has succeeded.
    io::CBlock keys(block.Name());
    detail::KeyExchange x(keys, false);
    x("UserName", m_UserName)("Password1", password1)("Password2", password2);
    result += x.Result();

    io::CBlock encoded;
    if (!encode_block(outerKey, keys, encoded)) {
        // Never let the keys out unencoded.
        VadUvazo(1, "*Error: JobSubmissionUser: the user block could not be encoded; nothing written.\n");
        SetReadError(kJobUserCryptoError);
        return kJobUserCryptoError;
    }
    // The encoded block replaces all of `block`'s content, so the name is saved first and put back
    // afterwards.
    const AString name = block.Name();
    block = std::move(encoded);
    block.SetName(name);
    if (result.IsError())
        SetReadError(result);
    return result;
}

io::ReadError JobSubmissionUser::ReadKeys(const io::CBlock& block, const AString& outerKey, const AString& salt)
{
    // An unencoded block passes through as it is; one that does not decode
    // stays encoded, so its keys read as missing.
    io::CBlock decoded = block;
    // Its result is ignored: whether or not decoding worked, `decoded` is then read as the key
    // block.
    decode_block(outerKey, block, decoded);

    AString password1, password2;
    detail::KeyExchange x(decoded, true);
    x("UserName", m_UserName)("Password1", password1)("Password2", password2);
    // Missing keys are counted and stored now, before decryption, so this read error survives a
    // later successful decrypt.
    const io::ReadError counted = x.Finish(*this);

    AString password;
    bool ok = false;
    // Tries the current masked derivation first and then the earlier unmasked one, so records
    // written either way can still be read.
    for (bool masked : {true, false}) {
        AString masterKey, recordKey;
        if (DeriveMasterKey(masterKey, m_UserName, salt, masked))
            ok = DecryptString(recordKey, masterKey, password1) && DecryptString(password, recordKey, password2);
        ClearString(masterKey);
        ClearString(recordKey);
        if (ok)
            break;
    }
    if (!ok) {
        ClearString(password);
        SetReadError(kJobUserCryptoError);
        return kJobUserCryptoError;
    }
    // m_Password changes only after a full decrypt, so a failed read keeps the previous password.
    ClearString(m_Password);
    m_Password.swap(password);
    return counted;
}

bool JobSubmissionUser::ToStruct(AString& error, SubmissionUserStruct& out, bool remote) const
{
    // Both fields are emptied first, so a false return never leaves earlier values in `out`.
    out.userName.clear();
    out.password.clear();
    if (remote) {
        if (m_UserName.empty() || m_Password.empty()) {
            error = "Remote job submission requires a user name and password.";
            return false;
        }
        out.userName = detail::ToPlainText(m_UserName);
        out.password = detail::ToPlainText(m_Password);
        return true;
    }
    // Locally the password is not used; only an empty name, meaning the submitting user, is
    // accepted.
    if (!m_UserName.empty()) {
        error = "Job submission as a different user only supported for remote submission.";
        return false;
    }
    return true;
}

void JobSubmissionUser::FromStruct(const SubmissionUserStruct& in)
{
    // Each text ends at its first NUL byte, because FromPlain reads it as a C string.
    m_UserName = detail::FromPlain(in.userName);
    m_Password = detail::FromPlain(in.password);
}

}  // namespace GenericScheduler
