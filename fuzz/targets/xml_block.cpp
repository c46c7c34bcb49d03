// Unpacks arbitrary text as a block and writes its XML: expat must parse the
// text whenever the block's value texts are valid UTF-8, with exactly one
// element per block and per function argument and one attribute per value.
#include <cstdint>
#include <cstdio>
#include <cstdlib>

#include "../../deskrelay/AXMLBlock.h"
#include "../../deskrelay/tests/XmlCheck.h"

namespace {

void Check(bool ok, const char* what, const std::string& xml)
{
    if (!ok) {
        std::fprintf(stderr, "xml_block: %s\n%s\n", what, xml.c_str());
        std::abort();
    }
}

bool ValidUtf8(const AString& s)
{
    const unsigned char* p = reinterpret_cast<const unsigned char*>(s.data());
    const size_t n = s.size();
    for (size_t i = 0; i < n;) {
        const unsigned c = p[i];
        size_t len;
        unsigned cp, min;
        if (c < 0x80) {
            ++i;
            continue;
        } else if ((c & 0xE0) == 0xC0) {
            len = 2, cp = c & 0x1F, min = 0x80;
        } else if ((c & 0xF0) == 0xE0) {
            len = 3, cp = c & 0x0F, min = 0x800;
        } else if ((c & 0xF8) == 0xF0) {
            len = 4, cp = c & 0x07, min = 0x10000;
        } else {
            return false;
        }
        if (i + len > n)
            return false;
        for (size_t k = 1; k < len; ++k) {
            if ((p[i + k] & 0xC0) != 0x80)
                return false;
            cp = (cp << 6) | (p[i + k] & 0x3F);
        }
        if (cp < min || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF))
            return false;
        i += len;
    }
    return true;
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
                c.utf8 = c.utf8 && ValidUtf8(AXMLBase::GetUnformattedString(arg.Value()));
            }
        } else {
            ++c.attributes;
            c.utf8 = c.utf8 && ValidUtf8(AXMLBase::GetUnformattedString(it.Value()));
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
