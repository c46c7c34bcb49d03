/*
 * Builds the seven records of a job submission with either awkward or empty values, for each of
 * five resource-request methods, and compares two such sets field by field through gtest
 * expectations. JobSet holds one of each record: Record fixes their order, and Write turns each
 * into a block named after its record. FilledJobSet fills a set. ExpectSameJob compares a sent set
 * with one read back, going down through ExpectSameSpecifier to the single request that the method
 * number selects. SetJobUserSettings puts the submission-user keys into the environment, and
 * PythonMasterKey derives a key through an outside interpreter so a test can search for it.
 */
#pragma once
// Job records for the tests: the seven records of a job submission filled
// with awkward values, and a field-by-field comparison.
#include <gtest/gtest.h>
#include <stdio.h>
#include <stdlib.h>

#include <climits>
#include <string>
#include <vector>

#include "Encryption.h"
#include "GenericJobRecords.h"
#include "JobSubmissionUser.h"
#include "SchedulerResourceSpecifier.h"
#include "../../../../tests/TestSupport.h"

namespace kcjobtest {

using namespace GenericScheduler;

// Valid settings for the submission user (64 hexadecimal characters each).
constexpr const char* kOuterKey = "8f1e2d3c4b5a69788796a5b4c3d2e1f00f1e2d3c4b5a69788796a5b4c3d2e1f0";
// A second key of the same form as kOuterKey and different from it.
constexpr const char* kOtherOuterKey = "00112233445566778899aabbccddeeff00112233445566778899aabbccddeeff";
// Top bits set on purpose: the current and the earlier master key differ.
constexpr const char* kSalt = "F0E1D2C3B4A5968778695A4B3C2D1E0F0123456789ABCDEFFEDCBA9876543210";

// The third argument 1 overwrites any existing value. A child process started afterwards inherits
// both variables; one that is already running keeps what it had.
inline void SetJobUserSettings(const char* outerKey = kOuterKey, const char* salt = kSalt)
{
    setenv("KESTROCOM_JOBUSER_OUTER_KEY", outerKey, 1);
    setenv("KESTROCOM_JOBUSER_SALT", salt, 1);
}

// PBKDF2-HMAC-SHA1 by /usr/bin/python3: 3579 iterations, 32 bytes, as hex;
// `masked` clears the top bit of every input byte first.
inline std::string PythonMasterKey(const std::string& userHex, const std::string& saltHex, bool masked)
{
    // The Python expression applied to each decoded byte string. With `masked` set, every byte is
    // ANDed with 0x7f, so 0xF0 becomes 0x70; otherwise the bytes pass as they are.
    const std::string mask = masked ? "bytes(b & 0x7f for b in x)" : "x";
    // Both hex texts are pasted into the shell command inside single quotes, so they must contain
    // only hex digits. The script prints the 32 derived bytes as 64 hex characters on one line.
    const std::string cmd = "/usr/bin/python3 -c \"import hashlib; f=lambda x: " + mask +
                            "; print(hashlib.pbkdf2_hmac('sha1', f(bytes.fromhex('" + userHex +
                            "')), f(bytes.fromhex('" + saltHex + "')), 3579, 32).hex())\"";
    // If the pipe cannot be opened, the result is an empty string, which a caller can detect by
    // its length.
    FILE* p = popen(cmd.c_str(), "r");
    if (!p)
        return "";
    char line[200] = {0};
    // Only the first output line is kept. When nothing could be read, `key` starts empty, and the
    // loop then strips the trailing LF and any CR that fgets leaves.
    const bool ok = fgets(line, sizeof line, p) != nullptr;
    pclose(p);
    std::string key = ok ? line : "";
    while (!key.empty() && (key.back() == '\n' || key.back() == '\r'))
        key.pop_back();
    return key;
}

// The text's bytes go to bin2hex as unsigned chars together with their count from size(), so
// embedded zero bytes are encoded too.
inline std::string Hex(const AString& bytes)
{
    return bin2hex(unsigned(bytes.size()), reinterpret_cast<const unsigned char*>(bytes.data()));
}

// Texts a packed block must carry unchanged.
inline std::vector<AString> AwkwardTexts()
{
    // Quotes, backslashes, CR/LF, multi-byte UTF-8 sequences, the empty text, a tab and leading or
    // trailing blanks: each is something a packed form could escape, split or trim.
    return {"plain", "say \"hi\" 'there'", "back\\slash\\", "line\nfeed\r\n", "UTF-8: Gr\xc3\xbc\xc3\x9f" "e \xe2\x9c\x93",
            "", "tab\there", "  blanks  "};
}

struct JobSet {
    JobCmdLine cmdLine;
    UniformComputeResources resources;
    CSchedulerResourceSpecifier specifier;
    JobOptions options;
    JobAttributes attributes;
    JobSubmissionUser user;
    JobParameters parameters;

    // `i` must be in 0..6. The array is rebuilt on every call, so the pointers always refer to
    // this object. The order matches the order in which SubmitJobEx takes its seven block
    // arguments.
    io::CStreamio_block_object* Record(int i)
    {
        io::CStreamio_block_object* all[7] = {&cmdLine, &resources, &specifier, &options,
                                              &attributes, &user, &parameters};
        return all[i];
    }
    // The seven blocks in wire order, each written by its record.
    std::vector<io::CBlock> Write()
    {
        std::vector<io::CBlock> blocks;
        for (int i = 0; i < 7; ++i) {
            io::CBlock b(Record(i)->GetItemName());
            // A nonzero write is reported as a test failure naming the block, but that block is
            // still kept, so the vector always has seven entries.
            EXPECT_EQ(0, Record(i)->Write(b)) << b.Name();
            blocks.push_back(b);
        }
        return blocks;
    }
};

// Case "full": every text awkward, lists with several entries.
// Case "empty": empty texts and lists where the record allows them.
inline JobSet FilledJobSet(bool full, int method)
{
    JobSet s;
    // In the empty case `texts` has no entries, so the command line and the dependent job ids stay
    // empty. Every texts[...] index below sits behind a `full` check.
    const std::vector<AString> texts = full ? AwkwardTexts() : std::vector<AString>();
    const AString t = full ? AString("job \"x\" \\ \n\xc3\xa9") : AString();
    s.cmdLine.SetCmdLineArgs(texts);
    UniformComputeResources::AttributeList attrs;
    if (full)
        attrs = {{"mem", "4G"}, {"MEM", ""}, {"", "no name"}, {"mem", "8G"}, {"arch", texts[3]}};
    s.resources.SetComputeResourceAttributes(attrs);
    if (full) {
        s.options.AddEnvVar("B", texts[1]);
        s.options.AddEnvVar("A", texts[3]);
        s.options.AddEnvVar("PATH", "/opt/x:/usr/bin");
        s.options.AddEnvVar("EMPTY", "");
    }
    s.attributes.SetJobName(t);
    s.attributes.SetJobPriority(full ? "high" : "");
    s.attributes.SetSubmissionOptions(full ? texts[4] : AString());
    s.attributes.SetSubmissionOptionsReplace(full);
    s.attributes.SetFixJobName(!full);
    // Both texts stay non-empty in the empty case as well, because the echo tests expect a
    // password to arrive every time.
    s.user.SetUserName(full ? "J\xc3\xbcrgen O'Neil" : "bob");
    s.user.SetPassword(full ? "pa\"ss\\word\n\xc3\xa9" : "x");
    s.parameters.SetWorkingDirectory(full ? "/work/dir with \"quotes\"" : "");
    // One is the value 1; the other is a full-width value with the top bit set. Any change of
    // width or sign on the way would show as a different handle.
    s.parameters.SetHWnd(reinterpret_cast<void*>(full ? uintptr_t(0xfedcba9876543210ull) : uintptr_t(1)));
    for (const AString& id : texts)
        s.parameters.AddDependentJobId(id);

    // All four request kinds are built whatever the method. The switch below stores only the one
    // it picks, and the rest are discarded.
    JobParallelization p;
    p.SetExclusive(full);
    p.SetTotalEngines(full ? 12 : 0);
    p.SetCoresPerEngine(full ? 3 : 0);
    p.SetMaxEnginesPerNode(full ? 5 : 0);
    p.SetFixedCoresPerNode(full ? 16 : 0);
    NonUniformComputeResources n;
    if (full)
        n.SetNodeList({{"node-a", 2, 8}, {"", 0, 0}, {texts[4], INT_MAX, INT_MIN}});
    CSpecifyNodesAndCores nc;
    nc.SetTotalCores(full ? 64 : 0);
    nc.SetTotalNodes(full ? 4 : 0);
    nc.SetIsExclusive(full);
    CSpecifyCoresAndRAM cr;
    cr.SetTotalNumCores(full ? 32 : 0);
    cr.SetRAMPerCoreInMB(full ? 2048 : 0);
    cr.SetIsExclusive(full);
    // Method numbers match ExpectSameSpecifier: 1 parallelization, 2 and 4 node list (4 passes
    // true to SetSpecifyNodeList), 3 nodes and cores, 5 cores and RAM. Any other value leaves the
    // specifier as constructed.
    switch (method) {
    case 1: {
        CSpecifyJobParallelization jp;
        jp.SetJobParallelization(p);
        s.specifier.SetSpecifyJobParallelization(jp);
        break;
    }
    case 2:
    case 4: {
        CSpecifyNodeList nl;
        nl.SetNonUniformComputeResources(n);
        s.specifier.SetSpecifyNodeList(nl, method == 4);
        break;
    }
    case 3:
        s.specifier.SetSpecifyNodesAndCores(nc);
        break;
    case 5:
        s.specifier.SetSpecifyCoresAndRAM(cr);
        break;
    }
    return s;
}

inline void ExpectSameParallelization(const JobParallelization& a, const JobParallelization& b)
{
    EXPECT_EQ(a.GetExclusive(), b.GetExclusive());
    EXPECT_EQ(a.GetTotalEngines(), b.GetTotalEngines());
    EXPECT_EQ(a.GetCoresPerEngine(), b.GetCoresPerEngine());
    EXPECT_EQ(a.GetMaxEnginesPerNode(), b.GetMaxEnginesPerNode());
    EXPECT_EQ(a.GetFixedCoresPerNode(), b.GetFixedCoresPerNode());
}

inline void ExpectSameNodes(const NonUniformComputeResources& a, const NonUniformComputeResources& b)
{
    // A comparison: a difference is a failure, and the caller goes on.
    if (a.GetNodeList().size() != b.GetNodeList().size()) {
        ADD_FAILURE() << "node lists of " << a.GetNodeList().size() << " and " << b.GetNodeList().size();
        return;
    }
    // Entries are compared pairwise by index, so the same nodes in a different order count as
    // different.
    for (size_t i = 0; i < a.GetNodeList().size(); ++i) {
        EXPECT_EQ(a.GetNodeList()[i].NodeName, b.GetNodeList()[i].NodeName);
        EXPECT_EQ(a.GetNodeList()[i].NumEngines, b.GetNodeList()[i].NumEngines);
        EXPECT_EQ(a.GetNodeList()[i].NumCores, b.GetNodeList()[i].NumCores);
    }
}

// Methods are compared first. On a match, each side's request for that method is fetched and cast
// to the concrete type the number implies, then compared field by field. A method mismatch, a
// missing request or an unknown method each records one failure and ends the comparison.
inline void ExpectSameSpecifier(CSchedulerResourceSpecifier& a, CSchedulerResourceSpecifier& b)
{
    auto method = a.GetMethod();
    if (method != b.GetMethod()) {
        ADD_FAILURE() << "methods " << method << " and " << b.GetMethod();
        return;
    }
    io::CStreamio_block_object* sa = a.GetStreamioBlockObject(method);
    io::CStreamio_block_object* sb = b.GetStreamioBlockObject(method);
    if (!sa || !sb) {
        ADD_FAILURE() << "method " << method << " without its request";
        return;
    }
    switch (method) {
    case 1:
        ExpectSameParallelization(dynamic_cast<CSpecifyJobParallelization*>(sa)->GetJobParallelization(),
                                  dynamic_cast<CSpecifyJobParallelization*>(sb)->GetJobParallelization());
        break;
    case 2:
    case 4:
        ExpectSameNodes(dynamic_cast<CSpecifyNodeList*>(sa)->GetNonUniformComputeResources(),
                        dynamic_cast<CSpecifyNodeList*>(sb)->GetNonUniformComputeResources());
        break;
    case 3: {
        auto* x = dynamic_cast<CSpecifyNodesAndCores*>(sa);
        auto* y = dynamic_cast<CSpecifyNodesAndCores*>(sb);
        EXPECT_EQ(x->GetTotalCores(), y->GetTotalCores());
        EXPECT_EQ(x->GetTotalNodes(), y->GetTotalNodes());
        EXPECT_EQ(x->GetIsExclusive(), y->GetIsExclusive());
        break;
    }
    case 5: {
        auto* x = dynamic_cast<CSpecifyCoresAndRAM*>(sa);
        auto* y = dynamic_cast<CSpecifyCoresAndRAM*>(sb);
        EXPECT_EQ(x->GetTotalNumCores(), y->GetTotalNumCores());
        EXPECT_EQ(x->GetRAMPerCoreInMB(), y->GetRAMPerCoreInMB());
        EXPECT_EQ(x->GetIsExclusive(), y->GetIsExclusive());
        break;
    }
    default:
        ADD_FAILURE() << "method " << method;
    }
}

// Covers every field that FilledJobSet sets, record by record. EXPECT failures do not stop it, so
// a single run lists every difference.
inline void ExpectSameJob(JobSet& a, JobSet& b)
{
    EXPECT_EQ(a.cmdLine.GetCmdLineArgs(), b.cmdLine.GetCmdLineArgs());
    EXPECT_EQ(a.resources.GetComputeResourceAttributes(), b.resources.GetComputeResourceAttributes());
    ExpectSameSpecifier(a.specifier, b.specifier);
    EXPECT_EQ(a.options.GetEnvVars(), b.options.GetEnvVars());
    EXPECT_EQ(a.attributes.GetJobName(), b.attributes.GetJobName());
    EXPECT_EQ(a.attributes.GetJobPriority(), b.attributes.GetJobPriority());
    EXPECT_EQ(a.attributes.GetSubmissionOptions(), b.attributes.GetSubmissionOptions());
    EXPECT_EQ(a.attributes.GetSubmissionOptionsReplace(), b.attributes.GetSubmissionOptionsReplace());
    EXPECT_EQ(a.attributes.GetFixJobName(), b.attributes.GetFixJobName());
    EXPECT_EQ(a.user.GetUserName(), b.user.GetUserName());
    EXPECT_EQ(a.user.GetPassword(), b.user.GetPassword());
    EXPECT_EQ(a.parameters.GetWorkingDirectory(), b.parameters.GetWorkingDirectory());
    EXPECT_EQ(a.parameters.GetHWnd(), b.parameters.GetHWnd());
    // Dependent job ids are copied from their iterator ranges into vectors, so order and content
    // are checked in one comparison.
    EXPECT_EQ(std::vector<AString>(a.parameters.DependentJobIdsBegin(), a.parameters.DependentJobIdsEnd()),
              std::vector<AString>(b.parameters.DependentJobIdsBegin(), b.parameters.DependentJobIdsEnd()));
}

}  // namespace kcjobtest
