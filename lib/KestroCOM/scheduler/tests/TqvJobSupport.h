#pragma once
// The seven job blocks of a built-in scheduler job, for the tests and their
// helper programs.
#include <map>
#include <vector>

#include "GenericJobRecords.h"
#include "JobSubmissionUser.h"
#include "SchedulerResourceSpecifier.h"

namespace kctqv {

struct JobBlocks {
    std::vector<io::CBlock> b;
    bool written = true;  // every record wrote cleanly
    io::CBlock const& operator[](size_t i) const { return b[i]; }
};

// A job of `args` with the variables `vars`, resource request method
// `method` (2 and 4 are node lists) and the submission user.
inline JobBlocks MakeJob(std::vector<AString> const& args, std::map<AString, AString> const& vars = {},
                         int method = 2, AString const& user = "", AString const& password = "")
{
    using namespace GenericScheduler;
    JobCmdLine cmd;
    cmd.SetCmdLineArgs(args);
    JobOptions options;
    options.SetEnvVars(JobOptions::EnvVarMap(vars.begin(), vars.end()));
    CSchedulerResourceSpecifier request;
    switch (method) {
    case 1: request.SetSpecifyJobParallelization(CSpecifyJobParallelization()); break;
    case 2: request.SetSpecifyNodeList(CSpecifyNodeList(), false); break;
    case 3: request.SetSpecifyNodesAndCores(CSpecifyNodesAndCores()); break;
    case 4: request.SetSpecifyNodeList(CSpecifyNodeList(), true); break;
    default: request.SetSpecifyCoresAndRAM(CSpecifyCoresAndRAM()); break;
    }
    JobSubmissionUser u;
    u.SetUserName(user);
    u.SetPassword(password);
    UniformComputeResources resources;
    JobAttributes attributes;
    JobParameters parameters;
    io::CStreamio_block_object* records[7] = {&cmd, &resources, &request, &options, &attributes, &u, &parameters};
    JobBlocks job;
    for (auto* r : records) {
        io::CBlock block(r->GetItemName());
        if (r->Write(block) != io::kNoError)
            job.written = false;
        job.b.push_back(block);
    }
    return job;
}

}  // namespace kctqv
