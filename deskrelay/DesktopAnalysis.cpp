/*
 * Waits for a desktop analysis to finish, turns its outcome into queued host messages and an
 * updated output file, and picks the rows of a large-scale parametric run. CAnalysisCompletion
 * stores the status block handed to Complete under its lock and raises its event;
 * WaitForAnalysisEnd waits on that event and on an exit event given to a watcher thread together
 * with the desktop process. ConcludeAnalysis maps the wait result and a copied status to a return
 * value, queued errors and the written output. ParseBatchSolveParameters splits a colon-separated
 * solve setup, and GetParametricSolveParamsForLargeScaleXSV asks the desktop for its designs,
 * finds the named design and setup, and checks the caller's row choice.
 */
#include "DesktopAnalysis.h"

#include <thread>

#include "cxcore/Assert.h"
#include "cxcore/Files.h"
#include "cxcore/Log.h"
#include "AnalysisResultWriter.h"
#include "CDesktopConnectionHelper.h"
#include "CLoggingHelper.h"
#include "DesktopInterfaceForQB_ap.h"
#include "MessageManagerAccess.h"

namespace {
constexpr const char* kModule = "DeskrelayLib.dll";
constexpr const char* kDesktopDied = "Desktop died unexpectedly. Analysis results may not be available";
constexpr const char* kVarisweep = "Varisweep";

// The log line is written every time; the message is queued only when a message manager exists.
void Queue(const AString& text, MessageSeverity severity)
{
    VadUvazoText(kModule, 1, "Error in DeskrelayLib.dll: " + text + "\n");
    if (IMessageManager* manager = GetMessageManager())
        manager->AddKestroMessage(KestroMessage(text, severity));
}

// Unlike Queue, the message keeps its default severity and nothing is logged.
void QueueLookUpFailure(const AString& text)
{
    if (IMessageManager* manager = GetMessageManager()) {
        KestroMessage message;
        message.SetText(text);
        manager->AddKestroMessage(message);
    }
}

// First item of `map` (ascending key) whose name equals `name` without
// regard to case.
template <class Map, class NameOf, class LogEach>
typename Map::const_iterator FindByName(const Map& map, const AString& name, NameOf nameOf, LogEach logEach)
{
    // The scan is linear because the maps are keyed by ID, not by name; logEach sees every item
    // visited, the match included.
    for (auto it = map.begin(); it != map.end(); ++it) {
        logEach(it);
        if (nameOf(it).CompareNoCase(name) == 0)
            return it;
    }
    return map.end();
}
}  // namespace

io::ReadError PrepareForLargeScaleXSVParams::DoDataExchange(io::CBlock& block, bool isRead)
{
    // Reading clears the options and keeps only text values, so any other item in the block is
    // dropped; writing adds one text item per option in key order.
    if (isRead) {
        m_Options.clear();
        for (const io::CBlock_item& item : block)
            if (item.IsValue() && item.Value().IsText())
                m_Options[item.Name()] = item.Value().RawText();
        return io::kNoError;
    }
    for (const auto& option : m_Options)
        block.AddText(option.first, option.second);
    return io::kNoError;
}

// ---------------------------------------------------------------- completion

CAnalysisCompletion::CAnalysisCompletion() : m_DoneEvent(KstrCreateEvent(true, false)) {}

CAnalysisCompletion::~CAnalysisCompletion()
{
    // Only a valid handle is closed, so a failed KstrCreateEvent leaves nothing to release.
    if (m_DoneEvent != INVALID_HANDLE)
        KstrCloseHandle(m_DoneEvent);
}

void CAnalysisCompletion::Reset()
{
    std::lock_guard<std::mutex> g(m_Lock);
    // Clearing the status and resetting the event under one lock keeps Complete from landing
    // between the two steps.
    m_Status = CVXSetupAnalysisStatus();
    KstrResetEvent(m_DoneEvent);
}

void CAnalysisCompletion::Complete(const io::CBlock& statusBlock)
{
    // The status is parsed outside the lock; a read error asserts but the status is still stored
    // and the event raised, so a waiter is not left waiting.
    CVXSetupAnalysisStatus fresh;
    if (fresh.Read(statusBlock) != io::kNoError)
        KES_ASSERT_IMPL("err == io::kNoError");
    std::lock_guard<std::mutex> g(m_Lock);
    m_Status = fresh;
    KstrSetEvent(m_DoneEvent);
}

CVXSetupAnalysisStatus CAnalysisCompletion::CopyStatus() const
{
    std::lock_guard<std::mutex> g(m_Lock);
    // Returned by value under the lock, so the caller holds a consistent status while Complete may
    // run again.
    return m_Status;
}

// ---------------------------------------------------------------- wait and outcome

EAnalysisWaitResult WaitForAnalysisEnd(KstrHandle doneEvent, KstrHandle desktopProcess)
{
    const KstrHandle exitEvent = KstrCreateEvent(true, false);
    CheckDesktopExitThreadCBData watchData(doneEvent, desktopProcess, exitEvent);
    std::thread watch(&CheckDesktopExitThreadCBData::CheckDesktopExitThread, &watchData);
    // Exit event first: a desktop that ended is reported as such even when
    // its completion raced in.
    const KstrHandle events[2] = {exitEvent, doneEvent};
    // Index 0 is the exit event and index 1 the done event, so the wait results map to
    // KSTR_WAIT_OBJECT_0 and KSTR_WAIT_OBJECT_0 + 1.
    const int waitStatus = KstrWaitForMultipleObjects(2, events, false, KSTR_INFINITE);
    if (waitStatus == KSTR_WAIT_FAILED)
        KES_ASSERT_IMPL("waitStatus != KSTR_WAIT_FAILED");
    // The watch ends on the done event; a failed wait sets it so that the
    // join cannot hang on a desktop that keeps running.
    if (waitStatus != KSTR_WAIT_OBJECT_0 + 1)
        KstrSetEvent(doneEvent);
    watch.join();
    // Reset after the join so the done event, raised by Complete or just above, does not stay set
    // into the next wait.
    KstrResetEvent(doneEvent);
    KstrCloseHandle(exitEvent);
    switch (waitStatus) {
    case KSTR_WAIT_OBJECT_0:
        return EAnalysisWaitResult::kDesktopExited;
    case KSTR_WAIT_OBJECT_0 + 1:
        return EAnalysisWaitResult::kCompleted;
    default:
        return EAnalysisWaitResult::kWaitFailed;
    }
}

void QueueErrorList(const AString& text, const std::vector<AString>& texts)
{
    // The summary is queued as an error and skipped when empty; each detail keeps the default
    // severity.
    if (!text.empty())
        Queue(text, kErrorMessage);
    for (const AString& t : texts)
        Queue(t, KestroMessage::kDefaultSeverity);
}

bool ConcludeAnalysis(EAnalysisWaitResult waitResult, const CVXSetupAnalysisStatus& copied,
                      const AnalysisCmdDefinition& definition, int& status,
                      const std::function<void()>& removeLockFile)
{
    // Collected before branching so every failure path forwards the desktop's own messages.
    std::vector<AString> errors;
    copied.GetAnalysisErrorMessages(errors);
    if (waitResult == EAnalysisWaitResult::kDesktopExited) {
        // An exited desktop triggers the lock-file removal when one is given, and the call returns
        // false whatever status was stored.
        if (removeLockFile)
            removeLockFile();
        QueueErrorList(kDesktopDied, errors);
        return false;
    }
    if (waitResult != EAnalysisWaitResult::kCompleted) {
        KES_ASSERT_MSG("Unexpected wait status returned from KstrWaitForMultipleObjects");
        QueueErrorList(AString(), errors);
        return false;
    }
    // `status` is written only after a completed wait; on exit or a failed wait it keeps the
    // caller's value.
    status = static_cast<int>(copied.GetAnalysisStatus());
    if (copied.GetAnalysisStatus() != CVXSetupAnalysisStatus::kStatusAnalysisSuccess) {
        VadUvazo(0, "VXSetup analysis failed.\n");
        QueueErrorList(AString(), errors);
        // A failed analysis still returns true: the call worked and `status` carries the failure.
        return true;
    }
    VadUvazo(0, "VXSetup analysis succeeded.\n");
    AnalysisResultWriter writer(definition);
    // With more than one variation the call returns true without checking or updating the output
    // file.
    if (writer.GetNumOfVariations() > 1)
        return true;
    // The writer is silent about a missing results file; here an output is
    // due, so its absence is a failure the host must hear of.
    if (!LFN_Exists(writer.GetResultFile())) {
        Queue("VX results file is not available", kErrorMessage);
        return false;
    }
    return writer.UpdateQBOutputFile();
}

// ---------------------------------------------------------------- batch

void ParseBatchSolveParameters(AString& designName, AString& setupType, AString& setupName,
                               const AString& solveSetup)
{
    // Missing parts leave their outputs untouched: "D1" sets only designName, and an empty text
    // changes nothing.
    if (solveSetup.empty())
        return;
    const size_t first = solveSetup.find(':');
    designName = solveSetup.Left(first == AString::npos ? solveSetup.size() : first);
    designName.Trim();
    if (first == AString::npos)
        return;
    const AString rest = solveSetup.Mid(first + 1);
    const size_t second = rest.find(':');
    setupType = rest.Left(second == AString::npos ? rest.size() : second);
    setupType.Trim();
    if (second == AString::npos)
        return;
    // The third part keeps any later colons: "D1 : Setup : a:b" gives "D1", "Setup" and "a:b"
    // after trimming.
    setupName = rest.Mid(second + 1);
    setupName.Trim();
}

bool GetParametricSolveParamsForLargeScaleXSV(AnalyzeParametricSetupForLargeScaleXSVParams& out,
                                              IDesktopInterfaceForQB* desktop, const AString& designName,
                                              const AString& setupName,
                                              const PrepareForLargeScaleXSVParams& prepareParams,
                                              ChooseRowsCallback chooseRows, void* user)
{
    CLoggingHelper log("CDesktopCommunicator::GetParametricSolveParamsForLargeScaleXSV");
    // Both are needed later: `desktop` for the preparation call and `chooseRows` for the row
    // choice.
    if (!desktop || !chooseRows) {
        KES_ASSERT_IMPL("desktop && chooseRows");
        QueueLookUpFailure("Error occurred during initiation of parametric analysis!");
        return false;
    }
    io::CBlock request(prepareParams.GetItemName());
    prepareParams.Write(request);
    io::CBlock reply;
    bool ok = false;
    desktop->PrepareDesktopForLargeScaleXSV(request, reply, ok);
    if (!ok) {
        QueueLookUpFailure("Error occurred during initiation of parametric analysis!");
        log.LogString("*Error: Desktop failed in call to PrepareDesktopForLargeScaleXSV");
        log.LogParam("prepareForLargeScaleXSVParamsBlock", request);
        log.LogParam("prepareForLargeScaleXSVResultsBlock", reply);
        return false;
    }
    PrepareForLargeScaleXSVResults results;
    // A read error asserts, but the lookup goes on with whatever the results hold.
    const io::ReadError err1 = results.Read(reply);
    log.LogParam("PrepareForLargeScaleXSVResultsReadError", static_cast<int>(err1));
    if (err1 != io::kNoError)
        KES_ASSERT_IMPL("err1 == io::kNoError");

    std::map<int, SolveSetupsInfoForLargeScaleXSV> designs;
    results.GetAllSolveSetupsInfo(designs);
    log.LogParam("solveSetupsInfoPerDesign", static_cast<unsigned>(designs.size()));
    // Names match without regard to case; with duplicates the lowest design ID wins.
    const auto design = FindByName(
        designs, designName, [](auto it) { return it->second.GetDesignName(); },
        [&](auto it) { log.LogParam("designName", it->second.GetDesignName()); });
    if (design == designs.end()) {
        QueueLookUpFailure(AString::Formatted(
            "Error occurred during initiation of parametric analysis: Design '%s' not found", designName.c_str()));
        return false;
    }
    log.LogParam("targetDesignID", design->first);

    VarisweepInfoForLargeScaleXSV varisweep;
    design->second.GetVarisweepInfo(varisweep);
    std::map<int, ParametricSetupInfoForLargeScaleXSV> setups;
    varisweep.GetAllParametricSetupsInfo(setups);
    const auto setup = FindByName(
        setups, setupName, [](auto it) { return it->second.GetSetupName(); },
        [&](auto it) { log.LogParam("parSetupID", it->first); });
    if (setup == setups.end()) {
        QueueLookUpFailure(AString::Formatted(
            "Error occurred during initiation of parametric analysis: Parametric setup '%s' not found",
            setupName.c_str()));
        return false;
    }
    io::CBlock setupBlock(setup->second.GetItemName());
    setup->second.Write(setupBlock);
    log.LogParam("setupInfo", setupBlock);
    const int rowCount = setup->second.GetNumVariations();
    log.LogParam("numTableRows", rowCount);

    // Starting at -1 makes a callback that returns true without setting the rows fail the range
    // check below.
    int first = -1, last = -1;
    const bool chosen = chooseRows(first, last, rowCount, user);
    log.LogParam("startIDx", first);
    log.LogParam("endIdx", last);
    // A refused choice or rows outside the table would have the desktop
    // analyse rows that do not exist.
    if (!chosen) {
        KES_ASSERT_IMPL("bRet");
        QueueLookUpFailure("Error occurred during initiation of parametric analysis: no rows were chosen");
        return false;
    }
    // With rowCount 10, rows 2 to 9 pass and last = 10 fails; an empty table (rowCount 0) rejects
    // every choice.
    if (first < 0 || last < first || last >= rowCount) {
        QueueLookUpFailure(AString::Formatted(
            "Error occurred during initiation of parametric analysis: rows %d to %d are outside the table of %d "
            "rows",
            first, last, rowCount));
        return false;
    }
    // The chosen range is passed end-exclusive: rows 2 to 9 become {2, 10}.
    out = AnalyzeParametricSetupForLargeScaleXSVParams(design->first, setup->first, {{first, last + 1}}, -1);
    return true;
}
