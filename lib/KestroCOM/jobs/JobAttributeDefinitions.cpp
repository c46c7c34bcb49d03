// The attributes a scheduler lets the user set: one nested "JobAttributeDef"
// block per definition.
#include "GenericJobRecords.h"
#include "JobRecordSupport.h"

namespace GenericScheduler {

// Writing nests one block per definition; reading looks only at items that are blocks with the
// definition's name and passes over all others.
io::ReadError JobAttributeDefinitions::DoDataExchange(io::CBlock& block, bool reading)
{
    if (!reading) {
        for (JobAttributeDef& d : m_Definitions) {
            io::CBlock b(d.GetItemName());
            // Each definition fills a fresh block that is then moved into the parent, so blocks
            // appear in list order.
            d.DoDataExchange(b, false);
            block.AddBlock(std::move(b));
        }
        return io::kNoError;
    }
    // Taken from a temporary definition so that reading matches exactly the name writing used.
    const AString name = JobAttributeDef().GetItemName();
    for (const io::CBlock_item& item : block) {
        if (!detail::IsBlockNamed(item, name))
            continue;
        JobAttributeDef d;
        // Read rather than DoDataExchange, so the definition goes through the base's read and
        // stores its own error.
        const io::ReadError r = d.Read(*item.Block());
        if (r != io::kNoError) {
            // A partial definition list is worse than none.
            m_Definitions.clear();
            SetReadError(r);
            return r;
        }
        m_Definitions.push_back(std::move(d));
    }
    return io::kNoError;
}

void JobAttributeDefinitions::ToStruct(AttributeDefinitionsStruct& out) const
{
    // Each definition passes through its own ToStruct into a fresh AttributeDefStruct.
    detail::ConvertList(out.definitions, m_Definitions, [](const JobAttributeDef& d) {
        AttributeDefStruct p;
        d.ToStruct(p);
        return p;
    });
}

void JobAttributeDefinitions::FromStruct(const AttributeDefinitionsStruct& in)
{
    detail::ConvertList(m_Definitions, in.definitions, [](const AttributeDefStruct& p) {
        JobAttributeDef d;
        d.FromStruct(p);
        return d;
    });
}

}  // namespace GenericScheduler
