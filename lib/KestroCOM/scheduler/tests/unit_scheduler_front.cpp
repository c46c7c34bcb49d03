// The scheduler front's in-process helpers and the checks it makes before
// any adapter is asked, against the test proxy libraries in a scratch
// "schedulers" folder.
#include <sys/stat.h>
#include <unistd.h>

#include <functional>

#include <gtest/gtest.h>

#include "../../jobs/tests/JobTestSupport.h"
#include "../../tests/LaunchTestSupport.h"
#include "../../../../tests/TestSupport.h"
#include "cxcore/Assert.h"
#include "cxcore/OS.h"
#include "KestroSchedulerAdapter.h"

namespace {

using namespace GenericScheduler;

class SchedulerFrontTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        kcjobtest::SetJobUserSettings();
        dir = scratch.File("schedulers");
        // The return value is ignored, so a leftover folder from an earlier run does not stop the
        // test.
        mkdir(dir.c_str(), 0700);
        logFile = scratch.File("calls.log");
        setenv("KCTEST_SCHED_LOG", logFile.c_str(), 1);
        // The lambda captures this, so TearDown clears the handler before the fixture is
        // destroyed; until then each assert's text is appended to asserts for the tests to
        // compare.
        core::SetAssertHandler([this](const char* text, const char*, int) { asserts.push_back(text); });
    }
    void TearDown() override
    {
        // Unsetting all three variables keeps one test's log path, forced result or warning out of
        // the tests that follow.
        unsetenv("KCTEST_SCHED_LOG");
        unsetenv("KCTEST_SCHED_RESULT");
        unsetenv("KCTEST_SCHED_WARNING");
        core::SetAssertHandler(nullptr);
    }
    // Puts a symlink named as in the scratch schedulers folder, pointing at a built test library;
    // it fails if the name already exists, which nodiscard forces each caller to check.
    [[nodiscard]] bool Link(const char* built, AString const& as)
    {
        return symlink((AString(KC_ADAPTER_TEST_LIB_DIR "/") + built).c_str(), (dir + "/" + as).c_str()) == 0;
    }
    // Each line of the log file records one entry point called in a proxy library, so an empty
    // result means no entry was ever invoked.
    std::vector<std::string> Calls() const { return kclaunch::ReadLines(logFile); }

    kclaunch::ScratchDir scratch;
    AString dir, logFile;
    std::vector<std::string> asserts;
};

TEST_F(SchedulerFrontTest, LoadSchedLibTakesOnlyPlainNamesFromAKnownFolder)
{
    // The marker library sits where "../x" and "../../x" would lead.
    const AString marker = scratch.File("loaded.marker");
    setenv("KCTEST_SCHED_MARKER", marker.c_str(), 1);
    // With "lib.." present, the name "../x" becomes dir/lib../x_scheduler.so and "../../x" becomes
    // dir/lib../../x_scheduler.so, which is dir/x_scheduler.so; both files exist, so only the name
    // check can keep them from loading.
    ASSERT_EQ(0, mkdir((dir + "/lib..").c_str(), 0700));
    ASSERT_TRUE(Link("libkcmarker_scheduler.so", "lib../x_scheduler.so"));
    ASSERT_TRUE(Link("libkcmarker_scheduler.so", "x_scheduler.so"));
    // A 65-character name of plain letters must still be refused, so length is checked and not
    // only the characters.
    const std::string longName(65, 'a');
    for (const char* name : {"../x", "../../x", "/x", "a b", "", longName.c_str()})
        EXPECT_EQ(nullptr, KestroSchedulerAdapter::LoadSchedLib(name, dir)) << name;
    struct stat st;
    // The marker library creates the marker file when loaded, so a failing stat shows none of the
    // rejected names reached a load.
    EXPECT_NE(0, stat(marker.c_str(), &st)) << "a library outside the plain names was loaded";

    // No folder: no search-path look-up either.
    ASSERT_TRUE(Link("libkctest_scheduler.so", "libkctest_scheduler.so"));
    EXPECT_EQ(nullptr, KestroSchedulerAdapter::LoadSchedLib("kctest", ""));

    // The second candidate, and the plain name that works.
    ASSERT_TRUE(Link("libkcmarker_scheduler.so", "libmark.er-1_scheduler_64.so"));
    void* h = KestroSchedulerAdapter::LoadSchedLib("mark.er-1", dir);
    ASSERT_NE(nullptr, h);
    EXPECT_EQ(0, stat(marker.c_str(), &st));
    KstrCloseDll(h);
    unsetenv("KCTEST_SCHED_MARKER");
}

TEST_F(SchedulerFrontTest, LocalSubmissionSupportFollowsTheInitializeEntry)
{
    ASSERT_TRUE(Link("libkctest_scheduler.so", "libpbs_scheduler.so"));  // "Initialize" alone
    ASSERT_TRUE(Link("libkcmarker_scheduler.so", "libmarked_scheduler.so"));
    // A text file with a library's name makes the load fail, so "broken" must read as unsupported
    // rather than raise an error.
    ASSERT_EQ(0, std::system(("echo 'not a library' > '" + dir + "/libbroken_scheduler.so'").c_str()));
    KestroSchedulerAdapter front(dir);
    EXPECT_TRUE(front.DoesSchedulerSupportLocalJobSubmission("pbs"));
    EXPECT_TRUE(front.DoesSchedulerSupportLocalJobSubmission("marked"));
    EXPECT_FALSE(front.DoesSchedulerSupportLocalJobSubmission(""));
    EXPECT_FALSE(front.DoesSchedulerSupportLocalJobSubmission("absent"));
    EXPECT_FALSE(front.DoesSchedulerSupportLocalJobSubmission("broken"));
    // Support is decided by looking the Initialize entry up; the log stays empty because nothing
    // in the libraries was run.
    EXPECT_TRUE(Calls().empty()) << "only looked up, never called";

    void* h = KestroSchedulerAdapter::LoadSchedLib("pbs", dir);
    ASSERT_NE(nullptr, h);
    EXPECT_TRUE(KestroSchedulerAdapter::DoesProcExist(h, "PBS", "Initialize"));
    EXPECT_FALSE(KestroSchedulerAdapter::DoesProcExist(h, "PBS", "NoSuchEntry"));
    KstrCloseDll(h);
    // A null handle returns false and raises exactly one assert, whose text the next line checks.
    EXPECT_FALSE(KestroSchedulerAdapter::DoesProcExist(nullptr, "PBS", "Initialize"));
    EXPECT_EQ((std::vector<std::string>{"NULL != libHandle"}), asserts);
}

TEST_F(SchedulerFrontTest, InProcessProxySpecsComeFromTheLibraryOrStayUntouched)
{
    ASSERT_TRUE(Link("libkctest_scheduler.so", "libkctest_scheduler.so"));
    KestroSchedulerAdapter front(dir);
    CSelectSchedulerProxySpecVec specs;
    front.GetProxySpecs(specs, "kctest");
    ASSERT_EQ(1u, specs.GetNumSpecs());
    EXPECT_EQ("kctest", specs.Begin()->GetProxyName());
    EXPECT_EQ("KC Test", specs.Begin()->GetDisplayName());
    EXPECT_TRUE(specs.Begin()->GetUseAsyncCommands());

    // A library without the entry, no library, no name: untouched.
    ASSERT_TRUE(Link("libkcmiss_scheduler_64.so", "libkcmiss_scheduler_64.so"));
    // Each of these leaves the one spec from the earlier call in place, and only that first call
    // reached a library entry, as the single logged call shows.
    for (const char* name : {"kcmiss", "", "absent"}) {
        front.GetProxySpecs(specs, name);
        EXPECT_EQ(1u, specs.GetNumSpecs()) << name;
    }
    EXPECT_EQ((std::vector<std::string>{"GetProxySpecs"}), Calls());
}

TEST_F(SchedulerFrontTest, InProcessProxySpecsIgnoreTheResultAndLogTheWarning)
{
    ASSERT_TRUE(Link("libkctest_scheduler.so", "libkctest_scheduler.so"));
    KestroSchedulerAdapter front(dir);
    // The caller's list starts with two specs named "mine", so a replacement shows up as the count
    // dropping to one with the library's name.
    SchedProxySpecStruct mine;
    mine.proxyName = "mine";
    SchedProxySpecVecStruct two;
    two.specs = {mine, mine};
    struct Row {
        const char* result;
        const char* warning;  // null: the library leaves the text empty
    } rows[] = {{"0", "partial list"}, {"17", "partial list"}, {"-1", nullptr}};
    for (const Row& row : rows) {
        SCOPED_TRACE(row.result);
        CSelectSchedulerProxySpecVec specs;
        specs.FromStruct(two);
        LogCapture log;
        {
            kctest::ScopedEnv env;
            env.Set("KCTEST_SCHED_RESULT", row.result);
            if (row.warning)
                env.Set("KCTEST_SCHED_WARNING", row.warning);
            front.GetProxySpecs(specs, "kctest");
        }
        // The library's list replaces the caller's, whatever the result.
        ASSERT_EQ(1u, specs.GetNumSpecs());
        EXPECT_EQ("kctest", specs.Begin()->GetProxyName());
        const std::string line = "Info: KestroSchedulerAdapter: GetProxySpecs: warning \"partial list\".\n";
        EXPECT_EQ(row.warning ? 1u : 0u, log.Count(line)) << log.Text();
        if (row.warning) {
            EXPECT_EQ(4, log.LevelOf(line));
        }
        // An empty warning text is never logged as a warning line.
        EXPECT_EQ(0u, log.Count("GetProxySpecs: warning \"\"")) << log.Text();
    }
    EXPECT_EQ(3u, Calls().size()) << "the library was asked each time";
}

// SupportsSetHeadNode accepts win, generic and broviktqv in any case, IsGenericOrBrovikTqv accepts
// only the last two, and "tqv" alone fails both, so the whole name must match.
TEST_F(SchedulerFrontTest, SchedulerNameRules)
{
    KestroSchedulerAdapter front(dir);
    struct Row {
        const char* name;
        bool setHeadNode;
        bool genericOrTqv;
    } rows[] = {
        {"win", true, false},     {"WIN", true, false},    {"generic", true, true}, {"Generic", true, true},
        {"broviktqv", true, true}, {"BrovikTQV", true, true}, {"pbs", false, false},  {"", false, false},
        {"tqv", false, false},
    };
    for (const Row& r : rows) {
        EXPECT_EQ(r.setHeadNode, front.SupportsSetHeadNode(r.name)) << r.name;
        EXPECT_EQ(r.genericOrTqv, KestroSchedulerAdapter::IsGenericOrBrovikTqv(r.name)) << r.name;
    }
    // A fresh front with no working-mode daemon reports an empty working-mode name.
    EXPECT_EQ("", front.GetSchedulerNameWorkingMode());
}

TEST_F(SchedulerFrontTest, ARecordThatDoesNotWriteStopsTheCallBeforeAnyAdapter)
{
    // No runtime and no daemon: a call that got past the check would fail
    // with a transport code instead.
    KestroSchedulerAdapter front(dir);
    kcjobtest::JobSet set = kcjobtest::FilledJobSet(false, 0);  // a request without a method
    for (bool submit : {true, false}) {
        int status = -1;
        AString err, out;
        // Submit gets a real-looking host and preview an empty one, yet both stop the same way, so
        // the record check runs before the host is considered.
        const int r = submit ? front.SubmitJobEx(status, err, out, set.cmdLine, set.resources, set.specifier,
                                                 set.options, set.attributes, set.user, set.parameters, "192.0.2.1")
                             : front.PreviewJobEx(status, err, out, set.cmdLine, set.resources, set.specifier,
                                                  set.options, set.attributes, set.user, set.parameters, "");
        // The call returns 0 and carries the failure in status and err instead.
        EXPECT_EQ(0, r);
        EXPECT_EQ(KestroSchedulerAdapter::kInvalidInputArgument, status);
        EXPECT_EQ("Internal error: invalid input argument(s).", err);
    }
    // No host adapter was created, confirming no adapter was asked.
    EXPECT_EQ(0u, front.HostAdapterCount());
}

// Without the two submission-user settings no call that carries the user
// gets past the front; the only line naming the setting is the log's.
TEST_F(SchedulerFrontTest, WithoutTheUserSettingsEveryCallCarryingTheUserStopsWithStatus51)
{
    // ScopedEnv puts both settings back when the test ends, whatever the loop changed.
    kctest::ScopedEnv env;
    KestroSchedulerAdapter front(dir);
    kcjobtest::JobSet set = kcjobtest::FilledJobSet(true, 2);
    AString out;
    int state = 0;
    bool supports = false;
    GenericScheduler::JobAttributeDefinitions definitions;
    struct Row {
        const char* name;
        // Each row wraps one front call into a common status/error signature so a single loop can
        // check them all.
        std::function<int(int&, AString&)> call;
        bool carriesUser;
    };
    // Empty host, no working-mode daemon: a call that got past the front
    // would end with -3.
    const std::vector<Row> rows = {
        {"InitializeScheduler", [&](int& st, AString& e) { return front.InitializeScheduler(st, e, "pbs"); }, true},
        {"GetSchedulerInfo",
         [&](int& st, AString& e) {
             AString a, b, c, d;
             return front.GetSchedulerInfo(st, e, a, b, c, d, set.user, "");
         },
         true},
        {"AbortJob", [&](int& st, AString& e) { return front.AbortJob(st, e, "j", true, set.user, ""); }, true},
        {"SubmitJobEx",
         [&](int& st, AString& e) {
             return front.SubmitJobEx(st, e, out, set.cmdLine, set.resources, set.specifier, set.options,
                                      set.attributes, set.user, set.parameters, "");
         },
         true},
        {"GetJobState", [&](int& st, AString& e) { return front.GetJobState(st, e, state, "j", "/x/j", set.user, ""); },
         true},
        {"SetHeadNodeAsUser", [&](int& st, AString& e) { return front.SetHeadNodeAsUser(st, e, "h", set.user, ""); },
         true},
        {"ExecProxyFunc",
         [&](int& st, AString& e) { return front.ExecProxyFunc(st, e, out, 3, set.cmdLine, set.user, "t", ""); },
         true},
        {"SupportsDependentJobs", [&](int& st, AString& e) { return front.SupportsDependentJobs(st, e, supports, ""); },
         false},
        {"GetComputeResourceAttributes",
         [&](int& st, AString& e) { return front.GetComputeResourceAttributes(st, e, definitions, ""); }, false},
    };
    // Both settings are set and then one removed, so exactly one is missing in each pass and the
    // log must name that one.
    for (const char* missing : {"KESTROCOM_JOBUSER_OUTER_KEY", "KESTROCOM_JOBUSER_SALT"}) {
        env.Set("KESTROCOM_JOBUSER_OUTER_KEY", kcjobtest::kOuterKey);
        env.Set("KESTROCOM_JOBUSER_SALT", kcjobtest::kSalt);
        env.Unset(missing);
        for (const Row& row : rows) {
            SCOPED_TRACE(std::string(missing) + " " + row.name);
            LogCapture log;
            // 77 is a sentinel: calls that do not carry the user must leave status untouched.
            int status = 77;
            AString err;
            const int r = row.call(status, err);
            if (row.carriesUser) {
                EXPECT_EQ(0, r);
                EXPECT_EQ(KestroSchedulerAdapter::kInvalidInputArgument, status);
                EXPECT_EQ("Internal error: invalid input argument(s).", err);
                EXPECT_EQ(1u, log.Count(std::string("not configured (set ") + missing + ")")) << log.Text();
                EXPECT_EQ(1, log.LevelOf(std::string("not configured (set ") + missing + ")"));
            } else {
                // These calls skip the user check and fail later, on the empty host, with -3.
                EXPECT_EQ(-3, r);
                EXPECT_EQ(77, status);
                EXPECT_EQ(0u, log.Count("not configured")) << log.Text();
            }
        }
    }
    EXPECT_EQ(0u, front.HostAdapterCount());
}

TEST_F(SchedulerFrontTest, EmptyHostWithoutAWorkingModeDaemonIsMinusThree)
{
    KestroSchedulerAdapter front(dir);
    int status = 77;
    AString err;
    bool supports = false;
    // The failure comes back as the -3 return and status keeps its sentinel 77.
    EXPECT_EQ(-3, front.SupportsDependentJobs(status, err, supports, ""));
    EXPECT_EQ(77, status);
    // An empty scheduler name is refused before any host is tried: the call returns 0 and reports
    // kEmptySchedulerName in status.
    EXPECT_EQ(0, front.InitializeScheduler(status, err, ""));
    EXPECT_EQ(KestroSchedulerAdapter::kEmptySchedulerName, status);
    EXPECT_EQ("Error: scheduler name may not be empty", err);
    EXPECT_EQ("", front.GetSchedulerNameWorkingMode());
}

}  // namespace
