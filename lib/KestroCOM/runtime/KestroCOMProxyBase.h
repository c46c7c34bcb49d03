#pragma once
// Client side of a remote object: sends calls to the stub and hands each
// caller the reply to its own call.
#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <map>
#include <mutex>
#include <vector>

#include "cxcore/AString.h"
#include "cxcore/Block.h"
#include "cxcore/Sync.h"
#include "BinaryDataItem.h"
#include "IConnectionUser.h"
#include "IKestroCOMUnknown.h"
#include "KestroCOMExport.h"
#include "KestroCOMSpinWait.h"

// Orders every proxy's send against its transport-error state; never held
// across a write, which may block until the peer reads.
extern KESTROCOM_API KestroMutex g_SendLock;

namespace KestroCOM {
// The proxy time-out in milliseconds: RADARIRO_COM_PROXY_TIMEOUT_SECONDS held
// to 10..86,400 seconds, 60 when unset or not a number; read once.
KESTROCOM_API int GetComProxyTimeoutMs();
// Whether the variable gives a setting, and its value (0 when not).
KESTROCOM_API bool GetComProxyTimeoutEnvValue(int& seconds);
}

class KESTROCOM_API KestroCOMProxyBase : public IKestroCOMProxy, public IConnectionUser {
public:
    KestroCOMProxyBase();
    ~KestroCOMProxyBase() override;

    // IKestroCOMUnknown
    int FinalConstruct() override;
    int AddRef() override;
    int Release() override;
    int GetInstanceID() const override { return m_InstanceID; }
    int FinalRelease() override;

    // IKestroCOMProxy
    int Initialize(CommMessage* message, int connectionID) override;
    int SendData(unsigned functionID, AString const& text, int kind, unsigned messageID) override;
    int GetData(unsigned functionID, AString& outText, AString const& inText, int kind) override;
    int ProcessReplyFromStub(CommMessage* message, int connectionID) override;
    int GetProxyParams(io::CBlock& block) const override;
    int GetProxyParamsToMarshall(io::CBlock& block) const override;
    int SetStubParams(io::CBlock const& block) override;
    int SetCommParamsBlock(io::CBlock const& block) override;
    bool IsUserControlled() const override { return m_bUserControlled; }
    int SetIsFrameworkInterface() override;
    int SendData(unsigned functionID, AString const& text, BinaryDataItemBlock const& data, int kind,
                 unsigned messageID) override;
    int GetData(unsigned functionID, AString& outText, BinaryDataItemBlock& outData, AString const& inText,
                BinaryDataItemBlock const& inData, int kind) override;

    // IConnectionUser
    int EventHandler(CommMessage* message, int connectionID, int error) override;

    virtual int GetBinaryData(unsigned functionID, char* data, int length, CommMessage*& reply, int kind);
    virtual int SendBinaryData(unsigned functionID, char* data, int length, int kind, unsigned messageID);
    // GetBinaryData in two halves, so that several requests can be under
    // way at once: SendRequest sends and gives the id, AwaitReply waits for
    // that id's reply (the caller frees it). Every request sent must be
    // awaited; replies may be awaited in any order.
    int SendRequest(unsigned functionID, char* data, int length, int kind, unsigned& messageID);
    // `count` requests without payload sent together (one write where the
    // transport can); their ids go to `messageIDs`. All or none are under
    // way: 0, or as SendRequest fails.
    int SendRequests(unsigned functionID, int kind, unsigned* messageIDs, size_t count);
    int AwaitReply(unsigned messageID, CommMessage*& reply);

    // Every proxy method brackets its work with these. A Release that comes
    // while any method runs is deferred until the last one leaves.
    void InUse();
    void NotInUse();

    // Takes the reply to `messageID` out of the pending replies (null when
    // none is there) and drops the id from the outstanding ones.
    void ProcessMessagesInTheQueue(int messageID, CommMessage*& current);
    // A fresh message id, queued as awaited.
    int TakeMessageID();
    // Drops `id` from the awaited order; the caller holds m_MessageLock.
    void ForgetMessageID(int id);
    // After a wait that did not time out: the reply for `id`, or the
    // transport (-4) or no-result (1) code, logged with `waitWord`.
    int TakeReplyAfterWait(int id, const char* waitWord, CommMessage*& reply);

    // Inspection.
    bool HasTransportError() const { return m_bTransportError; }
    int GetCommunicatorID() const { return m_CommunicatorID; }
    int GetStubInstanceID() const { return m_StubInstanceID; }
    int GetStubProcessID() const { return m_StubProcessID; }
    int GetReplyTimeoutMs() const { return m_ReplyTimeoutMs; }
    size_t GetOutstandingCallCount() const;
    // The id the next synchronous call would use after `counter`.
    static int NextMessageID(int counter) { return counter == -1 ? 1 : static_cast<int>(static_cast<unsigned>(counter) + 1u); }
    // Test seam: the counter the next id is derived from.
    void SetMessageIDCounter(int counter);

protected:
    // The reply wait of the calling thread when it waits for one of this
    // proxy's replies: 0 when the reply (or a transport failure) is there,
    // 258 after `timeoutMs` (-1 = no limit). False from the first form when
    // the calling thread awaits no reply of this proxy.
    bool IsAwaitingReplyOnThisThread() const;
    int WaitForOwnReply(int timeoutMs);
    // Wakes every thread that waits on this proxy so it re-checks its state.
    void NotifyWaiters();

    AString Describe() const;
    void MarkTransportError();

    int m_InstanceID;
    std::atomic<bool> m_bInitialized{false};
    std::atomic<int> m_CommunicatorID;
    std::atomic<bool> m_bTransportError{false};
    std::atomic<int> m_StubProcessID;
    std::atomic<int> m_StubInstanceID;
    io::CBlock m_CommParamsBlock;  // guarded by m_MessageLock
    std::atomic<bool> m_bUserControlled{false};

    std::map<unsigned, CommMessage*> m_PendingMessages;
    std::vector<int> m_MessageOrder;  // outstanding ids, innermost last
    mutable KestroMutex m_MessageLock;
    int m_MessageIDCounter = 0;

    bool m_bFrameworkInterface = false;
    int m_ReplyTimeoutMs = -1;

    int m_InUseCount = 0;
    bool m_bReleasePending = false;
    KestroMutex m_InUseLock;

private:
    // Waits until `pred` holds or `timeoutMs` passes; with `spin`, polls
    // the wake-up counter for the spin's budget before sleeping.
    template <class Pred>
    int WaitUntil(Pred pred, int timeoutMs, const KestroCOM::AdaptiveSpin* spin = nullptr);

    // Reads the caller's reply off its connection on the calling thread
    // while no other thread of this proxy does; true with `result` when the
    // wait is decided, false to go on with the sleeping wait.
    template <class Pred>
    bool ReadOwnReply(Pred pred, int timeoutMs, int& result);

    std::mutex m_WaitLock;
    std::condition_variable m_WaitCv;
    // Under m_WaitLock: the thread reading its own reply, if any.
    KestroCOM::SelfReader m_Reader;
    // The last reply was large: its successor is left to the I/O thread,
    // which reads a large body without a second thread woken per piece.
    std::atomic<bool> m_bLastReplyLarge{false};
    // Changed under m_WaitLock by every wake-up; read without it by spinning
    // waiters.
    std::atomic<uint64_t> m_WaitSeq{0};
    // How long this proxy's recent replies took to come.
    KestroCOM::AdaptiveSpin m_ReplySpin;
};
