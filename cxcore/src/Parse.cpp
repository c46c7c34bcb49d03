/*
 * Converts the item list to and from block text by staging it in a temporary container block;
 * reading replaces the list only when parsing succeeds.
 */
#include "cxcore/Parse.h"

namespace io {

AString CParse::ToText() const
{
    CBlock container;
    for (auto const& item : m_items)
        container.AddItem(item);
    return CBlock::WriteTextSequence(container);
}

bool CParse::FromText(const AString& text, AString* error)
{
    CBlock container;
    if (!CBlock::ReadTextSequence(text, container, error))
        return false;
    m_items.assign(container.begin(), container.end());
    return true;
}

}  // namespace io
