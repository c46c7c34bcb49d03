/*
 * Maps record objects to and from CBlock trees through one DoDataExchange per record, called with
 * a reading flag so the same member list serves reading and writing. The free DoDataExchange
 * overloads move scalars, text and number vectors, nested blocks, nested records and named enums
 * between a block and variables. On read, a missing key returns kMissingElement or throws it when
 * required, and a value that does not convert returns kBadElement. Pack, Unpack and the stream
 * read and write wrap this, catching the thrown code. CReadError folds several results into one
 * code.
 */
#include "cxcore/Record.h"
#include "cxcore/Token.h"

#include <limits>

namespace io {

// Once a negative code is stored it stays; otherwise a negative or larger code replaces the
// current one. Adding 2 then 5 gives 5; adding -1 then 5 keeps -1.
CReadError& CReadError::operator+=(ReadError e)
{
    if (e == kNoError)
        return *this;
    if (m_value == kNoError)
        m_value = e;
    else if (m_value < 0)
        ;  // the first hard failure stays
    else if (e < 0 || e > m_value)
        m_value = e;
    return *this;
}

// ---------------------------------------------------------------- record base

ReadError CStreamio_block_object::Read(const CBlock& block)
{
    // Reading does not change the block; the exchange takes it non-const
    // only because writing shares the signature.
    return DoDataExchange(const_cast<CBlock&>(block), true);
}

ReadError CStreamio_block_object::Write(CBlock& block) const
{
    // An unnamed block takes the record's item name.
    if (block.Name().empty())
        block.SetName(GetItemName());
    // Writing does not change the record.
    return const_cast<CStreamio_block_object*>(this)->DoDataExchange(block, false);
}

AString CStreamio_block_object::Pack(std::ios_base::fmtflags flags, int precision) const
{
    CBlock b(GetItemName());
    Write(b);
    return b.Pack(flags, precision);
}

// False when the text is not a block named for this record, when a required element throws, or
// when the result is anything but kNoError.
bool CStreamio_block_object::Unpack(const AString& text)
{
    CBlock b;
    if (!b.Unpack(text) || b.Name() != GetItemName())
        return false;
    try {
        return Read(b) == kNoError;
    } catch (ReadError) {
        return false;
    }
}

bool CStreamio_block_object::read(CAbstract_istream& in)
{
    CBlock b;
    if (!in.ReadBlock(b) || b.Name() != GetItemName())
        return false;
    try {
        return Read(b) == kNoError;
    } catch (ReadError) {
        return false;
    }
}

void CStreamio_block_object::write(CAbstract_ostream& out) const
{
    CBlock b(GetItemName());
    Write(b);
    out << b;
}

// ---------------------------------------------------------------- helpers

namespace detail {

// A required element throws, so one missing field ends the whole exchange at the nearest catch, as
// in Unpack; an optional one only returns the code.
ReadError Missing(TExcRq rq)
{
    if (rq == kExcRequired)
        throw ReadError(kMissingElement);
    return kMissingElement;
}

bool FromValue(const CValue& v, AString& out) { return v.GetText(out); }
bool FromValue(const CValue& v, bool& out) { return v.GetBool(out); }
bool FromValue(const CValue& v, int& out) { return v.GetInt(out); }
bool FromValue(const CValue& v, unsigned& out) { return v.GetUnsigned(out); }
bool FromValue(const CValue& v, double& out) { return v.GetDouble(out); }

// Reads through a 64-bit value and then assigns it.
bool FromValue(const CValue& v, long long& out)
{
    int64_t i;
    if (!v.GetInt(i))
        return false;
    out = i;
    return true;
}

bool FromValue(const CValue& v, unsigned long long& out)
{
    uint64_t u;
    if (!v.GetUnsigned(u))
        return false;
    out = u;
    return true;
}

bool FromValue(const CValue& v, long& out)
{
    int64_t i;
    if (!v.GetInt(i))
        return false;
    out = static_cast<long>(i);
    return true;
}

bool FromValue(const CValue& v, unsigned long& out)
{
    uint64_t u;
    if (!v.GetUnsigned(u))
        return false;
    out = static_cast<unsigned long>(u);
    return true;
}

}  // namespace detail

namespace {

// Writing always adds the key. Reading converts into a temporary and assigns only on success, so a
// bad value leaves the variable unchanged.
template <class T>
ReadError Exchange(CBlock& block, bool reading, const AString& key, T& value, TExcRq rq)
{
    if (!reading) {
        block.AddValue(key, detail::ToValue(value));
        return kNoError;
    }
    const CValue* v = block.FindValue(key);
    if (!v)
        return detail::Missing(rq);
    T tmp{};
    if (!detail::FromValue(*v, tmp))
        return kBadElement;
    value = tmp;
    return kNoError;
}

}  // namespace

ReadError DoDataExchange(CBlock& b, bool r, const AString& k, AString& v, TExcRq rq) { return Exchange(b, r, k, v, rq); }
ReadError DoDataExchange(CBlock& b, bool r, const AString& k, bool& v, TExcRq rq) { return Exchange(b, r, k, v, rq); }
ReadError DoDataExchange(CBlock& b, bool r, const AString& k, int& v, TExcRq rq) { return Exchange(b, r, k, v, rq); }
ReadError DoDataExchange(CBlock& b, bool r, const AString& k, unsigned& v, TExcRq rq) { return Exchange(b, r, k, v, rq); }
ReadError DoDataExchange(CBlock& b, bool r, const AString& k, long& v, TExcRq rq) { return Exchange(b, r, k, v, rq); }
ReadError DoDataExchange(CBlock& b, bool r, const AString& k, unsigned long& v, TExcRq rq) { return Exchange(b, r, k, v, rq); }
ReadError DoDataExchange(CBlock& b, bool r, const AString& k, long long& v, TExcRq rq) { return Exchange(b, r, k, v, rq); }
ReadError DoDataExchange(CBlock& b, bool r, const AString& k, unsigned long long& v, TExcRq rq) { return Exchange(b, r, k, v, rq); }
ReadError DoDataExchange(CBlock& b, bool r, const AString& k, double& v, TExcRq rq) { return Exchange(b, r, k, v, rq); }

ReadError DoDataExchange(CBlock& block, bool reading, const AString& key, std::vector<AString>& value, TExcRq rq)
{
    if (!reading) {
        block.AddTextVec(key, value);
        return kNoError;
    }
    const CValue* v = block.FindValue(key);
    if (!v)
        return detail::Missing(rq);
    return v->GetTextVec(value) ? kNoError : kBadElement;
}

ReadError DoDataExchange(CBlock& block, bool reading, const AString& key, std::vector<double>& value, TExcRq rq)
{
    if (!reading) {
        block.AddNumberVec(key, value);
        return kNoError;
    }
    const CValue* v = block.FindValue(key);
    if (!v)
        return detail::Missing(rq);
    return v->GetNumberVec(value) ? kNoError : kBadElement;
}

ReadError DoDataExchange(CBlock& block, bool reading, CBlock& value, TExcRq rq)
{
    if (!reading) {
        block.AddBlock(value);
        return kNoError;
    }
    // The nested block is found by its own Name(); when the match is the very object passed in,
    // the copy is skipped.
    const CBlock* sub = block.FindBlock(value.Name());
    if (!sub)
        return detail::Missing(rq);
    if (sub != &value)
        value = *sub;
    return kNoError;
}

ReadError DoDataExchange(CBlock& block, bool reading, CStreamio_block_object& record, TExcRq rq)
{
    // The sub-block is added even when the record's Write reports an error, and that error is
    // returned.
    if (!reading) {
        CBlock sub(record.GetItemName());
        ReadError r = record.Write(sub);
        block.AddBlock(std::move(sub));
        return r;
    }
    const CBlock* sub = block.FindBlock(record.GetItemName());
    if (!sub)
        return detail::Missing(rq);
    return record.Read(*sub);
}

// Writing uses the name when value lies in [first, first+count) and names is given, else the
// integer: with first 1, count 3 and names {"a","b","c"}, 2 writes "b" and 7 writes 7. Reading
// takes text form first, and text matching no name is kBadElement; integers must fall in the same
// range. The long long casts keep value - first from overflowing.
ReadError DoDataExchangeEnumInt(CBlock& block, bool reading, const AString& key, int& value, int first, int count,
                                const char* const* names, TExcRq rq)
{
    if (!reading) {
        if (names && value >= first && static_cast<long long>(value) - first < count)
            block.AddText(key, names[value - first]);
        else
            block.AddInt(key, value);
        return kNoError;
    }
    const CValue* v = block.FindValue(key);
    if (!v)
        return detail::Missing(rq);
    AString text;
    if (v->GetText(text)) {
        for (int i = 0; names && i < count; ++i)
            if (names[i] && text == names[i]) {
                value = first + i;
                return kNoError;
            }
        return kBadElement;
    }
    int n;
    if (v->GetInt(n) && n >= first && static_cast<long long>(n) - first < count) {
        value = n;
        return kNoError;
    }
    return kBadElement;
}

}  // namespace io
