// The script, generic-command, transfer, geometry and dump exports inside a
// real host process (dr_test_host loads the bridge with dlopen) against the
// test desktop that the bridge launches: what the desktop received (its
// trace, with its count of UI lock holds), what the host's callbacks and
// buffers got, and what the bridge logged.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <fstream>
#include <ios>
#include <string>
#include <vector>

#include "../../../lib/KestroCOM/tests/LaunchTestSupport.h"
#include "../../../lib/KestroCOM/tests/RuntimeTestSupport.h"
#include "BridgeTestSupport.h"
#include "ConnectorTestSupport.h"
#include "DeskrelayAPI.h"
#include "DesktopTestFiles.h"
#include "DumpCmdDefinition.h"
#include "GeometryInterfaceForCADPlugIn_ap.h"
#include "KestroMessagesForQB.h"
#include "QBCommandDefinitions.h"
#include "QBSystemRecords.h"
#include "XmlCheck.h"
#include "cxcore/GeomKernelPrepUtils.h"

namespace {

using Lines = std::vector<std::string>;

constexpr const char* kAuthKey = "k3y-Quoll-4411";
constexpr const char* kSystem = "System1";

std::string Packed(const io::CStreamio_object& o)
{
    return o.Pack(std::ios::scientific, 16);
}

// A block named `name` holding one text, packed.
std::string BlockText(const char* name)
{
    io::CBlock b(name);
    b.AddText("Tag", name);
    return Packed(b);
}

// The name of the block packed in value `key` of a request.
std::string SentBlockName(const std::string& request, const char* key)
{
    io::CBlock r, inner;
    if (!r.Unpack(request) || !inner.Unpack(r.GetText(key)))
        return "<unreadable>";
    return inner.Name();
}

std::string SentText(const std::string& request, const char* key)
{
    io::CBlock r;
    bool found = false;
    const AString v = r.Unpack(request) ? r.GetText(key, "", &found) : AString();
    return found ? std::string(v) : "<missing>";
}

struct Request {
    int object;
    unsigned method;
    std::string text;
    int locks;  // the desktop's UI lock holds when it arrived
};

// The connector tests' world (scratch project, desktop trace, the stop
// file at the end), with the bridge in a host process of its own.
class CommandExportsTest : public drconn::ConnectorTest {
protected:
    LaunchSystemInDesktopCmdDef Definition(bool opv = false) const
    {
        LaunchSystemInDesktopCmdDef def(kcrt::BinDir() + "dr_test_desktop", project, false, false);
        def.GetQBSystemLocInfo().SetQBSystemID(kSystem);
        def.SetAuthKey(kAuthKey);
        def.SetIsInOPV(opv);
        return def;
    }
    std::string Record(bool opv = false) const { return Packed(Definition(opv)); }

    // Runs the host: callbacks registered in both contexts, the scenario's
    // lines (fields joined by tabs), then the stop file of a desktop left
    // running. The host answers every question with the temporary folder.
    Lines Run(const std::vector<Lines>& scenario, const Lines& behaviour = {}, const std::vector<AString>& env = {},
              int logLevel = 3)
    {
        unlink(scratch.File("stop").c_str());
        {
            std::ofstream b(scratch.File("behaviour"), std::ios::trunc);
            for (const auto& l : behaviour)
                b << l << "\n";
            std::ofstream s(scratch.File("scenario"), std::ios::trunc);
            s << "init\nregister\taddin\tall\nregister\topv\tall\n";
            for (const Lines& fields : scenario) {
                for (size_t i = 0; i < fields.size(); ++i)
                    s << (i ? "\t" : "") << fields[i];
                s << "\n";
            }
            s << "touch\t" << scratch.File("stop") << "\n";
        }
        std::vector<AString> allEnv = {"KESTRO_DEBUG_MODE=" + std::to_string(logLevel),
                                       "VUZURO_DEZED_EVO_LINUX=" + scratch.File("host.log"),
                                       "DR_DESKTOP_TRACE=" + scratch.File("trace"),
                                       "DR_DESKTOP_STOP=" + scratch.File("stop"),
                                       "DR_DESKTOP_ARGV_FILE=" + scratch.File("argv"),
                                       "DR_DESKTOP_BEHAVIOUR=" + scratch.File("behaviour"),
                                       "DESKRELAY_PARAMS_WAIT_SECONDS=20",
                                       "DESKRELAY_EXIT_WAIT_SECONDS=20"};
        allEnv.insert(allEnv.end(), env.begin(), env.end());
        const std::vector<AString> args = {"--dir", scratch.path, "--answer", tempDir, DR_BRIDGE_LIBRARY,
                                           scratch.File("scenario")};
        int exitCode = -1;
        const Lines out = kcrt::RunProgram("dr_test_host", args, allEnv, exitCode);
        EXPECT_EQ(0, exitCode);
        log = kclaunch::ReadLines(scratch.File("host.log"));
        return out;
    }

    // The results a command printed ("<command>=<rest>"), in order.
    static Lines Results(const Lines& out, const std::string& command)
    {
        Lines r;
        for (const auto& l : out)
            if (l.rfind(command + "=", 0) == 0)
                r.push_back(l.substr(command.size() + 1));
        return r;
    }
    // Lines of the host's result callbacks or setters ("RESULT", "SETTER").
    static Lines Answers(const Lines& out, const std::string& kind)
    {
        Lines r;
        for (const auto& l : out)
            if (l.rfind(kind + " ", 0) == 0)
                r.push_back(drtest::Unescape(l.substr(kind.size() + 1)));
        return r;
    }
    // The message texts the host's block-message callback of a table got.
    static Lines Messages(const Lines& out, int table)
    {
        const std::string prefix = "CB slot=2 table=" + std::to_string(table) + " ";
        Lines texts;
        for (const auto& l : out) {
            if (l.rfind(prefix, 0) != 0)
                continue;
            KestroMessagesForQB record;
            EXPECT_TRUE(record.Unpack(drtest::Unescape(l.substr(l.find("args=") + 5)))) << l;
            for (unsigned long i = 0; i < record.GetNumMessages(); ++i)
                texts.push_back(record.GetMessageText(i));
        }
        return texts;
    }
    size_t LogCount(const std::string& needle) const { return kclaunch::CountLines(log, needle); }

    std::vector<Request> Sent() const
    {
        std::vector<Request> out;
        int locks = 0;
        for (const auto& l : Trace()) {
            if (l.rfind("state\tlocks\t", 0) == 0) {
                locks = std::atoi(l.c_str() + 12);
                continue;
            }
            const size_t a = l.find('\t'), b = l.find('\t', a + 1);
            if (l.empty() || !std::isdigit(static_cast<unsigned char>(l[0])) || b == std::string::npos)
                continue;
            out.push_back({std::atoi(l.c_str()), static_cast<unsigned>(std::atoi(l.c_str() + a + 1)),
                           drtest::Unescape(l.substr(b + 1)), locks});
        }
        return out;
    }
    std::vector<Request> Sent(int object, std::initializer_list<unsigned> methods) const
    {
        std::vector<Request> out;
        for (const Request& r : Sent())
            for (unsigned m : methods)
                if (r.object == object && r.method == m)
                    out.push_back(r);
        return out;
    }
    bool DesktopRunning() const { return Running(LastDesktopPid()); }

    Lines log;
};

}  // namespace

TEST_F(CommandExportsTest, ScriptsAndGenericCommandsTakeTheirDesktopMethods)
{
    const std::string r = Record();
    struct Row {
        Lines line;
        const char* result;
        unsigned method;     // 16, 40 or 41
        const char* second;  // value "1" of the request, or null when none
    } rows[] = {
        {{"runscriptcmd", r, "cmd-a"}, "1", 16, nullptr},
        {{"runscriptcmd2", r, "cmd-b", "py", "1"}, "1", 40, "py"},
        {{"runscriptcmd2", r, "cmd-c", "PY", "1"}, "1", 16, nullptr},
        {{"runscriptcmd2", r, "cmd-d", "vb", "1"}, "1", 16, nullptr},
        {{"runscriptcmd2", r, "cmd-e", "py", "0"}, "1", 40, "py"},
        {{"generic", r, "cmd-f", "args-f", "1"}, "1", 41, "args-f"},
        {{"generic", r, "cmd-g", "args-g", "0"}, "1", 41, "args-g"},
    };
    std::vector<Lines> scenario;
    for (const Row& row : rows)
        scenario.push_back(row.line);
    const Lines out = Run(scenario, {"1 40 out=2:text:py-answer", "1 41 out=2:text:generic-answer"});

    const std::vector<Request> sent = Sent(1, {16, 40, 41});
    ASSERT_EQ(std::size(rows), sent.size());
    for (size_t i = 0; i < std::size(rows); ++i) {
        const Row& row = rows[i];
        SCOPED_TRACE(row.line[0] + " " + row.line[2]);
        EXPECT_EQ(row.method, sent[i].method);
        EXPECT_EQ(row.line[2], SentText(sent[i].text, "0"));
        EXPECT_EQ(row.second ? row.second : "<missing>", SentText(sent[i].text, "1"));
        // Made under the connector's one hold of the UI lock.
        EXPECT_EQ(1, sent[i].locks);
    }
    EXPECT_EQ(Lines(4, "1"), Results(out, "runscriptcmd2"));
    EXPECT_EQ(Lines{"1"}, Results(out, "runscriptcmd"));
    EXPECT_EQ(Lines(2, "1"), Results(out, "generic"));
    // Only "py" with a callback and a generic command with one answer.
    EXPECT_EQ((Lines{"py-answer", "generic-answer"}), Answers(out, "RESULT"));
    // One desktop, launched by the first call, kept for the others, and
    // every hold given back.
    EXPECT_EQ(1u, TraceLines("state\tproject\t"));
    EXPECT_EQ(0u, TraceLines("error\t"));
    EXPECT_TRUE(Messages(out, 0).empty());
}

// A script command that makes the desktop call back into the bridge while it
// serves RunScriptCmd's request: the host's main thread is still inside
// RunScriptCmd, so the callback must run on a bridge worker thread, and
// RunScriptCmd returns only after the desktop had its reply.
TEST_F(CommandExportsTest, DesktopCallsBackWhileTheHostWaitsInRunScriptCmd)
{
    constexpr int kDesktop3 = 1, kGUI = 2, kAddin = 0, kOpv = 1, kGetPropertySlot = 5, kExecuteQuerySlot = 19;
    std::ofstream(scratch.File("progress")) << ProgressMessageDef("sys3", "half way").Pack();
    struct Case {
        int object;
        std::vector<std::string> call;  // method and arguments
        Lines reply;                    // what the desktop journals
        drtest::Callback callback;
    };
    const std::vector<Case> cases = {
        {kDesktop3, {"AddProgressMessage", "opv", "@" + std::string(scratch.File("progress"))}, {"result=0"},
         {13, kOpv, "sys3|half way"}},
        {kDesktop3, {"SignalQBProjectSaveNeeded", "addin", "save me"}, {"result=0"}, {14, kAddin, "save me"}},
        {kDesktop3, {"RunSingleQuery", "addin", "q1", "q2"}, {"result=0", "out3=query-answer"},
         {kExecuteQuerySlot, kAddin, "q1|q2|answered"}},
        {kGUI, {"RefreshQBSystemComponent", "x", "y", "z", "true"}, {"result=0"}, {4, kAddin, "x|y|z|true"}},
    };
    std::vector<Lines> scenario = {{"slotanswer", std::to_string(kExecuteQuerySlot), "query-answer"}};
    std::vector<std::string> commands;
    for (size_t i = 0; i < cases.size(); ++i) {
        std::string command = "callback\t" + std::to_string(cases[i].object);
        for (const std::string& f : cases[i].call)
            command += "\t" + f;
        commands.push_back(command);
        const std::string file = scratch.File(("command" + std::to_string(i)).c_str());
        std::ofstream(file) << command;
        scenario.push_back({"runscriptcmd", Record(), "@" + file});
    }
    const Lines out = Run(scenario);

    // Each callback between the start of its RunScriptCmd (the previous
    // result) and its result, on a thread of the bridge.
    size_t from = 0;
    for (size_t i = 0; i < cases.size(); ++i) {
        SCOPED_TRACE(cases[i].call[0]);
        const auto result = std::find_if(out.begin() + from, out.end(),
                                         [](const std::string& l) { return l.rfind("runscriptcmd=", 0) == 0; });
        ASSERT_NE(out.end(), result) << ::testing::PrintToString(out);
        EXPECT_EQ("runscriptcmd=1", *result);
        std::vector<std::string> allThreads;
        const std::vector<drtest::Callback> all = drtest::Callbacks(Lines(out.begin() + from, result), &allThreads);
        // Launching the desktop asks the host for its temporary folder on
        // the host's own thread; that is not a callback of the desktop's.
        std::vector<drtest::Callback> seen;
        Lines threads;
        for (size_t c = 0; c < all.size(); ++c)
            if (all[c].slot != kGetPropertySlot) {
                seen.push_back(all[c]);
                threads.push_back(allThreads[c]);
            }
        EXPECT_EQ(std::vector<drtest::Callback>{cases[i].callback}, seen);
        EXPECT_EQ(Lines(seen.size(), "worker"), threads);
        from = static_cast<size_t>(result - out.begin()) + 1;
    }
    EXPECT_TRUE(drtest::Callbacks(Lines(out.begin() + from, out.end())).empty());

    // The commands reached the desktop as id 16, and it journaled each reply
    // it got from the bridge.
    const std::vector<Request> sent = Sent(1, {16});
    ASSERT_EQ(cases.size(), sent.size());
    Lines replies;
    for (size_t i = 0; i < cases.size(); ++i) {
        EXPECT_EQ(commands[i], SentText(sent[i].text, "0"));
        for (const std::string& l : cases[i].reply)
            replies.push_back("callback\t" + l);
    }
    Lines journaled;
    for (const std::string& l : Trace())
        if (l.rfind("callback\t", 0) == 0)
            journaled.push_back(l);
    EXPECT_EQ(replies, journaled);
    EXPECT_EQ(0u, TraceLines("error\t"));
}

TEST_F(CommandExportsTest, FailedCommandQueuesOneMessageInItsCallingContext)
{
    const Lines out = Run({{"runscriptcmd", Record(), "cmd"},
                           {"runscriptcmd2", Record(), "cmd", "py", "1"},
                           {"generic", Record(true), "cmd", "args", "1"}},
                          {"1 16 result=5", "1 40 result=5 out=2:text:not-for-the-host", "1 41 result=3"});
    EXPECT_EQ(Lines{"0"}, Results(out, "runscriptcmd"));
    EXPECT_EQ(Lines{"0"}, Results(out, "runscriptcmd2"));
    EXPECT_EQ(Lines{"0"}, Results(out, "generic"));
    EXPECT_TRUE(Answers(out, "RESULT").empty());
    // Each failure once, the generic command's to the "opv" table only.
    EXPECT_EQ(Lines(2, "Unknown error"), Messages(out, 0));
    EXPECT_EQ(Lines{"Unknown error"}, Messages(out, 1));
}

TEST_F(CommandExportsTest, ScriptFileSendsTheAuthKeyButTheLogHoldsNone)
{
    RunScriptInfo fromDesktop("/scripts/second.py", "--fast", project);
    fromDesktop.SetAuthKey(kAuthKey);
    // The second call finds the desktop that the first one launched.
    const Lines out = Run({{"runscriptfile", Record(), "/scripts/first.py"},
                           {"runscriptfromdesktop", Packed(fromDesktop)}},
                          {}, {}, 8);
    EXPECT_EQ(Lines{"1"}, Results(out, "runscriptfile"));
    EXPECT_EQ(Lines{"1"}, Results(out, "runscriptfromdesktop"));

    const std::vector<Request> sent = Sent(1, {17});
    ASSERT_EQ(2u, sent.size());
    struct Expected {
        const char *file, *arguments;
    } expected[] = {{"/scripts/first.py", ""}, {"/scripts/second.py", "--fast"}};
    for (size_t i = 0; i < 2; ++i) {
        io::CBlock request;
        RunScriptInfo info;
        ASSERT_TRUE(request.Unpack(sent[i].text));
        ASSERT_TRUE(info.Unpack(request.GetText("0"))) << sent[i].text;
        EXPECT_EQ(expected[i].file, info.GetFilename());
        EXPECT_EQ(expected[i].arguments, info.GetArguments());
        EXPECT_EQ(project, info.GetProjectPath());
        EXPECT_EQ(kAuthKey, info.GetAuthKey());
        EXPECT_EQ(1, sent[i].locks);
    }
    // The level-8 log is written, with the records masked.
    EXPECT_GT(LogCount("Begin RunScriptFile."), 0u);
    EXPECT_GT(LogCount("********"), 0u);
    EXPECT_EQ(0u, LogCount(kAuthKey));
}

TEST_F(CommandExportsTest, GarbledRecordsFailAndStartNoDesktop)
{
    const std::string bad = "LaunchSystemInDesktopCmdDef{";
    struct Row {
        Lines line;
        const char* logLine;
    } rows[] = {
        {{"runscriptcmd", bad, "c"}, "Return from RunScriptCmd. Error unpack launchSystemInDesktopCmdDef."},
        {{"generic", bad, "c", "a", "1"}, "Return from ExecuteGenericCommand. Error unpack launchSystemInDesktopCmdDef."},
        {{"runscriptfile", bad, "f.py"}, "Return from RunScriptFile. Error unpack LaunchSystemInDesktopCmdDef."},
        {{"runscriptfromdesktop", "RunScriptInfo{"},
         "Return from RunScriptFileInitiatedFromDesktop. Error unpack RunScriptInfo."},
        {{"acquire", bad, BlockText("A"), BlockText("B"), BlockText("C"), "1"},
         "Return from OnAcquireTransferDataConnection. Error unpack LaunchSystemInDesktopCmdDef."},
        // The geometry exports' lines are short: the module name, then the line.
        {{"exportmodel", bad, "f", "s", BlockText("B")}, ": Error unpack LaunchSystemInDesktopCmdDef."},
        {{"updateparams", Record(), "Params{", "f", "s", BlockText("B")}, ": Error unpack theUpdatedParamsBLockStr."},
        {{"dump", bad, Packed(CDumpDesktopProjectDataForTestCmdDefinition("/tmp/d"))},
         "Return from DumpDesktopProjectDataForTest. Error unpack LaunchSystemInDesktopCmdDef."},
        {{"dump", Record(), "Dump{"},
         "Return from DumpDesktopProjectDataForTest. Error unpack CDumpDesktopProjectDataForTestCmdDefinition."},
    };
    std::vector<Lines> scenario;
    for (const Row& row : rows)
        scenario.push_back(row.line);
    const Lines out = Run(scenario);
    for (const Row& row : rows) {
        size_t calls = 0;
        for (const Row& other : rows)
            calls += other.line[0] == row.line[0];
        const Lines results = Results(out, row.line[0]);
        EXPECT_EQ(calls, results.size()) << row.line[0];
        for (const std::string& result : results)
            EXPECT_EQ('0', result[0]) << row.line[0] << " " << result;
        EXPECT_EQ(1u, LogCount(row.logLine)) << row.logLine;
    }
    EXPECT_FALSE(drtest::Exists(scratch.File("argv")));
    EXPECT_TRUE(Sent().empty());
}

TEST_F(CommandExportsTest, RefreshSynchronisesFirstAndHandsTheBlocksReordered)
{
    const Lines out =
        Run({{"refresh", Record(), BlockText("First"), BlockText("Second"), BlockText("Systems"), BlockText("Fourth"),
              "1"}},
            {"1 26 out=3:block:Answer out=4:bool:true"});
    EXPECT_EQ(Lines{"1"}, Results(out, "refresh"));

    const std::vector<Request> sent = Sent(1, {33, 26});
    ASSERT_EQ(2u, sent.size());
    EXPECT_EQ(33u, sent[0].method);
    EXPECT_EQ("Systems", SentBlockName(sent[0].text, "0"));
    EXPECT_EQ(26u, sent[1].method);
    EXPECT_EQ("First", SentBlockName(sent[1].text, "0"));
    EXPECT_EQ("Second", SentBlockName(sent[1].text, "1"));
    EXPECT_EQ("Fourth", SentBlockName(sent[1].text, "2"));
    EXPECT_EQ(1, sent[1].locks);

    // The answer block reaches the setter as XML that a parser reads back.
    const Lines xml = Answers(out, "SETTER");
    ASSERT_EQ(1u, xml.size());
    const drtest::XmlParse parsed = drtest::ParseXml(xml[0]);
    ASSERT_TRUE(parsed.ok) << parsed.error << "\n" << xml[0];
    EXPECT_EQ("Answer", parsed.root.name);
    EXPECT_EQ("Answer", parsed.root.Attribute("Value"));

    // The desktop the call launched ran single-user, was saved and is gone.
    const Lines argv = kclaunch::ReadLines(scratch.File("argv"));
    EXPECT_EQ(1u, kclaunch::CountLines(argv, "-singleuser"));
    EXPECT_EQ(1u, TraceLines("state\tsaved\t"));
    EXPECT_EQ(1u, TraceLines("state\tend"));
    EXPECT_FALSE(DesktopRunning());
}

TEST_F(CommandExportsTest, TransferFlagsFailuresAndNullName)
{
    const std::string r = Record();
    const std::string a = BlockText("A"), b = BlockText("B"), c = BlockText("C"), d = BlockText("D");
    struct Row {
        Lines line;
        const char* result;
        size_t setterCalls;
        size_t messages;
    } rows[] = {
        // Answered 0 with the flag false: no setter, nothing queued.
        {{"acquire", r, a, b, c, "1"}, "0", 0, 0},
        {{"release", r, a, b, c, "1"}, "0", 0, 1},
        {{"retrieve", r, a, "-", b, "1"}, "1", 1, 0},
        // The refresh fails after its synchronisation.
        {{"refresh", r, a, b, c, d, "1"}, "0", 0, 1},
    };
    std::vector<Lines> scenario;
    for (const Row& row : rows)
        scenario.push_back(row.line);
    const Lines out = Run(scenario, {"1 27 out=3:block:Acquired out=4:bool:false", "1 28 result=2",
                                     "1 25 out=3:block:Retrieved out=4:bool:true", "1 26 result=4"});
    for (const Row& row : rows)
        EXPECT_EQ(Lines{row.result}, Results(out, row.line[0])) << row.line[0];
    EXPECT_EQ(1u, Answers(out, "SETTER").size());
    EXPECT_EQ(Lines(2, "Unknown error"), Messages(out, 0));

    // The null name travels as the empty text and is logged as "NULL", as
    // is the third slot of the other three, which they leave empty.
    const std::vector<Request> retrieved = Sent(1, {25});
    ASSERT_EQ(1u, retrieved.size());
    EXPECT_EQ("", SentText(retrieved[0].text, "1"));
    EXPECT_EQ(4u, LogCount("Parameter3 = NULL"));
    EXPECT_EQ(1u, LogCount("Parameter5 = NULL"));
    EXPECT_EQ(3u, LogCount("Parameter6 = NULL"));
    EXPECT_EQ(1u, Sent(1, {33}).size());
    // Each call launched its own desktop and closed it, also after a failure.
    EXPECT_EQ(4u, TraceLines("state\tproject\t"));
    EXPECT_EQ(4u, TraceLines("state\tend"));
    EXPECT_EQ(4u, TraceLines("state\tsaved\t"));
    EXPECT_FALSE(DesktopRunning());
}

TEST_F(CommandExportsTest, GeometryAnswersReachTheBuffersOnlyWhenTheyFit)
{
    const std::string r = Record();
    const std::string block = BlockText("Model");
    const std::string params = BlockText("Params");
    const std::string longUnits(DR_TEXT_BUFFER_CAPACITY - 1, 'm');
    struct Case {
        const char* name;
        Lines behaviour;
        std::vector<AString> env;
        Lines line;
        std::string printed;
        size_t messages;
        std::vector<unsigned> geometryCalls;  // methods of the geometry interface, in order
    } cases[] = {
        {"export", {"3 3 out=0:text:mm"}, {}, {"exportmodel", r, "first", "second", block},
         "1 units=[mm] guards=ok", 0, {1, 3}},
        {"units fail", {"3 3 result=2 out=0:text:mm"}, {}, {"exportmodel", r, "first", "second", block},
         "0 units=untouched guards=ok", 1, {1, 3}},
        {"units too long", {"3 3 out=0:textlen:4096"}, {}, {"exportmodel", r, "first", "second", block},
         "0 units=untouched guards=ok", 1, {1, 3}},
        {"units at capacity", {"3 3 out=0:textlen:4095"}, {}, {"exportmodel", r, "first", "second", block},
         "1 units=[" + longUnits + "] guards=ok", 0, {1, 3}},
        {"update declined", {"3 3 out=0:text:mm"}, {"DR_DESKTOP_NOT_OK=UpdateParameters"},
         {"updateparams", r, params, "first", "second", block}, "1 units=[] guards=ok", 0, {}},
        {"update fails", {"3 4 result=6", "3 3 out=0:text:in"}, {},
         {"updateparams", r, params, "first", "second", block}, "0 units=[in] guards=ok", 1, {4, 1, 3}},
        // Without a geometry service nothing is updated: as declined.
        {"no geometry", {"1 37 result=1"}, {}, {"updateparams", r, params, "first", "second", block},
         "1 units=[] guards=ok", 0, {}},
        {"given", {"3 2 out=3:text:o1 out=4:text:o2", "3 3 out=0:text:in"}, {},
         {"exportgiven", r, "first", params, block}, "1 out1=[o1] out2=[o2] units=[in] guards=ok", 0, {2, 3}},
        {"given too long", {"3 2 out=3:text:o1 out=4:textlen:5000", "3 3 out=0:text:in"}, {},
         {"exportgiven", r, "first", params, block},
         "0 out1=untouched out2=untouched units=untouched guards=ok", 1, {2, 3}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        unlink(scratch.File("trace").c_str());
        const Lines out = Run({c.line}, c.behaviour, c.env);
        EXPECT_EQ(Lines{c.printed}, Results(out, c.line[0]));
        EXPECT_EQ(c.messages, Messages(out, 0).size());
        std::vector<unsigned> calls;
        for (const Request& q : Sent())
            if (q.object == 3) {
                calls.push_back(q.method);
                EXPECT_EQ(1, q.locks);
            }
        EXPECT_EQ(c.geometryCalls, calls);
        // The desktop launched for the call is gone afterwards.
        EXPECT_EQ(1u, TraceLines("state\tend"));
        EXPECT_FALSE(DesktopRunning());
    }
    // What the desktop's geometry service received for the first export.
    unlink(scratch.File("trace").c_str());
    Run({{"exportmodel", r, "first", "second", block}}, {"3 3 out=0:text:mm"});
    const std::vector<Request> sent = Sent(3, {1});
    ASSERT_EQ(1u, sent.size());
    EXPECT_EQ("first", SentText(sent[0].text, "0"));
    EXPECT_EQ("second", SentText(sent[0].text, "1"));
    EXPECT_EQ("Model", SentBlockName(sent[0].text, "2"));
    const std::vector<Request> editor = Sent(1, {37});
    ASSERT_EQ(1u, editor.size());
    EXPECT_EQ(kSystem, SentText(editor[0].text, "0"));
    EXPECT_EQ(GEOMETRY_FACTORY_NAME, SentText(editor[0].text, "1"));

    // The export for given parameters sends the model block before them.
    unlink(scratch.File("trace").c_str());
    Run({{"exportgiven", r, "first", params, block}});
    const std::vector<Request> given = Sent(3, {2});
    ASSERT_EQ(1u, given.size());
    EXPECT_EQ("first", SentText(given[0].text, "0"));
    EXPECT_EQ("Model", SentBlockName(given[0].text, "1"));
    EXPECT_EQ("Params", SentBlockName(given[0].text, "2"));
}

TEST_F(CommandExportsTest, DumpRequestMakesTheDesktopWriteTheDumpFile)
{
    const AString dumpFile = scratch.File("project.dump");
    const Lines out = Run({{"dump", Record(), Packed(CDumpDesktopProjectDataForTestCmdDefinition(dumpFile))}});
    EXPECT_EQ(Lines{"1"}, Results(out, "dump"));
    const Lines written = kclaunch::ReadLines(dumpFile);
    ASSERT_EQ(1u, written.size());
    CDumpDesktopProjectDataForTestCmdDefinition read;
    ASSERT_TRUE(read.Unpack(written[0]));
    EXPECT_EQ(dumpFile, read.GetDumpFileFullPath());
    EXPECT_EQ(1u, Sent(1, {13}).size());
}

TEST_F(CommandExportsTest, NullArgumentsAreRefusedWithALogLine)
{
    const std::string r = Record(), b = BlockText("B");
    const std::vector<Lines> scenario = {
        {"runscriptcmd", "-", "c"},
        {"runscriptcmd2", r, "-", "py", "1"},
        {"runscriptcmd2", r, "c", "-", "1"},
        {"generic", r, "c", "-", "1"},
        {"runscriptfile", r, "-"},
        {"runscriptfromdesktop", "-"},
        {"acquire", r, "-", b, b, "1"},
        {"retrieve", r, b, "n", "-", "1"},
        {"refresh", r, b, b, "-", b, "1"},
        {"exportmodel", r, "-", "s", b},
        {"exportmodel", r, "f", "s", b, "nullbuffer"},
        {"updateparams", r, b, "f", "s", "-"},
        {"updateparams", r, b, "f", "s", b, "nullbuffer"},
        {"exportgiven", r, "f", b, b, "nullbuffer"},
        {"dump", r, "-"},
        {"kernelcheck", "-", "/tmp/"},
    };
    const Lines out = Run(scenario);
    size_t results = 0;
    for (const auto& l : out) {
        const size_t eq = l.find('=');
        if (eq == std::string::npos || l.rfind("Register", 0) == 0 || l.rfind("init", 0) == 0 ||
            l.rfind("uninit", 0) == 0 || l.rfind("CB ", 0) == 0)
            continue;
        ++results;
        EXPECT_EQ('0', l[eq + 1]) << l;
    }
    EXPECT_EQ(scenario.size(), results);
    EXPECT_EQ(scenario.size(), static_cast<size_t>(LogCount(" is null.")));
    EXPECT_FALSE(drtest::Exists(scratch.File("argv")));
}

// The preparation check looks for the earlier preparation in the directory
// part of the work path; "" and a bare file name have the same, empty,
// directory part: the host's working directory, which stays as it was.
TEST_F(CommandExportsTest, KernelCheckOfAWorkPathWithoutDirectoryLooksInTheWorkingDirectory)
{
    const std::string current = GeomKernelPrepUtils::kCurrentKernelVersion;
    const std::string header = "FactoryHeader {\n    GeometryKernel=\"Solids\"\n    KernelVersion=\"24.2\"\n}\n";
    const std::string other = scratch.File("other");
    ASSERT_EQ(0, mkdir(other.c_str(), 0700));
    for (const char* name : {"prepared.tvex", "fresh.tvex"})
        std::ofstream(scratch.File(name)) << header;
    // The host runs in the scratch folder: the earlier preparation of
    // prepared.tvex is recorded there.
    std::ofstream(scratch.File("prepared.tvex.geomprep")) << current << "\n";
    const std::string prepared = scratch.File("prepared.tvex"), fresh = scratch.File("fresh.tvex");
    const Lines out = Run({{"kernelcheck", prepared, ""},
                           {"kernelcheck", prepared, "k.log"},
                           {"kernelcheck", prepared, scratch.File("k.log")},
                           {"kernelcheck", prepared, other + "/k.log"},
                           {"kernelcheck", fresh, ""},
                           {"kernelcheck", fresh, "k.log"}});
    EXPECT_EQ((Lines{"0", "0", "0", "1", "1", "1"}), Results(out, "kernelcheck"));
}
