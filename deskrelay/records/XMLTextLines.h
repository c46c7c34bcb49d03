#pragma once
// Line pieces of the hand-written XML texts for the host: every line ends
// with a blank, a carriage return and a line feed; text values pass through
// the XML character replacement.
#include "cxcore/AString.h"
#include "cxcore/XMLUtil.h"

namespace deskrelay {

constexpr const char* kXMLLineEnd = " \r\n";

// `text` and the line end.
inline void AppendXMLLine(AString& out, const AString& text)
{
    out += text;
    out += kXMLLineEnd;
}

// "<tag>value</tag>" with the value escaped, and the line end.
inline void AppendXMLTextLine(AString& out, const char* tag, const AString& value)
{
    AppendXMLLine(out, AString::Formatted("<%s>", tag) + XMLUtil::ReplaceXMLSpecificChars(value) +
                           AString::Formatted("</%s>", tag));
}

// An attribute value in double quotes, already escaped by the caller.
inline AString XMLQuoted(const AString& text) { return "\"" + text + "\""; }

}  // namespace deskrelay
