#pragma once
// Interfaces between the router, the connection managers, the connection
// creators (listener, connector) and the connections of a transport.
#include <memory>

#include "cxcore/AString.h"
#include "CommMessage.h"
#include "KestroCOMExport.h"
#include "PeerCredentials.h"
#include "TransportResults.h"

class IConnectionCreator;

// What the descriptor look-ups return when there is no open socket.
constexpr int kNoSocketDescriptor = -1;

class KESTROCOM_API IConnection {
public:
    virtual ~IConnection() = default;
    virtual int Start() = 0;
    virtual int Stop() = 0;
    virtual int Write(CommMessage const& message) = 0;
    virtual int GetID() const = 0;
    virtual int GetRequesterID() const = 0;
    virtual IConnectionCreator* GetConnectionCreator() = 0;
    // Programs built against this interface rely on the slots above; further
    // operations go below them.
    // Writes `count` records in order; stops at the first failure and
    // returns it. A connection may send them together.
    virtual int WriteRecords(CommMessage const* messages, size_t count)
    {
        for (size_t i = 0; i < count; ++i)
            if (const int r = Write(messages[i]))
                return r;
        return 0;
    }
    // A copy of the socket's descriptor for the kernel's identity checks
    // (PeerCredentials.h), or -1 when closed; the caller closes it.
    virtual int DuplicateSocket() { return kNoSocketDescriptor; }
    // For a thread that waits for a record on this connection: waits up to
    // `timeoutMs` (-1: no limit) until the socket has bytes or `wakeFd`
    // (-1: none) is readable, then reads and delivers, on the calling thread,
    // every whole record that is there. The I/O thread stays the reader
    // whenever nobody waits this way. 0 (kTransportOK) after the wait;
    // kReadByOther when another thread already waits so; kNotAwaitable when
    // the connection reads no more or cannot be read this way.
    virtual int AwaitRecords(int wakeFd, int timeoutMs) { return KestroCOM::Transport::kNotAwaitable; }
    // Whether the peer's records may still arrive: the connection is open
    // and its reading has not ended (no EOF from the peer, no failure, no
    // stop). One that cannot tell counts as ended.
    virtual bool IsReading() { return false; }
};

class KESTROCOM_API IConnectionCreator {
public:
    virtual ~IConnectionCreator() = default;
    virtual int Initialize(int requesterID, bool orphanOnError) = 0;
    virtual int GetID() const = 0;
    virtual bool DoesConnectionExist(AString const& ipAddress, AString const& port) const = 0;
    virtual int GetConnectionID() const = 0;
    virtual int Run() = 0;
    virtual int Close() = 0;
};

class KESTROCOM_API IConnectionManager {
public:
    virtual ~IConnectionManager() = default;
    virtual int StopConnection(int connID) = 0;
    virtual int StopAllConnections() = 0;
    virtual int GetID() const = 0;
    virtual int GetTransportType() const = 0;
    virtual int WriteMessage(int connID, CommMessage* message) = 0;
    virtual int DeleteAllConnections() = 0;
    // Programs built against this interface rely on the slots above; further
    // operations go below them.
    // A copy of connection `connID`'s socket descriptor (IConnection::
    // DuplicateSocket), or -1; the caller closes it.
    virtual int DuplicateSocket(int connID) { return kNoSocketDescriptor; }
    // A started connection, for a caller that keeps writing to it without
    // looking it up again; null when there is none.
    virtual std::shared_ptr<IConnection> FindConnection(int connID) { return nullptr; }
};
