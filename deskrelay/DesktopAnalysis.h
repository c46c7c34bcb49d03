#pragma once
// The parts of a design-exploration analysis and of the large-scale batch
// that need no connector: the completion handshake with the desktop, the
// wait with its exit watch, the outcome of a finished wait, the error list,
// the solve-setup text and the setup look-up of the batch.
#include <functional>
#include <map>
#include <mutex>
#include <vector>

#include "cxcore/AString.h"
#include "cxcore/Block.h"
#include "cxcore/OS.h"
#include "DesignExplorationCmdDefinitions.h"
#include "DeskrelayExport.h"
#include "KestroMessagesForQB.h"
#include "LargeScaleXSVRecords.h"

class IDesktopInterfaceForQB;

// Options of a large-scale preparation as the host hands them over; the
// bridge passes them to the desktop as they are.
class DESKRELAY_API PrepareForLargeScaleXSVParams : public io::CStreamio_block_object {
public:
    AString GetItemName() const override { return "PrepareForLargeScaleXSVParams"; }
    io::ReadError DoDataExchange(io::CBlock& block, bool isRead) override;

    // Texts under their names, written in name order.
    void SetOption(const AString& name, const AString& value) { m_Options[name] = value; }
    const std::map<AString, AString>& GetOptions() const { return m_Options; }

private:
    std::map<AString, AString> m_Options;
};

// Reserved for the host's view of the batch; the bridge does not fill it.
class DESKRELAY_API ParametricAnalysisStatus {
public:
    int m_status = 0;
};

// The analysis status shared by the host-side object, which receives the
// desktop's completion on its worker thread, and the one thread that waits
// for it. The done event is manual-reset: a completion that arrives before
// the wait begins is still seen.
class DESKRELAY_API CAnalysisCompletion {
public:
    CAnalysisCompletion();
    ~CAnalysisCompletion();
    CAnalysisCompletion(const CAnalysisCompletion&) = delete;
    CAnalysisCompletion& operator=(const CAnalysisCompletion&) = delete;

    // Before an analysis starts: an unknown status and the event cleared,
    // so that nothing of an earlier analysis is taken for this one.
    void Reset();
    // The desktop's completion: the block read into a fresh record (missing
    // keys give "Unknown" and no texts), then the event set.
    void Complete(const io::CBlock& statusBlock);
    CVXSetupAnalysisStatus CopyStatus() const;
    KstrHandle GetDoneEvent() const { return m_DoneEvent; }

    // One analysis wait at a time per completion object: held from before
    // the desktop is asked until the status is copied.
    std::mutex& WaitLock() { return m_WaitLock; }

private:
    // Guards m_Status and orders it with the event: held only while the
    // status is swapped and the event set or reset, never across a wait.
    mutable std::mutex m_Lock;
    CVXSetupAnalysisStatus m_Status;
    KstrHandle m_DoneEvent;
    std::mutex m_WaitLock;
};

// The bridge's one completion, which the host-side object completes.
DESKRELAY_API CAnalysisCompletion& GetBridgeAnalysisCompletion();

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
// `status` (not when the desktop died) and updates the host's output file
// after a success with at most one design point. `removeLockFile` runs when
// the desktop died. True for a completed analysis whose output (when one is
// due) was written.
DESKRELAY_API bool ConcludeAnalysis(EAnalysisWaitResult waitResult, const CVXSetupAnalysisStatus& copied,
                                    const AnalysisCmdDefinition& definition, int& status,
                                    const std::function<void()>& removeLockFile);

// Splits "design:type:setup"; parts the text does not reach keep their
// values, and the setup name keeps any further colons.
DESKRELAY_API void ParseBatchSolveParameters(AString& designName, AString& setupType, AString& setupName,
                                             const AString& solveSetup);

