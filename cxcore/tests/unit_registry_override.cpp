/*
 * Tests the registry override, a text file of section blocks holding name = value lines that
 * GetRegistryString looks up by "section/name" or by section and name given apart. Each test
 * writes a fresh temporary file and points the override at it, either with SetRegistryOverrideFile
 * or through the kFileEnvVar environment variable. SetUp and TearDown both clear that variable and
 * reset the override, so no test inherits a file chosen by another or by the shell.
 */
#include <gtest/gtest.h>

#include <unistd.h>

#include <cstdlib>
#include <fstream>

#include <iterator>

#include "cxcore/Block.h"
#include "cxcore/RegistryOverride.h"

namespace {
class RegistryOverrideTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        // mkstemp rewrites the six X characters in place, so the template must be a writable array
        // rather than a string literal.
        char tmpl[] = "/tmp/kc_reg_XXXXXX";
        int fd = mkstemp(tmpl);
        ASSERT_GE(fd, 0);
        // Only the unique name is needed; each test rewrites the file through std::ofstream.
        close(fd);
        path = tmpl;
        // Cleared so a value inherited from the environment of the test run does not choose the
        // override file.
        unsetenv(KestroRegistryOverride::kFileEnvVar);
        KestroRegistryOverride::ResetRegistryOverrideFile();
    }
    void TearDown() override
    {
        // The override is reset first and the file removed after, so the next test starts with no
        // file chosen.
        KestroRegistryOverride::ResetRegistryOverrideFile();
        unsetenv(KestroRegistryOverride::kFileEnvVar);
        unlink(path.c_str());
    }
    std::string path;
};
} // namespace

// Expects that lines outside any block are found by their bare name, that the first of two equal
// names wins, that an empty quoted value is found as empty, that '=' inside quotes belongs to the
// value and that an unquoted number reads back as its text.
TEST_F(RegistryOverrideTest, LooksUpBySectionAndName)
{
    std::ofstream(path) << "# comment\n"
                           "Bare = \"top level\"\n"
                           "\"Desktop/Settings/ProjectOptions\" {\n"
                           "    KestroCOMPreferredIPAddress = \"198.51.100.7\"\n"
                           "    Empty = \"\"\n"
                           "    # another comment\n"
                           "    KestroCOMPreferredIPAddress = \"second ignored\"\n"
                           "    Equals = \"a=b\"\n"
                           "    Number = 42\n"
                           "}\n"
                           "Other {\n"
                           "    Empty = \"other\"\n"
                           "}\n";
    AString out;
    // Before any file is set there is no override object, and every lookup fails.
    EXPECT_EQ(KestroRegistryOverride::GetRegistryOverride(), nullptr);
    EXPECT_FALSE(KestroRegistryOverride::GetRegistryString("Bare", out));
    KestroRegistryOverride::SetRegistryOverrideFile(path);
    EXPECT_NE(KestroRegistryOverride::GetRegistryOverride(), nullptr);
    EXPECT_EQ(KestroRegistryOverride::GetRegistryOverrideFile(), path);

    struct Row { const char* key; bool found; const char* value; };
    // Rows marked not found must leave the preset "keep" untouched. A name that exists only inside
    // a block is not found without its section, and names match only with their exact case.
    const Row rows[] = {
        {"Desktop/Settings/ProjectOptions/KestroCOMPreferredIPAddress", true, "198.51.100.7"},
        {"Desktop/Settings/ProjectOptions/Empty", true, ""},
        {"Desktop/Settings/ProjectOptions/Equals", true, "a=b"},
        {"Other/Empty", true, "other"},
        {"Desktop/Settings/ProjectOptions/Number", true, "42"},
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
    // The two-argument form takes section and name apart and finds the same empty value as the
    // joined key.
    EXPECT_TRUE(KestroRegistryOverride::GetRegistryString("Desktop/Settings/ProjectOptions", "Empty", v));
    EXPECT_EQ(v, "");
}

// The environment variable is consulted while no call has chosen a file; once
// SetRegistryOverrideFile runs, its argument decides.
TEST_F(RegistryOverrideTest, EnvironmentNamesTheFileUntilACallDoes)
{
    std::ofstream(path) << "S {\n    K = \"from file\"\n}\n";
    AString v;
    // The third argument 1 overwrites any value the variable already has.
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

TEST_F(RegistryOverrideTest, FileWrittenFromAForwardedConfigBlockReadsBack)
{
    // An engine gets its creator's override file as a "Config" block and
    // writes it back out as its own override file: the values must survive.
    io::CBlock config("Config");
    io::CBlock section("Desktop/Settings/ProjectOptions");
    section.AddText("KestroCOMPreferredSubnetAddress", "203.0.113.0/24");
    section.AddText("Quoted", "say \"hi\" \\ there");
    config.AddBlock(section);
    // The written block text must be in the syntax the override reads; the value with embedded
    // quotes and a backslash checks that its escaping is undone on lookup.
    std::ofstream(path) << io::CBlock::WriteTextSequence(config);
    KestroRegistryOverride::SetRegistryOverrideFile(path);
    AString v;
    EXPECT_TRUE(KestroRegistryOverride::GetRegistryString("Desktop/Settings/ProjectOptions/KestroCOMPreferredSubnetAddress", v));
    EXPECT_EQ(v, "203.0.113.0/24");
    EXPECT_TRUE(KestroRegistryOverride::GetRegistryString("Desktop/Settings/ProjectOptions", "Quoted", v));
    EXPECT_EQ(v, "say \"hi\" \\ there");

    // The creator's side reads the same file back into an equal block.
    std::ifstream in(path);
    // Reads the whole file into one string; the extra parentheses keep this declaration from
    // parsing as a function declaration.
    std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    io::CBlock again("Config");
    ASSERT_TRUE(io::CBlock::ReadTextSequence(AString(text), again));
    // Equality with the original block means names, nesting and values all survived the trip
    // through text.
    EXPECT_TRUE(again == config);
}

TEST_F(RegistryOverrideTest, UnparsableFileGivesNoValues)
{
    // Bracketed section headers and unquoted values are not the block syntax, so the file must
    // give no values at all.
    std::ofstream(path) << "[Desktop/Settings/ProjectOptions]\nKestroCOMPreferredIPAddress = 198.51.100.7\n";
    KestroRegistryOverride::SetRegistryOverrideFile(path);
    AString v = "keep";
    EXPECT_FALSE(KestroRegistryOverride::GetRegistryString("Desktop/Settings/ProjectOptions/KestroCOMPreferredIPAddress", v));
    EXPECT_EQ(v, "keep");
}
