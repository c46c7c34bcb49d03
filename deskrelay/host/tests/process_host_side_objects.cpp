// The bridge's two host-side objects as a desktop reaches them: the bridge
// runs inside dr_test_host, and each call comes from its own process
// (dr_test_desktop in caller mode, through the bridge's own proxies). The
// host's main thread waits meanwhile; every callback prints its slot, table,
// thread and texts.
#include <gtest/gtest.h>

#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>

#include <fstream>
#include <functional>
#include <map>
#include <string>
#include <thread>
#include <tuple>
#include <vector>

#include "../../../lib/KestroCOM/tests/FileXferTestSupport.h"
#include "../../../lib/KestroCOM/tests/LaunchTestSupport.h"
#include "../../../lib/KestroCOM/tests/RuntimeTestSupport.h"
#include "BridgeTestSupport.h"
#include "KestroMessagesForQB.h"
#include "QBCellStateInfo.h"
#include "QBSystemRecords.h"
#include "XmlCheck.h"
#include "cxcore/Block.h"

namespace {

using Lines = std::vector<std::string>;

constexpr int kOpvTable = 1, kAddinTable = 0;
constexpr int kDesktop3 = 1, kGUI = 2;
constexpr int kGetPropertySlot = 5, kExecuteQuerySlot = 19, kGetAvailableKestroSystemsSlot = 17;
constexpr int kNewDesignSlot = 12;
const std::string kRefused = "result=-35";

using drtest::Callback;
using drtest::Callbacks;

class HostSideObjectsTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        // Callers of another user read the references here.
        chmod(dir.Path().c_str(), 0755);
        WriteConfig("127.0.0.1");
        KestroMessagesForQB messages({MessageInfo("hello <host>", kWarningMessage, "sys1")});
        WriteText("messages", messages.Pack());
        WriteText("progress", ProgressMessageDef("sys3", "half way").Pack());
        QBCellStateInfo cells;
        cells.SetQBCellRequiresUserInput("Geometry", true);
        WriteText("cells", cells.Pack());
        VXSetupsEditInfo edits;
        edits.GetAllSetupIDs() = {4, 9};
        WriteText("edits", edits.Pack());
        io::CBlock source("SourceInfo");
        source.AddText("Origin", "elsewhere");
        WriteText("source", source.Pack());
        QBSystemList designs;
        designs.GetDesigns()["Design1"] = "WireSolve";
        WriteText("designs", designs.Pack());
        QBSystemsInfo systems;
        systems.GetSystems().push_back(OneQBSystemInfo("Shown", "sysA", dir / "a.tvex", "T", nullptr,
                                                       (kcrt::BinDir() + "dr_test_desktop").c_str()));
        systems.GetSystems().push_back(OneQBSystemInfo("NoExe", "sysNoExe", dir / "b.tvex", "T", nullptr, nullptr));
        io::CBlock systemsBlock;
        systems.Write(systemsBlock);
        WriteText("systems", systemsBlock.Pack());
        WriteText("status", "VXSetupAnalysisStatus garbage {");
    }

    // The configuration of the bridge's listener: `address`, any port.
    void WriteConfig(const std::string& address)
    {
        io::CBlock all, defaults("Default:CommDetails"), cd("CommDetails");
        cd.AddInt("TransportType", 1);
        cd.AddText("IPAddress", address);
        cd.AddText("ListenPort", "0");
        defaults.AddBlock(cd);
        all.AddBlock(defaults);
        WriteText("DeskrelayLib.cfg", io::CBlock::WriteTextSequence(all));
    }
    void WriteText(const std::string& name, const std::string& text)
    {
        std::ofstream(dir / name) << text;
        chmod((dir / name).c_str(), 0644);
    }

    // The host registers every callback in both tables except those of
    // `missing` (slot, table), answers the property, query and system list,
    // hands out the objects' references and waits at "go<N>" for each
    // action in turn.
    Lines RunHost(const std::vector<std::function<void()>>& actions, const Lines& extra = {},
                  const std::vector<std::pair<int, int>>& missing = {}, const std::vector<std::string>& prefix = {},
                  const std::vector<AString>& env = {})
    {
        for (const std::string& name : dir.Entries())
            if (name.rfind("go", 0) == 0 || name.rfind("ref", 0) == 0)
                unlink((dir / name).c_str());
        Lines scenario = {"init"};
        for (int table : {kAddinTable, kOpvTable})
            for (int slot = 0; slot < 21; ++slot)
                if (std::find(missing.begin(), missing.end(), std::make_pair(slot, table)) == missing.end())
                    scenario.push_back(std::string("register\t") + (table ? "opv" : "addin") + "\t" +
                                       std::to_string(slot));
        scenario.push_back("slotanswer\t" + std::to_string(kGetPropertySlot) + "\t" + dir.Path());
        scenario.push_back("slotanswer\t" + std::to_string(kExecuteQuerySlot) + "\tquery-answer");
        scenario.push_back("slotanswer\t" + std::to_string(kGetAvailableKestroSystemsSlot) + "\t@" + dir / "systems");
        scenario.insert(scenario.end(), extra.begin(), extra.end());
        scenario.push_back("hostrefs\t" + dir / "ref1" + "\t" + dir / "ref2");
        for (size_t i = 0; i < actions.size(); ++i)
            scenario.push_back("waitfile\t" + dir / ("go" + std::to_string(i)));
        scenario.push_back("uninit");
        {
            std::ofstream f(dir / "scenario");
            for (const auto& l : scenario)
                f << l << "\n";
        }
        std::vector<AString> args;
        for (const auto& p : prefix)
            args.push_back(p);
        if (!prefix.empty())
            args.push_back(kcrt::BinDir() + "dr_test_host");
        for (const char* a : {"--dir", dir.Path().c_str(), DR_BRIDGE_LIBRARY})
            args.push_back(a);
        args.push_back(dir / "scenario");
        Lines out;
        std::vector<AString> allEnv = {"KESTRO_DEBUG_MODE=3", "VUZURO_DEZED_EVO_LINUX=" + dir / "host.log",
                                       "TESTBENCH_RUN=1"};
        allEnv.insert(allEnv.end(), env.begin(), env.end());
        std::thread host([&] {
            out = kcrt::RunProgram(prefix.empty() ? AString("dr_test_host") : AString(prefix[0]),
                                   std::vector<AString>(args.begin() + (prefix.empty() ? 0 : 1), args.end()),
                                   allEnv, hostExit);
        });
        for (size_t i = 0; i < actions.size(); ++i) {
            const std::string go = dir / ("go" + std::to_string(i));
            if (kcrt::WaitFor([&] { return access((go + ".waiting").c_str(), F_OK) == 0; }, 20000))
                actions[i]();
            std::ofstream(go) << "";
        }
        host.join();
        log = kclaunch::ReadLines(dir / "host.log");
        return out;
    }

    // One call from its own process; `prefix` runs it through another
    // program (another user, another network namespace).
    Lines Call(int object, const std::string& method, const std::vector<std::string>& args,
               const std::vector<std::string>& prefix = {})
    {
        std::vector<AString> all;
        for (const auto& p : prefix)
            all.push_back(p);
        if (!prefix.empty())
            all.push_back(kcrt::BinDir() + "dr_test_desktop");
        all.push_back("-caller");
        all.push_back(dir / ("ref" + std::to_string(object)));
        all.push_back(std::to_string(object));
        all.push_back(method);
        for (const auto& a : args)
            all.push_back(a);
        int exitCode = -1;
        const AString program = prefix.empty() ? AString("dr_test_desktop") : AString(prefix[0]);
        Lines out = kcrt::RunProgram(program, std::vector<AString>(all.begin() + (prefix.empty() ? 0 : 1), all.end()),
                                     {}, exitCode);
        if (exitCode != 0)
            out.push_back("exit=" + std::to_string(exitCode));
        return out;
    }
    std::string At(const std::string& name) const { return "@" + dir / name; }

    kcxfer::TempDir dir;
    int hostExit = -1;
    Lines log;
};

// Every method of both interfaces, as the desktop sends it: the reply the
// desktop gets and the callbacks the host sees.
TEST_F(HostSideObjectsTest, EveryMethodReachesItsCallbackOfTheContextsTable)
{
    struct Case {
        int object;
        std::string method;
        std::vector<std::string> args;
        Lines reply;
        std::vector<Callback> callbacks;
    };
    const std::string designs = dir / "designs";
    const std::vector<Case> cases = {
        {kDesktop3, "SetQBCellStateInfo", {"opv", "sys1", At("cells")}, {"result=0"}, {{7, kOpvTable, "sys1|"}}},
        {kDesktop3, "OnVXSetupsEdited", {"addin", "sys2", At("edits")}, {"result=0"}, {{0, kAddinTable, "sys2|"}}},
        {kDesktop3, "OnVXSetupAnalysisComplete", {"opv", At("status")}, {"result=0"}, {}},
        {kDesktop3, "AddKestroMessages", {"", At("messages")}, {"result=0"},
         {{1, kAddinTable, ""}, {2, kAddinTable, ""}}},
        {kDesktop3, "MoveFileToBackup", {"opv", "/p/file"}, {"result=0"}, {{8, kOpvTable, "/p/file"}}},
        {kDesktop3, "MoveDirToBackup", {"addin", "/p/dir"}, {"result=0"}, {{9, kAddinTable, "/p/dir"}}},
        {kDesktop3, "CopyFileToBackup", {"Opv", "/p/copy"}, {"result=0"}, {{10, kAddinTable, "/p/copy"}}},
        {kDesktop3, "CopyDirToBackup", {"opv", "/p/copydir"}, {"result=0"}, {{11, kOpvTable, "/p/copydir"}}},
        {kDesktop3, "AddProgressMessage", {"opv", At("progress")}, {"result=0"}, {{13, kOpvTable, "sys3|half way"}}},
        {kDesktop3, "SignalQBProjectSaveNeeded", {"addin", "save me"}, {"result=0"}, {{14, kAddinTable, "save me"}}},
        {kDesktop3, "RecordDesktopScriptCmd", {"opv", "a", "b\nc", "d"}, {"result=0"}, {{16, kOpvTable, "a|b\nc|d"}}},
        {kDesktop3, "SetSourceQBSystemInfo", {"addin", "sys4", At("source")}, {"result=0"},
         {{18, kAddinTable, "sys4|"}}},
        {kDesktop3, "GetProxyInterfaceVersionNumber", {"opv"}, {"result=0", "out1=7"}, {}},
        {kDesktop3, "RunSingleQuery", {"addin", "q1", "q2"}, {"result=0", "out3=query-answer"},
         {{kExecuteQuerySlot, kAddinTable, "q1|q2|answered"}}},
        // The "opv" table has no ExecuteQuery callback.
        {kDesktop3, "RunSingleQuery", {"opv", "q3", "q4"}, {"result=0", "out3="}, {}},
        {kDesktop3, "PostGenericCommand", {"opv", "cmd", "arg"}, {"result=0"}, {{20, kOpvTable, "cmd|arg"}}},
        {kDesktop3, "VerifyMode", {"7", "anything"}, {"result=0", "out2="}, {}},
        {kGUI, "SaveQBProject", {}, {"result=0"}, {{3, kAddinTable, ""}}},
        {kGUI, "CloseDesktop", {"/proj/a.tvex"}, {"result=0"}, {{15, kAddinTable, "/proj/a.tvex"}}},
        {kGUI, "GetAvailableKestroSystems", {"opv", "WireSolve"}, {"result=0", "out2="},
         {{kGetAvailableKestroSystemsSlot, kOpvTable, "WireSolve|answered"}}},
        {kGUI, "RefreshQBSystemComponent", {"x", "y", "z", "true"}, {"result=0"}, {{4, kAddinTable, "x|y|z|true"}}},
        // Unknown system, and one without an executable: 1, no desktop.
        {kGUI, "CoCreateKestroSystemCOMInterfaces", {"nosuch", "true"},
         {"result=1", "out2=", "out3=", "out4=", "out5=", "out6=false"},
         {{kGetAvailableKestroSystemsSlot, kAddinTable, "|answered"}}},
        {kGUI, "CoCreateKestroSystemCOMInterfaces", {"sysNoExe", "false"},
         {"result=1", "out2=", "out3=", "out4=", "out5=", "out6=false"},
         {{kGetAvailableKestroSystemsSlot, kAddinTable, "|answered"}}},
        {kGUI, "ReleaseKestroQBSystem", {"nosuch"}, {"result=0"},
         {{kGetAvailableKestroSystemsSlot, kAddinTable, "|answered"}}},
    };
    std::vector<Lines> replies(cases.size());
    std::vector<std::function<void()>> actions;
    actions.push_back([&] {
        for (size_t i = 0; i < cases.size(); ++i)
            replies[i] = Call(cases[i].object, cases[i].method, cases[i].args);
    });
    const Lines out = RunHost(actions, {}, {{kExecuteQuerySlot, kOpvTable}});
    EXPECT_EQ(0, hostExit);

    std::vector<std::string> threads;
    std::vector<Callback> seen = Callbacks(out, &threads);
    for (const std::string& t : threads)
        EXPECT_EQ("worker", t) << "a callback ran on a host thread";
    std::vector<Callback> expected;
    for (size_t i = 0; i < cases.size(); ++i) {
        SCOPED_TRACE(cases[i].method);
        if (cases[i].method == "GetAvailableKestroSystems") {
            // The host's packed list, unpacked and packed again.
            ASSERT_EQ(2u, replies[i].size()) << ::testing::PrintToString(replies[i]);
            EXPECT_NE(std::string::npos, replies[i][1].find("sysNoExe")) << replies[i][1];
            replies[i][1] = "out2=";
        }
        EXPECT_EQ(cases[i].reply, replies[i]);
        expected.insert(expected.end(), cases[i].callbacks.begin(), cases[i].callbacks.end());
    }
    // Texts with XML or packed records: checked below, matched by prefix.
    for (Callback& c : seen) {
        for (const Callback& e : expected)
            if (e.slot == c.slot && e.table == c.table && !e.args.empty() && e.args.back() == '|' &&
                c.args.rfind(e.args, 0) == 0) {
                c.args = e.args;
                break;
            }
    }
    std::vector<Callback> xmlOrPacked;
    for (Callback& c : seen)
        if (c.slot == 1 || c.slot == 2) {
            xmlOrPacked.push_back(c);
            c.args.clear();
        }
    std::sort(seen.begin(), seen.end());
    std::sort(expected.begin(), expected.end());
    EXPECT_EQ(expected, seen);

    // The messages: XML for one callback, the packed record for the other.
    ASSERT_EQ(2u, xmlOrPacked.size());
    for (const Callback& c : xmlOrPacked) {
        if (c.slot == 1) {
            const drtest::XmlParse xml = drtest::ParseXml(c.args);
            ASSERT_TRUE(xml.ok) << xml.error;
            EXPECT_EQ("hello <host>", xml.root.children.at(0).Child("MessageText")->text);
        } else {
            KestroMessagesForQB packed;
            ASSERT_TRUE(packed.Unpack(c.args)) << c.args;
            EXPECT_EQ("hello <host>", packed.GetMessageText(0));
        }
    }
}

TEST_F(HostSideObjectsTest, XmlTextsOfTheRecordsReachTheHost)
{
    const Lines out = RunHost({[&] {
        Call(kDesktop3, "SetQBCellStateInfo", {"addin", "sys1", At("cells")});
        Call(kDesktop3, "OnVXSetupsEdited", {"addin", "sys2", At("edits")});
        Call(kDesktop3, "SetSourceQBSystemInfo", {"addin", "sys4", At("source")});
    }});
    std::map<int, std::string> xmlBySlot;
    for (const Callback& c : Callbacks(out))
        xmlBySlot[c.slot] = c.args.substr(c.args.find('|') + 1);
    ASSERT_EQ(3u, xmlBySlot.size());
    for (const auto& [slot, text] : xmlBySlot) {
        SCOPED_TRACE(slot);
        const drtest::XmlParse xml = drtest::ParseXml(text);
        ASSERT_TRUE(xml.ok) << xml.error << "\n" << text;
    }
    EXPECT_NE(std::string::npos, xmlBySlot[7].find("Geometry"));
    EXPECT_NE(std::string::npos, xmlBySlot[0].find("ID=\"9\""));
    EXPECT_EQ("SourceInfo", drtest::ParseXml(xmlBySlot[18]).root.name);
    EXPECT_EQ(1u, kclaunch::CountLines(log, "Begin QBProxyForDesktop3::OnVXSetupsEdited."));
    EXPECT_EQ(1u, kclaunch::CountLines(log, "Return from QBProxyForDesktop3::OnVXSetupsEdited."));
}

TEST_F(HostSideObjectsTest, UnknownIdsAnswerNotServedAndTheObjectsStayUsable)
{
    struct Case {
        int object;
        std::string id;
    };
    const std::vector<Case> cases = {{kDesktop3, "0"}, {kDesktop3, "18"}, {kDesktop3, "4294967295"},
                                     {kGUI, "0"}, {kGUI, "7"}};
    std::vector<Lines> replies;
    Lines after1, after2;
    const Lines out = RunHost({[&] {
        for (const Case& c : cases)
            replies.push_back(Call(c.object, c.id, {"opv", "/p/x"}));
        after1 = Call(kDesktop3, "MoveFileToBackup", {"opv", "/p/after"});
        after2 = Call(kGUI, "CloseDesktop", {"/p/closed"});
    }});
    for (size_t i = 0; i < cases.size(); ++i)
        EXPECT_EQ((Lines{"result=-3"}), replies[i]) << cases[i].object << " id " << cases[i].id;
    EXPECT_EQ((Lines{"result=0"}), after1);
    EXPECT_EQ((Lines{"result=0"}), after2);
    EXPECT_EQ((std::vector<Callback>{{8, kOpvTable, "/p/after"}, {15, kAddinTable, "/p/closed"}}), Callbacks(out));
}

// The host's file is read as block text, comments allowed; an empty file is
// an answer without values, text that is no block none at all.
TEST_F(HostSideObjectsTest, NewDesignIsAcceptedWithTheHostsBlockTextOrAnEmptyFile)
{
    struct Case {
        std::string file;  // what the host writes
        bool answer;       // the host callback's answer
        std::string accepted;
        bool hasDesign;
    };
    const std::vector<Case> cases = {
        {"block", true, "out3=true", true},
        {"commented", true, "out3=true", true},
        {"garbage", true, "out3=false", false},
        {"", true, "out3=true", false},
        {"block", false, "out3=false", false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.file + (c.answer ? " true" : " false"));
        Lines reply;
        const Lines out =
            RunHost({[&] { reply = Call(kDesktop3, "OnNewDesktopDesignCreated", {"addin", At("designs"), "why"}); }},
                    {"designfile\t" + c.file, std::string("returns\t12\t") + (c.answer ? "1" : "0")});
        ASSERT_EQ(3u, reply.size()) << ::testing::PrintToString(reply);
        EXPECT_EQ("result=0", reply[0]);
        EXPECT_EQ(c.accepted, reply[1]);
        EXPECT_EQ(c.hasDesign, reply[2].find("host design") != std::string::npos) << reply[2];
        const std::vector<Callback> seen = Callbacks(out);
        ASSERT_EQ(2u, seen.size());
        EXPECT_EQ((Callback{kGetPropertySlot, kAddinTable, "TEMP_DIR|answered"}), seen[0]);
        EXPECT_EQ(kNewDesignSlot, seen[1].slot);
        // The designs' XML, the desktop's text and a new file in the host's
        // temporary folder.
        const std::string args = seen[1].args;
        const size_t bar1 = args.find('|'), bar2 = args.find('|', bar1 + 1);
        ASSERT_NE(std::string::npos, bar2);
        const drtest::XmlParse xml = drtest::ParseXml(args.substr(0, bar1));
        EXPECT_TRUE(xml.ok) << xml.error;
        EXPECT_NE(std::string::npos, args.find("Design1"));
        EXPECT_EQ("why", args.substr(bar1 + 1, bar2 - bar1 - 1));
        EXPECT_EQ(dir.Path() + "/", args.substr(bar2 + 1, dir.Path().size() + 1));
    }
}

// The host ends its process with exit(), without shutting the bridge down,
// while the desktop's call-back runs on the bridge's worker thread: the
// bridge's static objects go while that thread still asks the host's tables
// for its next callback.
TEST_F(HostSideObjectsTest, ProcessExitDuringACallBackIsSafe)
{
    Lines reply;
    const Lines out =
        RunHost({[&] { reply = Call(kDesktop3, "OnNewDesktopDesignCreated", {"addin", At("designs"), "why"}); }},
                {"designfile\tblock", "oncallback\t" + std::to_string(kGetPropertySlot) + "\texit"});
    EXPECT_EQ(0, hostExit) << ::testing::PrintToString(out);
    // The property was asked while the process began to end; the design
    // callback was looked up after the bridge's static objects had gone.
    const std::vector<Callback> seen = Callbacks(out);
    ASSERT_EQ(2u, seen.size()) << ::testing::PrintToString(out);
    EXPECT_EQ((Callback{kGetPropertySlot, kAddinTable, "TEMP_DIR|answered"}), seen[0]);
    EXPECT_EQ(kNewDesignSlot, seen[1].slot);
    EXPECT_FALSE(reply.empty());
}

TEST_F(HostSideObjectsTest, CallerOfAnotherUserIsRefusedWithoutCallback)
{
    if (geteuid() != 0)
        GTEST_SKIP() << "needs root to run a caller as another user";
    const std::vector<std::string> asNobody = {"/usr/bin/setpriv", "--reuid=65534", "--regid=65534",
                                               "--clear-groups"};
    Lines moved, query, save, version, verify, mine;
    const Lines out = RunHost({[&] {
        moved = Call(kDesktop3, "MoveFileToBackup", {"opv", "/p/secret"}, asNobody);
        query = Call(kDesktop3, "RunSingleQuery", {"addin", "q1", "q2"}, asNobody);
        save = Call(kGUI, "CloseDesktop", {"/p/x"}, asNobody);
        version = Call(kDesktop3, "GetProxyInterfaceVersionNumber", {"opv"}, asNobody);
        verify = Call(kDesktop3, "VerifyMode", {"1", "x"}, asNobody);
        mine = Call(kDesktop3, "MoveFileToBackup", {"opv", "/p/mine"});
    }});
    EXPECT_EQ((Lines{kRefused}), moved);
    EXPECT_EQ((Lines{kRefused, "out3="}), query);
    // One-way: the send succeeds, nothing is done.
    EXPECT_EQ((Lines{"result=0"}), save);
    EXPECT_EQ((Lines{kRefused, "out1="}), version);
    EXPECT_EQ((Lines{"result=0", "out2="}), verify);
    EXPECT_EQ((Lines{"result=0"}), mine);
    EXPECT_EQ((std::vector<Callback>{{8, kOpvTable, "/p/mine"}}), Callbacks(out));
    EXPECT_EQ(4u, kclaunch::CountLines(log, "the caller is not a process of this user on this machine"));
}

// A network namespace stands for a machine whose own address is
// 192.0.2.1: a caller that reaches the bridge's listener there from the same
// machine is served; one from a second namespace (another machine,
// 192.0.2.2) is refused although it runs as the same user.
TEST_F(HostSideObjectsTest, LocalCallerThroughANonLoopbackAddressIsServed)
{
    if (geteuid() != 0)
        GTEST_SKIP() << "needs root for network namespaces";
    const std::string a = "dr21a" + std::to_string(getpid()), b = a + "b";
    const std::string setup = "ip netns add " + a + " && ip netns add " + b + " && ip -n " + a +
                              " link add va type veth peer name vb netns " + b + " && ip -n " + a +
                              " addr add 192.0.2.1/24 dev va && ip -n " + b + " addr add 192.0.2.2/24 dev vb && ip -n " +
                              a + " link set va up && ip -n " + b + " link set vb up && ip -n " + a +
                              " link set lo up && ip -n " + b + " link set lo up";
    struct Cleanup {
        std::string a, b;
        ~Cleanup() { (void)!std::system(("ip netns del " + a + " 2>/dev/null; ip netns del " + b + " 2>/dev/null").c_str()); }
    } cleanup{a, b};
    if (std::system((setup + " >/dev/null 2>&1").c_str()) != 0)
        GTEST_SKIP() << "network namespaces not available";
    WriteConfig("192.0.2.1");
    const std::vector<std::string> inA = {"/usr/sbin/ip", "netns", "exec", a},
                                   inB = {"/usr/sbin/ip", "netns", "exec", b};
    Lines local, localQuery, remote, reference;
    const Lines out = RunHost({[&] {
                                  reference = kclaunch::ReadLines(dir / "ref1");
                                  local = Call(kDesktop3, "MoveFileToBackup", {"addin", "/p/local"}, inA);
                                  localQuery = Call(kDesktop3, "RunSingleQuery", {"addin", "q", "r"}, inA);
                                  remote = Call(kDesktop3, "MoveFileToBackup", {"addin", "/p/remote"}, inB);
                              }},
                              {}, {}, inA);
    EXPECT_EQ(0, hostExit);
    std::string all;
    for (const auto& l : reference)
        all += l;
    EXPECT_NE(std::string::npos, all.find("192.0.2.1")) << all;
    EXPECT_EQ((Lines{"result=0"}), local);
    EXPECT_EQ((Lines{"result=0", "out3=query-answer"}), localQuery);
    EXPECT_EQ((Lines{kRefused}), remote);
    EXPECT_EQ((std::vector<Callback>{{8, kAddinTable, "/p/local"}, {kExecuteQuerySlot, kAddinTable, "q|r|answered"}}),
              Callbacks(out));
}

// GUI method 4 launches the system's desktop through the communicator; a
// second method 4 meanwhile is turned away; method 5 lets the system go and
// closes the host's project.
TEST_F(HostSideObjectsTest, CreationOfSystemInterfacesIsOneAtATime)
{
    std::ofstream(dir / "a.tvex") << "project\n";
    std::ofstream(dir / "behaviour") << "1 29 delay=3000 out=1:text:i1 out=2:text:i2 out=3:text:i3 out=4:text:i4\n"
                                     << "1 30 out=1:bool:true\n";
    // The desktop the bridge starts shares the host's output: it must end
    // before the host's output can.
    auto stopDesktop = [&] {
        std::ofstream(dir / "stop") << "";
        std::ifstream in(dir / "argv.pid");
        int pid = -1;
        if (in >> pid && pid > 0 && !kclaunch::WaitGone(pid, 10000))
            kill(pid, SIGKILL);
    };
    auto desktopAsked = [&](const std::string& prefix) {
        for (const std::string& l : kclaunch::ReadLines(dir / "trace"))
            if (l.rfind(prefix, 0) == 0)
                return true;
        return false;
    };
    Lines first, second, noExe, released;
    bool secondWhileFirstRan = false;
    const Lines out = RunHost(
        {[&] {
            std::atomic<bool> firstDone{false};
            std::thread a([&] {
                first = Call(kGUI, "CoCreateKestroSystemCOMInterfaces", {"sysA", "true"});
                firstDone = true;
            });
            secondWhileFirstRan = kcrt::WaitFor([&] { return desktopAsked("1\t29\t"); }, 30000);
            second = Call(kGUI, "CoCreateKestroSystemCOMInterfaces", {"sysA", "false"});
            secondWhileFirstRan = secondWhileFirstRan && !firstDone;
            a.join();
            noExe = Call(kGUI, "CoCreateKestroSystemCOMInterfaces", {"sysNoExe", "false"});
            released = Call(kGUI, "ReleaseKestroQBSystem", {"sysA"});
            // One-way, and it calls the desktop: while it waits there a
            // temporary thread answers the caller's fence, so its end shows
            // only in the log.
            EXPECT_TRUE(kcrt::WaitFor(
                [&] {
                    return kclaunch::CountLines(kclaunch::ReadLines(dir / "host.log"),
                                                "ReleaseKestroQBSystem(): returning") > 0;
                },
                30000));
            stopDesktop();
        }},
        {}, {}, {},
        {"DR_DESKTOP_TRACE=" + dir / "trace", "DR_DESKTOP_ARGV_FILE=" + dir / "argv",
         "DR_DESKTOP_STOP=" + dir / "stop", "DR_DESKTOP_BEHAVIOUR=" + dir / "behaviour", "DR_DESKTOP_EXCLUSIVITY=1",
         "DESKRELAY_PARAMS_WAIT_SECONDS=20"});
    EXPECT_EQ(0, hostExit);
    EXPECT_TRUE(secondWhileFirstRan) << "the second request did not arrive while the first ran";
    EXPECT_EQ((Lines{"result=-31", "out2=", "out3=", "out4=", "out5=", "out6=false"}), second);
    EXPECT_EQ((Lines{"result=0", "out2=i1", "out3=i2", "out4=i3", "out5=i4", "out6=true"}), first);
    EXPECT_EQ((Lines{"result=1", "out2=", "out3=", "out4=", "out5=", "out6=false"}), noExe);
    EXPECT_EQ((Lines{"result=0"}), released);
    // One desktop, started in extractor mode for the system's project; asked
    // once for the interfaces and once to let the system go.
    const Lines argv = kclaunch::ReadLines(dir / "argv");
    EXPECT_EQ(1u, kclaunch::CountLines(argv, "-forceextractormode")) << ::testing::PrintToString(argv);
    EXPECT_EQ(1u, kclaunch::CountLines(kclaunch::ReadLines(dir / "trace"), "state\tproject\t" + dir / "a.tvex"));
    size_t asked29 = 0, asked30 = 0;
    for (const std::string& l : kclaunch::ReadLines(dir / "trace")) {
        asked29 += l.rfind("1\t29\t", 0) == 0;
        asked30 += l.rfind("1\t30\t", 0) == 0;
    }
    EXPECT_EQ(1u, asked29);
    EXPECT_EQ(1u, asked30);
    const std::vector<Callback> seen = Callbacks(out);
    EXPECT_EQ(1, std::count(seen.begin(), seen.end(), Callback{15, kAddinTable, dir / "a.tvex"}));
    EXPECT_EQ(1u, kclaunch::CountLines(log, "CoCreate() or Release() is busy"));
}

}  // namespace
