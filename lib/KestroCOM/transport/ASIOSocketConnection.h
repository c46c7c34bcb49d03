#pragma once
// One TCP connection carrying framed CommMessage records. Reads run on the
// I/O thread of the connection's creator, writes on the caller's thread.
#include <atomic>
#include <map>
#include <memory>
#include <mutex>

#include <boost/asio.hpp>

#include "CommMessage.h"
#include "IConnection.h"
#include "KestroCOMExport.h"
#include "TransportSupport.h"

class SocketConnectionManager;
class ASIOSocketConnection;

class KESTROCOM_API ASIOSocketConnectionStateBase {
public:
    enum States { UnInitialized = 0, Open = 1, Error = 2, Closed = 3 };
    explicit ASIOSocketConnectionStateBase(States previous) : m_PreviousState(previous) {}
    virtual ~ASIOSocketConnectionStateBase() = default;
    virtual int Start(ASIOSocketConnection* conn) = 0;
    virtual int Stop(ASIOSocketConnection* conn) = 0;
    virtual int Write(ASIOSocketConnection* conn, CommMessage const& message) = 0;
    virtual int HandleReadHeader(ASIOSocketConnection* conn, boost::system::error_code const& ec) = 0;
    virtual int HandleReadBody(ASIOSocketConnection* conn, boost::system::error_code const& ec) = 0;
    virtual int GetStateID() const = 0;
    // Moves `conn` from `from` to `to`; false when `conn` was no longer in
    // `from` (another thread changed it first).
    bool ChangeState(ASIOSocketConnection* conn, States from, States to);

protected:
    States m_PreviousState;
};

class KESTROCOM_API ASIOSocketConnectionUnInitialized : public ASIOSocketConnectionStateBase {
public:
    using ASIOSocketConnectionStateBase::ASIOSocketConnectionStateBase;
    int Start(ASIOSocketConnection* conn) override;
    int Stop(ASIOSocketConnection* conn) override;
    int Write(ASIOSocketConnection* conn, CommMessage const& message) override;
    int HandleReadHeader(ASIOSocketConnection* conn, boost::system::error_code const& ec) override;
    int HandleReadBody(ASIOSocketConnection* conn, boost::system::error_code const& ec) override;
    int GetStateID() const override { return UnInitialized; }
};

class KESTROCOM_API ASIOSocketConnectionOpen : public ASIOSocketConnectionStateBase {
public:
    using ASIOSocketConnectionStateBase::ASIOSocketConnectionStateBase;
    int Start(ASIOSocketConnection* conn) override;
    int Stop(ASIOSocketConnection* conn) override;
    int Write(ASIOSocketConnection* conn, CommMessage const& message) override;
    int HandleReadHeader(ASIOSocketConnection* conn, boost::system::error_code const& ec) override;
    int HandleReadBody(ASIOSocketConnection* conn, boost::system::error_code const& ec) override;
    int GetStateID() const override { return Open; }
};

class KESTROCOM_API ASIOSocketConnectionError : public ASIOSocketConnectionStateBase {
public:
    using ASIOSocketConnectionStateBase::ASIOSocketConnectionStateBase;
    int Start(ASIOSocketConnection* conn) override;
    int Stop(ASIOSocketConnection* conn) override;
    int Write(ASIOSocketConnection* conn, CommMessage const& message) override;
    int HandleReadHeader(ASIOSocketConnection* conn, boost::system::error_code const& ec) override;
    int HandleReadBody(ASIOSocketConnection* conn, boost::system::error_code const& ec) override;
    int GetStateID() const override { return Error; }
};

class KESTROCOM_API ASIOSocketConnectionClosed : public ASIOSocketConnectionStateBase {
public:
    using ASIOSocketConnectionStateBase::ASIOSocketConnectionStateBase;
    int Start(ASIOSocketConnection* conn) override;
    int Stop(ASIOSocketConnection* conn) override;
    int Write(ASIOSocketConnection* conn, CommMessage const& message) override;
    int HandleReadHeader(ASIOSocketConnection* conn, boost::system::error_code const& ec) override;
    int HandleReadBody(ASIOSocketConnection* conn, boost::system::error_code const& ec) override;
    int GetStateID() const override { return Closed; }
};

// Where the read side reports: the socket manager in the library, anything
// else (a test harness, the fuzz target) through this seam.
class KESTROCOM_API IConnectionReportSink {
public:
    virtual ~IConnectionReportSink() = default;
    virtual int ReportReadCompletion(int code, IConnection* conn, CommMessage* message) = 0;
    virtual void ReportError(int kind, int code, IConnection* conn, bool orphanOnError) = 0;
    // The peer of an accepted connection ended it with the EOF record.
    virtual void ReportPeerEnded(IConnection* conn) {}
};

class KESTROCOM_API ASIOSocketConnection : public IConnection {
public:
    typedef boost::asio::ip::tcp::endpoint Endpoint;
    typedef std::vector<Endpoint>::const_iterator EndpointIterator;

    ASIOSocketConnection(int id, boost::asio::io_context& io, SocketConnectionManager* manager,
                         IConnectionCreator* creator, int requesterID, bool orphanOnError);
    // Same, reporting to any sink (tests, fuzzing).
    ASIOSocketConnection(int id, boost::asio::io_context& io, IConnectionReportSink* sink,
                         IConnectionCreator* creator, int requesterID, bool orphanOnError);
    ~ASIOSocketConnection() override;
    ASIOSocketConnection(const ASIOSocketConnection&) = delete;
    ASIOSocketConnection& operator=(const ASIOSocketConnection&) = delete;

    int Start() override;
    int Stop() override;
    int Write(CommMessage const& message) override;
    int GetID() const override { return m_ID; }
    int GetRequesterID() const override { return m_RequesterID; }
    IConnectionCreator* GetConnectionCreator() override { return m_pCreator; }
    int DuplicateSocket() override;

    boost::asio::ip::tcp::socket& GetSocket() { return m_Socket; }
    int GetStateID();
    bool IsEOFReceived() const { return m_bEOFReceived; }
    bool IsEOFReplyReceived() const { return m_bEOFReplyReceived; }
    bool IsStopping() const { return m_bStopping; }

    // Connects m_Socket to one of [first, last), in rounds with per-attempt
    // deadlines; runs `io` on the calling thread.
    bool BlockingConnect(boost::asio::io_context& io, EndpointIterator first, EndpointIterator last,
                         int timeoutSeconds, int repeatCount);
    void DeadlineCheck();

private:
    friend class ASIOSocketConnectionStateBase;
    friend class ASIOSocketConnectionUnInitialized;
    friend class ASIOSocketConnectionOpen;
    friend class ASIOSocketConnectionError;
    friend class ASIOSocketConnectionClosed;

    // Shared with every outstanding completion: the completion runs only
    // while `conn` is set, and the destructor clears it under `lock`, so no
    // completion touches a deleted connection.
    struct Guard {
        std::mutex lock;
        ASIOSocketConnection* conn = nullptr;
        unsigned char header[KestroCOM::kCommMessageHeaderSize] = {0};
        unsigned char scratch[KestroCOM::kCommMessageHeaderSize] = {0};
    };

    void Construct();
    ASIOSocketConnectionStateBase* CurrentState();
    int CreatorID() const;

    int InternalStart();
    int InternalStop();
    int InternalStopOnError();
    int InternalWrite(CommMessage const& message);
    bool InternalWriteBlock(const char* data, size_t n, int& error);
    int InternalHandleReadHeader(boost::system::error_code const& ec);
    int InternalHandleReadBody(boost::system::error_code const& ec);

    void HandleReadHeader(boost::system::error_code const& ec);
    void HandleReadBody(boost::system::error_code const& ec);
    bool StartHeaderRead(AString& error);
    bool StartBodyRead(AString& error);
    void ArmScratchRead();
    void MarkReadingEnded();
    void ShutdownAndClose();
    bool OnOwnIOThread() const;
    int ReportReadCompletion(CommMessage* message);
    void ReportError(int kind, int code);

    boost::asio::ip::tcp::socket m_Socket;
    SocketConnectionManager* m_pManager;
    IConnectionCreator* m_pCreator;
    CommMessage* m_pReadMessage = nullptr;
    std::unique_ptr<boost::asio::steady_timer> m_pDeadlineTimer;
    std::map<int, ASIOSocketConnectionStateBase*> m_RetiredStates;
    ASIOSocketConnectionStateBase* m_pState = nullptr;
    int m_ID;
    int m_RequesterID;
    KestroCOM::Transport::Event m_hEOFReplyEvent;
    KestroCOM::Transport::Event m_hEOFEvent;
    std::atomic<bool> m_bEOFReplyReceived{false};
    std::atomic<bool> m_bEOFReceived{false};
    std::atomic<bool> m_bStopping{false};
    std::atomic<bool> m_bReadsAbandoned{false};
    std::atomic<bool> m_bReadingEnded{false};  // no read outstanding, none will start
    bool m_bOrphanOnError;

    IConnectionReportSink* m_pSink = nullptr;
    boost::asio::io_context& m_IOContext;
    std::shared_ptr<Guard> m_Guard;
    std::recursive_mutex m_StateLock;  // m_pState and the retired states
    std::mutex m_SocketLock;           // socket object: read starts, close
    std::mutex m_WriteLock;            // one record's bytes at a time
    bool m_bSocketClosed = false;      // under m_SocketLock
};
