#pragma once
// The process's object-runtime singleton: starts and stops the router, keeps
// the factories in use, creates, connects and releases objects, signals the
// engine's exit and lets threads wait for replies.
#include <atomic>
#include <map>
#include <vector>

#include "cxcore/AString.h"
#include "cxcore/Block.h"
#include "cxcore/Sync.h"
#include "IInterProcessCommunicationManager.h"
#include "IKestroCOMUnknown.h"
#include "IKestroProcessLauncher.h"
#include "KestroCOMExport.h"

class IConnectionUser;

// Turns true once, when a release leaves no user factory in use.
extern KESTROCOM_API std::atomic<bool> g_OKToExit;
extern KESTROCOM_API KestroMutex g_HelperLock;
extern KESTROCOM_API KestroMutex g_HelperCallStackLock;

class KESTROCOM_API IKestroCOMHelper {
public:
    virtual int CoInitialize(StartMode mode) = 0;
    virtual int CoFinalize() = 0;
    virtual int CoCreateInstance(IKestroCOMUnknown** out, KestroAuthInfo const& auth, int interfaceID,
                                 AString const& factoryName, AString const& machine, AString const& exeName,
                                 AString const& version, AString const& userArgs, int launchMode,
                                 AString const& exeDir) = 0;
    virtual int CoCreateStubInstance(int interfaceID, AString const& factoryName, io::CBlock const& block,
                                     bool orphanOnError) = 0;
    virtual int CoConnectToInstance(IKestroCOMUnknown** out, int interfaceID, AString const& factoryName,
                                    io::CBlock const& block, bool framework) = 0;
    virtual int CreateObject(IKestroCOMUnknown** object, int interfaceID, AString const& factoryName, int n) = 0;
    virtual int ReleaseInstance(IKestroCOMUnknown* object) = 0;
    virtual int ReleaseStubInstance(IKestroCOMUnknown* object, bool deleteObject) = 0;
    virtual bool IsThreadInUse(int threadID) = 0;
    virtual int SetThreadInUseByStub(int threadID, IConnectionUser* user) = 0;
    virtual int SetThreadNotInUseByStub(int threadID) = 0;
    virtual IInterProcessCommunicationManager* GetCommunicationManager() = 0;
    virtual int MarshallInterfaceToBlock(io::CBlock& block, const IKestroCOMUnknown* object) = 0;
    virtual int UnMarshallBlockToInterface(IKestroCOMUnknown** out, io::CBlock const& block) = 0;
    virtual void WaitForCOMExit() = 0;
    virtual int WaitforCOMReturn(IKestroCOMProxy* proxy, int timeoutMs) = 0;
    virtual void ApplicationOrphaned() = 0;
    virtual int CoCreateInstance(IKestroCOMUnknown** out, KestroAuthInfo const& auth, int interfaceID,
                                 AString const& factoryName, AString const& machine,
                                 std::vector<AString> const& machines, AString const& exeName,
                                 AString const& version, AString const& userArgs, int launchMode,
                                 AString const& exeDir) = 0;

protected:
    ~IKestroCOMHelper() = default;
};

class KestroCOMHelper;

class KESTROCOM_API KestroCOMHelperStateBase {
public:
    enum States { UnInitialized = 0, Initialized = 1 };
    explicit KestroCOMHelperStateBase(States from) : m_From(from) {}
    virtual int CoInitialize(KestroCOMHelper* h, StartMode mode) = 0;
    virtual int CoFinalize(KestroCOMHelper* h) = 0;
    virtual int CoCreateInstance(KestroCOMHelper* h, IKestroCOMUnknown** out, KestroAuthInfo const& auth,
                                 int interfaceID, AString const& factoryName, AString const& machine,
                                 std::vector<AString> const& machines, AString const& exeName,
                                 AString const& version, AString const& userArgs, int launchMode,
                                 AString const& exeDir) = 0;
    virtual int CoCreateStubInstance(KestroCOMHelper* h, int interfaceID, AString const& factoryName,
                                     io::CBlock const& block, bool orphanOnError) = 0;
    virtual int CoConnectToInstance(KestroCOMHelper* h, IKestroCOMUnknown** out, int interfaceID,
                                    AString const& factoryName, io::CBlock const& block, bool framework) = 0;
    virtual int CreateObject(KestroCOMHelper* h, IKestroCOMUnknown** object, int interfaceID,
                             AString const& factoryName, int n) = 0;
    virtual int ReleaseInstance(KestroCOMHelper* h, IKestroCOMUnknown* object) = 0;
    virtual int ReleaseStubInstance(KestroCOMHelper* h, IKestroCOMUnknown* object, bool deleteObject) = 0;
    virtual int MarshallInterfaceToBlock(KestroCOMHelper* h, io::CBlock& block, const IKestroCOMUnknown* object) = 0;
    virtual int UnMarshallBlockToInterface(KestroCOMHelper* h, IKestroCOMUnknown** out, io::CBlock const& block) = 0;
    virtual void WaitForCOMExit(KestroCOMHelper* h) = 0;
    virtual int WaitforCOMReturn(KestroCOMHelper* h, IKestroCOMProxy* proxy, int timeoutMs) = 0;
    virtual void ApplicationOrphaned(KestroCOMHelper* h) = 0;
    virtual States GetStateID() const = 0;
    // Last in the table so the operations above keep their slots; the
    // helper deletes its current and parked states through this base.
    virtual ~KestroCOMHelperStateBase() = default;
    States GetFromState() const { return m_From; }

private:
    States m_From;
};

class KESTROCOM_API KestroCOMHelper final : public IKestroCOMHelper {
public:
    static KestroCOMHelper* GetCOMHelper();
    static void DestroyCOMHelper();
    // The singleton when it exists; never creates one.
    static KestroCOMHelper* PeekCOMHelper();
    // SetThreadInUseByStub (a user) or SetThreadNotInUseByStub (null) for a
    // serving thread, which nobody joins: the helper may be destroyed
    // meanwhile, so it is looked up under the thread table's lock, which its
    // destruction takes too. A thread no helper knows of is left alone.
    static void NoteThreadServing(int threadID, IConnectionUser* user);

    int CoInitialize(StartMode mode) override;
    int CoFinalize() override;
    int CoCreateInstance(IKestroCOMUnknown** out, KestroAuthInfo const& auth, int interfaceID,
                         AString const& factoryName, AString const& machine, AString const& exeName,
                         AString const& version, AString const& userArgs, int launchMode,
                         AString const& exeDir) override;
    int CoCreateStubInstance(int interfaceID, AString const& factoryName, io::CBlock const& block,
                             bool orphanOnError) override;
    int CoConnectToInstance(IKestroCOMUnknown** out, int interfaceID, AString const& factoryName,
                            io::CBlock const& block, bool framework) override;
    int CreateObject(IKestroCOMUnknown** object, int interfaceID, AString const& factoryName, int n) override;
    int ReleaseInstance(IKestroCOMUnknown* object) override;
    int ReleaseStubInstance(IKestroCOMUnknown* object, bool deleteObject) override;
    bool IsThreadInUse(int threadID) override;
    int SetThreadInUseByStub(int threadID, IConnectionUser* user) override;
    int SetThreadNotInUseByStub(int threadID) override;
    IInterProcessCommunicationManager* GetCommunicationManager() override;
    int MarshallInterfaceToBlock(io::CBlock& block, const IKestroCOMUnknown* object) override;
    int UnMarshallBlockToInterface(IKestroCOMUnknown** out, io::CBlock const& block) override;
    void WaitForCOMExit() override;
    int WaitforCOMReturn(IKestroCOMProxy* proxy, int timeoutMs) override;
    void ApplicationOrphaned() override;
    int CoCreateInstance(IKestroCOMUnknown** out, KestroAuthInfo const& auth, int interfaceID,
                         AString const& factoryName, AString const& machine, std::vector<AString> const& machines,
                         AString const& exeName, AString const& version, AString const& userArgs, int launchMode,
                         AString const& exeDir) override;

    // Operations of the Initialized state.
    int InternalCoInitialize(StartMode mode);
    int InternalCoFinalize();
    int InternalCoCreateInstance(IKestroCOMUnknown** out, KestroAuthInfo const& auth, int interfaceID,
                                 AString const& factoryName, AString const& machine,
                                 std::vector<AString> const& machines, AString const& exeName,
                                 AString const& version, AString const& userArgs, int launchMode,
                                 AString const& exeDir);
    int InternalCoCreateStubInstance(int interfaceID, AString const& factoryName, io::CBlock const& block,
                                     bool orphanOnError);
    int InternalCoConnectToInstance(IKestroCOMUnknown** out, int interfaceID, AString const& factoryName,
                                    io::CBlock const& block, bool framework);
    int InternalCreateObject(IKestroCOMUnknown** object, int interfaceID, AString const& factoryName);
    int InternalReleaseInstance(IKestroCOMUnknown* object);
    int InternalReleaseStubInstance(IKestroCOMUnknown* object, bool deleteObject);
    int InternalMarshallInterfaceToBlock(io::CBlock& block, const IKestroCOMUnknown* object);
    int InternalUnMarshallBlockToInterface(IKestroCOMUnknown** out, io::CBlock const& block);
    void InternalWaitForCOMExit();
    int InternalWaitforCOMReturn(IKestroCOMProxy* proxy, int timeoutMs);
    void InternalApplicationOrphaned();

    void ChangeState(KestroCOMHelperStateBase* oldState, KestroCOMHelperStateBase* newState);
    KestroCOMHelperStateBase::States GetStateID() const;

    // Factory look-up by name (made on first use); 0, -10, -6 or the
    // creator's code.
    int GetKestroProxyStubFactory(IKestroCOMProxyStubFactory** out, AString const& factoryName, bool framework);
    // 2 when no user factory is left, 0 otherwise, 1 when the name is unknown.
    int CloseKestroProxyStubFactory(AString const& factoryName);
    size_t GetUserFactoryCount() const
    {
        KestroMutexContext g(g_HelperLock);
        return m_UserFactories.size();
    }

    // A stub lost references because the peer that held them went away (a
    // communication error, not a Release). A serving process whose last
    // objects went that way ends with status 1 instead of a clean exit.
    static void NoteReferencesLostWithPeer();
    // Whether the process has passed WaitForCOMExit after a clean release of
    // its last object (the creator's close that follows is then expected).
    static bool IsExitingNormally();

private:
    KestroCOMHelper();
    ~KestroCOMHelper();
    void SignalExit(const char* message);
    int FinalReleaseFactories(std::map<AString, IKestroCOMProxyStubFactory*>& table, bool framework);

    std::map<AString, IKestroCOMProxyStubFactory*> m_UserFactories;
    std::map<AString, IKestroCOMProxyStubFactory*> m_FrameworkFactories;
    std::atomic<IInterProcessCommunicationManager*> m_pCommManager{nullptr};
    std::atomic<KestroCOMHelperStateBase*> m_pState{nullptr};
    std::map<KestroCOMHelperStateBase::States, KestroCOMHelperStateBase*> m_ParkedStates;
    int m_ExitEvent = -1;
    std::map<int, IConnectionUser*> m_ThreadIDStubMap;

    static std::atomic<KestroCOMHelper*> m_OnlyCOMHelper;
};
