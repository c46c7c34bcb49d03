/*
 * String helpers over std::string: assign and serialise copy bytes as they are and ignore the
 * encoding argument, printf-style formatting, ordinal and case-folded comparison, wildcard
 * matching with '*' and '?', whole-text integer parsing, substrings, trimming, case changes and
 * tokenizing. Case folding goes byte by byte through std::tolower, so only single-byte letters
 * fold.
 */
#include "cxcore/AString.h"

#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

AString& AString::assign(i18n::TEncoding, const char* bytes, unsigned long n)
{
    // A null pointer gives an empty string whatever n says.
    if (!bytes)
        n = 0;
    std::string::assign(bytes ? bytes : "", n);
    return *this;
}

std::string AString::Serialize(i18n::TEncoding) const
{
    return *this;
}

AString& AString::FormatV(const char* fmt, va_list ap)
{
    if (!fmt) {
        clear();
        return *this;
    }
    // Formats into a 256-byte stack buffer first, using a copy of ap because vsnprintf consumes
    // it. Only when the result does not fit does it allocate n+1 bytes and format again with ap.
    // For a 300-character result, the first call returns 300, which is not below 256, so the
    // buffer gets 301 bytes and the resize drops the terminator.
    char small[256];
    va_list copy;
    va_copy(copy, ap);
    int n = std::vsnprintf(small, sizeof small, fmt, copy);
    va_end(copy);
    // A negative return is a formatting failure, and the string becomes empty.
    if (n < 0) {
        clear();
        return *this;
    }
    if (static_cast<size_t>(n) < sizeof small) {
        std::string::assign(small, static_cast<size_t>(n));
        return *this;
    }
    std::string buf(static_cast<size_t>(n) + 1, '\0');
    std::vsnprintf(&buf[0], buf.size(), fmt, ap);
    buf.resize(static_cast<size_t>(n));
    std::string::operator=(std::move(buf));
    return *this;
}

AString& AString::Format(const char* fmt, ...)
{
    va_list ap;
    va_start(ap, fmt);
    FormatV(fmt, ap);
    va_end(ap);
    return *this;
}

AString AString::Formatted(const char* fmt, ...)
{
    AString s;
    va_list ap;
    va_start(ap, fmt);
    s.FormatV(fmt, ap);
    va_end(ap);
    return s;
}

int AString::Compare(const std::string& other) const
{
    int c = std::string::compare(other);
    // Reduces whatever magnitude std::string::compare returns to -1, 0 or 1.
    return c < 0 ? -1 : (c > 0 ? 1 : 0);
}

static int foldCompare(const std::string& a, const std::string& b)
{
    size_t n = a.size() < b.size() ? a.size() : b.size();
    for (size_t i = 0; i < n; ++i) {
        int ca = std::tolower(static_cast<unsigned char>(a[i]));
        int cb = std::tolower(static_cast<unsigned char>(b[i]));
        if (ca != cb)
            return ca < cb ? -1 : 1;
    }
    // When one string is a folded prefix of the other, the shorter sorts first, so "ab" comes
    // before "ABC".
    return a.size() == b.size() ? 0 : (a.size() < b.size() ? -1 : 1);
}

int AString::CompareNoCase(const std::string& other) const
{
    return foldCompare(*this, other);
}

bool NoCaseLess::operator()(const std::string& a, const std::string& b) const
{
    return foldCompare(a, b) < 0;
}

static bool wildMatch(const std::string& s, const std::string& p, bool fold)
{
    auto eq = [fold](char a, char b) {
        if (!fold)
            return a == b;
        return std::tolower(static_cast<unsigned char>(a)) == std::tolower(static_cast<unsigned char>(b));
    };
    // Iterative matcher with back-tracking to the last star: linear in practice,
    // never recursive, so hostile patterns cannot blow the stack.
    size_t si = 0, pi = 0, star = std::string::npos, mark = 0;
    // star holds the last '*' seen and mark the subject position it has swallowed up to. On a
    // mismatch the star takes one more character and matching resumes after it. Tracing "abc"
    // against "a*c": 'a' matches; '*' sets star=1 and mark=1; 'b' does not match 'c', so si
    // becomes 2; 'c' matches and the pattern is used up.
    while (si < s.size()) {
        if (pi < p.size() && (p[pi] == '?' || (p[pi] != '*' && eq(p[pi], s[si])))) {
            ++si;
            ++pi;
        } else if (pi < p.size() && p[pi] == '*') {
            star = pi++;
            mark = si;
        } else if (star != std::string::npos) {
            pi = star + 1;
            si = ++mark;
        } else {
            return false;
        }
    }
    // Trailing stars match the empty rest, so "ab" matches "ab**".
    while (pi < p.size() && p[pi] == '*')
        ++pi;
    return pi == p.size();
}

bool AString::Match(const std::string& pattern) const
{
    return wildMatch(*this, pattern, false);
}

bool AString::MatchNoCase(const std::string& pattern) const
{
    return wildMatch(*this, pattern, true);
}

bool AString::IsNumber(long& value, int base) const
{
    AString t(*this);
    t.Trim();
    if (t.empty())
        return false;
    const char* b = t.c_str();
    char* end = nullptr;
    errno = 0;
    // Succeeds only when strtol consumes the whole trimmed text without setting errno, for example
    // ERANGE on overflow. " 42 " parses to 42, while "42x" and "" fail.
    long v = std::strtol(b, &end, base);
    if (errno != 0 || end == b || *end != '\0')
        return false;
    // strtol accepts leading blanks after the sign check; refuse "+ 5"-like forms
    // and a bare sign.
    if (!std::isxdigit(static_cast<unsigned char>(b[b[0] == '-' || b[0] == '+' ? 1 : 0])))
        return false;
    // value is written only on success and stays untouched on any failure.
    value = v;
    return true;
}

AString AString::Mid(size_t start, size_t count) const
{
    // A start at or past the end gives an empty string rather than letting substr throw. A count
    // past the end is clamped by substr.
    if (start >= size())
        return AString();
    return AString(substr(start, count));
}

AString AString::Left(size_t count) const
{
    return AString(substr(0, count));
}

AString AString::Right(size_t count) const
{
    // A count at least the length returns the whole string.
    if (count >= size())
        return *this;
    return AString(substr(size() - count));
}

static bool isBlank(char c)
{
    return c == ' ' || c == '\t' || c == '\r' || c == '\n' || c == '\v' || c == '\f';
}

AString& AString::TrimLeft()
{
    size_t i = 0;
    while (i < size() && isBlank((*this)[i]))
        ++i;
    erase(0, i);
    return *this;
}

AString& AString::TrimRight()
{
    size_t n = size();
    while (n > 0 && isBlank((*this)[n - 1]))
        --n;
    resize(n);
    return *this;
}

AString& AString::Trim()
{
    TrimRight();
    return TrimLeft();
}

AString& AString::MakeUpper()
{
    for (auto& c : *this)
        c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    return *this;
}

AString& AString::MakeLower()
{
    for (auto& c : *this)
        c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return *this;
}

void AString::TokenizeString(const std::string& delimiters, std::vector<AString>& tokens) const
{
    size_t i = 0;
    while (i < size()) {
        // Runs of delimiters act as one separator, and leading or trailing delimiters make no
        // empty tokens, so "a,,b," split on "," gives "a" and "b". Tokens are appended after
        // whatever the vector already holds.
        size_t start = find_first_not_of(delimiters, i);
        if (start == npos)
            break;
        size_t end = find_first_of(delimiters, start);
        if (end == npos)
            end = size();
        tokens.emplace_back(substr(start, end - start));
        i = end;
    }
}

std::vector<AString> AString::Tokenize(const std::string& delimiters) const
{
    std::vector<AString> out;
    TokenizeString(delimiters, out);
    return out;
}

bool AString::StartsWith(const std::string& prefix) const
{
    // An empty prefix always matches, and so does an empty suffix in EndsWith.
    return size() >= prefix.size() && compare(0, prefix.size(), prefix) == 0;
}

bool AString::EndsWith(const std::string& suffix) const
{
    return size() >= suffix.size() && compare(size() - suffix.size(), suffix.size(), suffix) == 0;
}

namespace io {
bool GByteOrder = false;
}

AString i18n::MakeNumberString(int value) { return std::to_string(value); }
