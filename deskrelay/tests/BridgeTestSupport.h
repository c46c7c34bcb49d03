#pragma once
// What the bridge's process tests share: reading the lines of the test host
// and the test desktop, which show carriage returns, line feeds and
// backslashes of texts as \r, \n and \\.
#include <cstdio>
#include <ostream>
#include <string>
#include <tuple>
#include <vector>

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

// A callback line of the test host, "CB slot=<n> table=<t> thread=<name>
// args=<texts>": slot, table and texts (the thread apart).
struct Callback {
    int slot;
    int table;
    std::string args;
    bool operator<(const Callback& o) const { return std::tie(slot, table, args) < std::tie(o.slot, o.table, o.args); }
    bool operator==(const Callback& o) const { return std::tie(slot, table, args) == std::tie(o.slot, o.table, o.args); }
};

inline std::ostream& operator<<(std::ostream& os, const Callback& c)
{
    return os << "slot " << c.slot << " table " << c.table << " args " << c.args;
}

// The callback lines of the host's output; `threads` gets their threads.
inline std::vector<Callback> Callbacks(const std::vector<std::string>& out, std::vector<std::string>* threads = nullptr)
{
    std::vector<Callback> all;
    for (const std::string& l : out) {
        if (l.rfind("CB slot=", 0) != 0)
            continue;
        Callback c;
        char thread[64] = {0};
        if (std::sscanf(l.c_str(), "CB slot=%d table=%d thread=%63s", &c.slot, &c.table, thread) != 3)
            continue;
        c.args = Unescape(l.substr(l.find(" args=") + 6));
        all.push_back(c);
        if (threads)
            threads->push_back(thread);
    }
    return all;
}

}  // namespace drtest
