/*
 * The runtime singleton and its state machine. Public entries take g_HelperLock and delegate to
 * the current state object. The uninitialized state refuses all but CoInitialize; the initialized
 * state calls the Internal methods. Start-up creates the message router, and shut-down releases
 * every cached factory and destroys the router. Factories are made from the creator map on first
 * use and cached by name. Once the last user factory closes, the exit event is set for
 * WaitForCOMExit. A per-thread table maps threads that serve a stub to that stub's connection
 * user. A reply wait on such a thread pumps the user's message queue instead of blocking.
 */
#include "KestroCOMHelper.h"

#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <mutex>
#include <new>

#include <unistd.h>

#include "cxcore/Assert.h"
#include "cxcore/Log.h"
#include "cxcore/OS.h"
#include "cxcore/RegistryOverride.h"
#include "IConnectionUser.h"
#include "IKestroCOMConfigurationManager.h"
#include "InterProcessCommunicationManager.h"
#include "KestroCOMGlobals.h"
#include "KestroCOMThreadModel.h"

// Set by SignalExit before the event fires, so a wake-up without the flag sends WaitForCOMExit
// back to waiting.
std::atomic<bool> g_OKToExit{false};
// Serializes the state-changing entries. The three wait entries do not take it, so a waiting
// thread does not block creation or release.
KestroMutex g_HelperLock;
// Guards m_ThreadIDStubMap, and also covers the moment DestroyCOMHelper clears the singleton
// pointer.
KestroMutex g_HelperCallStackLock;
std::atomic<KestroCOMHelper*> KestroCOMHelper::m_OnlyCOMHelper{nullptr};

namespace {

const char* const kStatesFile = "KestroCOMHelperStates";

// The user (a stub's thread model) the calling thread serves, kept beside the
// thread table so that the reply wait of a thread that serves nothing (every
// ordinary caller) needs neither the table's lock nor a look-up.
thread_local IConnectionUser* t_ServedUser = nullptr;
// Set for good once a thread was registered by another thread: its own
// t_ServedUser then says nothing, and every wait asks the table.
std::atomic<bool> g_ForeignThreadRegistered{false};

// Reports a call made in the wrong state, using the states file name in place of a source
// location.
void StateAssert(const char* message)
{
    ProcessAssertFailure_G(message, kStatesFile, 0, nullptr);
}

std::mutex& CreationLock()
{
    // Heap-allocated and never freed, so a destructor that runs at process exit can still lock it.
    static std::mutex* m = new std::mutex();
    return *m;
}

// The state before CoInitialize and after CoFinalize. Every call except CoInitialize asserts and
// returns 1, and the void waits only assert.
class KestroCOMHelperUnInitialized : public KestroCOMHelperStateBase {
public:
    explicit KestroCOMHelperUnInitialized(States from) : KestroCOMHelperStateBase(from) {}
    int CoInitialize(KestroCOMHelper* h, StartMode mode) override { return h->InternalCoInitialize(mode); }
    int CoFinalize(KestroCOMHelper*) override
    {
        StateAssert("Incorrect finalize call. There was no previous CoInitialize or cofinalize already called");
        return 1;
    }
    int CoCreateInstance(KestroCOMHelper*, IKestroCOMUnknown**, KestroAuthInfo const&, int, AString const&,
                         AString const&, std::vector<AString> const&, AString const&, AString const&, AString const&,
                         int, AString const&) override
    {
        StateAssert("Incorrect CoCreateInstance call. There was no previous CoInitialize");
        return 1;
    }
    int CoCreateStubInstance(KestroCOMHelper*, int, AString const&, io::CBlock const&, bool) override
    {
        StateAssert("Incorrect CoCreateStubInstance call. There was no previous CoInitialize");
        return 1;
    }
    int CoConnectToInstance(KestroCOMHelper*, IKestroCOMUnknown**, int, AString const&, io::CBlock const&,
                            bool) override
    {
        StateAssert("Incorrect CoConnectToInstance call. There was no previous CoInitialize");
        return 1;
    }
    int CreateObject(KestroCOMHelper*, IKestroCOMUnknown**, int, AString const&, int) override
    {
        StateAssert("Incorrect CreateObject call. There was no previous CoInitialize");
        return 1;
    }
    int ReleaseInstance(KestroCOMHelper*, IKestroCOMUnknown*) override
    {
        StateAssert("Incorrect ReleaseInstance call. There was no previous CoInitialize");
        return 1;
    }
    int ReleaseStubInstance(KestroCOMHelper*, IKestroCOMUnknown*, bool) override
    {
        StateAssert("Incorrect ReleaseStubInstance call. There was no previous CoInitialize");
        return 1;
    }
    int MarshallInterfaceToBlock(KestroCOMHelper*, io::CBlock&, const IKestroCOMUnknown*) override
    {
        StateAssert("Incorrect InternalMarshallInterfaceToBlock call. There was no previous CoInitialize");
        return 1;
    }
    int UnMarshallBlockToInterface(KestroCOMHelper*, IKestroCOMUnknown**, io::CBlock const&) override
    {
        StateAssert("Incorrect InternalUnMarshallBlockToInterface call. There was no previous CoInitialize");
        return 1;
    }
    void WaitForCOMExit(KestroCOMHelper*) override
    {
        StateAssert("Incorrect WaitForCOMExit call. There was no previous CoInitialize");
    }
    int WaitforCOMReturn(KestroCOMHelper*, IKestroCOMProxy*, int) override
    {
        StateAssert("Incorrect waitforCOMreturn call. There was no previous CoInitialize");
        return 1;
    }
    void ApplicationOrphaned(KestroCOMHelper*) override
    {
        StateAssert("Incorrect ApplicationOrphaned call. There was no previous CoInitialize");
    }
    States GetStateID() const override { return UnInitialized; }
};

// The running state. A repeated CoInitialize asserts but returns 0, and every other call reaches
// the matching Internal method.
class KestroCOMHelperInitialized : public KestroCOMHelperStateBase {
public:
    explicit KestroCOMHelperInitialized(States from) : KestroCOMHelperStateBase(from) {}
    int CoInitialize(KestroCOMHelper*, StartMode) override
    {
        StateAssert("CoInitialize already called. No need to initialize more than once.");
        return 0;
    }
    int CoFinalize(KestroCOMHelper* h) override
    {
        // The router is gone whatever the result, so the runtime is down; a
        // factory that could not be released is reported, not hidden.
        const int r = h->InternalCoFinalize();
        // With nothrow, a failed allocation yields null, and ChangeState then keeps this state
        // current.
        h->ChangeState(this, new (std::nothrow) KestroCOMHelperUnInitialized(Initialized));
        return r;
    }
    int CoCreateInstance(KestroCOMHelper* h, IKestroCOMUnknown** out, KestroAuthInfo const& auth, int interfaceID,
                         AString const& factoryName, AString const& machine, std::vector<AString> const& machines,
                         AString const& exeName, AString const& version, AString const& userArgs, int launchMode,
                         AString const& exeDir) override
    {
        return h->InternalCoCreateInstance(out, auth, interfaceID, factoryName, machine, machines, exeName, version,
                                           userArgs, launchMode, exeDir);
    }
    int CoCreateStubInstance(KestroCOMHelper* h, int interfaceID, AString const& factoryName, io::CBlock const& block,
                             bool orphanOnError) override
    {
        return h->InternalCoCreateStubInstance(interfaceID, factoryName, block, orphanOnError);
    }
    int CoConnectToInstance(KestroCOMHelper* h, IKestroCOMUnknown** out, int interfaceID, AString const& factoryName,
                            io::CBlock const& block, bool framework) override
    {
        return h->InternalCoConnectToInstance(out, interfaceID, factoryName, block, framework);
    }
    int CreateObject(KestroCOMHelper* h, IKestroCOMUnknown** object, int interfaceID, AString const& factoryName,
                     int) override
    {
        // The count argument is dropped here.
        return h->InternalCreateObject(object, interfaceID, factoryName);
    }
    int ReleaseInstance(KestroCOMHelper* h, IKestroCOMUnknown* object) override
    {
        return h->InternalReleaseInstance(object);
    }
    int ReleaseStubInstance(KestroCOMHelper* h, IKestroCOMUnknown* object, bool deleteObject) override
    {
        return h->InternalReleaseStubInstance(object, deleteObject);
    }
    int MarshallInterfaceToBlock(KestroCOMHelper* h, io::CBlock& block, const IKestroCOMUnknown* object) override
    {
        return h->InternalMarshallInterfaceToBlock(block, object);
    }
    int UnMarshallBlockToInterface(KestroCOMHelper* h, IKestroCOMUnknown** out, io::CBlock const& block) override
    {
        return h->InternalUnMarshallBlockToInterface(out, block);
    }
    void WaitForCOMExit(KestroCOMHelper* h) override { h->InternalWaitForCOMExit(); }
    int WaitforCOMReturn(KestroCOMHelper* h, IKestroCOMProxy* proxy, int timeoutMs) override
    {
        return h->InternalWaitforCOMReturn(proxy, timeoutMs);
    }
    void ApplicationOrphaned(KestroCOMHelper* h) override { h->InternalApplicationOrphaned(); }
    States GetStateID() const override { return Initialized; }
};

// How the serving process's end is going: a clean release of its last object,
// or references lost with a peer that went away.
struct ShutDownState {
    std::mutex lock;
    std::condition_variable cv;
    bool exitingNormally = false;
    bool referencesLost = false;
};
// Detached threads can touch this until _exit, so it is never destroyed.
ShutDownState& ShutDown()
{
    static ShutDownState* s = new ShutDownState();  // used by detached threads until _exit
    return *s;
}

// How long a failed creator connection waits for the messages read before the
// failure (the creator's last Release) to be served.
constexpr auto kOrphanGrace = std::chrono::seconds(5);

// What the router runs, on a detached thread, when the connection of an
// engine to its creator fails. The creator closes its end right after its
// last Release: when that Release lets the engine end cleanly, the close is
// not a failure. Otherwise the engine ends at once with status 1. The runtime
// singleton may be destroyed meanwhile, so it is not touched here.
void OnApplicationOrphaned()
{
    // Suppose WaitForCOMExit sets exitingNormally within the five seconds: the function logs and
    // returns. If the wait times out with both flags clear, or referencesLost was set, the process
    // ends with status 1.
    ShutDownState& s = ShutDown();
    {
        std::unique_lock<std::mutex> g(s.lock);
        s.cv.wait_for(g, kOrphanGrace, [&] { return s.exitingNormally || s.referencesLost; });
        if (s.exitingNormally && !s.referencesLost) {
            VadUvazo(2, "*Info: Connection to the creator closed during a normal shut-down.\n");
            return;
        }
    }
    VadUvazo(1, "*Warning: In InternalApplicationOrphaned.Exiting the application immediately \n");
    _exit(1);
}

} // namespace

// ---------------------------------------------------------------- singleton

KestroCOMHelper* KestroCOMHelper::GetCOMHelper()
{
    // The fast path takes no lock once the singleton exists.
    KestroCOMHelper* h = m_OnlyCOMHelper.load();
    if (h)
        return h;
    std::lock_guard<std::mutex> g(CreationLock());
    // Checked again under the lock, so two first callers still create only one helper.
    h = m_OnlyCOMHelper.load();
    if (!h) {
        h = new (std::nothrow) KestroCOMHelper();
        if (!h) {
            VadUvazo(1, "*Error: KestroCOMHelper GetCOMHelper error: memory alloc failure.\n");
            KES_ASSERT_IMPL("m_OnlyCOMHelper != NULL");
            return nullptr;
        }
        m_OnlyCOMHelper = h;
    }
    return h;
}

// Never creates: callers that run during or after shut-down get null instead of a new runtime.
KestroCOMHelper* KestroCOMHelper::PeekCOMHelper()
{
    return m_OnlyCOMHelper.load();
}

void KestroCOMHelper::DestroyCOMHelper()
{
    KestroCOMHelper* h;
    {
        std::lock_guard<std::mutex> g(CreationLock());
        KestroMutexContext table(g_HelperCallStackLock);  // see NoteThreadServing
        // Clearing the pointer under the table lock means that NoteThreadServing, which peeks
        // under the same lock, sees either the live helper or null.
        h = m_OnlyCOMHelper.exchange(nullptr);
    }
    // Deleted outside both locks; later GetCOMHelper calls build a new helper.
    delete h;
}

// A non-null user registers the thread. A null user clears the calling thread's cached user, if
// threadID is the caller's own, and erases the entry. With no helper alive, only the thread-local
// value is touched.
void KestroCOMHelper::NoteThreadServing(int threadID, IConnectionUser* user)
{
    KestroMutexContext g(g_HelperCallStackLock);
    KestroCOMHelper* h = PeekCOMHelper();
    if (user) {
        if (h)
            h->SetThreadInUseByStub(threadID, user);
        return;
    }
    if (threadID == KestroCOM::CurrentThreadID())
        t_ServedUser = nullptr;
    if (h)
        h->m_ThreadIDStubMap.erase(threadID);
}

KestroCOMHelper::KestroCOMHelper()
{
    m_ExitEvent = KstrCreateEvent(false, false);
    // The machine starts uninitialized; ChangeState swaps the states from then on.
    m_pState = new KestroCOMHelperUnInitialized(KestroCOMHelperStateBase::UnInitialized);
}

KestroCOMHelper::~KestroCOMHelper()
{
    // Parked states are freed only here, and the current state is freed just after.
    for (auto& p : m_ParkedStates)
        delete p.second;
    m_ParkedStates.clear();
    delete m_pState.exchange(nullptr);
    if (m_ExitEvent != INVALID_HANDLE)
        KstrCloseHandle(m_ExitEvent);
    m_UserFactories.clear();
    m_FrameworkFactories.clear();
}

// The old state is parked under its id rather than deleted. Its own method may still be running,
// as in CoFinalize, and the unlocked wait entries may hold it. A differently allocated state
// parked earlier under the same id is freed here. Take two CoInitialize calls: the second parks
// its UnInitialized object and frees the one parked by the first.
void KestroCOMHelper::ChangeState(KestroCOMHelperStateBase* oldState, KestroCOMHelperStateBase* newState)
{
    if (!newState)
        return;
    auto it = m_ParkedStates.find(oldState->GetStateID());
    if (it != m_ParkedStates.end() && it->second != oldState)
        delete it->second;
    m_ParkedStates[oldState->GetStateID()] = oldState;
    m_pState = newState;
}

KestroCOMHelperStateBase::States KestroCOMHelper::GetStateID() const
{
    return m_pState.load()->GetStateID();
}

// ---------------------------------------------------------------- entries

int KestroCOMHelper::CoInitialize(StartMode mode)
{
    // Each of the locked entries holds g_HelperLock across the whole state call, including the
    // router start-up and shut-down.
    KestroMutexContext g(g_HelperLock);
    return m_pState.load()->CoInitialize(this, mode);
}

int KestroCOMHelper::CoFinalize()
{
    KestroMutexContext g(g_HelperLock);
    return m_pState.load()->CoFinalize(this);
}

int KestroCOMHelper::CoCreateInstance(IKestroCOMUnknown** out, KestroAuthInfo const& auth, int interfaceID,
                                      AString const& factoryName, AString const& machine, AString const& exeName,
                                      AString const& version, AString const& userArgs, int launchMode,
                                      AString const& exeDir)
{
    // The single-machine form forwards an empty machine list.
    return CoCreateInstance(out, auth, interfaceID, factoryName, machine, std::vector<AString>(), exeName, version,
                            userArgs, launchMode, exeDir);
}

int KestroCOMHelper::CoCreateInstance(IKestroCOMUnknown** out, KestroAuthInfo const& auth, int interfaceID,
                                      AString const& factoryName, AString const& machine,
                                      std::vector<AString> const& machines, AString const& exeName,
                                      AString const& version, AString const& userArgs, int launchMode,
                                      AString const& exeDir)
{
    KestroMutexContext g(g_HelperLock);
    return m_pState.load()->CoCreateInstance(this, out, auth, interfaceID, factoryName, machine, machines, exeName,
                                             version, userArgs, launchMode, exeDir);
}

int KestroCOMHelper::CoCreateStubInstance(int interfaceID, AString const& factoryName, io::CBlock const& block,
                                          bool orphanOnError)
{
    KestroMutexContext g(g_HelperLock);
    return m_pState.load()->CoCreateStubInstance(this, interfaceID, factoryName, block, orphanOnError);
}

int KestroCOMHelper::CoConnectToInstance(IKestroCOMUnknown** out, int interfaceID, AString const& factoryName,
                                         io::CBlock const& block, bool framework)
{
    KestroMutexContext g(g_HelperLock);
    return m_pState.load()->CoConnectToInstance(this, out, interfaceID, factoryName, block, framework);
}

int KestroCOMHelper::CreateObject(IKestroCOMUnknown** object, int interfaceID, AString const& factoryName, int n)
{
    KestroMutexContext g(g_HelperLock);
    return m_pState.load()->CreateObject(this, object, interfaceID, factoryName, n);
}

int KestroCOMHelper::ReleaseInstance(IKestroCOMUnknown* object)
{
    KestroMutexContext g(g_HelperLock);
    return m_pState.load()->ReleaseInstance(this, object);
}

int KestroCOMHelper::ReleaseStubInstance(IKestroCOMUnknown* object, bool deleteObject)
{
    KestroMutexContext g(g_HelperLock);
    return m_pState.load()->ReleaseStubInstance(this, object, deleteObject);
}

int KestroCOMHelper::MarshallInterfaceToBlock(io::CBlock& block, const IKestroCOMUnknown* object)
{
    KestroMutexContext g(g_HelperLock);
    return m_pState.load()->MarshallInterfaceToBlock(this, block, object);
}

int KestroCOMHelper::UnMarshallBlockToInterface(IKestroCOMUnknown** out, io::CBlock const& block)
{
    KestroMutexContext g(g_HelperLock);
    return m_pState.load()->UnMarshallBlockToInterface(this, out, block);
}

void KestroCOMHelper::WaitForCOMExit()
{
    // Runs without g_HelperLock, because this wait can last until the process ends.
    m_pState.load()->WaitForCOMExit(this);
}

int KestroCOMHelper::WaitforCOMReturn(IKestroCOMProxy* proxy, int timeoutMs)
{
    return m_pState.load()->WaitforCOMReturn(this, proxy, timeoutMs);
}

void KestroCOMHelper::ApplicationOrphaned()
{
    m_pState.load()->ApplicationOrphaned(this);
}

bool KestroCOMHelper::IsThreadInUse(int threadID)
{
    KestroMutexContext g(g_HelperCallStackLock);
    // Counts only threads that are currently registered; an entry is present only between a stub
    // registering and its release.
    return m_ThreadIDStubMap.count(threadID) != 0;
}

int KestroCOMHelper::SetThreadInUseByStub(int threadID, IConnectionUser* user)
{
    // Only the registering thread can set its own thread-local value. Registering any other thread
    // sets the flag for good, and every later reply wait then has to consult the table.
    if (threadID == KestroCOM::CurrentThreadID())
        t_ServedUser = user;
    else
        g_ForeignThreadRegistered = true;
    KestroMutexContext g(g_HelperCallStackLock);
    m_ThreadIDStubMap[threadID] = user;
    return 0;
}

int KestroCOMHelper::SetThreadNotInUseByStub(int threadID)
{
    // Cleared first, so the thread-local value is gone even when the table entry is missing.
    if (threadID == KestroCOM::CurrentThreadID())
        t_ServedUser = nullptr;
    KestroMutexContext g(g_HelperCallStackLock);
    auto iter = m_ThreadIDStubMap.find(threadID);
    if (iter == m_ThreadIDStubMap.end()) {
        if (my_kes_debug_data.IsOn())
            VadUvazo(1, "*Error: KestroCOMHelper SetThreadNotItUseByStub error: Thread ID %d not found.\n", threadID);
        KES_ASSERT_IMPL("iter != m_ThreadIDStubMap.end()");
        // A thread that was never registered gets 1 and an assertion.
        return 1;
    }
    m_ThreadIDStubMap.erase(iter);
    return 0;
}

IInterProcessCommunicationManager* KestroCOMHelper::GetCommunicationManager()
{
    return m_pCommManager.load();
}

// ---------------------------------------------------------------- start, stop

int KestroCOMHelper::InternalCoInitialize(StartMode mode)
{
    VadUvazo(1, "*Info: CoInitialize called with mode %d...\n", static_cast<int>(mode));
    InterProcessCommunicationManager* router = InterProcessCommunicationManager::GetCommunicationManager();
    if (!router)
        return KestroCOM::kErrNoRuntime;
    // A result of -30 is accepted as started, just like 0, and is returned to the caller.
    const int r = router->Intialize(mode);
    if (r != 0 && r != -30) {
        VadUvazo(1, "*Error: Communication Manager initialization failed.\n");
        // A failed start destroys the router, so the next CoInitialize builds a fresh one.
        InterProcessCommunicationManager::DestroyCommunicationManager();
        return r;
    }
    m_pCommManager = router;
    // The router calls this handler on a detached thread when the connection to the creator fails.
    InterProcessCommunicationManager::SetOrphanedHandler(OnApplicationOrphaned);
    // The current uninitialized state is parked, and the new state records where it came from.
    ChangeState(m_pState.load(), new (std::nothrow) KestroCOMHelperInitialized(KestroCOMHelperStateBase::UnInitialized));
    return r;
}

// Each factory is given FinalRelease and then one Release. It is deleted only when Release returns
// kClosed. The table is cleared in every case, so a factory still held elsewhere drops out of the
// helper's reach. The result counts FinalRelease failures.
int KestroCOMHelper::FinalReleaseFactories(std::map<AString, IKestroCOMProxyStubFactory*>& table, bool framework)
{
    int failures = 0;
    for (auto& entry : table) {
        IKestroCOMProxyStubFactory* factory = entry.second;
        const AString name = factory->GetFactoryInterfaceID();
        const int instanceID = factory->GetInstanceID();
        const int ret = factory->FinalRelease();
        if (ret != 0) {
            VADUVAZO_IF_ON(1, framework
                            ? "*Error: KestroCOMHelper InternalCoFinalize, error %d releasing framework KestroCOMProxyStubFactory, factoryID=%s, interfaceID=%d.\n"
                            : "*Error: KestroCOMHelper InternalCoFinalize, error %d releasing KestroCOMProxyStubFactory, factoryID=%s, interfaceID=%d.\n",
                     ret, name.c_str(), instanceID);
            KES_ASSERT_IMPL("ret == KES_OK");
            ++failures;
        }
        // A factory that still holds a proxy in use stays alive for it.
        if (factory->Release() == KestroCOM::kClosed)
            delete factory;
    }
    table.clear();
    return failures;
}

int KestroCOMHelper::InternalCoFinalize()
{
    VadUvazo(1, "*Info: Cofinalize called.\n");
    // Launcher connections are closed first, before any factory is released.
    if (IKestroProcessLauncher* launcher = KestroCOM::GetKestroCOMGlobalsInitializer()->GetCOMProcessLauncher())
        launcher->CloseLaunchers();
    int result = 0;
    if (!m_UserFactories.empty()) {
        VADUVAZO_IF_ON(1, "*Warning: In CoFinalize, ProxyStubFactories size is %d. User failed to call release on some interfaces???\n",
                 static_cast<int>(m_UserFactories.size()));
        // Only failures among the user factories change the result, and they change it to
        // kErrLeftoverFactories.
        if (FinalReleaseFactories(m_UserFactories, false) != 0)
            result = KestroCOM::kErrLeftoverFactories;
    }
    if (!m_FrameworkFactories.empty()) {
        VADUVAZO_IF_ON(3, "*Info: In CoFinalize, Cleaning up framework interfaces %d\n",
                 static_cast<int>(m_FrameworkFactories.size()));
        // Failures here are logged and asserted, but they do not change the result.
        FinalReleaseFactories(m_FrameworkFactories, true);
    }
    // Connections closed by the shut-down itself do not orphan the process.
    InterProcessCommunicationManager::SetOrphanedHandler([] {});
    // The no-op handler is installed before this line, so connections closed by the router's
    // destruction do not reach OnApplicationOrphaned.
    InterProcessCommunicationManager::DestroyCommunicationManager();
    m_pCommManager = nullptr;
    // m_ThreadIDStubMap is kept: a call still running (its stub left to it)
    // takes its own entry out when it returns.
    return result;
}

// ---------------------------------------------------------------- factories

int KestroCOMHelper::GetKestroProxyStubFactory(IKestroCOMProxyStubFactory** out, AString const& factoryName,
                                               bool framework)
{
    // Both tables are searched whatever `framework` says, the user table first. The flag matters
    // only for where a new factory is stored.
    auto u = m_UserFactories.find(factoryName);
    if (u != m_UserFactories.end()) {
        *out = u->second;
        return 0;
    }
    auto f = m_FrameworkFactories.find(factoryName);
    if (f != m_FrameworkFactories.end()) {
        *out = f->second;
        return 0;
    }
    KestroCOMFactoryCreatorMap& creators = GetKestroCOMProxyStubFactoryCreatorMap();
    auto c = creators.find(factoryName);
    // A missing name and a null creator both give kErrUnknownFactory.
    if (c == creators.end() || !c->second)
        return KestroCOM::kErrUnknownFactory;
    IKestroCOMUnknown* unk = nullptr;
    int r = c->second(&unk);
    if (r != 0)
        return r;
    IKestroCOMProxyStubFactory* factory = nullptr;
    // The creator's object is deleted when it is null-free but exposes no factory interface.
    // Nothing is cached then.
    if (!unk || !unk->GetInterfaceForEdit(&factory)) {
        delete unk;
        return KestroCOM::kErrNoInterface;
    }
    (framework ? m_FrameworkFactories : m_UserFactories)[factoryName] = factory;
    *out = factory;
    return 0;
}

int KestroCOMHelper::CloseKestroProxyStubFactory(AString const& factoryName)
{
    // Each call drops one factory reference and erases the entry only when Release returns
    // kClosed. A user factory returns kClosed once the user table is empty, whether or not this
    // call emptied it.
    auto u = m_UserFactories.find(factoryName);
    if (u != m_UserFactories.end()) {
        if (u->second->Release() == KestroCOM::kClosed) {
            delete u->second;
            m_UserFactories.erase(u);
        }
        return m_UserFactories.empty() ? KestroCOM::kClosed : 0;
    }
    auto f = m_FrameworkFactories.find(factoryName);
    if (f != m_FrameworkFactories.end()) {
        if (f->second->Release() == KestroCOM::kClosed) {
            delete f->second;
            m_FrameworkFactories.erase(f);
            return 0;
        }
        // A framework factory that stays alive reports kClosed when no user factories remain; one
        // that was removed reports 0.
        return m_UserFactories.empty() ? KestroCOM::kClosed : 0;
    }
    VADUVAZO_IF_ON(1, "*Error: KestroCOMHelper CloseKestroProxyStubFactory error: factoryID %s not found.\n",
             factoryName.c_str());
    KES_ASSERT_IMPL("Factory id not found. Cannot Close");
    // An unknown name gets 1 and an assertion.
    return 1;
}

void KestroCOMHelper::SignalExit(const char* message)
{
    // The message is logged at level 2 before the flag and event are set.
    VadUvazo(2, "%s", message);
    g_OKToExit = true;
    KstrSetEvent(m_ExitEvent);
}

// ---------------------------------------------------------------- release

int KestroCOMHelper::InternalReleaseInstance(IKestroCOMUnknown* object)
{
    // A null object gets kErrBadArgument and leaves every factory untouched.
    if (!object)
        return KestroCOM::kErrBadArgument;
    // Identity is read before ReleaseProxy, since the object may be gone afterwards.
    const int interfaceID = object->GetInterfaceID();
    const int instanceID = object->GetInstanceID();
    const AString name = object->GetFactoryInterfaceID();
    if (my_kes_debug_data.IsOn())
        VADUVAZO_IF_ON(1, "*Info: ReleaseInstance called on factoryID %s, interfaceID %d, instanceID %d.\n", name.c_str(),
                 interfaceID, instanceID);
    IKestroCOMProxyStubFactory* factory = nullptr;
    int r = GetKestroProxyStubFactory(&factory, name, false);
    if (r != 0)
        return r;
    // A ReleaseProxy failure is only logged. The factory reference is still dropped below, and the
    // failure code is what the caller gets back.
    r = factory->ReleaseProxy(object);
    if (r != 0)
        VADUVAZO_IF_ON(2, "*Warning: ReleaseInstance called on factoryID %s, interfaceID %d. ReleaseProxy failed\n",
                 name.c_str(), interfaceID);
    // Closing the last user factory is what lets a serving process end: it sets the exit event.
    if (CloseKestroProxyStubFactory(name) == KestroCOM::kClosed)
        SignalExit("*Info: In ReleaseInstance.OK to exit. All user interfaces released\n");
    return r;
}

int KestroCOMHelper::InternalReleaseStubInstance(IKestroCOMUnknown* object, bool deleteObject)
{
    if (!object)
        return KestroCOM::kErrBadArgument;
    const int interfaceID = object->GetInterfaceID();
    const int instanceID = object->GetInstanceID();
    const AString name = object->GetFactoryInterfaceID();
    if (my_kes_debug_data.IsOn())
        VADUVAZO_IF_ON(1, "*Info: ReleaseStub called on factoryID %s, interfaceID %d, instanceID %d\n", name.c_str(),
                 interfaceID, instanceID);
    IKestroCOMProxyStubFactory* factory = nullptr;
    int r = GetKestroProxyStubFactory(&factory, name, false);
    if (r != 0)
        return r;
    // As for proxies, the factory reference is dropped whatever ReleaseStub returns.
    r = factory->ReleaseStub(object, deleteObject);
    if (CloseKestroProxyStubFactory(name) == KestroCOM::kClosed)
        SignalExit("*Info: In ReleaseStub.OK to exit. All user interfaces released\n");
    if (my_kes_debug_data.GetLevel() > 1)
        VadUvazo(2, "*Info: ReleaseStub Done\n");
    return r;
}

// ---------------------------------------------------------------- waits

void KestroCOMHelper::InternalWaitForCOMExit()
{
    VadUvazo(1, "*Info: InternalWaitForCOMExit Called.\n");
    // If the wait itself fails, the loop ends and shut-down goes ahead even with g_OKToExit clear.
    while (!g_OKToExit) {
        if (KstrWaitForSingleObject(m_ExitEvent, KSTR_INFINITE) == KSTR_WAIT_FAILED)
            break;
    }
    ShutDownState& s = ShutDown();
    {
        std::lock_guard<std::mutex> g(s.lock);
        // Marks a normal end unless a lost peer was noted first. The notify wakes an
        // OnApplicationOrphaned still in its grace wait.
        if (!s.referencesLost)
            s.exitingNormally = true;
        s.cv.notify_all();
    }
    // Reads the flag under the lock again, so the answer agrees with what the orphan handler sees.
    if (IsExitingNormally()) {
        VadUvazo(1, "*Info: InternalWaitForCOMExit Done\n");
        return;
    }
    // The last objects went with a peer that died: not a clean end.
    VadUvazo(1, "*Warning: In InternalApplicationOrphaned.Exiting the application immediately \n");
    _exit(1);
}

// Has no effect once a normal end is marked; the notify ends a pending grace wait at once.
void KestroCOMHelper::NoteReferencesLostWithPeer()
{
    ShutDownState& s = ShutDown();
    std::lock_guard<std::mutex> g(s.lock);
    if (!s.exitingNormally)
        s.referencesLost = true;
    s.cv.notify_all();
}

bool KestroCOMHelper::IsExitingNormally()
{
    ShutDownState& s = ShutDown();
    std::lock_guard<std::mutex> g(s.lock);
    return s.exitingNormally;
}

// A null proxy gets kErrBadArgument.
int KestroCOMHelper::InternalWaitforCOMReturn(IKestroCOMProxy* proxy, int timeoutMs)
{
    if (!proxy)
        return KestroCOM::kErrBadArgument;
    const int tid = KestroCOM::CurrentThreadID();
    // A thread that serves a call has t_ServedUser set; the table decides.
    if ((!t_ServedUser && !g_ForeignThreadRegistered.load(std::memory_order_relaxed)) || !IsThreadInUse(tid)) {
        // Reached when the thread serves no stub. With no foreign registration, the thread-local
        // check alone decides and the table lock is skipped. This plain wait blocks on the proxy's
        // own callback event.
        core::CxLoggingHelper scope(4, "WaitforCOMReturn STDR");
        scope.LogParam("timeoutInMS", timeoutMs);
        return proxy->WaitForProxyCallbackEvent(timeoutMs);
    }
    // The thread serves a stub, so it must keep handling incoming calls while it waits for its own
    // reply.
    core::CxLoggingHelper scope(4, "WaitforCOMReturn MTDR");
    scope.LogParam("timeoutInMS", timeoutMs);
    IConnectionUser* user = nullptr;
    {
        KestroMutexContext g(g_HelperCallStackLock);
        auto it = m_ThreadIDStubMap.find(tid);
        if (it != m_ThreadIDStubMap.end())
            user = it->second;
    }
    // The entry can vanish between IsThreadInUse and this look-up. The wait then falls back to the
    // plain event, after an assertion.
    if (!user) {
        VadUvazo(1, "*Error: KestroCOMHelper InternalWaitForCOMReturn error: ConnectionUser not found.\n");
        KES_ASSERT_IMPL("connusr");
        return proxy->WaitForProxyCallbackEvent(timeoutMs);
    }
    // The user's queue handles incoming calls until the proxy's reply arrives or the timeout runs
    // out.
    return user->ProcessMessageQueue(proxy, timeoutMs);
}

// The state-machine route to orphaning does not wait like OnApplicationOrphaned does: it ends the
// process at once.
void KestroCOMHelper::InternalApplicationOrphaned()
{
    VadUvazo(1, "*Warning: In InternalApplicationOrphaned.Exiting the application immediately \n");
    _exit(1);
}
