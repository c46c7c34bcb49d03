#include <gtest/gtest.h>

#include <unistd.h>

#include <cstdlib>
#include <fstream>

#include "cxcore/RegistryOverride.h"

namespace {
class RegistryOverrideTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        char tmpl[] = "/tmp/kc_reg_XXXXXX";
        int fd = mkstemp(tmpl);
        ASSERT_GE(fd, 0);
        close(fd);
        path = tmpl;
        unsetenv(KestroRegistryOverride::kFileEnvVar);
        KestroRegistryOverride::ResetRegistryOverrideFile();
    }
    void TearDown() override
    {
        KestroRegistryOverride::ResetRegistryOverrideFile();
        unsetenv(KestroRegistryOverride::kFileEnvVar);
        unlink(path.c_str());
    }
    std::string path;
};
} // namespace

TEST_F(RegistryOverrideTest, LooksUpBySectionAndName)
{
    std::ofstream(path) << "# comment\n"
                           "Bare = top level\n"
                           "[Desktop/Settings/ProjectOptions]\n"
                           "  KestroCOMPreferredIPAddress =  198.51.100.7  \n"
                           "Empty =\n"
                           "; another comment\n"
                           "KestroCOMPreferredIPAddress = second ignored\n"
                           "Equals = a=b\n"
                           "[Other]\n"
                           "Empty = other\n";
    AString out;
    EXPECT_EQ(KestroRegistryOverride::GetRegistryOverride(), nullptr);
    EXPECT_FALSE(KestroRegistryOverride::GetRegistryString("Bare", out));
    KestroRegistryOverride::SetRegistryOverrideFile(path);
    EXPECT_NE(KestroRegistryOverride::GetRegistryOverride(), nullptr);
    EXPECT_EQ(KestroRegistryOverride::GetRegistryOverrideFile(), path);

    struct Row { const char* key; bool found; const char* value; };
    const Row rows[] = {
        {"Desktop/Settings/ProjectOptions/KestroCOMPreferredIPAddress", true, "198.51.100.7"},
        {"Desktop/Settings/ProjectOptions/Empty", true, ""},
        {"Desktop/Settings/ProjectOptions/Equals", true, "a=b"},
        {"Other/Empty", true, "other"},
        {"Bare", true, "top level"},
        {"KestroCOMPreferredIPAddress", false, "keep"},
        {"Desktop/Settings/ProjectOptions/kestrocompreferredipaddress", false, "keep"},
        {"Missing/Key", false, "keep"},
    };
    for (auto const& r : rows) {
        SCOPED_TRACE(r.key);
        AString v = "keep";
        EXPECT_EQ(KestroRegistryOverride::GetRegistryString(r.key, v), r.found);
        EXPECT_EQ(v, r.value);
    }
    AString v;
    EXPECT_TRUE(KestroRegistryOverride::GetRegistryString("Desktop/Settings/ProjectOptions", "Empty", v));
    EXPECT_EQ(v, "");
}

TEST_F(RegistryOverrideTest, EnvironmentNamesTheFileUntilACallDoes)
{
    std::ofstream(path) << "[S]\nK = from file\n";
    AString v;
    setenv(KestroRegistryOverride::kFileEnvVar, path.c_str(), 1);
    EXPECT_TRUE(KestroRegistryOverride::GetRegistryString("S/K", v));
    EXPECT_EQ(v, "from file");
    // An explicit empty path switches overrides off, whatever the environment says.
    KestroRegistryOverride::SetRegistryOverrideFile("");
    EXPECT_EQ(KestroRegistryOverride::GetRegistryOverride(), nullptr);
    EXPECT_FALSE(KestroRegistryOverride::GetRegistryString("S/K", v));
    // A missing file gives no values and no failure.
    KestroRegistryOverride::SetRegistryOverrideFile(path + ".missing");
    EXPECT_FALSE(KestroRegistryOverride::GetRegistryString("S/K", v));
}
