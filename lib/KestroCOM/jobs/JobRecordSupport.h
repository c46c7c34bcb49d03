#pragma once
// Pieces shared by the job records' exchanges and conversions (not exported).
#include <string>
#include <vector>

#include "cxcore/AString.h"
#include "cxcore/Record.h"

namespace GenericScheduler {
namespace detail {

// Exchanges keys in order and adds each counted result to one accumulator.
class KeyExchange {
public:
    KeyExchange(io::CBlock& block, bool reading) : m_block(block), m_reading(reading) {}

    template <class T>
    KeyExchange& operator()(const AString& key, T& value)
    {
        m_result += io::DoDataExchange(m_block, m_reading, key, value);
        return *this;
    }
    KeyExchange& List(const AString& key, std::vector<AString>& value)
    {
        m_result += io::DoDataExchangeVec(m_block, m_reading, key, value);
        return *this;
    }
    // A result that does not count.
    template <class T>
    io::ReadError Uncounted(const AString& key, T& value)
    {
        return io::DoDataExchange(m_block, m_reading, key, value);
    }
    void Add(io::ReadError r) { m_result += r; }

    // Stores a non-zero result in `record` (a success never clears an
    // earlier stored error) and returns it.
    io::ReadError Finish(io::CStreamio_block_object& record) const
    {
        if (m_result.IsError())
            record.SetReadError(m_result);
        return m_result;
    }
    io::ReadError Result() const { return m_result; }

private:
    io::CBlock& m_block;
    bool m_reading;
    io::CReadError m_result;
};

// Whether `item` is a nested block named `name`, case ignored.
inline bool IsBlockNamed(const io::CBlock_item& item, const AString& name)
{
    return item.IsBlock() && AString(item.Block()->Name()).CompareNoCase(name) == 0;
}

// The first nested block named `name` (case ignored), or null.
inline const io::CBlock* FindBlockNoCase(const io::CBlock& block, const AString& name)
{
    for (const io::CBlock_item& item : block)
        if (IsBlockNamed(item, name))
            return item.Block();
    return nullptr;
}

// A text as a library takes it: cut at its first NUL byte.
inline std::string ToPlain(const std::string& bytes)
{
    return bytes.substr(0, bytes.find('\0'));
}
// Most texts pass through the byte encoding first.
inline std::string ToPlainText(const AString& text)
{
    return ToPlain(text.Serialize(i18n::kByteText));
}
// A library's text, read as a NUL-terminated byte string.
inline AString FromPlain(const std::string& text)
{
    return AString(text.c_str());
}

template <class Out, class In, class Fn>
void ConvertList(Out& out, const In& in, Fn fn)
{
    out.clear();
    out.reserve(in.size());
    for (const auto& e : in)
        out.push_back(fn(e));
}

}  // namespace detail
}  // namespace GenericScheduler
