#pragma once
// Process-wide values of the object runtime: the id source, the factory
// creator map, the configuration manager, the process launcher and the
// service flag.
#include <map>

#include "cxcore/AString.h"
#include "cxcore/OS.h"
#include "KestroCOMExport.h"

class IKestroCOMUnknown;
class IKestroCOMConfigurationManager;
class IKestroProcessLauncher;

// Makes a new factory object; 0 on success.
typedef int (*KestroCOMFactoryCreator)(IKestroCOMUnknown** factory);
typedef std::map<AString, KestroCOMFactoryCreator> KestroCOMFactoryCreatorMap;

extern KESTROCOM_API IKestroCOMConfigurationManager* g_ConfigManager;
extern KESTROCOM_API IKestroProcessLauncher* g_ProcessLauncher;

class KESTROCOM_API KestroCOMGlobalsInitializer {
public:
    int GetNextUniqueID();
    IKestroCOMConfigurationManager* GetCOMConfigurationManager();
    // Registers the process's configuration manager once and, unless a
    // launcher is installed already, creates the default KestroProcessLauncher;
    // a second call is refused with a warning and an assertion.
    void SetCOMConfigurationManager(IKestroCOMConfigurationManager* manager);
    IKestroProcessLauncher* GetCOMProcessLauncher();
    void SetCOMProcessLauncherForSchedulerIfActive();
    bool GetIsService() const { return m_isService; }
    void SetIsService(bool isService) { m_isService = isService; }
    // Last registration of a name wins.
    void SetFactoryCreator(const AString& factoryName, KestroCOMFactoryCreator creator);

    // Test and start-up seam: installs a launcher in place of the current one
    // (the globals own it; the old one is destroyed).
    void SetCOMProcessLauncher(IKestroProcessLauncher* launcher);

private:
    friend KESTROCOM_API KestroCOMGlobalsInitializer* KestroCOMGetGlobalsInstance();
    KestroCOMGlobalsInitializer() = default;
    bool m_isService = false;
};

KESTROCOM_API KestroIDServer& GetKestroCOMIDServer();
KESTROCOM_API KestroMutex& GetKestroCOMIDServerLock();
KESTROCOM_API KestroCOMFactoryCreatorMap& GetKestroCOMProxyStubFactoryCreatorMap();

// Makes a launcher; null when it does not apply (or memory ran out).
typedef IKestroProcessLauncher* (*KestroCOMLauncherMaker)();

namespace KestroCOM {
KESTROCOM_API KestroCOMGlobalsInitializer* GetKestroCOMGlobalsInitializer();
// The launch and scheduler layers register their launchers when the library
// is loaded: the runtime below them does not know their classes.
KESTROCOM_API void SetDefaultLauncherMaker(KestroCOMLauncherMaker maker);
KESTROCOM_API void SetSchedulerLauncherMaker(KestroCOMLauncherMaker maker);
}
