// The project exports across three processes: the test host drives the
// bridge it dlopen()ed, the bridge starts and drives the test desktop.
#include <sys/stat.h>

#include <set>

#include "DesktopTestFiles.h"
#include "ProjectExportsFixture.h"
#include "QBSystemRecords.h"
#include "RecordLogForm.h"
#include "XmlCheck.h"

using namespace drtest;

namespace {

// The desktop's argument vector after its program and "-qbdatainteg" and
// the quoted parameters file.
Lines OptionsOf(const Lines& argv)
{
    // Drops the first three entries, so a vector of three or fewer gives an empty list and the
    // plain case compares equal to {}. For example, the program, "-qbdatainteg", the file, "-ng",
    // "-monitor" gives {"-ng", "-monitor"}.
    return argv.size() > 3 ? Lines(argv.begin() + 3, argv.end()) : Lines();
}

// The core library's process start hands an entry enclosed in double quotes
// on without them.
bool IsFilePath(const std::string& text)
{
    // Needs at least two characters, a leading slash and no trailing double quote. So "/tmp/p"
    // passes, "/tmp/p\"" fails because a quote was left on, and "/" alone fails on its length.
    return text.size() > 1 && text.front() == '/' && text.back() != '"';
}

}  // namespace

// Each case sets the four flags on a fresh launch definition. The argument vector tail must then
// equal the expected options. The atEnd hook takes its snapshot of pid, liveness and lock file
// inside Run, and the assertions read only that snapshot.
TEST_F(ProjectExportsTest, LaunchStartsTheDesktopWithTheRecordsOptionsAndKeepsItRunning)
{
    // The four flags map one to one onto the setters below; options is the exact tail expected
    // after the parameters file.
    struct Case {
        const char* name;
        bool isNg, isIconic, insertItem, opv;
        Lines options;
    };
    // The opv case keeps "/opv/install dir" as one argument despite its space. Both opv paths are
    // the values fed through the two "answer" lines of the scenario.
    const Case cases[] = {
        {"plain", false, false, false, false, {}},
        {"ng", true, false, false, false, {"-ng", "-monitor"}},
        {"ng iconic insert", true, true, true, false, {"-ng", "-monitor", "-enablenginsertitem", "-iconic"}},
        {"opv", false, false, false, true,
         {"-opv", "-opvInstallPath", "/opv/install dir", "-opvRegistryPath", "/opv/registry"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Removes the trace file left by the previous case so nothing carries over between cases.
        unlink((dir / "trace").c_str());
        LaunchSystemInDesktopCmdDef def = LaunchDef(project);
        def.SetIsNg(c.isNg);
        def.SetIsIconic(c.isIconic);
        def.SetEnableNgInsertItem(c.insertItem);
        def.SetIsInOPV(c.opv);
        int pid = -1;
        bool running = false, locked = false;
        // Captures by reference. pid starts at -1 and the flags at false, so a hook that never
        // runs makes the running and lock checks fail.
        atEnd = [&] {
            pid = DesktopPid();
            running = Alive(pid);
            locked = Exists(project + ".lock");
        };
        // The answers are given in every case, but only the opv record consults them. That is why
        // the slot 5 table 1 count below is 2 for opv and 0 otherwise.
        const Lines out = Run({"answer\tELECTRONICS_IN_OPV_INSTALL_DIR\t/opv/install dir",
                               "answer\tELECTRONICS_IN_OPV_REGISTRY_DIR\t/opv/registry",
                               "launchsystem\t" + Record("launch", def)});
        EXPECT_TRUE(Has(out, "LaunchSystemInDesktop=1"));
        const Lines argv = DesktopArgv();
        // Guards the three index reads below; a shorter vector stops the case here.
        ASSERT_GE(argv.size(), 3u);
        EXPECT_EQ(kcrt::BinDir() + "dr_test_desktop", argv[0]);
        EXPECT_EQ("-qbdatainteg", argv[1]);
        EXPECT_TRUE(IsFilePath(argv[2])) << argv[2];
        EXPECT_EQ(c.options, OptionsOf(argv));
        EXPECT_TRUE(running);
        EXPECT_TRUE(locked) << "the desktop's lock file";
        // Counted after the run: every UI lock hold the launch took must have been given back.
        EXPECT_EQ(0, LockCount()) << "the launch gives back every UI lock hold";
        // The opv table is asked only for an opv record, the first never.
        EXPECT_EQ(c.opv ? 2u : 0u, kclaunch::CountPrefix(out, "CB slot=5 table=1"));
        EXPECT_EQ(0u, kclaunch::CountPrefix(out, "CB slot=5 table=0"));

        // Both host-side objects reached the desktop, then the definition.
        const Lines proxies = Requests(1, 7);
        ASSERT_EQ(1u, proxies.size());
        io::CBlock request;
        ASSERT_TRUE(request.Unpack(proxies[0]));
        for (int position = 0; position < 2; ++position) {
            const io::CBlock* arg = request.FindBlock(AString::Formatted("%d", position));
            const io::CBlock* marshall = arg ? arg->FindBlock("Marshall") : nullptr;
            ASSERT_NE(nullptr, marshall) << position;
            EXPECT_EQ("QbProxyForDeskrelayStubFactory3", marshall->GetText("FactoryIntID"));
            EXPECT_EQ(position + 1, marshall->GetInt("InterfaceID", -1));
        }
        const Lines definitions = Requests(1, 14);
        ASSERT_EQ(1u, definitions.size());
        // The same CBlock is unpacked again, now from the single definition request; field "0"
        // carries the packed definition text.
        ASSERT_TRUE(request.Unpack(definitions[0]));
        LaunchSystemInDesktopCmdDef received;
        EXPECT_TRUE(received.Unpack(request.GetText("0")));
        // Only the project path and the ng flag are checked on the received definition.
        EXPECT_EQ(project, received.GetQBSystemLocInfo().GetDesktopProjectFullPath());
        EXPECT_EQ(c.isNg, received.GetIsNg());
        EXPECT_TRUE(Messages(out, 0).empty());
        // The desktop, checked alive in the snapshot, must be gone within 10 seconds once the run
        // ends.
        EXPECT_TRUE(kclaunch::WaitGone(pid, 10000)) << "the desktop stops when told";
    }
}

// Every case runs two launches of the same project and then an open. DR_DESKTOP_EXCLUSIVITY
// decides whether the running desktop admits the later calls. Only "0" admits them; "1", "2" and
// "fail" refuse them.
TEST_F(ProjectExportsTest, ASecondLaunchAttachesOrIsRefusedByTheDesktopsExclusivity)
{
    struct Case {
        const char* exclusivity;
        bool admitted;
    };
    // Case is copied by value from the braced list; it holds only a pointer and a bool.
    for (const Case c : {Case{"0", true}, Case{"1", false}, Case{"2", false}, Case{"fail", false}}) {
        SCOPED_TRACE(c.exclusivity);
        unlink((dir / "trace").c_str());
        // One packed launch record serves both launch lines, so both target the same project.
        const std::string launch = Launch(project);
        const std::string open = Record(
            "open", LaunchDesktopCmdDefinition(kcrt::BinDir() + "dr_test_desktop", project, false, false));
        const Lines out = Run({"launchsystem\t" + launch, "launchsystem\t" + launch, "openproject\t" + open + "\t0"},
                              {"DR_DESKTOP_EXCLUSIVITY=" + std::string(c.exclusivity)});
        // Admitted: both launches and the open succeed, and each later call brings the window
        // forward twice in all. Refused: only the first launch succeeds and nothing is brought
        // forward. In both, the single desktop gets exactly one definition.
        EXPECT_EQ(c.admitted ? 2u : 1u, kclaunch::CountLines(out, "LaunchSystemInDesktop=1"));
        EXPECT_EQ(c.admitted ? 1u : 0u, kclaunch::CountLines(out, "OpenProjectInDesktop=1"));
        EXPECT_EQ(c.admitted ? 2u : 0u, Requests(1, 15).size()) << "windows brought forward";
        EXPECT_EQ(1u, Requests(1, 14).size()) << "one desktop, one definition";
        const Lines messages = Messages(out, 0);
        if (c.admitted) {
            EXPECT_TRUE(messages.empty());
        } else {
            // Both the second launch and the open queue the same text, which carries the
            // LaunchSystemInDesktop() prefix even for the open.
            EXPECT_EQ(Lines(2, "LaunchSystemInDesktop(): No access to running desktop"), messages);
            EXPECT_TRUE(Has(out, "LaunchSystemInDesktop=0"));
            EXPECT_TRUE(Has(out, "OpenProjectInDesktop=0"));
        }
    }
}

// One desktop serves a chain of project exports. Checks cover each export's result line, the saved
// states in the trace, the UI lock count around the save permission, the system list XML and the
// sync and interrupt requests.
TEST_F(ProjectExportsTest, ProjectOperationsReachTheDesktop)
{
    const std::string renamed = dir / "b.tvex";
    QBSystemList list;
    // "Alpha & co" puts an ampersand through XML writing. The XML checks below expect Alpha as the
    // first child and Beta's Q3D type as the second.
    list.GetDesigns()["Beta"] = "Q3D";
    list.GetDesigns()["Alpha & co"] = "HFSS";
    std::ofstream(dir / "list.packed") << list.Pack(std::ios::scientific, 16);
    // The behaviour line for the pair 1 19 points at the packed list. The GetQBSystemList result
    // and the list.xml checks depend on it.
    std::ofstream(dir / "behaviour") << "1 19 out=0:file:" << dir / "list.packed" << "\n";
    QBSystemsInfo systems;
    systems.GetSystems().emplace_back("Display", "Sys1", project, "HFSS", nullptr, nullptr);
    const LaunchDesktopCmdDefinition listDef(kcrt::BinDir() + "dr_test_desktop", project, false, false);
    // Stays at -1 if the "permitted" hook never fires, which fails the check against 1.
    int locksAfterPermission = -1;
    // DR_DESKTOP_UNSAVED=1 makes the unsaved query answer true. The "permitted" hook fires at the
    // waitfile step, after isoktosave and before saveas, so it sees the hold that the permission
    // keeps.
    const Lines out = Run(
        {"launchsystem\t" + Launch(project), "save\t" + Loc(project), "localsave\t" + project,
         "unsaved\t" + Loc(project), "systemlist\t" + dir / "list.xml" + "\t" + Record("listdef", listDef),
         "sync\t" + project + "\t" + Record("systems", systems), "interrupt\t" + Loc(project),
         "abort\t" + Loc(project), "isoktosave\t" + Loc(project), "waitfile\t" + dir / "permitted",
         "saveas\t" + Loc(project) + "\t" + renamed + "\t1", "close\t" + Loc(renamed)},
        {"DR_DESKTOP_UNSAVED=1"}, {{"permitted", [&] { locksAfterPermission = LockCount(); }}});
    // Each export must report 1, and the queries must report the expected value as well.
    for (const char* line :
         {"SaveDesktopProject=1", "LocalSaveDesktopProject=1", "DoesDesktopProjectContainsUnsavedChanges=1 unsaved=true",
          "GetQBSystemList=1", "SynchronizeDesktopToQuobel=1", "InterruptSimulation=1", "AbortSimulation=1",
          "IsOKToSaveDesktopProject=1 ok=true", "SaveAsDesktopProject=1", "CloseDesktopProject=1 status=true"})
        EXPECT_TRUE(Has(out, line)) << line;
    EXPECT_TRUE(Messages(out, 0).empty());

    // Exactly two saved states are traced under the original project path.
    EXPECT_EQ(2u, kclaunch::CountLines(Trace(), "state\tsaved\t" + project));
    EXPECT_EQ(1u, locksAfterPermission) << "the permission keeps one hold";
    EXPECT_EQ(0, LockCount()) << "save as gave the extra hold back";
    // No unlock attempt may find the count already at zero.
    EXPECT_EQ(0u, kclaunch::CountLines(Trace(), "error\tunlock at 0"));
    EXPECT_TRUE(Exists(renamed));

    // The system list as an independent XML reader sees it.
    const XmlParse xml = ParseXml(Read(dir / "list.xml"));
    ASSERT_TRUE(xml.ok) << xml.error;
    ASSERT_EQ(2u, xml.root.children.size());
    EXPECT_EQ("Alpha & co", xml.root.children[0].Child("DesignName")->text);
    EXPECT_EQ("Q3D", xml.root.children[1].Child("DesignType")->text);

    // One sync request is expected; its field "0" holds the packed systems record.
    const Lines sync = Requests(1, 23);
    ASSERT_EQ(1u, sync.size());
    io::CBlock request;
    ASSERT_TRUE(request.Unpack(sync[0]));
    QBSystemsInfo received;
    ASSERT_TRUE(received.Unpack(request.GetText("0")));
    ASSERT_EQ(1u, received.GetSystems().size());
    EXPECT_EQ("Sys1", received.GetSystems()[0].GetSystemID());

    // Interrupt and abort: two requests that a desktop tells apart, both
    // still carrying the location.
    const Lines interrupts = Requests(1, 11);
    ASSERT_EQ(2u, interrupts.size());
    // Index 0 is the interrupt and index 1 the abort. A missing Abort field reads as false, so the
    // interrupt may leave it out.
    for (size_t i = 0; i < 2; ++i) {
        ASSERT_TRUE(request.Unpack(interrupts[i]));
        io::CBlock block;
        ASSERT_TRUE(block.Unpack(request.GetText("0")));
        EXPECT_EQ("Sys1", block.GetText("QBSystemID"));
        EXPECT_EQ(i == 1, block.GetBool("Abort", false)) << i;
    }
    // The final close must have ended the desktop within 5 seconds.
    EXPECT_TRUE(kclaunch::WaitGone(desktopPids.front(), 5000));
}

TEST_F(ProjectExportsTest, CloseEndsTheDesktopAndItsFilesGo)
{
    const Lines out = Run({"launchsystem\t" + Launch(project), "close\t" + Loc(project)});
    EXPECT_TRUE(Has(out, "CloseDesktopProject=1 status=true"));
    EXPECT_TRUE(Messages(out, 0).empty());
    EXPECT_TRUE(kclaunch::WaitGone(desktopPids.front(), 5000));
    // Closing removes both the lock file and the auto file. The project keeps the text it started
    // with.
    EXPECT_FALSE(Exists(project + ".lock"));
    EXPECT_FALSE(Exists(project + ".auto"));
    EXPECT_EQ("original\n", Read(project)) << "closing does not save";
}

// DR_DESKTOP_NOT_OK=CloseProject makes the desktop refuse. The export still returns 1 but reports
// status false, queues one message, and the snapshot shows the desktop alive and locked.
TEST_F(ProjectExportsTest, ACloseTheDesktopRefusesLeavesItOpenWithOneMessage)
{
    bool running = false, locked = false;
    atEnd = [&] {
        running = Alive(DesktopPid());
        locked = Exists(project + ".lock");
    };
    const Lines out =
        Run({"launchsystem\t" + Launch(project), "close\t" + Loc(project)}, {"DR_DESKTOP_NOT_OK=CloseProject"});
    EXPECT_TRUE(Has(out, "CloseDesktopProject=1 status=false"));
    const Lines messages = Messages(out, 0);
    ASSERT_EQ(1u, messages.size());
    EXPECT_NE(std::string::npos, messages[0].find("refused to close")) << messages[0];
    EXPECT_TRUE(running);
    EXPECT_TRUE(locked);
}

// Every call here runs with no desktop launched. The two closes, one plain and one with the opv
// flag on the location, both report status false and log the not-open line once each.
TEST_F(ProjectExportsTest, WithoutADesktopPermissionAndCloseStartNothing)
{
    const Lines out = Run({"isoktosave\t" + Loc(project), "close\t" + Loc(project), "close\t" + Loc(project, true),
                           "issystemlaunched\t" + Loc(project)});
    EXPECT_TRUE(Has(out, "IsOKToSaveDesktopProject=1 ok=false"));
    EXPECT_EQ(2u, kclaunch::CountLines(out, "CloseDesktopProject=1 status=false"));
    EXPECT_TRUE(Has(out, "IsSystemLaunched=1 launched=false"));
    EXPECT_FALSE(Exists(dir / "argv")) << "no desktop was started";
    EXPECT_EQ(2u, LogCount("Return from CloseDesktopProject. Desktop is NOT open."));
    // The opv close keeps its own calling context: no switch back to addin.
    EXPECT_EQ(1u, LogCount("SetCallingContext inconsistent. new callingContext opv"));
    EXPECT_EQ(1u, LogCount("SetCallingContext inconsistent. new callingContext addin"));
}

// The same refused close, made with the opv flag, sends its one message to table 1 and leaves
// table 0 empty.
TEST_F(ProjectExportsTest, AnOpvCloseSendsItsMessagesToTheOpvTable)
{
    const Lines out = Run({"launchsystem\t" + Launch(project), "close\t" + Loc(project, true)},
                          {"DR_DESKTOP_NOT_OK=CloseProject"});
    EXPECT_TRUE(Has(out, "CloseDesktopProject=1 status=false"));
    EXPECT_EQ(1u, Messages(out, 1).size());
    EXPECT_TRUE(Messages(out, 0).empty());
}

// The setup record crosses as field "0" of one request. The desktop then saves once and receives
// one end request, which stops it and removes its lock.
TEST_F(ProjectExportsTest, SetupDeliversTheBlockSavesAndEndsTheDesktop)
{
    SetupDesktopProjectInQBEnvCmdDef def;
    def.SetDesktopProjectFullPath(project);
    def.SetDesignNameToSystemID({{"Design1", "Sys1"}});
    const Lines out = Run({"launchsystem\t" + Launch(project), "setup\t" + Record("setup", def)});
    EXPECT_TRUE(Has(out, "SetupDesktopProjectInQBEnv=1"));
    EXPECT_TRUE(Messages(out, 0).empty());
    const Lines setups = Requests(1, 20);
    ASSERT_EQ(1u, setups.size());
    io::CBlock request;
    ASSERT_TRUE(request.Unpack(setups[0]));
    SetupDesktopProjectInQBEnvCmdDef received;
    ASSERT_TRUE(received.Unpack(request.GetText("0")));
    EXPECT_EQ("Sys1", received.GetDesignNameToSystemID().at("Design1"));
    EXPECT_EQ(1u, kclaunch::CountLines(Trace(), "state\tsaved\t" + project));
    EXPECT_EQ(1u, kclaunch::CountLines(Trace(), "state\tend"));
    EXPECT_TRUE(kclaunch::WaitGone(desktopPids.front(), 5000));
    EXPECT_FALSE(Exists(project + ".lock"));
}

// No case may reach the end request, and the project text stays unchanged. The desktop's liveness
// and lock match whether the case launched one.
TEST_F(ProjectExportsTest, SetupThatFailsKeepsTheDesktopAndItsWork)
{
    SetupDesktopProjectInQBEnvCmdDef def;
    def.SetDesktopProjectFullPath(project);
    struct Case {
        const char* name;
        std::vector<AString> env;
        const char* behaviour;
        bool launch;
    };
    // "set-up refused" answers the same pair 1 20 that carried the setup request in the test
    // above. "save refused" lets the setup through and fails the save that follows.
    const Case cases[] = {
        {"no desktop", {}, "", false},
        {"set-up refused", {}, "1 20 result=3\n", true},
        {"save refused", {"DR_DESKTOP_SAVE_FAIL=1"}, "", true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        unlink((dir / "trace").c_str());
        // Removed so a case that starts no desktop cannot see the pid of the one before.
        unlink((dir / "argv.pid").c_str());
        std::ofstream(dir / "behaviour") << c.behaviour;
        bool running = false, locked = false;
        atEnd = [&] {
            running = Alive(DesktopPid());
            locked = Exists(project + ".lock");
        };
        Lines scenario = {"setup\t" + Record("setup", def)};
        // The launch goes first so the setup finds a desktop; "no desktop" runs the setup alone.
        if (c.launch)
            scenario.insert(scenario.begin(), "launchsystem\t" + Launch(project));
        const Lines out = Run(scenario, c.env);
        EXPECT_TRUE(Has(out, "SetupDesktopProjectInQBEnv=0"));
        EXPECT_EQ(1u, Messages(out, 0).size());
        EXPECT_EQ(0u, kclaunch::CountLines(Trace(), "state\tend")) << "no end request";
        EXPECT_EQ(c.launch, running);
        EXPECT_EQ(c.launch, locked);
        EXPECT_EQ("original\n", Read(project));
    }
}

// Every launch failure must return 0 and queue exactly one message, on table 0 only, starting with
// the case's prefix. The desktop that was started must be ended, the lock must go, and the project
// and foreign.txt must stay as they were.
TEST_F(ProjectExportsTest, EachFailureQueuesOneMessageAndLeavesNoDesktop)
{
    struct Case {
        const char* name;
        std::vector<AString> env;
        const char* behaviour;
        std::string message;  // a prefix of the one message
    };
    // DESKRELAY_PARAMS_WAIT_SECONDS=2 shortens the wait for the parameters file so the case fits
    // the time bound below. The two refusals use the pairs whose requests the first launch test
    // counts: 1 7 for the host objects and 1 14 for the definition.
    const Case cases[] = {
        {"no parameters file", {"DR_DESKTOP_MODE=noparams", "DESKRELAY_PARAMS_WAIT_SECONDS=2"}, "",
         "Cannot find connection parameter file. Check log file: a.log"},
        {"exit before writing", {"DR_DESKTOP_MODE=exit"}, "",
         "Cannot find connection parameter file. Check log file: a.log"},
        {"unreadable file", {"DR_DESKTOP_MODE=garbled"}, "",
         "Unable to read desktop connection parameters from file. Desktop killed. Check log file: a.log"},
        {"wrong pid", {"DR_DESKTOP_MODE=wrongpid"}, "", "Can not access desktop"},
        {"dead stub port", {"DR_DESKTOP_MODE=deadport"}, "", "Can not access desktop"},
        {"host objects refused", {}, "1 7 result=1\n", "Unable to connect to desktop after launch: "},
        {"definition refused", {}, "1 14 result=1\n",
         "Unable to connect to desktop after launch: Data Integration failed. Desktop killed. "},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        unlink((dir / "argv.pid").c_str());
        std::ofstream(dir / "behaviour") << c.behaviour;
        const auto started = std::chrono::steady_clock::now();
        const Lines out = Run({"launchsystem\t" + Launch(project)}, c.env);
        const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
        EXPECT_TRUE(Has(out, "LaunchSystemInDesktop=0"));
        const Lines messages = Messages(out, 0);
        ASSERT_EQ(1u, messages.size());
        // rfind(prefix, 0) is 0 only when the message starts with the prefix.
        EXPECT_EQ(0u, messages[0].rfind(c.message, 0)) << messages[0];
        EXPECT_TRUE(Messages(out, 1).empty());
        const int pid = DesktopPid();
        // A positive pid in every case: the failure comes after a desktop was started, and
        // WaitGone then proves it was ended.
        EXPECT_GT(pid, 0);
        EXPECT_TRUE(kclaunch::WaitGone(pid, 2000)) << "the desktop launched was ended";
        EXPECT_FALSE(Exists(project + ".lock"));
        EXPECT_EQ("original\n", Read(project));
        EXPECT_EQ("not the bridge's\n", Read(dir / "foreign.txt"));
        // Wall-clock bound over the whole Run, waits included.
        EXPECT_LT(seconds, 40.0);
    }
}

TEST_F(ProjectExportsTest, ADesktopThatDiesOrIgnoresTheEndIsReportedAndGone)
{
    {
        SCOPED_TRACE("dies in a save");
        // The desktop exits when it gets the pair 1 9 during the save. The before and after hooks
        // bracket the save, so the one-second bound shows the death was noticed without waiting
        // out a timeout.
        std::ofstream(dir / "behaviour") << "1 9 exit\n";
        std::chrono::steady_clock::time_point before, after;
        const Lines out = Run({"launchsystem\t" + Launch(project), "waitfile\t" + dir / "before",
                               "save\t" + Loc(project), "waitfile\t" + dir / "after"},
                              {}, {{"before", [&] { before = std::chrono::steady_clock::now(); }},
                                   {"after", [&] { after = std::chrono::steady_clock::now(); }}});
        EXPECT_TRUE(Has(out, "SaveDesktopProject=0"));
        EXPECT_EQ(1u, Messages(out, 0).size());
        EXPECT_LT(std::chrono::duration<double>(after - before).count(), 1.0);
    }
    {
        SCOPED_TRACE("ignores the end request");
        // Clears the first block's exit behaviour before the second run.
        std::ofstream(dir / "behaviour") << "";
        unlink((dir / "argv.pid").c_str());
        const Lines out = Run({"launchsystem\t" + Launch(project), "close\t" + Loc(project)},
                              {"DR_DESKTOP_IGNORE_END=1", "DESKRELAY_EXIT_WAIT_SECONDS=2"});
        EXPECT_TRUE(Has(out, "CloseDesktopProject=0 status=false"));
        EXPECT_EQ(Lines{"Desktop is not responding. Desktop is killed."}, Messages(out, 0));
        EXPECT_TRUE(kclaunch::WaitGone(DesktopPid(), 2000));
        EXPECT_FALSE(Exists(project + ".lock"));
        EXPECT_FALSE(Exists(project + ".auto"));
    }
}

// Each command gets four bad records: "-", an empty file, a truncated file and a packed record of
// the wrong class. Extra path fields are appended to fill out its argument count. Every line must
// log its command's unpack line, return 0 and start no desktop.
TEST_F(ProjectExportsTest, EmptyGarbledOrNullRecordsAreRefusedWithTheirLine)
{
    struct Case {
        const char* command;
        const char* unpackLine;
        int extraFields;  // fields after the record
    };
    const Case cases[] = {
        {"launchdesktop", "Return from LaunchDesktop. Error unpack LaunchDesktopCmdDefinition.", 0},
        {"launchsystem", "Return from LaunchSystemInDesktop. Error unpack LaunchSystemInDesktopCmdDef.", 0},
        {"openproject", "Returning from OpenProjectInDesktop(). Error unpacking LaunchDesktopCmdDefinition.", 1},
        {"issystemlaunched", "Return from IsSystemLaunched. Error unpack QBSystemLocInfo.", 0},
        {"save", "Return from SaveDesktopProject. Error unpack QBSystemLocInfo.", 0},
        {"saveas", "Return from SaveAsDesktopProject. Error unpack QBSystemLocInfo.", 2},
        {"isoktosave", "Return from IsSystemLaunched. Error unpack QBSystemLocInfo.", 0},
        {"saveerror", "Return from SaveDesktopProjectError. Error unpack QBSystemLocInfo.", 0},
        {"close", "Return from CloseDesktopProject. Error unpack QBSystemLocInfo.", 0},
        {"unsaved", "Return from DoesDesktopProjectContainsUnsavedChanges. Error unpack QBSystemLocInfo.", 0},
        {"interrupt", "Return from InterruptSimulation. Error unpack QBSystemLocInfo.", 0},
        {"abort", "Return from AbortSimulation. Error unpack QBSystemLocInfo.", 0},
        {"setup", "Return from SetupDesktopProjectInQBEnv. Error unpack SetupDesktopProjectInQBEnvCmdDef.", 0},
    };
    std::ofstream(dir / "empty") << "";
    std::ofstream(dir / "garbled") << "QBSystemLocInfo{DesktopProjectFullPath=";
    const std::string wrongRecord = Record("other", QBSystemDisplayInfo("a", "b"));
    Lines scenario;
    for (const Case& c : cases)
        for (const std::string& record : {std::string("-"), "@" + dir / "empty", "@" + dir / "garbled", wrongRecord}) {
            std::string line = std::string(c.command) + "\t" + record;
            for (int i = 0; i < c.extraFields; ++i)
                line += "\t" + dir / "x.tvex";
            scenario.push_back(line);
        }
    // The two exports whose record is their second argument.
    for (const std::string& record : {std::string("-"), "@" + dir / "garbled"}) {
        scenario.push_back("systemlist\t" + dir / "list.xml" + "\t" + record);
        scenario.push_back("sync\t" + project + "\t" + record);
    }
    const Lines out = Run(scenario);
    // Summed per line because issystemlaunched and isoktosave log the same text, which therefore
    // expects 8 while every other line expects 4.
    std::map<std::string, size_t> expectedLines;
    for (const Case& c : cases)
        expectedLines[c.unpackLine] += 4;
    for (const auto& e : expectedLines)
        EXPECT_EQ(e.second, LogCount(e.first)) << e.first;
    EXPECT_EQ(2u, LogCount("Return from GetQBSystemList. Error unpack LaunchDesktopCmdDefinition."));
    EXPECT_EQ(2u, LogCount("Return from SynchronizeDesktopToQuobel. Error unpack SynchronizeDesktopToQuobel."));
    // Every call gives 0, SaveDesktopProjectError included.
    const std::set<std::string> exports = {
        "LaunchDesktop", "LaunchSystemInDesktop", "OpenProjectInDesktop", "IsSystemLaunched",
        "SaveDesktopProject", "SaveAsDesktopProject", "IsOKToSaveDesktopProject", "SaveDesktopProjectError",
        "CloseDesktopProject", "DoesDesktopProjectContainsUnsavedChanges", "InterruptSimulation",
        "AbortSimulation", "SetupDesktopProjectInQBEnv", "GetQBSystemList", "SynchronizeDesktopToQuobel"};
    // A line counts when the text before its first '=' is one of the exports and the text from it
    // starts with "=0". Any other export result is counted as other. The 56 scenario lines must
    // give 56 zeros.
    size_t zeros = 0, others = 0;
    for (const std::string& l : out) {
        const size_t eq = l.find('=');
        if (eq == std::string::npos || !exports.count(l.substr(0, eq)))
            continue;
        (l.compare(eq, 2, "=0") == 0 ? zeros : others) += 1;
    }
    EXPECT_EQ(scenario.size(), zeros);
    EXPECT_EQ(0u, others);
    EXPECT_FALSE(Exists(dir / "argv")) << "no desktop was started";
    // The systemlist output file is never created when its record fails.
    EXPECT_FALSE(Exists(dir / "list.xml"));
}

// Two spawned host threads each launch their own project and meet at a two-party barrier, so both
// desktops are up before either saves. Each save as targets a missing directory, and its failure
// message must come back under its own thread's tag.
TEST_F(ProjectExportsTest, TwoHostThreadsDriveTwoProjectsWithTheirOwnMessages)
{
    const std::string second = dir / "second.tvex";
    std::ofstream(second) << "second\n";
    WriteLines(dir / "thread-a", {"launchsystem\t" + Launch(project), "barrier\t2",
                                  "saveas\t" + Loc(project) + "\t" + dir / "missing-a/x.tvex" + "\t0",
                                  "close\t" + Loc(project)});
    WriteLines(dir / "thread-b", {"launchsystem\t" + Launch(second), "barrier\t2",
                                  "saveas\t" + Loc(second) + "\t" + dir / "missing-b/x.tvex" + "\t0",
                                  "close\t" + Loc(second)});
    const Lines out = Run({"spawn\ta\t" + dir / "thread-a", "spawn\tb\t" + dir / "thread-b", "join"});
    EXPECT_EQ(2u, kclaunch::CountLines(out, "CloseDesktopProject=1 status=true"));
    EXPECT_EQ(Lines{"Failed to save project to " + dir / "missing-a/x.tvex"}, Messages(out, 0, "a"));
    EXPECT_EQ(Lines{"Failed to save project to " + dir / "missing-b/x.tvex"}, Messages(out, 0, "b"));
    // One definition request for each of the two desktops.
    EXPECT_EQ(2u, Requests(1, 14).size()) << "one desktop for each project";
    EXPECT_FALSE(Exists(project + ".lock"));
    EXPECT_FALSE(Exists(second + ".lock"));
}

// The ASSERT_GT proves that debug mode 8 logged parameters at all. That makes the zero count of
// the secret meaningful, while the masked text shows where it went.
TEST_F(ProjectExportsTest, TheAuthenticationTextReachesTheDesktopButNotTheLog)
{
    const std::string secret = "s3cr3t-Auth-Value";
    LaunchSystemInDesktopCmdDef def = LaunchDef(project);
    def.SetAuthKey(secret);
    const Lines out = Run({"launchsystem\t" + Record("launch", def)}, {"KESTRO_DEBUG_MODE=8"});
    EXPECT_TRUE(Has(out, "LaunchSystemInDesktop=1"));
    const Lines definitions = Requests(1, 14);
    ASSERT_EQ(1u, definitions.size());
    // The definition request carries the key as given.
    EXPECT_NE(std::string::npos, definitions[0].find(secret)) << "sent unchanged";
    ASSERT_GT(LogCount("Parameter1 = "), 0u);
    EXPECT_GT(LogCount(deskrelay::kMaskedAuthKey), 0u);
    EXPECT_EQ(0u, LogCount(secret));
}

// A configuration file with a Default:CommDetails block is written next to the bridge. The host
// answers TEMP_DIR, and exactly one TEMP_DIR query from the main thread is expected. The
// parameters file passed to the desktop must sit under that directory and be gone afterwards.
TEST_F(ProjectExportsTest, ABridgeThatRunsTheRuntimeAsksTheHostForTheTemporaryDirectory)
{
    const std::string temp = dir / "host-temp";
    // Owner-only directory; FilesIn below must find it empty after the launch.
    mkdir(temp.c_str(), 0700);
    io::CBlock all, defaults("Default:CommDetails"), cd("CommDetails");
    cd.AddInt("TransportType", 1);
    cd.AddText("IPAddress", "127.0.0.1");
    defaults.AddBlock(cd);
    all.AddBlock(defaults);
    std::ofstream(dir / "DeskrelayLib.cfg") << io::CBlock::WriteTextSequence(all);
    const Lines out = Run({"answer\tTEMP_DIR\t" + temp, "launchsystem\t" + Launch(project)}, {}, {}, false);
    EXPECT_TRUE(Has(out, "LaunchSystemInDesktop=1"));
    EXPECT_EQ(1u, kclaunch::CountPrefix(out, "CB slot=5 table=0 thread=main args=TEMP_DIR|answered"));
    const Lines argv = DesktopArgv();
    ASSERT_GE(argv.size(), 3u);
    // rfind(prefix, 0) is 0 only when the parameters path starts with the host directory and a
    // slash.
    EXPECT_EQ(0u, argv[2].rfind(temp + "/", 0)) << argv[2];
    EXPECT_EQ(0u, FilesIn(temp)) << "the parameters file is gone after the launch";
}
