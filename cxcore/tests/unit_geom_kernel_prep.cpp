// The geometry-kernel preparation rule: the factory header of a project
// file, version order, and the record of an earlier preparation in the work
// directory.
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <string>

#include <gtest/gtest.h>

#include "cxcore/GeomKernelPrepUtils.h"
#include "cxcore/Token.h"

namespace {

using namespace GeomKernelPrepUtils;

// Builds a header block in which a null kernel or version leaves that entry out, so the table can
// test missing entries.
io::CBlock Header(const char* name, const char* version, const char* kernel)
{
    io::CBlock b(name);
    if (kernel)
        b.AddText("GeometryKernel", kernel);
    if (version)
        b.AddText("KernelVersion", version);
    return b;
}

// Scratch folder whose path stays empty if mkdtemp fails; the destructor removes the whole tree.
struct TempDir {
    std::string path;
    TempDir()
    {
        char tmpl[] = "/tmp/kc_geomprep_XXXXXX";
        if (mkdtemp(tmpl))
            path = tmpl;
    }
    ~TempDir()
    {
        if (!path.empty())
            std::system(("rm -rf '" + path + "'").c_str());
    }
    std::string File(const std::string& name) const { return path + "/" + name; }
};

}  // namespace

// Only a block named FactoryHeader is read, and a missing KernelVersion is reported apart from a
// malformed one. A missing kernel reads as empty. The outputs are written only on success, as the
// untouched checks show.
TEST(GeomKernelPrep, HeaderTable)
{
    struct Case {
        io::CBlock header;
        int result;
        const char* version;
        const char* kernel;
    } cases[] = {
        {Header("FactoryHeader", "24.2", "Solids"), kHeaderRead, "24.2", "Solids"},
        {Header("FactoryHeader", "7", nullptr), kHeaderRead, "7", ""},
        {Header("OtherHeader", "24.2", "Solids"), kHeaderWrongBlock, "", ""},
        {Header("FactoryHeader", nullptr, "Solids"), kHeaderNoVersion, "", ""},
        {Header("FactoryHeader", "", "Solids"), kHeaderBadVersion, "", ""},
        {Header("FactoryHeader", "24.x", nullptr), kHeaderBadVersion, "", ""},
        {Header("FactoryHeader", "24..2", nullptr), kHeaderBadVersion, "", ""},
        {Header("FactoryHeader", ".24", nullptr), kHeaderBadVersion, "", ""},
        {Header("FactoryHeader", "24.", nullptr), kHeaderBadVersion, "", ""},
        {Header("FactoryHeader", "-1", nullptr), kHeaderBadVersion, "", ""},
        {Header("FactoryHeader", "1234567890", nullptr), kHeaderBadVersion, "", ""},
        {Header("FactoryHeader", "1.2.3.4.5.6.7.8.9", nullptr), kHeaderBadVersion, "", ""},
    };
    // Rejected versions include an empty text, letters, empty components around dots, a minus
    // sign, a ten-digit component and nine components.
    for (const Case& c : cases) {
        AString version("untouched"), kernel("untouched");
        EXPECT_EQ(c.result, ReadGeometryFactoryHeader(c.header, version, kernel)) << c.header.Pack();
        if (c.result == kHeaderRead) {
            EXPECT_EQ(c.version, version);
            EXPECT_EQ(c.kernel, kernel);
        } else {
            EXPECT_EQ("untouched", version);
            EXPECT_EQ("untouched", kernel);
        }
    }
    // A version that is a number, not a text, is no version either.
    io::CBlock numeric("FactoryHeader");
    // An integer entry counts as absent, not as a malformed text.
    numeric.AddInt("KernelVersion", 24);
    AString v, k;
    EXPECT_EQ(kHeaderNoVersion, ReadGeometryFactoryHeader(numeric, v, k));
}

// Versions compare numerically, component by component: 24.2 precedes 24.10, missing components
// count as zero so 24.10 equals 24.10.0, and leading zeros are ignored so 010 equals 10.
TEST(GeomKernelPrep, VersionOrder)
{
    struct Case {
        const char *a, *b;
        int order;
    } cases[] = {
        {"24.2", "24.10", -1}, {"24.10", "24.10.0", 0}, {"25", "24.99", 1},
        {"0.0", "0", 0},       {"9.1", "10.0", -1},     {"010", "10", 0},
    };
    for (const Case& c : cases) {
        int order = 99;
        ASSERT_TRUE(CompareVersions(c.a, c.b, order)) << c.a << " " << c.b;
        EXPECT_EQ(c.order, order) << c.a << " " << c.b;
        // Swapping the arguments must negate the order.
        ASSERT_TRUE(CompareVersions(c.b, c.a, order));
        EXPECT_EQ(-c.order, order) << c.b << " " << c.a;
    }
    int order = 0;
    // A component with a letter, or an empty version, makes the comparison fail.
    EXPECT_FALSE(CompareVersions("24.2", "v25", order));
    EXPECT_FALSE(CompareVersions("", "1", order));
}

TEST(GeomKernelPrep, PreparationNeededTable)
{
    TempDir work, other;
    ASSERT_FALSE(work.path.empty());
    ASSERT_FALSE(other.path.empty());
    // The project lies in a different folder from the work directory, so only a record in the work
    // directory can be found.
    const std::string project = other.File("motor.tvex");
    // Records of earlier preparations: one for the current kernel in the
    // work directory, one for an older kernel, one beside the project only.
    std::ofstream(work.File("prepared.tvex.geomprep")) << kCurrentKernelVersion << "\n";
    std::ofstream(work.File("stale.tvex.geomprep")) << "24.1\n";
    std::ofstream(other.File("beside.tvex.geomprep")) << kCurrentKernelVersion << "\n";
    ASSERT_EQ(0, mkdir(work.File("dir.tvex.geomprep").c_str(), 0700));
    std::ofstream(work.File("empty.tvex.geomprep")) << "";

    struct Case {
        std::string project;
        const char* version;
        bool needed;
    } cases[] = {
        {project, "24.2", true},
        {project, "25.0.9", true},
        {project, kCurrentKernelVersion, false},
        {project, "25.1.0", false},
        {project, "26", false},
        {project, "garbage", false},
        {other.File("prepared.tvex"), "24.2", false},
        {"/elsewhere/prepared.tvex", "24.2", false},
        {other.File("stale.tvex"), "24.2", true},
        {other.File("beside.tvex"), "24.2", true},
        {other.File("dir.tvex"), "24.2", true},
        {other.File("empty.tvex"), "24.2", true},
    };
    // In the table, preparation is needed for a parseable version older than kCurrentKernelVersion
    // when the work directory holds no current record; the table puts that constant above 25.0.9
    // and not above 25.1.0. Records match by file name alone, as /elsewhere shows. A record beside
    // the project, an older one, a directory or an empty file does not count.
    for (const Case& c : cases)
        EXPECT_EQ(c.needed, IsProjectPreprationNeededBeforeOpen(c.project, c.version, work.path))
            << c.project << " " << c.version;
    // Without a work directory no record can be found.
    EXPECT_TRUE(IsProjectPreprationNeededBeforeOpen(other.File("prepared.tvex"), "24.2", ""));
}

// ReadFactoryHeaderBlock scans a token stream for a block named FactoryHeader at any depth. It
// passes over the word inside texts and as a value name, and fails on a missing, unterminated or
// malformed block.
TEST(GeomKernelPrep, HeaderBlockInAProjectFile)
{
    struct Case {
        const char* text;
        bool found;
        const char* version;
    } cases[] = {
        {"Project {\n  Name=\"a\"\n}\nFactoryHeader {\n  KernelVersion=\"24.2\"\n}\n", true, "24.2"},
        // The word inside a text and a value named like it are passed over.
        {"Notes { Text=\"see FactoryHeader below\" FactoryHeader=3 }\nFactoryHeader { KernelVersion=\"23\" }\n",
         true, "23"},
        // Nested in another block.
        {"Project { Geometry { FactoryHeader { KernelVersion=\"22.1\" } } }", true, "22.1"},
        {"Project { Name=\"a\" }", false, ""},
        {"FactoryHeader { KernelVersion=\"24.2\"", false, ""},
        {"", false, ""},
        {"\x01\x02 FactoryHeader {{{ }", false, ""},
    };
    for (const Case& c : cases) {
        io::CToken_istring in(c.text);
        io::CBlock header;
        ASSERT_EQ(c.found, ReadFactoryHeaderBlock(in, header)) << c.text;
        if (!c.found)
            continue;
        AString version, kernel;
        // The block found must read as a valid header with the listed version.
        EXPECT_EQ(kHeaderRead, ReadGeometryFactoryHeader(header, version, kernel)) << c.text;
        EXPECT_EQ(c.version, version) << c.text;
    }
}
