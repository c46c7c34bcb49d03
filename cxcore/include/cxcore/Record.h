#pragma once
// Record base: a class that writes itself into one named io::CBlock and reads
// itself back, plus the key exchange helpers records are built from.
//
// Exchange helpers return a ReadError: 0 done, 1 present but of the wrong kind
// (or an element of a list/map skipped), 2 missing. With TExcRq 1 a missing
// key throws ReadError 2 instead. Reading never changes the member unless the
// key was read; writing appends the key to the block.
#include "cxcore/AString.h"
#include "cxcore/Block.h"

#include <map>
#include <vector>

namespace io {

// Read-error accumulator. Adding a code: 0 changes nothing; a negative code
// (a hard failure) wins over positive ones, the first negative one stays;
// among positive codes the larger stays (missing beats bad element).
class CReadError {
public:
    CReadError(ReadError e = kNoError) : m_value(e) {}
    CReadError& operator+=(ReadError e);
    CReadError& operator+=(const CReadError& e) { return *this += e.m_value; }
    operator ReadError() const { return m_value; }
    ReadError Value() const { return m_value; }
    bool IsError() const { return m_value != kNoError; }

private:
    ReadError m_value;
};

class CStreamio_block_object : public CStreamio_object {
public:
    CStreamio_block_object() = default;
    CStreamio_block_object(const CStreamio_block_object&) = default;
    CStreamio_block_object& operator=(const CStreamio_block_object&) = default;
    ~CStreamio_block_object() override = default;

    // Name of the record's block.
    virtual AString GetItemName() const = 0;
    // Reads (reading true) or writes the record's keys in `block`, which is
    // the record's own block.
    virtual ReadError DoDataExchange(CBlock& block, bool reading) = 0;

    // DoDataExchange(block, true). A thrown ReadError (required key) passes
    // through to the caller.
    virtual ReadError Read(const CBlock& block);
    // Appends the keys to `block` (named GetItemName() when it has no name).
    virtual ReadError Write(CBlock& block) const;

    // The packed text of the record's block.
    AString Pack() const override { return Pack(std::ios_base::fmtflags(), 17); }
    AString Pack(std::ios_base::fmtflags flags, int precision) const override;
    // False when the text is not a block named GetItemName(), or reading it
    // gives a non-zero code or throws. Keys read before a failure stay read.
    bool Unpack(const AString& text) override;

    bool read(CAbstract_istream& in) override;
    void write(CAbstract_ostream& out) const override;

    // Stored read error, kept for records that report it later.
    ReadError GetReadError() const { return m_ReadError; }
    void SetReadError(ReadError e) { m_ReadError = e; }
    void ClearReadError() { m_ReadError = kNoError; }

protected:
    ReadError m_ReadError = kNoError;
};

// ---------------------------------------------------------------- named values

ReadError DoDataExchange(CBlock& block, bool reading, const AString& key, AString& value, TExcRq rq = kExcNotRequired);
ReadError DoDataExchange(CBlock& block, bool reading, const AString& key, bool& value, TExcRq rq = kExcNotRequired);
ReadError DoDataExchange(CBlock& block, bool reading, const AString& key, int& value, TExcRq rq = kExcNotRequired);
ReadError DoDataExchange(CBlock& block, bool reading, const AString& key, unsigned& value, TExcRq rq = kExcNotRequired);
ReadError DoDataExchange(CBlock& block, bool reading, const AString& key, long& value, TExcRq rq = kExcNotRequired);
ReadError DoDataExchange(CBlock& block, bool reading, const AString& key, unsigned long& value, TExcRq rq = kExcNotRequired);
ReadError DoDataExchange(CBlock& block, bool reading, const AString& key, long long& value, TExcRq rq = kExcNotRequired);
ReadError DoDataExchange(CBlock& block, bool reading, const AString& key, unsigned long long& value, TExcRq rq = kExcNotRequired);
ReadError DoDataExchange(CBlock& block, bool reading, const AString& key, double& value, TExcRq rq = kExcNotRequired);
// Text and number vectors as one vector value.
ReadError DoDataExchange(CBlock& block, bool reading, const AString& key, std::vector<AString>& value, TExcRq rq = kExcNotRequired);
ReadError DoDataExchange(CBlock& block, bool reading, const AString& key, std::vector<double>& value, TExcRq rq = kExcNotRequired);
// A nested block: the sub-block named like `value`.
ReadError DoDataExchange(CBlock& block, bool reading, CBlock& value, TExcRq rq = kExcNotRequired);
// A nested record: the sub-block named by its GetItemName().
ReadError DoDataExchange(CBlock& block, bool reading, CStreamio_block_object& record, TExcRq rq = kExcNotRequired);

// Text list as one text-vector value (same as the vector overload above).
inline ReadError DoDataExchangeVec(CBlock& block, bool reading, const AString& key, std::vector<AString>& value,
                                   TExcRq rq = kExcNotRequired)
{
    return DoDataExchange(block, reading, key, value, rq);
}

namespace detail {
ReadError Missing(TExcRq rq);  // 2, or throws ReadError 2 when required
bool FromValue(const CValue& v, AString& out);
bool FromValue(const CValue& v, bool& out);
bool FromValue(const CValue& v, int& out);
bool FromValue(const CValue& v, unsigned& out);
bool FromValue(const CValue& v, long long& out);
bool FromValue(const CValue& v, unsigned long long& out);
bool FromValue(const CValue& v, long& out);
bool FromValue(const CValue& v, unsigned long& out);
bool FromValue(const CValue& v, double& out);
inline CValue ToValue(const AString& v) { return CValue::Text(v); }
inline CValue ToValue(const char* v) { return CValue::Text(AString(v)); }
inline CValue ToValue(bool v) { return CValue::Bool(v); }
inline CValue ToValue(int v) { return CValue::Int(v); }
inline CValue ToValue(long v) { return CValue::Int(v); }
inline CValue ToValue(long long v) { return CValue::Int(v); }
inline CValue ToValue(unsigned v) { return CValue::Unsigned(v); }
inline CValue ToValue(unsigned long v) { return CValue::Unsigned(v); }
inline CValue ToValue(unsigned long long v) { return CValue::Unsigned(v); }
inline CValue ToValue(double v) { return CValue::Double(v); }
}  // namespace detail

// ---------------------------------------------------------------- lists and maps

// A list as a block function named `key` with one unnamed argument per
// element, in order (an empty list: a function without arguments).
// Reading a present function empties the list first; an argument that cannot
// be read as the element type is skipped and makes the result 1.
template <class Container>
ReadError DoDataExchangeStl(CBlock& block, bool reading, const AString& key, Container& list,
                            TExcRq rq = kExcNotRequired)
{
    if (!reading) {
        CBlock_func& f = block.AddFunc(key);
        for (const auto& e : list)
            f.AddArg(detail::ToValue(e));
        return kNoError;
    }
    const CBlock_func* f = block.FindFunc(key);
    if (!f)
        return detail::Missing(rq);
    list.clear();
    ReadError r = kNoError;
    for (const CBlock_item& a : *f) {
        typename Container::value_type e{};
        if (a.IsValue() && detail::FromValue(a.Value(), e))
            list.insert(list.end(), e);
        else
            r = kBadElement;
    }
    return r;
}

// A map as a block function named `key` with one named argument per entry
// (argument name = entry key), in the map's order. Reading a present function
// empties the map; of two equal names the first stays; an argument that is
// unnamed or of the wrong kind is skipped and makes the result 1.
template <class V, class Cmp, class Alloc>
ReadError DoDataExchangeMap(CBlock& block, bool reading, const AString& key, std::map<AString, V, Cmp, Alloc>& map,
                            TExcRq rq = kExcNotRequired)
{
    if (!reading) {
        CBlock_func& f = block.AddFunc(key);
        for (const auto& e : map)
            f.AddArg(e.first, detail::ToValue(e.second));
        return kNoError;
    }
    const CBlock_func* f = block.FindFunc(key);
    if (!f)
        return detail::Missing(rq);
    map.clear();
    ReadError r = kNoError;
    for (const CBlock_item& a : *f) {
        V v{};
        if (a.IsValue() && a.IsNamed() && detail::FromValue(a.Value(), v))
            map.emplace(a.Name(), v);
        else
            r = kBadElement;
    }
    return r;
}

// A list of records as a sub-block named `key` holding one block per element
// (named by the element's GetItemName()), in list order.
// Writing: an element whose exchange gives a non-zero code is left out (a
// half-written element would read back as something else) and makes the
// result 1. Reading: a missing sub-block keeps the list (2); a present one
// empties it, and every block item is read into a new element, which is kept
// unless its read gives a negative (hard) code; a skipped element or an item
// that is not a block makes the result 1.
template <class Container>
ReadError DoDataExchangeStlBlockObject(CBlock& block, bool reading, const AString& key, Container& list,
                                       TExcRq rq = kExcNotRequired)
{
    if (!reading) {
        CBlock& sub = block.AddBlock(key);
        ReadError r = kNoError;
        for (const auto& e : list) {
            CBlock eb(e.GetItemName());
            if (e.Write(eb) != kNoError) {
                r = kBadElement;
                continue;
            }
            sub.AddBlock(std::move(eb));
        }
        return r;
    }
    const CBlock* sub = block.FindBlock(key);
    if (!sub)
        return detail::Missing(rq);
    list.clear();
    ReadError r = kNoError;
    for (const CBlock_item& it : *sub) {
        typename Container::value_type e{};
        if (!it.IsBlock() || e.Read(*it.Block()) < 0) {
            r = kBadElement;
            continue;
        }
        list.insert(list.end(), e);
    }
    return r;
}

// An enumeration as the text names[value - first] (count names). A value
// outside the table is written as its number. Reading accepts a known name
// or a number in range; anything else gives 1 and leaves `value` alone.
ReadError DoDataExchangeEnumInt(CBlock& block, bool reading, const AString& key, int& value, int first, int count,
                                const char* const* names, TExcRq rq = kExcNotRequired);

template <class E>
ReadError DoDataExchangeEnum(CBlock& block, bool reading, const AString& key, E& value, int first, int count,
                             const char* const* names, TExcRq rq = kExcNotRequired)
{
    int v = static_cast<int>(value);
    ReadError r = DoDataExchangeEnumInt(block, reading, key, v, first, count, names, rq);
    if (reading && r == kNoError)
        value = static_cast<E>(v);
    return r;
}

}  // namespace io
