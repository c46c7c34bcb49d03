// The exported C surface of the library: the defined unmangled functions
// equal the list of exports, and the C compiler accepts every prototype.
#include <gtest/gtest.h>

#include <fstream>
#include <set>
#include <string>

#include "DynamicSymbols.h"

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

}  // namespace

TEST(BridgeSurface, DefinedCFunctionsEqualTheExportList)
{
    const std::set<std::string> listed = ListedExports();
    ASSERT_EQ(69u, listed.size());
    const kctest::UnmangledSymbols symbols = kctest::DefinedUnmangledSymbols(DR_BRIDGE_LIBRARY);
    ASSERT_TRUE(symbols.read) << "nm listed nothing of " << DR_BRIDGE_LIBRARY;
    const std::set<std::string>& defined = symbols.functions;
    for (const std::string& name : listed)
        EXPECT_TRUE(defined.count(name)) << "missing export " << name;
    for (const std::string& name : defined)
        EXPECT_TRUE(listed.count(name)) << "export not in the list " << name;
}

TEST(BridgeSurface, CCompilerAcceptsEveryListedPrototype)
{
    EXPECT_EQ(static_cast<int>(ListedExports(true).size()), dr_c_api_check());
}
