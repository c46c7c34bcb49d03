#pragma once
// The test desktop's scripted answer to the large-scale preparation
// (DR_DESKTOP_PREPARE_REPLY), shared by the in-process and host tests.
#include <string>

#include "LargeScaleXSVRecords.h"
#include "cxcore/Block.h"

namespace drtest {

// Two designs; the second, "d1", has the parametric setups "Other" (id 5)
// and "s:a" (id 6, ten rows).
inline std::string LargeScalePrepareReply()
{
    VarisweepInfoForLargeScaleXSV none, two;
    two.AddParametricSetupInfo(ParametricSetupInfoForLargeScaleXSV(6, "s:a", 10));
    two.AddParametricSetupInfo(ParametricSetupInfoForLargeScaleXSV(5, "Other", 4));
    PrepareForLargeScaleXSVResults results;
    results.AddSolveSetupsInfoForLargeScaleXSV(SolveSetupsInfoForLargeScaleXSV(1, "D0", none));
    results.AddSolveSetupsInfoForLargeScaleXSV(SolveSetupsInfoForLargeScaleXSV(2, "d1", two));
    io::CBlock reply("Reply");
    results.Write(reply);
    return reply.Pack(std::ios::scientific, 16);
}

}  // namespace drtest
