#include "ASIOSocketConnection.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <algorithm>
#include <functional>
#include <limits>
#include <new>
#include <vector>

#include <poll.h>
#include <sys/socket.h>
#include <sys/uio.h>
#include <unistd.h>

#include "cxcore/Assert.h"
#include "cxcore/Log.h"
#include "cxcore/Sync.h"
#include "SocketConnectionManager.h"

using namespace KestroCOM::Transport;

namespace {

// Bytes handed to one sendmsg. Large: on loopback every call pushes and
// wakes the reader, so a 1 MiB body in 64 KiB pieces cost 16 of each; the
// kernel still segments and paces the stream itself.
const size_t kMaxWritePiece = 8u << 20;
// A body with more than this still to come is waited for with the socket's
// low-water mark raised (see SetReceiveLowWater); below it a wake-up per
// segment costs less than the two setsockopt calls.
const size_t kLowWaterFrom = 64 * 1024;
// Highest low-water mark asked for: the reader wakes at least once per this
// many bytes and copies them while the rest is still on its way.
const size_t kMaxLowWater = 512 * 1024;

std::atomic<uint32_t> g_MaxPayload{0};  // 0: not yet read from the environment
// Records read at once, without going back to the I/O context, before the
// connection lets the other connections of its I/O thread have a turn.
const int kInlineReadBudget = 16;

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


KestroCOM::Transport::TransportSettings KestroCOM::Transport::TransportSettings::FromProcess()
{
    TransportSettings s;
    s.maxPayload = GetMaxCommMessagePayload();
    return s;
}

// ---------------------------------------------------------------- states

bool ASIOSocketConnectionStateBase::ChangeState(ASIOSocketConnection* conn, States from, States to)
{
    ASIOSocketConnection::StatePtr next;
    switch (to) {
    case UnInitialized: next = std::make_shared<ASIOSocketConnectionUnInitialized>(from); break;
    case Open: next = std::make_shared<ASIOSocketConnectionOpen>(from); break;
    case Error: next = std::make_shared<ASIOSocketConnectionError>(from); break;
    case Closed: next = std::make_shared<ASIOSocketConnectionClosed>(from); break;
    }
    std::lock_guard<std::mutex> g(conn->m_StateLock);
    if (!conn->m_pState || conn->m_pState->GetStateID() != from)
        return false;
    VadUvazo(7, "*Info: ASIOSocketConnectionStateBase::ChangeState for connID %d, from %d to %d.\n", conn->m_ID,
             static_cast<int>(from), static_cast<int>(to));
    // The state being left stays alive as long as an operation running in
    // it holds it (CurrentState hands out shared references).
    conn->m_pState = std::move(next);
    return true;
}

int ASIOSocketConnectionUnInitialized::Start(ASIOSocketConnection* conn)
{
    int r = conn->InternalStart();
    ChangeState(conn, UnInitialized, r == kTransportOK ? Open : Error);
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
    return kWrongState;
}
int ASIOSocketConnectionUnInitialized::HandleReadHeader(ASIOSocketConnection*, boost::system::error_code const&)
{
    KES_ASSERT_MSG("Connection not Initialized. Should not come here");
    return kWrongState;
}
int ASIOSocketConnectionUnInitialized::HandleReadBody(ASIOSocketConnection*, boost::system::error_code const&)
{
    KES_ASSERT_MSG("Connection not Initialized. Should not come here");
    return kWrongState;
}

int ASIOSocketConnectionOpen::Start(ASIOSocketConnection*)
{
    KES_ASSERT_MSG(" Connection already started. Incorrect Start call.");
    return kTransportOK;
}
int ASIOSocketConnectionOpen::Stop(ASIOSocketConnection* conn)
{
    int r = conn->InternalStop();
    ChangeState(conn, Open, Closed);
    return r;
}
// A failure moves Open to Error in the connection's one failure path (Fail).
int ASIOSocketConnectionOpen::Write(ASIOSocketConnection* conn, CommMessage const& message)
{
    return conn->InternalWrite(message);
}
int ASIOSocketConnectionOpen::HandleReadHeader(ASIOSocketConnection* conn, boost::system::error_code const& ec)
{
    return conn->InternalHandleReadHeader(ec);
}
int ASIOSocketConnectionOpen::HandleReadBody(ASIOSocketConnection* conn, boost::system::error_code const& ec)
{
    return conn->InternalHandleReadBody(ec);
}

int ASIOSocketConnectionError::Start(ASIOSocketConnection*)
{
    KES_ASSERT_MSG(" Connection Error. Incorrect Start call.");
    return kWrongState;
}
int ASIOSocketConnectionError::Stop(ASIOSocketConnection* conn)
{
    if (m_PreviousState == Open)
        conn->InternalStopOnError();
    return kTransportOK;
}
int ASIOSocketConnectionError::Write(ASIOSocketConnection*, CommMessage const&)
{
    KES_ASSERT_MSG(" Connection Error. Cannot Write.");
    return kWrongState;
}
int ASIOSocketConnectionError::HandleReadHeader(ASIOSocketConnection*, boost::system::error_code const&)
{
    KES_ASSERT_MSG("Connection Error.Cannot read.");
    return kWrongState;
}
int ASIOSocketConnectionError::HandleReadBody(ASIOSocketConnection*, boost::system::error_code const&)
{
    KES_ASSERT_MSG("Connection Error.Cannot read.");
    return kWrongState;
}

int ASIOSocketConnectionClosed::Start(ASIOSocketConnection*)
{
    KES_ASSERT_MSG(" Connection Closed. Cannot Start");
    return kWrongState;
}
int ASIOSocketConnectionClosed::Stop(ASIOSocketConnection*)
{
    KES_ASSERT_MSG(" Connection Closed. Cannot Stop");
    return kTransportOK;
}
int ASIOSocketConnectionClosed::Write(ASIOSocketConnection*, CommMessage const&)
{
    KES_ASSERT_MSG(" Connection Closed.Cannot write");
    return kWrongState;
}
int ASIOSocketConnectionClosed::HandleReadHeader(ASIOSocketConnection*, boost::system::error_code const&)
{
    return kTransportOK;
}
int ASIOSocketConnectionClosed::HandleReadBody(ASIOSocketConnection*, boost::system::error_code const&)
{
    return kTransportOK;
}

// ---------------------------------------------------------------- connection

ASIOSocketConnection::ASIOSocketConnection(int id, std::shared_ptr<boost::asio::io_context> io,
                                           IConnectionReportSink* sink, IConnectionCreator* creator, int requesterID,
                                           bool orphanOnError, Settings const& settings)
    : m_IO(std::move(io)), m_Socket(*m_IO), m_pSink(sink), m_pCreator(creator),
      m_pState(std::make_shared<ASIOSocketConnectionUnInitialized>(ASIOSocketConnectionStateBase::UnInitialized)),
      m_ID(id), m_RequesterID(requesterID), m_bOrphanOnError(orphanOnError), m_Settings(settings),
      m_CreatorID(creator ? creator->GetID() : id::invalidID)
{
    core::CxLoggingHelper trace(2, "ASIOSocketConnection::ASIOSocketConnection()");
    VadUvazo(2, "*Info: Connection created for creator %d, instanceid %d \n", CreatorID(), m_RequesterID);
}

ASIOSocketConnection::~ASIOSocketConnection()
{
    core::CxLoggingHelper trace(2, "ASIOSocketConnection::~ASIOSocketConnection()");
    VadUvazo(2, "*Info: Connection destroyed for creator %d, instanceid %d \n", CreatorID(), m_RequesterID);
    // The last reference is gone: no completion is outstanding and no write
    // in progress, so the descriptor can be given back.
    m_pDeadlineTimer.reset();
    boost::system::error_code ec;
    m_Socket.close(ec);
    FreeRecord(m_pReadMessage);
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
    // Kept from construction: a write may outlive the creator.
    return m_CreatorID;
}

ASIOSocketConnection::StatePtr ASIOSocketConnection::CurrentState()
{
    std::lock_guard<std::mutex> g(m_StateLock);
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
    return KestroCOM::Transport::CurrentIOContext() == static_cast<const void*>(m_IO.get());
}

int ASIOSocketConnection::ReportReadCompletion(CommMessage* message)
{
    if (m_pSink)
        return m_pSink->ReportReadCompletion(kTransportOK, this, message);
    FreeRecord(message);
    return kTransportOK;
}

void ASIOSocketConnection::Fail(int kind, int code, const char* reason)
{
    if (kind == SocketConnectionManager::kReadError)
        MarkReadingEnded();
    // Only the first failure moves Open to Error; a later one (the read that
    // a failed write's shut-down ends, say) has been reported already.
    if (!CurrentState()->ChangeState(this, ASIOSocketConnectionStateBase::Open, ASIOSocketConnectionStateBase::Error))
        return;
    VadUvazo(1, "*Warning: Connection %d for creator %d , instance id %d failed (%s, code %d): %s.\n", m_ID,
             CreatorID(), m_RequesterID, kind == SocketConnectionManager::kReadError ? "read" : "write", code,
             reason ? reason : "unknown");
    if (m_pSink)
        m_pSink->ReportError(kind, code, this, m_bOrphanOnError);
}

bool ASIOSocketConnection::ArmReadWait(AString& error)
{
    if (m_bShutDown) {
        error = "socket shut down";
        return false;
    }
    try {
        auto self = shared_from_this();
        // A wait, not a read: the bytes go to whoever reads first, this I/O
        // thread or a thread waiting for a record (AwaitRecords), and no
        // receive is issued only to find the socket empty.
        m_Socket.async_wait(boost::asio::socket_base::wait_read,
                            [self](const boost::system::error_code& ec) { self->OnReadable(ec); });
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
        // Armed on the I/O thread, which alone starts reads; the read stays
        // outstanding until the socket is shut down. Weak: an I/O context
        // that no longer runs must not keep the connection alive.
        std::weak_ptr<ASIOSocketConnection> weak = shared_from_this();
        boost::asio::post(*m_IO, [weak] {
            if (auto self = weak.lock())
                boost::asio::async_read(self->m_Socket, boost::asio::buffer(self->m_Scratch, sizeof(self->m_Scratch)),
                                        [](const boost::system::error_code&, std::size_t) {});
        });
    } catch (...) {
    }
}

void ASIOSocketConnection::Shutdown()
{
    // Wakes a writer that waits for the socket and ends the outstanding
    // read; the descriptor itself is closed by the destructor.
    if (m_bShutDown.exchange(true) || !m_Socket.is_open())
        return;
    ::shutdown(static_cast<int>(m_Socket.native_handle()), SHUT_RDWR);
}

int ASIOSocketConnection::InternalStart()
{
    m_pReadMessage = NewRecord();
    m_InBuffer.reset(new (std::nothrow) unsigned char[kInBufferBytes]);
    if (!m_pReadMessage || !m_InBuffer) {
        FreeRecord(m_pReadMessage);
        KES_ASSERT_MSG("Memory alloc failure in handle accept.");
        return kNoMemory;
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
        m_Socket.set_option(boost::asio::ip::tcp::no_delay(true));
        AString error;
        if (!ArmReadWait(error)) {
            VadUvazo(1, "*Error: Connection InternalStart for creator %d , instance id %d. Failed with error: %s.\n",
                     CreatorID(), m_RequesterID, error.c_str());
            return kTransportFailed;
        }
    } catch (std::exception const& e) {
        VadUvazo(1, "*Error: Connection InternalStart for creator %d , instance id %d. Failed with error: %s.\n",
                 CreatorID(), m_RequesterID, e.what());
        return kTransportFailed;
    }
    return kTransportOK;
}

void ASIOSocketConnection::OnReadable(boost::system::error_code const& ec)
{
    if (ec) {
        // The socket was closed under the wait: a read failure like any.
        if (!m_bReadsAbandoned && m_ReadLock.try_lock()) {
            std::lock_guard<std::mutex> g(m_ReadLock, std::adopt_lock);
            Complete(m_InBody ? kNextBody : kNextHeader, ec);
        }
        MarkReadingEnded();
        return;
    }
    const DrainResult d = ReadWhatIsThere(kInlineReadBudget);
    if (d == kDrainEnded)
        return;
    if (d == kDrainMore) {
        // Let the other connections of this I/O thread have a turn.
        auto self = shared_from_this();
        boost::asio::post(*m_IO, [self] { self->OnReadable(boost::system::error_code()); });
        return;
    }
    AString error;
    if (ArmReadWait(error))
        return;
    MarkReadingEnded();
    if (m_bShutDown)
        return;  // a stop is under way
    VadUvazo(1, "*Error: Connection InternalReadHandler for creator %d , instance id %d. Failed with error: %s.\n",
             CreatorID(), m_RequesterID, error.c_str());
    KES_ASSERT_MSG(" ASIOConenction Read error.");
    Fail(SocketConnectionManager::kReadError, kTransportFailed, "the next read could not be started");
}

ASIOSocketConnection::DrainResult ASIOSocketConnection::ReadWhatIsThere(int budget)
{
    // The read lock is only ever tried, never waited for: a thread that
    // finds it taken leaves a request, and the holder reads once more
    // before it lets go, so no bytes are left unread and no thread blocks.
    m_ReadRequests.fetch_add(1, std::memory_order_acq_rel);
    if (!m_ReadLock.try_lock())
        return kDrainDone;
    for (;;) {
        m_ReadRequests.store(0, std::memory_order_release);
        const DrainResult d = Drain(budget);
        m_ReadLock.unlock();
        if (d != kDrainDone || m_ReadRequests.load(std::memory_order_acquire) == 0 || !m_ReadLock.try_lock())
            return d;
    }
}

ASIOSocketConnection::DrainResult ASIOSocketConnection::Drain(int budget)
{
    const int fd = static_cast<int>(m_Socket.native_handle());
    // The last receive brought fewer bytes than it had room for: the socket
    // is empty, and another receive would only say so.
    bool empty = false;
    for (;;) {
        if (m_bReadsAbandoned || m_bReadingEnded || !m_pReadMessage)
            return kDrainEnded;
        NextRead next = kNextNone;
        if (m_InBody) {
            if (m_BodyHave == m_pReadMessage->length) {
                // A header must wake the reader at its first byte again.
                SetReceiveLowWater(0);
                next = kNextBody;
            }
        } else if (m_InEnd - m_InStart >= sizeof(m_Header)) {
            std::memcpy(m_Header, m_InBuffer.get() + m_InStart, sizeof(m_Header));
            m_InStart += sizeof(m_Header);
            next = kNextHeader;
        }
        if (next != kNextNone) {
            if (!Complete(next, boost::system::error_code()))
                return kDrainEnded;
            if (--budget <= 0)
                return kDrainMore;
            continue;
        }
        if (empty)
            return Drained();
        char* into;
        size_t room;
        if (m_InBody) {
            // The rest of a body goes straight into its payload.
            into = m_pReadMessage->payload + m_BodyHave;
            room = m_pReadMessage->length - m_BodyHave;
        } else {
            if (m_InStart > 0) {
                std::memmove(m_InBuffer.get(), m_InBuffer.get() + m_InStart, m_InEnd - m_InStart);
                m_InEnd -= m_InStart;
                m_InStart = 0;
            }
            into = reinterpret_cast<char*>(m_InBuffer.get()) + m_InEnd;
            room = kInBufferBytes - m_InEnd;
        }
        const ssize_t r = ::recv(fd, into, room, MSG_DONTWAIT);
        if (r > 0) {
            if (m_InBody)
                m_BodyHave += static_cast<uint32_t>(r);
            else
                m_InEnd += static_cast<size_t>(r);
            empty = static_cast<size_t>(r) < room;
            continue;
        }
        if (r < 0 && (errno == EAGAIN || errno == EWOULDBLOCK))
            return Drained();
        if (r < 0 && errno == EINTR)
            continue;
        const boost::system::error_code ec =
            r == 0 ? boost::system::error_code(boost::asio::error::eof)
                   : boost::system::error_code(errno, boost::system::system_category());
        Complete(m_InBody ? kNextBody : kNextHeader, ec);
        MarkReadingEnded();
        return kDrainEnded;
    }
}

bool ASIOSocketConnection::Complete(NextRead next, boost::system::error_code const& ec)
{
    const bool header = next == kNextHeader;
    core::CxLoggingHelper trace(6, header ? "ASIOSocketConnection::HandleReadHeader()"
                                          : "ASIOSocketConnection::HandleReadBody()");
    const char* reason = nullptr;
    m_pReadFailure = &reason;
    StatePtr state = CurrentState();
    const int r = header ? state->HandleReadHeader(this, ec) : state->HandleReadBody(this, ec);
    m_pReadFailure = nullptr;
    if (r != kTransportOK) {
        MarkReadingEnded();
        if (m_bStopping && (ec == boost::asio::error::eof || ec == boost::asio::error::operation_aborted ||
                            ec == boost::asio::error::bad_descriptor))
            VadUvazo(1, header ? "*Warning: Connection HandleReadHeader for creator %d , instance id %d, returning with error no: %d.\n"
                               : "*Warning: Connection HandleReadBody for creator %d , instance id %d, returning with error no: %d.\n",
                     CreatorID(), m_RequesterID, ec.value());
        else if (state->GetStateID() == ASIOSocketConnectionStateBase::Open)
            Fail(SocketConnectionManager::kReadError, r, reason ? reason : ec ? ec.message().c_str() : "read failed");
        return false;
    }
    // A closed connection ignores what still comes and reads no more.
    if (state->GetStateID() != ASIOSocketConnectionStateBase::Open) {
        MarkReadingEnded();
        return false;
    }
    return true;
}

int ASIOSocketConnection::AwaitRecords(int wakeFd, int timeoutMs)
{
    if (m_bReadingEnded || m_bReadsAbandoned || m_bShutDown)
        return kNotAwaitable;
    bool expected = false;
    if (!m_bAwaited.compare_exchange_strong(expected, true))
        return kReadByOther;
    struct pollfd p[2];
    p[0].fd = static_cast<int>(m_Socket.native_handle());
    p[0].events = POLLIN;
    p[0].revents = 0;
    p[1].fd = wakeFd;
    p[1].events = POLLIN;
    p[1].revents = 0;
    const int n = ::poll(p, wakeFd >= 0 ? 2 : 1, timeoutMs);
    if (n > 0 && p[0].revents != 0) {
        // While it delivers, this thread stands in for the I/O thread: a
        // stop that a record asks for is handed off the same way.
        const void* saved = KestroCOM::Transport::CurrentIOContext();
        KestroCOM::Transport::SetCurrentIOContext(m_IO.get());
        ReadWhatIsThere(std::numeric_limits<int>::max());
        KestroCOM::Transport::SetCurrentIOContext(saved);
    }
    m_bAwaited = false;
    return kTransportOK;
}

ASIOSocketConnection::DrainResult ASIOSocketConnection::Drained()
{
    // Whoever waits next for the rest of a large body wakes once much of it
    // is there, not at every segment.
    if (m_InBody)
        SetReceiveLowWater(m_pReadMessage->length - m_BodyHave);
    return kDrainDone;
}

void ASIOSocketConnection::SetReceiveLowWater(size_t missing)
{
    // The waiting thread wakes once `missing` bytes (at most kMaxLowWater)
    // are queued instead of at every segment; the kernel still wakes it
    // early when its receive window or buffer runs full, or the peer ends.
    // Bodies of up to kLowWaterFrom, and 0, restore the mark of 1.
    const size_t mark = missing <= kLowWaterFrom ? 1 : missing < kMaxLowWater ? missing : kMaxLowWater;
    if (mark == m_ReceiveLowWater)
        return;
    const int value = static_cast<int>(mark);
    // A failure only costs wake-ups (a closed socket fails the read itself).
    if (::setsockopt(static_cast<int>(m_Socket.native_handle()), SOL_SOCKET, SO_RCVLOWAT, &value, sizeof value) == 0)
        m_ReceiveLowWater = mark;
}

void ASIOSocketConnection::SetReadFailure(const char* reason)
{
    if (m_pReadFailure)
        *m_pReadFailure = reason;
}

int ASIOSocketConnection::ReadNext(bool afterBody)
{
    m_InBody = false;
    m_pReadMessage = NewRecord();
    if (!m_pReadMessage) {
        if (afterBody)
            KES_ASSERT_MSG("Memory alloc failure in handle accept.");
        else
            KES_ASSERT_MSG("Memory alloc failure in handle Read.");
        SetReadFailure("no memory for a record");
        return kNoMemory;
    }
    return kTransportOK;
}

int ASIOSocketConnection::ReadBody()
{
    // What of the body came with its header; Drain receives the rest.
    const size_t there = std::min<size_t>(m_InEnd - m_InStart, m_pReadMessage->length);
    std::memcpy(m_pReadMessage->payload, m_InBuffer.get() + m_InStart, there);
    m_InStart += there;
    m_BodyHave = static_cast<uint32_t>(there);
    m_InBody = true;
    return kTransportOK;
}

// A record went to the sink: what its answer means for reading.
int ASIOSocketConnection::AfterDelivery(int sinkResult, bool afterBody)
{
    if (sinkResult == kStopReading) {
        MarkReadingEnded();
        return kTransportOK;
    }
    if (sinkResult != kTransportOK) {
        SetReadFailure("the record's consumer failed it");
        return kTransportFailed;
    }
    return ReadNext(afterBody);
}

int ASIOSocketConnection::InternalHandleReadHeader(boost::system::error_code const& ec)
{
    core::CxLoggingHelper trace(6, "ASIOSocketConnection::InternalHandleReadHeader()");
    if (ec || !m_pReadMessage) {
        FreeRecord(m_pReadMessage);
        return kTransportFailed;
    }
    KestroCOM::DecodeCommMessageHeader(m_Header, *m_pReadMessage);
    m_pReadMessage->payload = nullptr;

    if (KestroCOM::IsEOFMessage(*m_pReadMessage)) {
        VadUvazo(3, "*Info: Connection InternalReadHeaderHandler called with EOF for creator %d , instance id %d.\n",
                 CreatorID(), m_RequesterID);
        FreeRecord(m_pReadMessage);
        // Ended before the reply leaves: once the peer has it, its side may
        // move on, and this side must already count as ended (IsReading).
        // A stop waits for MarkReadingEnded, so the reply still goes out.
        m_bEOFReceived = true;
        Write(KestroCOM::MakeTransportMessage(KestroCOM::kEOFReplyFunctionID));
        MarkReadingEnded();
        // Nothing more will be read: a connection nobody uses would
        // otherwise keep its socket for good.
        if (m_RequesterID == id::invalidID && !m_bStopping && m_pSink)
            m_pSink->ReportPeerEnded(this);
        return kTransportOK;
    }
    if (KestroCOM::IsEOFReplyMessage(*m_pReadMessage)) {
        VadUvazo(3, "*Info: Connection InternalReadHeaderHandler called with EOFREPLY for creator %d , instance id %d.\n",
                 CreatorID(), m_RequesterID);
        FreeRecord(m_pReadMessage);
        m_bEOFReplyReceived = true;
        MarkReadingEnded();
        return kTransportOK;
    }
    if (m_pReadMessage->length > m_Settings.maxPayload) {
        VadUvazo(1,
                 "*Error: Connection InternalReadHeaderHandler payload length %u above the accepted maximum %u for "
                 "creator %d , instance id %d.\n",
                 m_pReadMessage->length, m_Settings.maxPayload, CreatorID(), m_RequesterID);
        m_pReadMessage->length = 0;
        FreeRecord(m_pReadMessage);
        SetReadFailure("a header announced more than the largest accepted payload");
        return kTransportFailed;
    }
    if (m_pReadMessage->length == 0) {
        VadUvazo(6, "*Info: Connection InternalReadHeaderHandler called with message payload 0 to instanceid %d for creator %d.\n",
                 m_pReadMessage->targetInstanceID, CreatorID());
        CommMessage* done = m_pReadMessage;
        m_pReadMessage = nullptr;
        const int r = ReportReadCompletion(done);
        if (r == kTransportOK)
            VadUvazo(6, "*Info: Connection InternalReadHeaderHandler calling readheader for next message\n");
        return AfterDelivery(r, false);
    }
    // Not zeroed: the read fills every byte.
    m_pReadMessage->payload = KestroCOM::AllocatePayload(m_pReadMessage->length);
    if (!m_pReadMessage->payload) {
        KES_ASSERT_MSG("Memory alloc failure in handle Read.");
        m_pReadMessage->length = 0;
        FreeRecord(m_pReadMessage);
        SetReadFailure("no memory for the payload");
        return kNoMemory;
    }
    VadUvazo(6, "*Info: Connection InternalReadHeaderHandler calling DataHandler for payload size %d  to instanceID %d for creator %d.\n",
             static_cast<int>(m_pReadMessage->length), m_pReadMessage->targetInstanceID, CreatorID());
    return ReadBody();
}

int ASIOSocketConnection::InternalHandleReadBody(boost::system::error_code const& ec)
{
    core::CxLoggingHelper trace(6, "ASIOSocketConnection::InternalHandleReadBody()");
    if (ec || !m_pReadMessage) {
        VadUvazo(1, "*Warning: Connection InternalReadHandler END for creator %d , instance id %d. Failed with error: %d.\n",
                 CreatorID(), m_RequesterID, ec.value());
        FreeRecord(m_pReadMessage);
        return kTransportFailed;
    }
    VadUvazo(6, "*Info: Connection InternalReadBodyHandler read the payload for creator %d , instance id %d.\n",
             CreatorID(), m_RequesterID);
    CommMessage* done = m_pReadMessage;
    m_pReadMessage = nullptr;
    const int r = ReportReadCompletion(done);
    if (r == kTransportOK)
        VadUvazo(6, "*Info: Connection InternalReadBodyHandler calling HeaderHandler for next message, for creator %d , instance id %d.\n",
                 CreatorID(), m_RequesterID);
    return AfterDelivery(r, true);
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
    return WriteSpans(WriteDescriptor(), data, n, nullptr, 0, error);
}

std::function<int()> ASIOSocketConnection::WriteDescriptor()
{
    // No lock: the descriptor stays ours until the destructor, and every
    // writer holds a reference; after a shut-down nothing more goes out.
    return [this] { return !m_bShutDown && m_Socket.is_open() ? static_cast<int>(m_Socket.native_handle()) : kNoSocketDescriptor; };
}

int ASIOSocketConnection::WriteRecords(CommMessage const* messages, size_t count)
{
    // One system call and one wake-up of the peer for the lot, rather than
    // one per record.
    bool headersOnly = count > 1 && CurrentState()->GetStateID() == ASIOSocketConnectionStateBase::Open;
    for (size_t i = 0; headersOnly && i < count; ++i)
        headersOnly = messages[i].length == 0;
    if (!headersOnly)
        return IConnection::WriteRecords(messages, count);
    std::vector<char> bytes(count * KestroCOM::kCommMessageHeaderSize);
    for (size_t i = 0; i < count; ++i)
        KestroCOM::EncodeCommMessageHeader(
            messages[i], reinterpret_cast<unsigned char*>(bytes.data() + i * KestroCOM::kCommMessageHeaderSize));
    int error = 0;
    bool ok;
    {
        std::lock_guard<std::mutex> w(m_WriteLock);
        ok = InternalWriteBlock(bytes.data(), bytes.size(), error);
    }
    if (!ok) {
        Fail(SocketConnectionManager::kWriteError, kTransportFailed,
             error == EBADF ? "the socket is shut down" : std::strerror(error));
        return kTransportFailed;
    }
    return kTransportOK;
}

int ASIOSocketConnection::InternalWrite(CommMessage const& message)
{
    VadUvazo(6, "*Info: Connection InternalWrite called for creator %d , instance id %d.\n", CreatorID(), m_RequesterID);
    bool ok = true;
    const char* reason = nullptr;
    try {
        std::lock_guard<std::mutex> w(m_WriteLock);
        unsigned char header[KestroCOM::kCommMessageHeaderSize];
        KestroCOM::EncodeCommMessageHeader(message, header);
        int error = 0;
        // Only the size: a call's arguments travel by position, so no name
        // tells which of them is a password.
        if (message.length > 0 && message.payload)
            VadUvazo(7, "*Info: ASIOSocketConnection::InternalWrite message packet of %u bytes\n", message.length);
        if (message.length > 0 && !message.payload) {
            ok = WriteSpans(WriteDescriptor(), reinterpret_cast<const char*>(header), sizeof(header), nullptr, 0, error);
            reason = "a record announced a payload it did not carry";
            ok = false;
        } else {
            ok = WriteSpans(WriteDescriptor(), reinterpret_cast<const char*>(header), sizeof(header), message.payload,
                            message.length, error);
            if (!ok)
                reason = error == EBADF ? "the socket is shut down" : std::strerror(error);
        }
    } catch (std::exception const& e) {
        VadUvazo(1, "*Error: Connection InternalWrite for creator %d , instance id %d. Failed with error: %s.\n",
                 CreatorID(), m_RequesterID, e.what());
        KES_ASSERT_MSG(" ASIOConnection Write error.");
        ok = false;
        reason = "exception while writing";
    }
    if (!ok) {
        // Reported without the write lock: the users told may write again.
        Fail(SocketConnectionManager::kWriteError, kTransportFailed, reason);
        return kTransportFailed;
    }
    return kTransportOK;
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
            if (w == kTransportOK && canWait) {
                while (!m_bEOFReplyReceived && !m_bReadingEnded) {
                    int r = m_hEOFReplyEvent.Wait(m_Settings.eofWaitMs);
                    if (r == KestroCOM::Transport::kWaitTimeout) {
                        VadUvazo(1, "*Warning: Connection InternalStop for creator(connector) %d , instance id %d. EOF wait TIMEOUT \n",
                                 CreatorID(), m_RequesterID);
                        break;
                    }
                }
            }
            Shutdown();
            if (m_pCreator)
                m_pCreator->Close();
            VadUvazo(2, "*Info: Connection InternalStop for creator(connector) %d , instance id %d. Sockets shutdown\n",
                     CreatorID(), m_RequesterID);
            return kTransportOK;
        }
        VadUvazo(2, "*Info: Connection InternalStop for creator(Listener) %d , instance id %d. Waiting for EOF message from connector, wait for reply...\n",
                 CreatorID(), m_RequesterID);
        bool timedOut = false;
        if (canWait) {
            // Until reading has ended: after the peer's EOF that is once the
            // EOF reply has gone out.
            while (!m_bReadingEnded) {
                if (m_hEOFEvent.Wait(m_Settings.eofWaitMs) != KestroCOM::Transport::kWaitObject0) {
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
        Shutdown();
        VadUvazo(2, "*Info: Connection InternalStop for creator(Listener) %d , instance id %d. Sockets shutdown\n",
                 CreatorID(), m_RequesterID);
        return kTransportOK;
    } catch (std::exception const& e) {
        VadUvazo(1, "*Error: Connection InternalStop for creator(connector) %d , instance id %d. Failed with error: %s.\n",
                 CreatorID(), m_RequesterID, e.what());
        KES_ASSERT_MSG(" ASIOConnection stop error");
        return kTransportFailed;
    }
}

int ASIOSocketConnection::InternalStopOnError()
{
    core::CxLoggingHelper trace(2, "ASIOSocketConnection::InternalStopOnError()");
    try {
        m_bStopping = true;
        Shutdown();
        if (m_RequesterID != id::invalidID) {
            if (m_pCreator)
                m_pCreator->Close();
            VadUvazo(1, "*Warning: Connection InternalStopOnError for creator(connector) %d , instance id %d. Sockets shutdown\n",
                     CreatorID(), m_RequesterID);
        } else {
            VadUvazo(1, "*Warning: Connection InternalStopOnError for creator(Listener) %d , instance id %d. Sockets shutdown\n",
                     CreatorID(), m_RequesterID);
        }
        return kTransportOK;
    } catch (...) {
        KES_ASSERT_MSG(" ASIOConnection stop error");
        return kTransportFailed;
    }
}

bool ASIOSocketConnection::IsReading()
{
    return !m_bEOFReceived && !m_bReadingEnded && !m_bReadsAbandoned && !m_bShutDown &&
           GetStateID() == ASIOSocketConnectionStateBase::Open;
}

int ASIOSocketConnection::DuplicateSocket()
{
    // A copy, so that the checks read /proc on their own descriptor.
    if (m_bShutDown || !m_Socket.is_open())
        return kNoSocketDescriptor;
    return dup(static_cast<int>(m_Socket.native_handle()));
}
