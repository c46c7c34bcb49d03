// The resource specifier: totals of every method (including values a peer
// may send that do not divide or do not fit), its block exchange and the
// assertions of a mismatched method.
#include <gtest/gtest.h>

#include <climits>

#include "JobTestSupport.h"
#include "TestSupport.h"

namespace {

using namespace GenericScheduler;

// Builds a specifier whose method is job parallelization. The four values are set as given, so a
// case can hold zero, negative or near-INT_MAX values a peer might send.
CSchedulerResourceSpecifier Parallel(int totalEngines, int coresPerEngine, int fixedCoresPerNode, int maxPerNode)
{
    JobParallelization p;
    p.SetTotalEngines(totalEngines);
    p.SetCoresPerEngine(coresPerEngine);
    p.SetFixedCoresPerNode(fixedCoresPerNode);
    p.SetMaxEnginesPerNode(maxPerNode);
    CSpecifyJobParallelization jp;
    jp.SetJobParallelization(p);
    CSchedulerResourceSpecifier s;
    s.SetSpecifyJobParallelization(jp);
    return s;
}

// Builds a node-list specifier. With automatic true the method becomes MethodAutoNodeList,
// otherwise MethodNodeList, as the last test checks.
CSchedulerResourceSpecifier Nodes(NonUniformComputeResources::NodeList list, bool automatic)
{
    NonUniformComputeResources n;
    n.SetNodeList(list);
    CSpecifyNodeList nl;
    nl.SetNonUniformComputeResources(n);
    CSchedulerResourceSpecifier s;
    s.SetSpecifyNodeList(nl, automatic);
    return s;
}

TEST(ResourceSpecifier, Totals)
{
    CSpecifyNodesAndCores nc;
    nc.SetTotalCores(48);
    nc.SetTotalNodes(3);
    CSchedulerResourceSpecifier nodesAndCores;
    nodesAndCores.SetSpecifyNodesAndCores(nc);
    CSpecifyCoresAndRAM cr;
    cr.SetTotalNumCores(20);
    CSchedulerResourceSpecifier coresAndRam;
    coresAndRam.SetSpecifyCoresAndRAM(cr);

    // Each row gives the core and node totals expected from one specifier, with -1 meaning no
    // total. For parallelization the cores are engines times cores per engine: 10 × 2 = 20. The
    // nodes are expected to be the larger of 20/8 rounded up (3) and 10 engines over at most 3 per
    // node (4). For INT_MAX engines of 2 cores the core product overflows to -1. The nodes are
    // still expected as (2^32-2)/8 = 536870911.75 rounded up, which is INT_MAX/4 + 1.
    struct Case {
        const char* what;
        CSchedulerResourceSpecifier resources;
        int cores;
        int nodes;
    } cases[] = {
        {"node list 8 + 16", Nodes({{"a", 1, 8}, {"b", 1, 16}}, true), 24, 2},
        {"manual node list", Nodes({{"a", 1, 8}}, false), 8, 1},
        {"empty node list", Nodes({}, true), 0, 0},
        {"cores beyond int", Nodes({{"a", 1, INT_MAX}, {"b", 1, 1}}, true), -1, 2},
        {"fixed 8, max -1", Parallel(10, 2, 8, -1), 20, 3},
        {"fixed 8, max 3", Parallel(10, 2, 8, 3), 20, 4},
        {"fixed 8, max 6", Parallel(10, 2, 8, 6), 20, 3},
        {"fixed 1, cores 2", Parallel(10, 2, 1, 6), 20, 10},
        {"fixed 0", Parallel(10, 2, 0, 6), 20, -1},
        {"cores per engine 0", Parallel(10, 0, 8, 4), 0, 10},
        {"cores per engine negative", Parallel(10, -3, 8, 4), -30, 10},
        {"engines times cores beyond int", Parallel(INT_MAX, 2, 8, -1), -1, INT_MAX / 4 + 1},
        {"engines near the top of int", Parallel(INT_MAX, 1, 2, -1), INT_MAX, INT_MAX / 2 + 1},
        {"negative engines", Parallel(-5, 2, 8, -1), -10, 0},
        {"nodes and cores", nodesAndCores, 48, 3},
        {"cores and RAM", coresAndRam, 20, -1},
    };
    // Every case runs inside one capture, so even overflowing, zero and negative inputs must give
    // their totals without a single assertion.
    AssertCapture asserts;
    for (Case& c : cases) {
        EXPECT_EQ(c.cores, c.resources.GetSpecifiedCoresTotal()) << c.what;
        EXPECT_EQ(c.nodes, c.resources.GetSpecifiedNodesTotal()) << c.what;
    }
    EXPECT_EQ(0u, asserts.Count());
}

TEST(ResourceSpecifier, UnsetMethodGivesNoTotalsAndExchangesOnlyTheMethod)
{
    AssertCapture asserts;
    CSchedulerResourceSpecifier unset;
    EXPECT_EQ(-1, unset.GetSpecifiedCoresTotal());
    EXPECT_EQ(-1, unset.GetSpecifiedNodesTotal());
    // A method value with no sub-block is expected to give no block object rather than one of the
    // other kinds.
    EXPECT_EQ(nullptr, unset.GetStreamioBlockObject(ISchedulerResourceSpecifier::Method(6)));

    io::CBlock b("CSchedulerResourceSpecifier");
    // An unset specifier still writes its method: Write returns 2, and the block holds only
    // Method=0 with no sub-block.
    EXPECT_EQ(2, unset.Write(b));
    ASSERT_EQ(1u, b.Size());
    EXPECT_EQ(0, b.GetInt("Method", -1));
    EXPECT_EQ(0, unset.GetReadError());

    io::CBlock negative("CSchedulerResourceSpecifier");
    negative.AddInt("Method", -4);
    negative.AddBlock(io::CBlock("MethodSubBlock"));
    CSchedulerResourceSpecifier read;
    // A negative method read from a peer is kept as it stands. Read returns 2, but no read error
    // is recorded.
    EXPECT_EQ(2, read.Read(negative));
    EXPECT_EQ(-4, read.GetMethod());
    EXPECT_EQ(0, read.GetReadError());
    // Every assertion raised by the unset and negative-method calls above reports the text "0",
    // and five are expected in all.
    for (auto const& r : asserts.Reports())
        EXPECT_EQ("0", r);
    EXPECT_EQ(5u, asserts.Count());
}

TEST(ResourceSpecifier, SubBlockWithoutTotalNodesStillReadsTheRest)
{
    io::CBlock b;
    // The sub-block name here is lower case and lacks TotalNodes. Read still returns 2 with no
    // read error, and the present keys are expected to be read; the missing node count stays 0.
    ASSERT_TRUE(b.Unpack("CSchedulerResourceSpecifier{Method=3 methodsubblock{TotalCores=12 IsExclusive=true}}"));
    CSchedulerResourceSpecifier s;
    EXPECT_EQ(2, s.Read(b));
    EXPECT_EQ(0, s.GetReadError());
    ASSERT_EQ(ISchedulerResourceSpecifier::MethodAutoNodesAndCores, s.GetMethod());
    EXPECT_EQ(12, s.GetISpecifyNodesAndCores().GetTotalCores());
    EXPECT_EQ(0, s.GetISpecifyNodesAndCores().GetTotalNodes());
    EXPECT_TRUE(s.GetISpecifyNodesAndCores().GetIsExclusive());

    // No sub-block at all: its keys read as missing.
    io::CBlock bare("CSchedulerResourceSpecifier");
    bare.AddInt("Method", 5);
    CSchedulerResourceSpecifier t;
    EXPECT_EQ(2, t.Read(bare));
    EXPECT_EQ(5, t.GetMethod());
}

TEST(ResourceSpecifier, EveryMethodWritesItsResourceRequestAsTheSubBlock)
{
    struct Case {
        int method;
        const char* text;
    } cases[] = {
        {1, "CSchedulerResourceSpecifier{Method=1 MethodSubBlock{Exclusive=true TotalEngines=12 CoresPerEngine=3 "
            "MaxEnginesPerNode=5 FixedCoresPerNode=16}}"},
        {2, "CSchedulerResourceSpecifier{Method=2 MethodSubBlock{NodeEngineInfo{NodeName=\"node-a\" NumEngines=2 "
            "NumCores=8} NodeEngineInfo{NodeName=\"\" NumEngines=0 NumCores=0} "
            "NodeEngineInfo{NodeName=\"UTF-8: Gr\xc3\xbc\xc3\x9f" "e \xe2\x9c\x93\" NumEngines=2147483647 "
            "NumCores=-2147483648}}}"},
        {3, "CSchedulerResourceSpecifier{Method=3 MethodSubBlock{TotalCores=64 TotalNodes=4 IsExclusive=true}}"},
        {5, "CSchedulerResourceSpecifier{Method=5 MethodSubBlock{TotalCores=32 RAMPerCore=2048 IsExclusive=true}}"},
    };
    for (auto const& c : cases) {
        // FilledJobSet fills a job whose specifier uses the given method. Write must return 0 and
        // pack to exactly the text of the row, including an empty node name, int extremes and
        // UTF-8 bytes. Reading that block back must give an equal specifier.
        kcjobtest::JobSet job = kcjobtest::FilledJobSet(true, c.method);
        io::CBlock b("CSchedulerResourceSpecifier");
        EXPECT_EQ(0, job.specifier.Write(b));
        EXPECT_EQ(c.text, b.Pack()) << c.method;
        CSchedulerResourceSpecifier back;
        EXPECT_EQ(0, back.Read(b));
        kcjobtest::ExpectSameSpecifier(job.specifier, back);
    }
}

TEST(ResourceSpecifier, SettersChooseTheMethodAndOtherInterfacesAreReported)
{
    AssertCapture asserts;
    // A manual node list sets the method to MethodNodeList, and its own interface answers without
    // asserting.
    CSchedulerResourceSpecifier s = Nodes({{"a", 1, 2}}, false);
    EXPECT_EQ(ISchedulerResourceSpecifier::MethodNodeList, s.GetMethod());
    NonUniformComputeResourcesStruct nodes;
    s.GetISpecifyNodeList().GetNonUniformComputeResourcesStruct(nodes);
    EXPECT_EQ(1u, nodes.nodes.size());
    EXPECT_EQ(0u, asserts.Count());

    // The other kinds still answer, with their defaults.
    EXPECT_EQ(0, s.GetISpecifyNodesAndCores().GetTotalNodes());
    JobParallelizationStruct p;
    s.GetISpecifyJobParallelization().GetJobParallelizationStruct(p);
    EXPECT_EQ(1, p.totalEngines);
    EXPECT_EQ(0, s.GetISpecifyCoresAndRAM().GetTotalNumCores());
    // Each getter of a kind that does not match the method records one assertion naming the method
    // it required, in call order.
    EXPECT_EQ((std::vector<std::string>{"m_method == MethodAutoNodesAndCores",
                                        "m_method == MethodSpecifyJobParallelization",
                                        "m_method == MethodAutoCoresAndRAM"}),
              asserts.Reports());

    CSchedulerResourceSpecifier automatic = Nodes({}, true);
    EXPECT_EQ(ISchedulerResourceSpecifier::MethodAutoNodeList, automatic.GetMethod());
    CSchedulerResourceSpecifier unset;
    // With no method set, the node-list getter reports an assertion that accepts either node-list
    // method.
    unset.GetISpecifyNodeList();
    EXPECT_EQ("m_method == MethodNodeList || m_method == MethodAutoNodeList", asserts.Reports().back());
}

}  // namespace
