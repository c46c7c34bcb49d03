// The built-in file-queue scheduler in this process: job state files,
// refusals, texts and the logging switches. Jobs that really start are in
// process_tqv_daemon.cpp (they need a caller the kernel can name).
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <functional>
#include <sstream>

#include <gtest/gtest.h>

#include "../../../../tests/TestSupport.h"
#include "SchedulerAdapter.h"
#include "TqvDaemonSupport.h"
#include "TqvSchedulerAdapter.h"
#include "cxcore/Log.h"
#include "cxcore/LogReset.h"

namespace {

using kctqv::MakeJob;

class TqvAdapter : public ::testing::Test {
protected:
    void SetUp() override
    {
        ASSERT_FALSE(scratch.path.empty());
        kcjobtest::SetJobUserSettings();
    }
    int Submit(TqvSchedulerAdapter& a, kctqv::JobBlocks const& job)
    {
        return a.SubmitJobEx(err, out, job[0], job[1], job[2], job[3], job[4], job[5], job[6]);
    }
    int Preview(TqvSchedulerAdapter& a, kctqv::JobBlocks const& job)
    {
        return a.PreviewJobEx(err, out, job[0], job[1], job[2], job[3], job[4], job[5], job[6]);
    }
    void Touch(const char* name) { std::ofstream(scratch.File(name)) << ""; }

    kclaunch::ScratchDir scratch;
    TqvSchedulerAdapter tqv{""};
    AString err, out;
};

TEST_F(TqvAdapter, JobStateFromTheThreeFiles)
{
    struct Row {
        bool q, lock, completed;
        int state;
        const char* line;
    };
    const Row rows[] = {
        {false, false, false, 0, "state is unknown."},  {true, false, false, 1, "state is queued."},
        {false, true, false, 2, "state is running."},   {false, false, true, 6, "state is done."},
        {true, false, true, 6, "state is done."},       {false, true, true, 2, "state is running."},
        {true, true, false, 2, "state is running."},    {true, true, true, 2, "state is running."},
    };
    const AString base = scratch.File("job1");
    for (const Row& r : rows) {
        SCOPED_TRACE(testing::Message() << r.q << r.lock << r.completed);
        for (const char* suffix : {".q", ".lock", ".q.completed"})
            std::remove((base + suffix).c_str());
        if (r.q)
            Touch("job1.q");
        if (r.lock)
            Touch("job1.lock");
        if (r.completed)
            Touch("job1.q.completed");
        LogCapture log;
        int state = -7;
        EXPECT_EQ(0, tqv.GetJobState(err, state, "id-1", base, io::CBlock()));
        EXPECT_EQ(r.state, state);
        EXPECT_EQ(1u, log.Count(std::string("Info: TqvSchedulerAdapter: GetJobState: ") + r.line));
        EXPECT_EQ(1u, log.Count("GetJobState starting for job id-1."));
        EXPECT_EQ(1u, log.Count("q file name = \"" + base + ".q\"."));
        EXPECT_EQ(1u, log.Count(std::string("q file ") + (r.q ? "exists." : "does not exist.")));
    }
    // The files are only looked at.
    struct stat st;
    EXPECT_EQ(0, stat((base + ".q").c_str(), &st));
}

// A job id or file name from a peer stays inside its own log line.
TEST_F(TqvAdapter, PeerTextsInJobStateLinesStartNoLine)
{
    LogCapture log;
    int state = -7;
    const AString base = scratch.File("b\nc");
    EXPECT_EQ(0, tqv.GetJobState(err, state, "j\n* * * * * root x\r\t\x01\x7f", base, io::CBlock()));
    EXPECT_EQ(0, state);
    EXPECT_EQ(1u, log.Count("GetJobState starting for job j\\n* * * * * root x\\r\\t\\x01\\x7f.\n")) << log.Text();
    EXPECT_EQ(1u, log.Count("q file name = \"" + scratch.File("b\\nc") + ".q\".\n")) << log.Text();
    EXPECT_EQ(1u, log.Count("lock file name = \"" + scratch.File("b\\nc") + ".lock\".\n")) << log.Text();
    for (auto const& l : log.Lines())
        for (size_t i = 0; i + 1 < l.text.size(); ++i)
            EXPECT_FALSE(static_cast<unsigned char>(l.text[i]) < 0x20 || l.text[i] == 0x7f) << l.text;
}

TEST_F(TqvAdapter, RefusedOperationsGiveTheirNameAndThreeLines)
{
    io::CBlock block;
    struct Row {
        const char* logName;
        const char* reported;
        std::function<int()> call;
    };
    const std::vector<Row> rows = {
        {"InitializeScheduler", "InitializeScheduler", [&] { return tqv.InitializeScheduler(err, "x", "", false); }},
        {"InitializeSchedulerAsUser", "InitializeScheduler",
         [&] { return tqv.InitializeSchedulerAsUser(err, "x", block, "", false); }},
        {"InitializeSchedulerLibrary", "InitializeSchedulerLibrary",
         [&] { return tqv.InitializeSchedulerLibrary(err, ""); }},
        {"InitializeSchedulerLibraryAsUser", "InitializeSchedulerLibrary",
         [&] { return tqv.InitializeSchedulerLibraryAsUser(err, "", block); }},
        {"CheckEnvironment", "CheckEnvironment", [&] { return tqv.CheckEnvironment(err); }},
        {"AbortJob", "AbortJob", [&] { return tqv.AbortJob(err, "j", true, block); }},
        {"GetFilteredNodeList", "GetFilteredNodeList", [&] { return tqv.GetFilteredNodeList(err, block, block); }},
        {"SetHeadNode", "SetHeadNode", [&] { return tqv.SetHeadNode(err, "h"); }},
        {"SetHeadNodeAsUser", "SetHeadNode", [&] { return tqv.SetHeadNodeAsUser(err, "h", block); }},
    };
    for (const Row& r : rows) {
        SCOPED_TRACE(r.logName);
        LogCapture log;
        err = "before";
        EXPECT_EQ(-101, r.call());
        EXPECT_EQ(std::string("Function '") + r.reported + "' is not supported for Kestro TQV.", err);
        const auto lines = log.Lines();
        ASSERT_EQ(3u, lines.size());
        const std::string head = std::string("Info: TqvSchedulerAdapter: ") + r.logName;
        EXPECT_EQ(head + " starting.\n", lines[0].text);
        EXPECT_EQ(4, lines[0].level);
        EXPECT_EQ(head + " not supported for Kestro TQV.\n", lines[1].text);
        EXPECT_EQ(2, lines[1].level);
        EXPECT_EQ(head + " done.\n", lines[2].text);
    }
}

TEST_F(TqvAdapter, InformationAndEmptyRecords)
{
    AString a, b, c;
    EXPECT_EQ(0, tqv.GetSchedulerInfo(err, a, b, c, io::CBlock()));
    EXPECT_EQ("TQV|Kestro TQV|-", a + "|" + b + "|" + c);
    bool supports = true;
    EXPECT_EQ(0, tqv.SupportsDependentJobs(err, supports));
    EXPECT_FALSE(supports);
    io::CBlock attributes("JobAttributeDefinitions"), specs("SelectSchedProxySpecVec");
    EXPECT_EQ(0, tqv.GetComputeResourceAttributes(err, attributes));
    GenericScheduler::JobAttributeDefinitions readAttributes;
    EXPECT_EQ(0, readAttributes.Read(attributes));
    EXPECT_EQ(0, tqv.GetProxySpecs(err, specs));
    GenericScheduler::CSelectSchedulerProxySpecVec readSpecs;
    EXPECT_EQ(0, readSpecs.Read(specs));
}

TEST_F(TqvAdapter, CommandLineQuotingAndEnvironmentText)
{
    struct Row {
        std::vector<AString> args;
        const char* text;
    };
    const Row rows[] = {
        // Balanced, as a shell reads it back: the closing apostrophe follows.
        {{"a", "b c", "", "it's"}, "a 'b c' '' 'it'\\''s'"},
        {{"user@host", "x=1,y", "A9"}, "'user@host' x=1,y A9"},
        {{"tab\there", "$HOME", "a;b", "~", "[x]", "p+q", "back\\slash"},
         "'tab\there' '$HOME' 'a;b' '~' '[x]' 'p+q' 'back\\slash'"},
        // Only the command's own name is read as an assignment.
        {{"A=1", "#x", "{a,b}", "x=1"}, "'A=1' '#x' '{a,b}' x=1"},
        {{}, ""},
    };
    for (const Row& r : rows) {
        AString text = "old";
        TqvSchedulerAdapter::CreateCommandLine(text, r.args);
        EXPECT_EQ(std::string(r.text), text);
    }
    // A shell reads every argument back unchanged, the first one as the
    // command's name: a program called "A=1" prints its name and arguments.
    // The first one would be an assignment, "#x" a comment taking the rest
    // of the line; "~root" and "{a,b}" expand in some shells.
    const std::vector<AString> tricky = {"A=1", "a", "b c", "", "it's", "'", "x=1,y", "$HOME", "a\"b", "tab\t",
                                         "*?[]", "#x", "after", "~root", "~", "{a,b}", "{}", "a}"};
    const AString bin = scratch.File("bin");
    ASSERT_EQ(0, mkdir(bin.c_str(), 0700));
    std::ofstream(bin + "/A=1") << "#!/bin/sh\nprintf '[%s]' \"${0##*/}\" \"$@\"\n";
    ASSERT_EQ(0, chmod((bin + "/A=1").c_str(), 0700));
    AString line;
    TqvSchedulerAdapter::CreateCommandLine(line, tricky);
    const AString script = scratch.File("args.sh");
    std::ofstream(script) << line << "\n";
    std::string expected;
    for (auto const& a : tricky)
        expected += "[" + a + "]";
    // bash as well where there is one: it expands braces.
    for (const char* shell : {"/bin/sh", "/bin/bash"}) {
        if (access(shell, X_OK) != 0)
            continue;
        FILE* p = popen(("PATH='" + bin + "':\"$PATH\" " + shell + " '" + script + "' 2>&1").c_str(), "r");
        ASSERT_NE(nullptr, p);
        std::string back;
        char buffer[256];
        for (size_t n; (n = fread(buffer, 1, sizeof buffer, p)) > 0;)
            back.append(buffer, n);
        pclose(p);
        EXPECT_EQ(expected, back) << shell << " read: " << line;
    }
    // Through PreviewJobEx: the command line, then the variables by name.
    EXPECT_EQ(0, Preview(tqv, MakeJob({"a", "b c", "", "it's"}, {{"B", "2"}, {"A", "1"}})));
    EXPECT_EQ(std::string("a 'b c' '' 'it'\\''s'\n\nEnvironment variables:\n    <A> = <1>\n    <B> = <2>"), out);
}

TEST_F(TqvAdapter, BadSubmissionsStartNothingAndSayWhy)
{
    const AString marker = scratch.File("started");
    const std::vector<AString> touch = {"/usr/bin/touch", marker};
    struct Row {
        const char* what;
        kctqv::JobBlocks job;
        int code;
        std::string text;
    };
    const std::vector<Row> rows = {
        {"method 1", MakeJob(touch, {}, 1), -102, "Invalid input argument in function 'SubmitJobEx' in Kestro TQV"},
        {"method 3", MakeJob(touch, {}, 3), -102, "Invalid input argument in function 'SubmitJobEx' in Kestro TQV"},
        {"method 5", MakeJob(touch, {}, 5), -102, "Invalid input argument in function 'SubmitJobEx' in Kestro TQV"},
        {"empty name", MakeJob(touch, {{"", "x"}}), -102,
         "Invalid input argument in function 'SubmitJobEx' in Kestro TQV"},
        {"name with =", MakeJob(touch, {{"A=B", "x"}}), -102,
         "Invalid input argument in function 'SubmitJobEx' in Kestro TQV"},
        {"one argument", MakeJob({"/usr/bin/touch it's"}), -104,
         "Not enough arguments in command line: '/usr/bin/touch it'\\''s'"},
        {"no argument", MakeJob({}), -104, "Not enough arguments in command line: "},
    };
    for (const Row& r : rows) {
        SCOPED_TRACE(r.what);
        err.clear();
        EXPECT_EQ(r.code, Submit(tqv, r.job));
        EXPECT_EQ(r.text, err);
    }
    // Method 1 fails before the command line is read: a broken one is not seen.
    kctqv::JobBlocks broken = MakeJob(touch, {}, 1);
    broken.b[0] = io::CBlock("JobCmdLine");
    broken.b[0].AddText("CmdLineArgs", "not a list");
    LogCapture log;
    EXPECT_EQ(-102, Submit(tqv, broken));
    EXPECT_EQ(1u, log.Count("SubmitJobEx invalid resource specification method."));
    EXPECT_EQ(0u, log.Count("error reading"));
    // A root process without a caller the kernel names, and without
    // credentials, starts nothing.
    if (geteuid() == 0) {
        EXPECT_EQ(-105, Submit(tqv, MakeJob(touch)));
        EXPECT_EQ("Error starting child process: the caller is not a verified local user; a user name and password "
                  "are required",
                  err);
    }
    usleep(200000);
    struct stat st;
    EXPECT_NE(0, stat(marker.c_str(), &st));
}

TEST_F(TqvAdapter, LogPathIsAllowedForRootOnlyInsideTheFolder)
{
    const AString logs = scratch.File("logs");
    ASSERT_EQ(0, mkdir(logs.c_str(), 0700));
    ASSERT_EQ(0, mkdir((logs + "/sub").c_str(), 0700));
    ASSERT_EQ(0, mkdir(scratch.File("logs2").c_str(), 0700));
    ASSERT_EQ(0, symlink("/etc", (logs + "/etc").c_str()));
    ASSERT_EQ(0, symlink("/etc/passwd", (logs + "/passwd.log").c_str()));
    struct Row {
        AString path, dir;
        bool root, allowed;
    };
    const Row rows[] = {
        {logs + "/a.log", logs, true, true},
        {logs + "/sub/a.log", logs, true, true},
        {logs + "/sub/../a.log", logs, true, true},
        {logs + "/../a.log", logs, true, false},
        {scratch.File("logs2/a.log"), logs, true, false},
        {logs + "/etc/a.log", logs, true, false},
        {logs + "/passwd.log", logs, true, false},
        {logs + "/nosuchdir/a.log", logs, true, false},
        {logs + "/", logs, true, false},
        {logs + "/..", logs, true, false},
        {"a.log", logs, true, false},
        {logs + "/a.log", "", true, false},
        {"/etc/passwd", "", false, true},
    };
    for (const Row& r : rows)
        EXPECT_EQ(r.allowed, TqvSchedulerAdapter::IsLogPathAllowed(r.path, r.dir, r.root)) << r.path;
}

// The logging variables of ExecProxyFunc 10, restored after each test.
class TqvLogging : public TqvAdapter {
protected:
    static constexpr const char* kVars[] = {"VUZURO_DEZED_EVO_HOSTNAME", "KESTRO_DEBUG_MODE", "VUZURO_DEZED_EVO",
                                           "VUZURO_DEZED_EVO_LINUX", "VUZURO_DEZED_EVO_WINDOWS",
                                           "VUZURO_DEZED_EVO_SEPARATE", "VUZURO_DEZED_EVO_THREAD_ID",
                                           "VUZURO_DEZED_EVO_TIMESTAMP"};
    void SetUp() override
    {
        TqvAdapter::SetUp();
        for (const char* v : kVars) {
            const char* value = getenv(v);
            saved.emplace_back(v, value ? std::string(value) : std::string("\x01"));
            unsetenv(v);
        }
        setenv("VUZURO_DEZED_EVO_THREAD_ID", "0", 1);
    }
    void TearDown() override
    {
        for (auto const& s : saved)
            s.second == "\x01" ? unsetenv(s.first.c_str()) : setenv(s.first.c_str(), s.second.c_str(), 1);
        KesConfineLogFile("");
        KesResetDebug();
    }
    int Exec(TqvSchedulerAdapter& a, std::vector<AString> const& args, int function = 10)
    {
        io::CBlock cmd("JobCmdLine");
        GenericScheduler::JobCmdLine line;
        line.SetCmdLineArgs(args);
        EXPECT_EQ(0, line.Write(cmd));
        return a.ExecProxyFunc(err, out, function, cmd, io::CBlock(), "");
    }
    static std::string Env(const char* name)
    {
        const char* v = getenv(name);
        return v ? v : "<unset>";
    }
    std::vector<std::pair<std::string, std::string>> saved;
};
constexpr const char* TqvLogging::kVars[];

TEST_F(TqvLogging, LevelAndEscapedPrefixAreSetAndTheLogMovesToTheNewFile)
{
    const AString logs = scratch.File("logs");
    ASSERT_EQ(0, mkdir(logs.c_str(), 0700));
    TqvSchedulerAdapter adapter(logs);
    // The request as a client writes it: JSON-like, backslashes escaped.
    const AString file = logs + "/tqv\\one.log";
    const AString request = "{\"LogLevel\":\"4\",\"LogPrefix\":\"" + logs + "/tqv\\\\one.log\",\"Other\":\"x\"}";
    EXPECT_EQ(0, Exec(adapter, {request}));
    EXPECT_EQ("4", Env("KESTRO_DEBUG_MODE"));
    EXPECT_EQ(file, Env("VUZURO_DEZED_EVO"));
    for (const char* other : {"VUZURO_DEZED_EVO_HOSTNAME", "VUZURO_DEZED_EVO_LINUX", "VUZURO_DEZED_EVO_WINDOWS",
                              "VUZURO_DEZED_EVO_SEPARATE", "VUZURO_DEZED_EVO_TIMESTAMP"})
        EXPECT_EQ("<unset>", Env(other)) << other;
    EXPECT_EQ("0", Env("VUZURO_DEZED_EVO_THREAD_ID"));
    // The logging was reset: a later line lands in the new file.
    int state = 0;
    adapter.GetJobState(err, state, "after-reset", scratch.File("none"), io::CBlock());
    std::ifstream in(file);
    std::stringstream text;
    text << in.rdbuf();
    EXPECT_NE(std::string::npos, text.str().find("GetJobState starting for job after-reset.")) << text.str();
}

TEST_F(TqvLogging, EscapesAndTheEndOfTheValue)
{
    TqvSchedulerAdapter adapter("");
    EXPECT_EQ(0, Exec(adapter, {"\"LogHost\":\"a\\\"b\\tc\\nd\\qe\",\"LogTime\":\"1", "second argument"}));
    EXPECT_EQ("a\"b\tc\nd" "qe", Env("VUZURO_DEZED_EVO_HOSTNAME"));
    EXPECT_EQ("1", Env("VUZURO_DEZED_EVO_TIMESTAMP"));
    // An empty value leaves the variable alone.
    EXPECT_EQ(0, Exec(adapter, {"\"LogTime\":\"\""}));
    EXPECT_EQ("1", Env("VUZURO_DEZED_EVO_TIMESTAMP"));
}

TEST_F(TqvLogging, AsRootWithoutTheFolderSettingPathsAreRefusedTheLevelStillChanges)
{
    if (geteuid() != 0)
        GTEST_SKIP() << "the path check applies to root only";
    TqvSchedulerAdapter adapter("");
    const AString target = scratch.File("elsewhere.log");
    LogCapture log;
    EXPECT_EQ(0, Exec(adapter, {"{\"LogLevel\":\"3\",\"LogPrefixLinux\":\"" + target + "\",\"LogPrefix\":\"" +
                                target + "\",\"LogPrefixWindows\":\"" + target + "\",\"LogSeparate\":\"1\"}"}));
    EXPECT_EQ("3", Env("KESTRO_DEBUG_MODE"));
    EXPECT_EQ("1", Env("VUZURO_DEZED_EVO_SEPARATE"));
    for (const char* v : {"VUZURO_DEZED_EVO", "VUZURO_DEZED_EVO_LINUX", "VUZURO_DEZED_EVO_WINDOWS"})
        EXPECT_EQ("<unset>", Env(v)) << v;
    size_t refusals = 0;
    for (auto const& l : log.Lines())
        if (l.level == 2 && l.text.find("refused: a root process logs only inside the folder") != std::string::npos)
            ++refusals;
    EXPECT_EQ(3u, refusals);
    // A root adapter with the folder set still refuses a path outside it.
    TqvSchedulerAdapter withFolder(scratch.File("logs"));
    mkdir(scratch.File("logs").c_str(), 0700);
    EXPECT_EQ(0, Exec(withFolder, {"\"LogPrefixLinux\":\"" + target + "\""}));
    EXPECT_EQ("<unset>", Env("VUZURO_DEZED_EVO_LINUX"));
    struct stat st;
    EXPECT_NE(0, stat(target.c_str(), &st));
}

static std::string ReadAll(AString const& path)
{
    std::ifstream in(path);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

// A root daemon whose log file a peer named writes only to a regular file
// inside the folder, reached through no link, however the names change after
// the request was checked.
TEST_F(TqvLogging, AsRootTheLogFileAPeerNamedIsOpenedOnlyInsideTheFolderThroughNoLink)
{
    if (geteuid() != 0)
        GTEST_SKIP() << "the confinement applies to root only";
    const std::string pid = std::to_string(getpid());
    using Step = std::function<void(AString const& logs, AString const& outside)>;
    struct Row {
        const char* what;
        Step before;      // while the request is checked
        const char* file; // the path the request names, inside the folder
        bool separate;
        Step after;       // between the request and a later level-only request
        const char* target;    // outside: must stay empty
        std::string receiver;  // inside: gets the marker (empty: refused)
    };
    auto touch = [](AString const& path) { std::ofstream(path) << ""; };
    const Row rows[] = {
        {"the separate file is a link",
         [&](AString const& logs, AString const& outside) {
             ASSERT_EQ(0, symlink((outside + "/target").c_str(), (logs + "/a.log." + pid).c_str()));
         },
         "a.log", true, nullptr, "target", ""},
        {"the checked file becomes a link",
         [&](AString const& logs, AString const&) { touch(logs + "/a.log"); }, "a.log", false,
         [](AString const& logs, AString const& outside) {
             ASSERT_EQ(0, unlink((logs + "/a.log").c_str()));
             ASSERT_EQ(0, symlink((outside + "/target").c_str(), (logs + "/a.log").c_str()));
         },
         "target", ""},
        {"the checked sub-folder becomes a link",
         [](AString const& logs, AString const&) { ASSERT_EQ(0, mkdir((logs + "/sub").c_str(), 0700)); },
         "sub/a.log", false,
         [](AString const& logs, AString const& outside) {
             ASSERT_EQ(0, rename((logs + "/sub").c_str(), (logs + "/old").c_str()));
             ASSERT_EQ(0, symlink(outside.c_str(), (logs + "/sub").c_str()));
         },
         "a.log", ""},
        {"the file is a second name of a file outside",
         [](AString const& logs, AString const& outside) {
             ASSERT_EQ(0, link((outside + "/target").c_str(), (logs + "/h.log").c_str()));
         },
         "h.log", false, nullptr, "target", ""},
        {"a plain file", nullptr, "a.log", false, nullptr, "target", "a.log"},
        {"a separate file", nullptr, "b.log", true, nullptr, "target", "b.log." + pid},
        {"a file in a sub-folder",
         [](AString const& logs, AString const&) { ASSERT_EQ(0, mkdir((logs + "/sub").c_str(), 0700)); },
         "sub/../sub/a.log", false, nullptr, "target", "sub/a.log"},
    };
    int n = 0;
    for (const Row& r : rows) {
        SCOPED_TRACE(r.what);
        const AString root = scratch.File(("case" + std::to_string(++n)).c_str());
        const AString logs = root + "/logs", outside = root + "/outside";
        ASSERT_EQ(0, mkdir(root.c_str(), 0700));
        ASSERT_EQ(0, mkdir(logs.c_str(), 0700));
        ASSERT_EQ(0, mkdir(outside.c_str(), 0700));
        const AString target = outside + "/" + r.target;
        touch(target);
        if (r.before)
            r.before(logs, outside);
        ASSERT_FALSE(HasFatalFailure());
        TqvSchedulerAdapter adapter(logs);
        LogCapture log;
        EXPECT_EQ(0, Exec(adapter, {"{\"LogLevel\":\"4\",\"LogPrefixLinux\":\"" + logs + "/" + r.file +
                                    "\",\"LogSeparate\":\"" + (r.separate ? "1" : "0") + "\"}"}));
        EXPECT_EQ(logs + "/" + r.file, Env("VUZURO_DEZED_EVO_LINUX"));
        if (r.after)
            r.after(logs, outside);
        ASSERT_FALSE(HasFatalFailure());
        EXPECT_EQ(0, Exec(adapter, {"{\"LogLevel\":\"3\"}"}));
        const std::string marker = "marker of case " + std::to_string(n);
        VadUvazo(1, "%s\n", marker.c_str());
        EXPECT_EQ("", ReadAll(target));
        if (!r.receiver.empty()) {
            EXPECT_NE(std::string::npos, ReadAll(logs + "/" + r.receiver).find(marker + "\n"));
            EXPECT_EQ(0u, log.Count("log file refused")) << log.Text();
        } else {
            EXPECT_LE(1u, log.Count("Error: TqvSchedulerAdapter::ExecProxyFunc() log file refused: a root process "
                                    "logs only to a file inside the folder KESTROCOM_TQV_LOG_DIR names"))
                << log.Text();
        }
        // The next case starts as the process did.
        KesConfineLogFile("");
        for (const char* v : {"VUZURO_DEZED_EVO_LINUX", "VUZURO_DEZED_EVO_SEPARATE"})
            unsetenv(v);
        KesResetDebug();
    }
}

// A log file the process's own environment names is opened as it always
// was, even through a link, when a peer changes only the switches.
TEST_F(TqvLogging, AsRootTheLogFileOfTheOwnEnvironmentMayBeALink)
{
    if (geteuid() != 0)
        GTEST_SKIP() << "the confinement applies to root only";
    const AString logs = scratch.File("logs"), real = scratch.File("real.log"), named = scratch.File("named.log");
    ASSERT_EQ(0, mkdir(logs.c_str(), 0700));
    ASSERT_EQ(0, symlink(real.c_str(), named.c_str()));
    setenv("VUZURO_DEZED_EVO_LINUX", named.c_str(), 1);
    KesResetDebug();
    TqvSchedulerAdapter adapter(logs);
    EXPECT_EQ(0, Exec(adapter, {"{\"LogLevel\":\"3\",\"LogTime\":\"0\"}"}));
    VadUvazo(1, "marker of the own file\n");
    EXPECT_NE(std::string::npos, ReadAll(real).find("marker of the own file\n"));
}

TEST_F(TqvLogging, OtherFunctionsAndBadBlocks)
{
    TqvSchedulerAdapter adapter("");
    EXPECT_EQ(-101, Exec(adapter, {"\"LogLevel\":\"5\""}, 11));
    EXPECT_EQ("Function 'ExecProxyFunc' is not supported for Kestro TQV.", err);
    EXPECT_EQ(-102, Exec(adapter, {}));
    EXPECT_EQ("Invalid input argument in function 'ExecProxyFunc' in Kestro TQV", err);
    EXPECT_EQ("<unset>", Env("KESTRO_DEBUG_MODE"));
    // A block that does not read gives -102 before the function is looked at.
    io::CBlock bad("JobCmdLine");
    bad.AddText("CmdLineArgs", "not a list");
    err.clear();
    EXPECT_EQ(-102, adapter.ExecProxyFunc(err, out, 11, bad, io::CBlock(), ""));
    EXPECT_EQ("Invalid input argument in function 'ExecProxyFunc' in Kestro TQV", err);
}

TEST(TqvErrorTexts, EveryCode)
{
    TqvSchedulerAdapter tqv("");
    EXPECT_EQ("No error", tqv.CreateErrorMsg(0, "x"));
    EXPECT_EQ("Function 'x' is not supported for Kestro TQV.", tqv.CreateErrorMsg(-101, "x"));
    EXPECT_EQ("Invalid input argument in function 'x' in Kestro TQV", tqv.CreateErrorMsg(-102, "x"));
    EXPECT_EQ("Invalid output argument in function 'x' in Kestro TQV", tqv.CreateErrorMsg(-103, "x"));
    EXPECT_EQ("Not enough arguments in command line: x", tqv.CreateErrorMsg(-104, "x"));
    EXPECT_EQ("Error starting child process: x", tqv.CreateErrorMsg(-105, "x"));
    EXPECT_EQ("Unknown error", tqv.CreateErrorMsg(-106, "x"));
}

// SchedulerAdapter under "TQV" forwards to the built-in scheduler.
TEST(TqvThroughSchedulerAdapter, JobOperationsReachTheBuiltInScheduler)
{
    kclaunch::ScratchDir scratch;
    kcjobtest::SetJobUserSettings();
    SchedulerAdapter adapter(scratch.path);
    AString err;
    ASSERT_EQ(0, adapter.InitializeScheduler(err, "tQv", "", false));
    AString a, b, c;
    EXPECT_EQ(0, adapter.GetSchedulerInfo(err, a, b, c, io::CBlock()));
    EXPECT_EQ("TQV|Kestro TQV|-", a + "|" + b + "|" + c);
    std::ofstream(scratch.File("j.lock")) << "";
    int state = 0;
    EXPECT_EQ(0, adapter.GetJobState(err, state, "j", scratch.File("j"), io::CBlock()));
    EXPECT_EQ(2, state);
    EXPECT_EQ(-101, adapter.AbortJob(err, "j", false, io::CBlock()));
    EXPECT_EQ("Function 'AbortJob' is not supported for Kestro TQV.", err);
    EXPECT_EQ(-101, adapter.SetHeadNode(err, "h"));
    EXPECT_EQ("Function 'SetHeadNode' is not supported for Kestro TQV.", err);
    AString preview;
    kctqv::JobBlocks job = MakeJob({"x", "y z"});
    EXPECT_EQ(0, adapter.PreviewJobEx(err, preview, job[0], job[1], job[2], job[3], job[4], job[5], job[6]));
    EXPECT_EQ(std::string("x 'y z'\n\nEnvironment variables:"), preview);
    bool supports = true;
    EXPECT_EQ(0, adapter.SupportsDependentJobs(err, supports));
    EXPECT_FALSE(supports);
    EXPECT_EQ(-1, adapter.CheckEnvironment(err));
    EXPECT_EQ("No scheduler proxy library loaded", err);
}

}  // namespace
