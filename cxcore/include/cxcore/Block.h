#pragma once
// io::CBlock: a named, ordered container of named values, nested blocks and
// block functions, with two text forms (see docs/BLOCK_TEXT.md):
//  - the packed text: one line, no NUL/tab/newline; crosses processes and the C API;
//  - the block text of .cfg files: one item per line, indented nesting.
// Both keep item order, duplicate names, any name bytes and exact doubles.
#include "cxcore/AString.h"

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <ios>
#include <memory>
#include <vector>

namespace io {

// Result codes of reads and record exchanges. Thrown (as this type) by a
// required exchange whose key is missing.
typedef int ReadError;
constexpr ReadError kNoError = 0;
constexpr ReadError kBadElement = 1;      // wrong kind / unreadable element
constexpr ReadError kMissingElement = 2;  // key not present

// Exchange requirement: 0 = a missing key returns 2, 1 = it throws ReadError 2.
typedef int TExcRq;
constexpr TExcRq kExcNotRequired = 0;
constexpr TExcRq kExcRequired = 1;

// Deepest block nesting that the readers accept (the outermost block is 1).
constexpr int kMaxBlockDepth = 256;

// Items (values, nested blocks, block functions, function arguments) that
// one text may be read into: the larger of this setting and one item per
// kTextBytesPerItem bytes of the text. Each item costs some hundred bytes in
// memory, so a text of tiny items would otherwise cost far more than its size;
// a text above the limit is not read (logged at level 1). The setting comes
// from KESTRO_BLOCK_MAX_ITEMS (read at first use) or SetMaxTextItems (0 gives
// back the default).
constexpr size_t kDefaultMaxTextItems = 250000;
constexpr size_t kTextBytesPerItem = 32;
size_t GetMaxTextItems();
void SetMaxTextItems(size_t items);

class CAbstract_istream;
class CAbstract_ostream;
class CBlock;
class CBlock_func;
namespace detail { struct BlockTree; }

// Anything that has a packed text form.
class CStreamio_object {
public:
    virtual ~CStreamio_object() = default;
    // Token-stream forms: write the object's text, read it back.
    virtual bool read(CAbstract_istream& in);
    virtual void write(CAbstract_ostream& out) const;
    // Default packing (general number format).
    virtual AString Pack() const { return Pack(std::ios_base::fmtflags(), 17); }
    // `flags` may hold std::ios_base::scientific. Doubles are always written
    // so that they read back bit for bit, whatever `precision` asks for.
    virtual AString Pack(std::ios_base::fmtflags flags, int precision) const = 0;
    // Same text as Pack(): the packed form is already plain 8-bit text.
    virtual AString BinaryPack() const { return Pack(); }
    // False when the text cannot be read; the object is then left unchanged.
    virtual bool Unpack(const AString& text) = 0;
};

enum class EValueKind {
    kNone,       // not a value / absent
    kText,
    kBool,
    kInt,        // signed 64-bit
    kUnsigned,   // unsigned 64-bit
    kDouble,
    kUnitValue,  // double with a unit text
    kTextVec,
    kNumberVec,  // vector of doubles
};

const char* ValueKindName(EValueKind kind);

// One value. Kinds never convert silently on storage; the getters below
// convert only where no information is lost.
class CValue : public CStreamio_object {
public:
    CValue() = default;
    static CValue Text(const AString& s);
    static CValue Bool(bool b);
    static CValue Int(int64_t i);
    static CValue Unsigned(uint64_t u);
    static CValue Double(double d);
    static CValue UnitValue(double d, const AString& unit);
    static CValue TextVec(const std::vector<AString>& v);
    static CValue NumberVec(const std::vector<double>& v);

    EValueKind Kind() const { return m_kind; }
    bool IsText() const { return m_kind == EValueKind::kText; }
    bool IsNumber() const;  // int, unsigned, double or unit value

    // Typed reads: true and `out` set when the value can be given as that
    // type without loss; false and `out` untouched otherwise.
    bool GetText(AString& out) const;  // text only
    bool GetBool(bool& out) const;     // bool only
    bool GetInt(int64_t& out) const;   // int, or unsigned in range
    bool GetInt(int& out) const;
    bool GetUnsigned(uint64_t& out) const;  // unsigned, or int >= 0
    bool GetUnsigned(unsigned& out) const;
    bool GetDouble(double& out) const;  // any number (ints exactly representable)
    bool GetTextVec(std::vector<AString>& out) const;
    bool GetNumberVec(std::vector<double>& out) const;

    // Raw access (meaningful for the matching kind).
    const AString& RawText() const { return m_text; }  // text; unit of a unit value
    double RawDouble() const { return m_d; }
    int64_t RawInt() const { return m_i; }
    uint64_t RawUnsigned() const { return m_u; }
    bool RawBool() const { return m_b; }
    const std::vector<AString>& RawTexts() const { return m_texts; }
    const std::vector<double>& RawNumbers() const { return m_nums; }

    // The value as plain text: texts as they are, numbers exact, bools
    // "true"/"false", vectors comma separated, a unit value as "1.5 mm".
    AString ToString() const;

    using CStreamio_object::Pack;
    AString Pack(std::ios_base::fmtflags flags, int precision) const override;
    bool Unpack(const AString& text) override;
    void write(CAbstract_ostream& out) const override;

    // Doubles compare by bits (NaN equals the same NaN, -0 differs from 0).
    bool operator==(const CValue& o) const;
    bool operator!=(const CValue& o) const { return !(*this == o); }

private:
    EValueKind m_kind = EValueKind::kNone;
    bool m_b = false;
    int64_t m_i = 0;
    uint64_t m_u = 0;
    double m_d = 0;
    AString m_text;
    std::vector<AString> m_texts;
    std::vector<double> m_nums;
};

// One item of a block or one argument of a block function.
class CBlock_item : public CStreamio_object {
public:
    enum EKind { kValue, kBlock, kFunc };

    CBlock_item();
    ~CBlock_item() override;
    CBlock_item(const CBlock_item& o);
    CBlock_item(CBlock_item&& o) noexcept;
    CBlock_item& operator=(const CBlock_item& o);
    CBlock_item& operator=(CBlock_item&& o) noexcept;

    static CBlock_item MakeValue(const AString& name, const CValue& v);
    static CBlock_item MakeUnnamedValue(const CValue& v);
    static CBlock_item MakeBlock(const CBlock& b);
    static CBlock_item MakeBlock(CBlock&& b);
    static CBlock_item MakeFunc(const CBlock_func& f);
    static CBlock_item MakeFunc(CBlock_func&& f);

    EKind Kind() const { return m_kind; }
    bool IsValue() const { return m_kind == kValue; }
    bool IsBlock() const { return m_kind == kBlock; }
    bool IsFunc() const { return m_kind == kFunc; }
    // Unnamed items exist only as block-function arguments.
    bool IsNamed() const { return m_named; }
    const AString& Name() const;

    const CValue& Value() const { return m_value; }
    CValue& Value() { return m_value; }
    const CBlock* Block() const { return m_block.get(); }
    CBlock* Block() { return m_block.get(); }
    const CBlock_func* Func() const { return m_func.get(); }
    CBlock_func* Func() { return m_func.get(); }

    using CStreamio_object::Pack;
    AString Pack(std::ios_base::fmtflags flags, int precision) const override;
    bool Unpack(const AString& text) override;  // one item, as in a block
    void write(CAbstract_ostream& out) const override;

    bool operator==(const CBlock_item& o) const;
    bool operator!=(const CBlock_item& o) const { return !(*this == o); }

private:
    friend struct detail::BlockTree;
    EKind m_kind = kValue;
    bool m_named = true;
    AString m_name;  // values and functions use it; blocks keep their own name
    CValue m_value;
    std::unique_ptr<CBlock> m_block;
    std::unique_ptr<CBlock_func> m_func;
};

// A block function: a name with an ordered list of value arguments, each
// named or unnamed.
class CBlock_func : public CStreamio_object {
public:
    CBlock_func() = default;
    explicit CBlock_func(const AString& name) : m_name(name) {}

    const AString& Name() const { return m_name; }
    void SetName(const AString& n) { m_name = n; }
    size_t Size() const { return m_args.size(); }
    bool IsEmpty() const { return m_args.empty(); }
    const CBlock_item& Arg(size_t i) const { return m_args.at(i); }
    std::vector<CBlock_item>::const_iterator begin() const { return m_args.begin(); }
    std::vector<CBlock_item>::const_iterator end() const { return m_args.end(); }
    void AddArg(const CValue& v);
    void AddArg(const AString& name, const CValue& v);
    void Clear() { m_args.clear(); }

    using CStreamio_object::Pack;
    AString Pack(std::ios_base::fmtflags flags, int precision) const override;
    bool Unpack(const AString& text) override;

    bool operator==(const CBlock_func& o) const { return m_name == o.m_name && m_args == o.m_args; }
    bool operator!=(const CBlock_func& o) const { return !(*this == o); }

private:
    friend class BlockParser;
    AString m_name;
    std::vector<CBlock_item> m_args;
};

template <class T>
struct CNamedRef {
    AString name;
    T& ref;
};
// `block >> io::Named("Port", port)` reads a value when present.
template <class T>
CNamedRef<T> Named(const AString& name, T& ref) { return CNamedRef<T>{name, ref}; }

class CBlock : public CStreamio_object {
public:
    using const_iterator = std::vector<CBlock_item>::const_iterator;
    using iterator = std::vector<CBlock_item>::iterator;

    CBlock() = default;
    explicit CBlock(const AString& name) : m_name(name) {}
    explicit CBlock(const char* name) : m_name(name) {}
    // Copying, comparing, destroying and writing walk nested blocks without
    // recursion: a block built in code may nest deeper than any reader takes.
    CBlock(const CBlock& o);
    CBlock(CBlock&& o) noexcept : m_name(std::move(o.m_name)), m_items(std::move(o.m_items)), m_found(o.m_found.load(std::memory_order_relaxed)) {}
    CBlock& operator=(const CBlock& o);
    CBlock& operator=(CBlock&& o) noexcept;
    ~CBlock() override;

    const AString& Name() const { return m_name; }
    void SetName(const AString& n) { m_name = n; }
    void Rename(const AString& n) { m_name = n; }

    size_t Size() const { return m_items.size(); }
    bool IsEmpty() const { return m_items.empty(); }
    void Clear();  // items only; the name stays
    const_iterator begin() const { return m_items.begin(); }
    const_iterator end() const { return m_items.end(); }
    iterator begin() { return m_items.begin(); }
    iterator end() { return m_items.end(); }
    const CBlock_item& Item(size_t i) const { return m_items.at(i); }
    CBlock_item& Item(size_t i) { return m_items.at(i); }

    // Look-ups give the first item with that exact name and set the found
    // flag (Found()); the kind-specific ones skip items of other kinds.
    const CBlock_item* find(const AString& name) const;
    CBlock_item* find(const AString& name);
    const CBlock* FindBlock(const AString& name) const;
    CBlock* FindBlock(const AString& name);
    const CBlock_func* FindFunc(const AString& name) const;
    CBlock_func* FindFunc(const AString& name);
    const CValue* FindValue(const AString& name) const;
    // Result of the latest look-up on this block; good() is the same.
    bool Found() const { return m_found.load(std::memory_order_relaxed); }
    bool good() const { return Found(); }
    void SetGood() const { m_found.store(true, std::memory_order_relaxed); }
    // Kind of the first value named `name`; kNone when there is none.
    EValueKind ValueKind(const AString& name) const;

    // Removal: the first item with that name (true when one was removed),
    // every item with that name, or one position.
    bool Erase(const AString& name);
    size_t EraseAll(const AString& name);
    void EraseAt(size_t index);

    // Appending (duplicates are kept).
    CBlock& AddBlock(const CBlock& b);
    CBlock& AddBlock(CBlock&& b);
    CBlock& AddBlock(const AString& name);  // a new empty sub-block
    CBlock& operator<<(const CBlock& b) { AddBlock(b); return *this; }
    void AddValue(const AString& name, const CValue& v);
    void AddText(const AString& name, const AString& v) { AddValue(name, CValue::Text(v)); }
    void AddText(const AString& name, const char* v) { AddValue(name, CValue::Text(AString(v))); }
    void AddBool(const AString& name, bool v) { AddValue(name, CValue::Bool(v)); }
    void AddInt(const AString& name, int64_t v) { AddValue(name, CValue::Int(v)); }
    void AddUnsigned(const AString& name, uint64_t v) { AddValue(name, CValue::Unsigned(v)); }
    void AddDouble(const AString& name, double v) { AddValue(name, CValue::Double(v)); }
    void AddUnitValue(const AString& name, double v, const AString& unit) { AddValue(name, CValue::UnitValue(v, unit)); }
    void AddTextVec(const AString& name, const std::vector<AString>& v) { AddValue(name, CValue::TextVec(v)); }
    void AddNumberVec(const AString& name, const std::vector<double>& v) { AddValue(name, CValue::NumberVec(v)); }
    CBlock_func& AddFunc(const AString& name);
    CBlock_func& AddFunc(const CBlock_func& f);
    void AddItem(const CBlock_item& item) { m_items.push_back(item); }

    // Setting: replaces the first item of the same name and kind in place,
    // else appends.
    void SetValue(const AString& name, const CValue& v);
    void SetText(const AString& name, const AString& v) { SetValue(name, CValue::Text(v)); }
    void SetBool(const AString& name, bool v) { SetValue(name, CValue::Bool(v)); }
    void SetInt(const AString& name, int64_t v) { SetValue(name, CValue::Int(v)); }
    void SetUnsigned(const AString& name, uint64_t v) { SetValue(name, CValue::Unsigned(v)); }
    void SetDouble(const AString& name, double v) { SetValue(name, CValue::Double(v)); }
    void SetTextVec(const AString& name, const std::vector<AString>& v) { SetValue(name, CValue::TextVec(v)); }
    void SetNumberVec(const AString& name, const std::vector<double>& v) { SetValue(name, CValue::NumberVec(v)); }
    void SetBlock(const CBlock& b);
    void SetFunc(const CBlock_func& f);

    // Getters with a default: `found` (when given) tells whether a value of a
    // fitting kind was there; a missing or unfitting one gives `def`.
    AString GetText(const AString& name, const AString& def = AString(), bool* found = nullptr) const;
    bool GetBool(const AString& name, bool def = false, bool* found = nullptr) const;
    int GetInt(const AString& name, int def = 0, bool* found = nullptr) const;
    int64_t GetInt64(const AString& name, int64_t def = 0, bool* found = nullptr) const;
    unsigned GetUnsigned(const AString& name, unsigned def = 0, bool* found = nullptr) const;
    uint64_t GetUnsigned64(const AString& name, uint64_t def = 0, bool* found = nullptr) const;
    double GetDouble(const AString& name, double def = 0, bool* found = nullptr) const;
    std::vector<AString> GetTextVec(const AString& name, bool* found = nullptr) const;
    std::vector<double> GetNumberVec(const AString& name, bool* found = nullptr) const;

    // Reads into `out` only on success: kNoError, kMissingElement (no value of
    // that name) or kBadElement (a value of another kind; `out` untouched).
    ReadError Get(const AString& name, AString& out) const;
    ReadError Get(const AString& name, bool& out) const;
    ReadError Get(const AString& name, int& out) const;
    ReadError Get(const AString& name, unsigned& out) const;
    ReadError Get(const AString& name, long& out) const;
    ReadError Get(const AString& name, unsigned long& out) const;
    ReadError Get(const AString& name, long long& out) const;
    ReadError Get(const AString& name, unsigned long long& out) const;
    ReadError Get(const AString& name, double& out) const;
    ReadError Get(const AString& name, std::vector<AString>& out) const;
    ReadError Get(const AString& name, std::vector<double>& out) const;

    AString Pack() const override { return Pack(std::ios_base::fmtflags(), 17); }
    AString Pack(std::ios_base::fmtflags flags, int precision) const override;
    // Replaces name and items with those of the packed text. Reading stops
    // at the first NUL. On failure the block is left unchanged.
    bool Unpack(const AString& text) override;
    bool Unpack(const char* text, size_t len, AString* error);

    // The multi-line block text of this block (ends with a line feed).
    AString ToText() const;
    // Reads exactly one block in the multi-line text form (white space and
    // comment lines around it allowed). Unchanged on failure.
    bool FromText(const AString& text, AString* error = nullptr);
    // A whole .cfg text: a sequence of top-level items (normally blocks).
    // ReadTextSequence replaces the items of `container` (its name stays);
    // on failure `container` is unchanged.
    static bool ReadTextSequence(const AString& text, CBlock& container, AString* error = nullptr);
    static AString WriteTextSequence(const CBlock& container);

    bool read(CAbstract_istream& in) override;
    void write(CAbstract_ostream& out) const override;

    bool operator==(const CBlock& o) const;
    bool operator!=(const CBlock& o) const { return !(*this == o); }

private:
    friend class BlockParser;
    friend struct detail::BlockTree;
    template <class T>
    ReadError GetNumber(const AString& name, T& out) const;
    void SetFound(bool f) const { m_found.store(f, std::memory_order_relaxed); }

    AString m_name;
    std::vector<CBlock_item> m_items;
    mutable std::atomic<bool> m_found{true};
};

// Copies the sub-block named like `to` into `to`; `to` stays as it was when
// there is none. Sets `from`'s found flag.
const CBlock& operator>>(const CBlock& from, CBlock& to);

template <class T>
const CBlock& operator>>(const CBlock& from, CNamedRef<T> r)
{
    from.Get(r.name, r.ref);
    return from;
}

// Exact double text (shortest form that reads back bit for bit; NaN as
// "nan" or "nan:<16 hex digits of the bits>", infinities as "inf"/"-inf").
AString FormatDouble(double d, bool scientific);
// Parses what FormatDouble writes (and plain decimal numbers); false on
// anything else.
bool ParseDouble(const char* s, size_t n, double& out);

}  // namespace io

namespace io {
namespace detail {
// Readers used by the token streams: parse from `pos` in the multi-line
// form; on success `pos` is after what was read.
bool ParseOneBlockText(const char* data, size_t len, size_t& pos, CBlock& out, AString* error);
bool ParseItemSequenceText(const char* data, size_t len, size_t& pos, std::vector<CBlock_item>& out,
                           AString* error);
// Block-text quoting of a name or text ("..." with escapes).
AString QuoteText(const AString& s);
// Whether `s` may be written without quotes in a name position.
bool IsBareName(const AString& s);
}  // namespace detail
}  // namespace io
