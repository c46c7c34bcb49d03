// Classifies each argument with KestroCOM::CheckHostName ("<arg>=<code>"),
// then all of them together with CheckHostNames ("any_empty=", "unresolvable=",
// "without_name=" with '|'-joined lists).
#include <cstdio>
#include <vector>

#include "KestroCOMAddressChecks.h"

int main(int argc, char** argv)
{
    std::vector<AString> names;
    for (int i = 1; i < argc; ++i) {
        names.push_back(argv[i]);
        std::printf("%s=%d\n", argv[i], KestroCOM::CheckHostName(argv[i]));
    }
    bool anyEmpty = false;
    std::vector<AString> unresolvable, withoutName;
    KestroCOM::CheckHostNames(anyEmpty, unresolvable, withoutName, names);
    auto join = [](const std::vector<AString>& v) {
        AString s;
        for (size_t i = 0; i < v.size(); ++i)
            s += (i ? "|" : "") + v[i];
        return s;
    };
    std::printf("any_empty=%d\nunresolvable=%s\nwithout_name=%s\n", anyEmpty ? 1 : 0, join(unresolvable).c_str(),
                join(withoutName).c_str());
    return 0;
}
