#pragma once
// One TCP connection carrying framed CommMessage records. Reads run on the
// I/O thread of the connection's creator, writes on the caller's thread.
#include <atomic>
#include <functional>
#include <memory>
#include <mutex>

#include <boost/asio.hpp>

#include "CommMessage.h"
#include "IConnection.h"
#include "KestroCOMExport.h"
#include "TransportResults.h"
#include "TransportSettings.h"
#include "TransportSupport.h"

class SocketConnectionManager;
class ASIOSocketConnection;

class KESTROCOM_API ASIOSocketConnectionStateBase {
public:
    enum States { UnInitialized = 0, Open = 1, Error = 2, Closed = 3 };
    explicit ASIOSocketConnectionStateBase(States previous) : m_PreviousState(previous) {}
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
    // Not virtual, so the table holds the six operations alone: a state is
    // made by make_shared of its own class, which also destroys it.
    ~ASIOSocketConnectionStateBase() = default;

    States m_PreviousState;
};

class KESTROCOM_API ASIOSocketConnectionUnInitialized final : public ASIOSocketConnectionStateBase {
public:
    using ASIOSocketConnectionStateBase::ASIOSocketConnectionStateBase;
    int Start(ASIOSocketConnection* conn) override;
    int Stop(ASIOSocketConnection* conn) override;
    int Write(ASIOSocketConnection* conn, CommMessage const& message) override;
    int HandleReadHeader(ASIOSocketConnection* conn, boost::system::error_code const& ec) override;
    int HandleReadBody(ASIOSocketConnection* conn, boost::system::error_code const& ec) override;
    int GetStateID() const override { return UnInitialized; }
};

class KESTROCOM_API ASIOSocketConnectionOpen final : public ASIOSocketConnectionStateBase {
public:
    using ASIOSocketConnectionStateBase::ASIOSocketConnectionStateBase;
    int Start(ASIOSocketConnection* conn) override;
    int Stop(ASIOSocketConnection* conn) override;
    int Write(ASIOSocketConnection* conn, CommMessage const& message) override;
    int HandleReadHeader(ASIOSocketConnection* conn, boost::system::error_code const& ec) override;
    int HandleReadBody(ASIOSocketConnection* conn, boost::system::error_code const& ec) override;
    int GetStateID() const override { return Open; }
};

class KESTROCOM_API ASIOSocketConnectionError final : public ASIOSocketConnectionStateBase {
public:
    using ASIOSocketConnectionStateBase::ASIOSocketConnectionStateBase;
    int Start(ASIOSocketConnection* conn) override;
    int Stop(ASIOSocketConnection* conn) override;
    int Write(ASIOSocketConnection* conn, CommMessage const& message) override;
    int HandleReadHeader(ASIOSocketConnection* conn, boost::system::error_code const& ec) override;
    int HandleReadBody(ASIOSocketConnection* conn, boost::system::error_code const& ec) override;
    int GetStateID() const override { return Error; }
};

class KESTROCOM_API ASIOSocketConnectionClosed final : public ASIOSocketConnectionStateBase {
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

// Owned through shared_ptr (made with std::make_shared): the manager holds
// one reference, every outstanding completion and every write in progress
// another, so the last of them destroys it. The socket is shut down by a
// stop but closed only by the destructor, so nobody using the connection
// ever sees its descriptor reused.
class KESTROCOM_API ASIOSocketConnection : public IConnection,
                                          public std::enable_shared_from_this<ASIOSocketConnection> {
public:
    typedef boost::asio::ip::tcp::endpoint Endpoint;
    typedef std::vector<Endpoint>::const_iterator EndpointIterator;
    typedef KestroCOM::Transport::TransportSettings Settings;

    // `io` is the creator's I/O context; the connection keeps it alive.
    ASIOSocketConnection(int id, std::shared_ptr<boost::asio::io_context> io, IConnectionReportSink* sink,
                         IConnectionCreator* creator, int requesterID, bool orphanOnError,
                         Settings const& settings = Settings());
    ~ASIOSocketConnection() override;
    ASIOSocketConnection(const ASIOSocketConnection&) = delete;
    ASIOSocketConnection& operator=(const ASIOSocketConnection&) = delete;

    int Start() override;
    int Stop() override;
    int Write(CommMessage const& message) override;
    // Records without payload (requests) go out in one send.
    int WriteRecords(CommMessage const* messages, size_t count) override;
    int GetID() const override { return m_ID; }
    int GetRequesterID() const override { return m_RequesterID; }
    IConnectionCreator* GetConnectionCreator() override { return m_pCreator; }
    int DuplicateSocket() override;
    int AwaitRecords(int wakeFd, int timeoutMs) override;
    bool IsReading() override;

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
    typedef std::shared_ptr<ASIOSocketConnectionStateBase> StatePtr;

    StatePtr CurrentState();
    int CreatorID() const;

    int InternalStart();
    int InternalStop();
    int InternalStopOnError();
    int InternalWrite(CommMessage const& message);
    bool InternalWriteBlock(const char* data, size_t n, int& error);
    int InternalHandleReadHeader(boost::system::error_code const& ec);
    int InternalHandleReadBody(boost::system::error_code const& ec);

    // What the read side has whole in hand: a header, or a body.
    enum NextRead { kNextNone, kNextHeader, kNextBody };
    enum DrainResult {
        kDrainDone,   // the socket is empty (or another thread reads it)
        kDrainMore,   // the budget is spent and bytes may remain
        kDrainEnded,  // reading has ended for good
    };

    // Completion of the I/O thread's wait for bytes.
    void OnReadable(boost::system::error_code const& ec);
    // Reads and delivers what is there, at most `budget` completions, on
    // whichever thread gets the read lock first.
    DrainResult ReadWhatIsThere(int budget);
    // Under m_ReadLock: receives what is there, one receive at a time, and
    // hands every whole record on.
    DrainResult Drain(int budget);
    // Drain found the socket empty: prepares the wait for what is missing.
    DrainResult Drained();
    // Runs one header or body (or a failure `ec`) through the current
    // state; false when reading has ended.
    bool Complete(NextRead next, boost::system::error_code const& ec);
    // A record went to the sink: what its answer means for reading.
    int AfterDelivery(int sinkResult, bool afterBody);
    // A fresh record for the next header.
    int ReadNext(bool afterBody);
    // Takes what of the body came with the header; the rest follows.
    int ReadBody();
    void SetReadFailure(const char* reason);
    // Raises the socket's receive low-water mark while a large body has
    // `missing` bytes to come; 0 (or a small count) restores it to 1.
    void SetReceiveLowWater(size_t missing);
    std::function<int()> WriteDescriptor();
    bool ArmReadWait(AString& error);
    void ArmScratchRead();
    void MarkReadingEnded();
    void Shutdown();
    bool OnOwnIOThread() const;
    int ReportReadCompletion(CommMessage* message);
    // The one failure path of the connection: Open becomes Error and the
    // failure, with its reason, is logged and reported once.
    void Fail(int kind, int code, const char* reason);

    // First member: the socket's service lives in it, so it must outlive
    // the socket.
    std::shared_ptr<boost::asio::io_context> m_IO;
    boost::asio::ip::tcp::socket m_Socket;
    IConnectionReportSink* m_pSink;
    IConnectionCreator* m_pCreator;
    CommMessage* m_pReadMessage = nullptr;
    std::unique_ptr<boost::asio::steady_timer> m_pDeadlineTimer;
    // Replaced by transitions; an operation running in a state holds it.
    StatePtr m_pState;
    int m_ID;
    int m_RequesterID;
    KestroCOM::Transport::Event m_hEOFReplyEvent;
    KestroCOM::Transport::Event m_hEOFEvent;
    std::atomic<bool> m_bEOFReplyReceived{false};
    std::atomic<bool> m_bEOFReceived{false};
    std::atomic<bool> m_bStopping{false};
    std::atomic<bool> m_bReadsAbandoned{false};
    std::atomic<bool> m_bReadingEnded{false};  // no read outstanding, none will start
    std::atomic<bool> m_bShutDown{false};      // no read starts once set
    bool m_bOrphanOnError;
    const Settings m_Settings;

    const int m_CreatorID;

    // Read side: used only by the holder of m_ReadLock, the I/O thread or
    // a thread waiting for a record (AwaitRecords). The lock is only ever
    // tried (see ReadWhatIsThere), so it never makes a thread wait; its
    // holder delivers records, taking the router's lock meanwhile.
    std::mutex m_ReadLock;
    std::atomic<int> m_ReadRequests{0};  // reads asked for while it was held
    std::atomic<bool> m_bAwaited{false};  // a thread waits in AwaitRecords
    // Bytes received and not yet taken: [m_InStart, m_InEnd). Large enough
    // for a small call's header and payload together in one receive.
    static constexpr size_t kInBufferBytes = 16384;
    std::unique_ptr<unsigned char[]> m_InBuffer;
    size_t m_InStart = 0;
    size_t m_InEnd = 0;
    bool m_InBody = false;      // m_pReadMessage's header is taken, its body is coming
    uint32_t m_BodyHave = 0;    // body bytes in m_pReadMessage so far
    size_t m_ReceiveLowWater = 1;  // the socket's SO_RCVLOWAT as last set, under m_ReadLock
    unsigned char m_Header[KestroCOM::kCommMessageHeaderSize] = {0};
    unsigned char m_Scratch[KestroCOM::kCommMessageHeaderSize] = {0};
    const char** m_pReadFailure = nullptr;  // where a failing read puts its reason

    std::mutex m_StateLock;  // m_pState only, held for the swap or the copy
    std::mutex m_WriteLock;  // one record's bytes at a time
};
