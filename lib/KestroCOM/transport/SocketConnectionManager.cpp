/*
 * Manages the connections and connection creators (listeners and connectors) of the TCP transport,
 * each kept in a map with its own lock; creators are also marked retired when they must no longer
 * be offered to new requesters. Initialize either reuses an offered listener, shares an offered
 * connector's connection through the router, or builds a new creator that enters the creator map
 * only once its Initialize and Run succeed. StartConnection puts each connection into the map and
 * tells the router. Stops take a connection out of the map first, so whichever thread removes it
 * also stops it. Stops asked for on a transport I/O thread are handed to detached helpers counted
 * in m_PendingStops, which the destructor, StopAllConnections and DeleteAllConnections wait on
 * before touching what the helpers use.
 */
#include "SocketConnectionManager.h"

#include <condition_variable>
#include <new>
#include <system_error>
#include <thread>
#include <vector>

#include "ASIOSocketConnector.h"
#include "ASIOSocketListener.h"
#include "IInterProcessCommunicationManager.h"
#include "TransportEnvironment.h"
#include "cxcore/OS.h"
#include "TransportSupport.h"
#include "cxcore/Assert.h"
#include "cxcore/Log.h"

using namespace KestroCOM::Transport;

// ---------------------------------------------------------------- maps

void ConnectionMap::AddConnection(Ptr conn)
{
    // A null connection is rejected and nothing is stored.
    if (!KES_ASSERT(conn))
        return;
    KestroMutexContext g(m_Lock);
    const int id = conn->GetID();
    // A duplicate id is reported, but the new connection still replaces the old one, and the map's
    // reference to the old one is dropped.
    if (m_Map.count(id))
        VadUvazo(1, "*Error: ConnectionMap AddConnection overwriting connID %d \n", id);
    m_Map[id] = std::move(conn);
}

ConnectionMap::Ptr ConnectionMap::GetConnection(int id) const
{
    KestroMutexContext g(m_Lock);
    auto it = m_Map.find(id);
    return it == m_Map.end() ? nullptr : it->second;
}

ConnectionMap::Ptr ConnectionMap::RemoveConnection(int id)
{
    KestroMutexContext g(m_Lock);
    auto it = m_Map.find(id);
    if (it == m_Map.end())
        return nullptr;
    // Moving the entry out hands the map's reference to the caller. The returned pointer outlives
    // the guard, so the connection's teardown never runs under m_Lock.
    Ptr c = std::move(it->second);
    m_Map.erase(it);
    return c;
}

ConnectionMap::Ptr ConnectionMap::RemoveFirstConnection()
{
    KestroMutexContext g(m_Lock);
    if (m_Map.empty())
        return nullptr;
    // std::map order makes this the lowest id; DeleteAllConnections calls it until null to empty
    // the map.
    Ptr c = std::move(m_Map.begin()->second);
    m_Map.erase(m_Map.begin());
    return c;
}

void ConnectionMap::GetIDs(std::vector<int>& ids) const
{
    KestroMutexContext g(m_Lock);
    // The ids are only a snapshot: other threads may remove entries afterwards, so callers look
    // each id up again.
    ids.clear();
    for (auto const& e : m_Map)
        ids.push_back(e.first);
}

int ConnectionMap::GetSize() const
{
    KestroMutexContext g(m_Lock);
    return static_cast<int>(m_Map.size());
}

void ConnectionCreatorMap::AddConnectionCreator(IConnectionCreator* creator)
{
    if (!KES_ASSERT(creator))
        return;
    KestroMutexContext g(m_Lock);
    const int id = creator->GetID();
    // The old pointer is overwritten, not deleted, and can no longer be reached through the map.
    if (m_Map.count(id))
        VadUvazo(1, "*Error: ConnectionCreatorMap AddConnectionCreator overwriting creator ID %d \n", id);
    m_Map[id] = creator;
}

IConnectionCreator* ConnectionCreatorMap::GetConnectionCreator(int id) const
{
    KestroMutexContext g(m_Lock);
    auto it = m_Map.find(id);
    return it == m_Map.end() ? nullptr : it->second;
}

IConnectionCreator* ConnectionCreatorMap::RemoveConnectionCreator(int id)
{
    KestroMutexContext g(m_Lock);
    auto it = m_Map.find(id);
    if (it == m_Map.end())
        return nullptr;
    IConnectionCreator* c = it->second;
    m_Map.erase(it);
    // The retired mark goes with the entry, so m_Retired only ever holds ids that are still in
    // m_Map.
    m_Retired.erase(id);
    return c;
}

void ConnectionCreatorMap::Retire(int id)
{
    KestroMutexContext g(m_Lock);
    // Ids not in the map are ignored, which keeps m_Retired a subset of the map's keys.
    if (m_Map.count(id))
        m_Retired.insert(id);
}

IConnectionCreator* ConnectionCreatorMap::RemoveFirstConnectionCreator()
{
    KestroMutexContext g(m_Lock);
    if (m_Map.empty())
        return nullptr;
    IConnectionCreator* c = m_Map.begin()->second;
    // Clears the retired mark here as well, for the same invariant.
    m_Retired.erase(m_Map.begin()->first);
    m_Map.erase(m_Map.begin());
    return c;
}

void ConnectionCreatorMap::GetIDs(std::vector<int>& ids) const
{
    KestroMutexContext g(m_Lock);
    ids.clear();
    for (auto const& e : m_Map)
        ids.push_back(e.first);
}

int ConnectionCreatorMap::GetSize() const
{
    KestroMutexContext g(m_Lock);
    return static_cast<int>(m_Map.size());
}

IConnectionCreator* ConnectionCreatorMap::DoesConnectionExist(AString const& ipAddress, AString const& port) const
{
    KestroMutexContext g(m_Lock);
    // The first offered match in id order returns at once, so this is the lowest matching id.
    for (auto const& e : m_Map)
        if (Offered(e.first) && e.second->DoesConnectionExist(ipAddress, port))
            return e.second;
    return nullptr;
}

IConnectionCreator* ConnectionCreatorMap::DoesConnectionExist(std::vector<AString> const& ipAddresses,
                                                              AString const& port) const
{
    KestroMutexContext g(m_Lock);
    IConnectionCreator* found = nullptr;
    // The break leaves only the address loop, and a later matching creator overwrites found. For
    // example, if creators 3 and 7 both serve address A, the result is 7.
    for (auto const& e : m_Map)
        for (auto const& a : ipAddresses)
            if (Offered(e.first) && e.second->DoesConnectionExist(a, port)) {
                found = e.second;
                break;
            }
    return found;
}

IConnectionCreator* ConnectionCreatorMap::DoesConnectionExist(std::vector<AString> const& ipAddresses,
                                                              AString const& port, bool listeners) const
{
    KestroMutexContext g(m_Lock);
    // Find expects m_Lock to be held; only this method and FindOfferedConnector call it, and both
    // take the lock.
    return Find(ipAddresses, port, listeners);
}

bool ConnectionCreatorMap::FindOfferedConnector(std::vector<AString> const& ipAddresses, AString const& port,
                                                int& creatorID, int& connID) const
{
    KestroMutexContext g(m_Lock);
    // Both ids are read while the lock is held, so the creator cannot leave the map between being
    // found and being read. After this returns, callers use only the ids.
    IConnectionCreator* c = Find(ipAddresses, port, false);
    if (!c)
        return false;
    creatorID = c->GetID();
    connID = c->GetConnectionID();
    return true;
}

IConnectionCreator* ConnectionCreatorMap::Find(std::vector<AString> const& ipAddresses, AString const& port,
                                               bool listeners) const
{
    IConnectionCreator* found = nullptr;
    for (auto const& e : m_Map) {
        // A creator whose connection id is invalid counts as a listener. For example, with
        // listeners false and an invalid id, true != false holds and the creator is skipped.
        // Retired creators are always skipped.
        if ((e.second->GetConnectionID() == id::invalidID) != listeners || !Offered(e.first))
            continue;
        for (auto const& a : ipAddresses)
            if (e.second->DoesConnectionExist(a, port)) {
                found = e.second;
                break;
            }
    }
    return found;
}

namespace {
// Set on the helper threads that run stops handed over from an I/O thread.
thread_local bool tl_InStopThread = false;
}  // namespace

// ---------------------------------------------------------------- manager

SocketConnectionManager::SocketConnectionManager(int id, IInterProcessCommunicationManager* router,
                                                 Settings const& settings)
    : m_ID(id), m_pCommunicationManager(router), m_Settings(settings)
{
}

SocketConnectionManager::~SocketConnectionManager()
{
    // Helper stop threads call back into this manager, so they must finish before its members are
    // destroyed. Entries still in the maps are reported and asserted here, not freed.
    WaitForPendingStops();
    if (m_Connections.GetSize() != 0) {
        VadUvazo(1, "*Warning: SocketConnectionManager dtor error: Connection map not empty; size = %d.\n",
                 m_Connections.GetSize());
        KES_ASSERT_IMPL("m_Connections.GetSize() == 0");
    }
    if (m_CreatorMap.GetSize() != 0) {
        VadUvazo(1, "*Warning: SocketConnectionManager dtor error: Creator map not empty; size = %d.\n",
                 m_CreatorMap.GetSize());
        KES_ASSERT_IMPL("m_CreatorMap.GetSize() == 0");
    }
}

int SocketConnectionManager::Initialize(std::vector<AString> const& ipAddresses, AString const& port, int requesterID,
                                        bool listen, bool orphanOnError)
{
    // An empty address list gives an empty first address, which is used for the log and as the
    // listener's bind address.
    const AString first = ipAddresses.empty() ? AString() : ipAddresses.front();
    VadUvazo(1, "*Info: SocketConnectionManager Initialize called with address %s, port %s by InstanceID %d\n",
             first.c_str(), port.c_str(), requesterID);
    if (listen) {
        // An offered listener already serving these addresses and port satisfies the request, so
        // no second listener is made.
        if (m_CreatorMap.DoesConnectionExist(ipAddresses, port, true))
            return kTransportOK;
        VadUvazo(1, "*Info: SocketConnectionManager Initialize creating listener for InstanceID %d\n", requesterID);
        AString address = first;
        for (int attempt = 0; attempt < 2; ++attempt) {
            const int id = KestroCOM::Transport::NextUniqueID();
            // nothrow new turns an allocation failure into kNoMemory instead of an exception.
            ASIOSocketListener* listener = new (std::nothrow) ASIOSocketListener(id, this, address, port, m_Settings);
            if (!listener) {
                VadUvazo(1, "*Error: SocketConnectionManager Initialize error: memory alloc failure creating socket listener.\n");
                KES_ASSERT_IMPL("sockListener !=NULL");
                return kNoMemory;
            }
            int r = InitializeCreator(listener, id::invalidID, orphanOnError);
            if (r == 0) {
                if (attempt == 1)
                    VadUvazo(1, "*Info: SocketConnectionManager Initialize created listener using loopback address.\n");
                return kTransportOK;
            }
            // A listener that failed never entered the creator map, because InitializeCreator adds
            // a creator only on success, so it is deleted here.
            delete listener;
            if (attempt == 1 || KstrIsIpv4LoopbackAddress(address))
                return r;
            address.clear();  // binds the loopback address
        }
        return kTransportFailed;
    }
    int creatorID = id::invalidID, connID = id::invalidID;
    // Each pass asks the router to share an offered connector's connection with the requester. On
    // kConnectionEnding that connector is retired, so the next search skips it. The loop therefore
    // ends once no offered connector remains.
    while (m_CreatorMap.FindOfferedConnector(ipAddresses, port, creatorID, connID)) {
        VadUvazo(6, "*Info: SocketConnectionManager Initialize. connection already exists. reporting connection complete for InstanceID %d\n",
                 requesterID);
        // Without a router, sharing counts as success (0) and is returned.
        const int r = m_pCommunicationManager
                          ? m_pCommunicationManager->ReceivedConnectionShared(connID, requesterID, this)
                          : 0;
        if (r != kConnectionEnding)
            return r;
        // Its last user let go of it meanwhile: the requester gets a
        // connection of its own, never one that is being stopped.
        m_CreatorMap.Retire(creatorID);
    }
    VadUvazo(1, "*Info: SocketConnectionManager Initialize creating connector for InstanceID %d\n", requesterID);
    const int id = KestroCOM::Transport::NextUniqueID();
    // A connector gets every address, while a listener binds only the first.
    ASIOSocketConnector* connector = new (std::nothrow) ASIOSocketConnector(id, this, ipAddresses, port, m_Settings);
    if (!connector) {
        VadUvazo(1, "*Error: SocketConnectionManager Initialize error: memory alloc failure creating socket connector.\n");
        KES_ASSERT_IMPL("sockConnector !=NULL");
        return kNoMemory;
    }
    // A listener is initialized with id::invalidID and a connector with the caller's id.
    // Elsewhere, an invalid requester id on a connection marks it as an accepted one.
    int r = InitializeCreator(connector, requesterID, orphanOnError);
    if (r != 0) {
        // A connector whose Run failed has started and reported its
        // connection already: take that down as StopConnection would.
        if (std::shared_ptr<IConnection> conn = connector->GetConnection()) {
            // The connection is removed and stopped only if the map still holds this very
            // connection, so one already taken out by someone else is not stopped twice.
            if (m_Connections.GetConnection(conn->GetID()) == conn) {
                m_Connections.RemoveConnection(conn->GetID());
                conn->Stop();
            }
        }
        // The connector never entered the creator map, so deleting it leaves no entry pointing at
        // it.
        delete connector;
        return r;
    }
    return kTransportOK;
}

int SocketConnectionManager::Initialize(AString const& ipAddress, AString const& port, int requesterID, bool listen,
                                        bool orphanOnError)
{
    return Initialize(std::vector<AString>{ipAddress}, port, requesterID, listen, orphanOnError);
}

int SocketConnectionManager::Initialize(int connID, int requesterID, bool listen)
{
    VadUvazo(6, "*Info: SocketConnectionManager Initialize called with connID %d for InstanceID %d\n", connID, requesterID);
    if (listen) {
        VadUvazo(1, "*Info: SocketConnectionManager Initialize called in Listener mode with connID %d for InstanceID %d\n",
                 connID, requesterID);
        KES_ASSERT_MSG("Nothing to do here");
        return kTransportOK;
    }
    // An unknown id gives kWrongState, and so does a connection that is ending. Unlike the address
    // form, there is no fallback to a new connector here.
    if (!m_Connections.GetConnection(connID))
        return kWrongState;
    VadUvazo(6, "*Info: SocketConnectionManager Initialize called in connector mode with connID %d for InstanceID %d\n",
             connID, requesterID);
    const int r =
        m_pCommunicationManager ? m_pCommunicationManager->ReceivedConnectionShared(connID, requesterID, this) : 0;
    return r == kConnectionEnding ? kWrongState : r;
}

int SocketConnectionManager::InitializeCreator(IConnectionCreator* creator, int requesterID, bool orphanOnError)
{
    VadUvazo(2, "*Info: SocketConnectionManager InitializeCreator called by InstanceID %d\n", requesterID);
    // Initialize, then Run. If either fails, the creator stays with the caller, which deletes it.
    int r = creator->Initialize(requesterID, orphanOnError);
    if (r != 0)
        return r;
    r = creator->Run();
    if (r == 0)
        m_CreatorMap.AddConnectionCreator(creator);
    return r;
}

int SocketConnectionManager::StartConnection(std::shared_ptr<IConnection> conn, int code)
{
    VadUvazo(3, "*Info: SocketConnectionManager StartConnection for connID %d with error code %d\n",
             conn ? conn->GetID() : id::invalidID, code);
    // A null connection reaches neither the map nor the router.
    if (!conn)
        return kNoMemory;
    // Only a successful code starts the connection. A failing code is passed on unchanged, but the
    // connection still enters the map so that it can be stopped by id.
    if (code == kTransportOK)
        code = conn->Start();
    // Both ids are read before the move, because conn is empty afterwards.
    const int connID = conn->GetID(), requesterID = conn->GetRequesterID();
    m_Connections.AddConnection(std::move(conn));
    return m_pCommunicationManager
               ? m_pCommunicationManager->ReceivedConnectionCompletion(code, connID, requesterID, this)
               : code;
}

void SocketConnectionManager::StopAndRelease(std::shared_ptr<IConnection> conn)
{
    // The creator and requester ids are read before the reset, while conn is still held.
    conn->Stop();
    IConnectionCreator* creator = conn->GetConnectionCreator();
    const int creatorID = creator ? creator->GetID() : id::invalidID;
    const int requesterID = conn->GetRequesterID();
    conn.reset();  // writes still under way hold their own references
    // Only a connecting-side connection deletes its connector, and it is removed from the map
    // first so that no lookup finds a deleted creator. For example, requester 5 with creator 12
    // deletes creator 12, while an invalid requester leaves the listener alone.
    if (requesterID != id::invalidID && creatorID != id::invalidID) {
        if (IConnectionCreator* c = m_CreatorMap.RemoveConnectionCreator(creatorID))
            delete c;  // joins the connector's I/O thread
    }
}

int SocketConnectionManager::StopConnection(int connID)
{
    VadUvazo(3, "*Info: SocketConnectionManager StopConnection for connID %d \n", connID);
    // A hand-off is counted before the connection leaves the map: a
    // shut-down that no longer finds it there waits for this stop instead.
    const bool handOff = OnTransportIOThread();
    if (handOff) {
        std::lock_guard<std::mutex> g(m_StopThreadsLock);
        ++m_PendingStops;
    }
    // Whoever removes the connection stops it, so a second StopConnection for the same id finds
    // nothing.
    std::shared_ptr<IConnection> conn = m_Connections.RemoveConnection(connID);
    if (!conn) {
        if (handOff)
            EndPendingStop();
        // During shut-down a missing connection is expected, because StopAllConnections took it.
        // The count taken above is returned first.
        if (m_StoppingAll) {
            VadUvazo(3, "*Info: SocketConnectionManager StopConnection: connID %d was stopped by the shut-down\n", connID);
            return kTransportOK;
        }
        VadUvazo(1, "*Warning: SocketConnectionManager StopConnection couldn't find connID %d \n", connID);
        KES_ASSERT_MSG("Connection not in the map.");
        return kTransportOK;
    }
    // Its connector is offered to no new requester from now on.
    RetireConnectorOf(conn.get());
    if (handOff) {
        try {
            // The lambda holds its own copy of conn. EndPendingStop comes after StopAndRelease, so
            // waiters see the count drop only once the connector has been deleted.
            std::thread([this, conn]() mutable {
                tl_InStopThread = true;
                StopAndRelease(std::move(conn));
                EndPendingStop();
            }).detach();
        } catch (std::exception const& e) {
            EndPendingStop();
            // No thread to hand it to: leave it to the shut-down.
            VadUvazo(1, "*Error: SocketConnectionManager StopConnection could not hand connID %d to a thread: %s\n",
                     connID, e.what());
            m_Connections.AddConnection(conn);
        }
        return kTransportOK;
    }
    StopAndRelease(std::move(conn));
    return kTransportOK;
}

void SocketConnectionManager::EndPendingStop()
{
    std::lock_guard<std::mutex> g(m_StopThreadsLock);
    // notify_all, because several waiters with different thresholds may be blocked at once.
    --m_PendingStops;
    m_StopThreadsDone.notify_all();
}

void SocketConnectionManager::WaitForPendingStops()
{
    // A helper that gets here waits for the others, not for itself.
    const int own = tl_InStopThread ? 1 : 0;
    std::unique_lock<std::mutex> g(m_StopThreadsLock);
    // The predicate is re-checked on every wake. For example, with three stops pending, a helper
    // returns once the other two have ended (count 1), and any other thread returns only at 0.
    m_StopThreadsDone.wait(g, [&] { return m_PendingStops <= own; });
}

int SocketConnectionManager::StopAllConnections()
{
    // This is set before waiting, so a StopConnection that no longer finds its connection returns
    // quietly.
    m_StoppingAll = true;
    WaitForPendingStops();
    std::vector<int> ids;
    m_Connections.GetIDs(ids);
    // Connecting sides first: their EOF is what the accepting sides of this
    // same process may be waiting for. Each leaves the map before its stop,
    // as in StopConnection: whichever takes it out stops it, so an I/O
    // thread that ends it meanwhile does not stop it a second time.
    std::vector<std::shared_ptr<IConnection>> accepted;
    // An id that a concurrent stop has already removed returns null and is skipped.
    for (int id : ids)
        if (std::shared_ptr<IConnection> c = m_Connections.RemoveConnection(id)) {
            if (c->GetRequesterID() != id::invalidID)
                c->Stop();
            else
                accepted.push_back(std::move(c));
        }
    // Each accepting side may wait out its peer's EOF (up to the EOF wait):
    // side by side, a shut-down waits that long once, not once per peer. Not
    // from an I/O thread, which no stop may wait for (it reads the EOFs).
    const bool sideBySide = accepted.size() > 1 && !KestroCOM::Transport::OnTransportIOThread();
    std::vector<std::thread> stops;
    for (auto& c : accepted) {
        if (!sideBySide) {
            c->Stop();
            continue;
        }
        try {
            // Each thread captures its own reference to the connection.
            stops.emplace_back([c] { c->Stop(); });
        } catch (const std::system_error&) {
            c->Stop();  // no thread to spare: in turn
        }
    }
    // Every stop is joined before the creators are closed.
    for (auto& t : stops)
        t.join();
    // The stops that I/O threads took out of the map first.
    WaitForPendingStops();
    // The creators are only closed here. They stay in the map until DeleteAllConnections deletes
    // them.
    m_CreatorMap.GetIDs(ids);
    for (int id : ids)
        if (IConnectionCreator* c = m_CreatorMap.GetConnectionCreator(id))
            c->Close();
    return kTransportOK;
}

int SocketConnectionManager::DeleteAllConnections()
{
    // The wait ensures that no helper is still using a creator this method is about to delete.
    WaitForPendingStops();
    // The connections go with their last references; their creators' I/O
    // contexts live on in them as long as that.
    while (m_Connections.RemoveFirstConnection()) {
    }
    // Each creator is deleted after the map's lock is released, and its retired mark goes with it.
    while (IConnectionCreator* c = m_CreatorMap.RemoveFirstConnectionCreator())
        delete c;
    return kTransportOK;
}

int SocketConnectionManager::WriteMessage(int connID, CommMessage* message)
{
    // A null message or an unknown id gives kWrongState.
    if (!message)
        return kWrongState;
    // The reference keeps the connection alive through the write, even when
    // another thread stops it meanwhile (the write then fails at once).
    std::shared_ptr<IConnection> conn = m_Connections.GetConnection(connID);
    return conn ? conn->Write(*message) : kWrongState;
}

int SocketConnectionManager::DuplicateSocket(int connID)
{
    std::shared_ptr<IConnection> conn = m_Connections.GetConnection(connID);
    // An unknown id gives kNoSocketDescriptor.
    return conn ? conn->DuplicateSocket() : kNoSocketDescriptor;
}

void SocketConnectionManager::ReportError(int kind, int code, IConnection* conn, bool orphanOnError)
{
    if (!conn)
        return;
    VadUvazo(1, "*Warning: SocketConnectionManager ReportError, Type %d, code %d on connection %d \n", kind, code,
             conn->GetID());
    // The connector is retired before the router is told, so no new requester is handed it while
    // the error is being handled.
    RetireConnectorOf(conn);
    if (!m_pCommunicationManager)
        return;
    m_pCommunicationManager->ReceivedConnectionError(code, conn->GetID(), orphanOnError);
    // Its users have been told; an accepted connection nobody uses is closed
    // now (a connector's belongs to its requester).
    if (conn->GetRequesterID() == id::invalidID)
        m_pCommunicationManager->ReceivedConnectionEnd(conn->GetID(), this);
}

void SocketConnectionManager::RetireConnectorOf(IConnection* conn)
{
    // A listener's accepted connections end without retiring the listener.
    if (conn->GetRequesterID() == id::invalidID)
        return;
    // A connection without a creator retires nothing.
    if (IConnectionCreator* creator = conn->GetConnectionCreator())
        m_CreatorMap.Retire(creator->GetID());
}

void SocketConnectionManager::ReportPeerEnded(IConnection* conn)
{
    if (conn)
        RetireConnectorOf(conn);
    // For a null connection, nothing is reported.
    if (conn && m_pCommunicationManager)
        m_pCommunicationManager->ReceivedPeerEnd(conn->GetID(), this);
}

int SocketConnectionManager::ReportReadCompletion(int code, IConnection* conn, CommMessage* message)
{
    // Without a router nothing takes the message, so its payload and the message itself are freed
    // here.
    if (!m_pCommunicationManager) {
        if (message) {
            message->FreePayload();
            delete message;
        }
        return kTransportOK;
    }
    // A null connection is reported with id::invalidID.
    return m_pCommunicationManager->ReceivedReadCompletion(code, conn ? conn->GetID() : id::invalidID, message, this);
}

// Creator errors are accepted and ignored.
void SocketConnectionManager::ReportCreatorError(int, int, IConnectionCreator*, int)
{
}
