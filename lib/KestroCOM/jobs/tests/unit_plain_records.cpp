// The plain records as a scheduler proxy library sees them: a test library
// built on its own against the plain-record header, loaded with the core
// layer's loader, dumps every field it receives and fills the records it
// reports.
#include <gtest/gtest.h>

#include <cstddef>

#include "cxcore/OS.h"
#include "JobTestSupport.h"

namespace {

using namespace GenericScheduler;

// Each test loads the test scheduler library afresh. If the load fails, the test stops with the
// loader's error text, and TearDown closes the library only when it was loaded.
class TestSchedulerLibrary : public ::testing::Test {
protected:
    void SetUp() override
    {
        library = KstrLoadDll(KC_TEST_SCHEDULER_LIB);
        ASSERT_NE(nullptr, library) << KstrGetDllError();
    }
    void TearDown() override
    {
        if (library)
            KstrCloseDll(library);
    }
    // Looks up a symbol and casts it to the given function pointer type. A missing symbol is
    // recorded and yields null, which the callers check before calling.
    template <class Fn>
    Fn Entry(const char* name)
    {
        void* p = KstrGetProc(library, name);
        EXPECT_NE(nullptr, p) << name;
        return reinterpret_cast<Fn>(p);
    }
    void* library = nullptr;
};

TEST_F(TestSchedulerLibrary, RecordLayoutMatches)
{
    // The library reports field offsets and sizes as compiled on its side. This side builds the
    // same text from the same list through the two macros, so equal strings mean both compiles
    // agree on every field.
    auto layout = Entry<void (*)(std::string&)>("GetPlainLayout");
    ASSERT_NE(nullptr, layout);
    std::string theirs, ours;
    layout(theirs);
    std::string& out = ours;
// Each field adds a line of the form Type.field=offset, and each type adds a line of the form
// Type=size.
#define TESTSCHED_FIELD(T, f) out += #T "." #f "=" + std::to_string(offsetof(T, f)) + "\n"
#define TESTSCHED_SIZE(T) out += #T "=" + std::to_string(sizeof(T)) + "\n"
#include "PlainLayout.inc"
#undef TESTSCHED_FIELD
#undef TESTSCHED_SIZE
    EXPECT_EQ(ours, theirs);
    // Pinning one offset also catches a change that would move both sides alike.
    EXPECT_NE(std::string::npos, theirs.find("JobParallelizationStruct.reserved=16\n"));
}

TEST_F(TestSchedulerLibrary, JobRecordsArriveFieldForField)
{
    auto submit = Entry<SchedSubmitJobFn>("SubmitJob");
    ASSERT_NE(nullptr, submit);

    JobCmdLine cmd;
    // The library's dump shows that the second argument is cut at its NUL, the empty argument is
    // kept, and the backslash is doubled.
    cmd.SetCmdLineArgs({"solver", AString("cut\0here", 8), "", "quote\"\\"});
    JobParallelization par;
    par.SetExclusive(true);
    par.SetTotalEngines(12);
    par.SetCoresPerEngine(3);
    par.SetMaxEnginesPerNode(5);
    // FixedCoresPerNode does not reach the plain record. The dump shows the fifth int as -1
    // instead.
    par.SetFixedCoresPerNode(16);
    UniformComputeResources uni;
    // Both "mem" entries are kept in order, and the third name is cut at its NUL.
    uni.SetComputeResourceAttributes({{"mem", "4G"}, {"mem", ""}, {AString("a\0b", 3), "v"}});
    NonUniformComputeResources nonUni;
    // The second node's name is cut at its NUL. Its -1 and INT_MAX counts pass unchanged.
    nonUni.SetNodeList({{"n1", 2, 8}, {AString("n\0x", 3), -1, INT_MAX}});
    JobOptions options;
    options.AddEnvVar("B", "2");
    options.AddEnvVar("A", AString("1\0tail", 6));
    // The variables arrive sorted by byte value (A, B, a), and the value of A is cut at its NUL.
    options.AddEnvVar("a", "lower");
    JobAttributes attributes;
    attributes.SetJobName("J\xc3\xbcrgen's job");
    attributes.SetSubmissionOptions("-q\nlong");
    attributes.SetFixJobName(false);
    JobSubmissionUser user;
    user.SetUserName("alice");
    // Only the presence of a password is dumped, never the password itself.
    user.SetPassword("secret");
    JobParameters parameters;
    parameters.SetWorkingDirectory("/w d");
    // The dump prints this handle as the unsigned decimal form of its value.
    parameters.SetHWnd(reinterpret_cast<void*>(uintptr_t(0xfedcba9876543210ull)));
    parameters.AddDependentJobId("17");
    // The second job id is cut at its NUL and arrives as "18".
    parameters.AddDependentJobId(AString("18\0x", 4));

    CmdLineStruct pCmd;
    JobParallelizationStruct pPar;
    UniformComputeResourcesStruct pUni;
    NonUniformComputeResourcesStruct pNonUni;
    JobOptionsStruct pOptions;
    JobAttributesStruct pAttributes;
    SubmissionUserStruct pUser;
    CJobParameters pParameters;
    cmd.ToStruct(pCmd);
    par.ToStruct(pPar);
    uni.ToStruct(pUni);
    nonUni.ToStruct(pNonUni);
    options.ToStruct(pOptions);
    attributes.ToStruct(pAttributes);
    AString error;
    // A remote submission with both a name and a password, so ToStruct succeeds and fills pUser.
    ASSERT_TRUE(user.ToStruct(error, pUser, true));
    parameters.ToInterface(pParameters);

    std::string err, out;
    ASSERT_EQ(0, submit(err, out, pCmd, pPar, pUni, pNonUni, pOptions, pAttributes, pUser, pParameters));
    EXPECT_EQ("cmd.count=4\n"
              "cmd[0]=solver\n"
              "cmd[1]=cut\n"
              "cmd[2]=\n"
              "cmd[3]=quote\"\\\\\n"
              "par.exclusive=true\n"
              "par.totalEngines=12\n"
              "par.coresPerEngine=3\n"
              "par.maxEnginesPerNode=5\n"
              "par.fifth=-1\n"
              "uni.count=3\n"
              "uni[0]=mem=4G\n"
              "uni[1]=mem=\n"
              "uni[2]=a=v\n"
              "nodes.count=2\n"
              "nodes[0]=n1/2/8\n"
              "nodes[1]=n/-1/2147483647\n"
              "env.count=3\n"
              "env.A=1\n"
              "env.B=2\n"
              "env.a=lower\n"
              "attr.jobName=J\\xc3\\xbcrgen's job\n"
              "attr.jobPriority=\n"
              "attr.submissionOptions=-q\\x0along\n"
              "attr.submissionOptionsReplace=false\n"
              "attr.fixJobName=false\n"
              "user.name=alice\n"
              "user.hasPassword=true\n"
              "param.workingDirectory=/w d\n"
              "param.hwnd=18364758544493064720\n"
              "param.jobIds.count=2\n"
              "param.jobIds[0]=17\n"
              "param.jobIds[1]=18\n",
              out);
}

TEST_F(TestSchedulerLibrary, EachResourceRequestReachesTheLibraryThroughItsInterface)
{
    auto submitEx = Entry<SchedSubmitJobExFn>("SubmitJobEx");
    ASSERT_NE(nullptr, submitEx);
    // The expected dumps are indexed by method, so entry 0 is never used. Methods 2 and 4 both
    // carry the node list and give the same node lines.
    const char* expected[6] = {
        nullptr,
        "res.method=1\npar.exclusive=true\npar.totalEngines=12\npar.coresPerEngine=3\npar.maxEnginesPerNode=5\n"
        "par.fifth=-1\n",
        "res.method=2\nnodes.count=3\nnodes[0]=node-a/2/8\nnodes[1]=/0/0\n"
        "nodes[2]=UTF-8: Gr\\xc3\\xbc\\xc3\\x9f" "e \\xe2\\x9c\\x93/2147483647/-2147483648\n",
        "res.method=3\nres.totalNodes=4\nres.totalCores=64\nres.exclusive=true\n",
        "res.method=4\nnodes.count=3\nnodes[0]=node-a/2/8\nnodes[1]=/0/0\n"
        "nodes[2]=UTF-8: Gr\\xc3\\xbc\\xc3\\x9f" "e \\xe2\\x9c\\x93/2147483647/-2147483648\n",
        "res.method=5\nres.totalNumCores=32\nres.ramPerCore=2048\nres.exclusive=true\n",
    };
    CmdLineStruct cmd;
    UniformComputeResourcesStruct uni;
    JobOptionsStruct options;
    JobAttributesStruct attributes;
    SubmissionUserStruct user;
    CJobParameters parameters;
    // Only the specifier changes between methods. The other plain records are default-constructed
    // and shared across iterations.
    for (int method = 1; method <= 5; ++method) {
        kcjobtest::JobSet job = kcjobtest::FilledJobSet(true, method);
        std::string err, out;
        ASSERT_EQ(0, submitEx(err, out, cmd, uni, job.specifier, options, attributes, user, parameters));
        EXPECT_EQ(expected[method], out);
    }
}

TEST_F(TestSchedulerLibrary, ReportedRecordsComeBackIntoTheRecords)
{
    auto attributes = Entry<SchedGetComputeResourceAttributesFn>("GetComputeResourceAttributes");
    auto specs = Entry<SchedGetProxySpecsFn>("GetProxySpecs");
    ASSERT_TRUE(attributes && specs);

    std::string err;
    AttributeDefinitionsStruct pDefs;
    ASSERT_EQ(0, attributes(err, pDefs));
    JobAttributeDefinitions defs;
    // Three definitions are preset. FromStruct replaces them with the two the library reports.
    defs.SetDefinitions({JobAttributeDef(), JobAttributeDef(), JobAttributeDef()});
    defs.FromStruct(pDefs);
    ASSERT_EQ(2u, defs.GetDefinitions().size());
    const JobAttributeDef& d = defs.GetDefinitions()[0];
    EXPECT_EQ(2, d.GetType());
    EXPECT_EQ(1, d.GetOptionalType());
    EXPECT_EQ("queue", d.GetName());
    EXPECT_EQ("Queue \"to\" use", d.GetDescription());
    EXPECT_EQ("normal", d.GetDefaultValue());
    EXPECT_EQ(-3, d.GetMinIntValue());
    EXPECT_EQ(40, d.GetMaxIntValue());
    EXPECT_EQ((TextList{"normal", "long"}), d.GetMenuItems());
    EXPECT_TRUE(d.GetIsPrimaryAttribute());
    // The second reported definition is not a primary attribute.
    EXPECT_FALSE(defs.GetDefinitions()[1].GetIsPrimaryAttribute());

    SchedProxySpecVecStruct pSpecs;
    ASSERT_EQ(0, specs(err, pSpecs));
    // The call returns 0 but still passes a warning back through err.
    EXPECT_EQ("warning only", err);
    CSelectSchedulerProxySpecVec vec;
    // The preset default spec is replaced, not kept beside the reported one.
    vec.EmplaceBack(CSelectSchedulerProxySpec());
    vec.FromStruct(pSpecs);
    ASSERT_EQ(1u, vec.GetNumSpecs());
    const CSelectSchedulerProxySpec& s = *vec.Begin();
    EXPECT_EQ("testsched", s.GetProxyName());
    EXPECT_EQ("Test scheduler", s.GetDisplayName());
    EXPECT_EQ("head", s.GetLocSpecName());
    // The eight flags are compared as one vector, so a single expectation shows all of them.
    EXPECT_EQ((std::vector<bool>{false, true, false, false, true, false, false, true}),
              (std::vector<bool>{s.GetSpecUserPassword(), s.GetEnableServerBrowseButton(),
                                 s.GetDisableExclResourceSelection(), s.GetForceExclResourceSelection(),
                                 s.GetUseAsyncCommands(), s.GetUseBroadResSelMethod(), s.GetDisableProductPath(),
                                 s.GetDisableNodeQtySel()}));

    // And out again: the same plain record.
    SchedProxySpecVecStruct again;
    // Four entries are preset. ToStruct leaves only the one spec the list holds.
    again.specs.resize(4);
    vec.ToStruct(again);
    ASSERT_EQ(1u, again.specs.size());
    EXPECT_EQ(pSpecs.specs[0].locSpecName, again.specs[0].locSpecName);
    EXPECT_TRUE(again.specs[0].disableNodeQtySel);
    EXPECT_FALSE(again.specs[0].disableProductPath);
}

TEST(PlainRecords, ToStructLeavesOnlyTheRecordsEntries)
{
    // This set has no command-line arguments and no uniform attributes, so the stale entries
    // should be removed and nothing added.
    kcjobtest::JobSet job = kcjobtest::FilledJobSet(false, 2);
    CmdLineStruct cmd{{"stale"}};
    job.cmdLine.ToStruct(cmd);
    EXPECT_TRUE(cmd.args.empty());
    UniformComputeResourcesStruct uni{{{"stale", "x"}}};
    job.resources.ToStruct(uni);
    EXPECT_TRUE(uni.attributes.empty());
    JobOptionsStruct options{{{"stale", "x"}}};
    job.options.AddEnvVar("K", "v");
    job.options.ToStruct(options);
    EXPECT_EQ((std::map<std::string, std::string>{{"K", "v"}}), options.envVars);
    NonUniformComputeResourcesStruct nodes;
    // Two preset nodes are replaced by the record's single node.
    nodes.nodes.resize(2);
    NonUniformComputeResources one;
    one.SetNodeList({{"n", 1, 1}});
    one.ToStruct(nodes);
    ASSERT_EQ(1u, nodes.nodes.size());
    EXPECT_EQ("n", nodes.nodes[0].nodeName);
    FilteredNodesStruct filtered{{"stale"}};
    FilteredNodes fn;
    // Node names are cut at their first NUL, so this name arrives as "a".
    fn.SetNodes({AString("a\0b", 3)});
    fn.ToStruct(filtered);
    EXPECT_EQ((std::vector<std::string>{"a"}), filtered.nodeNames);
    AttributeDefinitionsStruct defs;
    defs.definitions.resize(3);
    // An empty definition list empties the plain list.
    JobAttributeDefinitions().ToStruct(defs);
    EXPECT_TRUE(defs.definitions.empty());
    SubmissionUserStruct user{"stale", "stale"};
    AString error;
    // A local user with no name succeeds, and the stale name and password are cleared.
    EXPECT_TRUE(JobSubmissionUser().ToStruct(error, user, false));
    EXPECT_EQ("", user.userName + user.password);
    CJobParameters parameters;
    parameters.AddDependentJobId("stale");
    // ToInterface removes the job id that was already there.
    JobParameters().ToInterface(parameters);
    EXPECT_EQ(parameters.DependentJobIdsBegin(), parameters.DependentJobIdsEnd());
}

TEST(PlainRecords, FixedCoresPerNodeDoesNotCrossAndTheFifthIntStaysMinusOne)
{
    JobParallelization source;
    source.SetTotalEngines(6);
    source.SetCoresPerEngine(2);
    source.SetMaxEnginesPerNode(3);
    source.SetExclusive(true);
    source.SetFixedCoresPerNode(8);
    JobParallelizationStruct plain;
    source.ToStruct(plain);
    // The fifth int of the plain record is always written as -1, and FixedCoresPerNode is not
    // carried.
    EXPECT_EQ(-1, plain.reserved);
    JobParallelization target;
    target.SetFixedCoresPerNode(5);
    target.FromStruct(plain);
    // FromStruct leaves the target's own FixedCoresPerNode as it was.
    EXPECT_EQ(5, target.GetFixedCoresPerNode());
    // A copy of target with FixedCoresPerNode set back to 8 must match source in every other
    // field.
    kcjobtest::ExpectSameParallelization(source, [&] {
        JobParallelization t = target;
        t.SetFixedCoresPerNode(8);
        return t;
    }());
}

TEST(PlainRecords, FromPlainTextsEndAtTheirFirstNul)
{
    JobOptionsStruct plain;
    plain.envVars[std::string("N\0x", 3)] = std::string("v\0w", 3);
    plain.envVars["N"] = "second";
    JobOptions options;
    options.AddEnvVar("old", "1");
    // FromStruct cuts names and values at their first NUL, and it replaces "old" rather than
    // appending to it.
    options.FromStruct(plain);
    // Both names read as "N": the first one in map order stays.
    EXPECT_EQ((JobOptions::EnvVarMap{{"N", "second"}}), options.GetEnvVars());

    CJobParameters in;
    in.SetWorkingDirectory(std::string("/a\0b", 4));
    in.SetHWnd(reinterpret_cast<void*>(uintptr_t(42)));
    in.AddDependentJobId("1");
    in.AddDependentJobId("2");
    JobParameters parameters;
    parameters.AddDependentJobId("stale");
    // The working directory is cut at its NUL, the handle is copied, and the ids replace the stale
    // one.
    parameters.FromInterface(&in);
    EXPECT_EQ("/a", parameters.GetWorkingDirectory());
    EXPECT_EQ(reinterpret_cast<void*>(uintptr_t(42)), parameters.GetHWnd());
    EXPECT_EQ((TextList{"1", "2"}), TextList(parameters.DependentJobIdsBegin(), parameters.DependentJobIdsEnd()));
}

}  // namespace
