#pragma once
// Narrow text of the whole system. Always holds UTF-8 (or plain bytes that
// came from a peer); the class adds the operations callers expect on top of
// std::string and nothing else, so it converts freely to and from it.
#include <cstdarg>
#include <string>
#include <vector>

namespace i18n {
// Encodings of AString::Serialize / assign. Both are the text's own bytes:
// AString holds UTF-8, so encoding 1 (UTF-8) and encoding 0 (byte text) give
// the same bytes; nothing is transcoded, invalid sequences pass unchanged.
enum TEncoding { kByteText = 0, kUTF8 = 1 };
}

class AString : public std::string {
public:
    AString() = default;
    AString(const char* s) : std::string(s ? s : "") {}
    AString(const char* s, size_t n) : std::string(s, n) {}
    AString(const std::string& s) : std::string(s) {}
    AString(std::string&& s) : std::string(std::move(s)) {}
    AString(size_t n, char c) : std::string(n, c) {}

    using std::string::assign;
    // Takes `n` bytes of `bytes` in the given encoding (see i18n::TEncoding).
    AString& assign(i18n::TEncoding enc, const char* bytes, unsigned long n);
    // The bytes of the text in the given encoding; no terminating NUL.
    std::string Serialize(i18n::TEncoding enc = i18n::kUTF8) const;

    // printf-style formatting; replaces the content. Returns *this.
    AString& Format(const char* fmt, ...) __attribute__((format(printf, 2, 3)));
    AString& FormatV(const char* fmt, va_list ap);
    static AString Formatted(const char* fmt, ...) __attribute__((format(printf, 1, 2)));

    int Compare(const std::string& other) const;        // <0, 0, >0
    int CompareNoCase(const std::string& other) const;  // ASCII case folded
    // Wildcards: '*' any run, '?' one byte.
    bool Match(const std::string& pattern) const;
    bool MatchNoCase(const std::string& pattern) const;

    // Whole decimal (or `base`) number with optional sign and surrounding
    // blanks; false for anything else, including overflow.
    bool IsNumber(long& value, int base = 10) const;
    bool IsNumber() const { long v; return IsNumber(v); }

    AString Mid(size_t start, size_t count = npos) const;
    AString Left(size_t count) const;
    AString Right(size_t count) const;
    AString& Trim();       // blanks, tabs, CR, LF at both ends
    AString& TrimLeft();
    AString& TrimRight();
    AString& MakeUpper();  // ASCII only
    AString& MakeLower();
    // Splits at any byte of `delimiters`; empty tokens are dropped.
    void TokenizeString(const std::string& delimiters, std::vector<AString>& tokens) const;
    std::vector<AString> Tokenize(const std::string& delimiters) const;
    bool StartsWith(const std::string& prefix) const;
    bool EndsWith(const std::string& suffix) const;
};

namespace io {
// Byte order of 16-bit text units (a text widened to one unit per
// character, as the encryption helpers digest and encrypt it): clear means
// little-endian, set means byte-swapped. A process-wide setting, false
// unless the program sets it before such texts are made or read.
extern bool GByteOrder;
}

// Strict weak order ignoring ASCII case, for maps keyed by text.
struct NoCaseLess {
    bool operator()(const std::string& a, const std::string& b) const;
};

namespace i18n {
// Decimal text of `value`, with a leading minus when negative.
AString MakeNumberString(int value);
}
