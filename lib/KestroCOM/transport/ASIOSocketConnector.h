#pragma once
// Makes one outgoing TCP connection and runs the I/O thread that reads it.
#include <condition_variable>
#include <map>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include <boost/asio.hpp>

#include "IConnection.h"
#include "KestroCOMExport.h"
#include "TransportSettings.h"

class ASIOSocketConnection;
class ASIOSocketConnector;
class SocketConnectionManager;

class KESTROCOM_API ASIOSocketConnectorStateBase {
public:
    enum States { UnInitialized = 0, Established = 1, Error = 2, Closed = 3 };
    explicit ASIOSocketConnectorStateBase(States previous) : m_PreviousState(previous) {}
    virtual int Initialize(ASIOSocketConnector* c, int requesterID, bool orphanOnError) = 0;
    virtual int Run(ASIOSocketConnector* c) = 0;
    virtual int Close(ASIOSocketConnector* c) = 0;
    virtual int GetStateID() const = 0;
    // Last in the table so the operations above keep their slots; the
    // creator replaces its state through a pointer to this base.
    virtual ~ASIOSocketConnectorStateBase() = default;
    bool ChangeState(ASIOSocketConnector* c, States from, States to);
    void CreateRunThread(ASIOSocketConnector* c);

protected:
    States m_PreviousState;
};

#define KC_CONNECTOR_STATE(Name, Id)                                                        \
    class KESTROCOM_API Name : public ASIOSocketConnectorStateBase {                         \
    public:                                                                                  \
        using ASIOSocketConnectorStateBase::ASIOSocketConnectorStateBase;                     \
        int Initialize(ASIOSocketConnector* c, int requesterID, bool orphanOnError) override; \
        int Run(ASIOSocketConnector* c) override;                                            \
        int Close(ASIOSocketConnector* c) override;                                          \
        int GetStateID() const override { return Id; }                                      \
    };
KC_CONNECTOR_STATE(ASIOSocketConnectorUnInitialized, UnInitialized)
KC_CONNECTOR_STATE(ASIOSocketConnectorEstablished, Established)
KC_CONNECTOR_STATE(ASIOSocketConnectorError, Error)
KC_CONNECTOR_STATE(ASIOSocketConnectorClosed, Closed)
#undef KC_CONNECTOR_STATE

class KESTROCOM_API ASIOSocketConnector : public IConnectionCreator {
public:
    typedef KestroCOM::Transport::TransportSettings Settings;
    ASIOSocketConnector(int id, SocketConnectionManager* manager, std::vector<AString> const& ipAddresses,
                        AString const& port, Settings const& settings = Settings());
    ASIOSocketConnector(int id, SocketConnectionManager* manager, AString const& ipAddress, AString const& port,
                        Settings const& settings = Settings());
    ~ASIOSocketConnector() override;

    int Initialize(int requesterID, bool orphanOnError) override;
    int GetID() const override { return m_ID; }
    bool DoesConnectionExist(AString const& ipAddress, AString const& port) const override;
    int GetConnectionID() const override;
    int Run() override;
    int Close() override;

    virtual int InternalInitialize(int requesterID, bool orphanOnError);
    virtual int InternalRun();
    int InternalClose();

    int GetStateID();
    // The connection made by Initialize (the manager holds it once started).
    std::shared_ptr<ASIOSocketConnection> GetConnection() const { return m_pConnection; }
    boost::asio::io_context& GetIOContext() { return *m_IOContext; }
    // Whether the I/O thread has finished running.
    bool IsRunThreadDone() const;
    // The I/O thread is created before the connect, so that its start-up
    // overlaps the connect and the peer's first reply instead of delaying
    // the first record read; it runs the context only once Run releases it.
    void PrestartRunThread();
    // Lets a waiting I/O thread run the context (`run` true) or end unused;
    // false when no thread waits.
    bool ReleaseRunThread(bool run);

private:
    friend class ASIOSocketConnectorStateBase;
    const char* FirstAddress() const;

    // Shared with the connection, whose socket needs it as long as it lives.
    std::shared_ptr<boost::asio::io_context> m_IOContext;
    std::unique_ptr<std::thread> m_pRunThread;
    int m_ID;
    std::vector<AString> m_IPAddresses;
    AString m_ConnectedIPAddress;
    AString m_Port;
    std::shared_ptr<ASIOSocketConnection> m_pConnection;
    const Settings m_Settings;
    SocketConnectionManager* m_pManager;
    // Replaced by transitions; an operation running in a state holds it.
    std::shared_ptr<ASIOSocketConnectorStateBase> m_pState;
    std::recursive_mutex m_StateLock;
    std::atomic<bool> m_bRunDone{false};
    // Held only to read or set the release below.
    std::mutex m_ReleaseLock;
    std::condition_variable m_ReleaseCv;
    enum class Release { kNone, kWaiting, kRun, kAbandon } m_Release = Release::kNone;
};
