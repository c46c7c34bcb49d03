// Reading and writing the generic job records: the keys that do not count,
// list records that append, nested names in any letter case, and the reads
// that must neither throw nor leave members unset.
#include <gtest/gtest.h>

#include "JobTestSupport.h"
#include "TestSupport.h"

namespace {

using namespace GenericScheduler;

io::CBlock Packed(const char* text)
{
    io::CBlock b;
    EXPECT_TRUE(b.Unpack(text)) << text;
    return b;
}

// For both values of full and each resource method from 1 to 5, the filled set is written, and
// every block is packed to text and parsed again before it is read. The comparison therefore
// covers the text form as well as the block in memory.
TEST(JobRecords, WriteThenReadGivesTheSameJobForEveryCase)
{
    // Puts the job user settings in place before any record of the set is written or read.
    kcjobtest::SetJobUserSettings();
    for (bool full : {true, false}) {
        for (int method = 1; method <= 5; ++method) {
            SCOPED_TRACE(testing::Message() << "full=" << full << " method=" << method);
            kcjobtest::JobSet sent = kcjobtest::FilledJobSet(full, method);
            std::vector<io::CBlock> blocks = sent.Write();
            kcjobtest::JobSet got;
            // Block i is read by record i, so the order of Write's blocks and the indexing of
            // Record must agree. Seven is the record count this test relies on.
            for (int i = 0; i < 7; ++i) {
                io::CBlock again;
                ASSERT_TRUE(again.Unpack(blocks[i].Pack()));
                // Read returns 0 for a clean read. When it does not, the packed text of the
                // failing block is shown.
                EXPECT_EQ(0, got.Record(i)->Read(again)) << again.Pack();
            }
            kcjobtest::ExpectSameJob(sent, got);
        }
    }
}

TEST(JobRecords, KeysThatDoNotCount)
{
    JobAttributes attributes;  // FixJobName defaults to true
    // FixJobName is absent, yet the read returns 0 and the default of true set by the constructor
    // survives it.
    EXPECT_EQ(0, attributes.Read(Packed("JobAttributes{ JobName=\"n\" JobPriority=\"p\" SubmissionOptions=\"o\" "
                                        "SubmissionOptionsReplace=true }")));
    EXPECT_TRUE(attributes.GetFixJobName());
    EXPECT_EQ("n", attributes.GetJobName());

    JobParallelization parallel;
    io::CBlock noFixed = Packed("JobParallelization{ Exclusive=true TotalEngines=4 CoresPerEngine=2 "
                                "MaxEnginesPerNode=3 }");
    // Without FixedCoresPerNode the read still returns 0, and the member keeps its default of -1.
    EXPECT_EQ(0, parallel.Read(noFixed));
    EXPECT_EQ(-1, parallel.GetFixedCoresPerNode());
    // A value set before the read survives a second read of the same block, so the key is not part
    // of this record. The other keys are still taken from the block.
    parallel.SetFixedCoresPerNode(8);
    EXPECT_EQ(0, parallel.Read(noFixed));
    EXPECT_EQ(8, parallel.GetFixedCoresPerNode());
    EXPECT_EQ(4, parallel.GetTotalEngines());

    JobAttributeDef def;
    // IsPrimary is preset to true. Unlike FixedCoresPerNode, a missing IsPrimary resets the member
    // to false, but the read is still clean: it returns 0, the block stays good and no read error
    // is stored.
    def.SetIsPrimaryAttribute(true);
    io::CBlock noPrimary = Packed("JobAttributeDef{ Type=1 OptionalType=2 Name=\"q\" Description=\"d\" "
                                  "DefaultValue=\"v\" MinIntValue=0 MaxIntValue=9 MenuItems=T[\"a\", \"b\"] "
                                  "}");
    EXPECT_EQ(0, def.Read(noPrimary));
    EXPECT_FALSE(def.GetIsPrimaryAttribute());
    EXPECT_TRUE(noPrimary.good());
    EXPECT_EQ(0, def.GetReadError());
}

TEST(JobRecords, FixJobNameOfTheWrongKindIsLoggedAtLevelFourOnly)
{
    // The debug level is raised so that the level-4 message is emitted and captured.
    my_kes_debug_data.SetLevel(4);
    LogCapture log;
    JobAttributes attributes;
    // FixJobName holds a quoted text where another kind is expected. The read still returns 0,
    // because the key does not count.
    EXPECT_EQ(0, attributes.Read(Packed("JobAttributes{ JobName=\"n\" JobPriority=\"p\" SubmissionOptions=\"o\" "
                                        "SubmissionOptionsReplace=true FixJobName=\"yes\" }")));
    // The message names the read error code 1 and appears exactly once.
    EXPECT_EQ(1u, log.Count(": JobAttributes::DoDataExchange(), read error code 1 for FixJobName attribute."));
    EXPECT_EQ(4, log.LevelOf("FixJobName attribute"));
    // The level is put back to 0 so later tests do not log. EXPECT failures do not abort, so this
    // line always runs.
    my_kes_debug_data.SetLevel(0);
}

TEST(JobRecords, MissingHandleReadsAsNullAndCounts)
{
    JobParameters parameters;
    // The handle is preset to a non-null value so the test can see the read clear it.
    parameters.SetHWnd(reinterpret_cast<void*>(uintptr_t(0x1234)));
    // Without the HWnd key the read returns 2. The handle becomes null, the error is stored, and
    // the other keys (WorkingDirectory here) are still read.
    EXPECT_EQ(2, parameters.Read(Packed("JobParameters{ WorkingDirectory=\"w\" DependentJobIds=T[\"1\"] "
                                        "}")));
    EXPECT_EQ(nullptr, parameters.GetHWnd());
    EXPECT_EQ(2, parameters.GetReadError());
    EXPECT_EQ("w", parameters.GetWorkingDirectory());

    // A later clean read does not clear the stored error.
    parameters.SetHWnd(reinterpret_cast<void*>(uintptr_t(0xffffffffffffffffull)));
    // The block gets every key of the record, including the handle with all bits set.
    io::CBlock full("JobParameters");
    parameters.Write(full);
    JobParameters again;
    EXPECT_EQ(0, again.Read(full));
    // The all-ones handle value comes back unchanged, so the handle keeps the full width of
    // uintptr_t through write and read.
    EXPECT_EQ(reinterpret_cast<void*>(uintptr_t(0xffffffffffffffffull)), again.GetHWnd());
    EXPECT_EQ(0, parameters.Read(full));
    EXPECT_EQ(2, parameters.GetReadError());
}

TEST(JobRecords, ListRecordsAppendOnRead)
{
    JobOptions first;
    first.AddEnvVar("A", "1");
    first.AddEnvVar("B", "2");
    // Adding an existing name replaces its value.
    first.AddEnvVar("A", "replaced");
    // An entry with an empty name is dropped.
    first.AddEnvVar("", "ignored");
    EXPECT_EQ((JobOptions::EnvVarMap{{"A", "replaced"}, {"B", "2"}}), first.GetEnvVars());
    io::CBlock b1("JobOptions");
    first.Write(b1);
    JobOptions second;
    second.AddEnvVar("A", "other");
    second.AddEnvVar("C", "3");
    io::CBlock b2("JobOptions");
    second.Write(b2);

    JobOptions read;
    EXPECT_EQ(0, read.Read(b1));
    // Reading b2 into a record that already holds b1's entries merges the two. C is added, but A
    // keeps "replaced" from the first read rather than taking "other", so for a duplicate name the
    // value already held wins.
    EXPECT_EQ(0, read.Read(b2));
    EXPECT_EQ((JobOptions::EnvVarMap{{"A", "replaced"}, {"B", "2"}, {"C", "3"}}), read.GetEnvVars());

    JobCmdLine cmd;
    cmd.AppendArg("old");
    // In contrast, the argument list is replaced on read: "old" is gone.
    EXPECT_EQ(0, cmd.Read(Packed("JobCmdLine{ CmdLineArgs=T[\"a\", \"b\"] }")));
    EXPECT_EQ((TextList{"a", "b"}), cmd.GetCmdLineArgs());

    UniformComputeResources resources;
    io::CBlock ub = Packed("UniformComputeResources{ ComputeResourceAttribute{ Name=\"mem\" "
                           "Value=\"4G\" } }");
    EXPECT_EQ(0, resources.Read(ub));
    // Reading the same attribute block twice gives two entries, because resource attributes are
    // appended without removing duplicates.
    EXPECT_EQ(0, resources.Read(ub));
    EXPECT_EQ(2u, resources.GetComputeResourceAttributes().size());

    NonUniformComputeResources nodes;
    // A node block with only a name reads cleanly, and its engine and core counts come out as 0.
    EXPECT_EQ(0, nodes.Read(Packed("NonUniformComputeResources{ NodeEngineInfo{ NodeName=\"n1\" "
                                   "} }")));
    ASSERT_EQ(1u, nodes.GetNodeList().size());
    EXPECT_EQ("n1", nodes.GetNodeList()[0].NodeName);
    EXPECT_EQ(0, nodes.GetNodeList()[0].NumEngines);
    EXPECT_EQ(0, nodes.GetNodeList()[0].NumCores);
}

TEST(JobRecords, ComputeResourceAttributeLookUp)
{
    UniformComputeResources r;
    // The names are matched without regard to case. "MEM" has an empty value, and "empty" is the
    // only entry with that name.
    r.SetComputeResourceAttributes({{"mem", "4G"}, {"MEM", ""}, {"Mem", "8G"}, {"cpu", "x"}, {"empty", ""}});
    TextList values{"stale"};
    // "MeM" matches mem, MEM and Mem. The entry with an empty value is skipped, the rest come out
    // in list order, and the stale content of the output list is removed first.
    EXPECT_TRUE(r.GetComputeResourceAttribute(values, "MeM"));
    EXPECT_EQ((TextList{"4G", "8G"}), values);
    // When the only match has an empty value, the call returns false and leaves the output list
    // empty.
    EXPECT_FALSE(r.GetComputeResourceAttribute(values, "empty"));
    EXPECT_TRUE(values.empty());
    EXPECT_FALSE(r.GetComputeResourceAttribute(values, "none"));
}

TEST(JobRecords, DefinitionWithoutTypeEmptiesTheList)
{
    JobAttributeDefinitions defs;
    // One default definition is preset so the test can see that it is removed too.
    defs.SetDefinitions({JobAttributeDef()});
    io::CBlock b = Packed(
        "JobAttributeDefinitions{ "
        "JobAttributeDef{ Type=1 OptionalType=0 Name=\"a\" Description=\"\" DefaultValue=\"\" MinIntValue=0 "
        "MaxIntValue=0 MenuItems=T[] IsPrimary=true } "
        "JobAttributeDef{ Type=2 OptionalType=0 Name=\"b\" Description=\"\" DefaultValue=\"\" MinIntValue=0 "
        "MaxIntValue=0 MenuItems=T[] } "
        "JobAttributeDef{ OptionalType=0 Name=\"c\" Description=\"\" DefaultValue=\"\" MinIntValue=0 "
        "MaxIntValue=0 MenuItems=T[] } "
        "}");
    // The third definition lacks Type, so the read returns 2. The whole list is emptied, not just
    // the bad entry.
    EXPECT_EQ(2, defs.Read(b));
    EXPECT_TRUE(defs.GetDefinitions().empty());
    EXPECT_EQ(2, defs.GetReadError());
}

TEST(JobRecords, UnsetMembersStartAtZero)
{
    JobAttributeDef def;
    // Type and the other keys are missing, so the read returns 2. Every member that was not read
    // still has a defined value: the numbers read as 0, IsPrimary as false, and Name is taken from
    // the block.
    EXPECT_EQ(2, def.Read(Packed("JobAttributeDef{ Name=\"only\" }")));
    EXPECT_EQ(0, def.GetType());
    EXPECT_EQ(0, def.GetOptionalType());
    EXPECT_EQ(0, def.GetMinIntValue());
    EXPECT_EQ(0, def.GetMaxIntValue());
    EXPECT_FALSE(def.GetIsPrimaryAttribute());
    EXPECT_EQ("only", def.GetName());
}

TEST(JobRecords, ProxySpecListWithoutItsKeyNeverThrows)
{
    CSelectSchedulerProxySpecVec specs;
    specs.EmplaceBack(CSelectSchedulerProxySpec("p", "P", "l", true, false, true, false, true, false, true, false));
    io::CBlock none = Packed("SelectSchedProxySpecVec{ }");
    // r starts at -1 so the test can see that Read assigned it.
    io::ReadError r = -1;
    // A block without the ProxySpecs key gives 2 and does not throw. The spec held before the read
    // is kept, unlike the definitions list above.
    EXPECT_NO_THROW(r = specs.Read(none));
    EXPECT_EQ(2, r);
    EXPECT_EQ(2, specs.GetReadError());
    EXPECT_EQ(1u, specs.GetNumSpecs());
    // Unpacking the same text into the list returns false, also without throwing.
    EXPECT_NO_THROW(EXPECT_FALSE(specs.Unpack(none.Pack())));

    CSelectSchedulerProxySpecVec partial;
    // A plain value among the specs makes the read return 1. The spec block that follows it is
    // still read, and the keys it lacks take their defaults: an empty LocSpecName here, while the
    // SpecUserPassword it gives stays true.
    EXPECT_EQ(1, partial.Read(Packed("SelectSchedProxySpecVec{ ProxySpecs{ \"stray\"=1 "
                                     "SelectSchedProxySpec{ ProxyName=\"x\" DisplayName=\"X\" "
                                     "SpecUserPassword=true } } "
                                     "}")));
    ASSERT_EQ(1u, partial.GetNumSpecs());
    EXPECT_EQ("x", partial.Begin()->GetProxyName());
    EXPECT_EQ("", partial.Begin()->GetLocSpecName());
    EXPECT_TRUE(partial.Begin()->GetSpecUserPassword());
}

TEST(JobRecords, ProxySpecListLogsItsBlockAboveLevelThree)
{
    my_kes_debug_data.SetLevel(4);
    LogCapture log;
    CSelectSchedulerProxySpecVec specs;
    io::CBlock b("SelectSchedProxySpecVec");
    // At level 4 the write logs its block, with do_read false.
    specs.Write(b);
    specs.Read(io::CBlock("SelectSchedProxySpecVec"));
    my_kes_debug_data.SetLevel(3);
    // At level 3 the same read logs nothing, so each pattern below is counted once.
    specs.Read(io::CBlock("SelectSchedProxySpecVec"));
    my_kes_debug_data.SetLevel(0);
    EXPECT_EQ(1u, log.Count("*Info: CSelectSchedulerProxySpecVec::DoDataExchange() do_read=false, has_error=false, "
                            "block=\"SelectSchedProxySpecVec{"));
    // Only the read at level 4 logs the empty block, with do_read true and has_error true.
    EXPECT_EQ(1u, log.Count("do_read=true, has_error=true"));
}

TEST(JobRecords, NestedBlockNamesInAnyLetterCase)
{
    JobOptions options;
    // Both the environment block and the entry inside it are matched in any letter case, and the
    // entry's own block name is not checked at all.
    EXPECT_EQ(0, options.Read(Packed("JobOptions{ environmentVARIABLES{ anything{ "
                                     "Name=\"X\" Value=\"1\" } } "
                                     "}")));
    EXPECT_EQ((JobOptions::EnvVarMap{{"X", "1"}}), options.GetEnvVars());

    UniformComputeResources resources;
    resources.Read(Packed("UniformComputeResources{ COMPUTERESOURCEATTRIBUTE{ Name=\"a\" Value=\"b\" "
                          "} }"));
    EXPECT_EQ(1u, resources.GetComputeResourceAttributes().size());

    NonUniformComputeResources nodes;
    nodes.Read(Packed("NonUniformComputeResources{ nodeengineinfo{ NodeName=\"n\" NumEngines=1 "
                      "NumCores=2 } }"));
    ASSERT_EQ(1u, nodes.GetNodeList().size());
    EXPECT_EQ(2, nodes.GetNodeList()[0].NumCores);

    JobAttributeDefinitions defs;
    // Definition block names are matched without regard to case too. Here all the keys are
    // present, so the read returns 0.
    EXPECT_EQ(0, defs.Read(Packed("JobAttributeDefinitions{ jobattributedef{ Type=1 "
                                  "OptionalType=0 Name=\"a\" Description=\"\" DefaultValue=\"\" MinIntValue=0 "
                                  "MaxIntValue=0 MenuItems=T[] } }")));
    EXPECT_EQ(1u, defs.GetDefinitions().size());
}

TEST(JobRecords, PlainValueAmongTheVariablesIsReportedAndSkippedAndTheReadStaysClean)
{
    // Collects the assertion reports raised during the read so the test can count them.
    AssertCapture asserts;
    JobOptions options;
    // The plain value stray sits beside the EnvVar block. It is reported once under "envVarBlock"
    // and skipped, the entry after it is read, and the read returns 0 with no stored error.
    EXPECT_EQ(0, options.Read(Packed("JobOptions{ EnvironmentVariables{ stray=\"v\" "
                                     "EnvVar{ Name=\"K\" Value=\"V\" } } "
                                     "}")));
    EXPECT_EQ((JobOptions::EnvVarMap{{"K", "V"}}), options.GetEnvVars());
    ASSERT_EQ(1u, asserts.Count());
    EXPECT_EQ("envVarBlock", asserts.Reports()[0]);
    EXPECT_EQ(0, options.GetReadError());
}

TEST(JobRecords, EmptyEnvironmentStillWritesItsBlock)
{
    JobOptions options;
    io::CBlock b("JobOptions");
    options.Write(b);
    // With no variables, the EnvironmentVariables block is still written, and it is empty.
    ASSERT_NE(nullptr, b.FindBlock("EnvironmentVariables"));
    EXPECT_TRUE(b.FindBlock("EnvironmentVariables")->IsEmpty());
}

TEST(JobRecords, PropertyRecordsUseTheirKeys)
{
    JobProperties job;
    job.SetNumEngines(3);
    job.SetThreadsPerEngineNonDistributed(7);
    job.SetExclusive("yes");
    io::CBlock b("JobProperties");
    job.Write(b);
    // The threads member is written under the shorter key "ThreadsNonDistributed".
    EXPECT_EQ(7, b.GetInt("ThreadsNonDistributed"));
    // EnginesPerNode was never set, so its default of -1 is what gets written.
    EXPECT_EQ(-1, b.GetInt("EnginesPerNode"));
    JobProperties back;
    EXPECT_EQ(0, back.Read(b));
    EXPECT_EQ(3, back.GetNumEngines());
    EXPECT_EQ("yes", back.GetExclusive());

    TaskProperties task;
    // The empty argument survives the round trip as its own element.
    task.SetSetupArgs({"-a", ""});
    task.SetExePathName("/bin/x");
    io::CBlock t("TaskProperties");
    task.Write(t);
    TaskProperties taskBack;
    EXPECT_EQ(0, taskBack.Read(t));
    EXPECT_EQ(task.GetSetupArgs(), taskBack.GetSetupArgs());
    EXPECT_EQ("/bin/x", taskBack.GetExePathName());

    NodeProperties node;
    // A NodeProperties block with no keys reads as 2, and the error is stored.
    EXPECT_EQ(2, node.Read(io::CBlock("NodeProperties")));
    EXPECT_EQ(2, node.GetReadError());
}

}  // namespace
