// Records across a real process boundary: the records peer, started through
// the default launcher, reads every record class from a call's block and
// writes it back; writes connection parameters that name its own objects;
// answers a preparation reply; plays the desktop's project dump and writes
// a results file; and sends the blocks the desktop sends to a test object of
// this process.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cfloat>
#include <cstring>
#include <fstream>
#include <sstream>

#include "../../../lib/KestroCOM/tests/LaunchTestSupport.h"
#include "../../../tests/OwnProcess.h"
#include "../../../tests/TestSupport.h"
#include "DeskrelayAPI.h"
#include "HostSinkService.inc"
#include "RecordingMessageManager.h"
#include "RecordsPeerService.inc"
#include "XmlCheck.h"

namespace {

class RecordsPeerTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        ASSERT_FALSE(scratch.path.empty());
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
        ASSERT_NE(static_cast<int>(getpid()), peerPid);
    }
    void TearDown() override
    {
        if (unk) {
            EXPECT_EQ(0, KestroCOM::ReleaseInstance(unk));
            EXPECT_TRUE(kclaunch::WaitGone(peerPid)) << "peer " << peerPid << " runs on after the release";
        }
        // The runtime goes with the objects the test left behind, unless the
        // bridge that another suite of the program started still needs it.
        if (!IsDeskrelayDLLInitialized())
            KestroCOM::CoFinalize();
    }

    kclaunch::ScratchDir scratch;
    IKestroCOMUnknown* unk = nullptr;
    IRecordsPeer* peer = nullptr;
    int peerPid = -1;
};

AString ReadFile(const AString& path)
{
    std::ifstream in(path, std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

void WriteFile(const AString& path, const AString& text)
{
    std::ofstream(path, std::ios::binary | std::ios::trunc) << text;
}

}  // namespace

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
    EXPECT_EQ(KestroCOM::kErrBadArgument, peer->ReadRecord("NoSuchRecord", io::CBlock("X"), readCode, written));
}

TEST_F(RecordsPeerTest, ConnectionParametersNameThePeersObjects)
{
    const AString path = scratch.File("desk.prj.lock");
    ASSERT_EQ(0, peer->WriteConnectionParameters(path));
    CQBToDesktopConnectionParameters params;
    io::ReadError code = -1;
    ASSERT_TRUE(drtest::ReadConnectionParametersFile(path, params, code));
    EXPECT_EQ(io::kNoError, code);
    EXPECT_EQ(peerPid, params.GetDesktopProcessID());
    EXPECT_TRUE(params.GetLaunchedByQB());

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
    CDataIntegrationDataDumpForTest::ClearMessage();
    EXPECT_TRUE(root == expected) << CDataIntegrationDataDumpForTest::GetErrorMessage();
    EXPECT_TRUE(expected == root) << CDataIntegrationDataDumpForTest::GetErrorMessage();
    // One field off in the file is found and named.
    AString text = ReadFile(dumpPath);
    const AString traces = "NumTraces = 4";
    const size_t at = text.find(traces);
    ASSERT_NE(AString::npos, at) << text;
    text.replace(at, traces.size(), "NumTraces = 5");
    WriteFile(dumpPath, text);
    CDataIntegrationDataDumpForTest changed;
    ASSERT_TRUE(drtest::ReadDumpFile(dumpPath, changed, code));
    EXPECT_FALSE(expected == changed);
    EXPECT_EQ("KestroQBSystemDumpForTest(SystemName=Motor):\n\tKestroProjectDumpForTest:\n\t"
              "KestroDesignDumpForTest(InternalDesignName=WaveDesign1):\n\t"
              "KestroReportDumpForTest(ReportName=S Parameter Plot 1):\n\tNumTraces: 4 != 5",
              CDataIntegrationDataDumpForTest::GetErrorMessage());
}

TEST_F(RecordsPeerTest, ResultsFileWrittenByThePeer)
{
    VXSetupResults table(scratch.File("peer_results.txt"));
    table.m_inputNames = {"w", "h"};
    table.m_inputUnits = {"mm", ""};
    table.m_outputNames = {"loss", "gain"};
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
        EXPECT_EQ(0, std::memcmp(a.first.data(), b.first.data(), 2 * sizeof(double))) << i;
        EXPECT_EQ(0, std::memcmp(a.second.data(), b.second.data(), 2 * sizeof(double))) << i;
    }
    std::vector<double> out;
    EXPECT_TRUE(back.FindRow(out, {hard[2], hard[3]}));
    EXPECT_EQ(table.m_resultContent[2].second, out);
    // A peer that cannot write the file says so.
    EXPECT_NE(0, peer->WriteResults(scratch.File("no/such/dir/r.txt"), drtest::ResultsToBlock(table)));
}

// The blocks the peer sends to a host-side sink, as the desktop would, and
// the texts the host gets from them.
static void ExpectDesktopBlocksArriveOnAWorkerThread(IRecordsPeer* peer)
{
    drtest::RecordingMessageManager manager;
    std::vector<HostDelivery> got;
    {
        drtest::RecordingApplication app(&manager);
        drtest::ApplicationScope scope(&app);
        {
            std::lock_guard<std::mutex> g(HostSinkImpl::Lock());
            HostSinkImpl::Deliveries().clear();
        }
        KestroCOMObject<HostSinkImpl>* sink = nullptr;
        ASSERT_EQ(0, KestroCOMObject<HostSinkImpl>::CreateInstance(&sink));
        ASSERT_EQ(0, peer->SendHostBlocks(sink));
        std::lock_guard<std::mutex> g(HostSinkImpl::Lock());
        got = HostSinkImpl::Deliveries();
    }
    const std::vector<drtest::HostBlock> sent = drtest::HostBlocks();
    ASSERT_EQ(sent.size(), got.size());
    for (size_t i = 0; i < sent.size(); ++i) {
        SCOPED_TRACE(sent[i].kind);
        EXPECT_EQ(sent[i].kind, got[i].kind);
        EXPECT_EQ(io::kNoError, got[i].code);
        EXPECT_NE(std::this_thread::get_id(), got[i].thread);
        EXPECT_EQ(got[0].thread, got[i].thread);  // the object's one worker thread
        io::ReadError code = -1;
        EXPECT_EQ(drtest::HostTextOf(sent[i].kind, sent[i].block, code), got[i].text);
        if (got[i].kind != "AnalysisStatus" && got[i].kind != "Progress") {
            const drtest::XmlParse parsed = drtest::ParseXml(got[i].text);
            EXPECT_TRUE(parsed.ok) << parsed.error << got[i].text;
        }
    }

    // The texts as written by hand for the messages and the progress record,
    // read by expat where they are XML.
    const drtest::XmlParse messages = drtest::ParseXml(got[0].text);
    ASSERT_TRUE(messages.ok);
    ASSERT_EQ(4u, messages.root.children.size());
    EXPECT_EQ("Mesh failed: <a & b> \"q\" 'x'", messages.root.children[0].Child("MessageText")->text);
    EXPECT_EQ("", messages.root.children[0].Child("SystemID")->text);
    EXPECT_EQ(drtest::kXmlHard, messages.root.children[1].Child("MessageText")->text);
    EXPECT_EQ("-7", messages.root.children[1].Child("Severity")->text);
    EXPECT_EQ(" SYS <&> 2 ", messages.root.children[2].Child("SystemID")->text);
    EXPECT_EQ("", messages.root.children[3].Child("MessageText")->text);
    EXPECT_EQ("SYS-1\nSolving 3 of 10 <\"x\"> & more", got[4].text);
    const drtest::XmlParse cells = drtest::ParseXml(got[5].text);
    ASSERT_TRUE(cells.ok);
    EXPECT_EQ("Cell <&> \"x\"", cells.root.Child("QBCellRequiresUserInput")->children[0].Child("CellName")->text);
    const drtest::XmlParse source = drtest::ParseXml(got[6].text);
    ASSERT_TRUE(source.ok);
    EXPECT_EQ(drtest::kXmlHard, source.root.Attribute("Name"));

    // The analysis errors went to the serving thread's manager, in order,
    // with the default severity.
    const auto queued = manager.Entries();
    std::vector<AString> errors;
    drtest::HostAnalysisStatus().GetAnalysisErrorMessages(errors);
    ASSERT_EQ(errors.size(), queued.size());
    for (size_t i = 0; i < errors.size(); ++i) {
        EXPECT_EQ(errors[i], queued[i].message.GetText());
        EXPECT_EQ(KestroMessage::kDefaultSeverity, queued[i].message.GetSeverity());
        EXPECT_EQ(got[1].thread, queued[i].thread);
    }
}

TEST_F(RecordsPeerTest, DesktopBlocksArriveOnAWorkerThreadAndGiveTheExpectedTexts)
{
    // The errors go to the process's message manager, which is the bridge's
    // own once another suite has started the bridge in this process: the
    // test runs in a process of its own. It ends there inside this body, so
    // what TearDown does (the peer's release, the runtime's end) happens
    // there too.
    kctest::InOwnProcess([&] {
        ExpectDesktopBlocksArriveOnAWorkerThread(peer);
        TearDown();
    });
}
