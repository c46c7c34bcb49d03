// The exported C surface of the library: the defined unmangled functions
// equal the list of exports, and the C compiler accepts every prototype.
#include <gtest/gtest.h>

#include <cstdio>
#include <fstream>
#include <set>
#include <sstream>
#include <string>

extern "C" int dr_c_api_check(void);

namespace {

// With `cOnly`, without the exports whose prototype is C++ ("\tC++").
std::set<std::string> ListedExports(bool cOnly = false)
{
    std::set<std::string> names;
    std::ifstream in(DR_C_EXPORTS);
    std::string line;
    while (std::getline(in, line))
        if (!line.empty() && line[0] != '#' && !(cOnly && line.find("\tC++") != std::string::npos))
            names.insert(line.substr(0, line.find('\t')));
    return names;
}

// Defined function symbols of the dynamic table that are not C++ names
// ("_Z..."): an export with a leading underscore counts too.
std::set<std::string> UnmangledFunctions(const std::string& library)
{
    std::set<std::string> names;
    FILE* p = popen(("nm -D --defined-only '" + library + "'").c_str(), "r");
    if (!p)
        return names;
    char buf[4096];
    while (std::fgets(buf, sizeof buf, p)) {
        std::istringstream line(buf);
        std::string address, type, name;
        line >> address >> type >> name;
        if ((type == "T" || type == "W" || type == "i") && !name.empty() && name.rfind("_Z", 0) != 0)
            names.insert(name);
    }
    pclose(p);
    return names;
}

}  // namespace

TEST(BridgeSurface, DefinedCFunctionsEqualTheExportList)
{
    const std::set<std::string> listed = ListedExports();
    ASSERT_EQ(69u, listed.size());
    const std::set<std::string> defined = UnmangledFunctions(DR_BRIDGE_LIBRARY);
    for (const std::string& name : listed)
        EXPECT_TRUE(defined.count(name)) << "missing export " << name;
    for (const std::string& name : defined)
        EXPECT_TRUE(listed.count(name)) << "export not in the list " << name;
}

TEST(BridgeSurface, CCompilerAcceptsEveryListedPrototype)
{
    EXPECT_EQ(static_cast<int>(ListedExports(true).size()), dr_c_api_check());
}
