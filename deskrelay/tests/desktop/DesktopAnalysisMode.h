#pragma once
// The test desktop's design exploration, configured by the environment:
//   DR_DESKTOP_ANALYSIS   words: delay=<ms> (before the end is reported),
//                         status=<text> ("AnalysisStatus" of the reported
//                         block; none: the key is left out), errors=<a|b|c>
//                         ("ErrorMsgs"), early (the end is reported before
//                         the reply to AnalyzeVXSetup), malformed (the status
//                         travels as text that is no block), die (the
//                         desktop ends instead of reporting), result=<n>
//                         (what AnalyzeVXSetup answers; default 0)
//   DR_DESKTOP_RESULTS_SOURCE / DR_DESKTOP_RESULTS_TARGET
//                         the results file is copied from the first to the
//                         second before the end is reported
//   DR_DESKTOP_PREPARE_REPLY  file holding the packed
//                         "PrepareForLargeScaleXSVResults" block that
//                         PrepareDesktopForLargeScaleXSV answers, with its
//                         flag true; missing: the flag is false
//   DR_DESKTOP_BATCH_FLAG "false": AnalyzeParametricSetupForLargeScaleXSV
//                         answers false (default true)
// The end is reported by calling OnVXSetupAnalysisComplete on the host-side
// object the bridge handed over with SetQBProxyInterfaces. Trace lines:
// "analysis\tcomplete\t<result of that call>", "batch\tvariations\t<text>".
#include "cxcore/AString.h"
#include "cxcore/Block.h"

class KestroCOMStubBase;

namespace drdesk {

// Keeps a proxy of the host-side object of a SetQBProxyInterfaces request.
void KeepHostObject(KestroCOMStubBase* stub, const AString& inText);
// Answers the design-exploration methods of the desktop interface; false
// for any other method.
bool AnswerAnalysis(int object, unsigned method, const AString& inText, io::CBlock& reply, int& result);

}  // namespace drdesk
