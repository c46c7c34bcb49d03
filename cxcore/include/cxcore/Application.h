#pragma once
// The process's application object: what the libraries may ask of the
// program that hosts them.
#include "cxcore/AString.h"
#include "cxcore/Interface.h"

class IMessageManager;
class IGlobalManager;

// How a launcher starts a process for a user.
enum LaunchAsUserType {
    kLaunchAsUnknown = 0,
    kLaunchAsUserWithPassword = 1,  // log on as the given user with the password
    kLaunchAsCurrentUser = 2,       // as the current (service) user
};

class IKestroApplication : public IInterfaceQueriable {
public:
    ~IKestroApplication() override = default;
    // GetInterface (from IInterfaceQueriable): null.
    virtual IMessageManager* GetIMessageManager() = 0;
    virtual void SetGlobalManager(const AString& name, IGlobalManager* manager) = 0;
    virtual IGlobalManager* GetGlobalManager(const AString& name) const = 0;
    virtual bool SupportsKestroCOM() const { return false; }
    virtual bool SupportsFileBasedRegistry() const { return false; }
    virtual AString GetTempDir() { return "/tmp/kestro/"; }
    virtual AString GetSysLibraryDir() { return AString(); }
    virtual AString GetUserLibraryDir() { return AString(); }
    virtual AString GetPersonalLibraryDir() { return AString(); }
    // Leaves its outputs unchanged.
    virtual void GetLaunchingUserCredentials(LaunchAsUserType& type, AString& user, AString& password,
                                             AString& extra) const {}
    virtual void PostMessageToWindow(void* window, int message, unsigned long wParam, unsigned long lParam) {}
    virtual bool SupportsArrayVariables() const { return false; }
    virtual AString GetInstallationDir() { return AString(); }
    virtual AString GetVersionedProductExeName() const { return "regfile"; }
    virtual AString GetProductSubdirectoryForCombinedInstalls() const { return AString(); }
    virtual AString GetExeDirectory() const { return AString(); }
    virtual void GetPreferredIPAddress(AString& address) const { address.clear(); }
    virtual void GetPreferredSubnetAddress(AString& address) const { address.clear(); }
    virtual void GetRadariROPreferredSubnetAddress(AString& address) const { address.clear(); }
    virtual int GetApplicationMode() const { return 0; }
};

namespace core {
// The process's application object (null until one is set). The caller keeps
// ownership; set null before destroying it.
IKestroApplication* GetApplication();
void SetApplication(IKestroApplication* application);
// The message manager of the process's application object; null when there
// is no application or it offers none.
IMessageManager* GetGlobalMessageManager();
}

// Initialises the core library for a program or add-in: makes `application`
// the process's application object. True on success (a null application is
// refused).
bool InitCxcoreDLL(IKestroApplication* application);
