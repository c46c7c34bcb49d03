// Unpacks arbitrary text as a block and writes its XML: expat must parse the
// text whenever the block's value texts are valid UTF-8, with exactly one
// element per block and per function argument and one attribute per value.
#include <cstdint>
#include <cstdio>
#include <cstdlib>

#include "../../deskrelay/records/AXMLBlock.h"
#include "../../deskrelay/tests/XmlCheck.h"
#include "cxcore/XMLUtil.h"

namespace {

void Check(bool ok, const char* what, const std::string& xml)
{
    if (!ok) {
        std::fprintf(stderr, "xml_block: %s\n%s\n", what, xml.c_str());
        std::abort();
    }
}

struct Counts {
    size_t elements = 0;
    size_t attributes = 0;
    bool utf8 = true;
};

void Count(const io::CBlock& b, Counts& c)
{
    ++c.elements;
    for (const io::CBlock_item& it : b) {
        if (it.IsBlock()) {
            Count(*it.Block(), c);
        } else if (it.IsFunc()) {
            for (const io::CBlock_item& arg : *it.Func()) {
                ++c.elements;
                c.utf8 = c.utf8 && XMLUtil::IsValidUTF8(AXMLBase::GetUnformattedString(arg.Value()));
            }
        } else {
            ++c.attributes;
            c.utf8 = c.utf8 && XMLUtil::IsValidUTF8(AXMLBase::GetUnformattedString(it.Value()));
        }
    }
}

void CountXml(const drtest::XmlNode& n, Counts& c)
{
    ++c.elements;
    c.attributes += n.attributes.size();
    for (const drtest::XmlNode& child : n.children)
        CountXml(child, c);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    io::CBlock block;
    if (!block.Unpack(AString(reinterpret_cast<const char*>(data), size)))
        return 0;
    AString xml;
    AXMLBlock(block).ToXmlString(xml, 0);
    Counts fromBlock;
    Count(block, fromBlock);
    if (!fromBlock.utf8)
        return 0;
    const drtest::XmlParse parsed = drtest::ParseXml(xml);
    Check(parsed.ok, parsed.error.c_str(), xml);
    Counts fromXml;
    CountXml(parsed.root, fromXml);
    Check(fromXml.elements == fromBlock.elements, "element count differs", xml);
    Check(fromXml.attributes == fromBlock.attributes, "attribute count differs", xml);
    return 0;
}
