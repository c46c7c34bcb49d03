#pragma once
// One exported call's way to the desktop of a project: finds the desktop
// through the project's lock file or launches one, checks that the bridge
// may use it, hands out its interfaces (the locked variant first takes the
// desktop's UI lock) and, when it goes, gives back the lock, closes a
// desktop it launched when its options say so and releases every proxy.
#include <vector>

#include "cxcore/AString.h"
#include "CDesktopConnectionHelper.h"
#include "CDesktopInterfaceWrappers.h"
#include "DeskrelayExport.h"
#include "QBCommandDefinitions.h"
#include "QBDefs.h"

class IDesktopInterfaceForQB;
class IGeometryInterfaceForCADPlugIn;

class DESKRELAY_API CDesktopConnector {
public:
    // A running desktop of `projectPath` only; nothing is launched.
    explicit CDesktopConnector(const AString& projectPath,
                               const CDesktopWaitSettings& waits = CDesktopWaitSettings::Process());
    // May launch a desktop for the definition's project; null `launchInfo`
    // gives the default options.
    CDesktopConnector(const LaunchSystemInDesktopCmdDef& launchDef, const CDesktopLaunchInfo* launchInfo,
                      const CDesktopWaitSettings& waits = CDesktopWaitSettings::Process());
    virtual ~CDesktopConnector();
    CDesktopConnector(const CDesktopConnector&) = delete;
    CDesktopConnector& operator=(const CDesktopConnector&) = delete;

    virtual IDesktopInterfaceForQB* GetInterfaceForQB(AString& error);
    virtual IGeometryInterfaceForCADPlugIn* GetGeometryInterfaceForCADPlugIn(AString& error, const AString& systemID);

    // What a launch asks of the host (temporary directory, "opv" answers).
    void SetHostAccess(const CDesktopHostAccess& access) { m_connectionHelper.SetHostAccess(access); }

    // Finds or launches the desktop once; later calls give the first outcome.
    bool Init(AString& error);
    bool AllowAccessToRunningDesktop(AString& error, QBDefs::ExclusivityMode desiredMode,
                                     QBDefs::ExclusivityMode& currentMode);
    bool UnlockDesktopUI();
    void ReleaseAllConnections();
    void OnDesktopExiting();
    bool KillDesktop(AString& error);
    bool WaitForDesktopExit(AString& error, int seconds);
    bool DoCloseDesktop(AString& error);
    bool CloseDesktopOnExit();
    bool ProjectRenamed(const AString& newPath);
    bool LaunchStandaloneDesktop(const LaunchDesktopCmdDefinition& def, const AString* argv, int argc);
    int GetDesktopHandle();
    bool RemoveLockFile();
    bool RemoveDesktopTmpFiles();

    const AString& GetError() const { return m_error; }
    const AString& GetProjectPath() const { return m_projectPath; }
    bool IsUILocked() const { return m_uiLocked; }
    bool IsDesktopLaunched() const { return m_desktopLaunched; }
    CDesktopConnectionHelper& GetConnectionHelper() { return m_connectionHelper; }

protected:
    bool DoInit(AString& error);
    bool LaunchSystemInDesktop(AString& error);
    // A launched desktop that could not be handed its work: give back what
    // is held, end that desktop and name the cause.
    bool FailLaunchedDesktop(AString& error, const AString& cause);
    // The lock and autosave files of the desktop with process id `pid`, once
    // it has ended; without a process id (never reached), the project's.
    void RemoveFilesOfEndedDesktop(int pid);

    LaunchSystemInDesktopCmdDef m_launchDef;
    CDesktopLaunchInfo m_launchInfo;
    AString m_projectPath;
    CDesktopConnectionHelper m_connectionHelper;  // before the holders, which refer to it
    CDesktopBackgroundObjWrapper m_desktopBgObj;
    CDesktopInterfaceWrapper m_desktopInterface;
    CGeometryInterfaceWrapper m_geometryInterface;
    bool m_uiLocked;
    bool m_desktopLaunched;
    bool m_canLaunch;
    unsigned int m_lockTimeoutMs;
    AString m_error;
    int m_initState;  // 0 not tried, 1 initialised, 2 failed
    std::vector<AString> m_extraArgs;  // the launch options' copy, which they point at
};

// A connector that holds one UI lock while it hands out interfaces.
class DESKRELAY_API CDesktopConnectorLocked : public CDesktopConnector {
public:
    using CDesktopConnector::CDesktopConnector;

    IDesktopInterfaceForQB* GetInterfaceForQB(AString& error) override;
    IGeometryInterfaceForCADPlugIn* GetGeometryInterfaceForCADPlugIn(AString& error, const AString& systemID) override;

    // One further hold that outlives this connector.
    bool DoLockDesktopUI();
    // Gives back up to `count` holds taken by earlier connectors.
    bool DoReleaseDesktopUI(int count);

private:
    // Takes this connector's hold; `what` names the interface in the error.
    bool EnsureLocked(AString& error, const char* what);
};
