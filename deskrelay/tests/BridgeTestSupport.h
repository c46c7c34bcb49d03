#pragma once
// What the bridge's process tests share: reading the lines of the test host
// and the test desktop, which show carriage returns, line feeds and
// backslashes of texts as \r, \n and \\.
#include <string>

namespace drtest {

// The form the test programs write texts in: \r, \n and \\ escaped.
inline std::string Escape(const std::string& text)
{
    std::string out;
    for (char c : text)
        out += c == '\r' ? std::string("\\r") : c == '\n' ? std::string("\\n") : c == '\\' ? std::string("\\\\")
                                                                                            : std::string(1, c);
    return out;
}

inline std::string Unescape(const std::string& text)
{
    std::string out;
    for (size_t i = 0; i < text.size(); ++i) {
        if (text[i] == '\\' && i + 1 < text.size()) {
            const char c = text[++i];
            out += c == 'r' ? '\r' : c == 'n' ? '\n' : c;
        } else {
            out += text[i];
        }
    }
    return out;
}

}  // namespace drtest
