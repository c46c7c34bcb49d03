#pragma once
// How a stub's incoming messages are served: on one worker thread of the stub
// (multi-thread model) or on the application's window thread (single-thread
// model). Either way the dispatcher ProcessReadEvent answers the framework
// messages and runs interface calls through the stub's MarshallProxyCall.
#include <atomic>
#include <map>
#include <memory>
#include <mutex>
#include <vector>
#include <thread>

#include "cxcore/AString.h"
#include "CommMessage.h"
#include "IConnectionUser.h"
#include "KestroCOMExport.h"

class IKestroCOMStub;
class IKestroCOMProxy;

// What a thread model hands to the thread that serves its stub.
struct KESTROCOM_API StubMessage {
    CommMessage* message = nullptr;  // owned by the envelope
    int connectionID = -1;           // id::invalidID for messages made in-process
    AString text;
};

namespace KestroCOM {
// Window message that a single-thread model posts to the application.
constexpr int kSingleThreadModelWindowMessage = 32774;
// Results of the dispatcher.
constexpr int kServed = 0;
constexpr int kCloseThread = 2;
constexpr int kStubReleased = 3;
constexpr int kEndNested = 6;

// Id of the calling thread as the runtime keys it (the kernel thread id).
KESTROCOM_API int CurrentThreadID();
// Connection of the interface call the calling thread is serving right now
// (inside a stub's MarshallProxyCall); id::invalidID outside of one.
KESTROCOM_API int CurrentCallConnectionID();

// Serves framework calls 6 to 11 for a stub with a file-transfer part; false
// when it has none. The file-transfer layer installs it when loaded.
typedef bool (*FileXferCallServer)(IKestroCOMStub* stub, CommMessage* message, int connectionID);
KESTROCOM_API void SetFileXferCallServer(FileXferCallServer server);
}

class KESTROCOM_API KestroCOMThreadModel : public IConnectionUser {
public:
    explicit KestroCOMThreadModel(bool singleThreaded);
    ~KestroCOMThreadModel() override;

    int EventHandler(CommMessage* message, int connectionID, int error) override;
    // Waits for `proxy`'s reply on a thread that serves this model's stub.
    int ProcessMessageQueue(IKestroCOMProxy* proxy, int timeoutMs) override;
    virtual int SetOwnerStub(IKestroCOMStub* stub) = 0;
    virtual int ReadEventHandler(StubMessage* message) = 0;
    virtual int SendDeadlockEndMessage() { return 0; }
    virtual int ProcessSingleMessage() { return 0; }

    // Serves one envelope and frees it: 0 served, 2 close thread, 3 stub
    // released (the model may be gone when this returns), 6 end nested serving.
    int ProcessReadEvent(StubMessage* message);
    void ProcessSingleMessageThreadProc();
    static void CleanUpStubMessage(StubMessage* message);

    IKestroCOMStub* GetOwnerStub() const { return m_pOwnerStub; }

    // References of the owner stub held over each connection: the creation
    // handshake and every AddRef add one to their connection; a Release or a
    // communication error takes one from its own connection, and is ignored
    // when that connection holds none (a stranger cannot release).
    void AddConnectionReference(int connectionID);
    int GetConnectionReferences(int connectionID);
    bool IsSingleThreadModel() const { return m_IsSingleThreadModel; }
    // For CoFinalize: true when a call of the owner stub is running, and the
    // stub is then deleted when the last running call returns, not now.
    bool DeleteOwnerAfterRunningCalls();

protected:
    AString StubDescription() const;
    // Builds an in-process framework envelope (message id 0, kind 0).
    static StubMessage* MakeFrameworkMessage(unsigned functionID);

    IKestroCOMStub* m_pOwnerStub = nullptr;
    bool m_IsSingleThreadModel;

private:
    int ReleaseOwnerStub(int connectionID);
    bool TakeConnectionReference(int connectionID);
    void Reply(StubMessage* m);

    // Interface calls in progress on this model (the worker's and those of
    // temporary threads). A release that arrives meanwhile is deferred until
    // the outermost call returns, so that no serving thread is left inside a
    // destroyed stub.
    // The count of those calls, with kReleaseDeferred set while releases
    // wait for them to end.
    static constexpr int kReleaseDeferred = 1 << 30;
    static constexpr int kCallCountMask = kReleaseDeferred - 1;
    // Queued among the deferred releases: delete the owner stub.
    static constexpr int kDeleteOwner = -(1 << 30);
    std::atomic<int> m_CallState{0};
    // True (the release is queued) when a call is running.
    bool DeferRelease(int connectionID);
    // Releases (and communication errors: one per reference the failed
    // connection held) that came in meanwhile, with their connections;
    // held to queue or take them and to change kReleaseDeferred.
    std::mutex m_DeferredLock;
    std::vector<int> m_DeferredReleases;
    // Held only to read or change the map.
    std::mutex m_ConnectionRefsLock;
    std::map<int, int> m_ConnectionRefs;
};

// Serves its stub on the application's window thread: every message is
// posted to the window (IKestroApplication::PostMessageToWindow) and run when
// the window thread hands it to KestroCOM::SingleThreadModelCallback.
//
// Limitation: the window thread is never registered for nested serving. An
// outgoing call made while it serves simply waits for its reply, and every
// further message for its stub waits in the window queue meanwhile. A
// synchronous call-back into the same single-thread stub (directly or through
// other processes) while its window thread waits therefore never completes.
// Only that chain is stuck: the I/O threads only post, so other stubs, other
// threads and one-way call-backs (served once the window thread is free) go
// on. Use the multi-thread model for objects that are called back.
//
// An application that does not override PostMessageToWindow never serves a
// call; without any application object a call is refused (-14) and a
// synchronous caller gets an empty reply. Messages still waiting in the window
// queue when the stub goes are not served: synchronous ones get an empty
// reply, and a post that arrives later is ignored.
class KESTROCOM_API KestroCOMSingleThreadModel : public KestroCOMThreadModel {
public:
    KestroCOMSingleThreadModel();
    ~KestroCOMSingleThreadModel() override;
    int SetOwnerStub(IKestroCOMStub* stub) override;
    int ReadEventHandler(StubMessage* message) override;

    // Runs a posted (model, envelope) pair on the calling (window) thread:
    // the dispatcher's result, or 0 without doing anything when the pair is
    // no longer waiting (its model is gone or it was served already).
    static int ServePosted(KestroCOMThreadModel* model, StubMessage* message);
};

class KESTROCOM_API KestroCOMMultiThreadModel : public KestroCOMThreadModel {
public:
    KestroCOMMultiThreadModel();
    ~KestroCOMMultiThreadModel() override;
    int SetOwnerStub(IKestroCOMStub* stub) override;
    int ReadEventHandler(StubMessage* message) override;
    int SendDeadlockEndMessage() override;
    int ProcessSingleMessage() override;
    // Serves the stub's calls on a temporary thread while the calling
    // serving thread waits for `proxy`'s reply. Each wait has its own end
    // message, so that an outer wait that ends first never stops the
    // temporary thread of an inner one.
    int ProcessMessageQueue(IKestroCOMProxy* proxy, int timeoutMs) override;
    void ForceJoinOfWorkerThreadOnExit(bool force) { m_bForceJoinOnExit = force; }

    struct Queue;  // the serving queue; shared with the worker

private:
    static void ProcessReadEventThreadProc(KestroCOMMultiThreadModel* model, std::shared_ptr<Queue> queue);
    void ServeUntilEnded(int token);
    int SendDeadlockEndMessage(int token);

    std::shared_ptr<Queue> m_Queue;
    std::thread m_WorkerThread;
    bool m_bForceJoinOnExit = false;
};
