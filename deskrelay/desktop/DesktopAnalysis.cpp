#include "DesktopAnalysis.h"

#include <thread>

#include "cxcore/Assert.h"
#include "cxcore/Files.h"
#include "cxcore/Log.h"
#include "AnalysisResultWriter.h"
#include "CDesktopCommunicator.h"
#include "CDesktopConnectionHelper.h"
#include "HostSideAccess.h"

namespace {
constexpr const char* kDesktopDied = "Desktop died unexpectedly. Analysis results may not be available";

}  // namespace

// ---------------------------------------------------------------- completion

CAnalysisCompletion::CAnalysisCompletion() : m_DoneEvent(KstrCreateEvent(true, false)) {}

CAnalysisCompletion::~CAnalysisCompletion()
{
    if (m_DoneEvent != INVALID_HANDLE)
        KstrCloseHandle(m_DoneEvent);
}

void CAnalysisCompletion::Reset()
{
    std::lock_guard<std::mutex> g(m_Lock);
    m_Status = CVXSetupAnalysisStatus();
    KstrResetEvent(m_DoneEvent);
}

void CAnalysisCompletion::Complete(const io::CBlock& statusBlock)
{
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
    return m_Status;
}

namespace {
// Registered by the host layer at load; constant-initialised, so it is in
// place whichever of the two static initialisations runs first.
CHostSideAccess g_HostSideAccess;
}  // namespace

void SetHostSideAccess(const CHostSideAccess& access)
{
    g_HostSideAccess = access;
}

const CHostSideAccess& GetHostSideAccess()
{
    return g_HostSideAccess;
}

CAnalysisCompletion* GetBridgeAnalysisCompletion()
{
    const CHostSideAccess& hostSide = GetHostSideAccess();
    return hostSide.analysisCompletion ? hostSide.analysisCompletion() : nullptr;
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
    const int waitStatus = KstrWaitForMultipleObjects(2, events, false, KSTR_INFINITE);
    if (waitStatus == KSTR_WAIT_FAILED)
        KES_ASSERT_IMPL("waitStatus != KSTR_WAIT_FAILED");
    // The watch ends on the done event; a failed wait sets it so that the
    // join cannot hang on a desktop that keeps running.
    if (waitStatus != KSTR_WAIT_OBJECT_0 + 1)
        KstrSetEvent(doneEvent);
    watch.join();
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

bool ConcludeAnalysis(EAnalysisWaitResult waitResult, const CVXSetupAnalysisStatus& copied,
                      const AnalysisCmdDefinition& definition, int& status,
                      const std::function<void()>& removeLockFile)
{
    // The desktop took the analysis: whatever became of it is told by the
    // status and the messages, and the result is true.
    std::vector<AString> errors;
    copied.GetAnalysisErrorMessages(errors);
    if (waitResult == EAnalysisWaitResult::kDesktopExited) {
        if (removeLockFile)
            removeLockFile();
        AString text = kDesktopDied;
        CDesktopCommunicator::createErrorMessage(text, errors);
        return true;
    }
    if (waitResult != EAnalysisWaitResult::kCompleted) {
        KES_ASSERT_MSG("Unexpected wait status returned from KstrWaitForMultipleObjects");
        AString none;
        CDesktopCommunicator::createErrorMessage(none, errors);
        return true;
    }
    status = static_cast<int>(copied.GetAnalysisStatus());
    if (copied.GetAnalysisStatus() != CVXSetupAnalysisStatus::kStatusAnalysisSuccess) {
        VadUvazo(0, "VXSetup analysis failed.\n");
        AString none;
        CDesktopCommunicator::createErrorMessage(none, errors);
        return true;
    }
    VadUvazo(0, "VXSetup analysis succeeded.\n");
    AnalysisResultWriter writer(definition);
    if (writer.GetNumOfVariations() > 1)
        return true;
    // An output is due: when it cannot be written the host must not take
    // the status of a success, and hears why.
    bool written = false;
    if (!LFN_Exists(writer.GetResultFile())) {
        AString text = "VX results file is not available";
        CDesktopCommunicator::createErrorMessage(text);
    } else {
        written = writer.UpdateQBOutputFile();
    }
    if (!written)
        status = CVXSetupAnalysisStatus::kStatusAnalysisUnknown;
    return true;
}

// ---------------------------------------------------------------- batch

void ParseBatchSolveParameters(AString& designName, AString& setupType, AString& setupName,
                               const AString& solveSetup)
{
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
    setupName = rest.Mid(second + 1);
    setupName.Trim();
}

