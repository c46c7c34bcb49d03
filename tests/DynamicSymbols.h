#pragma once
// What a shipped library offers a program: the defined symbols of its dynamic
// table that are not C++ names ("_Z..."), read with nm as a linker sees them.
// A name with a leading underscore counts too: an export is an export. The
// address sanitizer's indicators of each global ("__odr_asan.<name>") are
// the build's, not the library's.
#include <cstdio>
#include <set>
#include <sstream>
#include <string>

namespace kctest {

struct UnmangledSymbols {
    std::set<std::string> functions;
    std::set<std::string> data;
    bool read = false;  // nm ran and listed something
};

inline UnmangledSymbols DefinedUnmangledSymbols(const std::string& library)
{
    UnmangledSymbols found;
    FILE* p = popen(("nm -D --defined-only '" + library + "'").c_str(), "r");
    if (!p)
        return found;
    char buf[4096];
    while (std::fgets(buf, sizeof buf, p)) {
        std::istringstream line(buf);
        std::string address, type, name;
        line >> address >> type >> name;
        if (name.empty())
            continue;
        found.read = true;
        if (name.rfind("_Z", 0) == 0 || name.rfind("__odr_asan", 0) == 0)
            continue;
        if (type == "T" || type == "W" || type == "i")
            found.functions.insert(name);
        else if (type == "B" || type == "D" || type == "R" || type == "V" || type == "G" || type == "S")
            found.data.insert(name);
    }
    pclose(p);
    return found;
}

}  // namespace kctest
