/*
 * Renders an io::CBlock tree as indented XML text in two stages. The constructors walk the block
 * once, making names valid XML names and turning values into escaped unformatted text. The Append
 * methods then only concatenate the stored strings into one AString, passed by reference down the
 * recursion over nested AXMLBlock children and AXMLBlockFunc entries. Each level indents three
 * spaces, and every tag line ends in a newline.
 */
#include "AXMLBlock.h"

#include "cxcore/Assert.h"
#include "cxcore/Token.h"
#include "cxcore/XMLUtil.h"

const AString AXMLBase::kElementStart = "<";
const AString AXMLBase::kElementEnd = ">";
const AString AXMLBase::kElementContentEnd = "/";
const AString AXMLBase::kAttributeSeparator = " ";
const AString AXMLBase::kAttributeEquals = "=";
const AString AXMLBase::kAttributeQuote = "\"";
const AString AXMLBase::kIndentString = "   ";
const AString AXMLBase::kNewline = "\n";

namespace {

// Two named values of one name (or two names that became the same valid
// name) would make a repeated attribute, which no parser accepts: later ones
// get "_2", "_3", ... until the name is free.
AString UniqueAttributeName(const std::vector<std::pair<AString, AString>>& taken, const AString& name)
{
    auto isTaken = [&](const AString& n) {
        for (const auto& a : taken)
            if (a.first == n)
                return true;
        return false;
    };
    // Example: with "x" and "x_2" already taken, a third "x" tries "x", then "x_2", and gets
    // "x_3".
    AString candidate = name;
    for (int i = 2; isTaken(candidate); ++i)
        candidate = name + "_" + std::to_string(i);
    return candidate;
}

}  // namespace

// Like every Append helper here, it always returns true, so the results passed up through
// AppendElement never signal a failure.
bool AXMLBase::AppendIndent(AString& out, int level)
{
    for (int i = 0; i < level; ++i)
        out += kIndentString;
    return true;
}

bool AXMLBase::AppendStartElementStart(AString& out, int level)
{
    AppendIndent(out, level);
    out += kElementStart;
    return true;
}

bool AXMLBase::AppendStartElementEnd(AString& out)
{
    out += kElementEnd;
    out += kNewline;
    return true;
}

bool AXMLBase::AppendEndElementStart(AString& out, int level)
{
    AppendIndent(out, level);
    out += kElementStart;
    out += kElementContentEnd;
    return true;
}

bool AXMLBase::AppendEndElementEnd(AString& out) { return AppendStartElementEnd(out); }

bool AXMLBase::AppendNoContentElementStart(AString& out, int level) { return AppendStartElementStart(out, level); }

// Produces "/>" plus a newline, so a childless element reads <name a="v"/> with no space before
// the slash.
bool AXMLBase::AppendNoContentElementEnd(AString& out)
{
    out += kElementContentEnd;
    return AppendStartElementEnd(out);
}

bool AXMLBase::AppendElementName(AString& out, const AString& name)
{
    out += name;
    return true;
}

// Each attribute is preceded by one space and its value goes between double quotes as given, so
// the value must already be escaped (AXMLBlock stores it that way).
bool AXMLBase::AppendElementAttribute(AString& out, const AString& name, const AString& value)
{
    out += kAttributeSeparator;
    out += name;
    out += kAttributeEquals;
    out += kAttributeQuote;
    out += value;
    out += kAttributeQuote;
    return true;
}

AString AXMLBase::GetUnformattedString(const io::CStreamio_object& value)
{
    io::CToken_ostring s;
    s.Format(false);
    s << value;
    return s.str();
}

// ---------------------------------------------------------------- functions

AXMLBlockFunc::AXMLBlockFunc() { KES_ASSERT_MSG("Do not create empty AXMLBlockFunc object"); }

AXMLBlockFunc::AXMLBlockFunc(const io::CBlock_func& func) : m_Name(XMLUtil::MakeXMLName(func.Name()))
{
    for (const io::CBlock_item& item : func) {
        if (item.IsNamed())
            KES_ASSERT_IMPL("!item->IsNamed()");
        if (!item.IsValue())
            KES_ASSERT_IMPL("item->IsValue()");
        // An item that is not a value is streamed as the item itself once the check above has
        // reported it, so each item still yields exactly one argument.
        const io::CStreamio_object& value = item.IsValue() ? static_cast<const io::CStreamio_object&>(item.Value()) : item;
        m_Arguments.push_back(XMLUtil::ReplaceXMLSpecificChars(GetUnformattedString(value)));
    }
}

// Writes one text element per argument, all at the same level and named after the function; a
// function with no arguments writes nothing. Example: f with arguments 1 and 2 at level 1 gives
// two lines, <f>1</f> and <f>2</f>, each indented three spaces.
bool AXMLBlockFunc::AppendBlockFunc(AString& out, int level) const
{
    for (const AString& text : m_Arguments)
        AppendTextElement(out, level, text);
    return true;
}

bool AXMLBlockFunc::AppendTextElement(AString& out, int level, const AString& text) const
{
    AppendStartElementStart(out, level);
    AppendElementName(out, m_Name);
    out += kElementEnd;
    out += text;
    // Level 0 keeps the closing tag on the same line, directly after the text.
    AppendEndElementStart(out, 0);
    AppendElementName(out, m_Name);
    return AppendEndElementEnd(out);
}

// ---------------------------------------------------------------- blocks

AXMLBlock::AXMLBlock() { KES_ASSERT_MSG("Do not create empty AXMLBlock object"); }

AXMLBlock::AXMLBlock(const io::CBlock& block) : m_Name(XMLUtil::MakeXMLName(block.Name()))
{
    // Items are sorted into three lists in block order; the order inside each list is kept, but
    // attributes, functions and children are written as separate groups.
    for (const io::CBlock_item& item : block) {
        switch (item.Kind()) {
        case io::CBlock_item::kValue:
            m_Attributes.emplace_back(UniqueAttributeName(m_Attributes, XMLUtil::MakeXMLName(item.Name())),
                                      XMLUtil::ReplaceXMLSpecificChars(GetUnformattedString(item.Value())));
            break;
        case io::CBlock_item::kBlock:
            m_Children.emplace_back(*item.Block());
            break;
        case io::CBlock_item::kFunc:
            m_Functions.emplace_back(*item.Func());
            break;
        default:
            // Other item kinds are reported and then skipped, adding nothing to the element.
            KES_ASSERT_IMPL("!\"Item type not supported.\"");
            break;
        }
    }
}

bool AXMLBlock::ToXmlString(AString& out, int level) const
{
    // Clears first; AppendElement on its own only appends, which the recursion over children
    // relies on.
    out.clear();
    return AppendElement(out, level);
}

bool AXMLBlock::AppendElement(AString& out, int level) const
{
    // Attributes alone do not count as content, so such a block is written as one self-closing
    // line.
    if (m_Functions.empty() && m_Children.empty()) {
        AppendNoContentElementStart(out, level);
        AppendElementName(out, m_Name);
        AppendElementAttributes(out);
        return AppendNoContentElementEnd(out);
    }
    // A block with functions, even functions without arguments, gets an open and a close tag, and
    // its content is indented one level deeper.
    AppendStartElement(out, level);
    AppendFuncs(out, level + 1);
    AppendBlocks(out, level + 1);
    return AppendEndElement(out, level);
}

bool AXMLBlock::AppendStartElement(AString& out, int level) const
{
    AppendStartElementStart(out, level);
    AppendElementName(out, m_Name);
    AppendElementAttributes(out);
    return AppendStartElementEnd(out);
}

bool AXMLBlock::AppendEndElement(AString& out, int level) const
{
    AppendEndElementStart(out, level);
    AppendElementName(out, m_Name);
    return AppendEndElementEnd(out);
}

bool AXMLBlock::AppendElementAttributes(AString& out) const
{
    for (const auto& a : m_Attributes)
        AppendElementAttribute(out, a.first, a.second);
    return true;
}

bool AXMLBlock::AppendFuncs(AString& out, int level) const
{
    for (const AXMLBlockFunc& f : m_Functions)
        f.AppendBlockFunc(out, level);
    return true;
}

bool AXMLBlock::AppendBlocks(AString& out, int level) const
{
    for (const AXMLBlock& b : m_Children)
        b.AppendElement(out, level);
    return true;
}
