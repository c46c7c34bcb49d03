// The analysis export driven by a host process that dlopen()s the bridge,
// which then runs the object runtime itself: two host threads analyse two
// projects at once, each with its own status, output file and messages, and
// the desktops that the bridge starts report the end on its host-side
// object. The large-scale batch, which takes the bridge's own objects by
// reference, driven from that host with a scripted row callback.
#include <sys/stat.h>

#include "DesignExplorationCmdDefinitions.h"
#include "LargeScaleBatchFixtures.h"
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
    // The analysis returned 0 but b's outputs cannot be written: true, with
    // the reason, and never the status of a success.
    EXPECT_TRUE(Has(out, "AnalyzeVXSetup=1 status=4")) << ::testing::PrintToString(out);
    EXPECT_EQ("loss=0.25\n", Read(a + "/out.txt"));
    EXPECT_EQ("loss=42\n", Read(b + "/out.txt"));
    EXPECT_TRUE(Messages(out, 0, "a").empty());
    EXPECT_EQ(Lines{"VX results file is not available"}, Messages(out, 0, "b"));
    // Both analyses reached a desktop of their own.
    EXPECT_EQ(2u, Requests(1, 12).size());
}

// The analysis call is what decides the result: a desktop that dies in the
// middle of its analysis still gives true, with the status unknown and the
// death reported.
TEST_F(ProjectExportsTest, ADesktopThatDiesMidAnalysisStillGivesTrueWithItsMessage)
{
    const std::string temp = dir / "tmp";
    ASSERT_EQ(0, mkdir(temp.c_str(), 0700));
    drtest::WriteBytes(dir / "points.txt", "#NumOfInput\t1\nw[mm]\t\n1000\t\n");
    drtest::WriteBytes(dir / "out.txt", "loss=42\n");
    const AnalysisCmdDefinition def(kcrt::BinDir() + "dr_test_desktop", project, "SYS-1", dir / "points.txt",
                                    dir / "out.txt", "setup.txt", 3, true);
    const Lines out = Run({"answer\tTEMP_DIR\t" + temp, "analyze\t" + Record("analysis", def), "importdp\t-"},
                          {"DR_DESKTOP_ANALYSIS=delay=200 die"}, {}, false);
    EXPECT_EQ(0, exitCode);
    EXPECT_TRUE(Has(out, "AnalyzeVXSetup=1 status=4")) << ::testing::PrintToString(out);
    EXPECT_EQ(Lines{"Desktop died unexpectedly. Analysis results may not be available"}, Messages(out, 0));
    EXPECT_EQ("loss=42\n", Read(dir / "out.txt"));
    EXPECT_FALSE(Exists(project + ".lock"));
}

// Ending a batch of design-point updates: 1 once the record unpacks, the
// desktop's failure reported by its message; the refresh's unpack line names
// the variables' record.
TEST_F(ProjectExportsTest, EndUpdateAndRefreshOfDesignPointsFromTheHost)
{
    std::ofstream(dir / "garbled") << "QBVariableInfoBlk{";
    const Lines out = Run({"launchsystem\t" + Launch(project), "waitfile\t" + dir / "refuse",
                           "endupdate\t" + Loc(project) + "\t3", "waitfile\t" + dir / "accept",
                           "endupdate\t" + Loc(project) + "\t4",
                           "refreshdp\t" + Launch(project) + "\t@" + dir / "garbled"},
                          {}, {{"refuse", [&] { std::ofstream(dir / "behaviour") << "1 35 result=1\n"; }},
                               {"accept", [&] { std::ofstream(dir / "behaviour") << ""; }}});
    EXPECT_EQ(2u, kclaunch::CountLines(out, "EndUpdateDesignPoints=1"));
    EXPECT_TRUE(Has(out, "RefreshCurrentDesignPoint=0"));
    EXPECT_EQ(Lines{"Unknown error"}, Messages(out, 0));
    EXPECT_EQ(2u, Requests(1, 35).size());
    EXPECT_EQ(0u, Requests(1, 34).size());
    EXPECT_EQ(1u, LogCount("Return from RefreshCurrentDesignPoint. Error unpack QBVariableInfo."));
}

struct HostBatchCase {
    const char* name;
    const char* rows;  // the host's row script
    const char* outcome;
    const char* variations;  // what reached the desktop; null: no analysis request
    Lines messages;
};

TEST_F(ProjectExportsTest, BatchFromTheHostSendsTheRowsItsCallbackChose)
{
    drtest::WriteBytes(dir / "prepare", drtest::LargeScalePrepareReply());
    const HostBatchCase cases[] = {
        {"rows 3 to 7 of 10", "3:7", "Batch=1 calls=1 rowCount=10", "[3:8]", {}},
        {"callback answers false", "false", "Batch=0 calls=1 rowCount=10", nullptr,
         {"Error occurred during initiation of parametric analysis: no rows were chosen"}},
    };
    const std::string temp = dir / "tmp";
    ASSERT_EQ(0, mkdir(temp.c_str(), 0700));
    for (const HostBatchCase& c : cases) {
        SCOPED_TRACE(c.name);
        unlink((dir / "trace").c_str());
        unlink((dir / "argv.pid").c_str());
        // The batch opens no message context: a refused export flushes its messages.
        const Lines out = Run({"answer\tTEMP_DIR\t" + temp,
                               "batch\t" + Launch(project) + "\tD1:Varisweep:S:A\t" + c.rows + "\t-x1\ttwo words",
                               "importdp\t-"},
                              {"DR_DESKTOP_PREPARE_REPLY=" + dir / "prepare"}, {}, false);
        EXPECT_EQ(0, exitCode);
        EXPECT_TRUE(Has(out, c.outcome)) << ::testing::PrintToString(out);
        EXPECT_EQ(c.messages, Messages(out, 0));
        Lines variations;
        for (const std::string& l : Trace())
            if (l.rfind("batch\tvariations\t", 0) == 0)
                variations.push_back(l.substr(17));
        EXPECT_EQ(c.variations ? Lines{c.variations} : Lines{}, variations);
        EXPECT_EQ(c.variations ? 1u : 0u, Requests(1, 39).size());
        // The host's extra arguments reached the desktop the batch launched,
        // which was saved and closed whatever the outcome.
        const int pid = DesktopPid();
        ASSERT_GT(pid, 0);
        const Lines argv = DesktopArgv();
        EXPECT_NE(argv.end(), std::find(argv.begin(), argv.end(), "two words"));
        EXPECT_TRUE(kclaunch::WaitGone(pid, 10000));
        EXPECT_EQ(1u, kclaunch::CountPrefix(Trace(), "state\tsaved\t"));
    }
}

}  // namespace
