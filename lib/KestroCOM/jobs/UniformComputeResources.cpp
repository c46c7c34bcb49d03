// Resource attributes that apply to every node: one nested
// "ComputeResourceAttribute" block per (name, value) pair.
#include "GenericJobRecords.h"
#include "JobRecordSupport.h"

namespace GenericScheduler {

namespace {
// Each key text is built once, on first use, as a function-local static, and every later call
// returns a reference to that same object.
const AString& AttributeBlockName()
{
    static const AString name("ComputeResourceAttribute");
    return name;
}
const AString& NameKey()
{
    static const AString key("Name");
    return key;
}
const AString& ValueKey()
{
    static const AString key("Value");
    return key;
}
}  // namespace

// Writing adds one nested block per stored pair, in list order, with the name under "Name" and the
// value under "Value". Reading walks the items of `block`, skips any item that is not a block with
// that name, and appends one pair per match. Both paths return kNoError.
io::ReadError UniformComputeResources::DoDataExchange(io::CBlock& block, bool reading)
{
    if (!reading) {
        for (auto& a : m_Attributes) {
            io::CBlock& b = block.AddBlock(AttributeBlockName());
            b.AddText(NameKey(), a.first);
            b.AddText(ValueKey(), a.second);
        }
        return io::kNoError;
    }
    // Appends: two reads give the attributes twice.
    for (const io::CBlock_item& item : block) {
        if (!detail::IsBlockNamed(item, AttributeBlockName()))
            continue;
        const io::CBlock& b = *item.Block();
        m_Attributes.emplace_back(b.GetText(NameKey()), b.GetText(ValueKey()));
    }
    return io::kNoError;
}

// Names match without regard to case, and pairs with an empty value are skipped. For example,
// ("mem","4G"), ("MEM",""), ("mem","8G") asked for "Mem" give ["4G","8G"] and true. `values` is
// cleared first, so a miss leaves it empty and returns false.
bool UniformComputeResources::GetComputeResourceAttribute(TextList& values, const AString& name) const
{
    values.clear();
    for (const auto& a : m_Attributes)
        if (a.first.CompareNoCase(name) == 0 && !a.second.empty())
            values.push_back(a.second);
    return !values.empty();
}

void UniformComputeResources::ToStruct(UniformComputeResourcesStruct& out) const
{
    // Each attribute pair becomes a pair of plain std::string texts, one conversion per side.
    // FromStruct below maps them back the same way.
    detail::ConvertList(out.attributes, m_Attributes, [](const std::pair<AString, AString>& a) {
        return std::make_pair(detail::ToPlainText(a.first), detail::ToPlainText(a.second));
    });
}

void UniformComputeResources::FromStruct(const UniformComputeResourcesStruct& in)
{
    detail::ConvertList(m_Attributes, in.attributes, [](const std::pair<std::string, std::string>& a) {
        return std::make_pair(detail::FromPlain(a.first), detail::FromPlain(a.second));
    });
}

}  // namespace GenericScheduler
