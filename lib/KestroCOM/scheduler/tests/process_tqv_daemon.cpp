// The scheduler adapter as the test launch daemon hosts it behind interface 2:
// the scheduler's code comes back as the status, the call's own result
// stays the transport's.
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <fstream>
#include <sstream>

#include "TqvDaemonSupport.h"

namespace {

using kctqv::TqvDaemon;

TEST_F(TqvDaemon, HostedAdapterReportsItsCodesAsTheStatus)
{
    ASSERT_TRUE(StartDaemonAndConnect());
    int status = 0;
    AString error;
    // The call's own return is 0 because the transport worked. The adapter's failure to find a
    // proxy library for "kcnothere" comes back only through status (-3) and the error text.
    ASSERT_EQ(0, adapter->InitializeScheduler(status, error, "kcnothere"));
    EXPECT_EQ(-3, status);
    // Both candidates were tried in "schedulers" beside the daemon.
    EXPECT_EQ("Scheduler proxy library '" + kcrt::BinDir() + "schedulers/libkcnothere_scheduler_64.so' not found",
              error);
    bool supports = true;
    error.clear();
    // After the failed initialization no library is loaded, so this query gets its own code (-1)
    // and message. Clearing error first makes the comparison see only this call's text.
    EXPECT_EQ(0, adapter->SupportsDependentJobs(status, error, supports));
    EXPECT_EQ(-1, status);
    EXPECT_EQ("No scheduler proxy library loaded", error);
}

TEST_F(TqvDaemon, ServiceModeSwitchMakesEveryLaterInitialisationFail)
{
    // The daemon is started with -servicemode. With it, one successful initialization holds for
    // the daemon's life.
    ASSERT_TRUE(StartDaemonAndConnect({"-servicemode"}));
    int status = -1;
    AString error;
    ASSERT_EQ(0, adapter->InitializeSchedulerAsUser(status, error, "tqv", EmptyUser()));
    EXPECT_EQ(0, status);
    // Each later name is refused with -6 and the same text: the same name, the same name in other
    // case, and a different name. The lock does not depend on the name.
    for (const char* name : {"tqv", "TQV", "other"}) {
        SCOPED_TRACE(name);
        error.clear();
        ASSERT_EQ(0, adapter->InitializeScheduler(status, error, name));
        EXPECT_EQ(-6, status);
        EXPECT_EQ("Scheduler adapter already initialized. Restart DurivoDUVService to initialize it again.", error);
    }
}

}  // namespace

namespace {

using kctqv::MakeJob;

// key=value lines of kc_batch_child's record.
std::map<std::string, std::string> ChildRecord(AString const& path)
{
    std::map<std::string, std::string> record;
    // The child writes its record on its own schedule, so this polls for the file up to 500 times,
    // 20 ms apart (about 10 s), then reads whatever is there.
    for (int i = 0; i < 500; ++i) {
        struct stat st;
        if (stat(path.c_str(), &st) == 0)
            break;
        usleep(20000);
    }
    // A line splits at its first blank if that blank comes before any '=', otherwise at its first
    // '='. So "k v=w" gives k → "v=w" and "k=v w" gives k → "v w". Lines with neither are dropped,
    // and a later duplicate key overwrites.
    for (auto const& line : kclaunch::ReadLines(path)) {
        const size_t eq = line.find('=');
        const size_t blank = line.find(' ');
        // Every "argv=" line is appended with a trailing ';' instead of overwritten, so all
        // arguments survive in order.
        if (line.rfind("argv=", 0) == 0)
            record["argv"] += line.substr(5) + ";";
        else if (blank != std::string::npos && (eq == std::string::npos || blank < eq))
            record[line.substr(0, blank)] = line.substr(blank + 1);
        else if (eq != std::string::npos)
            record[line.substr(0, eq)] = line.substr(eq + 1);
    }
    return record;
}

// Each test gets a fresh jobs folder in its scratch area. Job ids come back as paths inside it.
class TqvJobs : public TqvDaemon {
protected:
    void SetUp() override
    {
        // A fatal failure in the base setup ends SetUp here, before the folder is made.
        ASSERT_NO_FATAL_FAILURE(TqvDaemon::SetUp());
        jobDir = scratch.File("jobs");
        // mkdir fails on an existing folder, so this relies on each test having a new scratch
        // directory.
        ASSERT_EQ(0, mkdir(jobDir.c_str(), 0777));
    }
    // A job of kc_batch_child that records into `out` the variables named.
    kctqv::JobBlocks ChildJob(AString const& out, std::map<AString, AString> vars, AString const& jobName = "job1",
                              AString const& recorded = "KC_TQV_JOB_VAR,KC_TQV_DAEMON_VAR,KESTRO_DEBUG_MODE")
    {
        // These two are assigned after the caller's variables are copied in, so they replace any
        // caller entry of the same name.
        vars["KC_BATCH_CHILD_OUT"] = out;
        vars["KC_BATCH_CHILD_VARS"] = recorded;
        // Four arguments: the program, -batch, one argument with a blank that must arrive whole,
        // and the job path, which the adapter hands back as the job id.
        return MakeJob({kcrt::BinDir() + "kc_batch_child", "-batch", "two words", jobDir + "/" + jobName}, vars);
    }
    AString jobDir;
};

TEST_F(TqvJobs, JobRunsInItsFolderWithItsArgumentsAndVariablesAndLeavesTheDaemonAlone)
{
    // KC_TQV_DAEMON_VAR exists only while the daemon starts. The daemon inherits it, and the test
    // process drops it right after.
    env.Set("KC_TQV_DAEMON_VAR", "fromdaemon");
    env.Unset("KC_TQV_JOB_VAR");
    ASSERT_TRUE(StartDaemonAndConnect());
    env.Unset("KC_TQV_DAEMON_VAR");
    ASSERT_TRUE(InitTqv());
    AString jobId, error;
    const AString out1 = scratch.File("out1");
    // The job gives KC_TQV_DAEMON_VAR an empty value, and the child reports it "unset". An empty
    // value removes the inherited variable from the job's environment.
    ASSERT_EQ(0, Submit(ChildJob(out1, {{"KC_TQV_JOB_VAR", "job value"}, {"KC_TQV_DAEMON_VAR", ""}}), jobId, error))
        << error;
    EXPECT_EQ(jobDir + "/job1", jobId);
    auto first = ChildRecord(out1);
    EXPECT_EQ(jobDir, first["cwd"]);
    EXPECT_EQ("job value", first["env:KC_TQV_JOB_VAR"]);
    EXPECT_EQ("unset", first["env:KC_TQV_DAEMON_VAR"]);
    EXPECT_EQ(AString::Formatted("%d", int(geteuid())), first["uid"]);  // a loopback client: its own uid
    EXPECT_EQ("4", first["argc"]);
    // Each argument is recorded as length:text. For example, "two words" is 9 characters, so it
    // appears as "9:two words".
    EXPECT_EQ(std::to_string((kcrt::BinDir() + "kc_batch_child").size()) + ":" + kcrt::BinDir() +
                  "kc_batch_child;6:-batch;9:two words;" + std::to_string(jobId.size()) + ":" + jobId + ";",
              first["argv"]);
    EXPECT_EQ("3", first["fds"]);  // 0 to 2 only: no socket of the daemon
    // The daemon's own environment kept its value and never got the job's.
    const AString out2 = scratch.File("out2");
    // A second job with no variables of its own shows the daemon's environment after the first
    // job.
    ASSERT_EQ(0, Submit(ChildJob(out2, {}, "job2"), jobId, error)) << error;
    auto second = ChildRecord(out2);
    EXPECT_EQ("fromdaemon", second["env:KC_TQV_DAEMON_VAR"]);
    EXPECT_EQ("unset", second["env:KC_TQV_JOB_VAR"]);
}

TEST_F(TqvJobs, AStrayValueAmongTheVariablesStillStartsTheJobWithTheOthers)
{
    ASSERT_TRUE(StartDaemonAndConnect());
    ASSERT_TRUE(InitTqv());
    const AString out = scratch.File("out");
    kctqv::JobBlocks job = ChildJob(out, {{"KC_TQV_JOB_VAR", "beside a stray value"}});
    // Block 3 holds EnvironmentVariables. A plain text entry is slipped in beside the variable
    // blocks.
    io::CBlock* vars = job.b[3].FindBlock("EnvironmentVariables");
    ASSERT_NE(nullptr, vars);
    vars->AddText("stray", "not a variable block");
    AString jobId, error;
    ASSERT_EQ(0, Submit(job, jobId, error)) << error;
    EXPECT_EQ(jobDir + "/job1", jobId);
    EXPECT_EQ("beside a stray value", ChildRecord(out)["env:KC_TQV_JOB_VAR"]);

    int status = -1;
    AString preview;
    // The preview of the same altered job still lists the real variable, indented four spaces with
    // name and value in angle brackets.
    ASSERT_EQ(0, adapter->PreviewJobEx(status, error, preview, job[0], job[1], job[2], job[3], job[4], job[5], job[6]));
    EXPECT_EQ(0, status) << error;
    EXPECT_NE(std::string::npos, preview.find("\n    <KC_TQV_JOB_VAR> = <beside a stray value>")) << preview;
}

TEST_F(TqvJobs, StatePreviewAndFailuresThroughTheDaemon)
{
    ASSERT_TRUE(StartDaemonAndConnect());
    ASSERT_TRUE(InitTqv());
    int status = -1, state = -1;
    AString error;
    // Empty files j.q and j.q.completed in the job folder. With both present, GetJobState for job
    // "j" yields state 6.
    std::ofstream(jobDir + "/j.q") << "";
    std::ofstream(jobDir + "/j.q.completed") << "";
    ASSERT_EQ(0, adapter->GetJobState(status, error, state, "j", jobDir + "/j", EmptyUser()));
    EXPECT_EQ(0, status);
    EXPECT_EQ(6, state);

    // Variables given as B then A come out sorted as A then B, and the blank inside "1 1" is kept
    // within the brackets.
    kctqv::JobBlocks job = MakeJob({"/opt/bin/solver", "-batch", "/jobs/a/job1"}, {{"B", "2"}, {"A", "1 1"}});
    AString preview;
    ASSERT_EQ(0, adapter->PreviewJobEx(status, error, preview, job[0], job[1], job[2], job[3], job[4], job[5], job[6]));
    EXPECT_EQ(0, status);
    EXPECT_EQ(std::string("/opt/bin/solver -batch /jobs/a/job1\n\nEnvironment variables:\n    <A> = <1 1>\n    <B> = <2>"),
              preview);

    struct Row {
        const char* what;
        kctqv::JobBlocks job;
        int status;
        std::string error;
    };
    // Here the expected status is what Submit returns. Each row pairs it with the exact error
    // text.
    const std::vector<Row> rows = {
        {"node list required", MakeJob({"/bin/true", "x"}, {}, 3), -102,
         "Invalid input argument in function 'SubmitJobEx' in Kestro TQV"},
        {"bad variable name", MakeJob({"/bin/true", "x"}, {{"A=B", "1"}}), -102,
         "Invalid input argument in function 'SubmitJobEx' in Kestro TQV"},
        {"one argument", MakeJob({"/bin/true"}), -104, "Not enough arguments in command line: /bin/true"},
        {"no such program", MakeJob({jobDir + "/nosuch", jobDir + "/job"}), -105,
         "Error starting child process: No such file or directory"},
    };
    for (const Row& r : rows) {
        SCOPED_TRACE(r.what);
        AString jobId;
        error.clear();
        EXPECT_EQ(r.status, Submit(r.job, jobId, error));
        EXPECT_EQ(r.error, error);
    }
    error.clear();
    // Abort is refused through status -101, while the transport call itself still returns 0.
    ASSERT_EQ(0, adapter->AbortJob(status, error, "j", true, EmptyUser()));
    EXPECT_EQ(-101, status);
    EXPECT_EQ("Function 'AbortJob' is not supported for Kestro TQV.", error);
    AString i1, i2, i3, i4;
    ASSERT_EQ(0, adapter->GetSchedulerInfo(status, error, i1, i2, i3, i4, EmptyUser()));
    // The four texts are joined with '|' so one comparison reports all of them.
    EXPECT_EQ("TQV|Kestro TQV|-|Linux", i1 + "|" + i2 + "|" + i3 + "|" + i4);
}

// ExecProxyFunc 10 on the daemon: a request, then a job that shows the
// daemon's level, then whether the daemon's log went to the file.
class TqvDaemonLogging : public TqvJobs {
protected:
    void SetUp() override
    {
        // Variables are cleared after the base setup but before any test starts the daemon, so the
        // daemon inherits only what the test sets.
        ASSERT_NO_FATAL_FAILURE(TqvJobs::SetUp());
        logs = scratch.File("logs");
        ASSERT_EQ(0, mkdir(logs.c_str(), 0700));
        // The daemon starts with none of these unless a test sets them.
        for (const char* v : {"KESTRO_DEBUG_MODE", "VUZURO_DEZED_EVO", "VUZURO_DEZED_EVO_LINUX",
                              "VUZURO_DEZED_EVO_SEPARATE", "KESTROCOM_TQV_LOG_DIR"})
            env.Unset(v);
    }
    // Sends the request; then the level a new job sees.
    std::string Request(AString const& logFile, const char* level)
    {
        io::CBlock cmd("JobCmdLine");
        GenericScheduler::JobCmdLine line;
        // The request is one command-line argument holding JSON with LogLevel and LogPrefixLinux.
        line.SetCmdLineArgs({AString("{\"LogLevel\":\"") + level + "\",\"LogPrefixLinux\":\"" + logFile + "\"}"});
        EXPECT_EQ(0, line.Write(cmd));
        int status = -1;
        AString error, output;
        EXPECT_EQ(0, adapter->ExecProxyFunc(status, error, output, 10, cmd, EmptyUser(), ""));
        EXPECT_EQ(0, status) << error;
        int state = 0;
        // The result is ignored. The call only makes the daemon log a GetJobState line for
        // marker-job, which the first logging test looks for in the file.
        adapter->GetJobState(status, error, state, "marker-job", jobDir + "/none", EmptyUser());
        const AString out = scratch.File("level");
        AString jobId;
        EXPECT_EQ(0, Submit(ChildJob(out, {}, "levels"), jobId, error)) << error;
        // A new job's KESTRO_DEBUG_MODE shows the level the daemon applied, whatever happened to
        // the log file.
        return ChildRecord(out)["env:KESTRO_DEBUG_MODE"];
    }
    // Reads the whole file. A file that cannot be opened yields an empty string.
    static std::string Contents(AString const& path)
    {
        std::ifstream in(path);
        std::stringstream text;
        text << in.rdbuf();
        return text.str();
    }
    AString logs;
};

TEST_F(TqvDaemonLogging, PathInsideTheConfiguredFolderGetsTheDaemonsLog)
{
    env.Set("KESTROCOM_TQV_LOG_DIR", logs.c_str());
    ASSERT_TRUE(StartDaemonAndConnect());
    ASSERT_TRUE(InitTqv());
    const AString file = logs + "/daemon.log";
    // Level 4 is applied, and the daemon's own log lines reach the file inside
    // KESTROCOM_TQV_LOG_DIR.
    EXPECT_EQ("4", Request(file, "4"));
    EXPECT_NE(std::string::npos, Contents(file).find("Info: TqvSchedulerAdapter: GetJobState starting for job marker-job."))
        << Contents(file);
}

// A root daemon writes no log outside the folder, nor anywhere without the
// setting; the level applies all the same.
TEST_F(TqvDaemonLogging, PathOutsideTheConfiguredFolderIsRefusedTheLevelChanges)
{
    env.Set("KESTROCOM_TQV_LOG_DIR", logs.c_str());
    ASSERT_TRUE(StartDaemonAndConnect());
    ASSERT_TRUE(InitTqv());
    const AString file = scratch.File("outside.log");
    EXPECT_EQ("5", Request(file, "5"));
    struct stat st;
    // Running as root, the file must not exist (stat gives -1). Running otherwise, the file is
    // expected to exist.
    EXPECT_EQ(geteuid() == 0 ? -1 : 0, stat(file.c_str(), &st));
}

TEST_F(TqvDaemonLogging, WithoutTheSettingEveryPathIsRefusedTheLevelChanges)
{
    ASSERT_TRUE(StartDaemonAndConnect());
    ASSERT_TRUE(InitTqv());
    const AString file = logs + "/daemon.log";
    // No log folder is configured, yet level 3 still reaches the job.
    EXPECT_EQ("3", Request(file, "3"));
    struct stat st;
    // This uses the same root-dependent expectation as the test above, here for a path inside the
    // unconfigured folder.
    EXPECT_EQ(geteuid() == 0 ? -1 : 0, stat(file.c_str(), &st));
}

}  // namespace
