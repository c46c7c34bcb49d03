// Hexadecimal and base64 codecs, MD5 digests and the per-thread status.
#include <climits>
#include <cstring>
#include <string>

#include "EncryptionInternal.h"
#include "EncryptionPrimitives.h"
#include "cxcore/Assert.h"

namespace {
thread_local EncryptionStatus t_status = kEncOk;

const char kHexDigits[] = "0123456789abcdef";
const char kB64Alphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

int hexValue(unsigned char c)
{
    if (c >= '0' && c <= '9')
        return c - '0';
    if (c >= 'a' && c <= 'f')
        return c - 'a' + 10;
    if (c >= 'A' && c <= 'F')
        return c - 'A' + 10;
    return -1;
}

int b64Value(unsigned char c)
{
    if (c >= 'A' && c <= 'Z')
        return c - 'A';
    if (c >= 'a' && c <= 'z')
        return c - 'a' + 26;
    if (c >= '0' && c <= '9')
        return c - '0' + 52;
    if (c == '+')
        return 62;
    if (c == '/')
        return 63;
    return -1;
}

bool isSpace(unsigned char c)
{
    return c == ' ' || c == '\t' || c == '\r' || c == '\n' || c == '\f' || c == '\v';
}

// The significant characters' values (padding and white space dropped), or
// false when the text is no base64.
bool b64Values(AString const& text, std::string& values)
{
    values.clear();
    values.reserve(text.size());
    size_t pad = 0;
    for (unsigned char c : text) {
        if (isSpace(c))
            continue;
        if (c == '=') {
            ++pad;
            continue;
        }
        int v = b64Value(c);
        if (v < 0 || pad > 0)  // foreign character, or data after padding
            return false;
        values.push_back(char(v));
    }
    size_t rem = values.size() % 4;
    if (rem == 1)
        return false;  // six bits make no byte
    if (pad > 0 && (pad > 2 || rem == 0 || rem + pad != 4))
        return false;
    return true;
}
}  // namespace

EncryptionStatus GetLastEncryptionStatus() { return t_status; }

namespace kenc {
void SetStatus(EncryptionStatus status) { t_status = status; }

void Wipe(void* p, size_t n)
{
    volatile unsigned char* v = static_cast<volatile unsigned char*>(p);
    while (n--)
        *v++ = 0;
}
}  // namespace kenc

AString bin2hex(unsigned int n, unsigned char const* bytes)
{
    AString out;
    if (!bytes)
        return out;
    out.resize(size_t(n) * 2);
    for (unsigned int i = 0; i < n; ++i) {
        out[2 * i] = kHexDigits[bytes[i] >> 4];
        out[2 * i + 1] = kHexDigits[bytes[i] & 0x0f];
    }
    return out;
}

int hex2bin(AString const& text, unsigned int max, unsigned char* out)
{
    if (text.size() % 2 != 0)
        return 0;
    size_t pairs = text.size() / 2;
    if (pairs > size_t(INT_MAX))
        return 0;
    if (!out)
        return int(pairs);
    size_t n = pairs < max ? pairs : max;
    for (size_t i = 0; i < n; ++i)
        out[i] = (unsigned char)(kenc::HexNibble(text[2 * i]) << 4 | kenc::HexNibble(text[2 * i + 1]));
    return int(n);
}

AString base64_encode(unsigned int n, unsigned char const* bytes)
{
    return base64_encode(n, bytes, 0);
}

AString base64_encode(unsigned int n, unsigned char const* bytes, unsigned int lineLength)
{
    AString out;
    if (n == 0)
        return out;
    if (!bytes) {
        KES_ASSERT_IMPL("data");
        return out;
    }
    size_t chars = (size_t(n) + 2) / 3 * 4;
    out.reserve(chars + (lineLength ? chars / lineLength : 0));
    size_t col = 0;
    auto put = [&](char c) {
        out.push_back(c);
        if (lineLength && ++col == lineLength) {
            out.push_back('\n');
            col = 0;
        }
    };
    for (size_t i = 0; i < n; i += 3) {
        unsigned v = unsigned(bytes[i]) << 16;
        size_t left = n - i;
        if (left > 1)
            v |= unsigned(bytes[i + 1]) << 8;
        if (left > 2)
            v |= bytes[i + 2];
        put(kB64Alphabet[(v >> 18) & 63]);
        put(kB64Alphabet[(v >> 12) & 63]);
        put(left > 1 ? kB64Alphabet[(v >> 6) & 63] : '=');
        put(left > 2 ? kB64Alphabet[v & 63] : '=');
    }
    return out;
}

int base64_decode(AString const& text, unsigned int max, unsigned char* out)
{
    if (!out) {
        size_t significant = 0;
        for (unsigned char c : text)
            if (c != '=' && !isSpace(c))
                ++significant;
        const size_t rem = significant % 4;
        const size_t total = significant / 4 * 3 + (rem == 3 ? 2 : rem ? 1 : 0);
        return total > size_t(INT_MAX) ? INT_MAX : int(total);
    }
    // Groups of four characters, white space skipped, "=" and characters
    // outside the alphabet worth 0; a group cut short is completed with zero
    // bits. Only bytes below `max` are written.
    size_t written = 0;
    unsigned v = 0;
    int inGroup = 0;
    auto flush = [&] {
        const unsigned char b[3] = {(unsigned char)(v >> 16), (unsigned char)(v >> 8), (unsigned char)v};
        for (size_t k = 0; k < 3 && written < max; ++k)
            out[written++] = b[k];
        v = 0;
        inGroup = 0;
    };
    for (unsigned char c : text) {
        if (written >= max)
            break;
        if (isSpace(c))
            continue;
        const int value = b64Value(c);
        v = v << 6 | unsigned(value < 0 ? 0 : value);
        if (++inGroup == 4)
            flush();
    }
    if (inGroup > 0 && written < max) {
        v <<= 6 * (4 - inGroup);
        flush();
    }
    return 0;
}

namespace kenc {

int HexNibble(unsigned char c)
{
    const int v = hexValue(c);
    return v < 0 ? 0 : v;
}

bool IsHexText(AString const& text)
{
    for (unsigned char c : text)
        if (hexValue(c) < 0)
            return false;
    return true;
}

int Base64DecodeStrict(AString const& text, unsigned int max, unsigned char* out)
{
    std::string values;
    if (!b64Values(text, values))
        return -1;
    size_t groups = values.size() / 4, rem = values.size() % 4;
    size_t total = groups * 3 + (rem ? rem - 1 : 0);
    if (total > size_t(INT_MAX))
        return -1;
    if (!out)
        return int(total);
    size_t written = 0;
    for (size_t i = 0; i < values.size() && written < max; i += 4) {
        size_t have = values.size() - i < 4 ? values.size() - i : 4;
        unsigned v = 0;
        for (size_t k = 0; k < 4; ++k)
            v = v << 6 | (k < have ? unsigned((unsigned char)values[i + k]) : 0u);
        unsigned char b[3] = {(unsigned char)(v >> 16), (unsigned char)(v >> 8), (unsigned char)v};
        for (size_t k = 0; k < have - 1 && written < max; ++k)
            out[written++] = b[k];
    }
    Wipe(&values[0], values.size());
    return int(written);
}

}  // namespace kenc

AString md5sum(unsigned int n, unsigned char const* bytes)
{
    unsigned char digest[16];
    const KcCryptoPrimitives* p = kenc::Primitives();
    if (!p || p->md5(bytes, bytes ? n : 0, digest) != 0) {
        kenc::SetStatus(kEncUnavailable);
        return AString();
    }
    return bin2hex(sizeof digest, digest);
}

AString md5sum(AString const& text)
{
    bool swapped = kenc::UnitsSwapped();
    std::string units(text.size() * 2, '\0');
    for (size_t i = 0; i < text.size(); ++i)
        units[2 * i + (swapped ? 1 : 0)] = text[i];
    AString digest = md5sum((unsigned int)units.size(), (unsigned char const*)units.data());
    kenc::Wipe(&units[0], units.size());
    return digest;
}
