/*
 * Accepts TCP connections on one address and port through a state object. The public Initialize,
 * Run, Close and HandleAccept each copy the current state under m_StateLock and forward to it; the
 * state calls the matching Internal method and then moves to its next state. Initialize binds,
 * publishes the bound "CommDetails", listens and posts the first accept. Run starts one thread
 * that runs the shared io_context. Each accepted connection goes to the manager and a new accept
 * follows; passing accept errors retry on a timer. Close posts the acceptor's close onto that
 * thread.
 */
#include "ASIOSocketListener.h"

#include <cerrno>
#include <chrono>
#include <new>

#include "ASIOSocketConnection.h"
#include "TransportEnvironment.h"
#include "SocketConnectionManager.h"
#include "TransportSupport.h"
#include "cxcore/OS.h"
#include "cxcore/Assert.h"
#include "cxcore/Block.h"
#include "cxcore/Log.h"

using namespace KestroCOM::Transport;

namespace {
// Pending-connection queue length passed to listen.
const int kBacklog = 128;
// A server must outlive a moment without descriptors; retrying at once would
// spin on the same error.
const int kAcceptRetryMs = 100;

// Only system-category codes can pass; the listed errno values are descriptor limits, buffer or
// memory shortage, or a backlog peer that aborted or broke protocol. Any other error ends
// accepting.
bool IsTransientAcceptError(boost::system::error_code const& ec)
{
    if (ec.category() != boost::system::system_category() && ec.category() != boost::asio::error::get_system_category())
        return false;
    switch (ec.value()) {
    case EMFILE:
    case ENFILE:
    case ENOBUFS:
    case ENOMEM:
    case ECONNABORTED:
    case EPROTO:
        return true;
    default:
        return false;
    }
}
} // namespace

// Works like a compare-and-swap on the state ID under the lock: false when the current state is
// not `from`, for example when a concurrent Close already moved it. The new state keeps `from` as
// its previous state; an Error made from Established therefore closes the acceptor in its Close.
bool ASIOSocketListenerStateBase::ChangeState(ASIOSocketListener* l, States from, States to)
{
    std::lock_guard<std::recursive_mutex> g(l->m_StateLock);
    if (!l->m_pState || l->m_pState->GetStateID() != from)
        return false;
    VadUvazo(7, "*Info: ASIOSocketListenerStateBase::ChangeState for creator %d, from %d to %d.\n", l->m_ID,
             static_cast<int>(from), static_cast<int>(to));
    ASIOSocketListenerStateBase* next = nullptr;
    switch (to) {
    case UnInitialized: next = new ASIOSocketListenerUnInitialized(from); break;
    case Established: next = new ASIOSocketListenerEstablished(from); break;
    case Error: next = new ASIOSocketListenerError(from); break;
    case Closed: next = new ASIOSocketListenerClosed(from); break;
    }
    l->m_pState.reset(next);  // callers still running in the old state hold it
    return true;
}

void ASIOSocketListenerStateBase::CreateRunThread(ASIOSocketListener* l)
{
    // The thread holds a raw `this`; the destructor stops the context and joins it before members
    // go away. InternalRun's result is dropped.
    l->m_pRunThread.reset(new std::thread([l] { l->InternalRun(); }));
}

int ASIOSocketListenerUnInitialized::Initialize(ASIOSocketListener* l, int requesterID, bool orphanOnError)
{
    int r = l->InternalInitialize(requesterID, orphanOnError);
    // Result 0 leads to Established and anything else to Error; the result is returned either way.
    ChangeState(l, UnInitialized, r == 0 ? Established : Error);
    return r;
}
int ASIOSocketListenerUnInitialized::Run(ASIOSocketListener*)
{
    KES_ASSERT_MSG("Transport Layer Not Initialized yet. Initialize transport Layer before use.");
    return kWrongState;
}
int ASIOSocketListenerUnInitialized::Close(ASIOSocketListener*)
{
    KES_ASSERT_MSG("Transport Layer not Initialized. No op");
    return kTransportOK;
}
int ASIOSocketListenerUnInitialized::HandleAccept(ASIOSocketListener*, boost::system::error_code const&)
{
    KES_ASSERT_MSG("Transport Layer not Initialized. Should not come here");
    return kWrongState;
}

int ASIOSocketListenerEstablished::Initialize(ASIOSocketListener*, int, bool)
{
    KES_ASSERT_MSG(" Connection already established. Incorrect Initialize call.");
    return kWrongState;
}
int ASIOSocketListenerEstablished::Run(ASIOSocketListener* l)
{
    // Thread creation can throw std::system_error; the state then stays Established and
    // kTransportFailed is returned.
    try {
        CreateRunThread(l);
    } catch (...) {
        KES_ASSERT_MSG(" ASIOListener Initialize error. Construct listener with correct IP/port");
        return kTransportFailed;
    }
    return kTransportOK;
}
int ASIOSocketListenerEstablished::Close(ASIOSocketListener* l)
{
    // The state is Closed before the close is posted, so the aborted accept that follows reaches
    // Closed::HandleAccept and is not reported as an error.
    ChangeState(l, Established, Closed);
    return l->InternalClose();
}
int ASIOSocketListenerEstablished::HandleAccept(ASIOSocketListener* l, boost::system::error_code const& ec)
{
    int r = l->InternalHandleAccept(ec);
    // Error is entered only for a nonzero result; a scheduled retry returns 0 and keeps
    // Established.
    if (r != 0)
        ChangeState(l, Established, Error);
    return r;
}

int ASIOSocketListenerError::Initialize(ASIOSocketListener*, int, bool)
{
    KES_ASSERT_MSG(" Listener Error. Incorrect Initialize call.");
    return kWrongState;
}
int ASIOSocketListenerError::Run(ASIOSocketListener*)
{
    KES_ASSERT_MSG(" Listener Error. Cannot Run.");
    return kWrongState;
}
int ASIOSocketListenerError::Close(ASIOSocketListener* l)
{
    // After a failed Initialize (previous UnInitialized) nothing was listening, so no close is
    // posted.
    if (m_PreviousState == Established)
        l->InternalClose();
    return kTransportOK;
}
int ASIOSocketListenerError::HandleAccept(ASIOSocketListener*, boost::system::error_code const&)
{
    KES_ASSERT_MSG("Connection Error.Cannot Accept.");
    return kWrongState;
}

int ASIOSocketListenerClosed::Initialize(ASIOSocketListener*, int, bool)
{
    KES_ASSERT_MSG(" Listener Closed. Cannot Initialize");
    return kWrongState;
}
int ASIOSocketListenerClosed::Run(ASIOSocketListener*)
{
    KES_ASSERT_MSG(" Listener Closed. Cannot Run");
    return kWrongState;
}
int ASIOSocketListenerClosed::Close(ASIOSocketListener*)
{
    KES_ASSERT_MSG(" Listener Closed.");
    return kWrongState;
}
int ASIOSocketListenerClosed::HandleAccept(ASIOSocketListener*, boost::system::error_code const&)
{
    // Completions that arrive after Close, such as the aborted accept, are expected and ignored.
    return kTransportOK;
}

ASIOSocketListener::ASIOSocketListener(int id, SocketConnectionManager* manager, AString const& ipAddress,
                                       AString const& port, Settings const& settings)
    : m_IOContext(std::make_shared<boost::asio::io_context>()), m_Acceptor(*m_IOContext), m_ID(id),
      m_IPAddress(ipAddress), m_Port(port), m_pPendingConnection(), m_Settings(settings), m_pManager(manager)
{
    // The first state records UnInitialized as its own previous state.
    m_pState = std::make_shared<ASIOSocketListenerUnInitialized>(ASIOSocketListenerStateBase::UnInitialized);
}

ASIOSocketListener::~ASIOSocketListener()
{
    // Stopping makes run() return on the I/O thread so the join below can finish.
    m_IOContext->stop();
    if (m_pRunThread) {
        // The last reference can be dropped on the I/O thread itself; joining the calling thread
        // is impossible, so it is detached.
        if (m_pRunThread->get_id() == std::this_thread::get_id()) {
            VadUvazo(1, "ASIOSocketListener dtor error: boost::thread::join() exception: %s.\n", "joining the calling thread");
            m_pRunThread->detach();
        } else if (m_pRunThread->joinable()) {
            m_pRunThread->join();
        }
    }
    m_pRunThread.reset();
    boost::system::error_code ec;
    // The error_code overload keeps the destructor from throwing.
    m_Acceptor.close(ec);
    // The aborted accept and retry completions still refer to this listener.
    DrainCompletions(*m_IOContext);
    // Released only after the drain, since the aborted accept completion uses its socket.
    m_pPendingConnection.reset();
}

int ASIOSocketListener::GetStateID()
{
    std::lock_guard<std::recursive_mutex> g(m_StateLock);
    return m_pState->GetStateID();
}

AString ASIOSocketListener::GetIPAddress() const
{
    std::lock_guard<std::mutex> g(m_TextLock);
    return m_IPAddress;
}

AString ASIOSocketListener::GetPort() const
{
    std::lock_guard<std::mutex> g(m_TextLock);
    return m_Port;
}

int ASIOSocketListener::Initialize(int requesterID, bool orphanOnError)
{
    std::shared_ptr<ASIOSocketListenerStateBase> s;
    {
        std::lock_guard<std::recursive_mutex> g(m_StateLock);
        s = m_pState;
    }
    return s->Initialize(this, requesterID, orphanOnError);
}

int ASIOSocketListener::Run()
{
    std::shared_ptr<ASIOSocketListenerStateBase> s;
    {
        std::lock_guard<std::recursive_mutex> g(m_StateLock);
        s = m_pState;
    }
    return s->Run(this);
}

int ASIOSocketListener::Close()
{
    std::shared_ptr<ASIOSocketListenerStateBase> s;
    {
        std::lock_guard<std::recursive_mutex> g(m_StateLock);
        s = m_pState;
    }
    return s->Close(this);
}

void ASIOSocketListener::HandleAccept(boost::system::error_code const& ec)
{
    std::shared_ptr<ASIOSocketListenerStateBase> s;
    {
        std::lock_guard<std::recursive_mutex> g(m_StateLock);
        s = m_pState;
    }
    // Read before the state call because a successful accept moves m_pPendingConnection out.
    const int requester = m_pPendingConnection ? m_pPendingConnection->GetRequesterID() : id::invalidID;
    int r = s->HandleAccept(this, ec);
    // Tests the state the call ran in, not the current one, so only failures met while Established
    // are reported to the manager.
    if (r != 0 && s->GetStateID() == ASIOSocketListenerStateBase::Established && m_pManager)
        m_pManager->ReportCreatorError(SocketConnectionManager::kAcceptError, r, this, requester);
}

int ASIOSocketListener::GetConnectionID() const
{
    // A listener owns no single connection.
    return id::invalidID;
}

bool ASIOSocketListener::DoesConnectionExist(AString const& ipAddress, AString const& port) const
{
    AString address;
    {
        std::lock_guard<std::mutex> g(m_TextLock);  // only for the copy: the match may resolve names
        // Port "0" matches any port; otherwise ports compare without case.
        if (m_Port.CompareNoCase(port) != 0 && port != "0")
            return false;
        address = m_IPAddress;
    }
    // Textual match without case first, then AreMachinesTheSame outside the lock.
    return address.CompareNoCase(ipAddress) == 0 || AreMachinesTheSame(address, ipAddress);
}

bool ASIOSocketListener::StartAccept(bool orphanOnError)
{
    // Each pending connection gets a fresh ID, an invalid requester ID, and the listener's
    // io_context.
    const int connID = KestroCOM::Transport::NextUniqueID();
    try {
        m_pPendingConnection = std::make_shared<ASIOSocketConnection>(connID, m_IOContext, m_pManager, this,
                                                                      id::invalidID, orphanOnError, m_Settings);
    } catch (std::bad_alloc const&) {
        // Only bad_alloc is turned into false (kNoMemory for callers); other exceptions reach the
        // caller's catch.
        return false;
    }
    // The completion holds a raw `this`; the destructor drains it after closing the acceptor.
    m_Acceptor.async_accept(m_pPendingConnection->GetSocket(),
                            [this](const boost::system::error_code& ec) { HandleAccept(ec); });
    return true;
}

int ASIOSocketListener::InternalInitialize(int, bool orphanOnError)
{
    // Copied so no lock is held while resolving or binding.
    AString ipAddress, port;
    {
        std::lock_guard<std::mutex> g(m_TextLock);
        ipAddress = m_IPAddress;
        port = m_Port;
    }
    try {
        const bool useLoopback = KestroCOM::Transport::ConfigUseLoopbackAddress();
        const bool allAddresses = !ipAddress.empty() && !useLoopback;
        boost::asio::ip::tcp::endpoint endpoint;
        // With an address given and loopback not configured, binds IPv4 any on a numeric port of 0
        // to 65535; port 0 lets the system pick, read back below.
        if (allAddresses) {
            VadUvazo(2, "*Info: ASIOSocketListener listening on all IP addresses.\n");
            long value = -1;
            if (!port.IsNumber(value, 10) || value < 0 || value > 65535) {
                VadUvazo(1, "*Error: KestroCOM:Communicator invalid port %s.\n", port.c_str());
                KES_ASSERT_MSG("*KestroCOM:ASIOListener Initialize error. Construct listener with correct IP/port");
                return kTransportFailed;
            }
            endpoint = boost::asio::ip::tcp::endpoint(boost::asio::ip::address_v4::any(), static_cast<unsigned short>(value));
        } else {
            if (useLoopback)
                VadUvazo(2, "*Info: ASIOSocketListener listening on loopback address (%s).\n", ipAddress.c_str());
            else
                VadUvazo(2, "*Info: ASIOSocketListener listening on local service address (fallback).\n");
            // Otherwise the address and port are resolved and the first result is used; an empty
            // result throws and ends in kTransportFailed.
            boost::asio::ip::tcp::resolver resolver(*m_IOContext);
            auto results = resolver.resolve(ipAddress, port, boost::asio::ip::resolver_base::address_configured);
            if (results.empty())
                throw std::runtime_error("no endpoint resolved");
            endpoint = results.begin()->endpoint();
        }
        m_Acceptor.open(endpoint.protocol());
        // Set before bind, as the option must be in place when binding.
        m_Acceptor.set_option(boost::asio::ip::tcp::acceptor::reuse_address(true));
        m_Acceptor.bind(endpoint);
        auto bound = m_Acceptor.local_endpoint();
        {
            std::lock_guard<std::mutex> g(m_TextLock);
            // On all addresses m_IPAddress keeps the configured text; otherwise it becomes the
            // bound address. The port always becomes the bound one, so "0" turns into the
            // system-assigned number.
            if (!allAddresses)
                m_IPAddress = bound.address().to_string();
            m_Port = AString::Formatted("%d", static_cast<int>(bound.port()));
            ipAddress = m_IPAddress;
            port = m_Port;
        }
        io::CBlock details("CommDetails");
        details.AddInt("TransportType", 1);
        details.AddText("IPAddress", ipAddress);
        details.AddText("ListenPort", port);
        if (allAddresses) {
            // Lists the other local addresses, dropping the first equal to the published
            // IPAddress; the vector is added only when the lookup returns 0 and something is left.
            std::vector<AString> others;
            if (KestroCOM::Transport::ConfigGetLocalAddresses(others) == 0) {
                for (auto it = others.begin(); it != others.end(); ++it)
                    if (*it == ipAddress) {
                        others.erase(it);
                        break;
                    }
                if (!others.empty())
                    details.AddTextVec("IPAddressVector", others);
            }
        }
        KestroCOM::Transport::ConfigSetDefaultCommBlock(details);
        // Made now: when it is needed, descriptors may have run out.
        m_pRetryTimer.reset(new boost::asio::steady_timer(*m_IOContext));
        // Listening starts only after the timer exists; the first accept is posted now and
        // completes once Run's thread runs the context.
        m_Acceptor.listen(kBacklog);
        if (!StartAccept(orphanOnError))
            return kNoMemory;
    } catch (std::exception const& e) {
        VadUvazo(1, "*Error: KestroCOM:Communicator could not listen on address %s, port %s. Failed with error: %s.\n",
                 ipAddress.c_str(), port.c_str(), e.what());
        KES_ASSERT_MSG("*KestroCOM:ASIOListener Initialize error. Construct listener with correct IP/port");
        return kTransportFailed;
    }
    VadUvazo(4, "*Info: Listener Initialized for IP %s, port %s \n", ipAddress.c_str(), port.c_str());
    return kTransportOK;
}

bool ASIOSocketListener::RetryAcceptLater(boost::system::error_code const& ec)
{
    // False sends the caller to its error path: a non-transient code, or no pending connection
    // whose socket could accept again.
    if (!IsTransientAcceptError(ec) || !m_pPendingConnection)
        return false;
    // Logs once per run of failures; the flag is cleared by the next successful accept.
    if (!m_bInAcceptErrorBurst) {
        const AString ipAddress = GetIPAddress(), port = GetPort();
        VadUvazo(1, "*Warning: Listener accept failed with error %s for IP %s, port %s; accepting again every %d ms.\n",
                 ec.message().c_str(), ipAddress.c_str(), port.c_str(), kAcceptRetryMs);
        m_bInAcceptErrorBurst = true;
    }
    if (!m_pRetryTimer)
        return false;
    try {
        m_pRetryTimer->expires_after(std::chrono::milliseconds(kAcceptRetryMs));
        // Accepts again on the same pending socket. The wait completes with an error when
        // InternalHandleClose cancels the timer.
        m_pRetryTimer->async_wait([this](const boost::system::error_code& te) {
            if (te || !m_Acceptor.is_open() || !m_pPendingConnection)
                return;  // closed meanwhile
            m_Acceptor.async_accept(m_pPendingConnection->GetSocket(),
                                    [this](const boost::system::error_code& e) { HandleAccept(e); });
        });
    } catch (std::exception const& e) {
        VadUvazo(1, "*Error: Listener could not schedule another accept: %s\n", e.what());
        return false;
    }
    return true;
}

int ASIOSocketListener::InternalHandleAccept(boost::system::error_code const& ec)
{
    const AString ipAddress = GetIPAddress(), port = GetPort();
    // A scheduled retry counts as success so the listener stays Established.
    if (ec && RetryAcceptLater(ec))
        return 0;
    if (ec) {
        VadUvazo(1, "*Error: Listener InternalHandleAccept got error %s for IP %s, port %s \n", ec.message().c_str(),
                 ipAddress.c_str(), port.c_str());
        KES_ASSERT_MSG("Listener Accept error.");
        return kTransportFailed;
    }
    VadUvazo(5, "*Info: Listener %d InternalHandleAccept accepted a new connection for IP %s, port %s \n", m_ID,
             ipAddress.c_str(), port.c_str());
    if (m_bInAcceptErrorBurst) {
        VadUvazo(1, "*Info: Listener accepts again for IP %s, port %s.\n", ipAddress.c_str(), port.c_str());
        m_bInAcceptErrorBurst = false;
    }
    // Moved out so the manager owns it; m_pPendingConnection stays empty until StartAccept makes
    // the next one.
    std::shared_ptr<ASIOSocketConnection> accepted = std::move(m_pPendingConnection);
    if (m_pManager)
        m_pManager->StartConnection(accepted, kTransportOK);
    try {
        // Later connections are made with orphanOnError false; only the first uses Initialize's
        // argument. On failure no accept is pending and the state moves to Error.
        if (!StartAccept(false)) {
            KES_ASSERT_MSG("Memory alloc failure in handle accept.");
            return kNoMemory;
        }
    } catch (...) {
        KES_ASSERT_MSG("Listener Handle Accept error.");
        return kTransportFailed;
    }
    return kTransportOK;
}

int ASIOSocketListener::InternalRun()
{
    // Set for this thread while it runs the context, and cleared after run() returns when stopped
    // or out of work.
    KestroCOM::Transport::SetCurrentIOContext(m_IOContext.get());
    const AString ipAddress = GetIPAddress(), port = GetPort();
    int result = 0;
    VadUvazo(1, "*Info: Listener IO service run called for IP %s, port %s \n", ipAddress.c_str(), port.c_str());
    try {
        m_IOContext->run();
        VadUvazo(4, "*Info: Listener IOService ended for IP %s, port %s \n", ipAddress.c_str(), port.c_str());
    } catch (std::exception const& e) {
        VadUvazo(1, "*Error: Listener IO service run returned error %s for IP %s, port %s \n", e.what(),
                 ipAddress.c_str(), port.c_str());
        KES_ASSERT_MSG("Listener Run error!");
        // An exception out of any handler ends the thread with -4.
        result = -4;
    }
    KestroCOM::Transport::SetCurrentIOContext(nullptr);
    return result;
}

int ASIOSocketListener::InternalClose()
{
    const AString ipAddress = GetIPAddress(), port = GetPort();
    VadUvazo(6, "*Info: Listener InternalClose posting a close call for IP %s, port %s \n", ipAddress.c_str(), port.c_str());
    try {
        // Posted so the timer and acceptor are touched only on the I/O thread; this returns before
        // the close happens.
        boost::asio::post(*m_IOContext, [this] { InternalHandleClose(); });
    } catch (...) {
        KES_ASSERT_MSG("Listener Close error.");
        return kTransportFailed;
    }
    return kTransportOK;
}

void ASIOSocketListener::InternalHandleClose()
{
    // Cancelling ends a pending retry wait; closing aborts the pending accept, whose completion
    // then reaches the Closed state.
    if (m_pRetryTimer)
        m_pRetryTimer->cancel();
    try {
        m_Acceptor.close();
    } catch (std::exception const& e) {
        VadUvazo(1, "ASIOSocketListener::InternalHandleClose(): boost::asio::basic_socket_acceptor<...>close() exception: %s.\n",
                 e.what());
    }
    const AString ipAddress = GetIPAddress(), port = GetPort();
    VadUvazo(3, "*Info: Listener InternalHandleClose acceptor closed for IP %s, port %s \n", ipAddress.c_str(), port.c_str());
}
