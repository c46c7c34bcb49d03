#pragma once
// The bridge's one application object: built at library load, started by
// the host's InitializeDeskrelayDLL and shut down by UninitializeDeskrelayDLL.
// It makes the two callback tables (they stay until the process ends: a
// call-back may still read them while the process exits), starts the object
// runtime when the host does not run one itself, and holds the two
// host-side objects the desktop calls back through (the host layer makes
// and releases them: HostSideObjectMaker.h).
#include <pthread.h>

#include <atomic>

#include "cxcore/AString.h"
#include "DeskrelayExport.h"
#include "ICxDesktop.h"

class DesktopCallbackHandler;
class IDeskrelayMessageManager;
class KestroCOMConfigurationManager;
class QBProxyForDesktop3;
class QBProxyGUIOperationsForDesktop;
template <class T>
class KestroCOMObject;

class DESKRELAY_API CDeskrelayApplication : public ICxDesktop {
public:
    CDeskrelayApplication();
    ~CDeskrelayApplication() override;
    CDeskrelayApplication(const CDeskrelayApplication&) = delete;
    CDeskrelayApplication& operator=(const CDeskrelayApplication&) = delete;

    // 1 when started (or already started), 0 when a host-side object could
    // not be made.
    int InitInstance();
    // 0 on success: the key deletion's code, or CoFinalize's when the bridge
    // started the runtime. Called from inside a call-back while the bridge
    // runs the runtime, it returns 0 and a thread of its own stops the
    // runtime once the calls in flight have returned.
    int ExitInstance();
    bool IsInitialized() const { return m_bInitialized.load(); }

    // "opv" selects the second table, every other text the first.
    DesktopCallbackHandler* GetCallbackHandler(const AString& callingContext) const;
    // True when the bridge started the object runtime.
    bool IsOwnerKestroAddin() const { return m_pConfigManager != nullptr; }
    KestroCOMObject<QBProxyForDesktop3>* GetQBProxyForDesktop() const { return m_pQBProxyForDesktop; }
    KestroCOMObject<QBProxyGUIOperationsForDesktop>* GetQBProxyGUIOperationsForDesktop() const
    {
        return m_pQBProxyGUIOperations;
    }
    AString GetVersion() const { return "18"; }
    AString GetInterfaceVersionNumber() const { return "7"; }
    // The calling thread's manager, made on first use; null outside the span
    // between InitInstance and ExitInstance.
    IDeskrelayMessageManager* GetIDeskrelayMessageManager();

    IMessageManager* GetIMessageManager() override;
    void SetGlobalManager(const AString& name, IGlobalManager* manager) override;
    IGlobalManager* GetGlobalManager(const AString& name) const override;
    AString GetTempDir() override;
    AString GetInstallationDir() override;
    AString GetVersionedProductExeName() const override;
    void PumpKestroCOMMessages() override {}

private:
    void StartRuntime();
    // ExitInstance's end: the configuration manager, the thread key, and
    // the runtime when the bridge started it.
    int FinishExit();

    KestroCOMObject<QBProxyForDesktop3>* m_pQBProxyForDesktop = nullptr;
    KestroCOMObject<QBProxyGUIOperationsForDesktop>* m_pQBProxyGUIOperations = nullptr;
    KestroCOMConfigurationManager* m_pConfigManager = nullptr;
    std::atomic<bool> m_bInitialized{false};
    DesktopCallbackHandler* m_pAddinCallbacks;
    DesktopCallbackHandler* m_pOPVCallbacks;
};

// The application object, null once ExitInstance ran.
DESKRELAY_API CDeskrelayApplication* GetDeskrelayApplication();
// Whether an export may go on: the host has initialised the bridge and not
// shut it down (the exports that reach the desktop need its host-side
// objects and the thread's message queue). When not, logs
// "<exportName> refused: the library is not initialised." and is false.
DESKRELAY_API bool IsBridgeStartedFor(const char* exportName);
DESKRELAY_API KestroCOMObject<QBProxyForDesktop3>* GetQBProxyForDesktop();

extern DESKRELAY_API CDeskrelayApplication globalApp;
extern DESKRELAY_API std::atomic<CDeskrelayApplication*> gProxyApp;
// The key of the per-thread message managers. Its value means nothing while
// gThreadSpecificKeyExists is false: before InitInstance and after
// ExitInstance the same number may be another library's key.
extern DESKRELAY_API pthread_key_t gThreadSpecificKey;
extern DESKRELAY_API std::atomic<bool> gThreadSpecificKeyExists;
