#pragma once
// Token streams: read and write plain tokens and blocks (in the multi-line
// block text) from and to files and strings.
#include "cxcore/AString.h"
#include "cxcore/Block.h"

#include <cstdint>

namespace io {

// Characters returned as one-character tokens. White space always separates
// tokens; every other run of characters is one word token.
class CDelimiter_grammar {
public:
    CDelimiter_grammar() = default;
    explicit CDelimiter_grammar(const AString& delimiters) : m_delims(delimiters) {}
    bool IsDelimiter(char c) const { return c != '\0' && m_delims.find(c) != AString::npos; }
    const AString& Delimiters() const { return m_delims; }

private:
    AString m_delims;
};

class CAbstract_istream {
public:
    virtual ~CAbstract_istream() = default;

    bool good() const { return !m_fail && !Eof(); }
    bool fail() const { return m_fail; }
    bool eof() const { return Eof(); }
    explicit operator bool() const { return !m_fail; }
    void clear() { m_fail = false; }

    void SetGrammar(const CDelimiter_grammar& g) { m_grammar = g; }
    // On: runs of white space come back as tokens. Returns the old setting.
    bool WhiteSpace(bool on) { bool old = m_ws; m_ws = on; return old; }

    size_t Tell() const { return m_pos; }
    void Seek(size_t pos) { m_pos = pos < m_text.size() ? pos : m_text.size(); }

    // Next token; false (and the stream failed) at the end.
    bool ReadToken(AString& tok);
    // Next token without moving; false at the end.
    bool PeekToken(AString& tok);
    bool IsNextToken(const AString& tok);
    // Moves to the next word token equal to `keyword` (it is the next token
    // afterwards); false, and at the end, when there is none.
    bool SkipToKeyword(const AString& keyword);

    CAbstract_istream& operator>>(AString& s);
    CAbstract_istream& operator>>(int& v);
    CAbstract_istream& operator>>(unsigned& v);
    CAbstract_istream& operator>>(long& v);
    CAbstract_istream& operator>>(long long& v);
    CAbstract_istream& operator>>(unsigned long& v);
    CAbstract_istream& operator>>(unsigned long long& v);
    CAbstract_istream& operator>>(double& v);
    CAbstract_istream& operator>>(bool& v);  // "true"/"false"/"1"/"0"
    // One block in the multi-line block text; on failure the block is
    // unchanged, the stream failed and its position restored.
    CAbstract_istream& operator>>(CBlock& b) { ReadBlock(b); return *this; }
    bool ReadBlock(CBlock& b, AString* error = nullptr);
    // Every remaining item (normally top-level blocks) appended to
    // `container`; false and `container` unchanged when the rest is not
    // block text.
    bool ReadBlocks(CBlock& container, AString* error = nullptr);

    const AString& Buffer() const { return m_text; }

protected:
    bool Eof() const { return m_pos >= m_text.size(); }
    template <class T>
    CAbstract_istream& ReadInteger(T& v);

    AString m_text;
    size_t m_pos = 0;
    bool m_fail = false;
    bool m_ws = false;
    CDelimiter_grammar m_grammar;
};

class CAbstract_ostream {
public:
    virtual ~CAbstract_ostream() = default;

    bool good() const { return !m_fail; }
    bool fail() const { return m_fail; }
    explicit operator bool() const { return !m_fail; }

    // Formatting on (default): a blank goes between tokens, and a text that is
    // not a plain word is written quoted with the block-text escapes. Off:
    // every text is written as it is, with nothing in between.
    bool Format(bool on) { bool old = m_format; m_format = on; return old; }
    bool IsFormatted() const { return m_format; }

    CAbstract_ostream& operator<<(const AString& s);
    CAbstract_ostream& operator<<(const char* s) { return *this << AString(s); }
    CAbstract_ostream& operator<<(int v);
    CAbstract_ostream& operator<<(unsigned v);
    CAbstract_ostream& operator<<(long v);
    CAbstract_ostream& operator<<(unsigned long v);
    CAbstract_ostream& operator<<(long long v);
    CAbstract_ostream& operator<<(unsigned long long v);
    CAbstract_ostream& operator<<(double v);  // exact
    CAbstract_ostream& operator<<(bool v);
    // A block in the multi-line text, starting on a fresh line.
    CAbstract_ostream& operator<<(const CBlock& b);
    CAbstract_ostream& operator<<(const CStreamio_object& o) { o.write(*this); return *this; }
    // Raw bytes, no separator.
    void WriteRaw(const AString& s);
    void NewLine();

protected:
    virtual void Put(const char* p, size_t n) = 0;
    void Token(const AString& s);

    bool m_fail = false;
    bool m_format = true;
    bool m_atLineStart = true;
};

// Reads a whole file. Any mode value opens it for reading (callers pass 1 or
// 6144). A missing or unreadable file gives a failed, empty stream.
class CToken_istream : public CAbstract_istream {
public:
    explicit CToken_istream(const AString& path, int mode = 1);
    CToken_istream(const AString& path, const CDelimiter_grammar& g, int mode = 1);
    CToken_istream(const AString& path, int mode, const CDelimiter_grammar& g);
    bool is_open() const { return m_open; }
    void Close() { m_open = false; }

private:
    void Load(const AString& path);
    bool m_open = false;
};

class CToken_istring : public CAbstract_istream {
public:
    explicit CToken_istring(const AString& text);
    CToken_istring(const AString& text, const CDelimiter_grammar& g);
};

// Mode bits: 32 replaces the file; without it the text is appended. A
// replaced file is written to a temporary beside it and renamed over the old
// one at Close (or destruction), so readers never see half a file; after a
// failed write the old file stays.
class CToken_ostream : public CAbstract_ostream {
public:
    static constexpr int kReplace = 32;
    explicit CToken_ostream(const AString& path, int mode = kReplace);
    ~CToken_ostream() override;
    CToken_ostream(const CToken_ostream&) = delete;
    CToken_ostream& operator=(const CToken_ostream&) = delete;
    bool is_open() const { return m_file != nullptr; }
    // Finishes the file; false when anything failed.
    bool Close();

protected:
    void Put(const char* p, size_t n) override;

private:
    AString m_path, m_tmp;
    void* m_file = nullptr;  // FILE*
    bool m_replace = true;
};

class CToken_ostring : public CAbstract_ostream {
public:
    CToken_ostring() = default;
    const AString& str() const { return m_out; }
    void Clear() { m_out.clear(); m_atLineStart = true; }

protected:
    void Put(const char* p, size_t n) override { m_out.append(p, n); }

private:
    AString m_out;
};

}  // namespace io
