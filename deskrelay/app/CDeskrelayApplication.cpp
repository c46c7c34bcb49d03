#include "CDeskrelayApplication.h"

#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <mutex>
#include <thread>
#include <unordered_set>

#include "cxcore/Assert.h"
#include "cxcore/Log.h"
#include "cxcore/Process.h"
#include "BridgeActivity.h"
#include "CDeskrelayMessageManager.h"
#include "DesktopCallbackHandler.h"
#include "DesktopWaitSettings.h"
#include "HostSideObjectMaker.h"
#include "IKestroCOMConfigurationManager.h"
#include "KestroCOM.h"
#include "KestroCOMConfigurationManager.h"
#include "KestroCOMGlobals.h"
#include "MessageDestination.h"
#include "MessageManagerAccess.h"

namespace {
constexpr const char* kModule = "DeskrelayLib.dll";
constexpr const char* kOPVContext = "opv";
constexpr const char* kInitEnvName = "ZAZORO_ZEZURU_VEVAVEZ";
constexpr const char* kInitEnvValue = "1";

// Every thread's manager, so that one whose thread outlives the key (and so
// never runs DestroyThreadManager) stays reachable until the process ends
// instead of being lost. Never destroyed: a thread may still end after the
// library's static objects are gone.
struct ThreadManagers {
    std::mutex lock;  // held only to add or remove one entry
    std::unordered_set<IDeskrelayMessageManager*> all;
};
ThreadManagers& Managers()
{
    static ThreadManagers* managers = new ThreadManagers;
    return *managers;
}

// A thread that ends takes its manager along; what it still had queued had
// no export left to reach the host through.
void DestroyThreadManager(void* manager)
{
    auto* m = static_cast<IDeskrelayMessageManager*>(manager);
    {
        std::lock_guard<std::mutex> g(Managers().lock);
        Managers().all.erase(m);
    }
    delete m;
}

// Registered by the host layer at load; constant-initialised, so it is in
// place whichever of the two static initialisations runs first.
CHostSideObjectMaker g_HostSideObjectMaker;

IMessageManager* BridgeMessageManager()
{
    CDeskrelayApplication* app = GetDeskrelayApplication();
    return app ? app->GetIMessageManager() : nullptr;
}
}  // namespace

void SetHostSideObjectMaker(const CHostSideObjectMaker& maker)
{
    g_HostSideObjectMaker = maker;
}

bool FindMessageDestination(const AString& callingContext, CMessageDestination& destination)
{
    CDeskrelayApplication* app = GetDeskrelayApplication();
    if (!app)
        return false;
    destination.table = app->GetCallbackHandler(callingContext);
    destination.xmlText = app->IsOwnerKestroAddin();
    return true;
}

std::atomic<CDeskrelayApplication*> gProxyApp{nullptr};
pthread_key_t gThreadSpecificKey = 0;
std::atomic<bool> gThreadSpecificKeyExists{false};
// Built by the library's static initialisation, after gProxyApp above.
CDeskrelayApplication globalApp;

CDeskrelayApplication* GetDeskrelayApplication()
{
    return gProxyApp.load();
}

bool IsBridgeStartedFor(const char* exportName)
{
    const CDeskrelayApplication* app = GetDeskrelayApplication();
    if (app && app->IsInitialized())
        return true;
    VadUvazo(kModule, 1, "%s refused: the library is not initialised.\n", exportName);
    return false;
}

KestroCOMObject<QBProxyForDesktop3>* GetQBProxyForDesktop()
{
    CDeskrelayApplication* app = GetDeskrelayApplication();
    return app ? app->GetQBProxyForDesktop() : nullptr;
}

CDeskrelayApplication::CDeskrelayApplication()
{
    if (gProxyApp.load() != nullptr)
        KES_ASSERT_IMPL("gProxyApp == 0");
    gProxyApp.store(this);
    SetMessageManagerSource(&BridgeMessageManager);
    m_pAddinCallbacks = new DesktopCallbackHandler();
    m_pOPVCallbacks = new DesktopCallbackHandler();
}

CDeskrelayApplication::~CDeskrelayApplication()
{
    // At process exit a worker thread may still be inside a desktop's
    // call-back, holding a table it took through the application pointer:
    // the pointer goes first, and the tables (atomics only) are left to the
    // process's end rather than freed under that thread.
    CDeskrelayApplication* self = this;
    gProxyApp.compare_exchange_strong(self, nullptr);
}

void CDeskrelayApplication::StartRuntime()
{
    VadUvazo(kModule, 1, "Doing KestroCOM initialization...\n");
    InitCxcoreDLL(this);
    char cwd[4096];
    AString path;
    if (getcwd(cwd, sizeof cwd))
        path = cwd;
    path += "\\DeskrelayLib.dll";
    m_pConfigManager = new KestroCOMConfigurationManager(this);
    m_pConfigManager->Initialize(path);
    KestroCOM::GetKestroCOMGlobalsInitializer()->SetCOMConfigurationManager(m_pConfigManager);
    KestroCOM::CoInitialize();
}

int CDeskrelayApplication::InitInstance()
{
    if (m_bInitialized.load()) {
        KES_ASSERT_IMPL("!\"InitInstance called more than once!\"");
        return 1;
    }
    // Under the environment lock: another host thread may be starting a
    // process meanwhile.
    KstrSetEnvironmentVariable(kInitEnvName, kInitEnvValue);
    VadUvazo(kModule, 1, "Environment %s=%s is set\n", kInitEnvName, kInitEnvValue);
    // The desktop waits are read here, once: a host thread may change the
    // environment (SetEnv) while another launches a desktop, and reading it
    // then is not safe.
    CDesktopWaitSettings::Process();

    // A failed first attempt may have made the key already.
    if (!gThreadSpecificKeyExists.load()) {
        if (pthread_key_create(&gThreadSpecificKey, &DestroyThreadManager) == 0) {
            gThreadSpecificKeyExists.store(true);
        } else {
            VadUvazo(kModule, 1, "pthread_key_create fails\n");
            KES_ASSERT_IMPL("0");
        }
    }

    if (KestroCOM::GetKestroCOMGlobalsInitializer()->GetCOMConfigurationManager())
        VadUvazo(kModule, 1, "Skipped KestroCOM initialization\n");
    else
        StartRuntime();

    if (!g_HostSideObjectMaker.make) {
        VadUvazo(kModule, 1, "No maker of the host-side objects is registered\n");
        return 0;
    }
    if (!g_HostSideObjectMaker.make(m_pQBProxyForDesktop, m_pQBProxyGUIOperations))
        return 0;
    m_bInitialized.store(true);
    return 1;
}

int CDeskrelayApplication::ExitInstance()
{
    // From here on no export is admitted; those admitted before still run.
    deskrelay::StopAdmittingExports([] { gProxyApp.store(nullptr); });
    if (g_HostSideObjectMaker.release)
        g_HostSideObjectMaker.release(m_pQBProxyForDesktop, m_pQBProxyGUIOperations);
    if (IsOwnerKestroAddin() && CBridgeCallBack::IsServedOnThisThread()) {
        // The host shuts the bridge down from inside a call-back: stopping
        // the runtime now would cut off this call-back's answer and the
        // exports that wait on the desktop meanwhile. The runtime stops once
        // they have returned.
        VadUvazo(kModule, 1, "Shut-down inside a call-back: the runtime stops once the calls in flight have returned.\n");
        std::thread([this] {
            deskrelay::WaitForCallsInFlight();
            const int r = FinishExit();
            VadUvazo(kModule, 1, "Shut-down after the calls in flight: %d\n", r);
        }).detach();
        return 0;
    }
    return FinishExit();
}

int CDeskrelayApplication::FinishExit()
{
    const bool ownsRuntime = m_pConfigManager != nullptr;
    if (ownsRuntime) {
        // The runtime globals would otherwise keep pointing at the deleted
        // manager while CoFinalize still runs.
        if (g_ConfigManager == m_pConfigManager)
            g_ConfigManager = nullptr;
        delete m_pConfigManager;
        m_pConfigManager = nullptr;
    }
    int r = 0;
    if (gThreadSpecificKeyExists.exchange(false)) {
        r = pthread_key_delete(gThreadSpecificKey);
        gThreadSpecificKey = 0;
    }
    if (!ownsRuntime)
        return r;
    return KestroCOM::CoFinalize();
}

DesktopCallbackHandler* CDeskrelayApplication::GetCallbackHandler(const AString& callingContext) const
{
    return callingContext == kOPVContext ? m_pOPVCallbacks : m_pAddinCallbacks;
}

IDeskrelayMessageManager* CDeskrelayApplication::GetIDeskrelayMessageManager()
{
    if (!gThreadSpecificKeyExists.load())
        return nullptr;
    auto* manager = static_cast<IDeskrelayMessageManager*>(pthread_getspecific(gThreadSpecificKey));
    if (!manager) {
        // Lives until its thread ends (or, once the key is deleted, until
        // the process ends).
        manager = new CDeskrelayMessageManager();
        {
            std::lock_guard<std::mutex> g(Managers().lock);
            Managers().all.insert(manager);
        }
        pthread_setspecific(gThreadSpecificKey, manager);
    }
    return manager;
}

IMessageManager* CDeskrelayApplication::GetIMessageManager()
{
    return GetIDeskrelayMessageManager();
}

void CDeskrelayApplication::SetGlobalManager(const AString&, IGlobalManager*)
{
    KES_ASSERT_IMPL("0");
}

IGlobalManager* CDeskrelayApplication::GetGlobalManager(const AString&) const
{
    KES_ASSERT_IMPL("0");
    return nullptr;
}

AString CDeskrelayApplication::GetTempDir()
{
    KES_ASSERT_IMPL("0");
    return AString();
}

AString CDeskrelayApplication::GetInstallationDir()
{
    KES_ASSERT_IMPL("0");
    return AString();
}

AString CDeskrelayApplication::GetVersionedProductExeName() const
{
    KES_ASSERT_IMPL("0");
    return AString();
}
