#include "KestroCOMThreadModel.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <mutex>
#include <set>
#include <unordered_map>

#include <unistd.h>

#include "cxcore/Application.h"
#include "cxcore/Assert.h"
#include "cxcore/Log.h"
#include "cxcore/OS.h"
#include "BinaryDataItem.h"
#include "IKestroCOMConfigurationManager.h"
#include "IKestroCOMUnknown.h"
#include "InterProcessCommunicationManager.h"
#include "KestroCOMGlobals.h"
#include "KestroCOMHelper.h"
#include "KestroCOMSpinWait.h"
#include "MsgPayload.h"

namespace {
std::atomic<KestroCOM::FileXferCallServer> g_FileXferCallServer{nullptr};
} // namespace

void KestroCOM::SetFileXferCallServer(FileXferCallServer server)
{
    g_FileXferCallServer.store(server);
}

namespace {
// Connection of the interface call this thread serves (nested calls restore
// the outer one).
thread_local int t_CallConnectionID = id::invalidID;
}

namespace KestroCOM {
int CurrentThreadID()
{
    return KstrGetCurrentThreadId();
}
int CurrentCallConnectionID()
{
    return t_CallConnectionID;
}
}

namespace {

IInterProcessCommunicationManager* Router()
{
    KestroCOMHelper* helper = KestroCOMHelper::PeekCOMHelper();
    return helper ? helper->GetCommunicationManager() : nullptr;
}

// What traces show of a payload: its size only. Call arguments travel by
// position, so no name tells which of them is a password.
AString PayloadText(const CommMessage* m)
{
    return AString::Formatted("of %u bytes", m && m->payload ? m->length : 0u);
}

bool IsInProcess(const StubMessage* m, unsigned functionID)
{
    return m->connectionID == id::invalidID && m->message && m->message->kind < 2 &&
           m->message->functionID == functionID;
}

// Answers a synchronous call that will not be served, so that its caller
// does not wait for ever. The stub may be gone: only the message is used.
// `lockHelper` keeps the router alive across the send; a caller on the
// router's own I/O thread passes false (the router lives while it calls).
void ReplyUnserved(StubMessage* m, bool lockHelper = true)
{
    CommMessage* msg = m ? m->message : nullptr;
    if (msg && msg->messageID != 0 && m->connectionID != id::invalidID) {
        std::unique_ptr<KestroMutexContext> g;
        if (lockHelper)
            g.reset(new KestroMutexContext(g_HelperLock));
        if (IInterProcessCommunicationManager* router = Router()) {
            msg->FreePayload();
            const int sender = msg->senderInstanceID;
            msg->senderInstanceID = msg->targetInstanceID;
            msg->targetInstanceID = sender;
            router->SendCommMessage(msg, m->connectionID);
        }
    }
    KestroCOMThreadModel::CleanUpStubMessage(m);
}

// Framework messages that change the stub's reference count: AddRef, Release
// and the communication error that stands for the releases of a dead peer.
bool IsReferenceMessage(const StubMessage* m)
{
    if (!m || !m->message || m->message->kind >= 2 || m->connectionID == id::invalidID)
        return IsInProcess(m, KestroCOM::kFnCommError);
    const unsigned fn = m->message->functionID;
    return fn == KestroCOM::kFnAddRef || fn == KestroCOM::kFnRelease || fn == KestroCOM::kFnCommError;
}

// Envelopes posted to the window and not yet run, each with the model it was
// posted for. A post may reach the window thread after its model was
// destroyed (the stub was released by an earlier message in the same queue):
// only a pair still found here is run. Never destroyed, as window threads may
// outlive static destruction.
struct PostedMessages {
    std::mutex lock;
    std::unordered_map<StubMessage*, KestroCOMThreadModel*> waiting;
};

PostedMessages& Posted()
{
    static PostedMessages* posted = new PostedMessages();
    return *posted;
}

} // namespace

// ---------------------------------------------------------------- base

KestroCOMThreadModel::KestroCOMThreadModel(bool singleThreaded) : m_IsSingleThreadModel(singleThreaded) {}

KestroCOMThreadModel::~KestroCOMThreadModel() = default;

AString KestroCOMThreadModel::StubDescription() const
{
    if (!m_pOwnerStub)
        return AString("factoryID (none), InterfaceID -1, instanceId -1");
    return AString::Formatted("factoryID %s, InterfaceID %d, instanceId %d",
                              m_pOwnerStub->GetFactoryInterfaceID().c_str(), m_pOwnerStub->GetInterfaceID(),
                              m_pOwnerStub->GetInstanceID());
}

void KestroCOMThreadModel::CleanUpStubMessage(StubMessage* message)
{
    if (!message)
        return;
    if (message->message) {
        message->message->FreePayload();
        delete message->message;
    }
    delete message;
}

StubMessage* KestroCOMThreadModel::MakeFrameworkMessage(unsigned functionID)
{
    auto* m = new StubMessage();
    m->message = new CommMessage();
    m->message->functionID = functionID;
    m->connectionID = id::invalidID;
    return m;
}

int KestroCOMThreadModel::EventHandler(CommMessage* message, int connectionID, int error)
{
    if (!KestroCOMHelper::PeekCOMHelper()) {
        VadUvazo(1, "*Error: KestroCOMThreadModel EventHandler: No Kestro COM helper.\n");
        KES_ASSERT_IMPL("helper != NULL");
    }
    if (error != 0 && !message) {
        VADUVAZO_IF_ON(1, "*Warning: ThreadModelBase EventHandler received COMM failure for %s of stub\n",
                 StubDescription().c_str());
        message = new CommMessage();
        message->functionID = KestroCOM::kFnCommError;
    }
    if (!message)
        return 0;
    auto* envelope = new StubMessage();
    envelope->message = message;
    envelope->connectionID = connectionID;
    return ReadEventHandler(envelope);
}

void KestroCOMThreadModel::AddConnectionReference(int connectionID)
{
    if (connectionID == id::invalidID)
        return;
    std::lock_guard<std::mutex> g(m_ConnectionRefsLock);
    ++m_ConnectionRefs[connectionID];
}

int KestroCOMThreadModel::GetConnectionReferences(int connectionID)
{
    std::lock_guard<std::mutex> g(m_ConnectionRefsLock);
    auto it = m_ConnectionRefs.find(connectionID);
    return it == m_ConnectionRefs.end() ? 0 : it->second;
}

bool KestroCOMThreadModel::TakeConnectionReference(int connectionID)
{
    std::lock_guard<std::mutex> g(m_ConnectionRefsLock);
    auto it = m_ConnectionRefs.find(connectionID);
    if (it == m_ConnectionRefs.end())
        return false;
    if (--it->second <= 0)
        m_ConnectionRefs.erase(it);
    return true;
}

int KestroCOMThreadModel::ReleaseOwnerStub(int connectionID)
{
    IKestroCOMStub* stub = m_pOwnerStub;
    if (!stub)
        return KestroCOM::kServed;
    // In-process releases carry no connection and are the process's own.
    if (connectionID != id::invalidID && !TakeConnectionReference(connectionID)) {
        VADUVAZO_IF_ON(1, "*Warning: ThreadModelBase ignored a release of %s of stub from connection %d, which holds no reference.\n",
                 StubDescription().c_str(), connectionID);
        return KestroCOM::kServed;
    }
    if (IInterProcessCommunicationManager* router = Router())
        if (connectionID != id::invalidID)
            router->ReportConnectionNotInUse(connectionID, stub->GetInstanceID());
    KestroCOMHelper* helper = KestroCOMHelper::PeekCOMHelper();
    if (!helper)
        return KestroCOM::kServed;
    // The stub, and this model with it, may be destroyed here.
    const int r = helper->ReleaseStubInstance(stub, true);
    return r == KestroCOM::kClosed ? KestroCOM::kStubReleased : KestroCOM::kServed;
}

void KestroCOMThreadModel::Reply(StubMessage* m)
{
    CommMessage* msg = m->message;
    // Every synchronous call is answered, with an empty reply when the stub
    // produced nothing, so that its caller never waits for ever.
    if (msg->messageID != 0 && m->connectionID != id::invalidID) {
        const int sender = msg->senderInstanceID;
        msg->targetInstanceID = sender;
        msg->senderInstanceID = m_pOwnerStub ? m_pOwnerStub->GetInstanceID() : msg->targetInstanceID;
        // Through the gate: CoFinalize may take the router down meanwhile.
        InterProcessCommunicationManager::SendCommMessageOnRouter(msg, m->connectionID);
    }
    CleanUpStubMessage(m);
}

int KestroCOMThreadModel::ProcessReadEvent(StubMessage* m)
{
    if (!m || !m->message) {
        CleanUpStubMessage(m);
        return KestroCOM::kServed;
    }
    CommMessage* msg = m->message;
    IKestroCOMStub* stub = m_pOwnerStub;
    if (msg->kind < 2) {
        const unsigned fn = msg->functionID;
        if (IsInProcess(m, KestroCOM::kFnCloseThread) || IsInProcess(m, KestroCOM::kFnEndNested)) {
            VadUvazo(6, "*Info: ThreadModelBase ProcessReadEvent received close thread or end deadlock framework message.\n");
            CleanUpStubMessage(m);
            return fn == KestroCOM::kFnCloseThread ? KestroCOM::kCloseThread : KestroCOM::kEndNested;
        }
        VADUVAZO_IF_ON(6, "*Info: ThreadModelBase ProcessReadEvent received framework message for %s of stub\n",
                 StubDescription().c_str());
        if (fn == KestroCOM::kFnAddRef && stub) {
            const int r = stub->AddRef();
            AddConnectionReference(m->connectionID);
            if (IInterProcessCommunicationManager* router = Router())
                if (m->connectionID != id::invalidID)
                    router->ReportConnectionInUse(m->connectionID, stub->GetInstanceID());
            io::CBlock reply("Marshall");
            reply.AddInt(KestroCOM::kResultKey, r);
            msg->FreePayload();
            BinaryDataItemBlock none;
            KestroCOM::InsertMsgPayload(msg, AString(reply.Pack().Serialize(i18n::kByteText)), none);
            Reply(m);
            return KestroCOM::kServed;
        }
        if (fn == KestroCOM::kFnRelease || fn == KestroCOM::kFnCommError) {
            VadUvazo(3, "*Info: ThreadModelBase of stub ProcessReadEvent received message ID %d (Release/error)\n",
                     static_cast<int>(fn));
            const int connectionID = m->connectionID;
            CleanUpStubMessage(m);
            if (fn == KestroCOM::kFnCommError && stub)
                KestroCOMHelper::NoteReferencesLostWithPeer();
            if (DeferRelease(connectionID))
                return KestroCOM::kServed;
            return ReleaseOwnerStub(connectionID);
        }
        VADUVAZO_IF_ON(7, "*Info: ThreadModelBase ProcessReadEvent received filexfer call for %s of stub called with message packet %s\n",
                 StubDescription().c_str(), PayloadText(msg).c_str());
        const KestroCOM::FileXferCallServer serve = g_FileXferCallServer.load();
        if (serve && serve(stub, msg, m->connectionID)) {
            Reply(m);
            return KestroCOM::kServed;
        }
        VadUvazo(1, "*Error: KestroCOMThreadModel ProcessReadEvent error: No xfer stub.\n");
        KES_ASSERT_MSG("Shouldnt get here! Error in Stub");
        msg->FreePayload();
        Reply(m);
        return KestroCOM::kServed;
    }

    VADUVAZO_IF_ON(7, "*Info: ThreadModelBase ProcessReadEvent servicing user function call for %s of stub called with message packet %s\n",
             StubDescription().c_str(), PayloadText(msg).c_str());
    m_CallState.fetch_add(1, std::memory_order_acq_rel);
    const int tid = KestroCOM::CurrentThreadID();
    if (!m_IsSingleThreadModel)
        KestroCOMHelper::NoteThreadServing(tid, this);
    AString inText, outText;
    BinaryDataItemBlock inData, outData;
    KestroCOM::TakeMsgPayload(inText, inData, msg);
    if (stub) {
        const int outerCallConnection = t_CallConnectionID;
        t_CallConnectionID = m->connectionID;
        stub->MarshallProxyCall(msg->functionID, outText, outData, inText, inData);
        t_CallConnectionID = outerCallConnection;
    }
    if (msg->messageID != 0 && (!outText.empty() || !outData.IsEmpty()))
        KestroCOM::InsertMsgPayload(msg, outText, outData);
    if (!m_IsSingleThreadModel)
        KestroCOMHelper::NoteThreadServing(tid, nullptr);
    Reply(m);
    // Only the end of the last running call looks at deferred releases,
    // and only when one was deferred: no lock on an ordinary call.
    const int before = m_CallState.fetch_sub(1, std::memory_order_acq_rel);
    if (before != (1 | kReleaseDeferred))
        return KestroCOM::kServed;
    std::vector<int> deferred;
    {
        std::lock_guard<std::mutex> g(m_DeferredLock);
        // A call that started meanwhile takes them when it ends.
        if ((m_CallState.load() & kCallCountMask) != 0)
            return KestroCOM::kServed;
        deferred.swap(m_DeferredReleases);
        m_CallState.fetch_and(~kReleaseDeferred);
    }
    if (std::find(deferred.begin(), deferred.end(), kDeleteOwner) != deferred.end()) {
        // The runtime finalised meanwhile and left the stub to this call. The
        // lock is the one every stub deletion is made under (see the worker).
        VADUVAZO_IF_ON(3, "*Info: ThreadModelBase deletes %s of stub, finalised during its call.\n",
                       StubDescription().c_str());
        KestroMutexContext g(g_HelperLock);
        delete m_pOwnerStub;  // and this model with it
        return KestroCOM::kStubReleased;
    }
    // Each release may be the last one, after which this model is gone.
    for (int connectionID : deferred)
        if (ReleaseOwnerStub(connectionID) == KestroCOM::kStubReleased)
            return KestroCOM::kStubReleased;
    return KestroCOM::kServed;
}

bool KestroCOMThreadModel::DeferRelease(int connectionID)
{
    // A call of this stub still running on another thread: release when
    // the last one returns. Marked and queued under the lock, so the end of
    // that call finds the release once it sees the mark.
    std::lock_guard<std::mutex> g(m_DeferredLock);
    int state = m_CallState.load();
    while ((state & kCallCountMask) != 0) {
        if (m_CallState.compare_exchange_weak(state, state | kReleaseDeferred)) {
            m_DeferredReleases.push_back(connectionID);
            return true;
        }
    }
    return false;
}

bool KestroCOMThreadModel::DeleteOwnerAfterRunningCalls()
{
    return DeferRelease(kDeleteOwner);
}

int KestroCOMThreadModel::ProcessMessageQueue(IKestroCOMProxy* proxy, int timeoutMs)
{
    VADUVAZO_IF_ON(6, "*Info: ThreadModelBase ProcessMessageQueue function, before wait,  for %s of stub.\n",
             StubDescription().c_str());
    std::thread temporary([this] { ProcessSingleMessageThreadProc(); });
    const int w = proxy->WaitForProxyCallbackEvent(timeoutMs);
    const int e = SendDeadlockEndMessage();
    VADUVAZO_IF_ON(6, "*Info: ThreadModelBase ProcessMessageQueue function, After wait, sent deadlock end message,  for %s of stub\n",
             StubDescription().c_str());
    if (e == 0) {
        temporary.join();
        VADUVAZO_IF_ON(6, "*Info: ThreadModelBase ProcessMessageQueue function Done, thread exited,  for %s of stub\n",
                 StubDescription().c_str());
    } else {
        temporary.detach();
    }
    return w == 258 ? 258 : e;
}

void KestroCOMThreadModel::ProcessSingleMessageThreadProc()
{
    core::CxLoggingHelper scope(1, "KestroCOMThreadModel::ProcessSingleMessageThreadProc()");
    if (m_IsSingleThreadModel) {
        VadUvazo(1, "*Error: KestroCOMThreadModel ProcessSingleMessageThreadProc: Error calling base class function.\n");
        KES_ASSERT_IMPL("!m_IsSingleThreadModel");
        return;
    }
    for (;;) {
        const int r = ProcessSingleMessage();
        if (r == KestroCOM::kEndNested || r == KestroCOM::kCloseThread || r == KestroCOM::kStubReleased)
            break;
    }
}

// ---------------------------------------------------------------- single-thread

KestroCOMSingleThreadModel::KestroCOMSingleThreadModel() : KestroCOMThreadModel(true) {}
KestroCOMSingleThreadModel::~KestroCOMSingleThreadModel()
{
    // What still waits in the window queue is not served through the
    // released stub.
    std::vector<StubMessage*> dropped;
    {
        PostedMessages& posted = Posted();
        std::lock_guard<std::mutex> g(posted.lock);
        for (auto it = posted.waiting.begin(); it != posted.waiting.end();) {
            if (it->second == this) {
                dropped.push_back(it->first);
                it = posted.waiting.erase(it);
            } else {
                ++it;
            }
        }
    }
    if (!dropped.empty())
        VADUVAZO_IF_ON(3, "*Info: Single threaded model dropped %d message(s) for a released stub.\n",
                 static_cast<int>(dropped.size()));
    for (StubMessage* m : dropped)
        ReplyUnserved(m);
}

int KestroCOMSingleThreadModel::SetOwnerStub(IKestroCOMStub* stub)
{
    m_pOwnerStub = stub;
    VADUVAZO_IF_ON(1, "*Info: Single threaded model initialized for %s of stub.\n", StubDescription().c_str());
    return 0;
}

int KestroCOMSingleThreadModel::ReadEventHandler(StubMessage* message)
{
    if (!message)
        return 0;
    VADUVAZO_IF_ON(7, "*Info: Single threaded model ReadEventHandler function for %s of stub called with message packet %s\n",
             StubDescription().c_str(), PayloadText(message->message).c_str());
    IKestroCOMConfigurationManager* config = KestroCOM::GetKestroCOMGlobalsInitializer()->GetCOMConfigurationManager();
    IKestroApplication* app = config ? config->GetKestroApplication() : nullptr;
    if (!app) {
        // No window to post to. The connection may carry other stubs' calls,
        // so it is kept: this call alone is refused.
        VADUVAZO_IF_ON(1, "*Warning: Single threaded model has no application to post to; message for %s of stub not served.\n",
                 StubDescription().c_str());
        ReplyUnserved(message, false);
        return 0;
    }
    void* window = nullptr;
    config->GetSingleThreadNotifyWindow(window);
    {
        // Entered before the post: the window thread may run it at once.
        PostedMessages& posted = Posted();
        std::lock_guard<std::mutex> g(posted.lock);
        posted.waiting[message] = this;
    }
    app->PostMessageToWindow(window, KestroCOM::kSingleThreadModelWindowMessage, reinterpret_cast<unsigned long>(this),
                             reinterpret_cast<unsigned long>(message));
    return 0;
}

int KestroCOMSingleThreadModel::ServePosted(KestroCOMThreadModel* model, StubMessage* message)
{
    {
        PostedMessages& posted = Posted();
        std::lock_guard<std::mutex> g(posted.lock);
        auto it = posted.waiting.find(message);
        if (!model || it == posted.waiting.end() || it->second != model) {
            VadUvazo(3, "*Info: Single threaded model ignored a posted message that no longer waits.\n");
            return KestroCOM::kServed;
        }
        posted.waiting.erase(it);
    }
    return model->ProcessReadEvent(message);
}

// ---------------------------------------------------------------- multi-thread

struct KestroCOMMultiThreadModel::Queue {
    std::mutex lock;
    std::condition_variable cv;
    std::deque<StubMessage*> items;
    // items.size(), changed under the lock and read without it by the
    // worker's spin.
    std::atomic<size_t> count{0};
    bool ownerGone = false;   // the model (and its stub) no longer exist
    bool workerDone = false;
    int nextToken = 0;             // one per nested wait
    std::set<int> endedTokens;     // ends read by another thread than their own
    // How soon calls followed each other lately; the worker alone uses it.
    KestroCOM::AdaptiveSpin spin;

    // Under `lock`: the worker while it reads its next call off its
    // connection itself (see ReadOwnCall).
    KestroCOM::SelfReader reader;
    // The connection the worker's last call came on, and whether that call
    // was large (a large body is read faster by the I/O thread alone); the
    // worker alone uses them.
    int lastConnection = -1;
    bool lastLarge = false;

    void PushLocked(StubMessage* m)
    {
        items.push_back(m);
        count.store(items.size(), std::memory_order_release);
        cv.notify_all();
        reader.Wake();
    }
    void Push(StubMessage* m)
    {
        std::lock_guard<std::mutex> g(lock);
        PushLocked(m);
    }
    StubMessage* PopLocked()
    {
        StubMessage* m = items.front();
        items.pop_front();
        count.store(items.size(), std::memory_order_relaxed);
        return m;
    }
    // While the queue is empty the worker waits in the socket's wait of the
    // connection its last call came on and reads what comes itself: the
    // next call then needs no I/O thread to wake up and hand it over. Calls
    // that come on other connections, and every other message, wake it
    // through its wake-up descriptor. Back to the sleeping wait when another
    // thread reads that connection or it reads no more.
    void ReadOwnCall()
    {
        const int wakeFd = KestroCOM::ThreadWakeFd::Current().Get();
        if (lastConnection == id::invalidID || wakeFd < 0)
            return;
        {
            std::lock_guard<std::mutex> g(lock);
            reader.Begin(wakeFd);
        }
        while (count.load(std::memory_order_acquire) == 0) {
            // Through the router's gate: this thread is never joined, and
            // may still be here while CoFinalize takes the router down.
            if (InterProcessCommunicationManager::AwaitRecordsOnRouter(lastConnection, wakeFd, -1) !=
                KestroCOM::Transport::kTransportOK)
                break;
            std::lock_guard<std::mutex> g(lock);
            reader.TakeWakeUps();
        }
        std::lock_guard<std::mutex> g(lock);
        reader.End();
    }
    // The oldest message, waiting for one. The worker (`spinning`) first
    // reads its own connection, or polls for a while when calls came close
    // together lately; the message is still taken under the lock, in
    // arrival order.
    StubMessage* Pop(bool& gone, bool spinning)
    {
        const int64_t start = spinning ? KestroCOM::SpinClockNs() : 0;
        if (spinning && !lastLarge && KestroCOM::AdaptiveSpin::IsEnabled() &&
            count.load(std::memory_order_acquire) == 0)
            ReadOwnCall();
        if (spinning)
            spin.Spin([this] { return count.load(std::memory_order_acquire) != 0; });
        StubMessage* m;
        {
            std::unique_lock<std::mutex> g(lock);
            cv.wait(g, [this] { return !items.empty(); });
            m = PopLocked();
            gone = ownerGone;
        }
        if (spinning) {
            spin.Record(KestroCOM::SpinClockNs() - start, m && m->message ? m->message->length : 0);
            if (m && m->connectionID != id::invalidID)
                lastConnection = m->connectionID;
            lastLarge = m && m->message && m->message->length > KestroCOM::AdaptiveSpin::kLargePayloadBytes;
        }
        return m;
    }
    bool IsOwnerGone()
    {
        std::lock_guard<std::mutex> g(lock);
        return ownerGone;
    }
    ~Queue()
    {
        for (StubMessage* m : items)
            KestroCOMThreadModel::CleanUpStubMessage(m);
    }
};

KestroCOMMultiThreadModel::KestroCOMMultiThreadModel() : KestroCOMThreadModel(false), m_Queue(std::make_shared<Queue>())
{
    m_WorkerThread = std::thread(&KestroCOMMultiThreadModel::ProcessReadEventThreadProc, this, m_Queue);
}

KestroCOMMultiThreadModel::~KestroCOMMultiThreadModel()
{
    {
        std::lock_guard<std::mutex> g(m_Queue->lock);
        m_Queue->ownerGone = true;
        m_Queue->PushLocked(MakeFrameworkMessage(KestroCOM::kFnCloseThread));
    }
    if (m_bForceJoinOnExit) {
        VADUVAZO_IF_ON(3, "*Info: Starting join of worker thread in Multithreaded model with 5 minutes timeout: for %s of stub.\n",
                 StubDescription().c_str());
        if (m_WorkerThread.get_id() == std::this_thread::get_id()) {
            VadUvazo(1, "KestroCOMMultiThreadModel dtor error: boost::thread::timed_join() exception: %s.\n",
                     "resource deadlock would occur");
        } else {
            std::unique_lock<std::mutex> g(m_Queue->lock);
            m_Queue->cv.wait_for(g, std::chrono::seconds(300), [this] { return m_Queue->workerDone; });
        }
        VADUVAZO_IF_ON(3, "*Info: Ending Join of worker thread in Multithreaded model for %s of stub.\n",
                 StubDescription().c_str());
    }
    if (m_WorkerThread.joinable())
        m_WorkerThread.detach();
    VADUVAZO_IF_ON(1, "*Info: Multithreaded model destroyed for %s of stub.\n", StubDescription().c_str());
}

int KestroCOMMultiThreadModel::SetOwnerStub(IKestroCOMStub* stub)
{
    m_pOwnerStub = stub;
    VADUVAZO_IF_ON(1, "*Info: Multithreaded model initialized for %s of stub.\n", StubDescription().c_str());
    return 0;
}

int KestroCOMMultiThreadModel::ReadEventHandler(StubMessage* message)
{
    VADUVAZO_IF_ON(7, "*Info: Multithreaded model ReadEventHandler function for %s of stub called with message packet %s\n",
             StubDescription().c_str(), PayloadText(message ? message->message : nullptr).c_str());
    if (!m_Queue) {
        VadUvazo(1, "*Warning: KestroCOMMultiThreadModel ReadEventHandler: No thread writer.\n");
        KES_ASSERT_IMPL("m_ThreadWriter != 0");
        CleanUpStubMessage(message);
        return KestroCOM::kErrQueue;
    }
    m_Queue->Push(message);
    return 0;
}

int KestroCOMMultiThreadModel::SendDeadlockEndMessage()
{
    return SendDeadlockEndMessage(0);
}

int KestroCOMMultiThreadModel::SendDeadlockEndMessage(int token)
{
    VadUvazo(6, "*Info: Multithreaded model sending deadlock end message\n");
    StubMessage* m = MakeFrameworkMessage(KestroCOM::kFnEndNested);
    m->message->targetInstanceID = token;
    m_Queue->Push(m);
    return 0;
}

int KestroCOMMultiThreadModel::ProcessSingleMessage()
{
    bool gone = false;
    StubMessage* m = m_Queue->Pop(gone, false);
    return ProcessReadEvent(m);
}

void KestroCOMMultiThreadModel::ServeUntilEnded(int token)
{
    core::CxLoggingHelper scope(1, "KestroCOMThreadModel::ProcessSingleMessageThreadProc()");
    for (;;) {
        StubMessage* m;
        {
            std::unique_lock<std::mutex> g(m_Queue->lock);
            m_Queue->cv.wait(g, [&] { return m_Queue->endedTokens.count(token) || !m_Queue->items.empty(); });
            if (m_Queue->endedTokens.erase(token))
                return;
            m = m_Queue->PopLocked();
        }
        if (IsInProcess(m, KestroCOM::kFnEndNested)) {
            const int ended = m->message->targetInstanceID;
            CleanUpStubMessage(m);
            if (ended == token)
                return;
            // The end of an outer wait, whose thread serves again once this
            // one is done.
            std::lock_guard<std::mutex> g(m_Queue->lock);
            m_Queue->endedTokens.insert(ended);
            m_Queue->cv.notify_all();
            continue;
        }
        ProcessReadEvent(m);
    }
}

int KestroCOMMultiThreadModel::ProcessMessageQueue(IKestroCOMProxy* proxy, int timeoutMs)
{
    VADUVAZO_IF_ON(6, "*Info: ThreadModelBase ProcessMessageQueue function, before wait,  for %s of stub.\n",
             StubDescription().c_str());
    int token;
    {
        std::lock_guard<std::mutex> g(m_Queue->lock);
        token = ++m_Queue->nextToken;
    }
    std::thread temporary([this, token] { ServeUntilEnded(token); });
    const int w = proxy->WaitForProxyCallbackEvent(timeoutMs);
    SendDeadlockEndMessage(token);
    VADUVAZO_IF_ON(6, "*Info: ThreadModelBase ProcessMessageQueue function, After wait, sent deadlock end message,  for %s of stub\n",
             StubDescription().c_str());
    temporary.join();
    VADUVAZO_IF_ON(6, "*Info: ThreadModelBase ProcessMessageQueue function Done, thread exited,  for %s of stub\n",
             StubDescription().c_str());
    return w == 258 ? 258 : 0;
}

void KestroCOMMultiThreadModel::ProcessReadEventThreadProc(KestroCOMMultiThreadModel* model,
                                                          std::shared_ptr<Queue> queue)
{
    KstrPrepareThreadHeap();
    core::CxLoggingHelper scope(1, "KestroCOMMultiThreadModel::ProcessReadEventThreadProc()");
    bool released = false;
    for (;;) {
        bool gone = false;
        StubMessage* m = queue->Pop(gone, true);
        if (IsInProcess(m, KestroCOM::kFnCloseThread)) {
            // Never touches the model: it may be gone already.
            CleanUpStubMessage(m);
            break;
        }
        if (released || gone) {
            // The stub was released: what is still queued for it is dropped.
            VadUvazo(3, "*Info: Multithreaded model dropped a message for a released stub.\n");
            ReplyUnserved(m);
            continue;
        }
        if (IsReferenceMessage(m)) {
            // A stub is destroyed (and its model with it) only under the
            // runtime lock, by a release or by CoFinalize on another thread.
            // Taken before the model is touched and held until the count
            // change is done, so the model is either still there or known
            // gone: never freed under this thread's feet.
            KestroMutexContext g(g_HelperLock);
            if (queue->IsOwnerGone()) {
                VadUvazo(3, "*Info: Multithreaded model dropped a message for a released stub.\n");
                ReplyUnserved(m, false);
                released = true;
                continue;
            }
            if (model->ProcessReadEvent(m) == KestroCOM::kStubReleased)
                released = true;
            continue;
        }
        if (model->ProcessReadEvent(m) == KestroCOM::kStubReleased)
            released = true;
    }
    std::lock_guard<std::mutex> g(queue->lock);
    queue->workerDone = true;
    queue->cv.notify_all();
}
