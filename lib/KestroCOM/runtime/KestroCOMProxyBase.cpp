/*
 * Client-side proxy for an object held by a stub in another process: each call takes a message ID,
 * is sent on the proxy's connection through the router, and waits for the stub's reply. Replies
 * arrive on another thread through EventHandler and are parked by message ID until the waiting
 * caller takes them. The first message on the connection initializes the proxy; later ones are
 * replies, checked against the list of outstanding IDs. Waiters may spin briefly, read their own
 * reply off the socket, or sleep on a condition variable tied to a sequence counter. Every
 * delivery and every transport failure bumps that counter, so all of these wake.
 */
#include "KestroCOMProxyBase.h"

#include <algorithm>
#include <chrono>
#include <climits>
#include <cstdlib>
#include <vector>

#include <unistd.h>

#include "cxcore/Assert.h"
#include "cxcore/Log.h"
#include "KestroCOM.h"
#include "KestroCOMGlobals.h"
#include "InterProcessCommunicationManager.h"
#include "KestroCOMHelper.h"
#include "MsgPayload.h"

// Shared by every proxy, and held only while SendData checks the transport-error flag.
KestroMutex g_SendLock;

namespace KestroCOM {
// The key under which an AddRef reply's Marshall block carries the stub's result.
const char* const kResultKey = "VEZ_ADURIRA";

// Returns true only when the variable is set and parses as a number within int range. When it is
// unset or unparsable, seconds gets 0 and false is returned.
bool GetComProxyTimeoutEnvValue(int& seconds)
{
    struct Setting {
        bool set = false;
        int value = 0;
    };
    // The environment is read once, on the first call (a function-local static), so later changes
    // to it are not seen.
    static const Setting setting = [] {
        Setting s;
        const char* text = std::getenv("RADARIRO_COM_PROXY_TIMEOUT_SECONDS");
        long v = 0;
        if (text && AString(text).IsNumber(v) && v >= INT_MIN && v <= INT_MAX) {
            s.set = true;
            s.value = static_cast<int>(v);
        }
        return s;
    }();
    seconds = setting.value;
    return setting.set;
}

int GetComProxyTimeoutMs()
{
    // The default is 60 s, and a set value is clamped to 10..86400 s. For example, "5" gives 10 s
    // (10000 ms) and "100000" gives 86400 s (86400000 ms). The value is computed and logged once
    // per process.
    static const int ms = [] {
        int seconds = 60;
        int v = 0;
        if (GetComProxyTimeoutEnvValue(v))
            seconds = std::min(86400, std::max(10, v));
        VadUvazo(2, "KestroCOM Proxy timeout = %d seconds.\n", seconds);
        return seconds * 1000;
    }();
    return ms;
}
} // namespace KestroCOM

namespace {

// The reply the calling thread waits for, if any.
struct AwaitedReply {
    // Which proxy the waiting thread belongs to; IsAwaitingReplyOnThisThread compares it with
    // this.
    const KestroCOMProxyBase* proxy = nullptr;
    unsigned messageID = 0;
    bool maySpin = false;  // the wait may spin before it sleeps
};
// Per thread, so waits on different threads never see each other's message IDs.
thread_local AwaitedReply t_Awaited;

// Saves the thread's previous record and puts it back on destruction. A wait that starts inside
// another on the same thread therefore returns the outer record when it ends.
class AwaitScope {
public:
    AwaitScope(const KestroCOMProxyBase* proxy, unsigned id, bool maySpin) : m_saved(t_Awaited)
    {
        t_Awaited.proxy = proxy;
        t_Awaited.messageID = id;
        t_Awaited.maySpin = maySpin;
    }
    ~AwaitScope() { t_Awaited = m_saved; }

private:
    AwaitedReply m_saved;
};

// Null when no helper exists; every caller logs this and reports a transport error.
IInterProcessCommunicationManager* Router()
{
    KestroCOMHelper* helper = KestroCOMHelper::PeekCOMHelper();
    return helper ? helper->GetCommunicationManager() : nullptr;
}

// Takes null; frees the payload before the message itself.
void FreeMessage(CommMessage* m)
{
    if (m) {
        m->FreePayload();
        delete m;
    }
}

} // namespace

// The instance ID is unique per process; the connection and stub IDs stay invalid until Initialize
// or SetStubParams sets them.
KestroCOMProxyBase::KestroCOMProxyBase()
    : m_InstanceID(KestroCOM::GetKestroCOMGlobalsInitializer()->GetNextUniqueID()),
      m_CommunicatorID(id::invalidID),
      m_StubProcessID(id::invalidID),
      m_StubInstanceID(id::invalidID)
{
}

KestroCOMProxyBase::~KestroCOMProxyBase()
{
    VADUVAZO_IF_ON(2, "*Info: KestroCOMProxyBase dtor: communicator id = %d, instance id = %d.\n", m_CommunicatorID.load(),
             m_InstanceID);
    // Replies parked but never taken are owned here and freed under the message lock.
    KestroMutexContext g(m_MessageLock);
    for (auto& p : m_PendingMessages)
        FreeMessage(p.second);
    m_PendingMessages.clear();
}

AString KestroCOMProxyBase::Describe() const
{
    return AString::Formatted("factoryId %s, interfaceid %d, instanceid:%d", GetFactoryInterfaceID().c_str(),
                              GetInterfaceID(), m_InstanceID);
}

void KestroCOMProxyBase::NotifyWaiters()
{
    // Notified under the lock: a woken waiter may destroy the proxy as soon
    // as it can take the lock, and nothing here touches it after that.
    std::lock_guard<std::mutex> g(m_WaitLock);
    // WaitUntil watches this counter, not the predicate itself. Bumping it under m_WaitLock means
    // a waiter that read the old value cannot miss the wake-up between its check and its sleep.
    ++m_WaitSeq;
    m_WaitCv.notify_all();
    // A thread reading its own reply sleeps in the socket's wait, not on the
    // condition variable.
    m_Reader.Wake();
}

template <class Pred>
bool KestroCOMProxyBase::ReadOwnReply(Pred pred, int timeoutMs, int& result)
{
    // A thread without a wake descriptor cannot be woken from the socket wait, so it falls back to
    // WaitUntil.
    const int wakeFd = KestroCOM::ThreadWakeFd::Current().Get();
    if (wakeFd < 0)
        return false;
    {
        std::lock_guard<std::mutex> g(m_WaitLock);
        // Only one caller at a time reads the socket for this proxy; the role is taken and given
        // back under m_WaitLock.
        if (m_Reader.Active())
            return false;  // another caller of this proxy reads already
        m_Reader.Begin(wakeFd);
    }
    // A negative timeout means no limit: sliceMs then stays -1 and the deadline is never
    // consulted.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs < 0 ? 0 : timeoutMs);
    bool decided = false;
    for (;;) {
        if (pred()) {
            result = 0;
            decided = true;
            break;
        }
        int sliceMs = -1;
        if (timeoutMs >= 0) {
            const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now()).count();
            if (left <= 0) {
                // The predicate is checked once more at the deadline, so a reply that landed
                // during the last slice is not reported as a timeout.
                result = pred() ? 0 : KSTR_WAIT_TIMEOUT;
                decided = true;
                break;
            }
            // duration_cast truncates, so 1 ms is added to cover the fraction. For example, 3.7 ms
            // left gives left 3 and a slice of 4 ms. The value is clamped to int.
            sliceMs = static_cast<int>(std::min<long long>(left + 1, INT_MAX));
        }
        // Anything but a finished wait (the connection is read by another
        // waiter, has ended or is unknown) leaves the rest to the sleeping
        // wait, which every delivery and every failure wakes.
        if (InterProcessCommunicationManager::AwaitRecordsOnRouter(m_CommunicatorID, wakeFd, sliceMs) !=
            KestroCOM::Transport::kTransportOK)
            break;
        std::lock_guard<std::mutex> g(m_WaitLock);
        // Taken under the same lock NotifyWaiters holds while calling Wake, before the predicate
        // is tested again.
        m_Reader.TakeWakeUps();
    }
    // Every exit, decided or not, gives up the reader role so the next caller can read.
    std::lock_guard<std::mutex> g(m_WaitLock);
    m_Reader.End();
    // False means no decision was made and result is untouched; the caller must then wait another
    // way.
    return decided;
}

void KestroCOMProxyBase::MarkTransportError()
{
    // The flag is set before the wake-up so that every woken waiter's predicate already sees it.
    m_bTransportError = true;
    NotifyWaiters();
}

template <class Pred>
int KestroCOMProxyBase::WaitUntil(Pred pred, int timeoutMs, const KestroCOM::AdaptiveSpin* spin)
{
    // Returns 0 once pred holds, or 258 on timeout, which callers treat as a timed-out wait. With
    // a negative timeout it waits until pred holds.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs < 0 ? 0 : timeoutMs);
    for (;;) {
        // Read before the check: a wake-up after it changes the counter.
        const uint64_t seq = m_WaitSeq.load(std::memory_order_acquire);
        if (pred())
            return 0;
        if (spin) {
            // Every wake-up, a failure's included, changes the counter, so
            // the spin ends at once for those too.
            const bool woken = spin->Spin([&] { return m_WaitSeq.load(std::memory_order_acquire) != seq; });
            // Spinning happens at most once per wait; later rounds only sleep.
            spin = nullptr;
            if (woken)
                continue;
        }
        std::unique_lock<std::mutex> g(m_WaitLock);
        if (timeoutMs < 0) {
            m_WaitCv.wait(g, [&] { return m_WaitSeq != seq; });
        } else if (!m_WaitCv.wait_until(g, deadline, [&] { return m_WaitSeq != seq; })) {
            g.unlock();
            // A reply that arrived just as the deadline passed still counts as success.
            return pred() ? 0 : 258;
        }
    }
}

bool KestroCOMProxyBase::IsAwaitingReplyOnThisThread() const
{
    return t_Awaited.proxy == this;
}

int KestroCOMProxyBase::WaitForOwnReply(int timeoutMs)
{
    // The ID set by the AwaitScope of the GetData or AwaitReply call on this thread.
    const unsigned id = t_Awaited.messageID;
    auto replied = [this, id] {
        // A transport failure ends the wait too; TakeReplyAfterWait then finds no reply and
        // reports kErrTransport.
        if (m_bTransportError)
            return true;
        KestroMutexContext g(m_MessageLock);
        return m_PendingMessages.count(id) != 0;
    };
    // The caller reads its reply off the socket itself: the kernel then
    // wakes it directly, not an I/O thread that would have to wake it.
    int result = 0;
    // Reading the socket is tried only for spin-eligible calls, when the previous reply was not
    // large and adaptive spinning is enabled. If ReadOwnReply reaches no decision, the code falls
    // through to the sleeping wait.
    if (t_Awaited.maySpin && !m_bLastReplyLarge && KestroCOM::AdaptiveSpin::IsEnabled() &&
        ReadOwnReply(replied, timeoutMs, result))
        return result;
    return WaitUntil(replied, timeoutMs, t_Awaited.maySpin ? &m_ReplySpin : nullptr);
}

size_t KestroCOMProxyBase::GetOutstandingCallCount() const
{
    KestroMutexContext g(m_MessageLock);
    // Counts IDs sent but not yet taken, including those whose reply is parked.
    return m_MessageOrder.size();
}

void KestroCOMProxyBase::SetMessageIDCounter(int counter)
{
    KestroMutexContext g(m_MessageLock);
    // The next TakeMessageID derives its ID from this value through NextMessageID.
    m_MessageIDCounter = counter;
}

// ---------------------------------------------------------------- lifetime

int KestroCOMProxyBase::FinalConstruct()
{
    // Waits for the stub's first message (Initialize) or a failure, bounded by the process-wide
    // proxy timeout. Returns kErrTimeout, kErrTransport, or 0.
    const int r = WaitUntil([this] { return m_bInitialized || m_bTransportError; }, KestroCOM::GetComProxyTimeoutMs());
    if (r == 258) {
        VADUVAZO_IF_ON(1, "*Warning: KestroCOMProxyBase, in FinalConstruct, timed out. No reply from stub. For factoryId %s, interfaceid %d, instanceid :%d.\n",
                 GetFactoryInterfaceID().c_str(), GetInterfaceID(), m_InstanceID);
        return KestroCOM::kErrTimeout;
    }
    return m_bTransportError ? KestroCOM::kErrTransport : 0;
}

int KestroCOMProxyBase::AddRef()
{
    AString out;
    // A full framework round trip; its error code is returned as is.
    int r = GetData(KestroCOM::kFnAddRef, out, AString(), KestroCOM::kKindFramework);
    if (r != 0)
        return r;
    io::CBlock reply("Marshall");
    // The reply must unpack as a Marshall block; its result is read under kResultKey, and
    // kErrNoResult is used if the key is absent.
    if (!reply.Unpack(out))
        return KestroCOM::kErrNoResult;
    bool found = false;
    r = reply.GetInt(KestroCOM::kResultKey, KestroCOM::kErrNoResult, &found);
    // Set only after an unpacked reply; it makes Release send the release request to the stub.
    m_bUserControlled = true;
    return r;
}

void KestroCOMProxyBase::InUse()
{
    KestroMutexContext g(m_InUseLock);
    // Each InUse must be matched by a NotInUse; a pending Release waits for the count to reach
    // zero.
    ++m_InUseCount;
}

void KestroCOMProxyBase::NotInUse()
{
    bool release = false;
    {
        KestroMutexContext g(m_InUseLock);
        // The count never goes below zero, so an unmatched NotInUse is harmless.
        if (m_InUseCount > 0)
            --m_InUseCount;
        if (m_InUseCount == 0 && m_bReleasePending) {
            m_bReleasePending = false;
            release = true;
        }
    }
    // Called outside m_InUseLock and as the last step, since ReleaseInstance may delete the proxy.
    if (release) {
        if (KestroCOMHelper* helper = KestroCOMHelper::PeekCOMHelper())
            helper->ReleaseInstance(this);  // may delete this
    }
}

int KestroCOMProxyBase::Release()
{
    {
        KestroMutexContext g(m_InUseLock);
        // A Release that arrives while a call is in flight is deferred to the last NotInUse. It
        // returns 0, not kClosed, because the proxy is still alive.
        if (m_InUseCount > 0) {
            m_bReleasePending = true;
            VADUVAZO_IF_ON(3, "*Info: KestroCOMProxyBase, When in COM Call, Release called for factoryId %s, interfaceid %d, instanceid :%d. Returning...\n",
                     GetFactoryInterfaceID().c_str(), GetInterfaceID(), m_InstanceID);
            return 0;
        }
    }
    // The stub is told only if its instance is known, AddRef or Initialize made the proxy user
    // controlled, and the connection has not failed. Message ID 0 marks it as needing no reply; a
    // failed send is only logged.
    if (m_StubInstanceID != id::invalidID && m_bUserControlled && !m_bTransportError) {
        if (SendData(KestroCOM::kFnRelease, AString(), KestroCOM::kKindFrameworkRelease, 0) != 0)
            VADUVAZO_IF_ON(1, "*Warning: KestroCOMProxyBase, Release SEND FAILED for factoryId %s, interfaceid %d, instanceid :%d.\n",
                     GetFactoryInterfaceID().c_str(), GetInterfaceID(), m_InstanceID);
    }
    if (IInterProcessCommunicationManager* router = Router()) {
        // Matches the ReportConnectionInUse that Initialize makes, so it is skipped if Initialize
        // never ran.
        if (m_bInitialized && m_CommunicatorID != id::invalidID)
            router->ReportConnectionNotInUse(m_CommunicatorID, m_InstanceID);
        router->UnRegisterEventHandler(m_InstanceID, 3);
    }
    // Connection bookkeeping ends before FinalRelease; kClosed tells the caller the proxy is
    // finished.
    FinalRelease();
    VADUVAZO_IF_ON(3, "*Info: KestroCOMProxyBase, Release Done for factoryId %s, interfaceid %d, instanceid :%d.\n",
             GetFactoryInterfaceID().c_str(), GetInterfaceID(), m_InstanceID);
    return KestroCOM::kClosed;
}

int KestroCOMProxyBase::FinalRelease()
{
    // Replies still parked at this point are freed. Leftover outstanding IDs are only reported,
    // and only for non-framework interfaces.
    CloseProxyCallbackEvent();
    KestroMutexContext g(m_MessageLock);
    if (!m_PendingMessages.empty()) {
        VADUVAZO_IF_ON(1, "*Warning: KestroCOMProxyBase FinalRelease with %d pending messages.\n",
                 static_cast<int>(m_PendingMessages.size()));
        KES_ASSERT_IMPL("m_PendingMessages.size() == 0");
        for (auto& p : m_PendingMessages)
            FreeMessage(p.second);
        m_PendingMessages.clear();
    }
    if (!m_bFrameworkInterface && !m_MessageOrder.empty()) {
        VADUVAZO_IF_ON(1, "*Warning: KestroCOMProxyBase FinalRelease with %d messages in order stack.\n",
                 static_cast<int>(m_MessageOrder.size()));
        KES_ASSERT_IMPL("m_MessageOrder.size() == 0");
    }
    return 0;
}

// ---------------------------------------------------------------- receiving

int KestroCOMProxyBase::EventHandler(CommMessage* message, int connectionID, int error)
{
    // Each message passed in is owned here: every path frees it or parks it. An error wakes every
    // waiter, and they then fail with kErrTransport.
    if (error != 0) {
        // The connection failed: every waiter on this proxy wakes and fails.
        FreeMessage(message);
        MarkTransportError();
        return 0;
    }
    // The first message on the connection is the stub's ready notice; every later one is a reply.
    if (!m_bInitialized)
        return Initialize(message, connectionID);
    return ProcessReplyFromStub(message, connectionID);
}

int KestroCOMProxyBase::Initialize(CommMessage* message, int connectionID)
{
    VADUVAZO_IF_ON(1, "*Info: KestroCOMProxyBase, in Initialize for factoryId %s, interfaceid %d, instanceid :%d.\n",
             GetFactoryInterfaceID().c_str(), GetInterfaceID(), m_InstanceID);
    if (!m_bTransportError) {
        // The stub IDs are taken from the message only if SetStubParams has not already set them.
        if (message && m_StubInstanceID == id::invalidID) {
            // Built from an explicit length, so the payload need not be NUL-terminated.
            AString text(message->payload ? message->payload : "", message->length);
            io::CBlock ready("KestroCOM");
            if (ready.Unpack(text)) {
                if (const io::CBlock* m = ready.FindBlock("Marshall")) {
                    m_StubInstanceID = m->GetInt("InstanceID", id::invalidID);
                    m_StubProcessID = m->GetInt("ProcID", id::invalidID);
                }
            }
            m_bUserControlled = true;
        }
        KestroMutexContext g(m_MessageLock);
        // Under m_MessageLock because SetCommParamsBlock replaces this block and
        // GetProxyParamsToMarshall copies it. The recorded CommID is what marshalling hands on.
        m_CommParamsBlock.SetInt("CommID", connectionID);
    }
    FreeMessage(message);
    // Set even after a transport error, so Release can still report the connection as no longer in
    // use.
    m_CommunicatorID = connectionID;
    IInterProcessCommunicationManager* router = Router();
    if (!router) {
        VadUvazo(1, "*Error: KestroCOMProxyBase Initialize error: No COM helper.\n");
        KES_ASSERT_IMPL("helper != NULL");
    } else {
        router->ReportConnectionInUse(connectionID, m_InstanceID);
    }
    m_bInitialized = true;
    VADUVAZO_IF_ON(1, "*Info: KestroCOMProxyBase,Initialize Done factoryId %s, interfaceid %d, instanceid :%d.\n",
             GetFactoryInterfaceID().c_str(), GetInterfaceID(), m_InstanceID);
    SetProxyCallbackEvent();
    return 0;
}

int KestroCOMProxyBase::ProcessReplyFromStub(CommMessage* message, int connectionID)
{
    {
        // All checks and the parking happen under m_MessageLock, the same lock TakeMessageID and
        // TakeReplyAfterWait use.
        KestroMutexContext g(m_MessageLock);
        if (m_bTransportError) {
            VADUVAZO_IF_ON(1, "*Warning: KestroCOMProxyBase,ProcessReplyFromStub. COMM FAILURE, Calling Setevent for factoryId %s, interfaceid %d, instanceid:%d.\n",
                     GetFactoryInterfaceID().c_str(), GetInterfaceID(), m_InstanceID);
            // On a failed transport the message is dropped, but waiters are still woken below.
            FreeMessage(message);
        } else if (!message) {
            return 0;
        } else if (connectionID != m_CommunicatorID) {
            // Only the stub's own connection may answer this proxy.
            VADUVAZO_IF_ON(1, "*Warning: KestroCOMProxyBase ProcessReplyFromStub: reply %u for %s came on connection %d, not on the proxy's connection %d; dropped.\n",
                     message->messageID, Describe().c_str(), connectionID, m_CommunicatorID.load());
            FreeMessage(message);
            return 0;
        } else if (std::find(m_MessageOrder.begin(), m_MessageOrder.end(), static_cast<int>(message->messageID)) ==
                   m_MessageOrder.end()) {
            // A reply is kept only if its ID is outstanding. For example, with calls 7 and 8
            // outstanding, reply 7 is parked and reply 9 is dropped.
            if (m_MessageOrder.empty()) {
                VadUvazo(1, "*Error: KestroCOMProxyBase ProcessReplyFromStub: Empty order stack.\n");
                KES_ASSERT_IMPL("!m_MessageOrder.empty()");
            } else {
                VADUVAZO_IF_ON(1, "*Warning: KestroCOMProxyBase ProcessReplyFromStub: reply %u answers no outstanding call of %s; dropped.\n",
                         message->messageID, Describe().c_str());
            }
            FreeMessage(message);
            return 0;
        } else {
            auto it = m_PendingMessages.find(message->messageID);
            if (it != m_PendingMessages.end()) {
                // A second reply for the same ID replaces the first, which is freed.
                FreeMessage(it->second);
                it->second = message;
            } else {
                m_PendingMessages[message->messageID] = message;
            }
        }
    }
    // Called after m_MessageLock is released.
    NotifyWaiters();
    return 0;
}

void KestroCOMProxyBase::ProcessMessagesInTheQueue(int messageID, CommMessage*& current)
{
    // On return the caller owns current, which is null if nothing was parked under messageID. The
    // ID is removed from the outstanding list either way.
    KestroMutexContext g(m_MessageLock);
    current = nullptr;
    auto it = m_PendingMessages.find(static_cast<unsigned>(messageID));
    if (it == m_PendingMessages.end()) {
        VadUvazo(1, "*Error: KestroCOMProxyBase ProcessMessagesInTheQueue error: Message %d not found.\n", messageID);
        KES_ASSERT_IMPL("iter != m_PendingMessages.end()");
    } else {
        current = it->second;
        m_PendingMessages.erase(it);
    }
    auto o = std::find(m_MessageOrder.begin(), m_MessageOrder.end(), messageID);
    if (o != m_MessageOrder.end())
        m_MessageOrder.erase(o);
}

// ---------------------------------------------------------------- calls

int KestroCOMProxyBase::TakeMessageID()
{
    // Runs under m_MessageLock so that the ID is in the outstanding list before any reply to it
    // can be checked.
    KestroMutexContext g(m_MessageLock);
    const int id = NextMessageID(m_MessageIDCounter);
    m_MessageIDCounter = id;
    m_MessageOrder.push_back(id);
    return id;
}

void KestroCOMProxyBase::ForgetMessageID(int id)
{
    // The caller must hold m_MessageLock. An ID not in the list is ignored, and only the first
    // match is removed.
    auto o = std::find(m_MessageOrder.begin(), m_MessageOrder.end(), id);
    if (o != m_MessageOrder.end())
        m_MessageOrder.erase(o);
}

int KestroCOMProxyBase::TakeReplyAfterWait(int id, const char* waitWord, CommMessage*& reply)
{
    {
        // Runs after the wait returned 0; a missing reply then means either a transport failure or
        // an unexpected wake-up.
        KestroMutexContext g(m_MessageLock);
        if (m_PendingMessages.count(static_cast<unsigned>(id)) == 0) {
            // The ID is dropped, so a reply that arrives late for it fails the outstanding check
            // and is discarded.
            ForgetMessageID(id);
            if (m_bTransportError) {
                VADUVAZO_IF_ON(1, "*Warning: KestroCOMProxyBase,GetData transport error AFTER %s for factoryId %s, interfaceid %d, instanceid:%d.\n",
                         waitWord, GetFactoryInterfaceID().c_str(), GetInterfaceID(), m_InstanceID);
                return KestroCOM::kErrTransport;
            }
            VadUvazo(1, "*Error: KestroCOMProxyBase GetData error: No current message.\n");
            KES_ASSERT_IMPL("currentMsg");
            return KestroCOM::kErrNoResult;
        }
    }
    // The reply is moved to the caller, and the ID leaves the outstanding list.
    ProcessMessagesInTheQueue(id, reply);
    return 0;
}

int KestroCOMProxyBase::GetData(unsigned functionID, AString& outText, AString const& inText, int kind)
{
    VadUvazo(5, "Info: KestroCOMProxyBase: Forwarding old overload of GetData to new overload of GetData.\n");
    BinaryDataItemBlock outData, inData;
    // Any binary part of the reply is discarded and only logged.
    int r = GetData(functionID, outText, outData, inText, inData, kind);
    if (!outData.IsEmpty())
        VadUvazo(1, "*Error: KestroCOMProxyBase GetData error: inBinaryData not empty.\n");
    return r;
}

int KestroCOMProxyBase::GetData(unsigned functionID, AString& outText, BinaryDataItemBlock& outData,
                                AString const& inText, BinaryDataItemBlock const& inData, int kind)
{
    // Once the connection has failed, every call fails at once without sending.
    if (m_bTransportError) {
        VADUVAZO_IF_ON(1, "*Warning: KestroCOMProxyBase,GetData returning with transport error for factoryId %s, interfaceid %d, instanceid:%d.\n",
                 GetFactoryInterfaceID().c_str(), GetInterfaceID(), m_InstanceID);
        return KestroCOM::kErrTransport;
    }
    const int id = TakeMessageID();
    // The callback event is reset before the send, so a fast reply cannot be lost to a later
    // reset.
    ResetProxyCallbackEvent();
    int r = SendData(functionID, inText, inData, kind, static_cast<unsigned>(id));
    if (r != 0) {
        VADUVAZO_IF_ON(1, "*Warning: KestroCOMProxyBase,GetData transport error SEND FAILED for factoryId %s, interfaceid %d, instanceid:%d.\n",
                 GetFactoryInterfaceID().c_str(), GetInterfaceID(), m_InstanceID);
        // The ID never went out, so it leaves the outstanding list.
        KestroMutexContext g(m_MessageLock);
        ForgetMessageID(id);
        return r;
    }
    // A large request's reply takes longer than any spin.
    const size_t requestBytes = inText.size() + (inData.IsEmpty() ? 0 : inData.GetItemSize());
    const int64_t waitStart = KestroCOM::SpinClockNs();
    int w;
    {
        AwaitScope scope(this, static_cast<unsigned>(id), requestBytes <= KestroCOM::AdaptiveSpin::kLargePayloadBytes);
        // The scope ends right after the wait, restoring the thread's previous record before any
        // result handling.
        w = KestroCOM::WaitforCOMReturn(this, m_ReplyTimeoutMs);
    }
    const int64_t waitedNs = KestroCOM::SpinClockNs() - waitStart;
    CommMessage* reply = nullptr;
    if (w == 258) {
        // A timeout counts as a transport failure. The flag stays set, so every later call on this
        // proxy returns kErrTransport.
        MarkTransportError();
        VADUVAZO_IF_ON(1, "*Warning: KestroCOMProxyBase, in GetData, timed out for framework interface. No reply from stub. For factoryId %s, interfaceid %d, instanceid :%d.\n",
                 GetFactoryInterfaceID().c_str(), GetInterfaceID(), m_InstanceID);
        KestroMutexContext g(m_MessageLock);
        // A reply parked between the timeout and this point is freed. One arriving later is
        // dropped by ProcessReplyFromStub because the flag is now set.
        auto it = m_PendingMessages.find(static_cast<unsigned>(id));
        if (it != m_PendingMessages.end()) {
            FreeMessage(it->second);
            m_PendingMessages.erase(it);
        }
        ForgetMessageID(id);
        return KestroCOM::kErrTimeout;
    }
    if (int r = TakeReplyAfterWait(id, "wait", reply))
        return r;
    if (!reply)
        return KestroCOM::kErrNoResult;
    // The spin tuner learns from the wait time and the larger of the request and reply sizes.
    m_ReplySpin.Record(waitedNs, std::max<size_t>(requestBytes, reply->length));
    // After a large reply, the next call skips reading the socket itself.
    m_bLastReplyLarge = reply->length > KestroCOM::AdaptiveSpin::kLargePayloadBytes;
    // An empty reply leaves outText and outData untouched.
    if (reply->length != 0)
        KestroCOM::TakeMsgPayload(outText, outData, reply);
    FreeMessage(reply);
    return 0;
}

int KestroCOMProxyBase::SendData(unsigned functionID, AString const& text, int kind, unsigned messageID)
{
    VadUvazo(5, "Info: KestroCOMProxyBase: Forwarding old overload of SendData to new overload of SendData.\n");
    BinaryDataItemBlock empty;
    return SendData(functionID, text, empty, kind, messageID);
}

int KestroCOMProxyBase::SendData(unsigned functionID, AString const& text, BinaryDataItemBlock const& data, int kind,
                                 unsigned messageID)
{
    {
        // Held only for the check, never across the write below: that can
        // block until the peer reads, and a stalled peer must not hold up
        // the calls of other proxies. The connection's write lock keeps one
        // record's bytes together.
        KestroMutexContext g(g_SendLock);
        // A send after a failure is refused before any message is built.
        if (m_bTransportError) {
            VADUVAZO_IF_ON(1, "*Warning: KestroCOMProxyBase,SendData found transport error, returning.. for factoryId %s, interfaceid %d, instanceid:%d.\n",
                     GetFactoryInterfaceID().c_str(), GetInterfaceID(), m_InstanceID);
            return KestroCOM::kErrTransport;
        }
    }
    CommMessage m;
    m.messageID = messageID;
    m.senderInstanceID = m_InstanceID;
    m.targetInstanceID = m_StubInstanceID;
    m.functionID = functionID;
    m.kind = static_cast<uint32_t>(kind);
    // A payload is attached only if there is something to send; FreePayload below runs whatever
    // the send returned.
    if (!text.empty() || !data.IsEmpty())
        KestroCOM::InsertMsgPayload(&m, text, data);
    int r;
    IInterProcessCommunicationManager* router = Router();
    if (!router) {
        VadUvazo(1, "*Error: KestroCOMProxyBase SendData error: No COM helper.\n");
        KES_ASSERT_IMPL("helper != NULL");
        r = KestroCOM::kErrTransport;
    } else {
        r = router->SendCommMessage(&m, m_CommunicatorID);
    }
    if (r != 0) {
        // Whatever the transport said (a connection already in its error
        // state answers "wrong state"), a send that failed is a transport
        // failure to the caller, which may then drop a dead peer.
        MarkTransportError();
        r = KestroCOM::kErrTransport;
    }
    m.FreePayload();
    VADUVAZO_IF_ON(6, "*Info: KestroCOMProxyBase,SendData Done with ret code = %d for factoryId %s, interfaceid %d, instanceid:%d \n",
             r, GetFactoryInterfaceID().c_str(), GetInterfaceID(), m_InstanceID);
    return r;
}

int KestroCOMProxyBase::SendBinaryData(unsigned functionID, char* data, int length, int kind, unsigned messageID)
{
    // The payload points at the caller's buffer and is never freed here. Unlike SendData, a failed
    // send returns the router's code without setting the transport-error flag.
    if (m_bTransportError) {
        VADUVAZO_IF_ON(1, "*Warning: KestroCOMProxyBase,SendBinaryData found transport error, returning.. for factoryId %s, interfaceid %d, instanceid:%d.\n",
                 GetFactoryInterfaceID().c_str(), GetInterfaceID(), m_InstanceID);
        return KestroCOM::kErrTransport;
    }
    CommMessage m;
    m.messageID = messageID;
    m.senderInstanceID = m_InstanceID;
    m.targetInstanceID = m_StubInstanceID;
    m.functionID = functionID;
    m.kind = static_cast<uint32_t>(kind);
    if (data && length > 0) {
        m.payload = data;
        m.length = static_cast<uint32_t>(length);
    }
    IInterProcessCommunicationManager* router = Router();
    if (!router) {
        VadUvazo(1, "*Error: KestroCOMProxyBase SendBinaryData error: No COM helper.\n");
        KES_ASSERT_IMPL("helper != NULL");
        return KestroCOM::kErrTransport;
    }
    return router->SendCommMessage(&m, m_CommunicatorID);  // the caller keeps its bytes
}

int KestroCOMProxyBase::GetBinaryData(unsigned functionID, char* data, int length, CommMessage*& reply, int kind)
{
    // On success the caller owns reply and frees it; on failure reply stays null.
    reply = nullptr;
    unsigned id = 0;
    const int r = SendRequest(functionID, data, length, kind, id);
    return r != 0 ? r : AwaitReply(id, reply);
}

int KestroCOMProxyBase::SendRequest(unsigned functionID, char* data, int length, int kind, unsigned& messageID)
{
    // messageID is 0 unless the request went out.
    messageID = 0;
    if (m_bTransportError) {
        VADUVAZO_IF_ON(1, "*Warning: KestroCOMProxyBase,GetBinaryData transport error found before send for factoryId %s, interfaceid %d, instanceid:%d.\n",
                 GetFactoryInterfaceID().c_str(), GetInterfaceID(), m_InstanceID);
        return KestroCOM::kErrTransport;
    }
    const int id = TakeMessageID();
    ResetProxyCallbackEvent();
    if (SendBinaryData(functionID, data, length, kind, static_cast<unsigned>(id)) != 0) {
        VADUVAZO_IF_ON(1, "*Warning: KestroCOMProxyBase,GetBinaryData transport error SEND FAILED for factoryId %s, interfaceid %d, instanceid:%d.\n",
                 GetFactoryInterfaceID().c_str(), GetInterfaceID(), m_InstanceID);
        KestroMutexContext g(m_MessageLock);
        ForgetMessageID(id);
        VADUVAZO_IF_ON(2, "*Warning: KestroCOMProxyBase,GetBinaryData returning with failure on factoryId %s, interfaceid %d, instanceid:%d.\n",
                 GetFactoryInterfaceID().c_str(), GetInterfaceID(), m_InstanceID);
        // Any send failure is reported as 1, not as the transport's code.
        return 1;
    }
    messageID = static_cast<unsigned>(id);
    return 0;
}

int KestroCOMProxyBase::SendRequests(unsigned functionID, int kind, unsigned* messageIDs, size_t count)
{
    // A single request goes through the one-message path.
    if (count == 1)
        return SendRequest(functionID, nullptr, 0, kind, messageIDs[0]);
    if (m_bTransportError)
        return KestroCOM::kErrTransport;
    IInterProcessCommunicationManager* router = Router();
    if (!router) {
        VadUvazo(1, "*Error: KestroCOMProxyBase SendBinaryData error: No COM helper.\n");
        KES_ASSERT_IMPL("helper != NULL");
        return KestroCOM::kErrTransport;
    }
    // Each message has no payload and its own ID, taken in order. For example, count 3 yields
    // three consecutive IDs, each awaited later through AwaitReply.
    std::vector<CommMessage> requests(count);
    for (size_t i = 0; i < count; ++i) {
        messageIDs[i] = static_cast<unsigned>(TakeMessageID());
        CommMessage& m = requests[i];
        m.messageID = messageIDs[i];
        m.senderInstanceID = m_InstanceID;
        m.targetInstanceID = m_StubInstanceID;
        m.functionID = functionID;
        m.kind = static_cast<uint32_t>(kind);
    }
    ResetProxyCallbackEvent();
    // All requests go to the router in one call; if it fails, every ID taken here is forgotten.
    if (router->SendCommMessages(requests.data(), count, m_CommunicatorID) != 0) {
        VADUVAZO_IF_ON(1, "*Warning: KestroCOMProxyBase,GetBinaryData transport error SEND FAILED for factoryId %s, interfaceid %d, instanceid:%d.\n",
                 GetFactoryInterfaceID().c_str(), GetInterfaceID(), m_InstanceID);
        KestroMutexContext g(m_MessageLock);
        for (size_t i = 0; i < count; ++i)
            ForgetMessageID(static_cast<int>(messageIDs[i]));
        return 1;
    }
    return 0;
}

int KestroCOMProxyBase::AwaitReply(unsigned messageID, CommMessage*& reply)
{
    reply = nullptr;
    const int id = static_cast<int>(messageID);
    int w;
    {
        // File-transfer replies are chunks: no spinning for them.
        AwaitScope scope(this, static_cast<unsigned>(id), false);
        w = KestroCOM::WaitforCOMReturn(this, m_ReplyTimeoutMs);
    }
    if (w == 258) {
        MarkTransportError();
        VADUVAZO_IF_ON(1, "*Warning: KestroCOMProxyBase, in GetDataBinary, timed out for framework interface. No reply from stub. For factoryId %s, interfaceid %d, instanceid :%d.\n",
                 GetFactoryInterfaceID().c_str(), GetInterfaceID(), m_InstanceID);
        CommMessage* late = nullptr;
        {
            KestroMutexContext g(m_MessageLock);
            // If no reply was parked in time, the ID is simply forgotten.
            if (m_PendingMessages.count(static_cast<unsigned>(id)) == 0) {
                ForgetMessageID(id);
                return KestroCOM::kErrTimeout;
            }
        }
        // A reply that arrived just after the timeout is taken out and freed; the call still
        // reports kErrTimeout.
        ProcessMessagesInTheQueue(id, late);
        FreeMessage(late);
        return KestroCOM::kErrTimeout;
    }
    if (int r = TakeReplyAfterWait(id, "WAIT", reply))
        return r;
    return reply ? 0 : KestroCOM::kErrNoResult;
}

int KestroCOMProxyBase::SetIsFrameworkInterface()
{
    // Framework proxies wait for replies with the process-wide timeout, and FinalRelease skips the
    // outstanding-ID check for them.
    m_bFrameworkInterface = true;
    m_ReplyTimeoutMs = KestroCOM::GetComProxyTimeoutMs();
    return 0;
}

// ---------------------------------------------------------------- references

int KestroCOMProxyBase::GetProxyParams(io::CBlock& block) const
{
    // Describes this proxy by its own instance ID, not the stub's.
    io::CBlock m("Marshall");
    m.AddInt("InstanceID", m_InstanceID);
    m.AddInt("InterfaceID", GetInterfaceID());
    m.AddText("FactoryIntID", GetFactoryInterfaceID());
    block.AddBlock(std::move(m));
    return 0;
}

int KestroCOMProxyBase::GetProxyParamsToMarshall(io::CBlock& block) const
{
    {
        // A copy of the connection details (including CommID once Initialize has run) travels with
        // the stub's IDs, so a receiver can reach the same stub.
        KestroMutexContext g(m_MessageLock);
        io::CBlock details = m_CommParamsBlock;
        details.SetName("CommDetails");
        block.AddBlock(std::move(details));
    }
    io::CBlock m("Marshall");
    m.AddInt("InstanceID", m_StubInstanceID);
    m.AddInt("ProcID", m_StubProcessID);
    m.AddInt("InterfaceID", GetInterfaceID());
    m.AddText("FactoryIntID", GetFactoryInterfaceID());
    block.AddBlock(std::move(m));
    return 0;
}

int KestroCOMProxyBase::SetCommParamsBlock(io::CBlock const& block)
{
    const io::CBlock* details = block.FindBlock("CommDetails");
    KestroMutexContext g(m_MessageLock);
    // The connection may already have completed and recorded its id.
    bool hadCommID = false;
    const int commID = m_CommParamsBlock.GetInt("CommID", id::invalidID, &hadCommID);
    m_CommParamsBlock = details ? *details : io::CBlock("CommDetails");
    m_CommParamsBlock.SetName("CommDetails");
    // A CommID recorded by Initialize survives the replacement, since the connection may have
    // completed before this call.
    if (hadCommID)
        m_CommParamsBlock.SetInt("CommID", commID);
    return 0;
}

int KestroCOMProxyBase::SetStubParams(io::CBlock const& block)
{
    IInterProcessCommunicationManager* router = Router();
    // A non-empty block must carry a Marshall block with both InstanceID and ProcID. Otherwise it
    // returns 1, with the stub IDs unchanged and no handler registered.
    if (!block.IsEmpty()) {
        const io::CBlock* m = block.FindBlock("Marshall");
        int instanceID = id::invalidID, procID = id::invalidID;
        if (!m || m->Get("InstanceID", instanceID) != io::kNoError || m->Get("ProcID", procID) != io::kNoError)
            return 1;
        m_StubInstanceID = instanceID;
        m_StubProcessID = procID;
        if (router)
            router->RegisterEventHandler(m_InstanceID, this, 0);
        return 0;
    }
    // With no stub parameters, the IDs come from the stub's first message in Initialize.
    if (router)
        router->RegisterEventHandler(m_InstanceID, this, 1);
    return 0;
}
