// Which scheduler utility a process selects, and what the front then
// answers. Every case runs in a fresh copy of the probe client, since
// selection happens once per process.
#include <gtest/gtest.h>

#include "SchedTestSupport.h"

namespace {

using kcsched::SchedCase;

// Library log lines are "<library path> <exported name> <arguments>".
size_t Calls(std::vector<std::string> const& lines, std::string const& path, std::string const& symbol)
{
    // Counts log lines that begin with "<path> <symbol> "; the trailing space keeps a symbol from
    // also counting longer names that share its prefix.
    size_t n = 0;
    for (auto const& l : lines)
        if (l.rfind(path + " " + symbol + " ", 0) == 0)
            ++n;
    return n;
}

// One selection case: the libraries to install, the environment, the expected selection result and
// display name, and at most one library call that must appear in the log.
struct SelectionRow {
    const char* what;
    // Copied into the case's own "schedulers" directory, the one beside the executable.
    std::vector<const char*> libs;         // into the executable's "schedulers"
    std::vector<const char*> installLibs;  // into the installation's
    // Whether the plug-in is installed; the first two rows show it is asked before the library
    // scan.
    bool plugin;
    std::vector<AString> env;
    // Expected "selected" output, 1 when a utility was chosen and 0 when none was.
    int selected;
    const char* display;
    // A call that must be in the library log: library file, exported name.
    const char* calledLib;
    const char* calledSymbol;
    // Chooses which directory's copy the expected call must come from: the installation's
    // "schedulers" directory or the case's own.
    bool calledInInstallDir;
};

TEST(SchedulerSelection, TableOfCasesEachInAFreshProcess)
{
    const std::vector<SelectionRow> rows = {
        {"plug-in says yes", {"libalpha_scheduler.so"}, {}, true, {"KC_SCHED_PLUGIN=yes", "KC_SCHED_ACTIVE=alpha"}, 1,
         "plugin", nullptr, nullptr, false},
        {"plug-in says no: the scan runs", {"libalpha_scheduler.so"}, {}, true,
         {"KC_SCHED_PLUGIN=no", "KC_SCHED_ACTIVE=alpha"}, 1, "alpha", "libalpha_scheduler.so",
         "ALPHA_IsProductLaunchedInYourEnvironment", false},
        {"two in their environment: the first name wins", {"libbeta_scheduler.so", "libalpha_scheduler.so"}, {},
         false, {"KC_SCHED_ACTIVE=beta,alpha"}, 1, "alpha", "libalpha_scheduler.so", "ALPHA_GetSchedulerDisplayName",
         false},
        {"the executable's copy hides the installation's", {"libalpha_scheduler.so"}, {"libalpha_scheduler.so"},
         false, {"KC_SCHED_ACTIVE=alpha"}, 1, "alpha", "libalpha_scheduler.so", "ALPHA_GetSchedulerDisplayName",
         false},
        {"the installation's folder is scanned", {}, {"libbeta_scheduler.so"}, false, {"KC_SCHED_ACTIVE=beta"}, 1,
         "beta", "libbeta_scheduler.so", "BETA_GetSchedulerDisplayName", true},
        {"unprefixed entries only", {"libgamma_scheduler.so"}, {}, false, {"KC_SCHED_ACTIVE=gamma"}, 1, "gamma",
         "libgamma_scheduler.so", "GetSchedulerDisplayName", false},
        {"both forms: the prefixed one", {"libdelta_scheduler.so"}, {}, false, {"KC_SCHED_ACTIVE=delta"}, 1, "delta",
         "libdelta_scheduler.so", "DELTA_GetSchedulerDisplayName", false},
        {"empty prefix: \"_Entry\" first", {"lib_scheduler.so"}, {}, false, {"KC_SCHED_ACTIVE=empty"}, 1, "empty",
         "lib_scheduler.so", "_IsProductLaunchedInYourEnvironment", false},
        {"nothing matches", {"libomega_scheduler.so", "libalpha_scheduler.so"}, {}, false,
         {"KC_SCHED_ACTIVE=omega"}, 0, "Unknown", "libomega_scheduler.so",
         "OMEGA_IsProductLaunchedInYourEnvironment", false},
        {"no plug-in, no library", {}, {}, false, {}, 0, "Unknown", nullptr, nullptr, false},
    };
    for (auto const& row : rows) {
        SCOPED_TRACE(row.what);
        // A new SchedCase per row, because a process makes its selection only once.
        SchedCase c;
        for (const char* lib : row.libs)
            ASSERT_TRUE(c.AddLibrary(lib));
        for (const char* lib : row.installLibs)
            ASSERT_TRUE(c.AddLibrary(lib, true));
        if (row.plugin) {
            ASSERT_TRUE(c.AddPlugin());
        }
        c.Run({"query"}, row.env);
        ASSERT_EQ(0, c.exitCode);
        EXPECT_EQ(std::to_string(row.selected), c["selected"]);
        // The probe prints the display name in brackets, so an empty name would show as "[]".
        EXPECT_EQ(std::string("[") + row.display + "]", c["display"]);
        auto const calls = c.LibraryCalls();
        if (row.calledLib) {
            const AString dir = row.calledInInstallDir ? c.installDir + "/schedulers" : c.scratch.File("schedulers");
            EXPECT_LE(1u, Calls(calls, dir + "/" + row.calledLib, row.calledSymbol));
        }
        // Only the selected library is asked anything beyond the scan, and
        // only through its own directory's copy.
        for (auto const& l : calls) {
            // When the installation also holds libraries but the call is expected from the
            // executable's directory, no logged call may name the installation directory.
            if (!row.installLibs.empty() && !row.calledInInstallDir) {
                EXPECT_EQ(std::string::npos, l.find(c.installDir)) << l;
            }
        }
        if (std::string(row.what) == "two in their environment: the first name wins") {
            EXPECT_EQ(0u, kclaunch::CountLines(calls, "libbeta_scheduler.so"));  // never loaded before alpha
        }
        // When the plug-in selects, the scan never runs and the library log stays empty.
        if (row.display == std::string("plugin")) {
            EXPECT_TRUE(calls.empty());
        }
    }
}

TEST(SchedulerSelection, UnloadableLibraryIsLoggedAndSkipped)
{
    SchedCase c;
    ASSERT_TRUE(c.AddLibrary("libbeta_scheduler.so"));
    {
        // A text file with a library's name makes the load fail, so the scan must log the failure
        // and still go on to beta.
        std::ofstream broken(c.scratch.File("schedulers/liba_scheduler.so"));
        broken << "not a library\n";
    }
    c.Run({"query"}, {"KC_SCHED_ACTIVE=beta"});
    ASSERT_EQ(0, c.exitCode);
    EXPECT_EQ("1", c["selected"]);
    EXPECT_EQ("[beta]", c["display"]);
    auto const debug = c.DebugLines();
    EXPECT_EQ(1u, kclaunch::CountLines(debug, "*Info: KestroCOMSchedulerDllUtility, scheduler library = " +
                                                  c.scratch.File("schedulers/liba_scheduler.so")));
    EXPECT_EQ(1u, kclaunch::CountLines(debug, "*Error: KestroCOMSchedulerDllUtility, load failed"));
    EXPECT_EQ(1u, kclaunch::CountLines(debug, "*Info: KestroCOMSchedulerDllUtility, is in this scheduler environment"));
}

TEST(SchedulerSelection, WithoutUtilityTheFrontGivesItsDefaults)
{
    SchedCase c;
    ASSERT_TRUE(c.AddLibrary("libalpha_scheduler.so"));
    // No library claims the environment, so even the host memory set here comes back as the
    // default -1, not 77.
    c.Run({"query"}, {"KC_SCHED_ACTIVE=nobody", "KC_SCHED_HOST_MEMORY=77"});
    ASSERT_EQ(0, c.exitCode);
    // With no utility selected, every query gives its default: "Unknown" texts, empty lists, zero
    // flags, -1 memory and -3 for every launch or exec entry.
    const std::vector<std::pair<const char*, const char*>> expected = {
        {"selected", "0"},
        {"display.ok", "0"},
        {"display", "[Unknown]"},
        {"job.ok", "0"},
        {"job", "[Unknown]"},
        {"tempdir", "[]"},
        {"hastempdir", "0"},
        {"usetqv", "0"},
        {"machines.ok", "0"},
        {"machines", ""},
        {"memory", "-1"},
        {"sendenv", "0"},
        {"exec", "-3"},
        {"exec.error", "[KestroCOMSchedulerUtility ExecProxyFunc not supported in non-scheduler environment.]"},
        {"exec.output", "[]"},
        {"kill", "-3"},
        {"launch", "-3"},
        {"launchonhosts", "-3"},
        {"relaunch", "-3"},
    };
    for (auto const& e : expected)
        EXPECT_EQ(e.second, c[e.first]) << e.first;
    // The library was only asked whether it is in its environment.
    auto const calls = c.LibraryCalls();
    // Exactly one call: the scan's environment check, and nothing else.
    ASSERT_EQ(1u, calls.size());
    EXPECT_NE(std::string::npos, calls[0].find(" ALPHA_IsProductLaunchedInYourEnvironment "));
    EXPECT_EQ(1u, kclaunch::CountLines(c.DebugLines(),
                                       "*Error: KestroCOMSchedulerUtility - KillProcesss is not implemented."));
}

TEST(SchedulerFront, AnswersComeTrimmedAndCached)
{
    SchedCase c;
    ASSERT_TRUE(c.AddLibrary("libalpha_scheduler.so"));
    // Each text carries surrounding spaces, tabs or line ends; the expectations below show they
    // are trimmed while inner spaces stay.
    c.Run({"query", "query"}, {"KC_SCHED_ACTIVE=alpha", "KC_SCHED_DISPLAY_NAME= \tMy Scheduler \n",
                               "KC_SCHED_JOB_ID=  1234.head\r\n", "KC_SCHED_MACHINES= a b\tc\n",
                               "KC_SCHED_HOST_MEMORY=2048", "KC_SCHED_TEMP_DIR= /scratch/job 7 \n",
                               "KC_SCHED_SEND_ENV=1"});
    ASSERT_EQ(0, c.exitCode);
    EXPECT_EQ("1", c["selected"]);
    EXPECT_EQ("[My Scheduler]", c["display"]);
    EXPECT_EQ("[1234.head]", c["job"]);
    // The machine list, separated by a space and a tab, comes back as three entries, printed here
    // joined by "|".
    EXPECT_EQ("a|b|c", c["machines"]);
    EXPECT_EQ("1", c["machines.ok"]);
    // Only the ends are trimmed; the space inside "/scratch/job 7" is kept.
    EXPECT_EQ("[/scratch/job 7]", c["tempdir"]);
    EXPECT_EQ("1", c["hastempdir"]);
    EXPECT_EQ("2048", c["memory"]);
    EXPECT_EQ("1", c["sendenv"]);
    EXPECT_EQ("0", c["usetqv"]);
    // ExecProxyFunc: the arguments as a command line, an empty submission
    // user and an empty text; both out-texts come back.
    EXPECT_EQ("43", c["exec"]);
    EXPECT_EQ("[exec error]", c["exec.error"]);
    EXPECT_EQ("[exec 3 <a b><c>]", c["exec.output"]);
    auto const calls = c.LibraryCalls();
    const std::string lib = c.scratch.File("schedulers/libalpha_scheduler.so");
    // Both queries call ExecProxyFunc, each with the same logged arguments.
    EXPECT_EQ(2u, Calls(calls, lib, "ALPHA_ExecProxyFunc"));
    EXPECT_EQ(2u, kclaunch::CountLines(calls, "ALPHA_ExecProxyFunc 3 <a b><c> user=[|] text=[]"));
    // Cached: the second query asks the library again only for the host
    // memory, the environment forwarding and ExecProxyFunc.
    EXPECT_EQ(2u, Calls(calls, lib, "ALPHA_GetSchedulerDisplayName"));  // size and fill, once
    // Two calls, like the display name: one length query and one fill, made only by the first
    // query.
    EXPECT_EQ(2u, Calls(calls, lib, "ALPHA_GetMachineListAvailableForDistribution"));
    // Asked once in all, so its answer is also cached.
    EXPECT_EQ(1u, Calls(calls, lib, "ALPHA_GetUseTQVForEngineLaunch"));
    // Memory is asked on each query, once per query, and the probe prints it twice.
    EXPECT_EQ(2u, Calls(calls, lib, "ALPHA_GetHostMemoryInMB"));
    EXPECT_EQ(2u, c.All("memory").size());
}

TEST(SchedulerFront, MissingTextsAndUnterminatedTexts)
{
    {
        SchedCase c;
        ASSERT_TRUE(c.AddLibrary("libalpha_scheduler.so"));
        // Without job id, machine list or directory, each answer falls back to its default.
        c.Run({"query"}, {"KC_SCHED_ACTIVE=alpha"});  // no job id, no list, no directory
        ASSERT_EQ(0, c.exitCode);
        EXPECT_EQ("0", c["job.ok"]);
        EXPECT_EQ("[Unknown]", c["job"]);
        EXPECT_EQ("0", c["machines.ok"]);
        EXPECT_EQ("", c["machines"]);
        EXPECT_EQ("0", c["hastempdir"]);
        EXPECT_EQ("-1", c["memory"]);
        auto const debug = c.DebugLines();
        // A missing job id is logged as a warning, a missing machine list as an error.
        EXPECT_EQ(1u, kclaunch::CountLines(debug, "*Warning: KestroCOMSchedulerDllUtility, failed to get job id length"));
        EXPECT_EQ(1u, kclaunch::CountLines(debug, "*Error: KestroCOMSchedulerDllUtility, failed to get machine list length"));
    }
    {
        // A library that leaves out the terminator still gives exactly its
        // text (and, under the address sanitizer, no read past the buffer).
        SchedCase c;
        ASSERT_TRUE(c.AddLibrary("libalpha_scheduler.so"));
        // With the terminator left out, both texts still come back exactly.
        c.Run({"query"}, {"KC_SCHED_ACTIVE=alpha", "KC_SCHED_UNTERMINATED=1", "KC_SCHED_JOB_ID=job-77"});
        ASSERT_EQ(0, c.exitCode);
        EXPECT_EQ("[job-77]", c["job"]);
        EXPECT_EQ("[alpha]", c["display"]);
    }
}

TEST(SchedulerFront, EnvironmentTestsTable)
{
    // Each row starts from these scheduler variables, listed without a value, and then adds its
    // own entries after them.
    const std::vector<AString> clear = {"HKC_NODES", "LSB_JOBID", "LSB_HOSTS", "LSB_MCPU_HOSTS", "PBS_JOBID",
                                        "PBS_NODEFILE", "JOB_ID", "QUEUE", "SGE_BINARY_PATH", "ENVIRONMENT"};
    struct Row {
        std::vector<AString> env;
        const char* hkc;
        const char* lsf;
        const char* pbs;
        const char* sge;
    };
    // Per the rows: PBS needs PBS_JOBID, even empty, plus PBS_NODEFILE; HKC needs a non-empty
    // HKC_NODES; LSF needs LSB_JOBID plus LSB_HOSTS or LSB_MCPU_HOSTS, even empty; SGE needs all
    // four variables with ENVIRONMENT exactly "BATCH", in upper case.
    const std::vector<Row> rows = {
        {{}, "0", "0", "0", "0"},
        {{"PBS_JOBID=", "PBS_NODEFILE=/nodes"}, "0", "0", "1", "0"},
        {{"PBS_JOBID=12"}, "0", "0", "0", "0"},
        {{"HKC_NODES="}, "0", "0", "0", "0"},
        {{"HKC_NODES=n1 n2"}, "1", "0", "0", "0"},
        {{"LSB_JOBID=3", "LSB_MCPU_HOSTS="}, "0", "1", "0", "0"},
        {{"LSB_JOBID=3", "LSB_HOSTS=h"}, "0", "1", "0", "0"},
        {{"LSB_JOBID=3"}, "0", "0", "0", "0"},
        {{"JOB_ID=1", "QUEUE=q", "SGE_BINARY_PATH=/sge", "ENVIRONMENT=BATCH"}, "0", "0", "0", "1"},
        {{"JOB_ID=1", "QUEUE=q", "SGE_BINARY_PATH=/sge", "ENVIRONMENT=batch"}, "0", "0", "0", "0"},
        {{"JOB_ID=1", "QUEUE=q", "ENVIRONMENT=BATCH"}, "0", "0", "0", "0"},
    };
    for (auto const& row : rows) {
        SchedCase c;
        std::vector<AString> env = clear;
        env.insert(env.end(), row.env.begin(), row.env.end());
        c.Run({"envtests", "envtests"}, env);
        // The row's first entry labels any failure; a row with no entries shows "(none)".
        SCOPED_TRACE(row.env.empty() ? AString("(none)") : row.env[0]);
        ASSERT_EQ(0, c.exitCode);
        EXPECT_EQ(row.hkc, c["hkc"]);
        EXPECT_EQ(row.lsf, c["lsf"]);
        EXPECT_EQ(row.pbs, c["pbs"]);
        EXPECT_EQ(row.sge, c["sge"]);
        // No row sets anything that makes winhpc true, so it is expected to be "0" throughout.
        EXPECT_EQ("0", c["winhpc"]);
        // Computed once: one log line per test although asked twice.
        const std::string pbs = std::string("*Info: KestroCOMSchedulerUtility::IsRunningUnderPBS: result = \"") +
                                (std::string(row.pbs) == "1" ? "true" : "false") + "\"";
        EXPECT_EQ(1u, kclaunch::CountLines(c.DebugLines(), pbs));
    }
}

}  // namespace
