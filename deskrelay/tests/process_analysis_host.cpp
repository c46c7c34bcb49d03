// The analysis export driven by a host process that dlopen()s the bridge,
// which then runs the object runtime itself: two host threads analyse two
// projects at once, each with its own status, output file and messages, and
// the desktops that the bridge starts report the end on its host-side
// object.
#include <sys/stat.h>

#include "DesignExplorationCmdDefinitions.h"
#include "ProjectExportsFixture.h"
#include "ScratchFiles.h"

namespace {

using drtest::Lines;
using drtest::ProjectExportsTest;

TEST_F(ProjectExportsTest, TwoHostThreadsAnalyseTwoProjectsEachWithItsOwnOutcome)
{
    const std::string a = dir / "a", b = dir / "b", temp = dir / "tmp";
    for (const std::string& d : {a, b, temp})
        ASSERT_EQ(0, mkdir(d.c_str(), 0700));
    for (const std::string& d : {a, b}) {
        std::ofstream(d + "/p.tvex") << "project\n";
        drtest::WriteBytes(d + "/points.txt", "#NumOfInput\t1\nw[mm]\t\n1000\t\n");
        drtest::WriteBytes(d + "/out.txt", "loss=42\n");
    }
    drtest::WriteBytes(dir / "fixture.txt", "#NumOfInput\t1\nw[m]\tloss\t\n1\t0.25\t\n");
    for (const std::string& d : {a, b}) {
        const AnalysisCmdDefinition def(kcrt::BinDir() + "dr_test_desktop", d + "/p.tvex", "SYS-1",
                                        d + "/points.txt", d + "/out.txt", "setup.txt", 3, true);
        // Each thread analyses, then flushes its messages with a refused call.
        WriteLines(d + "/scenario", {"analyze\t" + Record(d.substr(d.size() - 1) + ".rec", def), "importdp\t-"});
    }
    // The desktops write the results beside project a only: b's success
    // finds no results file.
    const Lines out = Run({"answer\tTEMP_DIR\t" + temp, "spawn\ta\t" + a + "/scenario", "spawn\tb\t" + b + "/scenario",
                           "join"},
                          {"DR_DESKTOP_ANALYSIS=delay=300 status=Success",
                           "DR_DESKTOP_RESULTS_SOURCE=" + dir / "fixture.txt",
                           "DR_DESKTOP_RESULTS_TARGET=" + a + "/setup.txt"},
                          {}, false);
    EXPECT_EQ(0, exitCode);
    EXPECT_EQ(2u, static_cast<size_t>(std::count(out.begin(), out.end(), "ImportDesignPts=0")));
    EXPECT_TRUE(Has(out, "AnalyzeVXSetup=1 status=0")) << ::testing::PrintToString(out);
    EXPECT_TRUE(Has(out, "AnalyzeVXSetup=0 status=4")) << ::testing::PrintToString(out);
    EXPECT_EQ("loss=0.25\n", Read(a + "/out.txt"));
    EXPECT_EQ("loss=42\n", Read(b + "/out.txt"));
    EXPECT_TRUE(Messages(out, 0, "a").empty());
    EXPECT_EQ(Lines{"VX results file is not available"}, Messages(out, 0, "b"));
    // Both analyses reached a desktop of their own.
    EXPECT_EQ(2u, Requests(1, 12).size());
}

}  // namespace
