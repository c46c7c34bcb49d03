#pragma once
// Listens on one address and port, publishes the "CommDetails" it really
// uses, and runs one I/O thread for the acceptor and every accepted
// connection.
#include <atomic>
#include <map>
#include <memory>
#include <mutex>
#include <thread>

#include <boost/asio.hpp>

#include "IConnection.h"
#include "KestroCOMExport.h"
#include "TransportSettings.h"

class ASIOSocketConnection;
class ASIOSocketListener;
class SocketConnectionManager;

class KESTROCOM_API ASIOSocketListenerStateBase {
public:
    enum States { UnInitialized = 0, Established = 1, Error = 2, Closed = 3 };
    explicit ASIOSocketListenerStateBase(States previous) : m_PreviousState(previous) {}
    virtual int Initialize(ASIOSocketListener* l, int requesterID, bool orphanOnError) = 0;
    virtual int Run(ASIOSocketListener* l) = 0;
    virtual int Close(ASIOSocketListener* l) = 0;
    virtual int HandleAccept(ASIOSocketListener* l, boost::system::error_code const& ec) = 0;
    virtual int GetStateID() const = 0;
    // Last in the table so the operations above keep their slots; the
    // creator replaces its state through a pointer to this base.
    virtual ~ASIOSocketListenerStateBase() = default;
    bool ChangeState(ASIOSocketListener* l, States from, States to);
    void CreateRunThread(ASIOSocketListener* l);

protected:
    States m_PreviousState;
};

#define KC_LISTENER_STATE(Name, Id)                                                           \
    class KESTROCOM_API Name : public ASIOSocketListenerStateBase {                            \
    public:                                                                                    \
        using ASIOSocketListenerStateBase::ASIOSocketListenerStateBase;                         \
        int Initialize(ASIOSocketListener* l, int requesterID, bool orphanOnError) override;    \
        int Run(ASIOSocketListener* l) override;                                               \
        int Close(ASIOSocketListener* l) override;                                             \
        int HandleAccept(ASIOSocketListener* l, boost::system::error_code const& ec) override; \
        int GetStateID() const override { return Id; }                                         \
    };
KC_LISTENER_STATE(ASIOSocketListenerUnInitialized, UnInitialized)
KC_LISTENER_STATE(ASIOSocketListenerEstablished, Established)
KC_LISTENER_STATE(ASIOSocketListenerError, Error)
KC_LISTENER_STATE(ASIOSocketListenerClosed, Closed)
#undef KC_LISTENER_STATE

class KESTROCOM_API ASIOSocketListener : public IConnectionCreator {
public:
    typedef KestroCOM::Transport::TransportSettings Settings;
    ASIOSocketListener(int id, SocketConnectionManager* manager, AString const& ipAddress, AString const& port,
                       Settings const& settings = Settings());
    ~ASIOSocketListener() override;

    int Initialize(int requesterID, bool orphanOnError) override;
    int GetID() const override { return m_ID; }
    bool DoesConnectionExist(AString const& ipAddress, AString const& port) const override;
    int GetConnectionID() const override;
    int Run() override;
    int Close() override;

    virtual int InternalInitialize(int requesterID, bool orphanOnError);
    virtual int InternalRun();
    virtual int InternalClose();
    int InternalHandleAccept(boost::system::error_code const& ec);
    void HandleAccept(boost::system::error_code const& ec);

    int GetStateID();
    // The bound address and port (after Initialize).
    AString GetIPAddress() const;
    AString GetPort() const;
    boost::asio::io_context& GetIOContext() { return *m_IOContext; }

private:
    friend class ASIOSocketListenerStateBase;
    void InternalHandleClose();
    bool StartAccept(bool orphanOnError);
    // Accepts again after a pause when the error of the last accept passes
    // (no descriptors or buffers for now, a peer that left in the backlog).
    bool RetryAcceptLater(boost::system::error_code const& ec);

    // Shared with every accepted connection, whose socket needs it as long
    // as it lives.
    std::shared_ptr<boost::asio::io_context> m_IOContext;
    boost::asio::ip::tcp::acceptor m_Acceptor;
    std::unique_ptr<std::thread> m_pRunThread;
    // Both used on the I/O thread only.
    std::unique_ptr<boost::asio::steady_timer> m_pRetryTimer;
    bool m_bInAcceptErrorBurst = false;
    int m_ID;
    AString m_IPAddress;
    AString m_Port;
    std::shared_ptr<ASIOSocketConnection> m_pPendingConnection;
    const Settings m_Settings;
    SocketConnectionManager* m_pManager;
    // Replaced by transitions; an operation running in a state holds it.
    std::shared_ptr<ASIOSocketListenerStateBase> m_pState;
    std::recursive_mutex m_StateLock;
    mutable std::mutex m_TextLock;  // m_IPAddress, m_Port
};
