#pragma once
// Owns the connections and connection creators of the TCP transport and is
// their only link to the router.
#include <atomic>
#include <condition_variable>
#include <map>
#include <set>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "ASIOSocketConnection.h"
#include "IConnection.h"
#include "KestroCOMExport.h"
#include "TransportSettings.h"
#include "cxcore/Sync.h"

class IInterProcessCommunicationManager;

// The manager's references to its connections. A connection leaves the map
// when it is stopped; whoever still holds a reference (a write in progress,
// a read completion) keeps it alive until done.
class KESTROCOM_API ConnectionMap {
public:
    typedef std::shared_ptr<IConnection> Ptr;
    void AddConnection(Ptr conn);
    Ptr GetConnection(int id) const;
    Ptr RemoveConnection(int id);
    Ptr RemoveFirstConnection();
    void GetIDs(std::vector<int>& ids) const;
    int GetSize() const;

private:
    std::map<int, Ptr> m_Map;
    mutable KestroMutex m_Lock;
};

class KESTROCOM_API ConnectionCreatorMap {
public:
    void AddConnectionCreator(IConnectionCreator* creator);
    IConnectionCreator* GetConnectionCreator(int id) const;
    IConnectionCreator* RemoveConnectionCreator(int id);
    IConnectionCreator* RemoveFirstConnectionCreator();
    void GetIDs(std::vector<int>& ids) const;
    int GetSize() const;
    // Lowest id whose creator serves that address and port.
    IConnectionCreator* DoesConnectionExist(AString const& ipAddress, AString const& port) const;
    // Highest id among the creators that serve any of the addresses.
    IConnectionCreator* DoesConnectionExist(std::vector<AString> const& ipAddresses, AString const& port) const;
    // The same among listeners only (`listeners` true) or connectors only: a
    // connect request must not be answered with a listener, nor a listen
    // request with a connector.
    IConnectionCreator* DoesConnectionExist(std::vector<AString> const& ipAddresses, AString const& port,
                                            bool listeners) const;
    // The ids of the connector offered for those addresses and of its
    // connection, read under the map's lock (the connector may be deleted
    // as soon as it is let go); false when there is none.
    bool FindOfferedConnector(std::vector<AString> const& ipAddresses, AString const& port, int& creatorID,
                              int& connID) const;
    // A connector whose connection failed stays until its last user leaves,
    // but is never again offered for a new connection to its address.
    void Retire(int id);

private:
    bool Offered(int id) const { return m_Retired.count(id) == 0; }
    // DoesConnectionExist's search, with m_Lock held.
    IConnectionCreator* Find(std::vector<AString> const& ipAddresses, AString const& port, bool listeners) const;

    std::map<int, IConnectionCreator*> m_Map;
    std::set<int> m_Retired;
    mutable KestroMutex m_Lock;
};

class KESTROCOM_API SocketConnectionManager : public IConnectionManager, public IConnectionReportSink {
public:
    enum HandlerErrors { kAcceptError = 0, kWriteError = 3, kReadError = 4 };

    typedef KestroCOM::Transport::TransportSettings Settings;
    SocketConnectionManager(int id, IInterProcessCommunicationManager* router, Settings const& settings = Settings());
    ~SocketConnectionManager() override;

    int Initialize(std::vector<AString> const& ipAddresses, AString const& port, int requesterID, bool listen,
                   bool orphanOnError);
    int Initialize(AString const& ipAddress, AString const& port, int requesterID, bool listen, bool orphanOnError);
    int Initialize(int connID, int requesterID, bool listen);
    int InitializeCreator(IConnectionCreator* creator, int requesterID, bool orphanOnError);
    int StartConnection(std::shared_ptr<IConnection> conn, int code);

    int StopConnection(int connID) override;
    int StopAllConnections() override;
    int GetID() const override { return m_ID; }
    int GetTransportType() const override { return 1; }
    int WriteMessage(int connID, CommMessage* message) override;
    int DuplicateSocket(int connID) override;
    int DeleteAllConnections() override;
    std::shared_ptr<IConnection> FindConnection(int connID) override { return m_Connections.GetConnection(connID); }

    void ReportError(int kind, int code, IConnection* conn, bool orphanOnError) override;
    void ReportPeerEnded(IConnection* conn) override;
    void RetireConnectorOf(IConnection* conn);
    int ReportReadCompletion(int code, IConnection* conn, CommMessage* message) override;
    void ReportCreatorError(int kind, int code, IConnectionCreator* creator, int requesterID);

    // Waits until every stop handed to a helper thread has finished.
    void WaitForPendingStops();
    int GetConnectionCount() const { return m_Connections.GetSize(); }
    int GetCreatorCount() const { return m_CreatorMap.GetSize(); }
    std::shared_ptr<IConnection> GetConnection(int connID) const { return m_Connections.GetConnection(connID); }
    Settings const& GetSettings() const { return m_Settings; }
    IConnectionCreator* GetConnectionCreator(int id) const { return m_CreatorMap.GetConnectionCreator(id); }

private:
    // Stops the connection and, on the connecting side, deletes its
    // connector; the connection goes with its last reference.
    void StopAndRelease(std::shared_ptr<IConnection> conn);
    // A stop counted in m_PendingStops has ended (or was not handed off).
    void EndPendingStop();

    ConnectionMap m_Connections;
    ConnectionCreatorMap m_CreatorMap;
    int m_ID;
    IInterProcessCommunicationManager* m_pCommunicationManager;
    const Settings m_Settings;

    // Stops asked for on an I/O thread, handed to helper threads: there the
    // EOF handshake could not read its answer, and deleting a connector
    // would join the very thread. The helpers are detached and counted, so
    // a process that never shuts the runtime down keeps no finished thread
    // unjoined; the manager waits for the count to drop before it deletes
    // anything they use.
    std::mutex m_StopThreadsLock;  // m_PendingStops only
    std::condition_variable m_StopThreadsDone;
    int m_PendingStops = 0;
    // Set once StopAllConnections has begun: a connection it took is no
    // longer in the map when an I/O thread's stop of it comes.
    std::atomic<bool> m_StoppingAll{false};
};
