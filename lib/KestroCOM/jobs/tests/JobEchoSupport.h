#pragma once
// The test launch daemon's answer to SubmitJobEx / PreviewJobEx: it reads the
// seven job blocks as their records and writes each one again, so a test
// sees every record cross a real process boundary both ways.
//
// Output: a packed "JobEcho" block holding the seven blocks as written again,
// in arrival order, then "ReadResults" with the read result of each record
// by its block name, and "UserHasPassword" (whether the user record read a
// password; the password itself never travels back in clear).
#include "GenericJobRecords.h"
#include "JobSubmissionUser.h"
#include "SchedulerResourceSpecifier.h"

namespace kcjobs {

inline AString EchoJobBlocks(io::CBlock const* const blocks[7])
{
    GenericScheduler::JobCmdLine cmdLine;
    GenericScheduler::UniformComputeResources resources;
    GenericScheduler::CSchedulerResourceSpecifier specifier;
    GenericScheduler::JobOptions options;
    GenericScheduler::JobAttributes attributes;
    GenericScheduler::JobSubmissionUser user;
    GenericScheduler::JobParameters parameters;
    io::CStreamio_block_object* records[7] = {&cmdLine, &resources, &specifier, &options,
                                              &attributes, &user, &parameters};
    io::CBlock echo("JobEcho");
    io::CBlock results("ReadResults");
    for (int i = 0; i < 7; ++i) {
        results.AddInt(records[i]->GetItemName(), records[i]->Read(*blocks[i]));
        io::CBlock again(records[i]->GetItemName());
        records[i]->Write(again);
        echo.AddBlock(std::move(again));
    }
    echo.AddBlock(results);
    echo.AddBool("UserHasPassword", !user.GetPassword().empty());
    return echo.Pack();
}

}  // namespace kcjobs
