/*
 * Connects out to a peer and runs the I/O context that serves the connection it makes. Initialize,
 * Run and Close copy the current state under m_StateLock and call it, so a transition made
 * meanwhile leaves that state object alive until the call returns. Initialize only works in
 * UnInitialized and Run only in Established. Initialize prestarts a run thread parked on
 * m_ReleaseCv, resolves the addresses, connects blocking and hands the connection to the manager.
 * Run releases the parked thread (or makes one) to run the context, and Close stops the context.
 * The destructor abandons a parked thread, joins it and drains the context.
 */
#include "ASIOSocketConnector.h"

#include <new>

#include "ASIOSocketConnection.h"
#include "TransportEnvironment.h"
#include "SocketConnectionManager.h"
#include "TransportSupport.h"
#include "cxcore/OS.h"
#include "cxcore/Assert.h"
#include "cxcore/Log.h"

using namespace KestroCOM::Transport;

namespace {

// A port written as a decimal number from 1 to 65535, else 0.
int NumericPort(AString const& text)
{
    // More than five characters cannot be at most 65535, and an empty port is rejected. For
    // example "8080" gives 8080, while "70000" and "+80" give 0.
    if (text.empty() || text.size() > 5)
        return 0;
    int port = 0;
    for (char ch : text) {
        if (ch < '0' || ch > '9')
            return 0;
        // With at most five digits the value stays below 100000, so the int cannot overflow.
        port = port * 10 + (ch - '0');
    }
    // "0" also yields 0, so such a port is treated as not numeric and goes to the resolver.
    return port <= 65535 ? port : 0;
}

}  // namespace

// A compare-and-swap of the state object under the recursive lock. Of two racing Close calls, only
// the one that still finds `from` moves the state.
bool ASIOSocketConnectorStateBase::ChangeState(ASIOSocketConnector* c, States from, States to)
{
    std::lock_guard<std::recursive_mutex> g(c->m_StateLock);
    if (!c->m_pState || c->m_pState->GetStateID() != from)
        return false;
    VadUvazo(7, "*Info: ASIOSocketConnectorStateBase::ChangeState for creator ID %d, from %d to %d.\n", c->m_ID,
             static_cast<int>(from), static_cast<int>(to));
    ASIOSocketConnectorStateBase* next = nullptr;
    switch (to) {
    case UnInitialized: next = new ASIOSocketConnectorUnInitialized(from); break;
    case Established: next = new ASIOSocketConnectorEstablished(from); break;
    case Error: next = new ASIOSocketConnectorError(from); break;
    case Closed: next = new ASIOSocketConnectorClosed(from); break;
    }
    // The new state remembers `from` as its previous state. The old one is destroyed when the last
    // copy held by Initialize, Run or Close drops.
    c->m_pState.reset(next);  // callers still running in the old state hold it
    return true;
}

void ASIOSocketConnectorStateBase::CreateRunThread(ASIOSocketConnector* c)
{
    // BlockingConnect already ran the context until it returned, and a context that has returned
    // must be restarted before run works again.
    c->m_IOContext->restart();  // the blocking connect ran it already
    // A thread parked by Initialize is released to call InternalRun. When none is parked (the
    // prestart could not create one), a new thread is made.
    if (c->ReleaseRunThread(true))
        return;
    c->m_pRunThread.reset(new std::thread([c] { c->InternalRun(); }));
}

int ASIOSocketConnectorUnInitialized::Initialize(ASIOSocketConnector* c, int requesterID, bool orphanOnError)
{
    // The thread exists before the connect, so Run only has to release it. A failed initialize
    // abandons it, and it exits without touching the context.
    c->PrestartRunThread();
    int r = c->InternalInitialize(requesterID, orphanOnError);
    if (r != 0)
        c->ReleaseRunThread(false);
    // A failure leaves the connector in Error, where Initialize and Run return kWrongState and
    // Close does nothing.
    ChangeState(c, UnInitialized, r == 0 ? Established : Error);
    return r;
}
int ASIOSocketConnectorUnInitialized::Run(ASIOSocketConnector*)
{
    KES_ASSERT_MSG("Transport Layer Not Initialized yet. Initialize transport Layer before use.");
    return kWrongState;
}
int ASIOSocketConnectorUnInitialized::Close(ASIOSocketConnector*)
{
    KES_ASSERT_MSG("Transport Layer not Initialized. No op");
    return kTransportOK;
}

int ASIOSocketConnectorEstablished::Initialize(ASIOSocketConnector*, int, bool)
{
    KES_ASSERT_MSG(" Connection already established. Incorrect Initialize call.");
    return kWrongState;
}
int ASIOSocketConnectorEstablished::Run(ASIOSocketConnector* c)
{
    // Any exception from restarting the context or creating the thread becomes kTransportFailed.
    try {
        CreateRunThread(c);
    } catch (...) {
        KES_ASSERT_MSG(" ASIOConnector Initialize error. Construct Connector with correct IP/port");
        return kTransportFailed;
    }
    return kTransportOK;
}
int ASIOSocketConnectorEstablished::Close(ASIOSocketConnector* c)
{
    // The state changes first, so later Initialize and Run calls see Closed. Stopping the context
    // then lets the run thread return.
    ChangeState(c, Established, Closed);
    return c->InternalClose();
}

int ASIOSocketConnectorError::Initialize(ASIOSocketConnector*, int, bool)
{
    KES_ASSERT_MSG(" Connector Error. Incorrect Initialize call.");
    return kWrongState;
}
int ASIOSocketConnectorError::Run(ASIOSocketConnector*)
{
    KES_ASSERT_MSG(" Connector Error. Cannot Run.");
    return kWrongState;
}
int ASIOSocketConnectorError::Close(ASIOSocketConnector*)
{
    // Nothing to stop: a failed initialize abandoned the run thread, so the context never ran on
    // it.
    return kTransportOK;
}

int ASIOSocketConnectorClosed::Initialize(ASIOSocketConnector*, int, bool)
{
    KES_ASSERT_MSG(" Connector Closed. Cannot Initialize");
    return kWrongState;
}
int ASIOSocketConnectorClosed::Run(ASIOSocketConnector*)
{
    KES_ASSERT_MSG(" Connector Closed. Cannot Run");
    return kWrongState;
}
int ASIOSocketConnectorClosed::Close(ASIOSocketConnector*)
{
    return kTransportOK;
}

ASIOSocketConnector::ASIOSocketConnector(int id, SocketConnectionManager* manager,
                                         std::vector<AString> const& ipAddresses, AString const& port,
                                         Settings const& settings)
    : m_IOContext(std::make_shared<boost::asio::io_context>()), m_ID(id), m_IPAddresses(ipAddresses), m_Port(port),
      m_Settings(settings), m_pManager(manager)
{
    m_pState = std::make_shared<ASIOSocketConnectorUnInitialized>(ASIOSocketConnectorStateBase::UnInitialized);
}

ASIOSocketConnector::ASIOSocketConnector(int id, SocketConnectionManager* manager, AString const& ipAddress,
                                         AString const& port, Settings const& settings)
    : ASIOSocketConnector(id, manager, std::vector<AString>{ipAddress}, port, settings)
{
}

ASIOSocketConnector::~ASIOSocketConnector()
{
    // Returns false when no thread is parked, for example after a failed Initialize has already
    // abandoned it.
    ReleaseRunThread(false);  // one never run ends without touching the context
    if (m_pRunThread) {
        // When the last reference drops on the run thread itself, that thread cannot join itself.
        // The context is stopped and the thread detached instead.
        if (m_pRunThread->get_id() == std::this_thread::get_id()) {
            VadUvazo(1, "ASIOSocketConnector dtor error: boost::thread::join() exception: %s.\n",
                     "joining the calling thread");
            m_IOContext->stop();
            m_pRunThread->detach();
        } else if (m_pRunThread->joinable()) {
            m_pRunThread->join();
        }
    }
    m_pRunThread.reset();
    DrainCompletions(*m_IOContext);
}

void ASIOSocketConnector::PrestartRunThread()
{
    // A second call is a no-op, so a connector never parks two threads.
    if (m_pRunThread)
        return;
    {
        std::lock_guard<std::mutex> g(m_ReleaseLock);
        // Set before the thread exists, so the thread's wait predicate and ReleaseRunThread both
        // see a parked thread.
        m_Release = Release::kWaiting;
    }
    try {
        m_pRunThread.reset(new std::thread([this] {
            KstrPrepareThreadHeap();
            bool run = false;
            {
                std::unique_lock<std::mutex> g(m_ReleaseLock);
                // Wakes only on kRun or kAbandon. kAbandon ends the thread without running the
                // context.
                m_ReleaseCv.wait(g, [this] { return m_Release != Release::kWaiting; });
                run = m_Release == Release::kRun;
            }
            if (run)
                InternalRun();
        }));
    } catch (std::exception const&) {
        // No thread now: Run makes it as it always could.
        std::lock_guard<std::mutex> g(m_ReleaseLock);
        // kNone makes ReleaseRunThread return false, so CreateRunThread makes its own thread and
        // the destructor has nothing to release.
        m_Release = Release::kNone;
    }
}

bool ASIOSocketConnector::ReleaseRunThread(bool run)
{
    {
        std::lock_guard<std::mutex> g(m_ReleaseLock);
        // Each parked thread is released once. For example, Initialize fails and sets kAbandon,
        // and the destructor's later call returns false.
        if (m_Release != Release::kWaiting)
            return false;
        m_Release = run ? Release::kRun : Release::kAbandon;
    }
    // Notified after the lock is released, so the woken thread can take it at once.
    m_ReleaseCv.notify_all();
    return true;
}

const char* ASIOSocketConnector::FirstAddress() const
{
    // The text is used only in log lines.
    return m_IPAddresses.empty() ? "(empty)" : m_IPAddresses.front().c_str();
}

int ASIOSocketConnector::GetStateID()
{
    std::lock_guard<std::recursive_mutex> g(m_StateLock);
    return m_pState->GetStateID();
}

int ASIOSocketConnector::Initialize(int requesterID, bool orphanOnError)
{
    std::shared_ptr<ASIOSocketConnectorStateBase> s;
    {
        std::lock_guard<std::recursive_mutex> g(m_StateLock);
        s = m_pState;
    }
    return s->Initialize(this, requesterID, orphanOnError);
}

int ASIOSocketConnector::Run()
{
    std::shared_ptr<ASIOSocketConnectorStateBase> s;
    {
        std::lock_guard<std::recursive_mutex> g(m_StateLock);
        s = m_pState;
    }
    return s->Run(this);
}

int ASIOSocketConnector::Close()
{
    std::shared_ptr<ASIOSocketConnectorStateBase> s;
    {
        std::lock_guard<std::recursive_mutex> g(m_StateLock);
        s = m_pState;
    }
    return s->Close(this);
}

int ASIOSocketConnector::GetConnectionID() const
{
    // There is no connection before Initialize or after a failed connect, so the ID is invalid.
    return m_pConnection ? m_pConnection->GetID() : id::invalidID;
}

bool ASIOSocketConnector::IsRunThreadDone() const
{
    return m_bRunDone;
}

bool ASIOSocketConnector::DoesConnectionExist(AString const& ipAddress, AString const& port) const
{
    // False until a connect has succeeded and recorded the peer's address.
    if (m_IPAddresses.empty() || m_ConnectedIPAddress.empty())
        return false;
    // Ports are compared as text, so "080" does not match "80".
    if (m_Port.CompareNoCase(port) != 0)
        return false;
    return m_ConnectedIPAddress.CompareNoCase(ipAddress) == 0 || AreMachinesTheSame(m_ConnectedIPAddress, ipAddress);
}

int ASIOSocketConnector::InternalInitialize(int requesterID, bool orphanOnError)
{
    // The ID is taken before the connection is built and is lost if allocation fails.
    const int connID = KestroCOM::Transport::NextUniqueID();
    try {
        // The manager receives reads and errors as the sink, and this connector is recorded as the
        // creator.
        m_pConnection = std::make_shared<ASIOSocketConnection>(connID, m_IOContext, m_pManager, this, requesterID,
                                                               orphanOnError, m_Settings);
    } catch (std::bad_alloc const&) {
        KES_ASSERT_MSG("Memory alloc failure in handle accept.");
        return kNoMemory;
    }
    try {
        std::vector<boost::asio::ip::tcp::endpoint> endpoints;
        std::unique_ptr<boost::asio::ip::tcp::resolver> resolver;  // made only for a name
        // Computed once. A result of 0 sends every address through the resolver.
        const int numericPort = NumericPort(m_Port);
        for (auto const& address : m_IPAddresses) {
            // A dotted address needs no resolver: that would ask the kernel
            // for every interface and try the name service first.
            boost::system::error_code notNumeric;
            const auto v4 = boost::asio::ip::make_address_v4(address, notNumeric);
            if (!notNumeric && numericPort > 0) {
                endpoints.emplace_back(v4, static_cast<unsigned short>(numericPort));
                continue;
            }
            if (!resolver)
                resolver.reset(new boost::asio::ip::tcp::resolver(*m_IOContext));
            // Returns only addresses of families configured on this host. A failed lookup throws
            // and is handled below.
            auto results = resolver->resolve(address, m_Port, boost::asio::ip::resolver_base::address_configured);
            for (auto const& entry : results)
                endpoints.push_back(entry.endpoint());
        }
        AString line = "*Info: ASIOSocketConnector::InternalInitialize, ";
        if (endpoints.empty()) {
            line += "No endpoints to try! \n";
        } else {
            line += "Trying port " + m_Port + " on {";
            for (size_t i = 0; i < endpoints.size(); ++i) {
                if (i)
                    line += ", ";
                line += endpoints[i].address().to_string();
            }
            line += "} \n";
        }
        VadUvazo(1, "%s", line.c_str());

        // The return value is ignored: success is read from whether the socket is open afterwards.
        m_pConnection->BlockingConnect(*m_IOContext, endpoints.cbegin(), endpoints.cend(),
                                       m_Settings.connectTimeoutSeconds, m_Settings.connectRounds);
        if (!m_pConnection->GetSocket().is_open()) {
            VadUvazo(1, "*Warning: socket failure connecting to IP %s, port %s \n", FirstAddress(), m_Port.c_str());
            // Dropping the connection makes GetConnectionID report invalid and leaves nothing for
            // the manager.
            m_pConnection.reset();
            return kTransportFailed;
        }
        boost::system::error_code ec;
        auto remote = m_pConnection->GetSocket().remote_endpoint(ec);
        if (ec) {
            VadUvazo(1, "*Warning: socket error \"%s\" for IP %s, port %s \n", ec.message().c_str(), FirstAddress(),
                     m_Port.c_str());
            m_pConnection.reset();
            return kTransportFailed;
        }
        // The actual peer address that DoesConnectionExist compares against, which may differ from
        // the text the caller gave.
        m_ConnectedIPAddress = remote.address().to_string();
        VadUvazo(1, "*Info: socket remote endpoint is %s:%d \n", m_ConnectedIPAddress.c_str(), static_cast<int>(remote.port()));
    } catch (std::exception const& e) {
        VadUvazo(1, "*Warning: connector returned exception \"%s\" while connecting to IP %s, port %s \n", e.what(),
                 FirstAddress(), m_Port.c_str());
        m_pConnection.reset();
        return kTransportFailed;
    }
    if (m_pManager)
        m_pManager->StartConnection(m_pConnection, 0);
    VadUvazo(3, "*Info: Connector %d Initialized connection to IP %s, port %s \n", m_ID, FirstAddress(), m_Port.c_str());
    return kTransportOK;
}

int ASIOSocketConnector::InternalRun()
{
    // Set for the run thread's duration and cleared when run ends, including after an exception.
    KestroCOM::Transport::SetCurrentIOContext(m_IOContext.get());
    int result = 0;
    VadUvazo(1, "*Info: Connector IO service run called for IP %s, port %s \n", FirstAddress(), m_Port.c_str());
    try {
        // Returns when InternalClose stops the context or when no work is left.
        m_IOContext->run();
        VadUvazo(1, "*Info: Connector IOService ended for IP %s, port %s \n", FirstAddress(), m_Port.c_str());
    } catch (std::exception const& e) {
        VadUvazo(1, "*Error: Connector IO service run returned error %s for IP %s, port %s \n", e.what(), FirstAddress(),
                 m_Port.c_str());
        KES_ASSERT_MSG("Connector Run error!");
        result = -4;
    }
    KestroCOM::Transport::SetCurrentIOContext(nullptr);
    // Set on both a normal end and an exception, and read through IsRunThreadDone.
    m_bRunDone = true;
    return result;
}

int ASIOSocketConnector::InternalClose()
{
    VadUvazo(6, "*Info: Connector InternalClose posting a close call for connection to IP %s, port %s \n",
             FirstAddress(), m_Port.c_str());
    try {
        // Only stops the context; run returns, and the connection's socket is left to the
        // connection itself.
        m_IOContext->stop();
    } catch (std::exception const& e) {
        VadUvazo(2, "*Error: Connector InternalClose ERROR posting a close call for connection to IP %s, port %s: %s\n",
                 FirstAddress(), m_Port.c_str(), e.what());
        KES_ASSERT_MSG("Connector Close error.");
        return kTransportFailed;
    }
    return kTransportOK;
}
