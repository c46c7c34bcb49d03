// What the shipped library offers a program: the unmangled symbols of its
// dynamic table are the C interface and nothing else (test seams live in a
// test-only library).
#include <gtest/gtest.h>

#include <cstdio>
#include <set>
#include <sstream>
#include <string>

namespace {

struct UnmangledSymbols {
    std::set<std::string> functions;
    std::set<std::string> data;
};

// Defined symbols of the dynamic table that are not C++ names; names with a
// leading underscore belong to the tool chain.
UnmangledSymbols DefinedUnmangled(const std::string& library)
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
        if (name.empty() || name[0] == '_')
            continue;
        if (type == "T" || type == "W" || type == "i")
            found.functions.insert(name);
        else if (type == "B" || type == "D" || type == "R" || type == "V" || type == "G" || type == "S")
            found.data.insert(name);
    }
    pclose(p);
    return found;
}

TEST(LibrarySurface, UnmangledExportsAreTheCInterfaceAlone)
{
    const std::set<std::string> functions = {"CreateTvexApplication", "InvokeTvexObjMethod", "ReleaseTvexObject",
                                             "ReleaseAll", "SetPyObjCalbacks", "dummyqqq"};
    // The generated schema's table is a C++ name at global scope, which
    // keeps its plain form; programs that use the schema classes (the
    // benchmark) take them from the library, so the schema is registered
    // once.
    const std::set<std::string> data = {"pPyObjCreater", "pBlockCreater", "pTvexObjIDGeter",
                                        "descriptor_table_tvex_5fscripting_2eproto"};
    const UnmangledSymbols found = DefinedUnmangled(PYRELAY_LIBRARY);
    EXPECT_EQ(found.functions, functions);
    EXPECT_EQ(found.data, data);
}

}  // namespace
