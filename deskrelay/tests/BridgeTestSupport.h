#pragma once
// What the bridge's process tests share: reading the lines of the test host
// and the test desktop, which show carriage returns, line feeds and
// backslashes of texts as \r, \n and \\.
#include <string>

namespace drtest {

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
