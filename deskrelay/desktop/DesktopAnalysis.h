#pragma once
// The parts of a design-exploration analysis and of the large-scale batch
// that need no connector: the wait with its exit watch, the outcome of a
// finished wait and the solve-setup text.
#include <functional>

#include "cxcore/AString.h"
#include "cxcore/OS.h"
#include "AnalysisCompletion.h"
#include "DesignExplorationCmdDefinitions.h"
#include "DeskrelayExport.h"
#include "KestroMessagesForQB.h"

// The completion of the bridge's host-side object; null before the bridge
// was initialised and after it was shut down.
DESKRELAY_API CAnalysisCompletion* GetBridgeAnalysisCompletion();

// How the wait for an analysis ended.
enum class EAnalysisWaitResult {
    kDesktopExited = 0,  // the exit event: the desktop process ended first
    kCompleted = 1,      // the done event: the desktop reported the end
    kWaitFailed = 2,
};

// Watches the desktop process on a thread of its own and waits without a
// time limit for the done event or the desktop's end; joins the watch and
// resets the done event before it returns.
DESKRELAY_API EAnalysisWaitResult WaitForAnalysisEnd(KstrHandle doneEvent, KstrHandle desktopProcess);

// What a finished wait means for the caller: queues the messages, writes
// `status` (not when the desktop died or the wait failed) and updates the
// host's output file after a success with at most one design point; an
// output that cannot be written leaves the status "Unknown". `removeLockFile`
// runs when the desktop died. True: the desktop took the analysis, and its
// outcome is told by the status and the messages.
DESKRELAY_API bool ConcludeAnalysis(EAnalysisWaitResult waitResult, const CVXSetupAnalysisStatus& copied,
                                    const AnalysisCmdDefinition& definition, int& status,
                                    const std::function<void()>& removeLockFile);

// Splits "design:type:setup"; parts the text does not reach keep their
// values, and the setup name keeps any further colons.
DESKRELAY_API void ParseBatchSolveParameters(AString& designName, AString& setupType, AString& setupName,
                                             const AString& solveSetup);

