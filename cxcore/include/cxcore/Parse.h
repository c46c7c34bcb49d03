#pragma once
// io::CParse: a list of block items that belongs to no block, as a text of
// several top-level items reads (values, blocks and functions in order).
#include <vector>

#include "cxcore/Block.h"

namespace io {

class CParse {
public:
    using const_iterator = std::vector<CBlock_item>::const_iterator;
    using iterator = std::vector<CBlock_item>::iterator;

    size_t Size() const { return m_items.size(); }
    bool IsEmpty() const { return m_items.empty(); }
    void Clear() { m_items.clear(); }
    const CBlock_item& Item(size_t i) const { return m_items.at(i); }
    CBlock_item& Item(size_t i) { return m_items.at(i); }
    const_iterator begin() const { return m_items.begin(); }
    const_iterator end() const { return m_items.end(); }
    iterator begin() { return m_items.begin(); }
    iterator end() { return m_items.end(); }

    void AddItem(const CBlock_item& item) { m_items.push_back(item); }
    void AddBlock(const CBlock& block) { m_items.push_back(CBlock_item::MakeBlock(block)); }
    void AddValue(const AString& name, const CValue& value)
    {
        m_items.push_back(CBlock_item::MakeValue(name, value));
    }

    // The multi-line block text of the items, one after the other, and back.
    // FromText leaves the list unchanged when the text does not read.
    AString ToText() const;
    bool FromText(const AString& text, AString* error = nullptr);

    bool operator==(const CParse& o) const { return m_items == o.m_items; }
    bool operator!=(const CParse& o) const { return !(*this == o); }

private:
    std::vector<CBlock_item> m_items;
};

}  // namespace io
