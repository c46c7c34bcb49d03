#pragma once
// The process-wide router between connections and the objects that use
// them: delivers each received record to the user registered for its target
// instance id, sends by connection id, counts the users of each connection
// and stops a connection when its last user is gone.
#include <condition_variable>
#include <functional>
#include <map>
#include <mutex>
#include <vector>

#include "IConnection.h"
#include "IConnectionUser.h"
#include "IInterProcessCommunicationManager.h"
#include "KestroCOMExport.h"
#include "TransportResults.h"
#include "TransportSettings.h"
#include "cxcore/Sync.h"

namespace io { class CBlock; }
class SocketConnectionManager;

// The router's lock (re-entrant): handlers run under it.
extern KESTROCOM_API KestroMutex g_InterProcessCommunicationManagerLock;

class KESTROCOM_API InterProcessCommunicationManager final : public IInterProcessCommunicationManager {
public:
    static InterProcessCommunicationManager* GetCommunicationManager();
    static void DestroyCommunicationManager();

    // AwaitRecords on the process's router, for threads the runtime does not
    // join (a stub's worker, a proxy's caller): the router and its
    // connection managers are taken down only once no such thread is inside
    // a connection's read any more (or after kAwaitDrainMs). kNotAwaitable
    // when there is no router, or it is being taken down.
    static int AwaitRecordsOnRouter(int connID, int wakeFd, int timeoutMs);
    // SendCommMessage through the same gate, for the replies of such threads:
    // still sent while the take-down stops the connections, kWrongState once
    // they have stopped or without a router.
    static int SendCommMessageOnRouter(CommMessage* message, int connID);
    static constexpr int kAwaitDrainMs = 5000;

    // What runs (on a detached thread) when a connection made with the
    // orphan flag fails. The default logs and ends the process at once with
    // exit status 1. An empty function restores the default.
    typedef std::function<void()> OrphanedHandler;
    static void SetOrphanedHandler(OrphanedHandler handler);

    int ReceivedConnectionCompletion(int code, int connID, int requesterID, IConnectionManager* manager) override;
    int ReceivedWriteCompletion(int code, int connID) override;
    int ReceivedReadCompletion(int code, int connID, CommMessage* message, IConnectionManager* manager) override;
    int ReceivedConnectionError(int code, int connID, bool orphanOnError) override;
    void ReportConnectionInUse(int connID, int instanceID) override;
    void ReportConnectionNotInUse(int connID, int instanceID) override;
    void RegisterEventHandler(int instanceID, IConnectionUser* user, KstrEventType type) override;
    void UnRegisterEventHandler(int instanceID, KstrEventType type) override;
    int SendCommMessage(CommMessage* message, int connID) override;
    int SendCommMessages(CommMessage* messages, size_t count, int connID) override;
    // A copy of an open connection's socket descriptor, or -1; the caller
    // closes it.
    int DuplicateSocketOfConnection(int connID);
    int Intialize(StartMode mode) override;
    int StartCommunicationAndGetParams(io::CBlock& params, AString const& machine, int requesterID) override;
    int StartCommunicationGivenParams(io::CBlock const& params, int requesterID, bool orphanOnError) override;
    int CloseAllConnections() override;
    int CloseConnection(int connID, int instanceID) override;
    int ReceivedConnectionEnd(int connID, IConnectionManager* manager) override;
    int ReceivedPeerEnd(int connID, IConnectionManager* manager) override;
    int AwaitRecords(int connID, int wakeFd, int timeoutMs) override;
    int ReceivedConnectionShared(int connID, int requesterID, IConnectionManager* manager) override;

    int InitializeConnectionManager(io::CBlock const& commDetails, int requesterID, bool listen, bool orphanOnError);

    // The manager of a transport, or null (inspection).
    IConnectionManager* GetConnectionManager(int transportType);
    // Total use count of a connection (0 when unknown).
    int GetConnectionUseCount(int connID);
    bool IsConnectionKnown(int connID);

    // Test seam: runs on the thread that ends connection `connID` because
    // its peer is gone, after the router has let go of it and before its
    // manager stops it. An empty function removes it.
    typedef std::function<void(int connID)> ConnectionEndHook;
    void SetConnectionEndHook(ConnectionEndHook hook);

    // The "CommDetails" block as rewritten to the loopback address when it
    // names this machine (exposed for tests).
    static bool AddLoopbackAddressForLocalHost(io::CBlock const& in, io::CBlock& out);

private:
    explicit InterProcessCommunicationManager(KestroCOM::Transport::TransportSettings const& settings)
        : m_Settings(settings)
    {
    }
    ~InterProcessCommunicationManager();

    // Calls the user registered for `instanceID` without the router lock
    // (connection completions and errors: their handlers may write to a
    // socket). Returns false when nobody is registered under the id.
    bool DispatchUnlocked(int instanceID, int connID, int code, int& result);
    // Logs a requester's completion; false (and the error) when nobody is
    // registered under its id. Under the router lock.
    bool RequesterKnown(int connID, int requesterID);
    // Tells the requester of its connection (DispatchUnlocked); its result.
    int TellRequester(int connID, int requesterID, int code);
    // Waits until no unlocked dispatch to `instanceID` is under way.
    void WaitForDispatchesToEnd(int instanceID);
    // The connection kept with route `connID` (null when none), taken under
    // the router lock so that the caller may use it outside.
    std::shared_ptr<IConnection> OpenConnectionOf(int connID);

    // Read once when the router is made; handed to every manager it makes.
    const KestroCOM::Transport::TransportSettings m_Settings;
    std::map<int, IConnectionManager*> m_ConnectionManagersMap;
    // A connection the router was told of: its manager and the connection
    // itself, so that a send needs no look-up beyond this map's.
    struct OpenConnection {
        IConnectionManager* manager = nullptr;
        std::shared_ptr<IConnection> connection;
    };
    std::map<int, OpenConnection> m_OpenConnectionsManagerMap;
    std::map<int, std::map<int, int>> m_ConnectionUsersMap;
    std::map<int, IConnectionUser*> m_IDEventHandlersMap;
    ConnectionEndHook m_ConnectionEndHook;  // under the router lock

    // Unlocked dispatches under way, per instance id. Guarded by
    // m_DispatchLock (never held while calling out), so that a dispatch can
    // end while somebody holds the router lock.
    std::mutex m_DispatchLock;
    std::condition_variable m_DispatchEnded;
    std::map<int, int> m_DispatchesInFlight;

    static InterProcessCommunicationManager* m_OnlyCommunicationManager;
};

namespace KestroCOM {
extern KESTROCOM_API const char* const kLoopbackAddress;  // "127.0.0.1"
}
