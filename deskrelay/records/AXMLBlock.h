#pragma once
// Turns any io::CBlock into indented XML text: the block becomes an element
// named after it, its named values attributes, its block functions text
// elements (one per argument) and its nested blocks child elements.
// Functions come before children whatever their order in the block.
#include <utility>
#include <vector>

#include "cxcore/AString.h"
#include "cxcore/Block.h"
#include "DeskrelayExport.h"

class DESKRELAY_API AXMLBase {
public:
    static const AString kElementStart;
    static const AString kElementEnd;
    static const AString kElementContentEnd;
    static const AString kAttributeSeparator;
    static const AString kAttributeEquals;
    static const AString kAttributeQuote;
    static const AString kIndentString;
    static const AString kNewline;

    static bool AppendIndent(AString& out, int level);
    static bool AppendStartElementStart(AString& out, int level);
    static bool AppendStartElementEnd(AString& out);
    static bool AppendEndElementStart(AString& out, int level);
    static bool AppendEndElementEnd(AString& out);
    static bool AppendNoContentElementStart(AString& out, int level);
    static bool AppendNoContentElementEnd(AString& out);
    static bool AppendElementName(AString& out, const AString& name);
    static bool AppendElementAttribute(AString& out, const AString& name, const AString& value);
    // The value as the token writer writes it with formatting off (numbers
    // exact, so within 17 significant digits).
    static AString GetUnformattedString(const io::CStreamio_object& value);
};

class DESKRELAY_API AXMLBlockFunc : public AXMLBase {
public:
    AXMLBlockFunc();
    explicit AXMLBlockFunc(const io::CBlock_func& func);
    virtual ~AXMLBlockFunc() = default;

    bool AppendBlockFunc(AString& out, int level) const;
    bool AppendTextElement(AString& out, int level, const AString& text) const;

private:
    AString m_Name;                  // already a valid XML name
    std::vector<AString> m_Arguments;  // already escaped
};

class DESKRELAY_API AXMLBlock : public AXMLBase {
public:
    AXMLBlock();
    explicit AXMLBlock(const io::CBlock& block);
    virtual ~AXMLBlock() = default;

    // Replaces `out` with the XML of the block at indentation `level`.
    bool ToXmlString(AString& out, int level) const;
    bool AppendElement(AString& out, int level) const;
    bool AppendStartElement(AString& out, int level) const;
    bool AppendEndElement(AString& out, int level) const;
    bool AppendElementAttributes(AString& out) const;
    bool AppendFuncs(AString& out, int level) const;
    bool AppendBlocks(AString& out, int level) const;

private:
    AString m_Name;  // already a valid XML name
    // (name, value): names valid and distinct within the element, values
    // escaped.
    std::vector<std::pair<AString, AString>> m_Attributes;
    std::vector<AXMLBlockFunc> m_Functions;
    std::vector<AXMLBlock> m_Children;
};
