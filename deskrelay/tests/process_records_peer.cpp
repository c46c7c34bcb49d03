// Records across a real process boundary: the records peer, started through
// the default launcher, reads every record class from a call's block and
// writes it back; writes connection parameters that name its own objects;
// and answers a preparation reply; plays the desktop's project dump and
// writes a results file.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cfloat>
#include <cstring>
#include <fstream>
#include <sstream>

#include "../../lib/KestroCOM/tests/LaunchTestSupport.h"
#include "../../tests/TestSupport.h"
#include "RecordsPeerService.inc"

namespace {

// SetUp starts the client on a free port, creates the peer through KestroCOM and fetches its
// interface and pid. It checks that the pid differs from this process. TearDown releases the
// instance, expects the peer process to exit, and finalizes KestroCOM in every case.
class RecordsPeerTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        ASSERT_FALSE(scratch.path.empty());
        // The last argument of 1 overwrites any value already in the environment.
        setenv("RADARIRO_COM_PROXY_TIMEOUT_SECONDS", "15", 1);
        // No daemon listens on this port: the default launcher starts the
        // peer directly.
        const int r = kclaunch::StartClient(scratch.path, kclaunch::FreePort());
        ASSERT_TRUE(r == 0 || r == -30) << r;
        ASSERT_EQ(0, KestroCOM::CoCreateInstance(&unk, KestroAuthInfo(), kRecordsPeerInterfaceID,
                                                 DR_RECORDS_PEER_FACTORY_NAME, "", "dr_records_peer", "1.0", "",
                                                 100, ""));
        ASSERT_TRUE(unk->GetInterfaceForEdit(&peer));
        ASSERT_EQ(0, peer->GetPid(peerPid));
        // A peer in this same process would not test a process boundary.
        ASSERT_NE(static_cast<int>(getpid()), peerPid);
    }
    void TearDown() override
    {
        // Null when SetUp stopped before the instance was created, so nothing is released and no
        // exit is awaited.
        if (unk) {
            EXPECT_EQ(0, KestroCOM::ReleaseInstance(unk));
            EXPECT_TRUE(kclaunch::WaitGone(peerPid)) << "peer " << peerPid << " runs on after the release";
        }
        KestroCOM::CoFinalize();
    }

    kclaunch::ScratchDir scratch;
    IKestroCOMUnknown* unk = nullptr;
    IRecordsPeer* peer = nullptr;
    int peerPid = -1;
};

// An unopened file yields an empty string, since no characters reach the stream.
AString ReadFile(const AString& path)
{
    std::ifstream in(path, std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

// Truncates any previous content before writing.
void WriteFile(const AString& path, const AString& text)
{
    std::ofstream(path, std::ios::binary | std::ios::trunc) << text;
}

}  // namespace

// HardRecords and RecordKinds run in the same order, so index i pairs a record with its class
// name. The peer reads the sent block as that class and writes it back, and the two packed texts
// must match byte for byte.
TEST_F(RecordsPeerTest, EveryRecordClassRoundTripsByteForByte)
{
    std::vector<drtest::RecordPtr> records = drtest::HardRecords();
    ASSERT_EQ(drtest::RecordKinds().size(), records.size());
    for (size_t i = 0; i < records.size(); ++i) {
        const char* className = drtest::RecordKinds()[i].className;
        io::CBlock sent(records[i]->GetItemName());
        records[i]->Write(sent);
        int readCode = -1;
        io::CBlock written;
        ASSERT_EQ(0, peer->ReadRecord(className, sent, readCode, written)) << className;
        EXPECT_EQ(io::kNoError, readCode) << className;
        EXPECT_EQ(records[i]->Pack(std::ios_base::scientific, 16), written.Pack(std::ios_base::scientific, 16))
            << className;
    }
    // A class the peer does not know is refused, not guessed.
    int readCode = 0;
    io::CBlock written;
    // The unknown class fails the call itself with kErrBadArgument, not merely the read code.
    EXPECT_EQ(KestroCOM::kErrBadArgument, peer->ReadRecord("NoSuchRecord", io::CBlock("X"), readCode, written));
}

TEST_F(RecordsPeerTest, ConnectionParametersNameThePeersObjects)
{
    const AString path = scratch.File("desk.prj.lock");
    ASSERT_EQ(0, peer->WriteConnectionParameters(path));
    CQBToDesktopConnectionParameters params;
    io::ReadError code = -1;
    // A full file reads with kNoError and names the peer's pid and the launched-by flag.
    ASSERT_TRUE(drtest::ReadConnectionParametersFile(path, params, code));
    EXPECT_EQ(io::kNoError, code);
    EXPECT_EQ(peerPid, params.GetDesktopProcessID());
    EXPECT_TRUE(params.GetLaunchedByQB());

    // Both stub blocks are unmarshalled into live interfaces answering with the peer's pid. Their
    // Marshall instance IDs must differ, so they are two distinct objects.
    io::CBlock blocks[2];
    params.GetDesktopStubBlock(blocks[0]);
    params.GetDesktopBackgroundObjStubBlock(blocks[1]);
    EXPECT_EQ("DesktopStubBlock", blocks[0].Name());
    EXPECT_EQ("DesktopBackgroundObjStubBlock", blocks[1].Name());
    int instances[2] = {0, 0};
    for (int i = 0; i < 2; ++i) {
        IKestroCOMUnknown* object = nullptr;
        ASSERT_EQ(0, KestroCOM::UnMarshallBlockToInterface(&object, blocks[i])) << blocks[i].Pack();
        // The reference that the release below gives back: the peer's object
        // then goes, and with it the peer.
        ASSERT_EQ(0, object->AddRef());
        IRecordsPeer* remote = nullptr;
        ASSERT_TRUE(object->GetInterfaceForEdit(&remote));
        int pid = 0;
        EXPECT_EQ(0, remote->GetPid(pid));
        EXPECT_EQ(peerPid, pid);
        instances[i] = blocks[i].FindBlock("Marshall")->GetInt("InstanceID");
        EXPECT_EQ(0, KestroCOM::ReleaseInstance(object));
    }
    EXPECT_NE(instances[0], instances[1]);

    // The same file without the background object's block.
    io::CBlock file;
    ASSERT_TRUE(file.FromText(ReadFile(path)));
    ASSERT_TRUE(file.Erase("DesktopBackgroundObjStubBlock"));
    const AString partial = scratch.File("partial.lock");
    WriteFile(partial, file.ToText());
    CQBToDesktopConnectionParameters read;
    // Pre-filled with a real block, and code set to kNoError. The checks then show that the
    // partial read clears the block to an empty named block, sets a non-zero code, still returns
    // true and keeps the pid.
    read.SetDesktopBackgroundObjStubBlock(blocks[1]);
    code = io::kNoError;
    ASSERT_TRUE(drtest::ReadConnectionParametersFile(partial, read, code));
    EXPECT_NE(io::kNoError, code);
    EXPECT_EQ(peerPid, read.GetDesktopProcessID());
    io::CBlock background("x");
    read.GetDesktopBackgroundObjStubBlock(background);
    EXPECT_EQ(io::CBlock("DesktopBackgroundObjStubBlock"), background);

    // Truncated, garbage, binary and missing files read false.
    const AString text = ReadFile(path);
    const std::pair<const char*, AString> bad[] = {
        {"truncated", text.Left(text.size() / 2)},
        {"cut before the last brace", text.Left(text.rfind('}'))},
        {"garbage", "}{ not = a block ((("},
        {"binary", AString("\x00\x01\xff{", 4)},
        {"empty", ""},
        {"other block", "Other {\n}\n"},
    };
    for (const auto& b : bad) {
        WriteFile(partial, b.second);
        CQBToDesktopConnectionParameters r;
        EXPECT_FALSE(drtest::ReadConnectionParametersFile(partial, r, code)) << b.first;
    }
    CQBToDesktopConnectionParameters r;
    EXPECT_FALSE(drtest::ReadConnectionParametersFile(scratch.File("missing.lock"), r, code));
}

// Triples give design name, design id, sweep name, setup id and variation count. Two share design
// 2, so the reply holds two designs. Design 2 has setups 10 and 11, and setup 10 has 4 variations.
// Quotes, braces, "=", an empty name and INT_MAX test escaping and range.
TEST_F(RecordsPeerTest, PreparationReplyFromTriples)
{
    const std::vector<drtest::SolveTriple> triples = {
        {"Design \"B\" {x}", 2, "Sweep 1", 10, 4},
        {"Design A", 1, "Sweep = 2", 20, INT_MAX},
        {"Design \"B\" {x}", 2, "", 11, 0},
    };
    io::CBlock reply;
    ASSERT_EQ(0, peer->PrepareResults(drtest::TriplesToBlock(triples), reply));
    PrepareForLargeScaleXSVResults got;
    ASSERT_EQ(io::kNoError, got.Read(reply));
    const PrepareForLargeScaleXSVResults expected = drtest::ResultsFromTriples(triples);
    // The peer's reply must pack identically to the reply built locally from the same triples.
    EXPECT_EQ(expected.Pack(std::ios_base::scientific, 16), got.Pack(std::ios_base::scientific, 16));
    std::map<int, SolveSetupsInfoForLargeScaleXSV> designs;
    got.GetAllSolveSetupsInfo(designs);
    ASSERT_EQ(2u, designs.size());
    EXPECT_EQ("Design \"B\" {x}", designs[2].GetDesignName());
    VarisweepInfoForLargeScaleXSV setups;
    designs[2].GetVarisweepInfo(setups);
    std::map<int, ParametricSetupInfoForLargeScaleXSV> bySetup;
    setups.GetAllParametricSetupsInfo(bySetup);
    EXPECT_EQ(2u, bySetup.size());
    EXPECT_EQ(4, bySetup[10].GetNumVariations());
}

TEST_F(RecordsPeerTest, ProjectDumpWrittenByThePeer)
{
    // The host's request: two systems without projects, packed as the host
    // hands it over, unpacked and written as the bridge sends it.
    const AString dumpPath = scratch.File("dump.txt");
    CDumpDesktopProjectDataForTestCmdDefinition request(dumpPath);
    request.AddQBSystemData(drtest::HostSystem("Motor", "SYS-1"));
    request.AddQBSystemData(drtest::HostSystem("Pump %s", "SYS-2"));
    const AString packed = request.Pack(std::ios_base::scientific, 16);
    // None of the project-side keys appear in the packed request, which carries only the two
    // systems.
    for (const char* key : {"ProjectDisplayName", "NumTopLevelDesignInstance", "ResultFolderSize",
                            "KestroDesignDumpForTest", "InternalDesignName"})
        EXPECT_EQ(AString::npos, packed.find(key)) << key;
    CDumpDesktopProjectDataForTestCmdDefinition unpacked;
    ASSERT_TRUE(unpacked.Unpack(packed));
    io::CBlock sent(unpacked.GetItemName());
    ASSERT_EQ(io::kNoError, unpacked.Write(sent));
    ASSERT_EQ(0, peer->DumpProjectData(sent));

    CDataIntegrationDataDumpForTest root;
    io::ReadError code = -1;
    ASSERT_TRUE(drtest::ReadDumpFile(dumpPath, root, code));
    EXPECT_EQ(io::kNoError, code);
    ASSERT_EQ(2, root.GetNumQuobelSystem());
    // Each system comes back with two designs, the first tagged with the system's ID and holding
    // two solutions.
    for (const CKestroQBSystemDumpForTest& s : root.Systems()) {
        ASSERT_EQ(2u, s.GetProject().Designs().size()) << s.GetSystemName();
        EXPECT_EQ(s.GetSystemID(), s.GetProject().Designs()[0].GetQBSystemID());
        EXPECT_EQ(2u, s.GetProject().Designs()[0].Solutions().size());
    }
    const CKestroParameterValueDumpForTest& z0 = root.Systems()[1].QBVXDesignPoints()[0].Parameters()[1];
    EXPECT_EQ(ValueBase::kComplex, z0.GetParameterValue().GetParameterType());
    EXPECT_EQ(-2.5, z0.GetParameterValue().GetImag());
    AString reason;
    EXPECT_TRUE(root.IsDataValid(reason)) << reason;

    CDataIntegrationDataDumpForTest expected;
    for (const CKestroQBSystemDumpForTest& host : {drtest::HostSystem("Motor", "SYS-1"), drtest::HostSystem("Pump %s", "SYS-2")})
        expected.AddQuobelSystemForDump(drtest::WithProject(host, drtest::FixtureProject(host)));
    // Cleared first so the message read afterwards comes from these comparisons alone. Equality is
    // checked in both directions.
    CDataIntegrationDataDumpForTest::ClearMessage();
    EXPECT_TRUE(root == expected) << CDataIntegrationDataDumpForTest::GetErrorMessage();
    EXPECT_TRUE(expected == root) << CDataIntegrationDataDumpForTest::GetErrorMessage();
    // One field off in the file is found and named.
    AString text = ReadFile(dumpPath);
    const AString traces = "NumTraces = 4";
    const size_t at = text.find(traces);
    ASSERT_NE(AString::npos, at) << text;
    // Replaces the first occurrence only. The expected message names the path from system to
    // report down to the field whose value differs.
    text.replace(at, traces.size(), "NumTraces = 5");
    WriteFile(dumpPath, text);
    CDataIntegrationDataDumpForTest changed;
    ASSERT_TRUE(drtest::ReadDumpFile(dumpPath, changed, code));
    EXPECT_FALSE(expected == changed);
    EXPECT_EQ("KestroQBSystemDumpForTest(SystemName=Motor):\n\tKestroProjectDumpForTest:\n\t"
              "KestroDesignDumpForTest(InternalDesignName=HFSSDesign1):\n\t"
              "KestroReportDumpForTest(ReportName=S Parameter Plot 1):\n\tNumTraces: 4 != 5",
              CDataIntegrationDataDumpForTest::GetErrorMessage());
}

TEST_F(RecordsPeerTest, ResultsFileWrittenByThePeer)
{
    VXSetupResults table(scratch.File("peer_results.txt"));
    table.m_inputNames = {"w", "h"};
    table.m_inputUnits = {"mm", ""};
    table.m_outputNames = {"loss", "gain"};
    // Negative zero, a tiny value, the smallest denormal, DBL_MAX, a 17-digit value and 1/3 test
    // exact text round trips.
    const double hard[] = {-0.0, 1e-300, 4.9406564584124654e-324, DBL_MAX, 0.12345678901234567, 1.0 / 3};
    for (size_t i = 0; i < 6; ++i)
        table.m_resultContent.push_back({{hard[i], hard[(i + 1) % 6]}, {hard[(i + 2) % 6], hard[(i + 3) % 6]}});
    ASSERT_EQ(0, peer->WriteResults(table.m_filePath, drtest::ResultsToBlock(table)));
    VXSetupResults back(table.m_filePath);
    ASSERT_TRUE(back.Read());
    EXPECT_EQ(table.m_inputNames, back.m_inputNames);
    EXPECT_EQ(table.m_inputUnits, back.m_inputUnits);
    EXPECT_EQ(table.m_outputNames, back.m_outputNames);
    ASSERT_EQ(table.m_resultContent.size(), back.m_resultContent.size());
    for (size_t i = 0; i < table.m_resultContent.size(); ++i) {
        const auto& a = table.m_resultContent[i];
        const auto& b = back.m_resultContent[i];
        // memcmp compares bit patterns, so a sign lost from -0.0 fails here while a double
        // equality check would pass.
        EXPECT_EQ(0, std::memcmp(a.first.data(), b.first.data(), 2 * sizeof(double))) << i;
        EXPECT_EQ(0, std::memcmp(a.second.data(), b.second.data(), 2 * sizeof(double))) << i;
    }
    std::vector<double> out;
    // The inputs of row 2 must find that row and return its outputs.
    EXPECT_TRUE(back.FindRow(out, {hard[2], hard[3]}));
    EXPECT_EQ(table.m_resultContent[2].second, out);
    // A peer that cannot write the file says so.
    EXPECT_NE(0, peer->WriteResults(scratch.File("no/such/dir/r.txt"), drtest::ResultsToBlock(table)));
}
