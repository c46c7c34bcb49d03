#pragma once
// Owns the connections and connection creators of the TCP transport and is
// their only link to the router.
#include <atomic>
#include <map>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "ASIOSocketConnection.h"
#include "IConnection.h"
#include "KestroCOMExport.h"
#include "cxcore/Sync.h"

class IInterProcessCommunicationManager;

class KESTROCOM_API ConnectionMap {
public:
    void AddConnection(IConnection* conn);
    IConnection* GetConnection(int id) const;
    IConnection* RemoveConnection(int id);
    IConnection* RemoveFirstConnection();
    void GetIDs(std::vector<int>& ids) const;
    int GetSize() const;

private:
    std::map<int, IConnection*> m_Map;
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

private:
    std::map<int, IConnectionCreator*> m_Map;
    mutable KestroMutex m_Lock;
};

class KESTROCOM_API SocketConnectionManager : public IConnectionManager, public IConnectionReportSink {
public:
    enum HandlerErrors { kAcceptError = 0, kWriteError = 3, kReadError = 4 };

    SocketConnectionManager(int id, IInterProcessCommunicationManager* router);
    ~SocketConnectionManager() override;

    int Initialize(std::vector<AString> const& ipAddresses, AString const& port, int requesterID, bool listen,
                   bool orphanOnError);
    int Initialize(AString const& ipAddress, AString const& port, int requesterID, bool listen, bool orphanOnError);
    int Initialize(int connID, int requesterID, bool listen);
    int InitializeCreator(IConnectionCreator* creator, int requesterID, bool orphanOnError);
    int StartConnection(IConnection* conn, int code);

    int StopConnection(int connID) override;
    int StopAllConnections() override;
    int GetID() const override { return m_ID; }
    int GetTransportType() const override { return 1; }
    int WriteMessage(int connID, CommMessage* message) override;
    int DuplicateSocket(int connID) override;
    int DeleteAllConnections() override;

    void ReportError(int kind, int code, IConnection* conn, bool orphanOnError) override;
    void ReportPeerEnded(IConnection* conn) override;
    int ReportReadCompletion(int code, IConnection* conn, CommMessage* message) override;
    void ReportCreatorError(int kind, int code, IConnectionCreator* creator, int requesterID);

    // Waits until every stop handed to a helper thread has finished.
    void WaitForPendingStops();
    int GetConnectionCount() const { return m_Connections.GetSize(); }
    int GetCreatorCount() const { return m_CreatorMap.GetSize(); }
    IConnection* GetConnection(int connID) const { return m_Connections.GetConnection(connID); }
    IConnectionCreator* GetConnectionCreator(int id) const { return m_CreatorMap.GetConnectionCreator(id); }

private:
    void StopAndDelete(IConnection* conn);
    // Runs `use` on connection `connID`, which is not deleted meanwhile;
    // `missing` when there is no such connection.
    template <class Use> int UseConnection(int connID, int missing, Use use);

    ConnectionMap m_Connections;
    ConnectionCreatorMap m_CreatorMap;
    int m_ID;
    IInterProcessCommunicationManager* m_pCommunicationManager;

    // Stops handed to helper threads; a finished one is joined when the next
    // is handed over, so a server that outlives many peers keeps none.
    struct StopThread {
        std::thread thread;
        std::shared_ptr<std::atomic<bool>> done;
    };
    std::mutex m_StopThreadsLock;  // m_StopThreads only
    std::vector<StopThread> m_StopThreads;
};
