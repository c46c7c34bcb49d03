// What the shipped library offers a program: the unmangled symbols of its
// dynamic table are the C interface and nothing else (test seams live in a
// test-only library).
#include <gtest/gtest.h>

#include <set>
#include <string>

#include "DynamicSymbols.h"

namespace {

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
    const kctest::UnmangledSymbols found = kctest::DefinedUnmangledSymbols(PYRELAY_LIBRARY);
    ASSERT_TRUE(found.read) << "nm listed nothing of " << PYRELAY_LIBRARY;
    EXPECT_EQ(found.functions, functions);
    EXPECT_EQ(found.data, data);
}

}  // namespace
