// Key settings, key splitting, the scrambler, PBKDF2 and random strings.

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string>
#include <vector>

#include "EncryptionInternal.h"
#include "EncryptionPrimitives.h"
#include "cxcore/Log.h"

const short rankey[54] = {32,  99,  5,   188, 225, 232, 199, 72,  173, 168, 188, 41,  107, 58,
                          17,  238, 199, 150, 109, 220, 152, 109, 143, 22,  98,  237, 66,  183,
                          207, 21,  16,  227, 203, 60,  234, 32,  253, 121, 100, 54,  166, 16,
                          129, 40,  59,  157, 254, 114, 250, 78,  126, 129, 201, 55};
const int rankeys = 53;

// ---- scrambler ----------------------------------------------------------

namespace {
int nextKeyIndex(int k) { return k + 1 >= rankeys ? 0 : k + 1; }

// Length held by an array; a damaged array reads as empty rather than as a
// huge allocation.
int arrayTextLength(short const* array)
{
    int len = array[0] ^ rankey[0];
    return len < 0 || len > 0x7fff ? 0 : len;
}

std::vector<short> scramble(char const* text, size_t n)
{
    std::vector<short> a(n + 1);
    a[0] = short(short(n) ^ rankey[0]);
    int k = 1;
    for (size_t i = 0; i < n; ++i) {
        a[i + 1] = short(short((signed char)text[i]) ^ rankey[k]);
        k = nextKeyIndex(k);
    }
    return a;
}
}  // namespace

void Encode(char const* text, short*& array)
{
    size_t n = text ? std::strlen(text) : 0;
    if (n > 0x7fff)
        n = 0x7fff;  // the length element holds 15 bits
    std::vector<short> a = scramble(text ? text : "", n);
    array = new short[a.size()];
    std::memcpy(array, a.data(), a.size() * sizeof(short));
    kenc::Wipe(a.data(), a.size() * sizeof(short));
}

void Decode(short* array, char*& text)
{
    int len = array ? arrayTextLength(array) : 0;
    text = new char[size_t(len) + 1];
    int k = 1;
    for (int i = 0; i < len; ++i) {
        text[i] = char((array[i + 1] ^ rankey[k]) & 0xff);
        k = nextKeyIndex(k);
    }
    text[len] = '\0';
}

int EncodedArrayLength(short const* array)
{
    return array ? arrayTextLength(array) + 1 : 0;
}

void Encode(char const* text, char*& source)
{
    short* a = nullptr;
    Encode(text, a);
    int n = EncodedArrayLength(a);
    // Formatted piece by piece: element values may be wider than the columns.
    std::string s = "{";
    char buf[16];
    std::snprintf(buf, sizeof buf, " %4d", a[0]);
    s += buf;
    for (int i = 1; i < n; ++i) {
        std::snprintf(buf, sizeof buf, ", %3d", a[i]);
        s += buf;
    }
    s += "}";
    delete[] a;
    source = new char[s.size() + 1];
    std::memcpy(source, s.c_str(), s.size() + 1);
}

AString get_string_from_short_array(short const* array)
{
    if (!array)
        return AString();
    char* text = nullptr;
    Decode(const_cast<short*>(array), text);
    AString out(text);
    kenc::Wipe(text, std::strlen(text));
    delete[] text;
    return out;
}

void TestCode(char* text)
{
    if (!text)
        return;
    char* source = nullptr;
    Encode(text, source);
    std::printf("len= %d; String= %s Encoded=%s\n", int(std::strlen(text)), text, source);
    delete[] source;
}

void TestCode()
{
    char first[] = "scrambled sample text";
    char second[] = "0123456789abcdef";
    TestCode(first);
    TestCode(second);
}

// ---- key splitting ------------------------------------------------------

namespace {
const char kLowerDigits[] = "0123456789abcdef";

// Digit by digit XOR of two hexadecimal texts of the same length: the same as
// XOR of their bytes, and defined for an odd number of digits too.
AString xorDigits(AString const& a, AString const& b)
{
    AString out(a.size(), '0');
    for (size_t i = 0; i < a.size(); ++i)
        out[i] = kLowerDigits[kenc::HexNibble(a[i]) ^ kenc::HexNibble(b[i])];
    return out;
}

AString lowerDigits(AString const& a)
{
    AString out(a.size(), '0');
    for (size_t i = 0; i < a.size(); ++i)
        out[i] = kLowerDigits[kenc::HexNibble(a[i])];
    return out;
}
}  // namespace

AString make_half_key(AString const& key)
{
    size_t n = key.size();
    if (n == 0 || n % 2 != 0)
        return AString();
    return xorDigits(key.Left(n / 2), key.Mid(n / 2));
}

AString get_full_key(AString const& half, AString const& part, bool partFirst)
{
    size_t n = half.size();
    if (n == 0 || n % 2 != 0 || part.size() != n)
        return AString();
    AString x = xorDigits(half, part);
    AString p = lowerDigits(part);
    return partFirst ? p + x : x + p;
}

// ---- key settings -------------------------------------------------------

namespace {

// `length` 0: any AES key length.
bool validKeyText(AString const& text, size_t length = 0)
{
    size_t n = text.size();
    bool lengthOk = length ? n == length : (n == 32 || n == 48 || n == 64);
    return lengthOk && kenc::IsHexText(text);
}

// One configured key: a value set through the API (kept scrambled) wins over
// the environment variable, which is read at each use.
class KeySetting {
public:
    // `length` 0: any AES key length; else exactly that many characters.
    KeySetting(const char* envName, const char* what, size_t length = 0)
        : m_env(envName), m_what(what), m_length(length)
    {
    }

    bool Set(AString const& text)
    {
        if (text.empty()) {
            std::lock_guard<std::mutex> g(m_lock);
            wipeLocked();
            return true;
        }
        if (!validKeyText(text, m_length)) {
            VadUvazo(1, "*Error: encryption, refused %s: not %s hexadecimal characters\n", m_what,
                     lengthText());
            return false;
        }
        std::vector<short> a = scramble(text.c_str(), text.size());
        std::lock_guard<std::mutex> g(m_lock);
        wipeLocked();
        m_scrambled.swap(a);
        return true;
    }

    // `log` false: only asks, silently.
    bool Get(AString& out, bool log) const
    {
        {
            std::lock_guard<std::mutex> g(m_lock);
            if (!m_scrambled.empty()) {
                out = get_string_from_short_array(m_scrambled.data());
                return true;
            }
        }
        const char* env = std::getenv(m_env);
        if (env && *env) {
            AString text(env);
            if (validKeyText(text, m_length)) {
                out.swap(text);
                return true;
            }
            kenc::Wipe(&text[0], text.size());
            if (log)
                VadUvazo(1, "*Error: encryption, %s is not %s hexadecimal characters\n", m_env,
                         lengthText());
            kenc::SetStatus(kEncBadKeyText);
            return false;
        }
        if (log)
            VadUvazo(1, "*Error: encryption, %s not configured (set %s)\n", m_what, m_env);
        kenc::SetStatus(kEncNoKey);
        return false;
    }

private:
    const char* lengthText() const { return m_length == 64 ? "64" : "32, 48 or 64"; }

    void wipeLocked()
    {
        if (!m_scrambled.empty())
            kenc::Wipe(m_scrambled.data(), m_scrambled.size() * sizeof(short));
        m_scrambled.clear();
    }

    const char* m_env;
    const char* m_what;
    size_t m_length;
    mutable std::mutex m_lock;
    std::vector<short> m_scrambled;
};

KeySetting& defaultKey()
{
    static KeySetting* s = new KeySetting("KESTROCOM_DEFAULT_KEY", "default encryption key");
    return *s;
}

KeySetting& launchKey()
{
    static KeySetting* s = new KeySetting("KESTROCOM_LAUNCH_KEY", "launch-password key");
    return *s;
}

KeySetting& jobUserOuterKey()
{
    static KeySetting* s = new KeySetting("KESTROCOM_JOBUSER_OUTER_KEY", "job-submission user outer key", 64);
    return *s;
}

KeySetting& jobUserSalt()
{
    static KeySetting* s = new KeySetting("KESTROCOM_JOBUSER_SALT", "job-submission user salt", 64);
    return *s;
}

}  // namespace

namespace KestroCOM {

bool SetJobUserOuterKey(AString const& keyText) { return jobUserOuterKey().Set(keyText); }
bool GetJobUserOuterKey(AString& keyText) { return jobUserOuterKey().Get(keyText, true); }
bool SetJobUserSalt(AString const& saltText) { return jobUserSalt().Set(saltText); }
bool GetJobUserSalt(AString& saltText) { return jobUserSalt().Get(saltText, true); }

bool SetDefaultEncryptionKey(AString const& keyText) { return defaultKey().Set(keyText); }
bool GetDefaultEncryptionKey(AString& keyText) { return defaultKey().Get(keyText, true); }
bool IsDefaultEncryptionKeyConfigured()
{
    AString k;
    bool ok = defaultKey().Get(k, false);
    kenc::Wipe(&k[0], k.size());
    return ok;
}

bool SetLaunchPasswordKey(AString const& keyText) { return launchKey().Set(keyText); }
bool GetLaunchPasswordKey(AString& keyText) { return launchKey().Get(keyText, true); }
bool IsLaunchPasswordKeyConfigured()
{
    AString k;
    bool ok = launchKey().Get(k, false);
    kenc::Wipe(&k[0], k.size());
    return ok;
}

KestroLaunchKeySetting::operator AString() const
{
    AString k;
    if (!GetLaunchPasswordKey(k))
        k.clear();
    return k;
}

const KestroLaunchKeySetting key_1_1;

}  // namespace KestroCOM

// ---- classes ------------------------------------------------------------

int CPBKDFKeyGenerator::GetAESKeyLength(AESKeyLength const& length) const
{
    switch (int(length)) {
    case AES128:
        return 16;
    case AES192:
        return 24;
    default:
        return 32;
    }
}

int CPBKDFKeyGenerator::DeriveKey(AString& key, AString const& password, AString const& salt,
                                  int iterations, AESKeyLength length) const
{
    if (iterations < 1) {
        kenc::SetStatus(kEncBadInput);
        return 0;
    }
    kenc::SecretBytes derived{static_cast<size_t>(GetAESKeyLength(length))};
    const KcCryptoPrimitives* p = kenc::Primitives();
    if (!p || p->pbkdf2Sha1(reinterpret_cast<const unsigned char*>(password.data()), password.size(),
                            reinterpret_cast<const unsigned char*>(salt.data()), salt.size(), unsigned(iterations),
                            derived.data(), derived.size()) != 0) {
        kenc::SetStatus(kEncUnavailable);
        return 0;
    }
    key.assign(reinterpret_cast<const char*>(derived.data()), derived.size());
    kenc::SetStatus(kEncOk);
    return 1;
}

int CAutoSeededRandomStringGenerator::GetRandomString(AString& out, int n) const
{
    out.clear();
    if (n < 0)
        return 0;
    if (n == 0)
        return 1;
    kenc::SecretBytes bytes{static_cast<size_t>(n)};
    const KcCryptoPrimitives* p = kenc::Primitives();
    if (!p || p->randomBytes(bytes.data(), bytes.size()) != 0) {
        kenc::SetStatus(kEncUnavailable);
        return 0;
    }
    out.resize(size_t(n));
    for (int i = 0; i < n; ++i) {
        unsigned b = bytes[i];
        out[i] = char(b >= 128 ? 256 - b : b);
    }
    return 1;
}
