/*
 * Builds an XmlNode tree from expat's callbacks. A stack of open nodes makes each start tag either
 * the root or a new child of the top node; character data appends to the top node's text, and an
 * end tag pops the node. ParseXml reports ok only when expat accepts the whole text and a root
 * element was seen, and otherwise puts expat's message and line in error.
 */
#pragma once
// Reads XML text with expat, an independent parser, into a small tree, so
// that tests compare what a real XML reader sees with the values written.
#include <expat.h>

#include <string>
#include <utility>
#include <vector>

namespace drtest {

struct XmlNode {
    std::string name;
    std::vector<std::pair<std::string, std::string>> attributes;  // in document order
    std::string text;                                              // character data directly inside
    std::vector<XmlNode> children;

    const XmlNode* Child(const std::string& n, size_t index = 0) const
    {
        // index counts down only on name matches, so index 1 returns the second child with that
        // name.
        for (const XmlNode& c : children)
            if (c.name == n && index-- == 0)
                return &c;
        return nullptr;
    }
    std::string Attribute(const std::string& n) const
    {
        for (const auto& a : attributes)
            if (a.first == n)
                return a.second;
        // An absent attribute yields the text "<missing>" rather than empty, so a check for an
        // empty value fails.
        return "<missing>";
    }
    // Number of elements in the subtree, this one included.
    size_t Count() const
    {
        size_t n = 1;
        for (const XmlNode& c : children)
            n += c.Count();
        return n;
    }
};

struct XmlParse {
    bool ok = false;
    std::string error;
    XmlNode root;
};

inline XmlParse ParseXml(const std::string& text)
{
    struct State {
        XmlParse result;
        std::vector<XmlNode*> stack;
        bool haveRoot = false;
    } state;
    XML_Parser parser = XML_ParserCreate("UTF-8");
    XML_SetUserData(parser, &state);
    XML_SetElementHandler(
        parser,
        [](void* data, const XML_Char* name, const XML_Char** attrs) {
            State& s = *static_cast<State*>(data);
            XmlNode* node;
            if (s.stack.empty()) {
                s.haveRoot = true;
                node = &s.result.root;
            } else {
                s.stack.back()->children.emplace_back();
                node = &s.stack.back()->children.back();
            }
            node->name = name;
            // attrs alternates names and values and ends with a null pointer.
            for (int i = 0; attrs[i]; i += 2)
                node->attributes.emplace_back(attrs[i], attrs[i + 1]);
            s.stack.push_back(node);
        },
        [](void* data, const XML_Char*) { static_cast<State*>(data)->stack.pop_back(); });
    XML_SetCharacterDataHandler(parser, [](void* data, const XML_Char* s, int len) {
        State& st = *static_cast<State*>(data);
        if (!st.stack.empty())
            st.stack.back()->text.append(s, static_cast<size_t>(len));
    });
    // The final flag 1 parses the whole text as one last chunk.
    const XML_Status status = XML_Parse(parser, text.data(), static_cast<int>(text.size()), 1);
    if (status != XML_STATUS_OK)
        state.result.error = std::string(XML_ErrorString(XML_GetErrorCode(parser))) + " at line " +
                             std::to_string(XML_GetCurrentLineNumber(parser));
    state.result.ok = status == XML_STATUS_OK && state.haveRoot;
    XML_ParserFree(parser);
    return state.result;
}

}  // namespace drtest
