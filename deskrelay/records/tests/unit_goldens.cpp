// Packed texts fixed as files: key order and value kinds of the records that
// a host or desktop built elsewhere must read from the same bytes.
#include <gtest/gtest.h>

#include <climits>
#include <fstream>
#include <sstream>

#include "RecordCatalog.h"
#include "RecordsPeerRecords.h"

namespace {

// Loads a golden file and drops one trailing newline, so a file saved with a final line break
// still equals the packed text it is compared with.
AString Golden(const char* name)
{
    std::ifstream in(AString(DR_GOLDEN_DIR) + "/" + name, std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    AString text = s.str();
    if (!text.empty() && text.back() == '\n')
        text.pop_back();
    return text;
}

// A case pairs a file name with a filled record to pack and a default-built record of the same
// type to unpack the file into.
struct GoldenCase {
    const char* file;
    drtest::RecordPtr record;
    // A fresh record to read the file into.
    drtest::RecordPtr fresh;
};

// The records are filled with values that stress the text form: quotes and blanks inside names,
// INT_MAX and INT_MIN, an invalid id and nested Marshall blocks. The files therefore fix exactly
// how each of these is written.
std::vector<GoldenCase> Cases()
{
    std::vector<GoldenCase> cases;
    {
        QBSystemLocInfo loc("/opt/desk/bin/desk", "/work/run/motor.prj", "SYS-1");
        loc.SetIsInOPV(true);
        auto* r = new LaunchSystemInDesktopCmdDef(loc, QBSystemDisplayInfo("Motor \"A\"", "Project"), "Electric", true,
                                                  false, true);
        r->SetAuthKey("token");
        cases.push_back({"LaunchSystemInDesktopCmdDef.txt", drtest::RecordPtr(r),
                         drtest::RecordPtr(new LaunchSystemInDesktopCmdDef())});
    }
    {
        auto* r = new AnalysisCmdDefinition("/opt/desk", "/work/run/motor.prj", "SYS-1", "/work/dp.csv",
                                            "/work/out.txt", "vx/results.txt", 4, true);
        r->GetQBSystemDisplayInfo() = QBSystemDisplayInfo("Motor", "Project");
        r->GetQBVariableInfo().SetVariable("SYS-1", "Length", "2.5", "len");
        r->SetSolutionCellTransferOutputsInUse({"Out1", "Out 2"});
        r->SetMaxNumCores(INT_MAX);
        r->SetFeature(INT_MIN);
        r->SetCoreAllowed(16);
        r->SetIsInOPV(true);
        cases.push_back({"AnalysisCmdDefinition.txt", drtest::RecordPtr(r), drtest::RecordPtr(new AnalysisCmdDefinition())});
    }
    {
        auto* r = new CQBToDesktopConnectionParameters();
        r->SetDesktopProcessID(4242);
        r->SetDesktopProcessPath("/opt/desk/bin/desk");
        r->SetLaunchedByQB(true);
        // Both blocks share one layout and differ only in InstanceID (501 for the stub, 502 for
        // the background object), so swapping the two would change the packed text.
        io::CBlock stub("Marshall"), background("Marshall");
        for (io::CBlock* b : {&stub, &background}) {
            io::CBlock& details = b->AddBlock("CommDetails");
            details.AddInt("TransportType", 1);
            details.AddText("ListenPort", "40001");
            details.AddText("IPAddress", "127.0.0.1");
            io::CBlock& m = b->AddBlock("Marshall");
            m.AddInt("InstanceID", b == &stub ? 501 : 502);
            m.AddInt("ProcID", 4242);
            m.AddInt("InterfaceID", 3);
            m.AddText("FactoryIntID", "DesktopProxyStubFactory");
        }
        r->SetDesktopStubBlock(stub);
        r->SetDesktopBackgroundObjStubBlock(background);
        cases.push_back({"ConnectionParameters.txt", drtest::RecordPtr(r),
                         drtest::RecordPtr(new CQBToDesktopConnectionParameters())});
    }
    {
        auto* r = new QBDesignPointInfos();
        // The second point carries id::invalidID, so the file also fixes how an invalid id is
        // written.
        r->GetDesignPoints() = {drtest::HardDesignPoint("SYS-1", 1), drtest::HardDesignPoint("SYS-2", id::invalidID)};
        cases.push_back({"QBDesignPointInfos.txt", drtest::RecordPtr(r), drtest::RecordPtr(new QBDesignPointInfos())});
    }
    cases.push_back({"PrepareForLargeScaleXSVResults.txt",
                     drtest::RecordPtr(new PrepareForLargeScaleXSVResults(drtest::ResultsFromTriples({
                         {"Design 1", 1, "ParametricSetup1", 7, 12},
                         {"Design 1", 1, "ParametricSetup2", 8, 1},
                         {"Design \"Two\"", 2, "Sweep", 3, 0},
                     }))),
                     drtest::RecordPtr(new PrepareForLargeScaleXSVResults())});
    return cases;
}

}  // namespace

// Test: Packing each record must equal its file exactly. Unpacking the file into the fresh record
// and packing again must give the same bytes, so reading and writing agree on every key. The empty
// check keeps a missing file from passing as an empty golden.
TEST(Goldens, WrittenTextsMatchTheFilesAndTheFilesReadBack)
{
    for (GoldenCase& c : Cases()) {
        // SCOPED_TRACE names the current file in any failure raised inside the loop.
        SCOPED_TRACE(c.file);
        const AString golden = Golden(c.file);
        ASSERT_FALSE(golden.empty());
        const AString packed = c.record->Pack(std::ios_base::scientific, 16);
        EXPECT_EQ(golden, packed);
        ASSERT_TRUE(c.fresh->Unpack(golden));
        EXPECT_EQ(golden, c.fresh->Pack(std::ios_base::scientific, 16));
    }
}
