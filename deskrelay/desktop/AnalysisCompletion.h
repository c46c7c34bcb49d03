#pragma once
// The handshake between the host-side object, which receives the desktop's
// analysis result on its worker thread, and the thread that waits for it.
#include <mutex>

#include "cxcore/Block.h"
#include "cxcore/OS.h"
#include "DeskrelayExport.h"
#include "KestroMessagesForQB.h"

// The done event is manual-reset: a completion that arrives before the wait
// begins is still seen.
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

