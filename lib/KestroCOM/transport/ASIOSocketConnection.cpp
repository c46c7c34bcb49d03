#include "ASIOSocketConnection.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <new>

#include <poll.h>
#include <sys/socket.h>
#include <sys/uio.h>
#include <unistd.h>

#include "cxcore/Assert.h"
#include "cxcore/Log.h"
#include "cxcore/Sync.h"
#include "SocketConnectionManager.h"

namespace {

const int kEOFWaitMs = 20000;
const size_t kMaxWritePiece = 65536;

std::atomic<uint32_t> g_MaxPayload{0};  // 0: not yet read from the environment
// The guard whose completion the calling thread is running, if any.
thread_local const void* t_RunningGuard = nullptr;

uint32_t ReadMaxPayloadFromEnvironment()
{
    const char* text = std::getenv("RADARIRO_COM_MAX_MESSAGE_PAYLOAD");
    if (text && *text) {
        char* end = nullptr;
        errno = 0;
        unsigned long long v = std::strtoull(text, &end, 10);
        if (errno == 0 && end && *end == '\0' && v > 0 && v <= 0xffffffffull && text[0] != '-')
            return static_cast<uint32_t>(v);
        VadUvazo(1, "*Warning: RADARIRO_COM_MAX_MESSAGE_PAYLOAD \"%s\" is not a byte count from 1 to 4294967295; using %u.\n",
                 text, KestroCOM::kDefaultMaxCommMessagePayload);
    }
    return KestroCOM::kDefaultMaxCommMessagePayload;
}

AString EndpointText(const boost::asio::ip::tcp::socket& s, bool remote, unsigned& port)
{
    boost::system::error_code ec;
    auto ep = remote ? s.remote_endpoint(ec) : s.local_endpoint(ec);
    if (ec) {
        port = 0;
        return "(invalid)";
    }
    port = ep.port();
    return AString(ep.address().to_string(ec));
}

CommMessage* NewRecord()
{
    return new (std::nothrow) CommMessage();
}

void FreeRecord(CommMessage*& m)
{
    if (m) {
        m->FreePayload();
        delete m;
        m = nullptr;
    }
}

// Bytes still to send from up to two spans (a record's header and its
// payload), consumed from the front.
struct Spans {
    struct iovec part[2];
    int count = 0;

    size_t Total() const
    {
        size_t n = 0;
        for (int i = 0; i < count; ++i)
            n += part[i].iov_len;
        return n;
    }
    // The next send: at most `limit` bytes, across both spans if need be.
    int Next(size_t limit, struct iovec* out) const
    {
        int n = 0;
        for (int i = 0; i < count && limit > 0; ++i) {
            if (part[i].iov_len == 0)
                continue;
            out[n] = part[i];
            if (out[n].iov_len > limit)
                out[n].iov_len = limit;
            limit -= out[n].iov_len;
            ++n;
        }
        return n;
    }
    void Consume(size_t n)
    {
        for (int i = 0; i < count && n > 0; ++i) {
            const size_t d = n < part[i].iov_len ? n : part[i].iov_len;
            part[i].iov_base = static_cast<char*>(part[i].iov_base) + d;
            part[i].iov_len -= d;
            n -= d;
        }
    }
};

} // namespace

uint32_t KestroCOM::GetMaxCommMessagePayload()
{
    uint32_t v = g_MaxPayload.load();
    if (v == 0) {
        uint32_t fromEnv = ReadMaxPayloadFromEnvironment();
        uint32_t expected = 0;
        g_MaxPayload.compare_exchange_strong(expected, fromEnv);
        v = g_MaxPayload.load();
    }
    return v;
}

void KestroCOM::SetMaxCommMessagePayload(uint32_t maxBytes)
{
    g_MaxPayload.store(maxBytes == 0 ? kDefaultMaxCommMessagePayload : maxBytes);
}

// ---------------------------------------------------------------- states

bool ASIOSocketConnectionStateBase::ChangeState(ASIOSocketConnection* conn, States from, States to)
{
    std::lock_guard<std::recursive_mutex> g(conn->m_StateLock);
    if (!conn->m_pState || conn->m_pState->GetStateID() != from)
        return false;
    VadUvazo(7, "*Info: ASIOSocketConnectionStateBase::ChangeState for connID %d, from %d to %d.\n", conn->m_ID,
             static_cast<int>(from), static_cast<int>(to));
    ASIOSocketConnectionStateBase* next = nullptr;
    switch (to) {
    case UnInitialized: next = new ASIOSocketConnectionUnInitialized(from); break;
    case Open: next = new ASIOSocketConnectionOpen(from); break;
    case Error: next = new ASIOSocketConnectionError(from); break;
    case Closed: next = new ASIOSocketConnectionClosed(from); break;
    }
    // The state being left may still be running one of its operations.
    auto it = conn->m_RetiredStates.find(from);
    if (it != conn->m_RetiredStates.end())
        delete it->second;  // same state entered twice is impossible; defensive
    conn->m_RetiredStates[from] = conn->m_pState;
    conn->m_pState = next;
    return true;
}

int ASIOSocketConnectionUnInitialized::Start(ASIOSocketConnection* conn)
{
    int r = conn->InternalStart();
    ChangeState(conn, UnInitialized, r == 0 ? Open : Error);
    return r;
}
int ASIOSocketConnectionUnInitialized::Stop(ASIOSocketConnection* conn)
{
    int r = conn->InternalStopOnError();
    ChangeState(conn, UnInitialized, Closed);
    return r;
}
int ASIOSocketConnectionUnInitialized::Write(ASIOSocketConnection*, CommMessage const&)
{
    KES_ASSERT_MSG("Connection not Initialized. No op");
    return 1;
}
int ASIOSocketConnectionUnInitialized::HandleReadHeader(ASIOSocketConnection*, boost::system::error_code const&)
{
    KES_ASSERT_MSG("Connection not Initialized. Should not come here");
    return 1;
}
int ASIOSocketConnectionUnInitialized::HandleReadBody(ASIOSocketConnection*, boost::system::error_code const&)
{
    KES_ASSERT_MSG("Connection not Initialized. Should not come here");
    return 1;
}

int ASIOSocketConnectionOpen::Start(ASIOSocketConnection*)
{
    KES_ASSERT_MSG(" Connection already started. Incorrect Start call.");
    return 0;
}
int ASIOSocketConnectionOpen::Stop(ASIOSocketConnection* conn)
{
    int r = conn->InternalStop();
    ChangeState(conn, Open, Closed);
    return r;
}
int ASIOSocketConnectionOpen::Write(ASIOSocketConnection* conn, CommMessage const& message)
{
    int r = conn->InternalWrite(message);
    if (r != 0)
        ChangeState(conn, Open, Error);
    return r;
}
int ASIOSocketConnectionOpen::HandleReadHeader(ASIOSocketConnection* conn, boost::system::error_code const& ec)
{
    int r = conn->InternalHandleReadHeader(ec);
    if (r != 0)
        ChangeState(conn, Open, Error);
    return r;
}
int ASIOSocketConnectionOpen::HandleReadBody(ASIOSocketConnection* conn, boost::system::error_code const& ec)
{
    int r = conn->InternalHandleReadBody(ec);
    if (r != 0)
        ChangeState(conn, Open, Error);
    return r;
}

int ASIOSocketConnectionError::Start(ASIOSocketConnection*)
{
    KES_ASSERT_MSG(" Connection Error. Incorrect Start call.");
    return 1;
}
int ASIOSocketConnectionError::Stop(ASIOSocketConnection* conn)
{
    if (m_PreviousState == Open)
        conn->InternalStopOnError();
    return 0;
}
int ASIOSocketConnectionError::Write(ASIOSocketConnection*, CommMessage const&)
{
    KES_ASSERT_MSG(" Connection Error. Cannot Write.");
    return 1;
}
int ASIOSocketConnectionError::HandleReadHeader(ASIOSocketConnection*, boost::system::error_code const&)
{
    KES_ASSERT_MSG("Connection Error.Cannot read.");
    return 1;
}
int ASIOSocketConnectionError::HandleReadBody(ASIOSocketConnection*, boost::system::error_code const&)
{
    KES_ASSERT_MSG("Connection Error.Cannot read.");
    return 1;
}

int ASIOSocketConnectionClosed::Start(ASIOSocketConnection*)
{
    KES_ASSERT_MSG(" Connection Closed. Cannot Start");
    return 1;
}
int ASIOSocketConnectionClosed::Stop(ASIOSocketConnection*)
{
    KES_ASSERT_MSG(" Connection Closed. Cannot Stop");
    return 0;
}
int ASIOSocketConnectionClosed::Write(ASIOSocketConnection*, CommMessage const&)
{
    KES_ASSERT_MSG(" Connection Closed.Cannot write");
    return 1;
}
int ASIOSocketConnectionClosed::HandleReadHeader(ASIOSocketConnection*, boost::system::error_code const&)
{
    return 0;
}
int ASIOSocketConnectionClosed::HandleReadBody(ASIOSocketConnection*, boost::system::error_code const&)
{
    return 0;
}

// ---------------------------------------------------------------- connection

ASIOSocketConnection::ASIOSocketConnection(int id, boost::asio::io_context& io, SocketConnectionManager* manager,
                                           IConnectionCreator* creator, int requesterID, bool orphanOnError)
    : m_Socket(io), m_pManager(manager), m_pCreator(creator), m_ID(id), m_RequesterID(requesterID),
      m_bOrphanOnError(orphanOnError), m_pSink(manager), m_IOContext(io)
{
    Construct();
}

ASIOSocketConnection::ASIOSocketConnection(int id, boost::asio::io_context& io, IConnectionReportSink* sink,
                                           IConnectionCreator* creator, int requesterID, bool orphanOnError)
    : m_Socket(io), m_pManager(nullptr), m_pCreator(creator), m_ID(id), m_RequesterID(requesterID),
      m_bOrphanOnError(orphanOnError), m_pSink(sink), m_IOContext(io)
{
    Construct();
}

void ASIOSocketConnection::Construct()
{
    core::CxLoggingHelper trace(2, "ASIOSocketConnection::ASIOSocketConnection()");
    m_pState = new ASIOSocketConnectionUnInitialized(ASIOSocketConnectionStateBase::UnInitialized);
    m_Guard = std::make_shared<Guard>();
    m_Guard->conn = this;
    VadUvazo(2, "*Info: Connection created for creator %d, instanceid %d \n", CreatorID(), m_RequesterID);
}

ASIOSocketConnection::~ASIOSocketConnection()
{
    core::CxLoggingHelper trace(2, "ASIOSocketConnection::~ASIOSocketConnection()");
    VadUvazo(2, "*Info: Connection destroyed for creator %d, instanceid %d \n", CreatorID(), m_RequesterID);
    // Closing aborts what is outstanding; clearing the guard's pointer (after
    // any running completion has finished) makes the aborted completions,
    // which run later on the I/O thread, do nothing.
    ShutdownAndClose();
    if (t_RunningGuard == m_Guard.get()) {
        // Deleted from inside its own completion: the lock is ours already.
        KES_ASSERT_IMPL("connection deleted inside its own read completion");
        m_Guard->conn = nullptr;
    } else {
        std::lock_guard<std::mutex> g(m_Guard->lock);
        m_Guard->conn = nullptr;
    }
    m_pDeadlineTimer.reset();
    FreeRecord(m_pReadMessage);
    delete m_pState;
    for (auto& s : m_RetiredStates)
        delete s.second;
}

void ASIOSocketConnection::MarkReadingEnded()
{
    m_bReadingEnded = true;
    // Wakes a stop that waits for a record nothing will read now.
    m_hEOFEvent.Set();
    m_hEOFReplyEvent.Set();
}

int ASIOSocketConnection::CreatorID() const
{
    return m_pCreator ? m_pCreator->GetID() : id::invalidID;
}

ASIOSocketConnectionStateBase* ASIOSocketConnection::CurrentState()
{
    std::lock_guard<std::recursive_mutex> g(m_StateLock);
    return m_pState;
}

int ASIOSocketConnection::GetStateID()
{
    return CurrentState()->GetStateID();
}

int ASIOSocketConnection::Start()
{
    return CurrentState()->Start(this);
}

int ASIOSocketConnection::Stop()
{
    return CurrentState()->Stop(this);
}

int ASIOSocketConnection::Write(CommMessage const& message)
{
    return CurrentState()->Write(this, message);
}

bool ASIOSocketConnection::OnOwnIOThread() const
{
    return KestroCOM::Transport::CurrentIOContext() == static_cast<const void*>(&m_IOContext);
}

int ASIOSocketConnection::ReportReadCompletion(CommMessage* message)
{
    if (m_pSink)
        return m_pSink->ReportReadCompletion(0, this, message);
    FreeRecord(message);
    return 0;
}

void ASIOSocketConnection::ReportError(int kind, int code)
{
    if (m_pSink)
        m_pSink->ReportError(kind, code, this, m_bOrphanOnError);
}

bool ASIOSocketConnection::StartHeaderRead(AString& error)
{
    try {
        std::shared_ptr<Guard> g = m_Guard;
        std::lock_guard<std::mutex> s(m_SocketLock);
        if (m_bSocketClosed) {
            error = "socket closed";
            return false;
        }
        boost::asio::async_read(m_Socket, boost::asio::buffer(g->header, sizeof(g->header)),
                                [g](const boost::system::error_code& ec, std::size_t) {
                                    std::lock_guard<std::mutex> l(g->lock);
                                    if (!g->conn)
                                        return;
                                    const void* outer = t_RunningGuard;
                                    t_RunningGuard = g.get();
                                    g->conn->HandleReadHeader(ec);
                                    t_RunningGuard = outer;
                                });
        return true;
    } catch (std::exception const& e) {
        error = e.what();
    } catch (...) {
        error = "unknown exception";
    }
    return false;
}

bool ASIOSocketConnection::StartBodyRead(AString& error)
{
    try {
        std::shared_ptr<Guard> g = m_Guard;
        std::lock_guard<std::mutex> s(m_SocketLock);
        if (m_bSocketClosed) {
            error = "socket closed";
            return false;
        }
        boost::asio::async_read(m_Socket, boost::asio::buffer(m_pReadMessage->payload, m_pReadMessage->length),
                                [g](const boost::system::error_code& ec, std::size_t) {
                                    std::lock_guard<std::mutex> l(g->lock);
                                    if (!g->conn)
                                        return;
                                    const void* outer = t_RunningGuard;
                                    t_RunningGuard = g.get();
                                    g->conn->HandleReadBody(ec);
                                    t_RunningGuard = outer;
                                });
        return true;
    } catch (std::exception const& e) {
        error = e.what();
    } catch (...) {
        error = "unknown exception";
    }
    return false;
}

void ASIOSocketConnection::ArmScratchRead()
{
    try {
        std::shared_ptr<Guard> g = m_Guard;
        std::lock_guard<std::mutex> s(m_SocketLock);
        if (m_bSocketClosed)
            return;
        // Its buffer and its completion belong to the guard, which outlives
        // the connection as long as the read is outstanding.
        boost::asio::async_read(m_Socket, boost::asio::buffer(g->scratch, sizeof(g->scratch)),
                                [g](const boost::system::error_code&, std::size_t) {});
    } catch (...) {
    }
}

void ASIOSocketConnection::ShutdownAndClose()
{
    {
        // Shutting down first wakes a writer that waits for the socket.
        std::lock_guard<std::mutex> s(m_SocketLock);
        if (!m_bSocketClosed && m_Socket.is_open()) {
            boost::system::error_code ec;
            m_Socket.shutdown(boost::asio::ip::tcp::socket::shutdown_both, ec);
        }
    }
    std::lock_guard<std::mutex> w(m_WriteLock);
    std::lock_guard<std::mutex> s(m_SocketLock);
    if (!m_bSocketClosed) {
        boost::system::error_code ec;
        m_Socket.close(ec);
        m_bSocketClosed = true;
    }
}

int ASIOSocketConnection::InternalStart()
{
    m_pReadMessage = NewRecord();
    if (!m_pReadMessage) {
        KES_ASSERT_MSG("Memory alloc failure in handle accept.");
        return -1;
    }
    try {
        if (my_kes_debug_data.GetLevel() >= 6) {
            unsigned lp = 0, rp = 0;
            AString la = EndpointText(m_Socket, false, lp);
            AString ra = EndpointText(m_Socket, true, rp);
            VadUvazo(6,
                     "*Info: Connection InternalStart setting up async read handler for creator %d , instance id %d\n"
                     "    Socket: %s:%u(local) -> %s:%u(remote)\n",
                     CreatorID(), m_RequesterID, la.c_str(), lp, ra.c_str(), rp);
        }
        {
            std::lock_guard<std::mutex> s(m_SocketLock);
            m_Socket.set_option(boost::asio::ip::tcp::no_delay(true));
        }
        AString error;
        if (!StartHeaderRead(error)) {
            VadUvazo(1, "*Error: Connection InternalStart for creator %d , instance id %d. Failed with error: %s.\n",
                     CreatorID(), m_RequesterID, error.c_str());
            return -4;
        }
    } catch (std::exception const& e) {
        VadUvazo(1, "*Error: Connection InternalStart for creator %d , instance id %d. Failed with error: %s.\n",
                 CreatorID(), m_RequesterID, e.what());
        return -4;
    }
    return 0;
}

void ASIOSocketConnection::HandleReadHeader(boost::system::error_code const& ec)
{
    if (m_bReadsAbandoned)
        return;
    core::CxLoggingHelper trace(6, "ASIOSocketConnection::HandleReadHeader()");
    int r = CurrentState()->HandleReadHeader(this, ec);
    if (r == 0)
        return;
    MarkReadingEnded();
    if (m_bStopping && (ec == boost::asio::error::eof || ec == boost::asio::error::operation_aborted ||
                        ec == boost::asio::error::bad_descriptor))
        VadUvazo(1, "*Warning: Connection HandleReadHeader for creator %d , instance id %d, returning with error no: %d.\n",
                 CreatorID(), m_RequesterID, ec.value());
    else
        ReportError(SocketConnectionManager::kReadError, r);
}

void ASIOSocketConnection::HandleReadBody(boost::system::error_code const& ec)
{
    if (m_bReadsAbandoned)
        return;
    core::CxLoggingHelper trace(6, "ASIOSocketConnection::HandleReadBody()");
    int r = CurrentState()->HandleReadBody(this, ec);
    if (r == 0)
        return;
    MarkReadingEnded();
    if (m_bStopping && (ec == boost::asio::error::eof || ec == boost::asio::error::operation_aborted ||
                        ec == boost::asio::error::bad_descriptor))
        VadUvazo(1, "*Warning: Connection HandleReadBody for creator %d , instance id %d, returning with error no: %d.\n",
                 CreatorID(), m_RequesterID, ec.value());
    else
        ReportError(SocketConnectionManager::kReadError, r);
}

int ASIOSocketConnection::InternalHandleReadHeader(boost::system::error_code const& ec)
{
    core::CxLoggingHelper trace(6, "ASIOSocketConnection::InternalHandleReadHeader()");
    if (ec || !m_pReadMessage) {
        FreeRecord(m_pReadMessage);
        return -4;
    }
    KestroCOM::DecodeCommMessageHeader(m_Guard->header, *m_pReadMessage);
    m_pReadMessage->payload = nullptr;

    if (KestroCOM::IsEOFMessage(*m_pReadMessage)) {
        VadUvazo(3, "*Info: Connection InternalReadHeaderHandler called with EOF for creator %d , instance id %d.\n",
                 CreatorID(), m_RequesterID);
        FreeRecord(m_pReadMessage);
        Write(KestroCOM::MakeTransportMessage(KestroCOM::kEOFReplyFunctionID));
        m_bEOFReceived = true;
        MarkReadingEnded();
        // Nothing more will be read: a connection nobody uses would
        // otherwise keep its socket for good.
        if (m_RequesterID == id::invalidID && !m_bStopping && m_pSink)
            m_pSink->ReportPeerEnded(this);
        return 0;
    }
    if (KestroCOM::IsEOFReplyMessage(*m_pReadMessage)) {
        VadUvazo(3, "*Info: Connection InternalReadHeaderHandler called with EOFREPLY for creator %d , instance id %d.\n",
                 CreatorID(), m_RequesterID);
        FreeRecord(m_pReadMessage);
        m_bEOFReplyReceived = true;
        MarkReadingEnded();
        return 0;
    }
    const uint32_t maxPayload = KestroCOM::GetMaxCommMessagePayload();
    if (m_pReadMessage->length > maxPayload) {
        VadUvazo(1,
                 "*Error: Connection InternalReadHeaderHandler payload length %u above the accepted maximum %u for "
                 "creator %d , instance id %d.\n",
                 m_pReadMessage->length, maxPayload, CreatorID(), m_RequesterID);
        m_pReadMessage->length = 0;
        FreeRecord(m_pReadMessage);
        return -4;
    }
    if (m_pReadMessage->length == 0) {
        VadUvazo(6, "*Info: Connection InternalReadHeaderHandler called with message payload 0 to instanceid %d for creator %d.\n",
                 m_pReadMessage->targetInstanceID, CreatorID());
        CommMessage* done = m_pReadMessage;
        m_pReadMessage = nullptr;
        int r = ReportReadCompletion(done);
        if (r == 3) {
            MarkReadingEnded();
            return 0;
        }
        if (r != 0)
            return -4;
        m_pReadMessage = NewRecord();
        if (!m_pReadMessage) {
            KES_ASSERT_MSG("Memory alloc failure in handle Read.");
            return -1;
        }
        VadUvazo(6, "*Info: Connection InternalReadHeaderHandler calling readheader for next message\n");
        AString error;
        if (!StartHeaderRead(error)) {
            VadUvazo(1, "*Error: Connection InternalReadHandler for creator %d , instance id %d. Failed with error: %s.\n",
                     CreatorID(), m_RequesterID, error.c_str());
            KES_ASSERT_MSG(" ASIOConenction Read error.");
            FreeRecord(m_pReadMessage);
            return -4;
        }
        return 0;
    }
    // Not zeroed: the read fills every byte.
    m_pReadMessage->payload = KestroCOM::AllocatePayload(m_pReadMessage->length);
    if (!m_pReadMessage->payload) {
        KES_ASSERT_MSG("Memory alloc failure in handle Read.");
        m_pReadMessage->length = 0;
        FreeRecord(m_pReadMessage);
        return -1;
    }
    VadUvazo(6, "*Info: Connection InternalReadHeaderHandler calling DataHandler for payload size %d  to instanceID %d for creator %d.\n",
             static_cast<int>(m_pReadMessage->length), m_pReadMessage->targetInstanceID, CreatorID());
    AString error;
    if (!StartBodyRead(error)) {
        VadUvazo(1, "*Error: Connection InternalReadHandler END for creator %d , instance id %d. Failed with error: %s.\n",
                 CreatorID(), m_RequesterID, error.c_str());
        KES_ASSERT_MSG(" ASIOConenction Read error.");
        FreeRecord(m_pReadMessage);
        return -4;
    }
    return 0;
}

int ASIOSocketConnection::InternalHandleReadBody(boost::system::error_code const& ec)
{
    core::CxLoggingHelper trace(6, "ASIOSocketConnection::InternalHandleReadBody()");
    if (ec || !m_pReadMessage) {
        VadUvazo(1, "*Warning: Connection InternalReadHandler END for creator %d , instance id %d. Failed with error: %d.\n",
                 CreatorID(), m_RequesterID, ec.value());
        FreeRecord(m_pReadMessage);
        return -4;
    }
    VadUvazo(6, "*Info: Connection InternalReadBodyHandler read the payload for creator %d , instance id %d.\n",
             CreatorID(), m_RequesterID);
    CommMessage* done = m_pReadMessage;
    m_pReadMessage = nullptr;
    int r = ReportReadCompletion(done);
    if (r == 3) {
        MarkReadingEnded();
        return 0;
    }
    if (r != 0)
        return -4;
    m_pReadMessage = NewRecord();
    if (!m_pReadMessage) {
        KES_ASSERT_MSG("Memory alloc failure in handle accept.");
        return -1;
    }
    VadUvazo(6, "*Info: Connection InternalReadBodyHandler calling HeaderHandler for next message, for creator %d , instance id %d.\n",
             CreatorID(), m_RequesterID);
    AString error;
    if (!StartHeaderRead(error)) {
        VadUvazo(1, "*Warning: Connection InternalReadBodyHandler END for creator %d , instance id %d. Failed with error: %s.\n",
                 CreatorID(), m_RequesterID, error.c_str());
        KES_ASSERT_MSG(" ASIOConenction Read body error.");
        FreeRecord(m_pReadMessage);
        return -4;
    }
    return 0;
}

namespace {
// Sends `first` and then `second` as one byte stream, in sendmsg calls of at
// most kMaxWritePiece bytes each: a record's header goes out in the same
// call (and segment) as the start of its payload, not in one of its own.
// `currentFd` gives the socket, or -1 once it is closed.
bool WriteSpans(const std::function<int()>& currentFd, const char* first, size_t firstBytes, const char* second,
                size_t secondBytes, int& error)
{
    error = 0;
    Spans spans;
    if (firstBytes) {
        spans.part[spans.count].iov_base = const_cast<char*>(first);
        spans.part[spans.count++].iov_len = firstBytes;
    }
    if (secondBytes) {
        spans.part[spans.count].iov_base = const_cast<char*>(second);
        spans.part[spans.count++].iov_len = secondBytes;
    }
    const size_t n = spans.Total();
    if (n == 0)
        return true;
    size_t done = 0;
    for (;;) {
        const int fd = currentFd();
        if (fd < 0) {
            error = EBADF;
            VadUvazo(1, "ASIOSocketConnection::InternalWriteBlock failed write with ERROR: %d of %d bytes, error %d\n",
                     static_cast<int>(done), static_cast<int>(n), error);
            return false;
        }
        const size_t startedAt = done;
        int err = 0;
        while (done < n) {
            struct iovec iov[2];
            struct msghdr msg;
            std::memset(&msg, 0, sizeof(msg));
            msg.msg_iov = iov;
            msg.msg_iovlen = static_cast<size_t>(spans.Next(kMaxWritePiece, iov));
            ssize_t w = ::sendmsg(fd, &msg, MSG_NOSIGNAL);
            if (w >= 0) {
                done += static_cast<size_t>(w);
                spans.Consume(static_cast<size_t>(w));
                continue;
            }
            if (errno == EAGAIN || errno == EWOULDBLOCK) {
                struct pollfd p;
                p.fd = fd;
                p.events = POLLOUT;
                p.revents = 0;
                int pr = ::poll(&p, 1, -1);
                if (pr < 0 && errno != EINTR) {
                    err = errno;
                    break;
                }
                continue;
            }
            err = errno;
            break;
        }
        if (done == n)
            return true;
        if (err == EINTR) {
            VadUvazo(1, "ASIOSocketConnection::InternalWriteBlock EINTR recoverable partial write: %d of %d bytes\n",
                     static_cast<int>(done - startedAt), static_cast<int>(n - startedAt));
            continue;
        }
        error = err;
        VadUvazo(1, "ASIOSocketConnection::InternalWriteBlock failed write with ERROR: %d of %d bytes, error %d\n",
                 static_cast<int>(done - startedAt), static_cast<int>(n - startedAt), err);
        return false;
    }
}

} // namespace

bool ASIOSocketConnection::InternalWriteBlock(const char* data, size_t n, int& error)
{
    const auto fd = [this] {
        std::lock_guard<std::mutex> s(m_SocketLock);
        return !m_bSocketClosed && m_Socket.is_open() ? static_cast<int>(m_Socket.native_handle()) : -1;
    };
    return WriteSpans(fd, data, n, nullptr, 0, error);
}

int ASIOSocketConnection::InternalWrite(CommMessage const& message)
{
    VadUvazo(6, "*Info: Connection InternalWrite called for creator %d , instance id %d.\n", CreatorID(), m_RequesterID);
    bool ok = true;
    try {
        std::lock_guard<std::mutex> w(m_WriteLock);
        unsigned char header[KestroCOM::kCommMessageHeaderSize];
        KestroCOM::EncodeCommMessageHeader(message, header);
        int error = 0;
        // Only the size: a call's arguments travel by position, so no name
        // tells which of them is a password.
        if (message.length > 0 && message.payload)
            VadUvazo(7, "*Info: ASIOSocketConnection::InternalWrite message packet of %u bytes\n", message.length);
        const auto fd = [this] {
            std::lock_guard<std::mutex> s(m_SocketLock);
            return !m_bSocketClosed && m_Socket.is_open() ? static_cast<int>(m_Socket.native_handle()) : -1;
        };
        if (message.length > 0 && !message.payload) {
            ok = WriteSpans(fd, reinterpret_cast<const char*>(header), sizeof(header), nullptr, 0, error);
            if (ok) {
                error = EFAULT;
                ok = false;
            }
        } else {
            ok = WriteSpans(fd, reinterpret_cast<const char*>(header), sizeof(header), message.payload,
                            message.length, error);
        }
    } catch (std::exception const& e) {
        VadUvazo(1, "*Error: Connection InternalWrite for creator %d , instance id %d. Failed with error: %s.\n",
                 CreatorID(), m_RequesterID, e.what());
        KES_ASSERT_MSG(" ASIOConnection Write error.");
        return -4;
    }
    if (!ok) {
        // Reported without the write lock: the users told may write again.
        ReportError(SocketConnectionManager::kWriteError, -4);
        return -4;
    }
    return 0;
}

int ASIOSocketConnection::InternalStop()
{
    core::CxLoggingHelper trace(2, "ASIOSocketConnection::InternalStop()");
    // On this connection's own I/O thread nothing can read the awaited
    // record; the wait could only run into its time-out.
    const bool canWait = !OnOwnIOThread();
    try {
        m_bStopping = true;
        if (m_RequesterID != id::invalidID) {
            VadUvazo(2, "*Info: Connection InternalStop for creator(connector) %d , instance id %d. Sending EOF message, wait for reply...\n",
                     CreatorID(), m_RequesterID);
            int w = Write(KestroCOM::MakeTransportMessage(KestroCOM::kEOFFunctionID));
            if (w == 0 && canWait) {
                while (!m_bEOFReplyReceived && !m_bReadingEnded) {
                    int r = m_hEOFReplyEvent.Wait(kEOFWaitMs);
                    if (r == KestroCOM::Transport::kWaitTimeout) {
                        VadUvazo(1, "*Warning: Connection InternalStop for creator(connector) %d , instance id %d. EOF wait TIMEOUT \n",
                                 CreatorID(), m_RequesterID);
                        break;
                    }
                }
            }
            ShutdownAndClose();
            if (m_pCreator)
                m_pCreator->Close();
            VadUvazo(2, "*Info: Connection InternalStop for creator(connector) %d , instance id %d. Sockets shutdown\n",
                     CreatorID(), m_RequesterID);
            return 0;
        }
        VadUvazo(2, "*Info: Connection InternalStop for creator(Listener) %d , instance id %d. Waiting for EOF message from connector, wait for reply...\n",
                 CreatorID(), m_RequesterID);
        bool timedOut = false;
        if (canWait) {
            while (!m_bEOFReceived && !m_bReadingEnded) {
                if (m_hEOFEvent.Wait(kEOFWaitMs) != KestroCOM::Transport::kWaitObject0) {
                    timedOut = true;
                    break;
                }
            }
        }
        // Without the EOF (time-out, reading ended, or stopping on the own
        // I/O thread where nothing can read it), completions are ignored.
        if (!m_bEOFReceived) {
            if (timedOut)
                KES_ASSERT_MSG("ret == KSTR_WAIT_OBJECT_0");
            m_bReadsAbandoned = true;
            ArmScratchRead();
            if (timedOut)
                VadUvazo(2, "*Warning: Connection InternalStop for creator(Listener) %d , instance id %d. EOF wait TIMEOUT \n",
                         CreatorID(), m_RequesterID);
        }
        ShutdownAndClose();
        VadUvazo(2, "*Info: Connection InternalStop for creator(Listener) %d , instance id %d. Sockets shutdown\n",
                 CreatorID(), m_RequesterID);
        return 0;
    } catch (std::exception const& e) {
        VadUvazo(1, "*Error: Connection InternalStop for creator(connector) %d , instance id %d. Failed with error: %s.\n",
                 CreatorID(), m_RequesterID, e.what());
        KES_ASSERT_MSG(" ASIOConnection stop error");
        return -4;
    }
}

int ASIOSocketConnection::InternalStopOnError()
{
    core::CxLoggingHelper trace(2, "ASIOSocketConnection::InternalStopOnError()");
    try {
        m_bStopping = true;
        ShutdownAndClose();
        if (m_RequesterID != id::invalidID) {
            if (m_pCreator)
                m_pCreator->Close();
            VadUvazo(1, "*Warning: Connection InternalStopOnError for creator(connector) %d , instance id %d. Sockets shutdown\n",
                     CreatorID(), m_RequesterID);
        } else {
            VadUvazo(1, "*Warning: Connection InternalStopOnError for creator(Listener) %d , instance id %d. Sockets shutdown\n",
                     CreatorID(), m_RequesterID);
        }
        return 0;
    } catch (...) {
        KES_ASSERT_MSG(" ASIOConnection stop error");
        return -4;
    }
}

int ASIOSocketConnection::DuplicateSocket()
{
    // A copy, so that the checks read /proc without holding the socket lock.
    std::lock_guard<std::mutex> s(m_SocketLock);
    if (m_bSocketClosed || !m_Socket.is_open())
        return -1;
    return dup(static_cast<int>(m_Socket.native_handle()));
}
