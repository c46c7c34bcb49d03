/*
 * Implements token streams over whole texts held in memory, and buffered file output. An input
 * stream keeps its text and a position; ReadToken yields runs of non-blank characters or single
 * delimiter characters, and typed reads restore the position and set the fail flag on a bad token,
 * after which every read returns nothing. Output goes through Put, and in format mode tokens are
 * separated by one space unless at line start. CToken_ostream in replace mode writes to a uniquely
 * named temporary and renames it over the target in Close.
 */
#include "cxcore/Token.h"

#include <atomic>
#include <cerrno>
#include <charconv>
#include <cstdio>
#include <cstring>
#include <limits>
#include <fcntl.h>
#include <unistd.h>

namespace io {

namespace {
bool IsSpace(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n' || c == '\f' || c == '\v'; }
}  // namespace

// ---------------------------------------------------------------- input

bool CAbstract_istream::PeekToken(AString& tok)
{
    // Position and fail flag are restored, so a peek consumes nothing even when it reaches the
    // end.
    size_t save = m_pos;
    bool fail = m_fail;
    bool ok = ReadToken(tok);
    m_pos = save;
    m_fail = fail;
    return ok;
}

bool CAbstract_istream::ReadToken(AString& tok)
{
    tok.clear();
    if (m_fail)
        return false;
    size_t n = m_text.size();
    // In whitespace mode a run of blanks is returned as its own token; otherwise blanks are
    // skipped. "a  b" gives "a", "  ", "b" in that mode, and "a", "b" without it.
    if (m_ws) {
        if (m_pos < n && IsSpace(m_text[m_pos])) {
            size_t s = m_pos;
            while (m_pos < n && IsSpace(m_text[m_pos]))
                ++m_pos;
            tok.assign(m_text, s, m_pos - s);
            return true;
        }
    } else {
        while (m_pos < n && IsSpace(m_text[m_pos]))
            ++m_pos;
    }
    // Reaching the end sets the fail flag, which stays set.
    if (m_pos >= n) {
        m_fail = true;
        return false;
    }
    if (m_grammar.IsDelimiter(m_text[m_pos])) {
        tok.assign(1, m_text[m_pos++]);
        return true;
    }
    size_t s = m_pos;
    while (m_pos < n && !IsSpace(m_text[m_pos]) && !m_grammar.IsDelimiter(m_text[m_pos]))
        ++m_pos;
    tok.assign(m_text, s, m_pos - s);
    return true;
}

bool CAbstract_istream::IsNextToken(const AString& tok)
{
    AString t;
    return PeekToken(t) && t == tok;
}

bool CAbstract_istream::SkipToKeyword(const AString& keyword)
{
    if (m_fail)
        return false;
    // Whitespace mode is off during the scan so blanks are never compared. On a match the position
    // is left at the keyword's start so the next read returns it; on a miss the stream ends up at
    // the end and failed.
    bool ws = WhiteSpace(false);
    AString t;
    for (;;) {
        size_t at = m_pos;
        if (!ReadToken(t))
            break;
        if (t == keyword) {
            m_pos = at;
            WhiteSpace(ws);
            return true;
        }
    }
    WhiteSpace(ws);
    return false;
}

CAbstract_istream& CAbstract_istream::operator>>(AString& s)
{
    AString t;
    if (ReadToken(t))
        s = t;
    return *this;
}

template <class T>
CAbstract_istream& CAbstract_istream::ReadInteger(T& v)
{
    // A bad token restores the position and sets fail; at end of input v is left unchanged.
    size_t save = m_pos;
    AString t;
    if (!ReadToken(t))
        return *this;
    T x{};
    auto r = std::from_chars(t.data(), t.data() + t.size(), x);
    // from_chars must consume the whole token, so "12x", a leading '+' or an out-of-range number
    // fails.
    if (r.ec != std::errc() || r.ptr != t.data() + t.size()) {
        m_pos = save;
        m_fail = true;
        return *this;
    }
    v = x;
    return *this;
}

CAbstract_istream& CAbstract_istream::operator>>(int& v) { return ReadInteger(v); }
CAbstract_istream& CAbstract_istream::operator>>(unsigned& v) { return ReadInteger(v); }
CAbstract_istream& CAbstract_istream::operator>>(long& v) { return ReadInteger(v); }
CAbstract_istream& CAbstract_istream::operator>>(long long& v) { return ReadInteger(v); }
CAbstract_istream& CAbstract_istream::operator>>(unsigned long& v) { return ReadInteger(v); }
CAbstract_istream& CAbstract_istream::operator>>(unsigned long long& v) { return ReadInteger(v); }

CAbstract_istream& CAbstract_istream::operator>>(double& v)
{
    size_t save = m_pos;
    AString t;
    if (!ReadToken(t))
        return *this;
    double d;
    if (!ParseDouble(t.data(), t.size(), d)) {
        m_pos = save;
        m_fail = true;
        return *this;
    }
    v = d;
    return *this;
}

CAbstract_istream& CAbstract_istream::operator>>(bool& v)
{
    size_t save = m_pos;
    AString t;
    if (!ReadToken(t))
        return *this;
    // Only "true", "1", "false" and "0" are accepted.
    if (t == "true" || t == "1")
        v = true;
    else if (t == "false" || t == "0")
        v = false;
    else {
        m_pos = save;
        m_fail = true;
    }
    return *this;
}

bool CAbstract_istream::ReadBlock(CBlock& b, AString* error)
{
    if (m_fail)
        return false;
    // The parse works on a copy of the position, which is committed only on success.
    size_t pos = m_pos;
    if (!detail::ParseOneBlockText(m_text.data(), m_text.size(), pos, b, error)) {
        m_fail = true;
        return false;
    }
    m_pos = pos;
    return true;
}

bool CAbstract_istream::ReadBlocks(CBlock& container, AString* error)
{
    if (m_fail)
        return false;
    size_t pos = m_pos;
    std::vector<CBlock_item> items;
    if (!detail::ParseItemSequenceText(m_text.data(), m_text.size(), pos, items, error)) {
        m_fail = true;
        return false;
    }
    for (auto& it : items)
        container.AddItem(it);
    // A sequence read always consumes the rest of the text.
    m_pos = m_text.size();
    return true;
}

CToken_istream::CToken_istream(const AString& path, int) { Load(path); }

CToken_istream::CToken_istream(const AString& path, const CDelimiter_grammar& g, int)
{
    m_grammar = g;
    Load(path);
}

CToken_istream::CToken_istream(const AString& path, int, const CDelimiter_grammar& g)
{
    m_grammar = g;
    Load(path);
}

// The whole file is read in 64 KiB chunks; a read error clears the text and sets fail, and m_open
// is set only after a full read.
void CToken_istream::Load(const AString& path)
{
    FILE* f = std::fopen(path.c_str(), "rb");
    if (!f) {
        m_fail = true;
        return;
    }
    char buf[65536];
    size_t n;
    while ((n = std::fread(buf, 1, sizeof buf, f)) > 0)
        m_text.append(buf, n);
    if (std::ferror(f)) {
        m_text.clear();
        m_fail = true;
    } else {
        m_open = true;
    }
    std::fclose(f);
}

CToken_istring::CToken_istring(const AString& text) { m_text = text; }

CToken_istring::CToken_istring(const AString& text, const CDelimiter_grammar& g)
{
    m_text = text;
    m_grammar = g;
}

// ---------------------------------------------------------------- output

void CAbstract_ostream::WriteRaw(const AString& s)
{
    if (s.empty())
        return;
    Put(s.data(), s.size());
    // m_atLineStart records whether the last character written was a newline, for Token's spacing
    // and for block output.
    m_atLineStart = s.back() == '\n';
}

void CAbstract_ostream::NewLine() { WriteRaw("\n"); }

void CAbstract_ostream::Token(const AString& s)
{
    if (m_format && !m_atLineStart)
        Put(" ", 1);
    Put(s.data(), s.size());
    m_atLineStart = !s.empty() && s.back() == '\n';
}

CAbstract_ostream& CAbstract_ostream::operator<<(const AString& s)
{
    if (!m_format) {
        WriteRaw(s);
        return *this;
    }
    // An empty string, or one holding a blank, control character, quote, backslash or DEL, is
    // quoted so that reading it back gives one token.
    bool plain = !s.empty();
    for (unsigned char c : s)
        if (c <= ' ' || c == '"' || c == '\\' || c == 0x7f)
            plain = false;
    Token(plain ? s : detail::QuoteText(s));
    return *this;
}

CAbstract_ostream& CAbstract_ostream::operator<<(int v) { Token(std::to_string(v)); return *this; }
CAbstract_ostream& CAbstract_ostream::operator<<(unsigned v) { Token(std::to_string(v)); return *this; }
CAbstract_ostream& CAbstract_ostream::operator<<(long v) { Token(std::to_string(v)); return *this; }
CAbstract_ostream& CAbstract_ostream::operator<<(unsigned long v) { Token(std::to_string(v)); return *this; }
CAbstract_ostream& CAbstract_ostream::operator<<(long long v) { Token(std::to_string(v)); return *this; }
CAbstract_ostream& CAbstract_ostream::operator<<(unsigned long long v) { Token(std::to_string(v)); return *this; }
CAbstract_ostream& CAbstract_ostream::operator<<(double v) { Token(FormatDouble(v, false)); return *this; }
CAbstract_ostream& CAbstract_ostream::operator<<(bool v) { Token(v ? "true" : "false"); return *this; }

CAbstract_ostream& CAbstract_ostream::operator<<(const CBlock& b)
{
    // Each block starts on a fresh line.
    if (!m_atLineStart)
        NewLine();
    WriteRaw(b.ToText());
    return *this;
}

CToken_ostream::CToken_ostream(const AString& path, int mode) : m_path(path), m_replace((mode & kReplace) != 0)
{
    if (m_replace) {
        // A name of its own per stream, created exclusively: two writers of
        // one file never share a temporary, and an entry already there (a
        // planted link, say) is never opened.
        static std::atomic<unsigned> serial{0};
        // Up to 16 names are tried, such as "out.txt.tmp4242.0"; EEXIST moves on to the next
        // serial and any other error gives up.
        for (int attempt = 0; attempt < 16 && !m_file; ++attempt) {
            m_tmp = AString::Formatted("%s.tmp%d.%u", path.c_str(), static_cast<int>(getpid()), serial++);
            const int fd = open(m_tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
            if (fd < 0) {
                if (errno == EEXIST)
                    continue;
                break;
            }
            m_file = fdopen(fd, "wb");
            // If fdopen fails, the descriptor is closed and the temporary removed.
            if (!m_file) {
                close(fd);
                unlink(m_tmp.c_str());
            }
            break;
        }
    } else {
        // Without replace mode output is appended to the file.
        m_file = std::fopen(path.c_str(), "ab");
    }
    if (!m_file)
        m_fail = true;
}

CToken_ostream::~CToken_ostream() { Close(); }

void CToken_ostream::Put(const char* p, size_t n)
{
    // After the first short write every later write is dropped.
    if (!m_file || m_fail)
        return;
    if (std::fwrite(p, 1, n, static_cast<FILE*>(m_file)) != n)
        m_fail = true;
}

// Flushes and fsyncs before closing, so the data is on disk before the rename; in replace mode any
// failure removes the temporary and leaves the target untouched. A second call only returns the
// earlier result, and the destructor discards it.
bool CToken_ostream::Close()
{
    if (!m_file)
        return !m_fail;
    FILE* f = static_cast<FILE*>(m_file);
    m_file = nullptr;
    if (std::fflush(f) != 0 || fsync(fileno(f)) != 0)
        m_fail = true;
    if (std::fclose(f) != 0)
        m_fail = true;
    if (m_replace) {
        if (m_fail || std::rename(m_tmp.c_str(), m_path.c_str()) != 0) {
            m_fail = true;
            std::remove(m_tmp.c_str());
        }
    }
    return !m_fail;
}

}  // namespace io
