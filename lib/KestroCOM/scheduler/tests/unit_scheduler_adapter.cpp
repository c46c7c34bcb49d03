// The scheduler adapter against test scheduler proxy libraries, each test
// with an adapter of its own pointed at a scratch "schedulers" folder.
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <functional>
#include <sstream>

#include <gtest/gtest.h>

#include "../../jobs/tests/JobTestSupport.h"
#include "../../tests/LaunchTestSupport.h"
#include "../../../../tests/TestSupport.h"
#include "cxcore/Files.h"
#include "cxcore/Log.h"
#include "SchedulerAdapter.h"

namespace {

using namespace GenericScheduler;

// Reads a record from `block` and gives its plain form.
template <class Record, class PlainRecord>
PlainRecord PlainOf(const io::CBlock& block)
{
    // A failed Read is reported with the block's name, yet the record is still converted, so the
    // caller compares whatever fields were read.
    Record record;
    EXPECT_EQ(0, record.Read(block)) << block.Name();
    PlainRecord plain;
    record.ToStruct(plain);
    return plain;
}

class SchedulerAdapterTest : public ::testing::Test {
protected:
    // Links the one built test library under the names kctest, pbs, win and other, so the adapter
    // sees different scheduler names over the same code. KCTEST_SCHED_RESULT and
    // KCTEST_SCHED_ENV_ERROR are cleared so a value left by an earlier test cannot change a
    // result.
    void SetUp() override
    {
        kcjobtest::SetJobUserSettings();
        dir = scratch.File("schedulers");
        mkdir(dir.c_str(), 0700);
        // The test libraries under the names the cases use.
        for (const char* name : {"kctest", "pbs", "win", "other"})
            ASSERT_TRUE(Link("libkctest_scheduler.so", AString::Formatted("lib%s_scheduler.so", name)));
        // The kcmiss library exists only under its _64 name, so its first candidate is never
        // found.
        ASSERT_TRUE(Link("libkcmiss_scheduler_64.so", "libkcmiss_scheduler_64.so"));
        logFile = scratch.File("calls.log");
        // The test libraries append one line per entry call to this file, which Calls reads back.
        setenv("KCTEST_SCHED_LOG", logFile.c_str(), 1);
        unsetenv("KCTEST_SCHED_RESULT");
        unsetenv("KCTEST_SCHED_ENV_ERROR");
    }
    void TearDown() override { unsetenv("KCTEST_SCHED_LOG"); }

    // Links a library from the build folder into the schedulers folder; returns false if a file of
    // that name already exists or the link cannot be made.
    [[nodiscard]] bool Link(const char* built, const AString& as)
    {
        return symlink((AString(KC_ADAPTER_TEST_LIB_DIR "/") + built).c_str(), (dir + "/" + as).c_str()) == 0;
    }
    // Gives one string per logged call, in call order; the result is empty once ClearCalls has
    // removed the file.
    std::vector<std::string> Calls() const
    {
        std::ifstream in(logFile);
        std::vector<std::string> lines;
        for (std::string l; std::getline(in, l);)
            lines.push_back(l);
        return lines;
    }
    // Removing the log lets Calls show only the entries called afterwards.
    void ClearCalls() const { std::remove(logFile.c_str()); }
    // Every initialisation through this helper passes the same configuration text; service mode
    // stays off unless a test asks for it.
    int Init(SchedulerAdapter& a, const char* name, bool serviceMode = false)
    {
        return a.InitializeScheduler(err, name, "cfg text", serviceMode);
    }
    // The level-2 lines logged since the last call, which forgets them.
    static std::vector<std::string> ErrorLines(LogCapture& log)
    {
        std::vector<std::string> lines;
        // Level 2 carries the Error: lines that the tests compare.
        for (const auto& l : log.Lines())
            if (l.level == 2)
                lines.push_back(l.text);
        log.Clear();
        return lines;
    }
    static io::CBlock CmdLineBlock()
    {
        JobCmdLine cmd;
        // Two arguments, one containing a space, which the test library logs as [run][a b].
        cmd.SetCmdLineArgs({"run", "a b"});
        io::CBlock b("JobCmdLine");
        EXPECT_EQ(0, cmd.Write(b));
        return b;
    }
    static io::CBlock UserBlock(const char* name)
    {
        // A named user comes with a password, as service mode needs.
        JobSubmissionUser u;
        u.SetUserName(name);
        // An empty name gets no password; the library logs a named user as name+pw.
        if (*name)
            u.SetPassword("pw");
        io::CBlock b("JobSubmissionUser");
        EXPECT_EQ(0, u.Write(b));
        return b;
    }

    kclaunch::ScratchDir scratch;
    AString dir, logFile, err;
};

TEST_F(SchedulerAdapterTest, InitializationLoadsTheLibraryAndCallsItsInitializeAndCheck)
{
    SchedulerAdapter a(dir);
    LogCapture log;
    // Level 4 lets the Info lines checked below be logged; the test sets it back to 0 at its end.
    my_kes_debug_data.SetLevel(4);
    // A named user is taken only in service mode, which a first
    // initialisation does not have yet.
    EXPECT_EQ(-4, a.InitializeSchedulerAsUser(err, "kctest", UserBlock("ann"), "a=1", false));
    EXPECT_EQ("Invalid input argument in function 'InitializeSchedulerLibrary': Job submission as a different user "
              "only supported for remote submission.",
              err);
    EXPECT_EQ(std::vector<std::string>{"Error: SchedulerAdapter: InitializeSchedulerLibrary error: " + err + ".\n"},
              ErrorLines(log));
    // No library entry was called for the refused user.
    EXPECT_TRUE(Calls().empty());
    // A user block that does not read names the entry instead.
    io::CBlock notAUser("JobSubmissionUser");
    // A block without the user's keys fails to read and gives -4 with a shorter message naming
    // Initialize.
    EXPECT_EQ(-4, a.InitializeSchedulerAsUser(err, "kctest", notAUser, "a=1", false));
    EXPECT_EQ("Invalid input argument in function 'Initialize'", err);
    EXPECT_EQ(std::vector<std::string>{"Error: SchedulerAdapter: Initialize error reading an input data block.\n"},
              ErrorLines(log));
    // An empty user name passes without service mode.
    ASSERT_EQ(0, a.InitializeSchedulerAsUser(err, "kctest", UserBlock(""), "a=1", false)) << err;
    EXPECT_TRUE(a.IsInitialized());
    EXPECT_EQ("kctest", a.GetSchedulerName());
    // Initialize's own result (7) is ignored; the prefixed CheckEnvironment wins.
    EXPECT_EQ((std::vector<std::string>{"Initialize|a=1|", "CheckEnvironment"}), Calls());
    EXPECT_TRUE(log.Has("Info: SchedulerAdapter: InitializeScheduler starting.\n"));
    // The prefix logged for kctest is KCTEST.
    EXPECT_TRUE(log.Has("Info: SchedulerAdapter: InitializeScheduler: prefix = \"KCTEST\".\n"));
    EXPECT_TRUE(log.Has("Info: SchedulerAdapter: InitializeScheduler done.\n"));

    // The same name again: nothing is called.
    ClearCalls();
    // KCTEST matches the loaded kctest despite the different case, so 0 comes back without any
    // entry being called.
    EXPECT_EQ(0, Init(a, "KCTEST"));
    EXPECT_TRUE(Calls().empty());
    EXPECT_TRUE(log.Has("same scheduler, so nothing to do"));
    my_kes_debug_data.SetLevel(0);
}

TEST_F(SchedulerAdapterTest, TheSecondCandidateIsTriedAndAnotherPrefixFindsThePlainEntry)
{
    SchedulerAdapter a(dir);
    ASSERT_EQ(0, Init(a, "kcmiss")) << err;  // only the "_64" file exists
    // The kcmiss library has no prefixed CheckEnvironment, so its plain entry is called instead.
    EXPECT_EQ("CheckEnvironment(unprefixed)", Calls().back());
}

TEST_F(SchedulerAdapterTest, AFailingEnvironmentCheckLeavesTheLibraryLoadedButNotInitialized)
{
    SchedulerAdapter a(dir);
    setenv("KCTEST_SCHED_ENV_ERROR", "no queue", 1);
    // The environment check's failure code 9 comes back, and its text fills err.
    EXPECT_EQ(9, Init(a, "kctest"));
    EXPECT_EQ("no queue", err);
    EXPECT_FALSE(a.IsInitialized());
    // The library is loaded but not initialised; the ALoadClosesTheLibraryItHeldBeforeLoading test
    // shows a later Init of the same name loading it again.
    EXPECT_TRUE(a.IsLibraryLoaded());
    unsetenv("KCTEST_SCHED_ENV_ERROR");
}

TEST_F(SchedulerAdapterTest, LoadFailuresAsATable)
{
    {
        // A file carrying a library's name but holding plain text, which loading refuses.
        std::ofstream(dir + "/libbroken_scheduler.so") << "not a library";
    }
    // A folder carrying a library's name, which is reported as not found.
    mkdir((dir + "/libisdir_scheduler.so").c_str(), 0700);
    struct Row {
        const char* name;
        int code;
        AString text;
    } rows[] = {
        {"absent", -3, "Scheduler proxy library '" + dir + "/libabsent_scheduler_64.so' not found"},
        {"isdir", -3, "Scheduler proxy library '" + dir + "/libisdir_scheduler_64.so' not found"},
        // The second candidate is missing, so its -3 is what comes back; the
        // broken first one is still tried and refused.
        {"broken", -3, "Scheduler proxy library '" + dir + "/libbroken_scheduler_64.so' not found"},
    };
    // Each row first loads kctest successfully; the failing load of another name must then drop
    // it, leaving no name, no library and no initialisation.
    for (const Row& r : rows) {
        SchedulerAdapter a(dir);
        ASSERT_EQ(0, Init(a, "kctest"));
        err.clear();
        EXPECT_EQ(r.code, Init(a, r.name)) << r.name;
        // err names the _64 candidate, the last one tried.
        EXPECT_EQ(r.text, err) << r.name;
        EXPECT_FALSE(a.IsInitialized()) << r.name;
        EXPECT_EQ("", a.GetSchedulerName()) << r.name;
        EXPECT_FALSE(a.IsLibraryLoaded()) << r.name;
    }
    // A file that exists but does not load.
    SchedulerAdapter a(dir);
    // Loading a path directly skips the candidate search. The file exists but does not load,
    // giving -1 and the not loaded text.
    EXPECT_EQ(-1, a.LoadSchedulerLibrary(err, dir + "/libbroken_scheduler.so", "BROKEN"));
    EXPECT_EQ("Scheduler proxy library '" + dir + "/libbroken_scheduler.so' not loaded", err);
}

TEST_F(SchedulerAdapterTest, UnsafeNamesOpenNothing)
{
    // The marker library sits where "../x" style names would lead.
    const AString marker = scratch.File("loaded.marker");
    setenv("KCTEST_SCHED_MARKER", marker.c_str(), 1);
    ASSERT_EQ(0, symlink(KC_ADAPTER_TEST_LIB_DIR "/libkcmarker_scheduler.so",
                         scratch.File("libx_scheduler.so").c_str()));
    const std::string longName(65, 'a');
    // Path pieces, a space, a semicolon, the empty name and a 65-character name each give -3 and
    // the not found text, and no library is loaded.
    for (const char* name : {"../x", "/../x", "x/../../x", "..", "a b", "a;b", "", longName.c_str()}) {
        SchedulerAdapter a(dir);
        EXPECT_EQ(-3, Init(a, name)) << name;
        EXPECT_NE(std::string::npos, err.find("' not found")) << name;
        EXPECT_FALSE(a.IsLibraryLoaded()) << name;
    }
    struct stat st;
    EXPECT_NE(0, stat(marker.c_str(), &st)) << "a library outside the folder was loaded";
    // The same library under a sound name in the folder does load: the marker works.
    ASSERT_TRUE(Link("libkcmarker_scheduler.so", "libmark.er-1_scheduler.so"));
    SchedulerAdapter a(dir);
    // The result is not checked; only whether the library loaded and wrote the marker matters.
    Init(a, "mark.er-1");
    EXPECT_TRUE(a.IsLibraryLoaded());
    EXPECT_EQ(0, stat(marker.c_str(), &st));
    unsetenv("KCTEST_SCHED_MARKER");
}

TEST_F(SchedulerAdapterTest, ALoadClosesTheLibraryItHeldBeforeLoading)
{
    // A library left loaded by a failed environment check, then loaded again:
    // only a real unload before the load runs its start-up code again.
    const AString folder = scratch.File("markerdir");
    ASSERT_EQ(0, mkdir(folder.c_str(), 0700));
    ASSERT_EQ(0, symlink(KC_ADAPTER_TEST_LIB_DIR "/libkcmarker_scheduler.so",
                         (folder + "/libkctest_scheduler.so").c_str()));
    const AString marker = scratch.File("loads.marker");
    setenv("KCTEST_SCHED_MARKER", marker.c_str(), 1);
    setenv("KCTEST_SCHED_ENV_ERROR", "not here", 1);
    SchedulerAdapter a(folder);
    EXPECT_EQ(9, Init(a, "kctest"));
    EXPECT_TRUE(a.IsLibraryLoaded());
    EXPECT_FALSE(a.IsInitialized());
    struct stat st;
    ASSERT_EQ(0, stat(marker.c_str(), &st));
    // Removing the marker makes the next stat show whether the second Init ran the library's
    // start-up code again.
    std::remove(marker.c_str());
    unsetenv("KCTEST_SCHED_ENV_ERROR");
    // With the environment error cleared, the same name loads again and now initialises.
    EXPECT_EQ(0, Init(a, "kctest"));
    EXPECT_EQ(0, stat(marker.c_str(), &st)) << "the held handle was not closed before the new load";
    unsetenv("KCTEST_SCHED_MARKER");
}

TEST_F(SchedulerAdapterTest, TqvInAnyCaseLooksAtNoFile)
{
    // TQV in any case is accepted with no folder and no proxy library. Initialisation succeeds,
    // dependent jobs are reported as unsupported, and operations that need a library give -1.
    for (const char* name : {"TQV", "tqv", "tQv"}) {
        SchedulerAdapter a("");  // no folder at all
        EXPECT_EQ(0, Init(a, name)) << name;
        EXPECT_TRUE(a.IsInitialized());
        bool supports = true;
        EXPECT_EQ(0, a.SupportsDependentJobs(err, supports));
        EXPECT_FALSE(supports);
        EXPECT_EQ(-1, a.CheckEnvironment(err));
        EXPECT_EQ("No scheduler proxy library loaded", err);
        EXPECT_EQ(-1, a.InitializeSchedulerLibrary(err, "x"));
        // A repeated TQV initialisation also returns 0.
        EXPECT_EQ(0, Init(a, "TQV"));
    }
    // No entry call was logged for any of the three spellings.
    EXPECT_TRUE(Calls().empty());
}

TEST_F(SchedulerAdapterTest, AfterServiceModeEveryInitializationIsRefused)
{
    SchedulerAdapter a(dir);
    // After one service-mode initialisation, every further one gives -6, whether for the same
    // name, another library or TQV, and the loaded name stays.
    ASSERT_EQ(0, Init(a, "kctest", true));
    for (const char* name : {"kctest", "other", "TQV"}) {
        err.clear();
        EXPECT_EQ(-6, Init(a, name)) << name;
        EXPECT_EQ("Scheduler adapter already initialized. Restart DurivoDUVService to initialize it again.", err);
    }
    EXPECT_EQ("kctest", a.GetSchedulerName());
}

TEST_F(SchedulerAdapterTest, TheSingletonLooksBesideTheExecutable)
{
    // Instance returns the same adapter each time. As the error text shows, it looks in the
    // executable's folder followed by schedulers/.
    SchedulerAdapter* a = SchedulerAdapter::Instance();
    EXPECT_EQ(a, SchedulerAdapter::Instance());
    EXPECT_EQ(-3, a->InitializeScheduler(err, "kcabsent", "", false));
    EXPECT_EQ("Scheduler proxy library '" + core::GetExeDirPath() + "schedulers/libkcabsent_scheduler_64.so' not found",
              err);
}

TEST_F(SchedulerAdapterTest, ErrorTexts)
{
    // Codes 0 and -1 to -5 each have their own text, with F placed where a name belongs; a code
    // outside them, such as 7, gives Unknown error.
    const std::pair<int, const char*> rows[] = {
        {0, "No error"},
        {-2, "Scheduler proxy library function 'F' not found"},
        {-3, "Scheduler proxy library 'F' not found"},
        {-4, "Invalid input argument in function 'F'"},
        {-5, "Invalid output argument in function 'F'"},
        {-1, "Scheduler proxy library 'F' not loaded"},
        {7, "Unknown error"},
    };
    for (const auto& r : rows)
        EXPECT_EQ(r.second, SchedulerAdapter::CreateErrorMsg(r.first, "F")) << r.first;
    // With an empty name, -1 gives a text about no library at all instead.
    EXPECT_EQ("No scheduler proxy library loaded", SchedulerAdapter::CreateErrorMsg(-1, ""));
}

TEST_F(SchedulerAdapterTest, UninitializedOperationsGiveMinusOne)
{
    SchedulerAdapter a(dir);
    AString i1, i2, i3, output;
    int state = 0;
    io::CBlock out;
    // The job set's seven blocks, passed in order to submit and preview.
    const std::vector<io::CBlock> job = kcjobtest::FilledJobSet(false, 1).Write();
    // Without initialisation, each operation gives -1 and the no-library text, and logs exactly
    // one error line naming itself.
    const std::pair<const char*, std::function<int()>> rows[] = {
        {"GetSchedulerInfo", [&] { return a.GetSchedulerInfo(err, i1, i2, i3, UserBlock("u")); }},
        {"GetJobState", [&] { return a.GetJobState(err, state, "1", "", UserBlock("u")); }},
        {"GetProxySpecs", [&] { return a.GetProxySpecs(err, out); }},
        {"ExecProxyFunc", [&] { return a.ExecProxyFunc(err, output, 1, CmdLineBlock(), UserBlock("u"), "t"); }},
        {"SubmitJobEx",
         [&] { return a.SubmitJobEx(err, output, job[0], job[1], job[2], job[3], job[4], job[5], job[6]); }},
        {"PreviewJobEx",
         [&] { return a.PreviewJobEx(err, output, job[0], job[1], job[2], job[3], job[4], job[5], job[6]); }},
        {"InitializeSchedulerLibrary", [&] { return a.InitializeSchedulerLibrary(err, "cfg"); }},
    };
    LogCapture log;
    for (const auto& row : rows) {
        err.clear();
        EXPECT_EQ(-1, row.second()) << row.first;
        EXPECT_EQ("No scheduler proxy library loaded", err) << row.first;
        EXPECT_EQ(std::vector<std::string>{"Error: SchedulerAdapter: " + std::string(row.first) +
                                           " error: No scheduler proxy library loaded.\n"},
                  ErrorLines(log));
    }
}

TEST_F(SchedulerAdapterTest, LibraryOperationsReachTheEntriesAndBringResultsBack)
{
    SchedulerAdapter a(dir);
    ASSERT_EQ(0, Init(a, "kctest", true));  // service mode: users other than the caller pass
    ClearCalls();
    // The test library returns these names from GetFilteredNodeList.
    setenv("KCTEST_SCHED_NODES", "n1,n2", 1);
    AString i1, i2, i3, output;
    ASSERT_EQ(0, a.GetSchedulerInfo(err, i1, i2, i3, UserBlock("ann")));
    // The three info strings, plus the note the library leaves in err.
    EXPECT_EQ("kctest/1.0/Linux/info note", i1 + "/" + i2 + "/" + i3 + "/" + err);
    int state = 0;
    // The base path is not among the arguments GetJobState logs.
    ASSERT_EQ(0, a.GetJobState(err, state, "42", "/base/not/passed", UserBlock("bob")));
    EXPECT_EQ(3, state);
    // true is logged as 1.
    EXPECT_EQ(0, a.AbortJob(err, "43", true, UserBlock("bob")));
    EXPECT_EQ(0, a.SetHeadNodeAsUser(err, "head1", UserBlock("dee")));
    bool supports = false;
    EXPECT_EQ(0, a.SupportsDependentJobs(err, supports));
    EXPECT_TRUE(supports);
    JobCmdLine cmd;
    cmd.SetCmdLineArgs({"run", "a b"});
    io::CBlock cmdBlock("JobCmdLine");
    ASSERT_EQ(0, cmd.Write(cmdBlock));
    ASSERT_EQ(0, a.ExecProxyFunc(err, output, 10, cmdBlock, UserBlock("cy"), "t"));
    // The library's output comes back, and its note is left in err.
    EXPECT_EQ("done t", output);
    EXPECT_EQ("exec note", err);

    UniformComputeResources uni;
    // A single attribute, which the library logs as mem=4G;.
    uni.SetComputeResourceAttributes({{"mem", "4G"}});
    io::CBlock uniBlock("UniformComputeResources"), nodesBlock, specsBlock, attrsBlock;
    ASSERT_EQ(0, uni.Write(uniBlock));
    ASSERT_EQ(0, a.GetFilteredNodeList(err, nodesBlock, uniBlock));
    const FilteredNodesStruct plainNodes = PlainOf<FilteredNodes, FilteredNodesStruct>(nodesBlock);
    EXPECT_EQ((std::vector<std::string>{"n1", "n2"}), plainNodes.nodeNames);
    ASSERT_EQ(0, a.GetProxySpecs(err, specsBlock));
    const auto plainSpecs = PlainOf<CSelectSchedulerProxySpecVec, SchedProxySpecVecStruct>(specsBlock);
    ASSERT_EQ(1u, plainSpecs.specs.size());
    EXPECT_EQ("KC Test", plainSpecs.specs[0].displayName);
    EXPECT_TRUE(plainSpecs.specs[0].useAsyncCommands);
    ASSERT_EQ(0, a.GetComputeResourceAttributes(err, attrsBlock));
    const auto plainDefs = PlainOf<JobAttributeDefinitions, AttributeDefinitionsStruct>(attrsBlock);
    ASSERT_EQ(1u, plainDefs.definitions.size());
    EXPECT_EQ((std::vector<std::string>{"short", "long"}), plainDefs.definitions[0].menuItems);

    // The full log, in call order: every named user reaches the library with its password, shown
    // as name+pw.
    EXPECT_EQ((std::vector<std::string>{"GetSchedulerInfo|ann+pw", "GetJobState|42|bob+pw", "AbortJob|43|1|bob+pw",
                                        "SetHeadNode|head1|dee+pw", "SupportsDependentJobs|0",
                                        "ExecProxyFunc|10|[run][a b]|cy+pw|t",
                                        "GetFilteredNodeList|mem=4G;", "GetProxySpecs", "GetComputeResourceAttributes"}),
              Calls());
    unsetenv("KCTEST_SCHED_NODES");
}

TEST_F(SchedulerAdapterTest, ALibraryFailurePassesThroughAndOutputRecordsStayUnwritten)
{
    SchedulerAdapter a(dir);
    ASSERT_EQ(0, Init(a, "kctest"));
    // The test library now returns 17 from the entries called below.
    setenv("KCTEST_SCHED_RESULT", "17", 1);
    io::CBlock specsBlock("SelectSchedProxySpecVec");
    LogCapture log;
    EXPECT_EQ(17, a.GetProxySpecs(err, specsBlock));
    // A failed GetProxySpecs writes nothing into the block.
    EXPECT_TRUE(specsBlock.begin() == specsBlock.end());
    int state = 0;
    EXPECT_EQ(17, a.GetJobState(err, state, "1", "", UserBlock("")));
    EXPECT_EQ(3, state);  // out values come back whatever the result
    EXPECT_EQ("state note", err);
    // A submit logs the entry that failed, not the operation.
    const std::vector<io::CBlock> job = kcjobtest::FilledJobSet(false, 1).Write();
    io::CBlock user("JobSubmissionUser");
    // A default user block has no name, so this adapter, which is not in service mode, accepts it.
    ASSERT_EQ(0, JobSubmissionUser().Write(user));
    AString out;
    // The job set's method 1 leads to SubmitUniformJob, whose name the error line carries; the
    // library's output still comes back.
    EXPECT_EQ(17, a.SubmitJobEx(err, out, job[0], job[1], job[2], job[3], job[4], user, job[6]));
    EXPECT_EQ("job-1", out);
    // Each failure logs the entry name followed by the text in err, which stays empty when the
    // library left none.
    EXPECT_EQ((std::vector<std::string>{"Error: SchedulerAdapter: GetProxySpecs error: .\n",
                                        "Error: SchedulerAdapter: GetJobState error: state note.\n",
                                        "Error: SchedulerAdapter: SubmitUniformJob error: .\n"}),
              ErrorLines(log));
    unsetenv("KCTEST_SCHED_RESULT");
}

TEST_F(SchedulerAdapterTest, MissingEntriesAndBadInputBlocks)
{
    SchedulerAdapter a(dir);
    ASSERT_EQ(0, Init(a, "kcmiss"));  // not service mode: a named user is refused
    ClearCalls();
    io::CBlock notAUser("JobSubmissionUser");
    // The block has the right name but not the user's keys, so it does not read.
    notAUser.AddText("Unrelated", "x");
    io::CBlock notACmdLine("JobCmdLine");  // its arguments missing
    const std::vector<io::CBlock> job = kcjobtest::FilledJobSet(false, 1).Write();  // a named user
    // The suffix the adapter adds when a named user is refused outside service mode.
    const AString refused = ": Job submission as a different user only supported for remote submission.";
    AString i1, i2, i3, output;
    int state = 0;
    struct Row {
        const char* what;
        std::function<int()> call;
        int code;
        AString err;
        std::string line;  // the one level-2 line
    } rows[] = {
        {"no GetJobState", [&] { return a.GetJobState(err, state, "1", "", UserBlock("u")); }, -2,
         "Scheduler proxy library function 'GetJobState' not found",
         "GetJobState error: Scheduler proxy library function 'GetJobState' not found.\n"},
        {"no SetHeadNode", [&] { return a.SetHeadNode(err, "h"); }, -2,
         "Scheduler proxy library function 'SetHeadNode' not found",
         "SetHeadNode error: Scheduler proxy library function 'SetHeadNode' not found.\n"},
        {"info, user unreadable", [&] { return a.GetSchedulerInfo(err, i1, i2, i3, notAUser); }, -4,
         "Invalid input argument in function 'GetSchedulerInfo'",
         "GetSchedulerInfo error reading an input data block.\n"},
        {"info, user refused", [&] { return a.GetSchedulerInfo(err, i1, i2, i3, UserBlock("u")); }, -4,
         "Invalid input argument in function 'GetSchedulerInfo'" + refused,
         "GetSchedulerInfo error: Invalid input argument in function 'GetSchedulerInfo'" + refused + ".\n"},
        {"exec, command line unreadable",
         [&] { return a.ExecProxyFunc(err, output, 1, notACmdLine, UserBlock(""), "t"); }, -4,
         "Invalid input argument in function 'ExecProxyFunc'", "ExecProxyFunc error reading an input data block.\n"},
        {"exec, user unreadable", [&] { return a.ExecProxyFunc(err, output, 1, CmdLineBlock(), notAUser, "t"); }, -4,
         "Invalid input argument in function 'ExecProxyFunc'", "ExecProxyFunc error reading an input data block.\n"},
        {"exec, user refused", [&] { return a.ExecProxyFunc(err, output, 1, CmdLineBlock(), UserBlock("u"), "t"); }, -4,
         "Invalid input argument in function 'ExecProxyFunc'" + refused,
         "ExecProxyFunc error: Invalid input argument in function 'ExecProxyFunc'" + refused + ".\n"},
        {"submit, user refused",
         [&] { return a.SubmitJobEx(err, output, job[0], job[1], job[2], job[3], job[4], job[5], job[6]); }, -4,
         "Invalid input argument in function 'SubmitJobEx'" + refused,
         "SubmitJobEx error: Invalid input argument in function 'SubmitJobEx'" + refused + ".\n"},
        {"preview, user refused",
         [&] { return a.PreviewJobEx(err, output, job[0], job[1], job[2], job[3], job[4], job[5], job[6]); }, -4,
         "Invalid input argument in function 'PreviewJobEx'" + refused,
         "PreviewJobEx error: Invalid input argument in function 'PreviewJobEx'" + refused + ".\n"},
    };
    LogCapture log;
    for (const Row& row : rows) {
        err.clear();
        EXPECT_EQ(row.code, row.call()) << row.what;
        EXPECT_EQ(row.err, err) << row.what;
        // Each row logs exactly one error line, and ErrorLines clears it before the next row.
        EXPECT_EQ(std::vector<std::string>{"Error: SchedulerAdapter: " + row.line}, ErrorLines(log)) << row.what;
    }
    EXPECT_TRUE(Calls().empty()) << "a library entry was called";
}

TEST_F(SchedulerAdapterTest, SubmitAndPreviewDispatchOnMethodAndSchedulerName)
{
    // As the rows show, pbs with method 3 and other with method 5 reach the Ex entries. Win and
    // pbs with methods 1 and 2 reach SubmitJob and PreviewJob. Other with methods 1, 2 and 4
    // reaches the Uniform and NonUniform entries, the latter with their node list.
    struct Row {
        const char* scheduler;
        int method;
        bool submit;
        const char* call;  // the start of the logged call
    } rows[] = {
        {"pbs", 3, true, "SubmitJobEx|3|"},
        {"other", 5, false, "PreviewJobEx|5|"},
        {"win", 1, true, "SubmitJob|1/12/3/5/-1|"},
        {"pbs", 2, false, "PreviewJob|1/10/1/10/-1|"},
        {"other", 1, true, "SubmitUniformJob|1/12/3/5/-1|"},
        {"other", 2, true, "SubmitNonUniformJob|1/10/1/10/-1|node-a:2:8;"},
        {"other", 4, false, "PreviewNonUniformJob|1/100/1/100/-1|node-a:2:8;"},
    };
    for (const Row& r : rows) {
        SchedulerAdapter a(dir);
        ASSERT_EQ(0, Init(a, r.scheduler, true));  // the job set's user is named
        ClearCalls();
        kcjobtest::JobSet set = kcjobtest::FilledJobSet(true, r.method);
        const std::vector<io::CBlock> b = set.Write();
        AString out;
        const int result = r.submit ? a.SubmitJobEx(err, out, b[0], b[1], b[2], b[3], b[4], b[5], b[6])
                                    : a.PreviewJobEx(err, out, b[0], b[1], b[2], b[3], b[4], b[5], b[6]);
        EXPECT_EQ(0, result) << r.call << " " << err;
        // One call: the job's texts hold line feeds, so the whole log is compared.
        std::stringstream calls;
        calls << std::ifstream(logFile).rdbuf();
        // find returning 0 means the log starts with the expected call.
        EXPECT_EQ(0u, calls.str().find(r.call)) << calls.str();
        EXPECT_FALSE(out.empty());
    }
}

TEST_F(SchedulerAdapterTest, ABadJobBlockStopsTheSubmitBeforeTheLibraryAndBeforeTheEntryCheck)
{
    SchedulerAdapter a(dir);
    ASSERT_EQ(0, Init(a, "kcmiss", true));  // lacks SubmitNonUniformJob; the job set's user is named
    kcjobtest::JobSet set = kcjobtest::FilledJobSet(false, 2);
    const std::vector<io::CBlock> good = set.Write();
    AString out;
    LogCapture log;
    // A well-formed method 2 job gets past reading its blocks and stops at the entry check, giving
    // -2 because the entry is missing.
    EXPECT_EQ(-2, a.SubmitJobEx(err, out, good[0], good[1], good[2], good[3], good[4], good[5], good[6]));
    EXPECT_EQ("Scheduler proxy library function 'SubmitNonUniformJob' not found", err);
    EXPECT_EQ(std::vector<std::string>{"Error: SchedulerAdapter: SubmitNonUniformJob error: " + err + ".\n"},
              ErrorLines(log));
    // The two list records (resources, options) read any block of theirs.
    for (int bad : {0, 2, 4, 5, 6}) {
        std::vector<io::CBlock> b = good;
        // Replaces one block with an empty one of the same name. A result of -4 shows the block is
        // read before the entry check, which would give -2.
        b[bad] = io::CBlock(b[bad].Name());  // every key missing
        const int r = a.SubmitJobEx(err, out, b[0], b[1], b[2], b[3], b[4], b[5], b[6]);
        if (r == -4)
            EXPECT_EQ("Invalid input argument in function 'SubmitJobEx'", err);
        else
            ADD_FAILURE() << "block " << bad << " read despite missing keys: " << r;
        EXPECT_EQ(std::vector<std::string>{"Error: SchedulerAdapter: SubmitJobEx error reading an input data block.\n"},
                  ErrorLines(log))
            << "block " << bad;
    }
    EXPECT_TRUE(Calls().size() == 2u);  // Initialize and CheckEnvironment only
}

}  // namespace
