/*
 * Escapes text for XML, undoes that escaping, checks UTF-8 and makes arbitrary strings into XML
 * names. Escaping and restoring share one entity table, so RestoreXMLSpecificChars undoes exactly
 * what ReplaceXMLSpecificChars writes and copies any other entity unchanged. DecodeUtf8 is the
 * single decoder behind both the UTF-8 check and the name builder. IsSafeXMLName holds only when
 * MakeXMLName would change nothing.
 */
#include "cxcore/XMLUtil.h"

#include <cstring>

namespace {

// These are the UTF-8 bytes of U+FFFD.
const char kReplacementChar[] = "\xEF\xBF\xBD";  // U+FFFD

struct Entity {
    char c;
    const char* text;
};
// Tab, newline and carriage return are written as numeric references, so XML attribute value
// normalization does not turn them into spaces.
const Entity kEntities[] = {
    {'&', "&amp;"}, {'<', "&lt;"}, {'>', "&gt;"}, {'"', "&quot;"}, {'\'', "&apos;"},
    {'\t', "&#9;"}, {'\n', "&#10;"}, {'\r', "&#13;"},
};

// Length of the well-formed UTF-8 sequence at `p` (1 to 4) with its code
// point, or 0 for an invalid byte.
size_t DecodeUtf8(const unsigned char* p, size_t n, unsigned& cp)
{
    const unsigned c = p[0];
    if (c < 0x80) {
        cp = c;
        return 1;
    }
    size_t len;
    unsigned min;
    // The lead byte fixes the length, and min is the smallest code point that length may carry. An
    // overlong form such as C0 80 decodes to 0, which is below 0x80 and is refused.
    if ((c & 0xE0) == 0xC0) {
        len = 2, cp = c & 0x1F, min = 0x80;
    } else if ((c & 0xF0) == 0xE0) {
        len = 3, cp = c & 0x0F, min = 0x800;
    } else if ((c & 0xF8) == 0xF0) {
        len = 4, cp = c & 0x07, min = 0x10000;
    } else {
        return 0;
    }
    // A sequence cut off by the end of the buffer is invalid.
    if (n < len)
        return 0;
    for (size_t i = 1; i < len; ++i) {
        if ((p[i] & 0xC0) != 0x80)
            return 0;
        cp = (cp << 6) | (p[i] & 0x3F);
    }
    // Code points above U+10FFFF and UTF-16 surrogates are refused as well.
    if (cp < min || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF))
        return 0;
    return len;
}

bool IsNameStart(unsigned cp)
{
    // Accepts ASCII letters, '_' and ':', Latin-1 letters from U+00C0 to U+00FF except U+00D7 and
    // U+00F7, and the range U+4E00 to U+9FA5.
    return (cp >= 'A' && cp <= 'Z') || (cp >= 'a' && cp <= 'z') || cp == '_' || cp == ':' ||
           (cp >= 0xC0 && cp <= 0xFF && cp != 0xD7 && cp != 0xF7) || (cp >= 0x4E00 && cp <= 0x9FA5);
}

bool IsNameChar(unsigned cp)
{
    return IsNameStart(cp) || (cp >= '0' && cp <= '9') || cp == '-' || cp == '.' || cp == 0xB7;
}

}  // namespace

namespace XMLUtil {

AString ReplaceXMLSpecificChars(const AString& text)
{
    AString out;
    out.reserve(text.size());
    const unsigned char* p = reinterpret_cast<const unsigned char*>(text.data());
    const size_t n = text.size();
    for (size_t i = 0; i < n; ++i) {
        const unsigned char c = p[i];
        const Entity* e = nullptr;
        // Entity characters are distinct, so at most one entry matches.
        for (const Entity& cand : kEntities)
            if (cand.c == static_cast<char>(c))
                e = &cand;
        if (e) {
            out += e->text;
        } else if (c < 0x20) {
            out += kReplacementChar;
        } else if (c == 0xEF && i + 2 < n && p[i + 1] == 0xBF && (p[i + 2] == 0xBE || p[i + 2] == 0xBF)) {
            out += kReplacementChar;
            i += 2;
        } else {
            out += static_cast<char>(c);
        }
    }
    return out;
}

AString RestoreXMLSpecificChars(const AString& text)
{
    AString out;
    out.reserve(text.size());
    for (size_t i = 0; i < text.size();) {
        const Entity* hit = nullptr;
        // Only a '&' starts a table lookup. References the table lacks, such as "&#x41;", are
        // copied as they stand.
        if (text[i] == '&')
            for (const Entity& e : kEntities)
                if (text.compare(i, std::strlen(e.text), e.text) == 0)
                    hit = &e;
        if (hit) {
            out += hit->c;
            i += std::strlen(hit->text);
        } else {
            out += text[i++];
        }
    }
    return out;
}

bool IsValidUTF8(const AString& text)
{
    const unsigned char* p = reinterpret_cast<const unsigned char*>(text.data());
    unsigned cp = 0;
    // len is set in the loop condition before the increment uses it, so each step moves past one
    // whole sequence.
    for (size_t i = 0, len = 0; i < text.size(); i += len)
        if ((len = DecodeUtf8(p + i, text.size() - i, cp)) == 0)
            return false;
    return true;
}

bool IsSafeXMLName(const AString& name)
{
    return !name.empty() && MakeXMLName(name) == name;
}

AString MakeXMLName(const AString& name)
{
    // An empty name still yields a valid one-character name.
    if (name.empty())
        return "_";
    AString out;
    const unsigned char* p = reinterpret_cast<const unsigned char*>(name.data());
    const size_t n = name.size();
    for (size_t i = 0; i < n;) {
        unsigned cp = 0;
        size_t len = DecodeUtf8(p + i, n - i, cp);
        // out is empty only on the first step, because every step appends something. Only the
        // first character must be a name start. Example: "1a" gives "_" for the '1', then "a" is
        // kept, giving "_a".
        const bool ok = len != 0 && (out.empty() ? IsNameStart(cp) : IsNameChar(cp));
        // An invalid byte is consumed alone. That byte, or a valid character that is refused,
        // becomes a single '_'.
        if (len == 0)
            len = 1;
        if (ok)
            out.append(name, i, len);
        else
            out += '_';
        i += len;
    }
    return out;
}

}  // namespace XMLUtil
