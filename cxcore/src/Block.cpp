/*
 * Converts a tree of named values, functions and nested blocks to and from a brace-delimited text
 * form. CValue holds one tagged value. CBlock_item is a named value, a function call with value
 * arguments, or a heap-held nested CBlock. CBlock is a named list of items. Writer emits either
 * the compact form (Pack) or the indented multi-line form (ToText), and BlockParser reads both
 * back; only the multi-line reader accepts '#' comments. Deep blocks are written, copied, compared
 * and destroyed with explicit work stacks, and each parse is capped at an item count taken from
 * KESTRO_BLOCK_MAX_ITEMS, SetMaxTextItems or the input length.
 */
#include "cxcore/Block.h"
#include "cxcore/Log.h"
#include "cxcore/Token.h"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdlib>

#include <charconv>
#include <cmath>
#include <cstring>
#include <limits>

namespace io {

// ---------------------------------------------------------------- doubles

namespace {
// These are the two NaN bit patterns written as plain "nan" and "-nan". Any other NaN is written
// as "nan:" followed by its 16 hex digits so that its exact bits survive a round trip.
constexpr uint64_t kQuietNaN = 0x7ff8000000000000ULL;
constexpr uint64_t kNegQuietNaN = 0xfff8000000000000ULL;

// Bits and FromBits reinterpret the 8 bytes through memcpy, so a value and its bit pattern convert
// losslessly in both directions.
uint64_t Bits(double d)
{
    uint64_t u;
    std::memcpy(&u, &d, sizeof u);
    return u;
}
double FromBits(uint64_t u)
{
    double d;
    std::memcpy(&d, &u, sizeof d);
    return d;
}
// Compares bit patterns: a NaN equals a NaN with the same bits, while 0.0 and -0.0 differ.
bool SameDouble(double a, double b) { return Bits(a) == Bits(b); }
bool SameDoubles(const std::vector<double>& a, const std::vector<double>& b)
{
    if (a.size() != b.size())
        return false;
    for (size_t i = 0; i < a.size(); ++i)
        if (!SameDouble(a[i], b[i]))
            return false;
    return true;
}
// Accepts both letter cases; any other character gives -1.
int HexVal(char c)
{
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}
}  // namespace

// Writes infinities and NaNs as words and finite values as the shortest to_chars text, so
// ParseDouble restores the same bits.
AString FormatDouble(double d, bool scientific)
{
    if (std::isnan(d)) {
        uint64_t b = Bits(d);
        if (b == kQuietNaN)
            return "nan";
        if (b == kNegQuietNaN)
            return "-nan";
        char buf[32];
        // Four characters of "nan:" plus 16 digits make exactly the 20 characters that
        // ParseDouble's "nan:" branch demands.
        std::snprintf(buf, sizeof buf, "nan:%016llx", static_cast<unsigned long long>(b));
        return buf;
    }
    if (std::isinf(d))
        return d < 0 ? "-inf" : "inf";
    char buf[64];
    // Shortest text that reads back to the same bits.
    auto r = std::to_chars(buf, buf + sizeof buf, d,
                           scientific ? std::chars_format::scientific : std::chars_format::general);
    AString s(buf, static_cast<size_t>(r.ptr - buf));
    // For example, 2.0 gives "2" from to_chars and becomes "2.0", so it reads back as a double and
    // not as Int 2; "1e+20" already contains 'e' and is kept as it is.
    if (s.find_first_of(".e") == AString::npos)
        s += ".0";  // keeps it apart from an integer
    return s;
}

// Reads exactly n characters, which need no terminating NUL; out is written only on success.
bool ParseDouble(const char* s, size_t n, double& out)
{
    if (n == 0)
        return false;
    std::string w(s, n);
    if (w == "nan") { out = FromBits(kQuietNaN); return true; }
    if (w == "-nan") { out = FromBits(kNegQuietNaN); return true; }
    if (w == "inf") { out = std::numeric_limits<double>::infinity(); return true; }
    if (w == "-inf") { out = -std::numeric_limits<double>::infinity(); return true; }
    // The "nan:" form must be exactly 4 + 16 characters, and every one of the 16 must be a hex
    // digit.
    if (w.size() == 20 && w.compare(0, 4, "nan:") == 0) {
        uint64_t b = 0;
        for (size_t i = 4; i < 20; ++i) {
            int h = HexVal(w[i]);
            if (h < 0)
                return false;
            b = (b << 4) | static_cast<uint64_t>(h);
        }
        double d = FromBits(b);
        // A pattern that is not a NaN is rejected, so this spelling never yields an ordinary
        // number.
        if (!std::isnan(d))
            return false;
        out = d;
        return true;
    }
    // This pre-screen lets only digits, '.', 'e', 'E', '+' and '-' reach from_chars. Spellings
    // such as "infinity" or "NAN" therefore fail, and the four exact words above are the only way
    // to get special values.
    bool digit = false;
    for (char c : w) {
        if (c >= '0' && c <= '9')
            digit = true;
        else if (c != '.' && c != 'e' && c != 'E' && c != '+' && c != '-')
            return false;
    }
    // Rejects a leading '+', e.g. "+1.5", and texts with no digit at all, such as "-" or ".".
    if (!digit || w[0] == '+')
        return false;
    double d = 0;
    auto r = std::from_chars(w.data(), w.data() + w.size(), d, std::chars_format::general);
    // The whole text must be consumed: "1.5.2" stops after "1.5" and fails. An out-of-range value
    // reports an error and also fails.
    if (r.ec != std::errc() || r.ptr != w.data() + w.size())
        return false;
    out = d;
    return true;
}

// Returns "?" for a value outside the listed enumerators.
const char* ValueKindName(EValueKind kind)
{
    switch (kind) {
    case EValueKind::kNone: return "none";
    case EValueKind::kText: return "text";
    case EValueKind::kBool: return "bool";
    case EValueKind::kInt: return "int";
    case EValueKind::kUnsigned: return "unsigned";
    case EValueKind::kDouble: return "double";
    case EValueKind::kUnitValue: return "unit value";
    case EValueKind::kTextVec: return "text vector";
    case EValueKind::kNumberVec: return "number vector";
    }
    return "?";
}

// ---------------------------------------------------------------- writing

namespace detail {

// A bare name starts with a letter or '_' and continues with letters, digits, '_', '.', ':' or
// '-', e.g. "a.b:c-1". Anything else, including an empty name, must be quoted.
bool IsBareName(const AString& s)
{
    if (s.empty())
        return false;
    unsigned char c0 = static_cast<unsigned char>(s[0]);
    if (!(std::isalpha(c0) || c0 == '_'))
        return false;
    for (unsigned char c : s)
        if (!(std::isalnum(c) || c == '_' || c == '.' || c == ':' || c == '-'))
            return false;
    return true;
}

// Escapes backslash, quote, \n, \t and \r by name. Other control bytes and 0x7f become \xHH with
// uppercase hex, e.g. byte 1 becomes \x01. This is the set BlockParser::String decodes.
AString QuoteText(const AString& s)
{
    static const char* hex = "0123456789ABCDEF";
    AString out;
    out.reserve(s.size() + 2);
    out += '"';
    for (unsigned char c : s) {
        switch (c) {
        case '\\': out += "\\\\"; break;
        case '"': out += "\\\""; break;
        case '\n': out += "\\n"; break;
        case '\t': out += "\\t"; break;
        case '\r': out += "\\r"; break;
        default:
            // Bytes from 0x80 upward are copied unchanged; only ASCII control characters are
            // escaped.
            if (c < 0x20 || c == 0x7f) {
                out += "\\x";
                out += hex[c >> 4];
                out += hex[c & 15];
            } else {
                out += static_cast<char>(c);
            }
        }
    }
    out += '"';
    return out;
}

}  // namespace detail

namespace {

using detail::QuoteText;

// Names are written bare when the rules allow it and quoted otherwise, so a name with a space or
// an empty name still reads back.
AString NameText(const AString& n) { return detail::IsBareName(n) ? n : QuoteText(n); }

// Accumulates text in out. Set scientific and pretty before the first call, because every method
// reads them as it writes.
struct Writer {
    bool scientific = false;
    bool pretty = false;  // multi-line form
    AString out;

    // Writes one value in the form ParseValue reads. For example, Unsigned 7 gives 7u, a unit
    // value 1.5 with "m" gives 1.5@"m", and a text vector gives T["a","b"], with ", " between
    // elements in the pretty form.
    void Value(const CValue& v)
    {
        const char* sep = pretty ? ", " : ",";
        switch (v.Kind()) {
        case EValueKind::kNone: out += "none"; break;
        case EValueKind::kText: out += QuoteText(v.RawText()); break;
        case EValueKind::kBool: out += v.RawBool() ? "true" : "false"; break;
        case EValueKind::kInt: out += std::to_string(v.RawInt()); break;
        case EValueKind::kUnsigned: out += std::to_string(v.RawUnsigned()); out += 'u'; break;
        case EValueKind::kDouble: out += FormatDouble(v.RawDouble(), scientific); break;
        case EValueKind::kUnitValue:
            out += FormatDouble(v.RawDouble(), scientific);
            out += '@';
            out += QuoteText(v.RawText());
            break;
        case EValueKind::kTextVec:
            out += "T[";
            for (size_t i = 0; i < v.RawTexts().size(); ++i) {
                if (i) out += sep;
                out += QuoteText(v.RawTexts()[i]);
            }
            out += ']';
            break;
        case EValueKind::kNumberVec:
            out += "N[";
            for (size_t i = 0; i < v.RawNumbers().size(); ++i) {
                if (i) out += sep;
                out += FormatDouble(v.RawNumbers()[i], scientific);
            }
            out += ']';
            break;
        }
    }

    // Writes name(args), with a named argument as name=value and no spaces in the compact form,
    // e.g. f(a=1,2).
    void Func(const CBlock_func& f)
    {
        out += NameText(f.Name());
        out += '(';
        bool first = true;
        for (const CBlock_item& a : f) {
            if (!first) out += pretty ? ", " : ",";
            first = false;
            if (a.IsNamed()) {
                out += NameText(a.Name());
                out += '=';
            }
            Value(a.Value());
        }
        out += ')';
    }

    void Indent(int level) { out.append(static_cast<size_t>(level) * 4, ' '); }

    // A nested block goes to Block, which indents its own inner lines and ends with a line feed
    // itself; the early return avoids a second line feed.
    void Item(const CBlock_item& it, int level)
    {
        if (pretty)
            Indent(level);
        if (it.IsBlock()) {
            Block(*it.Block(), level);
            return;
        }
        if (it.IsFunc()) {
            Func(*it.Func());
        } else {
            out += NameText(it.Name());
            out += pretty ? " = " : "=";
            Value(it.Value());
        }
        if (pretty)
            out += '\n';
    }

    // In the pretty form the caller has indented; this ends with a line feed.
    // Nested blocks are walked with a stack of our own, not the machine's.
    void Block(const CBlock& root, int level)
    {
        // One block still being written: the block, the index of its next item, and its indent
        // level.
        struct Open {
            const CBlock* b;
            size_t next;
            int level;
        };
        std::vector<Open> open;
        // Writes the name and opening brace and pushes the block. In the pretty form an empty
        // block is closed at once as "name {}" and never pushed; in the compact form it is pushed
        // and the loop closes it as "name{}".
        auto start = [&](const CBlock& b, int lvl) {
            out += NameText(b.Name());
            if (pretty && b.IsEmpty()) {
                out += " {}\n";
                return;
            }
            out += pretty ? " {\n" : "{";
            open.push_back(Open{&b, 0, lvl});
        };
        start(root, level);
        // For block a holding x=1 and y=2, the pretty form gives "a {", then "    x = 1" and "
        // y = 2" at level 1, then "}", each ending in a line feed; the compact form gives a{x=1
        // y=2}.
        while (!open.empty()) {
            Open& top = open.back();
            if (top.next == top.b->Size()) {
                if (pretty) {
                    Indent(top.level);
                    out += "}\n";
                } else {
                    out += '}';
                }
                open.pop_back();
                continue;
            }
            const CBlock_item& it = top.b->Item(top.next);
            const int lvl = top.level + 1;
            // In the compact form items are separated by a single space, with none before the
            // first item.
            if (!pretty && top.next > 0)
                out += ' ';
            // The index must advance before start, because start may grow open and leave top
            // dangling.
            ++top.next;
            if (it.IsBlock()) {
                if (pretty)
                    Indent(lvl);
                start(*it.Block(), lvl);  // `top` may be invalid from here
                continue;
            }
            Item(it, lvl);
        }
    }
};

}  // namespace

// ---------------------------------------------------------------- reading

class BlockParser {
public:
    // pos is the offset where reading begins. The item cap is at least GetMaxTextItems and grows
    // with the bytes left after pos divided by kTextBytesPerItem. min(pos, n) keeps the
    // subtraction from wrapping when pos lies past the end.
    BlockParser(const char* d, size_t n, size_t pos, bool multiLine)
        : m_d(d), m_n(n), m_pos(pos), m_multi(multiLine),
          m_maxItems(std::max(GetMaxTextItems(), (n - std::min(pos, n)) / kTextBytesPerItem))
    {
    }

    // kBad is returned only after Fail has recorded the reason.
    enum Tok { kEnd, kLBrace, kRBrace, kLBrack, kRBrack, kLParen, kRParen, kEq, kComma, kAt, kString, kWord, kBad };

    size_t Pos() const { return m_pos; }
    const AString& Error() const { return m_err; }

    // Moves m_pos past whitespace and, in multi-line mode, comments, even when text remains.
    bool AtEnd()
    {
        SkipSpace();
        return m_pos >= m_n;
    }

    // Parses one item and accepts it only if it is a block; out is assigned only on success.
    bool ParseBlock(CBlock& out)
    {
        size_t start = m_pos;
        CBlock_item it;
        if (!ParseItem(it, 0))
            return false;
        if (!it.IsBlock()) {
            // Rewinds so that the error offset points at the start of the offending item rather
            // than after it.
            m_pos = start;
            return Fail("a block (name followed by '{') expected");
        }
        out = std::move(*it.Block());
        return true;
    }

    // An item is a name, quoted or bare, followed by '{' and a body, by '=' and a value, or by '('
    // and arguments. Each item, nested or not, counts once toward the item cap.
    bool ParseItem(CBlock_item& out, int depth)
    {
        if (!CountItem())
            return false;
        AString name;
        Tok t = Next(name);
        if (t != kString && t != kWord)
            return Fail(t == kEnd ? "item name expected, found the end" : "item name expected");
        AString dummy;
        Tok op = Next(dummy);
        if (op == kLBrace) {
            // The outermost block of a text is read at depth 1, and each nested level adds one, so
            // a text may hold at most kMaxBlockDepth levels of braces.
            if (depth + 1 > kMaxBlockDepth)
                return Fail("blocks nested deeper than the limit");
            CBlock b(name);
            if (!ParseBody(b, depth + 1))
                return false;
            out = CBlock_item::MakeBlock(std::move(b));
            return true;
        }
        if (op == kEq) {
            CValue v;
            if (!ParseValue(v))
                return false;
            out = CBlock_item::MakeValue(name, v);
            return true;
        }
        if (op == kLParen) {
            CBlock_func f(name);
            if (!ParseArgs(f))
                return false;
            out = CBlock_item::MakeFunc(std::move(f));
            return true;
        }
        return Fail("'{', '=' or '(' expected after a name");
    }

    bool ParseItems(std::vector<CBlock_item>& out)
    {
        while (!AtEnd()) {
            CBlock_item it;
            if (!ParseItem(it, 0))
                return false;
            out.push_back(std::move(it));
        }
        return true;
    }

    // A quoted string is text. The words true, false and none are fixed values; T[ and N[ start
    // vectors; any other word must parse as a number, optionally followed by @ and a quoted unit.
    bool ParseValue(CValue& v)
    {
        AString w;
        Tok t = Next(w);
        if (t == kString) {
            v = CValue::Text(w);
            return true;
        }
        if (t != kWord)
            return Fail("value expected");
        if (w == "true") { v = CValue::Bool(true); return true; }
        if (w == "false") { v = CValue::Bool(false); return true; }
        if (w == "none") { v = CValue(); return true; }
        // A vector mark must be followed at once by '['; a bare T or N alone is an error.
        if (w == "T" || w == "N") {
            AString s;
            if (Next(s) != kLBrack)
                return Fail("'[' expected after a vector mark");
            return w == "T" ? TextVec(v) : NumberVec(v);
        }
        CValue scalar;
        if (!Number(w, scalar))
            return Fail("unknown value");
        // Peeks one token for '@' and restores m_pos when it is anything else, so that the token
        // is read again by the caller.
        size_t save = m_pos;
        AString s;
        if (Next(s) == kAt) {
            // Only a double may carry a unit: 1@"m" fails because 1 reads as Int, while 1.0@"m"
            // succeeds.
            if (scalar.Kind() != EValueKind::kDouble)
                return Fail("a unit follows a double only");
            AString unit;
            if (Next(unit) != kString)
                return Fail("quoted unit expected after '@'");
            v = CValue::UnitValue(scalar.RawDouble(), unit);
            return true;
        }
        m_pos = save;
        v = scalar;
        return true;
    }

    // Only the first failure is kept, with the offset at that moment. Later calls, such as a
    // caller repeating the failure, do not overwrite it, and every call returns false so callers
    // can return it directly.
    bool Fail(const char* what)
    {
        if (m_err.empty())
            m_err = AString::Formatted("offset %zu: %s", m_pos, what);
        return false;
    }

private:
    // Reads items until the closing '}'. Items need no separator, only whatever ends the previous
    // token; reaching the end first fails.
    bool ParseBody(CBlock& b, int depth)
    {
        for (;;) {
            size_t save = m_pos;
            AString s;
            Tok t = Next(s);
            if (t == kRBrace)
                return true;
            if (t == kEnd)
                return Fail("unterminated block");
            m_pos = save;
            CBlock_item it;
            if (!ParseItem(it, depth))
                return false;
            b.m_items.push_back(std::move(it));
        }
    }

    // Arguments are separated by commas. "()" is an empty list, and a trailing comma as in f(1,)
    // fails because ')' is not a value.
    bool ParseArgs(CBlock_func& f)
    {
        AString s;
        size_t save = m_pos;
        if (Next(s) == kRParen)
            return true;
        m_pos = save;
        for (;;) {
            // A name is a string or word followed by '='.
            size_t at = m_pos;
            AString name, eq;
            Tok t1 = Next(name);
            bool named = false;
            // Looks two tokens ahead: a string or word followed by '=' is an argument name, and
            // otherwise m_pos goes back to the start of the argument so it is read as a value.
            if (t1 == kString || t1 == kWord) {
                if (Next(eq) == kEq)
                    named = true;
            }
            // The token was malformed and Fail has already recorded why.
            if (t1 == kBad)
                return false;
            if (!named)
                m_pos = at;
            // Each argument counts toward the item cap just as a block item does.
            if (!CountItem())
                return false;
            CValue v;
            if (!ParseValue(v))
                return false;
            if (named)
                f.AddArg(name, v);
            else
                f.AddArg(v);
            Tok t = Next(s);
            if (t == kRParen)
                return true;
            if (t != kComma)
                return Fail("',' or ')' expected in a function");
        }
    }

    // Reads quoted elements up to ']'. T[] is an empty vector; T["a",] fails because ']' is not
    // quoted text.
    bool TextVec(CValue& v)
    {
        std::vector<AString> out;
        AString s;
        size_t save = m_pos;
        if (Next(s) != kRBrack) {
            m_pos = save;
            for (;;) {
                if (Next(s) != kString)
                    return Fail("quoted text expected in a text vector");
                out.push_back(s);
                Tok t = Next(s);
                if (t == kRBrack)
                    break;
                if (t != kComma)
                    return Fail("',' or ']' expected in a vector");
            }
        }
        v = CValue::TextVec(out);
        return true;
    }

    // Same comma rules as TextVec, but every element must be a bare number word.
    bool NumberVec(CValue& v)
    {
        std::vector<double> out;
        AString s;
        size_t save = m_pos;
        if (Next(s) != kRBrack) {
            m_pos = save;
            for (;;) {
                CValue n;
                double d = 0;
                // Any number form is accepted and converted to double, so "3u" and "3" both give
                // 3.0; quoted text or true fails.
                if (Next(s) != kWord || !Number(s, n) || !n.GetDouble(d))
                    return Fail("number expected in a number vector");
                out.push_back(d);
                Tok t = Next(s);
                if (t == kRBrack)
                    break;
                if (t != kComma)
                    return Fail("',' or ']' expected in a vector");
            }
        }
        v = CValue::NumberVec(out);
        return true;
    }

    static bool AllDigits(const char* p, size_t n)
    {
        if (n == 0)
            return false;
        for (size_t i = 0; i < n; ++i)
            if (p[i] < '0' || p[i] > '9')
                return false;
        return true;
    }

    // Tries the forms in order: digits ending in 'u' give Unsigned, optionally signed digits give
    // Int, and anything else goes to ParseDouble.
    static bool Number(const AString& w, CValue& v)
    {
        const char* p = w.data();
        size_t n = w.size();
        if (n >= 2 && w.back() == 'u' && AllDigits(p, n - 1)) {
            uint64_t u = 0;
            auto r = std::from_chars(p, p + n - 1, u);
            // Overflow, such as 99999999999999999999u, fails here instead of being retried as a
            // double, so ParseValue reports "unknown value".
            if (r.ec != std::errc() || r.ptr != p + n - 1)
                return false;
            v = CValue::Unsigned(u);
            return true;
        }
        // "-0" reads as Int 0; a lone "-" fails both digit tests and then fails in ParseDouble.
        if (AllDigits(p, n) || (n >= 2 && p[0] == '-' && AllDigits(p + 1, n - 1))) {
            int64_t i = 0;
            auto r = std::from_chars(p, p + n, i);
            if (r.ec != std::errc() || r.ptr != p + n)
                return false;
            v = CValue::Int(i);
            return true;
        }
        double d = 0;
        if (!ParseDouble(p, n, d))
            return false;
        v = CValue::Double(d);
        return true;
    }

    // Skips ASCII whitespace and, in multi-line mode, '#' comments up to the line feed, which the
    // whitespace branch then consumes.
    void SkipSpace()
    {
        while (m_pos < m_n) {
            char c = m_d[m_pos];
            if (c == ' ' || c == '\t' || c == '\r' || c == '\n' || c == '\f' || c == '\v') {
                ++m_pos;
            } else if (c == '#' && m_multi) {
                while (m_pos < m_n && m_d[m_pos] != '\n')
                    ++m_pos;
            } else {
                break;
            }
        }
    }

    // Characters that end a bare word. '-', '.', ':', '+' and '_' are not among them, so "1.5e-3"
    // and "-inf" are single words.
    static bool IsDelim(char c)
    {
        switch (c) {
        case '{': case '}': case '[': case ']': case '(': case ')':
        case '=': case ',': case '@': case '"': case '#':
        case ' ': case '\t': case '\r': case '\n': case '\f': case '\v':
            return true;
        }
        unsigned char u = static_cast<unsigned char>(c);
        return u < 0x20 || u == 0x7f;
    }

    // Returns the next token and leaves m_pos just after it. text is filled only for words and
    // strings and is cleared otherwise.
    Tok Next(AString& text)
    {
        text.clear();
        SkipSpace();
        if (m_pos >= m_n)
            return kEnd;
        char c = m_d[m_pos];
        switch (c) {
        case '{': ++m_pos; return kLBrace;
        case '}': ++m_pos; return kRBrace;
        case '[': ++m_pos; return kLBrack;
        case ']': ++m_pos; return kRBrack;
        case '(': ++m_pos; return kLParen;
        case ')': ++m_pos; return kRParen;
        case '=': ++m_pos; return kEq;
        case ',': ++m_pos; return kComma;
        case '@': ++m_pos; return kAt;
        case '"': return String(text);
        default: break;
        }
        // A delimiter with no token of its own, such as a control character or '#' in single-line
        // mode.
        if (IsDelim(c)) {
            Fail("unexpected character");
            return kBad;
        }
        // A word is the longest run of non-delimiters, so in a=1 the word a stops at '='.
        size_t s = m_pos;
        while (m_pos < m_n && !IsDelim(m_d[m_pos]))
            ++m_pos;
        text.assign(m_d + s, m_pos - s);
        return kWord;
    }

    // m_pos is at the opening quote. On success it ends just after the closing quote, with escapes
    // decoded into out.
    Tok String(AString& out)
    {
        ++m_pos;  // opening quote
        while (m_pos < m_n) {
            unsigned char c = static_cast<unsigned char>(m_d[m_pos]);
            if (c == '"') {
                ++m_pos;
                return kString;
            }
            if (c < 0x20 || c == 0x7f) {
                Fail("control character inside quotes (must be escaped)");
                return kBad;
            }
            if (c != '\\') {
                out += static_cast<char>(c);
                ++m_pos;
                continue;
            }
            // A backslash as the last character leaves the loop and is reported as unterminated
            // quoted text.
            if (m_pos + 1 >= m_n)
                break;
            char e = m_d[m_pos + 1];
            m_pos += 2;
            switch (e) {
            case '\\': out += '\\'; break;
            case '"': out += '"'; break;
            case 'n': out += '\n'; break;
            case 't': out += '\t'; break;
            case 'r': out += '\r'; break;
            case 'x': {
                int h = m_pos < m_n ? HexVal(m_d[m_pos]) : -1;
                int l = m_pos + 1 < m_n ? HexVal(m_d[m_pos + 1]) : -1;
                if (h < 0 || l < 0) {
                    Fail("bad \\x escape");
                    return kBad;
                }
                // Exactly two hex digits are required, of either case; \x1F gives byte 31.
                out += static_cast<char>(h * 16 + l);
                m_pos += 2;
                break;
            }
            default:
                Fail("unknown escape");
                return kBad;
            }
        }
        Fail("unterminated quoted text");
        return kBad;
    }

    // One more item read; false (and the reason) beyond the text's limit.
    bool CountItem()
    {
        if (++m_items <= m_maxItems)
            return true;
        // The warning is printed through VadUvazo only at the first item over the cap; later calls
        // on the same parser only fail.
        if (m_items == m_maxItems + 1)
            VadUvazo(1, "*Warning: a block text of %zu bytes holds more than %zu items; it is not read.\n",
                     m_n, m_maxItems);
        return Fail("more items than one text may hold");
    }

    // m_d is not owned and must outlive the parser. m_n excludes anything from the first NUL on,
    // m_multi enables '#' comments, and m_items counts the items read so far.
    const char* m_d;
    size_t m_n;
    size_t m_pos;
    bool m_multi;
    size_t m_maxItems;
    size_t m_items = 0;
    AString m_err;
};

namespace {
// Length up to the first NUL within len, so text after an embedded NUL is never read.
size_t TextLen(const char* text, size_t len)
{
    const void* z = std::memchr(text, '\0', len);
    return z ? static_cast<size_t>(static_cast<const char*>(z) - text) : len;
}
// error may be null, in which case the message is dropped.
void SetErr(AString* error, const AString& e)
{
    if (error)
        *error = e;
}
}  // namespace

namespace detail {

// Reads one block in multi-line mode starting at pos, and leaves any following text unread. On
// success pos becomes the offset after the block, so repeated calls walk a text of several blocks.
// On failure pos and out are unchanged.
bool ParseOneBlockText(const char* data, size_t len, size_t& pos, CBlock& out, AString* error)
{
    len = TextLen(data, len);
    BlockParser p(data, len, pos, true);
    CBlock b;
    if (!p.ParseBlock(b)) {
        SetErr(error, p.Error());
        return false;
    }
    pos = p.Pos();
    out = std::move(b);
    return true;
}

// Reads items up to the end of the text and appends them to out without clearing it. pos and out
// change only on success.
bool ParseItemSequenceText(const char* data, size_t len, size_t& pos, std::vector<CBlock_item>& out,
                           AString* error)
{
    len = TextLen(data, len);
    BlockParser p(data, len, pos, true);
    std::vector<CBlock_item> items;
    if (!p.ParseItems(items)) {
        SetErr(error, p.Error());
        return false;
    }
    pos = p.Pos();
    for (auto& it : items)
        out.push_back(std::move(it));
    return true;
}

}  // namespace detail

// ---------------------------------------------------------------- CStreamio_object

bool CStreamio_object::read(CAbstract_istream& in)
{
    // Reads a single token from the stream and hands it to Unpack; a failed token read leaves the
    // object unchanged.
    AString tok;
    if (!in.ReadToken(tok))
        return false;
    return Unpack(tok);
}

// Writes the compact Pack text, the form read reads back through Unpack.
void CStreamio_object::write(CAbstract_ostream& out) const { out << Pack(); }

// ---------------------------------------------------------------- CValue

CValue CValue::Text(const AString& s) { CValue v; v.m_kind = EValueKind::kText; v.m_text = s; return v; }
// Each factory sets the kind and only the fields that kind uses.
CValue CValue::Bool(bool b) { CValue v; v.m_kind = EValueKind::kBool; v.m_b = b; return v; }
CValue CValue::Int(int64_t i) { CValue v; v.m_kind = EValueKind::kInt; v.m_i = i; return v; }
CValue CValue::Unsigned(uint64_t u) { CValue v; v.m_kind = EValueKind::kUnsigned; v.m_u = u; return v; }
CValue CValue::Double(double d) { CValue v; v.m_kind = EValueKind::kDouble; v.m_d = d; return v; }
CValue CValue::UnitValue(double d, const AString& unit)
{
    CValue v;
    v.m_kind = EValueKind::kUnitValue;
    v.m_d = d;
    v.m_text = unit;
    return v;
}
CValue CValue::TextVec(const std::vector<AString>& t) { CValue v; v.m_kind = EValueKind::kTextVec; v.m_texts = t; return v; }
CValue CValue::NumberVec(const std::vector<double>& n) { CValue v; v.m_kind = EValueKind::kNumberVec; v.m_nums = n; return v; }

// A unit value counts as a number, and GetDouble returns its number without the unit.
bool CValue::IsNumber() const
{
    return m_kind == EValueKind::kInt || m_kind == EValueKind::kUnsigned || m_kind == EValueKind::kDouble ||
           m_kind == EValueKind::kUnitValue;
}

bool CValue::GetText(AString& out) const
{
    if (m_kind != EValueKind::kText)
        return false;
    out = m_text;
    return true;
}

bool CValue::GetBool(bool& out) const
{
    if (m_kind != EValueKind::kBool)
        return false;
    out = m_b;
    return true;
}

// Converts between Int and Unsigned only when the value fits, and fails for every other kind,
// including Double.
bool CValue::GetInt(int64_t& out) const
{
    if (m_kind == EValueKind::kInt) {
        out = m_i;
        return true;
    }
    // For example, 5u gives 5, while 9223372036854775808u exceeds the int64_t maximum and fails.
    if (m_kind == EValueKind::kUnsigned && m_u <= static_cast<uint64_t>(std::numeric_limits<int64_t>::max())) {
        out = static_cast<int64_t>(m_u);
        return true;
    }
    return false;
}

// Fails, leaving out unchanged, when the 64-bit value lies outside int's range.
bool CValue::GetInt(int& out) const
{
    int64_t v;
    if (!GetInt(v) || v < std::numeric_limits<int>::min() || v > std::numeric_limits<int>::max())
        return false;
    out = static_cast<int>(v);
    return true;
}

bool CValue::GetUnsigned(uint64_t& out) const
{
    if (m_kind == EValueKind::kUnsigned) {
        out = m_u;
        return true;
    }
    // A negative Int fails, so -1 never turns into a large unsigned value.
    if (m_kind == EValueKind::kInt && m_i >= 0) {
        out = static_cast<uint64_t>(m_i);
        return true;
    }
    return false;
}

bool CValue::GetUnsigned(unsigned& out) const
{
    uint64_t v;
    if (!GetUnsigned(v) || v > std::numeric_limits<unsigned>::max())
        return false;
    out = static_cast<unsigned>(v);
    return true;
}

// Int and Unsigned are converted and may round: 9007199254740993 becomes 9007199254740992.0. Text,
// bool, none and vectors fail.
bool CValue::GetDouble(double& out) const
{
    switch (m_kind) {
    case EValueKind::kDouble:
    case EValueKind::kUnitValue: out = m_d; return true;
    case EValueKind::kInt: out = static_cast<double>(m_i); return true;
    case EValueKind::kUnsigned: out = static_cast<double>(m_u); return true;
    default: return false;
    }
}

bool CValue::GetTextVec(std::vector<AString>& out) const
{
    if (m_kind != EValueKind::kTextVec)
        return false;
    out = m_texts;
    return true;
}

bool CValue::GetNumberVec(std::vector<double>& out) const
{
    if (m_kind != EValueKind::kNumberVec)
        return false;
    out = m_nums;
    return true;
}

// Produces display text that cannot be parsed back. Text is unquoted, Unsigned has no 'u', none is
// empty, a unit follows after a space, and vector elements are joined with ", ".
AString CValue::ToString() const
{
    switch (m_kind) {
    case EValueKind::kNone: return AString();
    case EValueKind::kText: return m_text;
    case EValueKind::kBool: return m_b ? "true" : "false";
    case EValueKind::kInt: return std::to_string(m_i);
    case EValueKind::kUnsigned: return std::to_string(m_u);
    case EValueKind::kDouble: return FormatDouble(m_d, false);
    case EValueKind::kUnitValue: return FormatDouble(m_d, false) + " " + m_text;
    case EValueKind::kTextVec: {
        AString s;
        for (size_t i = 0; i < m_texts.size(); ++i)
            s += (i ? ", " : "") + m_texts[i];
        return s;
    }
    case EValueKind::kNumberVec: {
        AString s;
        for (size_t i = 0; i < m_nums.size(); ++i)
            s += (i ? ", " : "") + FormatDouble(m_nums[i], false);
        return s;
    }
    }
    return AString();
}

// Only the scientific bit of flags is used; the int argument is ignored.
AString CValue::Pack(std::ios_base::fmtflags flags, int) const
{
    Writer w;
    w.scientific = (flags & std::ios_base::scientific) != 0;
    w.Value(*this);
    return w.out;
}

// Single-line mode, so '#' is an error, and the whole text must be one value. On failure *this is
// unchanged.
bool CValue::Unpack(const AString& text)
{
    size_t n = TextLen(text.data(), text.size());
    BlockParser p(text.data(), n, 0, false);
    CValue v;
    if (!p.ParseValue(v) || !p.AtEnd())
        return false;
    *this = std::move(v);
    return true;
}

// Formatted streams get the parseable Pack text; other streams get the display text of ToString.
void CValue::write(CAbstract_ostream& out) const
{
    if (out.IsFormatted())
        out << Pack();
    else
        out.WriteRaw(ToString());
}

// Doubles compare by bits through SameDouble, so a NaN equals itself and 0.0 differs from -0.0;
// the kinds must match too, so Int 1 differs from Unsigned 1u.
bool CValue::operator==(const CValue& o) const
{
    if (m_kind != o.m_kind)
        return false;
    switch (m_kind) {
    case EValueKind::kNone: return true;
    case EValueKind::kText: return m_text == o.m_text;
    case EValueKind::kBool: return m_b == o.m_b;
    case EValueKind::kInt: return m_i == o.m_i;
    case EValueKind::kUnsigned: return m_u == o.m_u;
    case EValueKind::kDouble: return SameDouble(m_d, o.m_d);
    case EValueKind::kUnitValue: return SameDouble(m_d, o.m_d) && m_text == o.m_text;
    case EValueKind::kTextVec: return m_texts == o.m_texts;
    case EValueKind::kNumberVec: return SameDoubles(m_nums, o.m_nums);
    }
    return false;
}

// ---------------------------------------------------------------- limits

namespace {
// A stored value is never 0, because both the environment reader and SetMaxTextItems replace 0
// with kDefaultMaxTextItems.
std::atomic<size_t> g_MaxTextItems{0};  // 0: not yet read from the environment

// Returns kDefaultMaxTextItems silently when the variable is unset or empty, and with a warning
// when it is not a positive decimal count.
size_t MaxTextItemsFromEnvironment()
{
    const char* text = std::getenv("KESTRO_BLOCK_MAX_ITEMS");
    if (text && *text) {
        char* end = nullptr;
        errno = 0;
        unsigned long long v = std::strtoull(text, &end, 10);
        // Rejects "10x" through end, "0" through v > 0, overflow through errno, and a leading '-',
        // which strtoull would otherwise wrap to a huge value.
        if (errno == 0 && end && *end == '\0' && v > 0 && text[0] != '-')
            return static_cast<size_t>(v);
        VadUvazo(1, "*Warning: KESTRO_BLOCK_MAX_ITEMS \"%s\" is no positive count; using %zu.\n", text,
                 kDefaultMaxTextItems);
    }
    return kDefaultMaxTextItems;
}
}  // namespace

// The first call reads the environment; after that the stored value is returned.
size_t GetMaxTextItems()
{
    size_t v = g_MaxTextItems.load();
    if (v == 0) {
        size_t expected = 0;
        // The compare-exchange stores only into 0. Racing first callers may each read the
        // environment, but only one result is kept, and a value set by SetMaxTextItems in between
        // is not overwritten.
        g_MaxTextItems.compare_exchange_strong(expected, MaxTextItemsFromEnvironment());
        v = g_MaxTextItems.load();
    }
    return v;
}

// 0 restores kDefaultMaxTextItems rather than the environment's value, and the environment is not
// read again.
void SetMaxTextItems(size_t items)
{
    g_MaxTextItems.store(items == 0 ? kDefaultMaxTextItems : items);
}

// ---------------------------------------------------------------- CBlock_item

CBlock_item::CBlock_item() = default;
CBlock_item::~CBlock_item() = default;

// Nested blocks and functions are copied deeply into new heap objects, so the copy shares nothing
// with o.
CBlock_item::CBlock_item(const CBlock_item& o)
    : m_kind(o.m_kind), m_named(o.m_named), m_name(o.m_name), m_value(o.m_value),
      m_block(o.m_block ? new CBlock(*o.m_block) : nullptr),
      m_func(o.m_func ? new CBlock_func(*o.m_func) : nullptr)
{
}

CBlock_item::CBlock_item(CBlock_item&& o) noexcept = default;

// Copying into a temporary first keeps *this intact if copying throws, and keeps o alive when o
// lies inside this item's own block.
CBlock_item& CBlock_item::operator=(const CBlock_item& o)
{
    if (this != &o) {
        CBlock_item tmp(o);
        *this = std::move(tmp);
    }
    return *this;
}

CBlock_item& CBlock_item::operator=(CBlock_item&& o) noexcept = default;

// Block and function items take their name from the held object; m_name is used only by value
// items.
CBlock_item CBlock_item::MakeValue(const AString& name, const CValue& v)
{
    CBlock_item it;
    it.m_kind = kValue;
    it.m_name = name;
    it.m_value = v;
    return it;
}

CBlock_item CBlock_item::MakeUnnamedValue(const CValue& v)
{
    CBlock_item it;
    it.m_kind = kValue;
    it.m_named = false;
    it.m_value = v;
    return it;
}

CBlock_item CBlock_item::MakeBlock(const CBlock& b)
{
    CBlock_item it;
    it.m_kind = kBlock;
    it.m_block.reset(new CBlock(b));
    return it;
}

CBlock_item CBlock_item::MakeBlock(CBlock&& b)
{
    CBlock_item it;
    it.m_kind = kBlock;
    it.m_block.reset(new CBlock(std::move(b)));
    return it;
}

CBlock_item CBlock_item::MakeFunc(CBlock_func&& f)
{
    CBlock_item it;
    it.m_kind = kFunc;
    it.m_func.reset(new CBlock_func(std::move(f)));
    return it;
}

CBlock_item CBlock_item::MakeFunc(const CBlock_func& f)
{
    CBlock_item it;
    it.m_kind = kFunc;
    it.m_func.reset(new CBlock_func(f));
    return it;
}

// Block and function items answer with the held object's name, so renaming that object renames the
// item.
const AString& CBlock_item::Name() const
{
    if (m_kind == kBlock)
        return m_block->Name();
    if (m_kind == kFunc)
        return m_func->Name();
    return m_name;
}

// An unnamed value, such as a function argument, is written as the bare value; every other item is
// written in the compact form.
AString CBlock_item::Pack(std::ios_base::fmtflags flags, int) const
{
    Writer w;
    w.scientific = (flags & std::ios_base::scientific) != 0;
    if (!m_named && m_kind == kValue)
        w.Value(m_value);
    else
        w.Item(*this, 0);
    return w.out;
}

// Reads one named item in single-line mode and requires the whole text; a bare value without a
// name fails. On failure *this is unchanged.
bool CBlock_item::Unpack(const AString& text)
{
    size_t n = TextLen(text.data(), text.size());
    BlockParser p(text.data(), n, 0, false);
    CBlock_item it;
    if (!p.ParseItem(it, 0) || !p.AtEnd())
        return false;
    *this = std::move(it);
    return true;
}

// For a value item only the value itself is written, not its name.
void CBlock_item::write(CAbstract_ostream& out) const
{
    if (m_kind == kValue)
        m_value.write(out);
    else if (m_kind == kBlock)
        out << *m_block;
    else
        out << Pack();
}

// Compares value items by the name flag, name and value; blocks and functions compare by content.
bool CBlock_item::operator==(const CBlock_item& o) const
{
    if (m_kind != o.m_kind)
        return false;
    switch (m_kind) {
    case kValue: return m_named == o.m_named && m_name == o.m_name && m_value == o.m_value;
    case kBlock: return *m_block == *o.m_block;
    case kFunc: return *m_func == *o.m_func;
    }
    return false;
}

// ---------------------------------------------------------------- CBlock_func

void CBlock_func::AddArg(const CValue& v) { m_args.push_back(CBlock_item::MakeUnnamedValue(v)); }
void CBlock_func::AddArg(const AString& name, const CValue& v) { m_args.push_back(CBlock_item::MakeValue(name, v)); }

AString CBlock_func::Pack(std::ios_base::fmtflags flags, int) const
{
    Writer w;
    w.scientific = (flags & std::ios_base::scientific) != 0;
    w.Func(*this);
    return w.out;
}

bool CBlock_func::Unpack(const AString& text)
{
    CBlock_item it;
    if (!it.Unpack(text) || !it.IsFunc())
        return false;
    *this = *it.Func();
    return true;
}

// ---------------------------------------------------------------- CBlock

// Whole-tree operations without recursion on the machine stack.
struct detail::BlockTree {
    // Copies from into to breadth by breadth, using a work list of block pairs instead of
    // recursion. to must start with no items, since items are appended to it.
    static void Copy(const CBlock& from, CBlock& to)
    {
        std::vector<std::pair<const CBlock*, CBlock*>> work{{&from, &to}};
        while (!work.empty()) {
            const CBlock* src = work.back().first;
            CBlock* dst = work.back().second;
            work.pop_back();
            dst->m_items.reserve(src->m_items.size());
            for (const CBlock_item& it : src->m_items) {
                if (!it.m_block) {
                    dst->m_items.push_back(it);  // values and functions hold no blocks
                    continue;
                }
                // The shell takes the item's fields and an empty block with the same name and
                // found flag; the nested items are filled in when its pair is taken off the work
                // list.
                CBlock_item shell;
                shell.m_kind = it.m_kind;
                shell.m_named = it.m_named;
                shell.m_name = it.m_name;
                shell.m_block.reset(new CBlock(it.m_block->m_name));
                shell.m_block->SetFound(it.m_block->Found());
                // The nested block lives on the heap: its address survives
                // the vector growing.
                work.emplace_back(it.m_block.get(), shell.m_block.get());
                dst->m_items.push_back(std::move(shell));
            }
        }
    }

    // Detaches every nested block below `items` one level at a time, so that
    // each block is destroyed when it holds no nested block any more.
    static void Release(std::vector<CBlock_item>& items)
    {
        // Items stay in place with a null block pointer; the caller clears or destroys the vector
        // afterwards.
        std::vector<std::unique_ptr<CBlock>> pending;
        for (CBlock_item& it : items)
            if (it.m_block)
                pending.push_back(std::move(it.m_block));
        while (!pending.empty()) {
            std::unique_ptr<CBlock> b = std::move(pending.back());
            pending.pop_back();
            for (CBlock_item& it : b->m_items)
                if (it.m_block)
                    pending.push_back(std::move(it.m_block));
        }
    }

    // Compares names and item counts level by level. Found flags are not compared, and non-block
    // items are compared with CBlock_item::operator==.
    static bool Equal(const CBlock& a, const CBlock& b)
    {
        std::vector<std::pair<const CBlock*, const CBlock*>> work{{&a, &b}};
        while (!work.empty()) {
            const CBlock* x = work.back().first;
            const CBlock* y = work.back().second;
            work.pop_back();
            if (x->m_name != y->m_name || x->m_items.size() != y->m_items.size())
                return false;
            for (size_t i = 0; i < x->m_items.size(); ++i) {
                const CBlock_item& p = x->m_items[i];
                const CBlock_item& q = y->m_items[i];
                if (p.m_kind != q.m_kind)
                    return false;
                // Nested pairs are compared later from the work list, so deep trees need no
                // recursion.
                if (p.m_kind == CBlock_item::kBlock)
                    work.emplace_back(p.m_block.get(), q.m_block.get());
                else if (p != q)
                    return false;
            }
        }
        return true;
    }
};

// m_found is atomic, so const lookups can set it; the relaxed load orders nothing else.
CBlock::CBlock(const CBlock& o) : m_name(o.m_name), m_found(o.m_found.load(std::memory_order_relaxed))
{
    detail::BlockTree::Copy(o, *this);
}

// Detaching every nested block first keeps the destruction of deep trees off the machine stack.
CBlock::~CBlock()
{
    detail::BlockTree::Release(m_items);
}

// Drops every item, including nested blocks; the name and found flag stay.
void CBlock::Clear()
{
    detail::BlockTree::Release(m_items);
    m_items.clear();
}

bool CBlock::operator==(const CBlock& o) const
{
    return detail::BlockTree::Equal(*this, o);
}

CBlock& CBlock::operator=(const CBlock& o)
{
    if (this != &o) {
        CBlock copy(o);  // `o` may live inside this block
        m_name = std::move(copy.m_name);
        // The old items are released only after the copy exists, because o may be one of them.
        detail::BlockTree::Release(m_items);
        m_items = std::move(copy.m_items);
        m_found.store(copy.m_found.load(std::memory_order_relaxed), std::memory_order_relaxed);
    }
    return *this;
}

CBlock& CBlock::operator=(CBlock&& o) noexcept
{
    if (this != &o) {
        // Read before anything is moved, in case o is nested in this block and goes away with the
        // old items.
        const bool found = o.m_found.load(std::memory_order_relaxed);
        m_name = std::move(o.m_name);
        std::vector<CBlock_item> old = std::move(m_items);  // `o` may live inside this block
        m_items = std::move(o.m_items);
        // Releasing the old items last keeps o alive while its items are moved out.
        detail::BlockTree::Release(old);
        m_found.store(found, std::memory_order_relaxed);
    }
    return *this;
}

namespace {
// First item called `name` that `accept` takes; sets the block's found flag.
template <class Accept>
const CBlock_item* firstItem(const std::vector<CBlock_item>& items, const AString& name, Accept accept)
{
    for (const CBlock_item& it : items)
        if (accept(it) && it.Name() == name)
            return &it;
    return nullptr;
}
}  // namespace

// Returns the first item with this name, of any kind. Every lookup here overwrites the found flag
// with its own hit or miss.
const CBlock_item* CBlock::find(const AString& name) const
{
    const CBlock_item* it = firstItem(m_items, name, [](const CBlock_item&) { return true; });
    SetFound(it != nullptr);
    return it;
}

CBlock_item* CBlock::find(const AString& name)
{
    // The const_cast is sound because *this is non-const here.
    return const_cast<CBlock_item*>(static_cast<const CBlock*>(this)->find(name));
}

const CBlock* CBlock::FindBlock(const AString& name) const
{
    const CBlock_item* it = firstItem(m_items, name, [](const CBlock_item& i) { return i.IsBlock(); });
    SetFound(it != nullptr);
    return it ? it->Block() : nullptr;
}

CBlock* CBlock::FindBlock(const AString& name)
{
    return const_cast<CBlock*>(static_cast<const CBlock*>(this)->FindBlock(name));
}

const CBlock_func* CBlock::FindFunc(const AString& name) const
{
    const CBlock_item* it = firstItem(m_items, name, [](const CBlock_item& i) { return i.IsFunc(); });
    SetFound(it != nullptr);
    return it ? it->Func() : nullptr;
}

CBlock_func* CBlock::FindFunc(const AString& name)
{
    return const_cast<CBlock_func*>(static_cast<const CBlock*>(this)->FindFunc(name));
}

const CValue* CBlock::FindValue(const AString& name) const
{
    const CBlock_item* it = firstItem(m_items, name, [](const CBlock_item& i) { return i.IsValue(); });
    SetFound(it != nullptr);
    return it ? &it->Value() : nullptr;
}

// A missing name and a value of kind none both give kNone; use FindValue to tell them apart.
EValueKind CBlock::ValueKind(const AString& name) const
{
    const CValue* v = FindValue(name);
    return v ? v->Kind() : EValueKind::kNone;
}

// Removes only the first item with this name, of any kind.
bool CBlock::Erase(const AString& name)
{
    for (auto it = m_items.begin(); it != m_items.end(); ++it)
        if (it->Name() == name) {
            m_items.erase(it);
            return true;
        }
    return false;
}

// Removes every item with this name, of any kind, and returns how many were removed; e.g. three
// items named "x" give 3.
size_t CBlock::EraseAll(const AString& name)
{
    size_t before = m_items.size();
    std::vector<CBlock_item> keep;
    keep.reserve(before);
    for (auto& it : m_items)
        if (it.Name() != name)
            keep.push_back(std::move(it));
    m_items = std::move(keep);
    return before - m_items.size();
}

// An index past the end is ignored.
void CBlock::EraseAt(size_t index)
{
    if (index < m_items.size())
        m_items.erase(m_items.begin() + static_cast<std::ptrdiff_t>(index));
}

// The reference points at the heap block, so it stays valid when m_items grows later, but not
// after the item is erased.
CBlock& CBlock::AddBlock(const CBlock& b)
{
    m_items.push_back(CBlock_item::MakeBlock(b));
    return *m_items.back().Block();
}

CBlock& CBlock::AddBlock(CBlock&& b)
{
    m_items.push_back(CBlock_item::MakeBlock(std::move(b)));
    return *m_items.back().Block();
}

CBlock& CBlock::AddBlock(const AString& name) { return AddBlock(CBlock(name)); }

void CBlock::AddValue(const AString& name, const CValue& v) { m_items.push_back(CBlock_item::MakeValue(name, v)); }

CBlock_func& CBlock::AddFunc(const AString& name) { return AddFunc(CBlock_func(name)); }

CBlock_func& CBlock::AddFunc(const CBlock_func& f)
{
    m_items.push_back(CBlock_item::MakeFunc(f));
    return *m_items.back().Func();
}

// Replaces the first value item of this name, leaving later ones with the same name alone, or
// appends a new one when none exists.
void CBlock::SetValue(const AString& name, const CValue& v)
{
    for (CBlock_item& it : m_items)
        if (it.IsValue() && it.Name() == name) {
            it.Value() = v;
            return;
        }
    AddValue(name, v);
}

// The block's copy assignment copies b before releasing anything, so b may be the very block it
// replaces.
void CBlock::SetBlock(const CBlock& b)
{
    for (CBlock_item& it : m_items)
        if (it.IsBlock() && it.Name() == b.Name()) {
            *it.Block() = b;
            return;
        }
    AddBlock(b);
}

void CBlock::SetFunc(const CBlock_func& f)
{
    for (CBlock_item& it : m_items)
        if (it.IsFunc() && it.Name() == f.Name()) {
            *it.Func() = f;
            return;
        }
    AddFunc(f);
}

// Each typed getter returns def unless the value exists and converts; found, when given, reports
// which case happened.
AString CBlock::GetText(const AString& name, const AString& def, bool* found) const
{
    AString v = def;
    bool ok = Get(name, v) == kNoError;
    if (found) *found = ok;
    return ok ? v : def;
}

bool CBlock::GetBool(const AString& name, bool def, bool* found) const
{
    bool v = def;
    bool ok = Get(name, v) == kNoError;
    if (found) *found = ok;
    return ok ? v : def;
}

int CBlock::GetInt(const AString& name, int def, bool* found) const
{
    int v = def;
    bool ok = Get(name, v) == kNoError;
    if (found) *found = ok;
    return ok ? v : def;
}

int64_t CBlock::GetInt64(const AString& name, int64_t def, bool* found) const
{
    long long v = def;
    bool ok = Get(name, v) == kNoError;
    if (found) *found = ok;
    return ok ? v : def;
}

unsigned CBlock::GetUnsigned(const AString& name, unsigned def, bool* found) const
{
    unsigned v = def;
    bool ok = Get(name, v) == kNoError;
    if (found) *found = ok;
    return ok ? v : def;
}

uint64_t CBlock::GetUnsigned64(const AString& name, uint64_t def, bool* found) const
{
    unsigned long long v = def;
    bool ok = Get(name, v) == kNoError;
    if (found) *found = ok;
    return ok ? v : def;
}

double CBlock::GetDouble(const AString& name, double def, bool* found) const
{
    double v = def;
    bool ok = Get(name, v) == kNoError;
    if (found) *found = ok;
    return ok ? v : def;
}

// On failure the result is an empty vector, not a default supplied by the caller.
std::vector<AString> CBlock::GetTextVec(const AString& name, bool* found) const
{
    std::vector<AString> v;
    bool ok = Get(name, v) == kNoError;
    if (found) *found = ok;
    return v;
}

std::vector<double> CBlock::GetNumberVec(const AString& name, bool* found) const
{
    std::vector<double> v;
    bool ok = Get(name, v) == kNoError;
    if (found) *found = ok;
    return v;
}

ReadError CBlock::Get(const AString& name, AString& out) const
{
    const CValue* v = FindValue(name);
    return !v ? kMissingElement : v->GetText(out) ? kNoError : kBadElement;
}

ReadError CBlock::Get(const AString& name, bool& out) const
{
    const CValue* v = FindValue(name);
    return !v ? kMissingElement : v->GetBool(out) ? kNoError : kBadElement;
}

// Signed targets go through GetInt and unsigned ones through GetUnsigned, each with a range check
// for T. A missing name gives kMissingElement; a wrong kind or a value out of range gives
// kBadElement.
template <class T>
ReadError CBlock::GetNumber(const AString& name, T& out) const
{
    const CValue* v = FindValue(name);
    if (!v)
        return kMissingElement;
    // Doubles are never accepted: x = 3.0 read into int gives kBadElement, while x = 3u read into
    // int succeeds.
    if (std::is_signed<T>::value) {
        int64_t i;
        if (!v->GetInt(i) || i < static_cast<int64_t>(std::numeric_limits<T>::min()) ||
            i > static_cast<int64_t>(std::numeric_limits<T>::max()))
            return kBadElement;
        out = static_cast<T>(i);
    } else {
        uint64_t u;
        if (!v->GetUnsigned(u) || u > static_cast<uint64_t>(std::numeric_limits<T>::max()))
            return kBadElement;
        out = static_cast<T>(u);
    }
    return kNoError;
}

ReadError CBlock::Get(const AString& name, int& out) const { return GetNumber(name, out); }
ReadError CBlock::Get(const AString& name, unsigned& out) const { return GetNumber(name, out); }
ReadError CBlock::Get(const AString& name, long& out) const { return GetNumber(name, out); }
ReadError CBlock::Get(const AString& name, unsigned long& out) const { return GetNumber(name, out); }
ReadError CBlock::Get(const AString& name, long long& out) const { return GetNumber(name, out); }
ReadError CBlock::Get(const AString& name, unsigned long long& out) const { return GetNumber(name, out); }

ReadError CBlock::Get(const AString& name, double& out) const
{
    const CValue* v = FindValue(name);
    return !v ? kMissingElement : v->GetDouble(out) ? kNoError : kBadElement;
}

ReadError CBlock::Get(const AString& name, std::vector<AString>& out) const
{
    const CValue* v = FindValue(name);
    return !v ? kMissingElement : v->GetTextVec(out) ? kNoError : kBadElement;
}

ReadError CBlock::Get(const AString& name, std::vector<double>& out) const
{
    const CValue* v = FindValue(name);
    return !v ? kMissingElement : v->GetNumberVec(out) ? kNoError : kBadElement;
}

// Compact, single-line form; only the scientific bit of flags is used.
AString CBlock::Pack(std::ios_base::fmtflags flags, int) const
{
    Writer w;
    w.scientific = (flags & std::ios_base::scientific) != 0;
    w.Block(*this, 0);
    return w.out;
}

bool CBlock::Unpack(const AString& text) { return Unpack(text.data(), text.size(), nullptr); }

// A null text reads as empty and fails, with "item name expected, found the end" in error.
// Single-line mode, and the whole text must be one block. On failure *this is unchanged.
bool CBlock::Unpack(const char* text, size_t len, AString* error)
{
    if (!text) {
        text = "";
        len = 0;
    }
    size_t n = TextLen(text, len);
    BlockParser p(text, n, 0, false);
    CBlock b;
    if (!p.ParseBlock(b)) {
        SetErr(error, p.Error());
        return false;
    }
    if (!p.AtEnd()) {
        p.Fail("text after the end of the block");
        SetErr(error, p.Error());
        return false;
    }
    m_name = std::move(b.m_name);
    m_items = std::move(b.m_items);
    // A successful read marks the block as found; FromText does not touch the flag.
    SetFound(true);
    return true;
}

// Multi-line form, with four spaces per nesting level.
AString CBlock::ToText() const
{
    Writer w;
    w.pretty = true;
    w.Block(*this, 0);
    return w.out;
}

// Accepts '#' comments and requires the whole text to be one block. On failure *this is unchanged.
bool CBlock::FromText(const AString& text, AString* error)
{
    size_t pos = 0;
    size_t n = TextLen(text.data(), text.size());
    BlockParser p(text.data(), n, pos, true);
    CBlock b;
    if (!p.ParseBlock(b)) {
        SetErr(error, p.Error());
        return false;
    }
    if (!p.AtEnd()) {
        p.Fail("text after the end of the block");
        SetErr(error, p.Error());
        return false;
    }
    m_name = std::move(b.m_name);
    m_items = std::move(b.m_items);
    return true;
}

// Replaces container's items with the items read; its name is kept. On failure container is
// unchanged.
bool CBlock::ReadTextSequence(const AString& text, CBlock& container, AString* error)
{
    size_t pos = 0;
    std::vector<CBlock_item> items;
    if (!detail::ParseItemSequenceText(text.data(), text.size(), pos, items, error))
        return false;
    container.m_items = std::move(items);
    return true;
}

// Writes container's items at level 0 without the enclosing name and braces, the form
// ReadTextSequence reads.
AString CBlock::WriteTextSequence(const CBlock& container)
{
    Writer w;
    w.pretty = true;
    for (const CBlock_item& it : container)
        w.Item(it, 0);
    return w.out;
}

bool CBlock::read(CAbstract_istream& in) { return in.ReadBlock(*this); }

void CBlock::write(CAbstract_ostream& out) const { out << *this; }

// Copies the nested block of from whose name matches to.Name() into to; when none exists, to is
// unchanged. It sets from's found flag and returns from, so calls chain, as in cfg >> a >> b.
const CBlock& operator>>(const CBlock& from, CBlock& to)
{
    const CBlock* b = from.FindBlock(to.Name());
    if (b && b != &to)
        to = *b;
    return from;
}

}  // namespace io
