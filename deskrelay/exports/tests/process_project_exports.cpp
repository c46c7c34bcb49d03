// The project exports across three processes: the test host drives the
// bridge it dlopen()ed, the bridge starts and drives the test desktop.
#include <sys/stat.h>

#include <set>

#include "DesignExplorationCmdDefinitions.h"
#include "DesktopTestFiles.h"
#include "ProjectExportsFixture.h"
#include "QBVariableInfo.h"
#include "QBSystemRecords.h"
#include "RecordLogForm.h"
#include "XmlCheck.h"

using namespace drtest;

namespace {

// The desktop's argument vector after its program and "-qbdatainteg" and
// the quoted parameters file.
Lines OptionsOf(const Lines& argv)
{
    // Drops the first three entries and keeps the rest in order, so {program, "-qbdatainteg",
    // file, "-ng", "-monitor"} gives {"-ng", "-monitor"}; a vector of three entries or fewer gives
    // an empty list, which is what the plain case expects.
    return argv.size() > 3 ? Lines(argv.begin() + 3, argv.end()) : Lines();
}

// The core library's process start hands an entry enclosed in double quotes
// on without them.
bool IsFilePath(const std::string& text)
{
    // Needs an absolute path longer than "/" alone, with no trailing quote left over; a quoted
    // "/tmp/p" passed on unchanged would fail because its last character is a quote.
    return text.size() > 1 && text.front() == '/' && text.back() != '"';
}

}  // namespace

// Runs one launch for each combination of record flags, then checks the desktop's command line,
// its running state and lock file, the UI lock count, the opv lookups and the two requests the
// launch sent.
TEST_F(ProjectExportsTest, LaunchStartsTheDesktopWithTheRecordsOptionsAndKeepsItRunning)
{
    struct Case {
        const char* name;
        bool isNg, isIconic, insertItem, opv;
        Lines options;
    };
    // Each case's options are the exact arguments expected after the parameters file, in order;
    // the opv case also depends on the two answers given to the host callbacks in the scenario
    // below.
    const Case cases[] = {
        {"plain", false, false, false, false, {}},
        {"ng", true, false, false, false, {"-ng", "-monitor"}},
        {"ng iconic insert", true, true, true, false, {"-ng", "-monitor", "-enablenginsertitem", "-iconic"}},
        {"opv", false, false, false, true,
         {"-opv", "-opvInstallPath", "/opv/install dir", "-opvRegistryPath", "/opv/registry"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Removes the previous case's trace file so that Requests, Trace and LockCount here read
        // only this case's run.
        unlink((dir / "trace").c_str());
        LaunchSystemInDesktopCmdDef def = LaunchDef(project);
        def.SetIsNg(c.isNg);
        def.SetIsIconic(c.isIconic);
        def.SetEnableNgInsertItem(c.insertItem);
        def.SetIsInOPV(c.opv);
        int pid = -1;
        bool running = false, locked = false;
        // Samples the desktop's pid, liveness and lock file from inside the run, because the later
        // WaitGone check expects the desktop to stop once the run ends.
        atEnd = [&] {
            pid = DesktopPid();
            running = Alive(pid);
            locked = Exists(project + ".lock");
        };
        // The two answer lines reply to the host callbacks for the opv directories; only the opv
        // case should ask for them, which the count of table 1 callbacks checks.
        const Lines out = Run({"answer\tELECTRONICS_IN_OPV_INSTALL_DIR\t/opv/install dir",
                               "answer\tELECTRONICS_IN_OPV_REGISTRY_DIR\t/opv/registry",
                               "launchsystem\t" + Record("launch", def)});
        EXPECT_TRUE(Has(out, "LaunchSystemInDesktop=1"));
        const Lines argv = DesktopArgv();
        ASSERT_GE(argv.size(), 3u);
        EXPECT_EQ(kcrt::BinDir() + "dr_test_desktop", argv[0]);
        EXPECT_EQ("-qbdatainteg", argv[1]);
        EXPECT_TRUE(IsFilePath(argv[2])) << argv[2];
        EXPECT_EQ(c.options, OptionsOf(argv));
        EXPECT_TRUE(running);
        EXPECT_TRUE(locked) << "the desktop's lock file";
        EXPECT_EQ(0, LockCount()) << "the launch gives back every UI lock hold";
        // The opv table is asked only for an opv record, the first never.
        EXPECT_EQ(c.opv ? 2u : 0u, kclaunch::CountPrefix(out, "CB slot=5 table=1"));
        EXPECT_EQ(0u, kclaunch::CountPrefix(out, "CB slot=5 table=0"));

        // Both host-side objects reached the desktop, then the definition.
        const Lines proxies = Requests(1, 7);
        // A single request carries both host-side objects as arguments "0" and "1".
        ASSERT_EQ(1u, proxies.size());
        io::CBlock request;
        ASSERT_TRUE(request.Unpack(proxies[0]));
        for (int position = 0; position < 2; ++position) {
            // Each argument block must hold a Marshall block naming the stub factory, and its
            // InterfaceID must be position plus one, so 1 for argument "0" and 2 for argument "1";
            // the -1 default would fail the check if the key were missing.
            const io::CBlock* arg = request.FindBlock(AString::Formatted("%d", position));
            const io::CBlock* marshall = arg ? arg->FindBlock("Marshall") : nullptr;
            ASSERT_NE(nullptr, marshall) << position;
            EXPECT_EQ("QbProxyForDeskrelayStubFactory3", marshall->GetText("FactoryIntID"));
            EXPECT_EQ(position + 1, marshall->GetInt("InterfaceID", -1));
        }
        // The request object is reused; Unpack replaces its contents with the definition request.
        const Lines definitions = Requests(1, 14);
        ASSERT_EQ(1u, definitions.size());
        ASSERT_TRUE(request.Unpack(definitions[0]));
        LaunchSystemInDesktopCmdDef received;
        // The definition travels as packed text in argument "0" and must unpack back into the same
        // type with the project path and the ng flag intact.
        EXPECT_TRUE(received.Unpack(request.GetText("0")));
        EXPECT_EQ(project, received.GetQBSystemLocInfo().GetDesktopProjectFullPath());
        EXPECT_EQ(c.isNg, received.GetIsNg());
        EXPECT_TRUE(Messages(out, 0).empty());
        EXPECT_TRUE(kclaunch::WaitGone(pid, 10000)) << "the desktop stops when told";
    }
}

TEST_F(ProjectExportsTest, ASecondLaunchAttachesOrIsRefusedByTheDesktopsExclusivity)
{
    struct Case {
        const char* exclusivity;
        bool admitted;
    };
    // A desktop whose mode cannot be had counts as shared.
    for (const Case c : {Case{"0", true}, Case{"1", false}, Case{"2", false}, Case{"fail", true}, Case{"3", false}}) {
        SCOPED_TRACE(c.exclusivity);
        unlink((dir / "trace").c_str());
        const std::string launch = Launch(project);
        const std::string open = Record(
            "open", LaunchDesktopCmdDefinition(kcrt::BinDir() + "dr_test_desktop", project, false, false));
        // Three attempts on one project: the first launch starts the desktop, and the second
        // launch and the open must either attach to it or be refused.
        const Lines out = Run({"launchsystem\t" + launch, "launchsystem\t" + launch, "openproject\t" + open + "\t0"},
                              {"DR_DESKTOP_EXCLUSIVITY=" + std::string(c.exclusivity)});
        EXPECT_EQ(c.admitted ? 2u : 1u, kclaunch::CountLines(out, "LaunchSystemInDesktop=1"));
        EXPECT_EQ(c.admitted ? 1u : 0u, kclaunch::CountLines(out, "OpenProjectInDesktop=1"));
        // Only the two attaching calls bring a window forward; when refused, neither does.
        EXPECT_EQ(c.admitted ? 2u : 0u, Requests(1, 15).size()) << "windows brought forward";
        // Whatever the mode, only the first launch sends a definition, so no second desktop is
        // started.
        EXPECT_EQ(1u, Requests(1, 14).size()) << "one desktop, one definition";
        const Lines messages = Messages(out, 0);
        if (c.admitted) {
            EXPECT_TRUE(messages.empty());
        } else {
            // Both refused calls queue the same text, the open included, so the expected list
            // holds two identical lines.
            EXPECT_EQ(Lines(2, "LaunchSystemInDesktop(): No access to running desktop"), messages);
            EXPECT_TRUE(Has(out, "LaunchSystemInDesktop=0"));
            EXPECT_TRUE(Has(out, "OpenProjectInDesktop=0"));
        }
    }
}

// Drives every project operation against one launched desktop, then checks the saves, the lock
// holds, the renamed file, the system list XML, the sync record and the interrupt/abort requests.
TEST_F(ProjectExportsTest, ProjectOperationsReachTheDesktop)
{
    const std::string renamed = dir / "b.tvex";
    QBSystemList list;
    // The ampersand tests escaping in the written XML, and the two names test ordering: "Alpha &
    // co" is expected as the first element although it was added second.
    list.GetDesigns()["Beta"] = "ChargeSolve";
    list.GetDesigns()["Alpha & co"] = "WaveSolve";
    std::ofstream(dir / "list.packed") << list.Pack(std::ios::scientific, 16);
    // The behaviour file points the test desktop's answer at the packed list written above, which
    // GetQBSystemList then turns into list.xml.
    std::ofstream(dir / "behaviour") << "1 19 out=0:file:" << dir / "list.packed" << "\n";
    QBSystemsInfo systems;
    systems.GetSystems().emplace_back("Display", "Sys1", project, "WaveSolve", nullptr, nullptr);
    const LaunchDesktopCmdDefinition listDef(kcrt::BinDir() + "dr_test_desktop", project, false, false);
    // Set by the "permitted" hook, which runs when the scenario reaches its waitfile step between
    // isoktosave and saveas, so it captures the hold the permission keeps.
    int locksAfterPermission = -1;
    const Lines out = Run(
        {"launchsystem\t" + Launch(project), "save\t" + Loc(project), "localsave\t" + project,
         "unsaved\t" + Loc(project), "systemlist\t" + dir / "list.xml" + "\t" + Record("listdef", listDef),
         "sync\t" + project + "\t" + Record("systems", systems), "interrupt\t" + Loc(project),
         "abort\t" + Loc(project), "isoktosave\t" + Loc(project), "waitfile\t" + dir / "permitted",
         "saveas\t" + Loc(project) + "\t" + renamed + "\t1", "close\t" + Loc(renamed)},
        {"DR_DESKTOP_UNSAVED=1"}, {{"permitted", [&] { locksAfterPermission = LockCount(); }}});
    for (const char* line :
         {"SaveDesktopProject=1", "LocalSaveDesktopProject=1", "DoesDesktopProjectContainsUnsavedChanges=1 unsaved=true",
          "GetQBSystemList=1", "SynchronizeDesktopToQuobel=1", "InterruptSimulation=1", "AbortSimulation=1",
          "IsOKToSaveDesktopProject=1 ok=true", "SaveAsDesktopProject=1", "CloseDesktopProject=1 status=true"})
        EXPECT_TRUE(Has(out, line)) << line;
    EXPECT_TRUE(Messages(out, 0).empty());

    // Counts only saves recorded under the original path; the save as writes to the renamed file
    // instead.
    EXPECT_EQ(2u, kclaunch::CountLines(Trace(), "state\tsaved\t" + project));
    EXPECT_EQ(1u, locksAfterPermission) << "the permission keeps one hold";
    // After save as, the count drops from the permission's one hold to none.
    EXPECT_EQ(0, LockCount()) << "save as gave the extra hold back";
    EXPECT_EQ(0u, kclaunch::CountLines(Trace(), "error\tunlock at 0"));
    EXPECT_TRUE(Exists(renamed));

    // The system list as an independent XML reader sees it.
    const XmlParse xml = ParseXml(Read(dir / "list.xml"));
    ASSERT_TRUE(xml.ok) << xml.error;
    // One element for each design, with name and type as child elements.
    ASSERT_EQ(2u, xml.root.children.size());
    EXPECT_EQ("Alpha & co", xml.root.children[0].Child("DesignName")->text);
    EXPECT_EQ("ChargeSolve", xml.root.children[1].Child("DesignType")->text);

    // The sync request's argument "0" must unpack into the same systems record that was packed for
    // the sync call.
    const Lines sync = Requests(1, 23);
    ASSERT_EQ(1u, sync.size());
    io::CBlock request;
    ASSERT_TRUE(request.Unpack(sync[0]));
    QBSystemsInfo received;
    ASSERT_TRUE(received.Unpack(request.GetText("0")));
    ASSERT_EQ(1u, received.GetSystems().size());
    EXPECT_EQ("Sys1", received.GetSystems()[0].GetSystemID());

    // Interrupt and abort make the same request: the location, nothing more.
    const Lines interrupts = Requests(1, 11);
    // Two requests of one kind, the first from interrupt and the second from abort, and they must
    // be byte for byte equal.
    ASSERT_EQ(2u, interrupts.size());
    EXPECT_EQ(interrupts[0], interrupts[1]);
    ASSERT_TRUE(request.Unpack(interrupts[1]));
    io::CBlock block;
    // The argument is itself a packed block; reading it as a location and writing that location
    // into a fresh block gives the same block only if the request holds no key the location does
    // not write.
    ASSERT_TRUE(block.Unpack(request.GetText("0")));
    QBSystemLocInfo sent;
    ASSERT_EQ(io::kNoError, sent.Read(block));
    EXPECT_EQ("Sys1", sent.GetQBSystemID());
    io::CBlock expected(sent.GetItemName());
    sent.Write(expected);
    EXPECT_EQ(expected, block) << "no key beyond the location's";
    // The close at the end of the scenario must also stop the desktop process.
    EXPECT_TRUE(kclaunch::WaitGone(desktopPids.front(), 5000));
}

TEST_F(ProjectExportsTest, CloseEndsTheDesktopAndItsFilesGo)
{
    // A successful close stops the desktop, removes its lock and autosave files and leaves the
    // project's contents as they were before the run.
    const Lines out = Run({"launchsystem\t" + Launch(project), "close\t" + Loc(project)});
    EXPECT_TRUE(Has(out, "CloseDesktopProject=1 status=true"));
    EXPECT_TRUE(Messages(out, 0).empty());
    EXPECT_TRUE(kclaunch::WaitGone(desktopPids.front(), 5000));
    EXPECT_FALSE(Exists(project + ".lock"));
    EXPECT_FALSE(Exists(project + ".auto"));
    EXPECT_EQ("original\n", Read(project)) << "closing does not save";
}

// With the desktop refusing CloseProject, the close still returns 1 but reports status false,
// queues one message, and leaves the desktop running with its lock file.
TEST_F(ProjectExportsTest, ACloseTheDesktopRefusesLeavesItOpenWithOneMessage)
{
    bool running = false, locked = false;
    // Sampled inside the run, before the fixture ends the desktop that the refused close left
    // behind.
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

// With no desktop launched, the permission, both closes and the launched query must answer without
// starting one.
TEST_F(ProjectExportsTest, WithoutADesktopPermissionAndCloseStartNothing)
{
    const Lines out = Run({"isoktosave\t" + Loc(project), "close\t" + Loc(project), "issystemlaunched\t" + Loc(project),
                           "close\t" + Loc(project, true)});
    EXPECT_TRUE(Has(out, "IsOKToSaveDesktopProject=1 ok=false"));
    // Both the plain close and the opv close (the true flag of Loc) report status false.
    EXPECT_EQ(2u, kclaunch::CountLines(out, "CloseDesktopProject=1 status=false"));
    EXPECT_TRUE(Has(out, "IsSystemLaunched=1 launched=false"));
    EXPECT_FALSE(Exists(dir / "argv")) << "no desktop was started";
    // Two "not open" returns match the two closes.
    EXPECT_EQ(2u, LogCount("Return from CloseDesktopProject. Desktop is NOT open."));
    // The opv close, the last call, asks through the IsSystemLaunched
    // export, whose own context switches the thread back to addin.
    EXPECT_EQ(1u, LogCount("SetCallingContext inconsistent. new callingContext opv"));
    EXPECT_EQ(1u, LogCount("SetCallingContext inconsistent. new callingContext addin"));
    // Four IsSystemLaunched entries over the four calls in this scenario.
    EXPECT_EQ(4u, LogCount("Begin IsSystemLaunched."));
}

// The opv close's refusal message must reach the table 0 callbacks and none of the table 1 ones.
TEST_F(ProjectExportsTest, AnOpvCloseSendsItsMessagesToTheAddinCallbacks)
{
    const Lines out = Run({"launchsystem\t" + Launch(project), "close\t" + Loc(project, true)},
                          {"DR_DESKTOP_NOT_OK=CloseProject"});
    EXPECT_TRUE(Has(out, "CloseDesktopProject=1 status=false"));
    EXPECT_EQ(1u, Messages(out, 0).size());
    EXPECT_TRUE(Messages(out, 1).empty());
}

// Setup sends the block to the desktop, which then saves once and receives one end request before
// it exits and its lock file goes.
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
    // The design-to-system map must survive the pack and unpack, so "Design1" still maps to
    // "Sys1".
    EXPECT_EQ("Sys1", received.GetDesignNameToSystemID().at("Design1"));
    EXPECT_EQ(1u, kclaunch::CountLines(Trace(), "state\tsaved\t" + project));
    EXPECT_EQ(1u, kclaunch::CountLines(Trace(), "state\tend"));
    EXPECT_TRUE(kclaunch::WaitGone(desktopPids.front(), 5000));
    EXPECT_FALSE(Exists(project + ".lock"));
}

// Each failing setup must return 0 with one message, send no end request, keep a launched desktop
// running and locked, and leave the project unchanged.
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
    // The first case never launches, the second has the desktop answer the setup with a failure
    // through the behaviour file, and the third has the desktop fail its save.
    const Case cases[] = {
        {"no desktop", {}, "", false},
        {"set-up refused", {}, "1 20 result=3\n", true},
        {"save refused", {"DR_DESKTOP_SAVE_FAIL=1"}, "", true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Clears the previous case's trace and pid files so that the end-request count and
        // DesktopPid read this case only.
        unlink((dir / "trace").c_str());
        unlink((dir / "argv.pid").c_str());
        std::ofstream(dir / "behaviour") << c.behaviour;
        bool running = false, locked = false;
        atEnd = [&] {
            running = Alive(DesktopPid());
            locked = Exists(project + ".lock");
        };
        Lines scenario = {"setup\t" + Record("setup", def)};
        // Only cases with a desktop launch before the setup; the "no desktop" case calls setup
        // alone.
        if (c.launch)
            scenario.insert(scenario.begin(), "launchsystem\t" + Launch(project));
        const Lines out = Run(scenario, c.env);
        EXPECT_TRUE(Has(out, "SetupDesktopProjectInQBEnv=0"));
        EXPECT_EQ(1u, Messages(out, 0).size());
        EXPECT_EQ(0u, kclaunch::CountLines(Trace(), "state\tend")) << "no end request";
        // The desktop is expected to be running and locked exactly when the case launched it.
        EXPECT_EQ(c.launch, running);
        EXPECT_EQ(c.launch, locked);
        EXPECT_EQ("original\n", Read(project));
    }
}

// Each way a launch can fail must give 0 with one message of the expected prefix, end the desktop
// it started, remove the lock file, and leave the project and foreign files untouched, all well
// inside a time limit.
TEST_F(ProjectExportsTest, EachFailureQueuesOneMessageAndLeavesNoDesktop)
{
    struct Case {
        const char* name;
        std::vector<AString> env;
        const char* behaviour;
        std::string message;  // a prefix of the one message
    };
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
        // Removes the previous case's pid file so that DesktopPid below returns the desktop
        // started in this case.
        unlink((dir / "argv.pid").c_str());
        std::ofstream(dir / "behaviour") << c.behaviour;
        const auto started = std::chrono::steady_clock::now();
        const Lines out = Run({"launchsystem\t" + Launch(project)}, c.env);
        const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
        EXPECT_TRUE(Has(out, "LaunchSystemInDesktop=0"));
        const Lines messages = Messages(out, 0);
        ASSERT_EQ(1u, messages.size());
        // rfind with position 0 returns 0 only when the message starts with the expected prefix.
        EXPECT_EQ(0u, messages[0].rfind(c.message, 0)) << messages[0];
        EXPECT_TRUE(Messages(out, 1).empty());
        const int pid = DesktopPid();
        // Every case, the earliest failure included, started a desktop, which the launch must then
        // end.
        EXPECT_GT(pid, 0);
        EXPECT_TRUE(kclaunch::WaitGone(pid, 2000)) << "the desktop launched was ended";
        EXPECT_FALSE(Exists(project + ".lock"));
        EXPECT_EQ("original\n", Read(project));
        // A file in the same directory that the bridge did not create must survive its clean-up.
        EXPECT_EQ("not the bridge's\n", Read(dir / "foreign.txt"));
        // Far above a failed launch on a loaded sanitizer build (the slowest,
        // the unreadable file, is read five times a second apart), far below
        // the waits that a failure the launch does not notice runs into: a
        // call's 60 s proxy time-out, a dead port's 120 s connect time-out.
        EXPECT_LT(seconds, 40.0);
    }
}

// A desktop that exits during a call is reported at once, and one that ignores the end request is
// killed and its files removed.
TEST_F(ProjectExportsTest, ADesktopThatDiesOrIgnoresTheEndIsReportedAndGone)
{
    {
        SCOPED_TRACE("dies in a save");
        // The behaviour line makes the desktop exit while it serves the save.
        std::ofstream(dir / "behaviour") << "1 9 exit\n";
        std::chrono::steady_clock::time_point before, after;
        // The two waitfile hooks take time stamps around the save, so the difference measures only
        // the failing call.
        const Lines out = Run({"launchsystem\t" + Launch(project), "waitfile\t" + dir / "before",
                               "save\t" + Loc(project), "waitfile\t" + dir / "after"},
                              {}, {{"before", [&] { before = std::chrono::steady_clock::now(); }},
                                   {"after", [&] { after = std::chrono::steady_clock::now(); }}});
        EXPECT_TRUE(Has(out, "SaveDesktopProject=0"));
        EXPECT_EQ(1u, Messages(out, 0).size());
        // At once, not after a time-out (the lock's 20 s, a proxy's 60 s):
        // about a second here, more under a sanitizer on a busy machine.
        EXPECT_LT(std::chrono::duration<double>(after - before).count(), 10.0);
    }
    {
        SCOPED_TRACE("ignores the end request");
        std::ofstream(dir / "behaviour") << "";
        unlink((dir / "argv.pid").c_str());
        // The exit wait is shortened to two seconds so that the kill of a desktop ignoring the end
        // comes soon.
        const Lines out = Run({"launchsystem\t" + Launch(project), "close\t" + Loc(project)},
                              {"DR_DESKTOP_IGNORE_END=1", "DESKRELAY_EXIT_WAIT_SECONDS=2"});
        EXPECT_TRUE(Has(out, "CloseDesktopProject=0 status=false"));
        EXPECT_EQ(Lines{"Desktop is not responding. Desktop is killed."}, Messages(out, 0));
        EXPECT_TRUE(kclaunch::WaitGone(DesktopPid(), 2000));
        EXPECT_FALSE(Exists(project + ".lock"));
        EXPECT_FALSE(Exists(project + ".auto"));
    }
}

// Every export that takes a record is fed a null, an empty, a garbled and a wrongly typed record;
// each must return 0, log its unpack line, start nothing and write no list.
TEST_F(ProjectExportsTest, EmptyGarbledOrNullRecordsAreRefusedWithTheirLine)
{
    struct Case {
        const char* command;
        const char* unpackLine;
        // Extra fields after the record get the placeholder path, so the call fails on the record
        // rather than on too few fields.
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
    size_t zeros = 0, others = 0;
    for (const std::string& l : out) {
        // Lines without '=' or whose name before it is not an export are skipped; the rest count
        // as zero only when '=' is followed by '0'.
        const size_t eq = l.find('=');
        if (eq == std::string::npos || !exports.count(l.substr(0, eq)))
            continue;
        (l.compare(eq, 2, "=0") == 0 ? zeros : others) += 1;
    }
    // One zero for each scenario line: 13 commands times 4 records plus 4 calls gives 56.
    EXPECT_EQ(scenario.size(), zeros);
    EXPECT_EQ(0u, others);
    EXPECT_FALSE(Exists(dir / "argv")) << "no desktop was started";
    EXPECT_FALSE(Exists(dir / "list.xml"));
}

// Two host threads each launch their own project, meet at the barrier, and save as into a missing
// directory; each failure message must reach only its own thread, and both desktops must close.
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
    // Two definitions, one for each project, show that neither thread attached to the other's
    // desktop.
    EXPECT_EQ(2u, Requests(1, 14).size()) << "one desktop for each project";
    EXPECT_FALSE(Exists(project + ".lock"));
    EXPECT_FALSE(Exists(second + ".lock"));
}

// The authentication key must reach the desktop inside the definition as it was given, while the
// logged parameters show only the masked form.
TEST_F(ProjectExportsTest, TheAuthenticationTextReachesTheDesktopButNotTheLog)
{
    const std::string secret = "s3cr3t-Auth-Value";
    LaunchSystemInDesktopCmdDef def = LaunchDef(project);
    def.SetAuthKey(secret);
    const Lines out = Run({"launchsystem\t" + Record("launch", def)}, {"KESTRO_DEBUG_MODE=8"});
    EXPECT_TRUE(Has(out, "LaunchSystemInDesktop=1"));
    const Lines definitions = Requests(1, 14);
    ASSERT_EQ(1u, definitions.size());
    EXPECT_NE(std::string::npos, definitions[0].find(secret)) << "sent unchanged";
    // This debug setting must log parameters at all, or the masked and missing checks below would
    // pass vacuously.
    ASSERT_GT(LogCount("Parameter1 = "), 0u);
    EXPECT_GT(LogCount(deskrelay::kMaskedAuthKey), 0u);
    EXPECT_EQ(0u, LogCount(secret));
}

// With the bridge running the object runtime, the parameters file must be written in the directory
// the host answers for TEMP_DIR and removed after the launch.
TEST_F(ProjectExportsTest, ABridgeThatRunsTheRuntimeAsksTheHostForTheTemporaryDirectory)
{
    const std::string temp = dir / "host-temp";
    mkdir(temp.c_str(), 0700);
    // Builds a configuration file holding a default CommDetails block, written as a text sequence
    // into the test directory.
    io::CBlock all, defaults("Default:CommDetails"), cd("CommDetails");
    cd.AddInt("TransportType", 1);
    cd.AddText("IPAddress", "127.0.0.1");
    defaults.AddBlock(cd);
    all.AddBlock(defaults);
    std::ofstream(dir / "DeskrelayLib.cfg") << io::CBlock::WriteTextSequence(all);
    const Lines out = Run({"answer\tTEMP_DIR\t" + temp, "launchsystem\t" + Launch(project)}, {}, {}, false);
    EXPECT_TRUE(Has(out, "LaunchSystemInDesktop=1"));
    // One TEMP_DIR callback, on the main thread, answered by the host.
    EXPECT_EQ(1u, kclaunch::CountPrefix(out, "CB slot=5 table=0 thread=main args=TEMP_DIR|answered"));
    const Lines argv = DesktopArgv();
    ASSERT_GE(argv.size(), 3u);
    // The parameters file argument must start with the host's directory followed by a slash.
    EXPECT_EQ(0u, argv[2].rfind(temp + "/", 0)) << argv[2];
    EXPECT_EQ(0u, FilesIn(temp)) << "the parameters file is gone after the launch";
}

// The permission's extra UI lock hold must be given back by a failed save, and when the desktop
// refuses that hold, the permission must fail without leaving or over-releasing a hold.
TEST_F(ProjectExportsTest, TheSavePermissionsExtraHoldGoesBackOrIsNeverClaimed)
{
    {
        SCOPED_TRACE("a failed save gives the hold back");
        int locksAfterPermission = -1;
        const Lines out = Run({"launchsystem\t" + Launch(project), "isoktosave\t" + Loc(project),
                               "waitfile\t" + dir / "permitted", "saveerror\t" + Loc(project)},
                              {}, {{"permitted", [&] { locksAfterPermission = LockCount(); }}});
        EXPECT_TRUE(Has(out, "IsOKToSaveDesktopProject=1 ok=true"));
        EXPECT_TRUE(Has(out, "SaveDesktopProjectError=1"));
        // Between the permission and the save error, one hold remains; the save error brings the
        // count to zero.
        EXPECT_EQ(1, locksAfterPermission);
        EXPECT_EQ(0, LockCount());
    }
    {
        // Launch, the launch's own connector and the permission's connector
        // are granted; the extra hold is not.
        SCOPED_TRACE("the extra hold refused");
        unlink((dir / "trace").c_str());
        // The desktop grants three holds and refuses the fourth; the lock wait and retry settings
        // make the refused hold fail quickly.
        const Lines out = Run({"launchsystem\t" + Launch(project), "isoktosave\t" + Loc(project)},
                              {"DR_DESKTOP_LOCK_GRANTS=3", "DESKRELAY_LOCK_WAIT_SECONDS=1",
                               "DESKRELAY_LOCK_RETRY_MS=100"});
        EXPECT_TRUE(Has(out, "IsOKToSaveDesktopProject=1 ok=false"));
        EXPECT_EQ(0, LockCount());
        // No release was attempted with the count already at zero.
        EXPECT_EQ(0u, kclaunch::CountLines(Trace(), "error\tunlock at 0"));
    }
}

// A list written to a missing directory and a reply that is not a list both make GetQBSystemList
// return 0 with a message, and an existing target file is left unchanged.
TEST_F(ProjectExportsTest, ASystemListThatCannotBeReadOrWrittenIsReported)
{
    QBSystemList list;
    list.GetDesigns()["Beta"] = "ChargeSolve";
    std::ofstream(dir / "list.packed") << list.Pack(std::ios::scientific, 16);
    // A packed record of another type, used after the switch to make the desktop's reply
    // unreadable as a list.
    std::ofstream(dir / "other.packed") << QBSystemDisplayInfo("a", "b").Pack(std::ios::scientific, 16);
    std::ofstream(dir / "kept.xml") << "kept\n";
    const LaunchDesktopCmdDefinition listDef(kcrt::BinDir() + "dr_test_desktop", project, false, false);
    const std::string def = Record("listdef", listDef), unwritable = dir / "no-dir/list.xml";
    std::ofstream(dir / "behaviour") << "1 19 out=0:file:" << dir / "list.packed" << "\n";
    const Lines out = Run({"launchsystem\t" + Launch(project), "systemlist\t" + unwritable + "\t" + def,
                           "waitfile\t" + dir / "switch", "systemlist\t" + dir / "kept.xml" + "\t" + def},
                          {}, {{"switch", [&] {
                               std::ofstream(dir / "behaviour") << "1 19 out=0:file:" << dir / "other.packed" << "\n";
                           }}});
    EXPECT_EQ(2u, kclaunch::CountLines(out, "GetQBSystemList=0"));
    const Lines messages = Messages(out, 0);
    ASSERT_EQ(2u, messages.size());
    // The first message names the path that could not be written.
    EXPECT_NE(std::string::npos, messages[0].find(unwritable)) << messages[0];
    EXPECT_EQ("Error in GetQBSystemList: failed to read the list", messages[1]);
    EXPECT_EQ("kept\n", Read(dir / "kept.xml"));
}

// The host must initialise the bridge first: every export that reaches the
// desktop refuses, with its line and before anything starts, when called
// before InitializeDeskrelayDLL and again after UninitializeDeskrelayDLL.
TEST_F(ProjectExportsTest, ExportsOutsideTheInitialisedSpanStartNothing)
{
    // The calls table uses placeholders in angle brackets, which the records map replaces with
    // packed records, paths or locations before the scenario runs.
    const std::string exe = kcrt::BinDir() + "dr_test_desktop";
    const std::string launch = Launch(project), loc = Loc(project);
    const std::string open = Record("open", LaunchDesktopCmdDefinition(exe, project, false, false));
    QBSystemsInfo systems;
    systems.GetSystems().emplace_back("Display", "Sys1", project, "WaveSolve", nullptr, nullptr);
    SetupDesktopProjectInQBEnvCmdDef setupDef;
    setupDef.SetDesktopProjectFullPath(project);
    const AnalysisCmdDefinition analysis(exe, project, "Sys1", dir / "points.txt", dir / "out.txt", "setup.txt", 3,
                                         true);
    const ImportDesignPtsCmdDef import(QBSystemLocInfo(exe, project, "Sys1"), QBSystemDisplayInfo("a", "b"),
                                       dir / "points.txt", 3);
    FeedbackDeltasCmdDefinition feedback;
    feedback.GetQBSystemLocInfo() = QBSystemLocInfo(exe, project, "Sys1");
    const struct {
        const char* line;     // the command and its fields after the command name
        const char* exported; // the export's name in its refusal line
    } calls[] = {
        {"launchdesktop\t<open>", "LaunchDesktop"},
        {"launchsystem\t<launch>", "LaunchSystemInDesktop"},
        {"openproject\t<open>\t1", "OpenProjectInDesktop"},
        {"issystemlaunched\t<loc>", "IsSystemLaunched"},
        {"localsave\t<project>", "LocalSaveDesktopProject"},
        {"save\t<loc>", "SaveDesktopProject"},
        {"saveas\t<loc>\t<project>.new\t1", "SaveAsDesktopProject"},
        {"isoktosave\t<loc>", "IsOKToSaveDesktopProject"},
        {"saveerror\t<loc>", "SaveDesktopProjectError"},
        {"close\t<loc>", "CloseDesktopProject"},
        {"unsaved\t<loc>", "DoesDesktopProjectContainsUnsavedChanges"},
        {"interrupt\t<loc>", "InterruptSimulation"},
        {"abort\t<loc>", "AbortSimulation"},
        {"systemlist\t<project>.xml\t<open>", "GetQBSystemList"},
        {"sync\t<project>\t<systems>", "SynchronizeDesktopToQuobel"},
        {"setup\t<setup>", "SetupDesktopProjectInQBEnv"},
        {"runscriptcmd\t<launch>\tcommand", "RunScriptCmd"},
        {"analyze\t<analysis>", "AnalyzeVXSetup"},
        {"importdp\t<import>", "ImportDesignPts"},
        {"exportdp\t<launch>\tDP1\t<points>", "DesktopExportDesignPoint"},
        {"endupdate\t<loc>\t3", "EndUpdateDesignPoints"},
        {"refreshdp\t<launch>\t<variables>", "RefreshCurrentDesignPoint"},
        {"feedback\t<feedback>\t1", "GetFeedbackDeltasForSystem"},
        {"batch\t<launch>\tD1:Varisweep:S:A\t0:2", "BatchPrepareAnalyzeParametricSetupForLargeScaleXSV"},
    };
    const std::map<std::string, std::string> records = {
        {"<open>", open},
        {"<launch>", launch},
        {"<loc>", loc},
        {"<project>", project},
        {"<systems>", Record("systems", systems)},
        {"<setup>", Record("setup", setupDef)},
        {"<analysis>", Record("analysis", analysis)},
        {"<import>", Record("import", import)},
        {"<points>", Record("points", QBDesignPointInfos())},
        {"<variables>", Record("variables", QBVariableInfo())},
        {"<feedback>", Record("feedback", feedback)},
    };
    Lines round;
    for (const auto& c : calls) {
        std::string line = c.line;
        for (const auto& r : records)
            for (size_t at = line.find(r.first); at != std::string::npos; at = line.find(r.first))
                line.replace(at, r.first.size(), r.second);
        round.push_back(line);
    }
    // The same round of calls runs before init and after uninit, with nothing called in between.
    Lines scenario = round;
    scenario.push_back("init");
    scenario.push_back("uninit");
    scenario.insert(scenario.end(), round.begin(), round.end());
    // Empties the fixture's start list so the scenario begins with the bridge not initialised.
    start.clear();
    const Lines out = Run(scenario);
    EXPECT_EQ(0, exitCode);
    EXPECT_TRUE(Has(out, "init=1"));
    // The expected result of uninit here is 0.
    EXPECT_TRUE(Has(out, "uninit=0"));
    // Each call answered 0 (the analysis with its status "Unknown").
    size_t refused = 0;
    for (const std::string& l : out)
        refused += l.find("=0") != std::string::npos && l.rfind("init", 0) != 0 && l.rfind("uninit", 0) != 0 &&
                   l.rfind("own ", 0) != 0;
    // Each call is refused once in each round, so 24 calls give 48.
    EXPECT_EQ(2 * round.size(), refused) << ::testing::PrintToString(out);
    EXPECT_EQ(2u, kclaunch::CountLines(out, "AnalyzeVXSetup=0 status=4"));
    // Lines of this export's refusal ("SaveDesktopProject" also ends the
    // name of "LocalSaveDesktopProject").
    auto refusals = [&](const std::string& name) {
        const std::string line = name + " refused: the library is not initialised.";
        size_t n = 0;
        for (const std::string& l : log) {
            const size_t at = l.find(line);
            // Counts a match only at the start of the line or after a non-alphanumeric character,
            // so "LocalSaveDesktopProject refused" is not counted for "SaveDesktopProject".
            n += at != std::string::npos && (at == 0 || !std::isalnum(static_cast<unsigned char>(l[at - 1])));
        }
        return n;
    };
    for (const auto& c : calls)
        EXPECT_EQ(2u, refusals(c.exported)) << c.exported;
    EXPECT_FALSE(Exists(dir / "argv")) << "no desktop was started";
    EXPECT_FALSE(Exists(project + ".lock"));
    EXPECT_EQ(0u, LogCount("Assertion")) << "nothing ran without a message manager";
}

// A host callback shuts the bridge down while the desktop's call-back that
// runs it is still being served: the host-side object goes once that call
// has returned, and the host goes on and ends cleanly, whether the host or
// the bridge runs the object runtime.
TEST_F(ProjectExportsTest, ShutDownFromInsideACallBackCompletesOnceTheCallReturned)
{
    // The command file has the desktop make the MoveFileToBackup call-back with "/p/moved" while
    // it serves the script command.
    std::ofstream(dir / "command") << "callback\t1\tMoveFileToBackup\taddin\t/p/moved";
    // Runs once with the host running the object runtime and once with the bridge running it, as
    // the fourth argument of Run selects.
    for (bool ownRuntime : {true, false}) {
        SCOPED_TRACE(ownRuntime ? "the host runs the runtime" : "the bridge runs the runtime");
        // Clears the trace, pid and host log files so that the counts below read this pass only.
        for (const char* file : {"trace", "argv.pid", "host.log"})
            unlink((dir / file).c_str());
        // "oncallback" makes the host run uninit from inside the slot 8 callback, so the bridge
        // shuts down while the call-back is still being served.
        const Lines out = Run({"oncallback\t8\tuninit", "launchsystem\t" + Launch(project),
                               "runscriptcmd\t" + Launch(project) + "\t@" + dir / "command"},
                              {}, {}, ownRuntime);
        EXPECT_EQ(0, exitCode) << ::testing::PrintToString(out);
        // The callback runs once, on a worker thread, with the path from the command file.
        EXPECT_EQ(1u, kclaunch::CountLines(out, "CB slot=8 table=0 thread=worker args=/p/moved"));
        EXPECT_TRUE(Has(out, "uninit=0"));
        EXPECT_EQ(1u, kclaunch::CountPrefix(out, "uninit="));
        // The script command still returns its one result after uninit ran inside it.
        EXPECT_EQ(1u, kclaunch::CountPrefix(out, "runscriptcmd="));
        EXPECT_EQ(1u, LogCount("In UninitializeDeskrelayLibDLL"));
        EXPECT_EQ(1u, LogCount("leaves when its running call returns"));
    }
}


// The desktop answers the close and is gone before the bridge looks for its
// process: with no process to wait for, the close counts as done and the
// desktop's lock and autosave files are removed.
TEST_F(ProjectExportsTest, ACloseThatFindsTheDesktopGoneRemovesItsFiles)
{
    bool lockBefore = false, autoSaveBefore = false;
    // The "launched" hook records that the lock and autosave files exist, then changes the
    // behaviour so that the desktop answers the close and leaves before the bridge looks for its
    // process.
    const Lines out = Run({"launchsystem\t" + Launch(project), "waitfile\t" + dir / "launched",
                           "close\t" + Loc(project)},
                          {}, {{"launched", [&] {
                               lockBefore = Exists(project + ".lock");
                               autoSaveBefore = Exists(project + ".auto");
                               std::ofstream(dir / "behaviour") << "1 10 stophost=1500 out=3:bool:true\n";
                           }}});
    EXPECT_TRUE(lockBefore);
    EXPECT_TRUE(autoSaveBefore);
    // A desktop already gone counts as a successful close with no message.
    EXPECT_TRUE(Has(out, "CloseDesktopProject=1 status=true")) << ::testing::PrintToString(out);
    EXPECT_TRUE(Messages(out, 0).empty());
    ASSERT_FALSE(desktopPids.empty());
    EXPECT_TRUE(kclaunch::WaitGone(desktopPids.front(), 5000));
    // Both files that existed before the close are gone after it.
    EXPECT_FALSE(Exists(project + ".lock"));
    EXPECT_FALSE(Exists(project + ".auto"));
}

// A callback registered as null empties its slot: the desktop's call-back
// then reaches no host code.
TEST_F(ProjectExportsTest, ANullRegistrationEmptiesTheSlot)
{
    std::ofstream(dir / "command") << "callback\t1\tMoveFileToBackup\taddin\t/p/moved";
    // Registers null for slot 8 before the launch, so the later call-back has no host function to
    // reach.
    const Lines out = Run({"register-null\t8", "launchsystem\t" + Launch(project),
                           "runscriptcmd\t" + Launch(project) + "\t@" + dir / "command"});
    EXPECT_TRUE(Has(out, "RegisterMoveFileToBackupCB=1"));
    EXPECT_TRUE(Has(out, "runscriptcmd=1"));
    // No host callback line for slot 8 appears, yet the script command succeeds.
    EXPECT_EQ(0u, kclaunch::CountPrefix(out, "CB slot=8 "));
    // The desktop's trace shows the call-back returning 0 when the slot is empty.
    EXPECT_EQ(1u, kclaunch::CountLines(Trace(), "callback\tresult=0"));
}
