/*
 * Routes records between registered instance ids and the socket connections of the process's
 * single router. Four maps are kept under one global lock: transport type to connection manager,
 * connection id to its manager and connection (the route), connection id to use counts per
 * instance, and instance id to its handler. Connection managers report completions, reads, errors
 * and peer ends into the router. Received records reach handlers while the lock is held;
 * completions and errors reach them after it is released, and are counted so that
 * UnRegisterEventHandler can wait for them. Socket writes, stops and waits in this file happen
 * after the router lock is released, and a gate lets free-standing threads reach the router until
 * its take-down waits them out.
 */
#include "InterProcessCommunicationManager.h"

#include <chrono>
#include <cstdlib>
#include <mutex>
#include <new>
#include <thread>

#include <unistd.h>

#include "TransportEnvironment.h"
#include "cxcore/OS.h"
#include "SocketConnectionManager.h"
#include "TransportSupport.h"
#include "cxcore/Assert.h"
#include "cxcore/Block.h"
#include "cxcore/Log.h"

// Guards all four maps of the router; handlers for received records run while it is held, so they
// must not wait on anything that needs it.
KestroMutex g_InterProcessCommunicationManagerLock;
// Set by GetCommunicationManager and cleared by DestroyCommunicationManager, both under
// SingletonLock.
InterProcessCommunicationManager* InterProcessCommunicationManager::m_OnlyCommunicationManager = nullptr;

namespace KestroCOM {
// IPv4 loopback address that AddLoopbackAddressForLocalHost puts first in a block used for
// connecting.
const char* const kLoopbackAddress = "127.0.0.1";
}

namespace {

// Port text used when the comm block gives none, so the socket manager always receives some port.
const char* const kZeroString = "0";

// The router that AwaitRecordsOnRouter may enter, and the threads inside it.
// Its own lock, held only to look these up or count: the waits run outside.
struct AwaitGate {
    // Guards router, sender and inside only; it is never held while a thread reads, writes or
    // waits on a socket.
    std::mutex lock;
    // Signalled when inside falls to zero; CloseAllConnections waits on it.
    std::condition_variable idle;
    // For reads: gone as soon as the take-down begins.
    InterProcessCommunicationManager* router = nullptr;
    // For writes: kept until the connections have stopped, so that replies
    // still reach peers during the stops' end-of-file handshakes.
    InterProcessCommunicationManager* sender = nullptr;
    // Number of threads currently running a call through ThroughGate.
    int inside = 0;
};

AwaitGate& Gate()
{
    // A function-local static is initialised once even when several threads make the first call
    // together, so every caller shares one gate.
    static AwaitGate* gate = new AwaitGate;  // never destroyed: detached threads may still pass
    return *gate;
}

std::mutex& SingletonLock()
{
    // Heap-allocated and never freed, like the gate, so it stays usable from code that runs during
    // or after static destruction.
    static std::mutex* m = new std::mutex();
    return *m;
}

std::mutex& OrphanLock()
{
    // Guards only the orphan handler slot; in this file it is always taken on its own, never
    // together with the router lock.
    static std::mutex* m = new std::mutex();
    return *m;
}

InterProcessCommunicationManager::OrphanedHandler& OrphanHandler()
{
    // Empty until SetOrphanedHandler is called; ReceivedConnectionError then falls back to
    // DefaultApplicationOrphaned.
    static InterProcessCommunicationManager::OrphanedHandler* h = new InterProcessCommunicationManager::OrphanedHandler();
    return *h;
}

void DefaultApplicationOrphaned()
{
    // Runs when a connection started with orphanOnError fails: it logs and ends the process with
    // status 1.
    VadUvazo(1, "*Warning: In InternalApplicationOrphaned.Exiting the application immediately \n");
    // At once and without clean-up: other threads are still running.
    _exit(1);
}

// Host name that IpAddressIsLocalHost accepts, in any letter case, as this machine.
const char* const kLocalHostName = "localhost";

std::mutex& LocalAddressesLock()
{
    // Guards the lazily built list of this machine's addresses.
    static std::mutex* m = new std::mutex();
    return *m;
}

bool IpAddressIsLocalHost(const AString& address)
{
    // True for an IPv4 loopback address, for the name localhost in any case (for example
    // "LOCALHOST"), or for text equal to one of the machine's configured addresses. The loopback
    // and name checks need no lock and run first.
    if (KstrIsIpv4LoopbackAddress(address))
        return true;
    if (address.CompareNoCase(kLocalHostName) == 0)
        return true;
    static std::vector<AString>* ipAddressesOfLocalMachine = nullptr;
    std::lock_guard<std::mutex> g(LocalAddressesLock());
    // The address list is read from the configuration once, on first need, and kept for the rest
    // of the process; later changes are not seen.
    if (!ipAddressesOfLocalMachine) {
        ipAddressesOfLocalMachine = new std::vector<AString>();
        KestroCOM::Transport::ConfigGetLocalAddresses(*ipAddressesOfLocalMachine);
    }
    for (auto const& a : *ipAddressesOfLocalMachine)
        if (a == address)
            return true;
    return false;
}

// Ids this thread is calling through DispatchUnlocked right now (innermost
// last), and how deep it is in handlers called under the router lock.
thread_local std::vector<int> t_UnlockedDispatches;
// Non-zero while this thread runs a handler called by ReceivedReadCompletion, that is, with the
// router lock held.
thread_local int t_LockedDispatchDepth = 0;

// Scoped counter around a locked dispatch, so the depth drops back even when the handler throws.
struct LockedDispatchScope {
    LockedDispatchScope() { ++t_LockedDispatchDepth; }
    ~LockedDispatchScope() { --t_LockedDispatchDepth; }
};

// An accepted connection ends with its peer's EOF, which the connecting
// side sends once its own last user has gone; until then that side may still
// call on it (through a proxy that holds no reference here, or one it has
// just connected). Such a connection outlives its last user on this side.
bool EndsWithItsPeer(std::shared_ptr<IConnection> const& connection)
{
    // A requester id of invalidID marks a connection the listener accepted rather than one this
    // side asked for. It must also still be reading: once the peer has ended it, there is nothing
    // left to wait for.
    return connection && connection->GetRequesterID() == id::invalidID && connection->IsReading();
}

bool EnableAddingLoopbackAddress()
{
    // Adding the loopback address stays on unless this variable is set to exactly "0"; any other
    // value, or none at all, keeps it on.
    const char* v = std::getenv("RADARIRO_USE_LOOPBACK_FOR_LOCAL_SOLVE");
    return !(v && AString(v) == "0");
}

} // namespace

InterProcessCommunicationManager* InterProcessCommunicationManager::GetCommunicationManager()
{
    std::lock_guard<std::mutex> g(SingletonLock());
    // The router is built on first call from the process's settings. The gate slots are opened
    // within the same SingletonLock section, so AwaitRecordsOnRouter and SendCommMessageOnRouter
    // can reach the router as soon as any caller holds it.
    if (!m_OnlyCommunicationManager) {
        m_OnlyCommunicationManager = new (std::nothrow) InterProcessCommunicationManager(KestroCOM::Transport::TransportSettings::FromProcess());
        if (!m_OnlyCommunicationManager) {
            VadUvazo(1, "*Error: InterprocessCommunicationManager constructor error: memory alloc failure.\n");
            KES_ASSERT_IMPL("m_OnlyCommunicationManager != NULL");
        }
        // Lock order is SingletonLock and then the gate lock, the same order
        // DestroyCommunicationManager uses.
        std::lock_guard<std::mutex> gate(Gate().lock);
        Gate().router = Gate().sender = m_OnlyCommunicationManager;
    }
    return m_OnlyCommunicationManager;
}

void InterProcessCommunicationManager::DestroyCommunicationManager()
{
    // Detaches the router so a later GetCommunicationManager builds a new one, and closes only the
    // read slot. The send slot stays open until CloseAllConnections closes it after the stops. A
    // second call finds null and does nothing.
    InterProcessCommunicationManager* router;
    {
        std::lock_guard<std::mutex> g(SingletonLock());
        router = m_OnlyCommunicationManager;
        m_OnlyCommunicationManager = nullptr;
        std::lock_guard<std::mutex> gate(Gate().lock);
        Gate().router = nullptr;
    }
    if (router) {
        // Runs outside both locks: the stops may wait on I/O threads that take the router lock.
        router->CloseAllConnections();
        delete router;
    }
}

InterProcessCommunicationManager::~InterProcessCommunicationManager() = default;

void InterProcessCommunicationManager::SetOrphanedHandler(OrphanedHandler handler)
{
    // Applies to errors reported afterwards; ReceivedConnectionError copies the handler before it
    // calls it, so a replacement made during a call does not affect that call.
    std::lock_guard<std::mutex> g(OrphanLock());
    OrphanHandler() = std::move(handler);
}

IConnectionManager* InterProcessCommunicationManager::GetConnectionManager(int transportType)
{
    KestroMutexContext g(g_InterProcessCommunicationManagerLock);
    auto it = m_ConnectionManagersMap.find(transportType);
    // Null until a manager of that transport type has been created by InitializeConnectionManager.
    return it == m_ConnectionManagersMap.end() ? nullptr : it->second;
}

int InterProcessCommunicationManager::GetConnectionUseCount(int connID)
{
    KestroMutexContext g(g_InterProcessCommunicationManagerLock);
    auto it = m_ConnectionUsersMap.find(connID);
    if (it == m_ConnectionUsersMap.end())
        return 0;
    // Sum over all instances using connID: instance 7 with 2 uses and instance 9 with 1 gives 3.
    // An unknown connection gives 0.
    int n = 0;
    for (auto const& u : it->second)
        n += u.second;
    return n;
}

bool InterProcessCommunicationManager::IsConnectionKnown(int connID)
{
    KestroMutexContext g(g_InterProcessCommunicationManagerLock);
    // True while the connection has a route; CloseConnection, ReceivedReadCompletion and
    // ReceivedConnectionEnd remove routes when they stop a connection.
    return m_OpenConnectionsManagerMap.count(connID) != 0;
}

// ---------------------------------------------------------------- users

void InterProcessCommunicationManager::RegisterEventHandler(int instanceID, IConnectionUser* user, KstrEventType)
{
    VadUvazo(3, "*Info: InterProcessCommunication manager RegisterEventHandler called by InstanceID %d\n", instanceID);
    KestroMutexContext g(g_InterProcessCommunicationManagerLock);
    // A second registration for the same id replaces the earlier user without waiting for
    // dispatches still running to it.
    m_IDEventHandlersMap[instanceID] = user;
}

void InterProcessCommunicationManager::UnRegisterEventHandler(int instanceID, KstrEventType)
{
    // Removes the user under the router lock, then waits with that lock released. An id that is
    // not registered is logged and asserted, and nothing else happens.
    VadUvazo(3, "*Info: InterProcessCommunication manager UnRegisterEventHandler called by InstanceID %d\n", instanceID);
    {
        KestroMutexContext g(g_InterProcessCommunicationManagerLock);
        auto iter = m_IDEventHandlersMap.find(instanceID);
        if (iter == m_IDEventHandlersMap.end()) {
            VadUvazo(1, "*Error: InterprocessCommunicationManager UnregisterEventHandler error: Event handler not found for instance %d.\n",
                     instanceID);
            KES_ASSERT_IMPL("iter!= m_IDEventHandlersMap.end()");
            return;
        }
        m_IDEventHandlersMap.erase(iter);
    }
    // No new dispatch can find the user now; the caller destroys it next.
    WaitForDispatchesToEnd(instanceID);
}

// Connection completions and errors reach their user without the router
// lock (a stub's completion handler sends its ready message, and no socket
// write may happen under that lock). The user is found and counted as "in
// dispatch" under the lock; UnRegisterEventHandler, which runs before a proxy
// or stub is destroyed, waits until that count is back to 0. So a user can
// never be deleted while the router still calls it.
bool InterProcessCommunicationManager::DispatchUnlocked(int instanceID, int connID, int code, int& result)
{
    IConnectionUser* user = nullptr;
    {
        // The user is found and its dispatch counted in one locked step, so UnRegisterEventHandler
        // either removes it first (this returns false) or sees the count and waits.
        KestroMutexContext g(g_InterProcessCommunicationManagerLock);
        auto iter = m_IDEventHandlersMap.find(instanceID);
        if (iter == m_IDEventHandlersMap.end())
            return false;
        user = iter->second;
        // m_DispatchLock nests inside the router lock here; no code in this file takes the router
        // lock while holding m_DispatchLock.
        std::lock_guard<std::mutex> d(m_DispatchLock);
        ++m_DispatchesInFlight[instanceID];
    }
    // Recorded per thread, so an UnRegisterEventHandler made from inside this handler does not
    // wait for itself.
    t_UnlockedDispatches.push_back(instanceID);
    struct End {
        InterProcessCommunicationManager* router;
        int id;
        // Runs on normal return and on exception: pops this thread's record, lowers the count,
        // erases the entry at zero and wakes every waiter to check again.
        ~End()
        {
            t_UnlockedDispatches.pop_back();
            std::lock_guard<std::mutex> d(router->m_DispatchLock);
            auto it = router->m_DispatchesInFlight.find(id);
            if (it != router->m_DispatchesInFlight.end() && --it->second <= 0)
                router->m_DispatchesInFlight.erase(it);
            router->m_DispatchEnded.notify_all();
        }
    } end{this, instanceID};
    // A null message means a completion or an error, where code 0 means ready. The handler's
    // result goes out through result; the return value only says whether a user was found.
    result = user->EventHandler(nullptr, connID, code);
    return true;
}

void InterProcessCommunicationManager::WaitForDispatchesToEnd(int instanceID)
{
    // Unregistered from inside its own dispatch (a stub's completion
    // handler re-registers its thread model): the caller is that dispatch,
    // so it must not wait for itself, and the user lives until it returns.
    for (int id : t_UnlockedDispatches)
        if (id == instanceID)
            return;
    // Returns at once when no dispatch to this id is in flight; otherwise it blocks with no time
    // limit, unless the thread holds the router lock (see below).
    std::unique_lock<std::mutex> d(m_DispatchLock);
    if (!m_DispatchesInFlight.count(instanceID))
        return;
    if (t_LockedDispatchDepth > 0) {
        // Inside a handler that runs under the router lock: the other
        // dispatch may need that lock to finish, so waiting could deadlock.
        VadUvazo(1, "*Warning: InterProcessCommunication manager UnRegisterEventHandler for instanceID %d while a handler of it runs on another thread.\n",
                 instanceID);
        return;
    }
    // The predicate is checked again after each notify, so endings for other ids only cause
    // another check.
    m_DispatchEnded.wait(d, [&] { return m_DispatchesInFlight.count(instanceID) == 0; });
}

void InterProcessCommunicationManager::ReportConnectionInUse(int connID, int instanceID)
{
    VadUvazo(4, "*Info: InterProcessCommunication manager ReportConnectionInUse called for ConnID %d by instanceID %d.\n",
             connID, instanceID);
    KestroMutexContext g(g_InterProcessCommunicationManagerLock);
    // Counts are kept per instance on each connection: two reports by instance 5 on connection 3
    // need two CloseConnection(3, 5) calls before 5 no longer counts. The first report also
    // creates the connection's entry.
    auto it = m_ConnectionUsersMap.find(connID);
    if (it == m_ConnectionUsersMap.end()) {
        m_ConnectionUsersMap[connID][instanceID] = 1;
        VadUvazo(4, "*Info: InterProcessCommunication manager ReportConnectionInUse adding a new connection and a new instance id map\n");
        return;
    }
    auto u = it->second.find(instanceID);
    if (u == it->second.end()) {
        it->second[instanceID] = 1;
        VadUvazo(4, "*Info: InterProcessCommunication manager ReportConnectionInUse called by instanceID for first user.\n");
    } else {
        ++u->second;
        VadUvazo(4, "*Info: InterProcessCommunication manager ReportConnectionInUse called by instanceID for %d users.\n",
                 u->second);
    }
}

void InterProcessCommunicationManager::ReportConnectionNotInUse(int connID, int instanceID)
{
    // Same as CloseConnection(connID, instanceID); its result is dropped.
    core::CxLoggingHelper trace(4, "InterProcessCommunicationManager::ReportConnectionNotInUse()");
    VadUvazo(4, "connectionID = %d, connUserID = %d\n", connID, instanceID);
    CloseConnection(connID, instanceID);
}

int InterProcessCommunicationManager::CloseConnection(int connID, int instanceID)
{
    // Drops one use of instanceID on connID. Only when no user is left is the connection stopped:
    // its route is removed under the lock and StopConnection is called after the lock is released.
    // An unknown connection is left alone and gives kTransportOK.
    VadUvazo(3, "*Info: InterProcessCommunication manager CloseConnection called for ConnID %d by instanceID %d.\n",
             connID, instanceID);
    IConnectionManager* manager = nullptr;
    {
        KestroMutexContext g(g_InterProcessCommunicationManagerLock);
        auto connectionusersIter = m_ConnectionUsersMap.find(connID);
        if (connectionusersIter == m_ConnectionUsersMap.end())
            return KestroCOM::Transport::kTransportOK;
        // Entries are erased as soon as they become empty, so an empty one here breaks that rule
        // and is asserted.
        if (connectionusersIter->second.empty()) {
            VadUvazo(1, "*Error: InterprocessCommunicationManager CloseConnection error: connection %d in map has no users.\n",
                     connID);
            KES_ASSERT_IMPL("(connectionusersIter->second).size() > 0");
        }
        auto useriter = connectionusersIter->second.find(instanceID);
        if (useriter == connectionusersIter->second.end()) {
            VadUvazo(1, "*Error: InterprocessCommunicationManager CloseConnection error: user instanceID %d not found.\n",
                     instanceID);
            KES_ASSERT_IMPL("useriter != (connectionusersIter->second).end()");
        } else {
            --useriter->second;
            VadUvazo(3, "*Info: InterProcessCommunication manager CloseConnection, number of users for instanceID remaining are %d.\n",
                     useriter->second);
            if (useriter->second <= 0)
                connectionusersIter->second.erase(useriter);
        }
        // Other instances still use it: the connection stays open and routed.
        if (!connectionusersIter->second.empty())
            return KestroCOM::Transport::kTransportOK;
        // The users entry goes before the route check, so a later ReportConnectionInUse starts a
        // fresh count.
        m_ConnectionUsersMap.erase(connectionusersIter);
        auto connMgriter = m_OpenConnectionsManagerMap.find(connID);
        if (connMgriter != m_OpenConnectionsManagerMap.end() && EndsWithItsPeer(connMgriter->second.connection)) {
            // It stays routable: a record that still comes is delivered and
            // answered, and its user takes the connection back into use. The
            // peer's EOF (or a failure) stops it (ReceivedConnectionEnd).
            VadUvazo(3, "*Info: InterProcessCommunication manager CloseConnection, No users remaining; connection %d stays open until its peer ends it.\n",
                     connID);
            return KestroCOM::Transport::kTransportOK;
        }
        VadUvazo(3, "*Info: InterProcessCommunication manager CloseConnection, No users remaining, so closing the connection %d.\n",
                 connID);
        if (connMgriter == m_OpenConnectionsManagerMap.end()) {
            VadUvazo(1, "*Error: InterprocessCommunicationManager CloseConnection error: No manager for connection %d.\n",
                     connID);
            KES_ASSERT_IMPL("connMgriter!= m_OpenConnectionsManagerMap.end()");
            return KestroCOM::Transport::kTransportOK;
        }
        manager = connMgriter->second.manager;
        // Once the route is gone, SendCommMessage returns kWrongState, AwaitRecords returns
        // kNotAwaitable and ReceivedConnectionShared returns kConnectionEnding for this id.
        m_OpenConnectionsManagerMap.erase(connMgriter);
    }
    // Nothing is stopped for invalidID, but its users entry and route were already removed above.
    if (connID == id::invalidID)
        return KestroCOM::Transport::kTransportOK;
    // The handshake runs without the router lock (the manager hands it to
    // another thread when called on an I/O thread).
    return manager->StopConnection(connID);
}

// ---------------------------------------------------------------- traffic

int InterProcessCommunicationManager::SendCommMessage(CommMessage* message, int connID)
{
    // The route is looked up under the lock and used after the lock is released. An unknown
    // connection is asserted and logged and gives kWrongState.
    IConnectionManager* manager;
    std::shared_ptr<IConnection> connection;
    {
        KestroMutexContext g(g_InterProcessCommunicationManagerLock);
        auto connMgriter = m_OpenConnectionsManagerMap.find(connID);
        if (connMgriter == m_OpenConnectionsManagerMap.end()) {
            KES_ASSERT_IMPL("connMgriter!= m_OpenConnectionsManagerMap.end()");
            VadUvazo(1, "*Error: InterProcessCommunication manager SendCommMessage InstanceID %d writing message on connID %d that doesnt exist.\n",
                     message ? message->senderInstanceID : 0, connID);
            return KestroCOM::Transport::kWrongState;
        }
        manager = connMgriter->second.manager;
        connection = connMgriter->second.connection;
        if (message)
            VadUvazo(6, "*Info: InterProcessCommunication manager SendCommMessage Writing message on connID %d from instanceID %d  to instanceID %d\n",
                     connID, message->senderInstanceID, message->targetInstanceID);
    }
    // The write may block until the peer reads: never under the router lock,
    // or this process's I/O threads could not deliver meanwhile. The
    // reference keeps the connection through the write even if it is
    // stopped meanwhile (the write then fails at once).
    if (connection && message)
        return connection->Write(*message);
    // Used when the route holds no connection object (FindConnection gave none) or when message is
    // null.
    return manager->WriteMessage(connID, message);
}

std::shared_ptr<IConnection> InterProcessCommunicationManager::OpenConnectionOf(int connID)
{
    // Returns a counted reference the caller can use after the lock is released; null when there
    // is no route or the route holds no connection object.
    KestroMutexContext g(g_InterProcessCommunicationManagerLock);
    auto it = m_OpenConnectionsManagerMap.find(connID);
    return it == m_OpenConnectionsManagerMap.end() ? nullptr : it->second.connection;
}

namespace {

// Runs `use` on the process's router (`which` of the gate) while its
// take-down waits for it; `none` when there is none (any more).
template <class Use>
int ThroughGate(InterProcessCommunicationManager* AwaitGate::*which, int none, Use use)
{
    AwaitGate& gate = Gate();
    InterProcessCommunicationManager* router;
    {
        // The thread is counted in before the gate lock is released, so a take-down that clears
        // the slot afterwards still waits for this call; a thread that finds the slot already
        // cleared never enters.
        std::lock_guard<std::mutex> g(gate.lock);
        router = gate.*which;
        if (!router)
            return none;
        ++gate.inside;
    }
    // Runs without the gate lock, so several threads can be inside at once and the take-down can
    // clear the slots meanwhile.
    const int r = use(router);
    std::lock_guard<std::mutex> g(gate.lock);
    // Only the last thread to leave wakes the waiting take-down.
    if (--gate.inside == 0)
        gate.idle.notify_all();
    return r;
}

}  // namespace

int InterProcessCommunicationManager::AwaitRecordsOnRouter(int connID, int wakeFd, int timeoutMs)
{
    // Reads use the router slot, which DestroyCommunicationManager clears first; with no router
    // this gives kNotAwaitable.
    return ThroughGate(&AwaitGate::router, KestroCOM::Transport::kNotAwaitable, [&](InterProcessCommunicationManager* router) {
        return router->AwaitRecords(connID, wakeFd, timeoutMs);
    });
}

int InterProcessCommunicationManager::SendCommMessageOnRouter(CommMessage* message, int connID)
{
    // Writes use the sender slot, which CloseAllConnections clears only after the stops; with no
    // router this gives kWrongState.
    return ThroughGate(&AwaitGate::sender, KestroCOM::Transport::kWrongState, [&](InterProcessCommunicationManager* router) {
        return router->SendCommMessage(message, connID);
    });
}

int InterProcessCommunicationManager::AwaitRecords(int connID, int wakeFd, int timeoutMs)
{
    // Outside the lock: the wait blocks, and what it reads is delivered
    // through this router.
    std::shared_ptr<IConnection> connection = OpenConnectionOf(connID);
    // Also kNotAwaitable when the route holds no connection object.
    return connection ? connection->AwaitRecords(wakeFd, timeoutMs) : KestroCOM::Transport::kNotAwaitable;
}

int InterProcessCommunicationManager::SendCommMessages(CommMessage* messages, size_t count, int connID)
{
    // Written outside the router lock, as SendCommMessage does; without a
    // connection kept with the route each record goes the ordinary way.
    std::shared_ptr<IConnection> connection = OpenConnectionOf(connID);
    // The whole batch goes to one connection's WriteRecords, which may send the records together
    // and stops at the first that fails.
    if (connection && messages)
        return connection->WriteRecords(messages, count);
    return IInterProcessCommunicationManager::SendCommMessages(messages, count, connID);
}

int InterProcessCommunicationManager::DuplicateSocketOfConnection(int connID)
{
    IConnectionManager* manager;
    {
        KestroMutexContext g(g_InterProcessCommunicationManagerLock);
        auto it = m_OpenConnectionsManagerMap.find(connID);
        if (it == m_OpenConnectionsManagerMap.end())
            return kNoSocketDescriptor;
        manager = it->second.manager;
    }
    // -1 for an unknown connection; otherwise the manager's duplicate, which the caller must
    // close.
    return manager->DuplicateSocket(connID);
}

int InterProcessCommunicationManager::ReceivedWriteCompletion(int, int)
{
    // Write completions need no action.
    return KestroCOM::Transport::kTransportOK;
}

int InterProcessCommunicationManager::ReceivedReadCompletion(int code, int connID, CommMessage* message,
                                                             IConnectionManager* manager)
{
    // A failure code is logged and asserted, but the record is still delivered below.
    if (code != KestroCOM::Transport::kTransportOK) {
        VadUvazo(1, "*Error: InterprocessCommunicationManager ReceivedReadCompletion error: Error code = %d.\n", code);
        KES_ASSERT_IMPL("errorCode == KES_OK");
    }
    // The record is owned by the handler it reaches; on every path where no handler takes it, it
    // is freed here. kStopReading tells the manager to stop reading this connection.
    if (!message) {
        VadUvazo(1, "*Error: InterProcessCommunication manager ReceivedReadCompletion got NULL MESSAGE on connID %d \n", connID);
        KES_ASSERT_MSG("Message is Null!! Should not happen. Serious error");
        return KestroCOM::Transport::kWrongState;
    }
    bool stopConnection = false;
    {
        KestroMutexContext g(g_InterProcessCommunicationManagerLock);
        const int target = message->targetInstanceID;
        VadUvazo(5, "*Info: InterProcessCommunication manager ReceivedReadCompletion on connID %d for instanceID %d from instanceId %d. Calling handler \n",
                 connID, target, message->senderInstanceID);
        auto iter = m_IDEventHandlersMap.find(target);
        if (iter == m_IDEventHandlersMap.end()) {
            // Nobody to deliver to. On a connection that others use, the
            // record is dropped and reading goes on for them.
            VadUvazo(1, "*Error: InterProcessCommunication manager ReceivedReadCompletion, NO HANDLER for connID %d, instanceID %d \n",
                     connID, target);
            // With no handler for the target, the record is freed here.
            message->FreePayload();
            delete message;
            // Other instances use this connection, so only this record is lost and reading
            // continues.
            if (m_ConnectionUsersMap.count(connID)) {
                VadUvazo(1, "*Warning: InterProcessCommunication manager dropped a message for instanceID %d on connID %d and goes on reading.\n",
                         target, connID);
                return KestroCOM::Transport::kTransportOK;
            }
            stopConnection = true;
        } else {
            VadUvazo(5, "*Info: InterprocessCommunicationManager ReceivedReadCompletion: Handler found for destination %d. Calling handler.\n",
                     target);
            LockedDispatchScope scope;
            // Runs with the router lock held; the scope marks this for WaitForDispatchesToEnd,
            // which then will not block.
            int r = iter->second->EventHandler(message, connID, code);
            VadUvazo(5, "*Info: InterprocessCommunicationManager ReceivedReadCompletion: Handler for destination %d returned %d.\n",
                     target, r);
            // Any other result, including failures, goes back to the manager unchanged.
            if (r != KestroCOM::Transport::kStopReading)
                return r;
            // Users remain: reading stops, but the connection and its route stay for them.
            if (m_ConnectionUsersMap.count(connID))
                return KestroCOM::Transport::kStopReading;
            stopConnection = true;
        }
        if (stopConnection)
            m_OpenConnectionsManagerMap.erase(connID);
    }
    // With a null manager only the route is removed.
    if (stopConnection && manager)
        manager->StopConnection(connID);  // runs on another thread when called here
    return KestroCOM::Transport::kStopReading;
}

void InterProcessCommunicationManager::SetConnectionEndHook(ConnectionEndHook hook)
{
    KestroMutexContext g(g_InterProcessCommunicationManagerLock);
    // ReceivedConnectionEnd copies the hook under the lock and calls it after the lock is
    // released.
    m_ConnectionEndHook = std::move(hook);
}

int InterProcessCommunicationManager::ReceivedConnectionEnd(int connID, IConnectionManager* manager)
{
    // Stops a connection whose peer is gone, but only when it has no users and still has a route;
    // otherwise it returns kTransportOK and does nothing. The hook runs after the route is gone
    // and before the stop. A null manager is taken from the route.
    ConnectionEndHook hook;
    {
        KestroMutexContext g(g_InterProcessCommunicationManagerLock);
        auto users = m_ConnectionUsersMap.find(connID);
        if (users != m_ConnectionUsersMap.end() && !users->second.empty())
            return KestroCOM::Transport::kTransportOK;  // its users were told and let go of it themselves
        auto it = m_OpenConnectionsManagerMap.find(connID);
        if (it == m_OpenConnectionsManagerMap.end())
            return KestroCOM::Transport::kTransportOK;  // stopped already
        if (!manager)
            manager = it->second.manager;
        m_OpenConnectionsManagerMap.erase(it);
        hook = m_ConnectionEndHook;
    }
    if (hook)
        hook(connID);
    VadUvazo(3, "*Info: InterProcessCommunication manager stopping connection %d: its peer is gone and nobody uses it.\n",
             connID);
    // Handed to another thread when called on an I/O thread.
    return manager ? manager->StopConnection(connID) : 0;
}

int InterProcessCommunicationManager::ReceivedPeerEnd(int connID, IConnectionManager* manager)
{
    bool used = false;
    {
        // The users are checked under the lock and told afterwards by ReceivedConnectionError,
        // which checks each user again before telling it.
        KestroMutexContext g(g_InterProcessCommunicationManagerLock);
        auto users = m_ConnectionUsersMap.find(connID);
        used = users != m_ConnectionUsersMap.end() && !users->second.empty();
    }
    // A user still on the connection would wait for its replies for good:
    // it hears of the end as of a failure, and lets go of the connection.
    if (used)
        ReceivedConnectionError(KestroCOM::Transport::kTransportFailed, connID, false);
    // When the told users have all let go, this finds none and stops the connection. If some
    // remain, it stays until their last CloseConnection, where it no longer counts as reading.
    return ReceivedConnectionEnd(connID, manager);
}

bool InterProcessCommunicationManager::RequesterKnown(int connID, int requesterID)
{
    VadUvazo(3, "*Info: InterProcessCommunication manager ReceivedConnectionCompletion called. Server connection %d to Client listener made for instanceID %d \n",
             connID, requesterID);
    // The caller must hold the router lock, since the handler map is read here without taking it.
    // An unknown requester is logged and asserted, and the caller returns kTransportOK without
    // telling anyone.
    if (m_IDEventHandlersMap.count(requesterID))
        return true;
    VadUvazo(1, "*Error: InterprocessCommunicationManager ReceivedConnectionCompletion error: Event handler for requester %d not found.\n",
             requesterID);
    KES_ASSERT_IMPL("iter != m_IDEventHandlersMap.end()");
    return false;
}

int InterProcessCommunicationManager::TellRequester(int connID, int requesterID, int code)
{
    VadUvazo(3, "*Info: InterProcessCommunication manager ReceivedConnectionCompletion called. Handler called for instanceID %d \n",
             requesterID);
    int r = 0;
    // The requester is told after the router lock is released; one that has already unregistered
    // is only logged, and the result is 0.
    if (!DispatchUnlocked(requesterID, connID, code, r))
        VadUvazo(1, "*Warning: InterProcessCommunication manager ReceivedConnectionCompletion: instanceID %d went before its connection %d completed.\n",
                 requesterID, connID);
    return r;
}

int InterProcessCommunicationManager::ReceivedConnectionCompletion(int code, int connID, int requesterID,
                                                                   IConnectionManager* manager)
{
    {
        KestroMutexContext g(g_InterProcessCommunicationManagerLock);
        // A connection the listener accepted gets a route and no notification, since no instance
        // asked for it.
        if (requesterID == id::invalidID && code == 0) {
            VadUvazo(3, "*Info: InterProcessCommunication manager ReceivedConnectionCompletion called. Listener accepted a new connection %d for instanceID %d \n",
                     connID, requesterID);
            // FindConnection may return null; sends on this route then go through the manager.
            m_OpenConnectionsManagerMap[connID] = OpenConnection{manager, manager ? manager->FindConnection(connID) : nullptr};
            return KestroCOM::Transport::kTransportOK;
        }
        if (!RequesterKnown(connID, requesterID))
            return KestroCOM::Transport::kTransportOK;
        // The route is set only for a known requester, and the requester is told the code
        // afterwards.
        m_OpenConnectionsManagerMap[connID] = OpenConnection{manager, manager ? manager->FindConnection(connID) : nullptr};
    }
    return TellRequester(connID, requesterID, code);
}

int InterProcessCommunicationManager::ReceivedConnectionShared(int connID, int requesterID, IConnectionManager*)
{
    {
        KestroMutexContext g(g_InterProcessCommunicationManagerLock);
        // The route goes, under this lock, when the last user's release
        // decides to stop the connection: from then on it is not shared.
        auto route = m_OpenConnectionsManagerMap.find(connID);
        // A connection that no longer reads counts as ending too, even before its stop removes the
        // route.
        if (route == m_OpenConnectionsManagerMap.end() ||
            (route->second.connection && !route->second.connection->IsReading())) {
            VadUvazo(3, "*Info: InterProcessCommunication manager: connection %d is ending; instanceID %d gets a new one.\n",
                     connID, requesterID);
            return KestroCOM::Transport::kConnectionEnding;
        }
        if (!RequesterKnown(connID, requesterID))
            return KestroCOM::Transport::kTransportOK;
        // Held for the requester until its handler has run: a handler that
        // reports its own use keeps the connection past this hold.
        ++m_ConnectionUsersMap[connID][requesterID];
    }
    const int r = TellRequester(connID, requesterID, KestroCOM::Transport::kTransportOK);
    // Let go without stopping anything: a requester that has not reported
    // its use yet leaves the connection as a new one is, open and unused.
    KestroMutexContext g(g_InterProcessCommunicationManagerLock);
    auto users = m_ConnectionUsersMap.find(connID);
    if (users != m_ConnectionUsersMap.end()) {
        auto hold = users->second.find(requesterID);
        // Only the hold is released; a use the handler reported stays.
        if (hold != users->second.end() && --hold->second <= 0)
            users->second.erase(hold);
        // An empty entry is erased without any stop: the connection stays routed and unused, just
        // as after a fresh completion.
        if (users->second.empty())
            m_ConnectionUsersMap.erase(users);
    }
    return r;
}

int InterProcessCommunicationManager::ReceivedConnectionError(int code, int connID, bool orphanOnError)
{
    VadUvazo(1, "*Warning: InterProcessCommunication manager ReceivedConnectionError called. connection %d reported error %d \n",
             connID, code);
    // With orphanOnError the orphan handler is started on its own detached thread before any user
    // is told; if no thread can be started (std::thread throws), it runs here.
    if (orphanOnError) {
        OrphanedHandler handler;
        {
            std::lock_guard<std::mutex> g(OrphanLock());
            handler = OrphanHandler();
        }
        if (!handler)
            handler = DefaultApplicationOrphaned;
        try {
            std::thread(handler).detach();
        } catch (...) {
            handler();  // no thread to be had: end the process from here
        }
    }
    // One entry per use: instance 4 with a count of 2 is listed twice and is told twice, unless it
    // has no uses left by the second time.
    std::vector<int> users;
    {
        KestroMutexContext g(g_InterProcessCommunicationManagerLock);
        auto it = m_ConnectionUsersMap.find(connID);
        if (it != m_ConnectionUsersMap.end())
            for (auto const& u : it->second)
                for (int i = 0; i < u.second; ++i)
                    users.push_back(u.first);
    }
    for (int instanceID : users) {
        VadUvazo(1, "*Warning: InterProcessCommunication manager ReceivedConnectionError calling handler and reporting error to %d instanceID\n",
                 instanceID);
        {
            KestroMutexContext g(g_InterProcessCommunicationManagerLock);
            // A user told of the error before may have let go of the
            // connection (and gone) meanwhile: nothing to report to it.
            auto it = m_ConnectionUsersMap.find(connID);
            if (it == m_ConnectionUsersMap.end() || !it->second.count(instanceID))
                continue;
        }
        int r = 0;
        // False means the user has unregistered. That is expected if it also let go of the
        // connection; if it is still listed as a user, it is logged and asserted.
        if (!DispatchUnlocked(instanceID, connID, code, r)) {
            KestroMutexContext g(g_InterProcessCommunicationManagerLock);
            auto it = m_ConnectionUsersMap.find(connID);
            if (it == m_ConnectionUsersMap.end() || !it->second.count(instanceID))
                continue;
            VadUvazo(1, "*Error: InterprocessCommunicationManager ReceivedConnectionError error: Event handler not found for connection user %d.\n",
                     instanceID);
            KES_ASSERT_IMPL("iter != m_IDEventHandlersMap.end()");
        }
    }
    return KestroCOM::Transport::kTransportOK;
}

// ---------------------------------------------------------------- start-up

int InterProcessCommunicationManager::InitializeConnectionManager(io::CBlock const& commDetails, int requesterID,
                                                                  bool listen, bool orphanOnError)
{
    // Only TCP is accepted; a block without TransportType reads as 0 and is rejected.
    if (commDetails.GetInt("TransportType", 0) != kTransportTCP)
        return KestroCOM::Transport::kBadTransportType;
    // With a valid CommID the manager is initialised from that id alone; the address list and port
    // are only logged.
    const int commID = commDetails.GetInt("CommID", id::invalidID);
    AString port = commDetails.GetText("ListenPort");
    AString ipaddress = commDetails.GetText("IPAddress");
    if (ipaddress.empty()) {
        VadUvazo(1, "*Error: InterprocessCommunicationManager InitializeConnectionManager error: no IP address in comm block.\n");
        KES_ASSERT_IMPL("!ipaddress.empty()");
    }
    // IPAddress comes first, followed by the IPAddressVector entries in order; only the connecting
    // path uses the whole list.
    std::vector<AString> addresses{ipaddress};
    if (commDetails.ValueKind("IPAddressVector") != io::EValueKind::kNone)
        for (auto const& a : commDetails.GetTextVec("IPAddressVector"))
            addresses.push_back(a);
    if (port.empty())
        port = kZeroString;
    VadUvazo(1, "*Info: InterProcessCommunication manager initializing connection with first IP %s and port %s\n",
             ipaddress.c_str(), port.c_str());

    SocketConnectionManager* socketManager = nullptr;
    bool created = false;
    {
        // One socket manager per router: created on first need, kept in the map and deleted by
        // CloseAllConnections.
        KestroMutexContext g(g_InterProcessCommunicationManagerLock);
        auto it = m_ConnectionManagersMap.find(kTransportTCP);
        if (it != m_ConnectionManagersMap.end()) {
            VadUvazo(5, "*Info: InterProcessCommunication manager found socket connection manager. \n");
            socketManager = static_cast<SocketConnectionManager*>(it->second);
        } else {
            VadUvazo(5, "*Info: InterProcessCommunication manager creating socket connection manager.\n");
            socketManager = new (std::nothrow)
                SocketConnectionManager(KestroCOM::Transport::NextUniqueID(), this, m_Settings);
            if (!socketManager) {
                VadUvazo(1, "*Error: InterprocessCommunicationManager constructor error: memory alloc failure creating socket connection manager.\n");
                KES_ASSERT_IMPL("socktConnMgr != NULL");
                return KestroCOM::Transport::kNoMemory;
            }
            m_ConnectionManagersMap[kTransportTCP] = socketManager;
            created = true;
        }
    }
    // A valid CommID presupposes a manager that already exists, so one just created here is
    // asserted.
    if (commID != id::invalidID && created) {
        VadUvazo(1, "*Warning: InterprocessCommunicationManager InitializeConnectionManager error: commID is valid but a new connection manager is being created.\n");
        KES_ASSERT_MSG("commID is valid but a new connection manager is being created!");
    }
    int r;
    // Three ways to start: from an id, listening on the single IP, or connecting with all
    // addresses.
    if (commID != id::invalidID) {
        r = socketManager->Initialize(commID, requesterID, listen);
    } else if (listen) {
        r = socketManager->Initialize(ipaddress, port, requesterID, true, orphanOnError);
    } else {
        r = socketManager->Initialize(addresses, port, requesterID, false, orphanOnError);
        if (r == KestroCOM::Transport::kTransportOK)
            VadUvazo(1, "*Info: InterProcessCommunication manager initialized connection with IP %s and port %s\n",
                     ipaddress.c_str(), port.c_str());
        else
            VadUvazo(1, "*Info: InterProcessCommunication manager unable to initialize connection with IP %s and port %s\n",
                     ipaddress.c_str(), port.c_str());
    }
    VadUvazo(1, "*Info: InterProcessCommunication manager Initialize done. \n");
    return r;
}

int InterProcessCommunicationManager::Intialize(StartMode mode)
{
    // A server starts nothing here. A client listens using the configured block and reads that
    // block again afterwards: a published IPv4 loopback address gives kListeningOnLoopbackOnly
    // even though listening succeeded.
    if (mode != kStartModeClient)
        return KestroCOM::Transport::kTransportOK;
    io::CBlock block("CommDetails");
    if (KestroCOM::Transport::ConfigGetCommunicationBlock(block, AString()) != 0)
        return KestroCOM::Transport::kNoConfiguration;
    int r = InitializeConnectionManager(block, id::invalidID, true, false);
    if (r != KestroCOM::Transport::kTransportOK)
        return r;
    io::CBlock published("CommDetails");
    // If the second read fails or is not TCP, the result stays kTransportOK.
    if (KestroCOM::Transport::ConfigGetCommunicationBlock(published, AString()) == 0 &&
        published.GetInt("TransportType", 0) == kTransportTCP &&
        KstrIsIpv4LoopbackAddress(published.GetText("IPAddress")))
        return KestroCOM::Transport::kListeningOnLoopbackOnly;
    return KestroCOM::Transport::kTransportOK;
}

int InterProcessCommunicationManager::StartCommunicationAndGetParams(io::CBlock& params, AString const& machine, int)
{
    VadUvazo(5, "*Info: InterProcessCommunication manager StartCommunicationAndGetParams called. \n");
    io::CBlock block("CommDetails");
    if (KestroCOM::Transport::ConfigGetCommunicationBlock(block, machine) != 0)
        return KestroCOM::Transport::kNoCommBlock;
    // Listens, then adds to params the block that describes the listener. The initialisation
    // result is returned, but the block is added even when it failed.
    int r = InitializeConnectionManager(block, id::invalidID, true, false);
    // Without a port in the block as first read, it is read again after listening, and that fresh
    // copy replaces it when the read succeeds.
    if (block.GetText("ListenPort").empty()) {
        io::CBlock again("CommDetails");
        if (KestroCOM::Transport::ConfigGetCommunicationBlock(again, machine) == 0)
            block = again;
    }
    block.SetName("CommDetails");
    params.AddBlock(block);
    return r;
}

bool InterProcessCommunicationManager::AddLoopbackAddressForLocalHost(io::CBlock const& in, io::CBlock& out)
{
    VadUvazo(2, "INFO: AddLoopbackAddressForLocalHost called.\n");
    out = in;
    if (KestroCOM::Transport::Environment().IsService() || !EnableAddingLoopbackAddress())
        return false;
    std::vector<AString> list;
    const AString ip = in.GetText("IPAddress");
    if (!ip.empty())
        list.push_back(ip);
    if (in.ValueKind("IPAddressVector") != io::EValueKind::kNone)
        for (auto const& a : in.GetTextVec("IPAddressVector"))
            list.push_back(a);
    bool anyLocal = false;
    for (auto const& a : list)
        if (IpAddressIsLocalHost(a)) {
            anyLocal = true;
            break;
        }
    if (!anyLocal)
        return false;
    out.EraseAll("IPAddress");
    out.EraseAll("IPAddressVector");
    // The loopback text is dropped from the rest so that it is not listed twice.
    std::vector<AString> rest;
    for (auto const& a : list)
        if (a != KestroCOM::kLoopbackAddress)
            rest.push_back(a);
    out.AddText("IPAddress", KestroCOM::kLoopbackAddress);
    if (!rest.empty())
        out.AddTextVec("IPAddressVector", rest);
    return true;
}

int InterProcessCommunicationManager::StartCommunicationGivenParams(io::CBlock const& params, int requesterID,
                                                                   bool orphanOnError)
{
    VadUvazo(5, "*Info: InterProcessCommunication manager StartCommunicationGivenParams called. \n");
    // Takes the CommDetails block out of params, puts loopback first where the addresses are
    // local, and connects without listening. Whether a rewrite took place does not matter:
    // rewritten holds a copy either way.
    io::CBlock details("CommDetails");
    params >> details;
    io::CBlock rewritten;
    AddLoopbackAddressForLocalHost(details, rewritten);
    return InitializeConnectionManager(rewritten, requesterID, false, orphanOnError);
}

int InterProcessCommunicationManager::CloseAllConnections()
{
    // Order matters: stop every connection with the router lock released, close the send slot,
    // wait up to kAwaitDrainMs for threads in the gate, then delete the managers and clear the
    // maps. Handlers or users still registered are asserted and then dropped.
    VadUvazo(3, "*Info: InterProcessCommunication manager CloseAllConnections called. \n");
    std::vector<IConnectionManager*> managers;
    {
        KestroMutexContext g(g_InterProcessCommunicationManagerLock);
        if (!m_IDEventHandlersMap.empty()) {
            VadUvazo(1, "*Error: InterprocessCommunicationManager CloseAllConnections error: found %d callback handlers registered.\n",
                     static_cast<int>(m_IDEventHandlersMap.size()));
            KES_ASSERT_IMPL("m_IDEventHandlersMap.size() == 0");
        }
        VadUvazo(1, "*Info: InterProcessCommunication manager found %d open ConnectionManagers. \n",
                 static_cast<int>(m_ConnectionManagersMap.size()));
        for (auto const& m : m_ConnectionManagersMap)
            managers.push_back(m.second);
    }
    // The handshakes run without the router lock: the I/O threads may need
    // it to finish delivering what they read before the EOF.
    for (IConnectionManager* m : managers)
        m->StopAllConnections();
    {
        // A thread reading or writing a connection through the gate reports
        // to its manager: the stops above shut every socket, so it leaves
        // soon.
        AwaitGate& gate = Gate();
        std::unique_lock<std::mutex> g(gate.lock);
        if (gate.sender == this)
            gate.sender = nullptr;  // only the take-down closes all connections
        // On timeout this only logs a warning, and the take-down continues.
        if (!gate.idle.wait_for(g, std::chrono::milliseconds(kAwaitDrainMs), [&] { return gate.inside == 0; }))
            VadUvazo(1, "*Warning: InterProcessCommunication manager CloseAllConnections: %d threads still read or write a connection.\n",
                     gate.inside);
    }
    // Managers are deleted only after the wait, so threads that left the gate within the limit are
    // done with them.
    for (IConnectionManager* m : managers) {
        m->DeleteAllConnections();
        delete m;
    }
    KestroMutexContext g(g_InterProcessCommunicationManagerLock);
    m_ConnectionManagersMap.clear();
    // Routes, handlers and use counts are all cleared, so a router built later starts empty.
    m_OpenConnectionsManagerMap.clear();
    m_IDEventHandlersMap.clear();
    if (!m_ConnectionUsersMap.empty()) {
        VadUvazo(1, "*Error: InterprocessCommunicationManager CloseAllConnections error: found %d connections in use.\n",
                 static_cast<int>(m_ConnectionUsersMap.size()));
        KES_ASSERT_IMPL("m_ConnectionUsersMap.size() == 0");
    }
    m_ConnectionUsersMap.clear();
    return KestroCOM::Transport::kTransportOK;
}
