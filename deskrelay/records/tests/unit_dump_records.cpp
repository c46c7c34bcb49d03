// Project-data dump records: the key order of a system written with its
// project (golden block text), list reading rules, result folding, the
// tolerance keys, value texts and the dump command definition.
#include <gtest/gtest.h>

#include <fstream>
#include <sstream>

#include "../../../tests/TestSupport.h"
#include "DumpFixtures.h"

namespace {

// Reads the named golden file whole and in binary mode, so line endings reach the comparison
// unchanged. No trailing newline is trimmed here, so the file must equal ToText byte for byte.
AString GoldenText(const char* name)
{
    std::ifstream in(AString(DR_GOLDEN_DIR) + "/" + name, std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

// Names of the items of a block, in order ("name/" for a sub-block).
std::vector<AString> ItemNames(const io::CBlock& b)
{
    // Sub-blocks are listed by their block name with a trailing slash, so two sub-blocks of one
    // type appear as two equal entries, and the order check counts them too.
    std::vector<AString> names;
    for (const io::CBlock_item& it : b)
        names.push_back(it.IsBlock() ? AString(it.Block()->Name() + "/") : it.Name());
    return names;
}

// Builds the system "Motor" with id "SYS-1". The fixture project is made from that same host
// before WithProject joins the two, giving the fully populated record most tests start from.
CKestroQBSystemDumpForTest FullSystem()
{
    CKestroQBSystemDumpForTest host = drtest::HostSystem("Motor", "SYS-1");
    return drtest::WithProject(host, drtest::FixtureProject(host));
}

}  // namespace

// Test: Writing the full system must give exactly this sequence: system keys, then cells, then the
// project keys with the setup definition, the design points and the designs, and ResultFolderSize
// last. Two entries of one sub-block type show that each of those lists holds two elements. The
// same block is also compared to the golden file, so a change of order or formatting fails both
// checks.
TEST(DumpRecords, SystemWithProjectFixesTheKeyOrder)
{
    const CKestroQBSystemDumpForTest system = FullSystem();
    io::CBlock b(system.GetItemName());
    ASSERT_EQ(io::kNoError, system.Write(b));
    EXPECT_EQ((std::vector<AString>{"SystemName", "DesktopDesignType", "SystemID", "NumCells",
                                    "KestroQBCellStateDumpForTest/", "KestroQBCellStateDumpForTest/",
                                    "DesktopProjectName", "QBVXSetupDefinition/", "QBVXDesignPointDumpForTest/",
                                    "QBVXDesignPointDumpForTest/", "CurrentVXSetup", "ProjectDisplayName",
                                    "NumTopLevelDesignInstance", "KestroDesignDumpForTest/",
                                    "KestroDesignDumpForTest/", "ResultFolderSize"}),
              ItemNames(b));
    EXPECT_EQ(GoldenText("KestroQBSystemDumpForTest.txt"), b.ToText());

    // The golden text reads back into an equal system.
    io::CBlock fromFile;
    ASSERT_TRUE(fromFile.FromText(GoldenText("KestroQBSystemDumpForTest.txt")));
    // Constructed with false, the system reads its project too; the omitted-project test uses true
    // for the opposite case.
    CKestroQBSystemDumpForTest back(false);
    EXPECT_EQ(io::kNoError, back.Read(fromFile));
    // The message is cleared first, so what is streamed on failure holds only what this comparison
    // left.
    CDataIntegrationDataDumpForTest::ClearMessage();
    EXPECT_TRUE(back == system) << CDataIntegrationDataDumpForTest::GetErrorMessage();
}

// Test: A system built with true skips its project. Reading a block that has project keys takes
// only the system keys, and writing emits neither the project keys nor a design block.
TEST(DumpRecords, ProjectOmittedIsNeitherWrittenNorRead)
{
    const CKestroQBSystemDumpForTest full = FullSystem();
    io::CBlock withProject(full.GetItemName());
    // Write's code is not checked, because this block only serves as input to the omitted reader.
    full.Write(withProject);

    CKestroQBSystemDumpForTest omitted(true);
    EXPECT_EQ(io::kNoError, omitted.Read(withProject));
    EXPECT_EQ("Motor", omitted.GetSystemName());
    EXPECT_TRUE(omitted.GetProject().Designs().empty());
    EXPECT_TRUE(omitted.GetProject().GetProjectDisplayName().empty());
    io::CBlock written(omitted.GetItemName());
    omitted.Write(written);
    for (const char* key : {"ProjectDisplayName", "NumTopLevelDesignInstance", "ResultFolderSize"})
        EXPECT_EQ(nullptr, written.find(key)) << key;
    EXPECT_EQ(nullptr, written.FindBlock("KestroDesignDumpForTest"));

    // Read with the project, the missing project keys make the code non-zero.
    CKestroQBSystemDumpForTest wants(false);
    EXPECT_NE(io::kNoError, wants.Read(written));
    // The system keys are still taken although the read reports a failure, so the system part
    // survives the missing project.
    EXPECT_EQ("Motor", wants.GetSystemName());
}

// Test: NumSolutions keeps the value read (3) although only two solution blocks follow. A
// sub-block with a foreign name is ignored: it neither becomes a third solution nor fails the
// read.
TEST(DumpRecords, CountsStayAsReadAndForeignBlocksAreSkipped)
{
    io::CBlock design("KestroDesignDumpForTest");
    design.AddText("InternalDesignName", "D1");
    design.AddText("QBSystemID", "S");
    design.AddText("DesignType", "WaveSolve");
    design.AddBool("IsSolved", true);
    design.AddInt("NumSolutions", 3);
    for (const char* name : {"Sol1", "Sol2"}) {
        io::CBlock& s = design.AddBlock("KestroSolutionDumpForTest");
        s.AddText("SolutionName", name);
        s.AddInt("NumSolutionVariation", 1);
        s.AddInt("NumValidSolutionVariation", 1);
    }
    // This block carries a SolutionName key, so it is skipped because of its block name, not
    // because of its content.
    design.AddBlock("Stranger").AddText("SolutionName", "Sol3");
    design.AddInt("NumReports", 0);
    design.AddInt("NumVXSetups", 1);
    io::CBlock& setup = design.AddBlock("VarisweepVXSetupDumpForTest");
    setup.AddText("VXSetupName", "PS1");
    // Inside a Varisweep setup every sub-block is a parameter definition.
    io::CBlock& odd = setup.AddBlock("AnyName");
    // Input is set to false so that the value read can be told apart from the default true that
    // ValueTextsAndAdding shows.
    odd.AddBool("Input", false);
    odd.AddText("ParameterName", "w");
    odd.AddText("ParameterUnits", "mm");
    CKestroDesignDumpForTest d;
    EXPECT_EQ(io::kNoError, d.Read(design));
    EXPECT_EQ(3, d.GetNumSolutions());
    EXPECT_EQ(2u, d.Solutions().size());
    ASSERT_EQ(1u, d.VXSetups().size());
    ASSERT_EQ(1u, d.VXSetups()[0].Parameters().size());
    EXPECT_EQ("mm", d.VXSetups()[0].Parameters()[0].GetParameterUnits());
    EXPECT_FALSE(d.VXSetups()[0].Parameters()[0].GetIsInput());
}

// Test: An element with an empty or missing name is not added to its list, but its error code
// still matters. The project swallows a failing design, the root folds a failing system into its
// own code, and a design point keeps a failing parameter's code.
TEST(DumpRecords, EmptyNamesAreDroppedButTheirCodesCount)
{
    io::CBlock project("P");
    project.AddText("ProjectDisplayName", "p");
    project.AddInt("NumTopLevelDesignInstance", 1);
    project.AddBlock("KestroDesignDumpForTest").AddText("QBSystemID", "S");  // no name, fails
    // ResultFolderSize comes after the failed design and is still read as 7, so reading goes on
    // past the failure.
    project.AddUnsigned("ResultFolderSize", 7);
    CKestroProjectDumpForTest p;
    // The failing design does not fail the project.
    EXPECT_EQ(io::kNoError, p.Read(project));
    EXPECT_TRUE(p.Designs().empty());
    EXPECT_EQ(7u, p.GetResultFolderSize());

    io::CBlock root("DataIntegrationDataDumpForTest");
    root.AddBlock("KestroQBSystemDumpForTest").AddText("SystemName", "");
    CDataIntegrationDataDumpForTest r;
    // Unlike the project, the root reports its system's failure. It still drops the unnamed
    // system, so the count stays 0.
    EXPECT_NE(io::kNoError, r.Read(root));
    EXPECT_EQ(0, r.GetNumQuobelSystem());

    // A parameter that fails to read is the owner's failure; the list reader
    // itself reports none.
    io::CBlock dp("QBVXDesignPointDumpForTest");
    dp.AddText("QBDesignPoint", "DP1");
    dp.AddBool("UpToDate", true);
    dp.AddBlock("KestroParameterValueDumpForTest").AddText("ParameterName", "w");  // no value
    CQBVXDesignPointDumpForTest point;
    // ReadParameters returns no error but stores the parameter's code, which GetReadError then
    // gives as kMissingElement. Read on a fresh point returns that same code.
    EXPECT_EQ(io::kNoError, point.ReadParameters(dp));
    EXPECT_EQ(io::kMissingElement, point.GetReadError());
    CQBVXDesignPointDumpForTest whole;
    EXPECT_EQ(io::kMissingElement, whole.Read(dp));
    // The parameter named "w" stays in the list although it failed, because only an empty name
    // makes an element dropped.
    EXPECT_EQ(1u, whole.Parameters().size());
}

// Test: An empty root writes an empty block and reads it back with no error and zero systems, so
// an absent system list is no failure.
TEST(DumpRecords, RootWithoutSystems)
{
    CDataIntegrationDataDumpForTest root;
    io::CBlock b(root.GetItemName());
    EXPECT_EQ(io::kNoError, root.Write(b));
    EXPECT_TRUE(b.IsEmpty());
    CDataIntegrationDataDumpForTest back;
    EXPECT_EQ(io::kNoError, back.Read(b));
    EXPECT_EQ(0, back.GetNumQuobelSystem());
}

// Test: The tolerance keys are only read, never written; a value writes just its name and its
// value. When read, an absent key marks the tolerance absent. A present key marks it present even
// when its text is no number, and the read does not fail.
TEST(DumpRecords, ToleranceKeysAreReadOnly)
{
    const CKestroParameterValueDumpForTest v = drtest::ParamValue("w", "1.5[mm]");
    io::CBlock b(v.GetItemName());
    v.Write(b);
    EXPECT_EQ((std::vector<AString>{"ParameterName", "ParameterValue"}), ItemNames(b));
    CKestroParameterValueDumpForTest back;
    EXPECT_EQ(io::kNoError, back.Read(b));
    EXPECT_TRUE(back.IsAbsToleranceAbsent());
    EXPECT_TRUE(back.IsRelToleranceAbsent());
    // The bracketed unit is not part of the number, so "1.5[mm]" gives the double 1.5.
    EXPECT_EQ(1.5, back.GetParameterValue().GetDoubleValue());

    b.AddDouble("AbsTolerance", 0.5);
    b.AddText("RelTolerance", "bad");  // unreadable: present, and never a failure
    CKestroParameterValueDumpForTest tol;
    EXPECT_EQ(io::kNoError, tol.Read(b));
    EXPECT_FALSE(tol.IsAbsToleranceAbsent());
    EXPECT_EQ(0.5, tol.GetAbsTolerance());
    EXPECT_FALSE(tol.IsRelToleranceAbsent());
}

// Test: SetParameterValue takes units from a trailing bracket only when the bracket holds text.
// "2.5" and "2.5[]" leave "m", while "2.5[GHz]" replaces it. The complex text "3+4i[V]" gives
// imaginary part 4, and an empty text leaves the previous value unchanged.
TEST(DumpRecords, ValueTextsAndAdding)
{
    CKestroParameterDefinitionDumpForTest def;
    EXPECT_TRUE(def.GetIsInput());
    def.SetParameterUnits("m");
    def.SetParameterValue("2.5");  // no bracket: units stay
    EXPECT_EQ("m", def.GetParameterUnits());
    def.SetParameterValue("2.5[]");
    EXPECT_EQ("m", def.GetParameterUnits());
    def.SetParameterValue("2.5[GHz]");
    EXPECT_EQ("GHz", def.GetParameterUnits());

    CKestroParameterValueDumpForTest val;
    val.SetParameterValue("3+4i[V]");
    EXPECT_EQ(ValueBase::kComplex, val.GetParameterValue().GetParameterType());
    EXPECT_EQ(4, val.GetParameterValue().GetImag());
    val.SetParameterValue("");
    EXPECT_EQ(4, val.GetParameterValue().GetImag());

    // The Varisweep setup compares names without case, so after "Width" the name "WIDTH" adds no
    // entry. The setup definition and the design point below keep both spellings.
    CVarisweepVXSetupsDumpForTest setup("PS");
    setup.AddParameter(drtest::ParamDef("Width", "1[mm]", true));
    setup.AddParameter(drtest::ParamDef("WIDTH", "2[mm]", true));
    EXPECT_EQ(1u, setup.Parameters().size());
    CQBVXSetupDefinition def2("PS");
    def2.AddParameter(drtest::ParamDef("Width", "1[mm]", true));
    def2.AddParameter(drtest::ParamDef("WIDTH", "2[mm]", true));
    EXPECT_EQ(2u, def2.Parameters().size());
    CQBVXDesignPointDumpForTest dp("DP", false);
    dp.AddParameter(drtest::ParamValue("w", "1"));
    dp.AddParameter(drtest::ParamValue("W", "1"));
    EXPECT_EQ(2u, dp.Parameters().size());
}

// Test: A system's own VXSetup list is left out of Write and Read. It travels only through
// WriteVXSetups and ReadVXSetups, into whatever block is given.
TEST(DumpRecords, SystemVXSetupListStaysOutsideTheExchange)
{
    CKestroQBSystemDumpForTest s = FullSystem();
    s.AddVXSetup(CVarisweepVXSetupsDumpForTest("Extra"));
    io::CBlock b(s.GetItemName());
    s.Write(b);
    EXPECT_EQ(nullptr, b.FindBlock("VarisweepVXSetupDumpForTest"));
    CKestroQBSystemDumpForTest back(false);
    // Read's code is not checked; only the empty setup list matters here.
    back.Read(b);
    EXPECT_TRUE(back.VXSetups().empty());
    io::CBlock setups("Setups");
    EXPECT_TRUE(s.WriteVXSetups(setups));
    EXPECT_EQ(io::kNoError, back.ReadVXSetups(setups));
    ASSERT_EQ(1u, back.VXSetups().size());
    EXPECT_EQ("Extra", back.VXSetups()[0].GetVXSetupName());
}

// Test: In the command definition, every sub-block is read as a system with its project omitted,
// whatever the block's name. The system with an empty name is dropped and makes Read's code
// non-zero. The other two systems keep their order.
TEST(DumpCmdDefinition, NestedBlocksOfAnyNameAreSystemsWithoutProject)
{
    io::CBlock b("DumpDesktopProjectDataForTestCmdDefinition");
    b.AddText("DumpFileFullPath", "/tmp/dump.txt");
    const CKestroQBSystemDumpForTest full = FullSystem();
    io::CBlock one(full.GetItemName());
    full.Write(one);
    b.AddBlock(one);
    io::CBlock unnamed("Other");
    unnamed.AddText("SystemName", "");
    b.AddBlock(unnamed);
    io::CBlock two("AnyName");
    drtest::HostSystem("Pump", "SYS-2").Write(two);
    b.AddBlock(two);
    CDumpDesktopProjectDataForTestCmdDefinition def;
    EXPECT_NE(io::kNoError, def.Read(b));  // the unnamed one lacks keys
    std::vector<CKestroQBSystemDumpForTest> systems;
    def.GetQBSystemData(systems);
    ASSERT_EQ(2u, systems.size());
    EXPECT_EQ("Motor", systems[0].GetSystemName());
    EXPECT_TRUE(systems[0].IsProjectOmitted());
    // The first block was written with its project, yet reading it as omitted leaves no designs.
    EXPECT_TRUE(systems[0].GetProject().Designs().empty());
    EXPECT_EQ("Pump", systems[1].GetSystemName());
    EXPECT_EQ("/tmp/dump.txt", def.GetDumpFileFullPath());

    // Packed and unpacked, it keeps both systems and no project key.
    CDumpDesktopProjectDataForTestCmdDefinition sent("/tmp/dump.txt");
    for (const CKestroQBSystemDumpForTest& s : systems)
        sent.AddQBSystemData(s);
    const AString packed = sent.Pack(std::ios_base::scientific, 16);
    // The systems were stored with their projects omitted, so the packed text holds no project key
    // at all.
    EXPECT_EQ(AString::npos, packed.find("ProjectDisplayName"));
    CDumpDesktopProjectDataForTestCmdDefinition got;
    ASSERT_TRUE(got.Unpack(packed));
    // The vector already holds two systems, and the size 2 afterwards shows that GetQBSystemData
    // replaces the contents rather than appending (that would give 4).
    got.GetQBSystemData(systems);
    EXPECT_EQ(2u, systems.size());
}
