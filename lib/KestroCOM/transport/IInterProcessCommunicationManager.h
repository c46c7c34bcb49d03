#pragma once
// The router's interface (see InterProcessCommunicationManager).
#include "cxcore/AString.h"
#include "CommMessage.h"
#include "KestroCOMExport.h"
#include "TransportResults.h"

namespace io { class CBlock; }
class IConnectionManager;
class IConnectionUser;

// Accepted by the handler registration and not used.
typedef int KstrEventType;

// How the runtime starts: a client listens, a server (engine) does not.
enum StartMode { kStartModeClient = 0, kStartModeServer = 1 };

enum TransportType { kTransportNone = 0, kTransportTCP = 1 };

class KESTROCOM_API IInterProcessCommunicationManager {
public:
    virtual int ReceivedConnectionCompletion(int code, int connID, int requesterID, IConnectionManager* manager) = 0;
    virtual int ReceivedWriteCompletion(int code, int connID) = 0;
    virtual int ReceivedReadCompletion(int code, int connID, CommMessage* message, IConnectionManager* manager) = 0;
    virtual int ReceivedConnectionError(int code, int connID, bool orphanOnError) = 0;
    virtual void ReportConnectionInUse(int connID, int instanceID) = 0;
    virtual void ReportConnectionNotInUse(int connID, int instanceID) = 0;
    virtual void RegisterEventHandler(int instanceID, IConnectionUser* user, KstrEventType type) = 0;
    virtual void UnRegisterEventHandler(int instanceID, KstrEventType type) = 0;
    virtual int SendCommMessage(CommMessage* message, int connID) = 0;
    virtual int Intialize(StartMode mode) = 0;
    virtual int StartCommunicationAndGetParams(io::CBlock& params, AString const& machine, int requesterID) = 0;
    virtual int StartCommunicationGivenParams(io::CBlock const& params, int requesterID, bool orphanOnError) = 0;
    virtual int CloseAllConnections() = 0;
    virtual int CloseConnection(int connID, int instanceID) = 0;
    // Programs built against this interface rely on the slots above; further
    // operations go below them.
    // Sends `count` records in order on one connection, together where the
    // connection can; stops at the first failure and returns it.
    virtual int SendCommMessages(CommMessage* messages, size_t count, int connID)
    {
        for (size_t i = 0; i < count; ++i)
            if (const int r = SendCommMessage(&messages[i], connID))
                return r;
        return 0;
    }
    // An accepted connection's peer is gone (EOF, failure): the connection
    // is stopped now when nobody uses it; its users close it otherwise.
    virtual int ReceivedConnectionEnd(int connID, IConnectionManager* manager) { return 0; }
    // An accepted connection's peer ended it in order (its EOF record) and
    // nothing more is read from it: users still on it are told as of a
    // failure, since no reply can reach them any more.
    virtual int ReceivedPeerEnd(int connID, IConnectionManager* manager) { return ReceivedConnectionEnd(connID, manager); }
    // A thread waiting for a record on connection `connID` reads it itself
    // (IConnection::AwaitRecords); kNotAwaitable for an unknown connection.
    virtual int AwaitRecords(int connID, int wakeFd, int timeoutMs) { return KestroCOM::Transport::kNotAwaitable; }
    // A requester shares the running connection `connID` that a manager
    // found for it: it counts as a user from then on, so a release on another
    // thread cannot stop the connection before the requester reports its
    // use. kConnectionEnding when the connection has begun to stop; the
    // manager then makes a new one.
    virtual int ReceivedConnectionShared(int connID, int requesterID, IConnectionManager* manager)
    {
        return ReceivedConnectionCompletion(0, connID, requesterID, manager);
    }

protected:
    ~IInterProcessCommunicationManager() = default;
};
