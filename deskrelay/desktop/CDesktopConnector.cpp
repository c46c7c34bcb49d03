/*
 * Finds or starts the desktop for one project and hands out its interfaces. Init runs DoInit at
 * most once: a desktop already running is used as it is; otherwise the connection helper launches
 * one, and LaunchSystemInDesktop hands it the host's proxies and the launch definition under a UI
 * lock, then drops every proxy again. The connection helper, the three proxies built on it and
 * m_uiLocked are shared by all methods. Closing runs CloseDesktopOnExit, then DoCloseDesktop, then
 * WaitForDesktopExit, which either removes the ended desktop's files or kills it.
 * CDesktopConnectorLocked takes the desktop's UI lock before it hands out an interface.
 */
#include "CDesktopConnector.h"

#include <unistd.h>

#include "cxcore/Log.h"
#include "cxcore/OS.h"
#include "DesktopInterfaceForQB_ap.h"
#include "GeometryInterfaceForCADPlugIn_ap.h"
#include "HostSideAccess.h"

namespace {

// Module name that the level-1 log calls of the close path pass to VadUvazo.
const char* const kModule = "DeskrelayLib.dll";
// Default wait for LockDesktopUI; both constructors copy it into m_lockTimeoutMs.
constexpr unsigned int kLockTimeoutMs = 3000;
// WaitForDesktopExit makes seconds*100 polls at this interval. For 5 seconds that is 500 polls of
// 10 ms each, so about 5 s plus the time the calls take.
constexpr int kExitPollMilliseconds = 10;
// FailLaunchedDesktop builds its text as this prefix, then the cause, then kDesktopKilled.
const char* const kKilledAfterLaunch = "Unable to connect to desktop after launch: ";
const char* const kDesktopKilled = " Desktop killed. ";
// Sent to IsDesktopVersionCompatible. A "no" only leaves a warning in `error`; the launch goes on.
const char* const kVersionForDesktop = "18";

// The desktop's answers about who else may use it.
const char* const kBusyText = "The application cannot be accessed because it is busy .";
// Returned when the desktop is in extractor mode and the caller asks for any other mode.
const char* const kExclusiveText =
    "The application cannot be accessed because it is open for exclusive use by COM clients.";

}  // namespace

// Reaches only a desktop that is already running. m_canLaunch is false, so DoInit fails when none
// exists. m_desktopLaunched stays false, so this connector never closes the desktop.
CDesktopConnector::CDesktopConnector(const AString& projectPath, const CDesktopWaitSettings& waits)
    : m_launchInfo(nullptr),
      m_projectPath(projectPath),
      m_connectionHelper(projectPath, waits),
      m_desktopBgObj(m_connectionHelper),
      m_desktopInterface(m_connectionHelper),
      m_geometryInterface(m_connectionHelper),
      m_uiLocked(false),
      m_desktopLaunched(false),
      m_canLaunch(false),
      m_lockTimeoutMs(kLockTimeoutMs),
      m_initState(0)
{
}

// Can launch. The project path comes from the launch definition, and m_launchInfo copies
// `launchInfo` or takes the defaults when it is null.
CDesktopConnector::CDesktopConnector(const LaunchSystemInDesktopCmdDef& launchDef,
                                     const CDesktopLaunchInfo* launchInfo, const CDesktopWaitSettings& waits)
    : m_launchDef(launchDef),
      m_launchInfo(launchInfo),
      m_projectPath(launchDef.GetQBSystemLocInfo().GetDesktopProjectFullPath()),
      m_connectionHelper(m_projectPath, waits),
      m_desktopBgObj(m_connectionHelper),
      m_desktopInterface(m_connectionHelper),
      m_geometryInterface(m_connectionHelper),
      m_uiLocked(false),
      m_desktopLaunched(false),
      m_canLaunch(true),
      m_lockTimeoutMs(kLockTimeoutMs),
      m_initState(0)
{
    // The caller's vector may go before the launch does.
    if (m_launchInfo.m_extraArgs) {
        m_extraArgs = *m_launchInfo.m_extraArgs;
        m_launchInfo.m_extraArgs = &m_extraArgs;
    }
}

// The UI is unlocked before the close so that the desktop's close calls are not held up by this
// connector's own lock. The proxies are released last, after the close has used them.
CDesktopConnector::~CDesktopConnector()
{
    UnlockDesktopUI();
    // Cleared even when the unlock failed, so nothing later tries it again.
    m_uiLocked = false;
    CloseDesktopOnExit();
    ReleaseAllConnections();
}

// m_initState is 0 before the first try, 1 after a success and 2 after a failure. The result is
// fixed from then on: a failed launch is never retried, and later failing calls leave `error`
// untouched.
bool CDesktopConnector::Init(AString& error)
{
    if (m_initState == 0)
        m_initState = DoInit(error) ? 1 : 2;
    return m_initState == 1;
}

bool CDesktopConnector::DoInit(AString& error)
{
    // A running desktop is found through the project's lock file.
    if (m_desktopBgObj.DesktopExists())
        return true;
    // False only for a connector built from a project path alone.
    if (!m_canLaunch)
        return false;
    if (!LaunchSystemInDesktop(m_error)) {
        error = m_error;
        return false;
    }
    // Asked again because LaunchSystemInDesktop releases its proxies before it returns.
    if (m_desktopBgObj.DesktopExists())
        return true;
    error = "Failed to connect to Desktop. ";
    return false;
}

// Undoes a launch that got partway. It unlocks the UI if this launch locked it, releases the
// proxies, then kills the desktop; the kill also resets the launch state. `cause` may be `error`
// itself: the new text is built before it is assigned. Returns false so callers can return it
// directly.
bool CDesktopConnector::FailLaunchedDesktop(AString& error, const AString& cause)
{
    if (m_uiLocked)
        m_desktopBgObj.UnlockDesktopUI();
    m_uiLocked = false;
    m_desktopBgObj.ReleaseAll();
    m_desktopInterface.ReleaseAll();
    AString scratch;
    KillDesktop(scratch);
    error = kKilledAfterLaunch + cause + kDesktopKilled;
    // The next connection reads the parameters again, not the killed desktop's.
    m_connectionHelper.ClearConnectionParamsCache();
    return false;
}

bool CDesktopConnector::LaunchSystemInDesktop(AString& error)
{
    m_desktopLaunched = m_connectionHelper.LaunchDesktop(error, m_launchDef, m_launchInfo.m_exclusivityMode,
                                                         m_launchInfo.m_checkLock, m_launchInfo.m_extraArgs);
    if (!m_desktopLaunched)
        return false;
    // Nothing is locked or held yet, so killing the desktop is enough here.
    if (!m_desktopBgObj.DesktopExists()) {
        AString scratch;
        KillDesktop(scratch);
        error = "Can not access desktop";
        return false;
    }
    // Without the interface or the lock the definition never reaches the
    // desktop: a launch that stops here has failed and must not leave the
    // desktop behind.
    IDesktopInterfaceForQB* desktop = m_desktopInterface.GetDesktopInterface(error);
    if (!desktop)
        return FailLaunchedDesktop(error, error);
    m_uiLocked = m_desktopBgObj.LockDesktopUI(m_lockTimeoutMs);
    if (!m_uiLocked)
        return FailLaunchedDesktop(error, "Failed to lock Desktop UI.");

    IQBProxyForDesktop3* host = nullptr;
    IQBProxyGUIOperationsForDesktop* gui = nullptr;
    const CHostSideAccess& hostSide = GetHostSideAccess();
    // The host callable is checked for emptiness, for its result, and for both out pointers.
    if (!hostSide.interfaces || !hostSide.interfaces(host, gui) || !host || !gui)
        return FailLaunchedDesktop(error, "The bridge's host-side objects do not exist.");
    if (desktop->SetQBProxyInterfaces(host, gui) != 0)
        return FailLaunchedDesktop(error, error);

    bool compatible = false;
    // The launch goes on, and may return true with this warning in `error`.
    if (desktop->IsDesktopVersionCompatible(kVersionForDesktop, compatible) != 0 || !compatible)
        error = "Proxy is communicating with an incompatible version of Desktop.  Things may NOT work properly.";

    // The launch definition goes to the desktop serialized into a block named after its item.
    io::CBlock definition(m_launchDef.GetItemName());
    m_launchDef.Write(definition);
    if (desktop->ProcessDataIntegrationCommandLine(definition) != 0)
        return FailLaunchedDesktop(error, "Data Integration failed.");
    // On success the desktop keeps running with its UI unlocked and no proxy held. Init's second
    // DesktopExists call reconnects to it.
    m_desktopBgObj.UnlockDesktopUI();
    m_uiLocked = false;
    m_desktopBgObj.ReleaseAll();
    m_desktopInterface.ReleaseAll();
    m_connectionHelper.ClearConnectionParamsCache();
    return true;
}

IDesktopInterfaceForQB* CDesktopConnector::GetInterfaceForQB(AString& error)
{
    return Init(error) ? m_desktopInterface.GetDesktopInterface(error) : nullptr;
}

IGeometryInterfaceForCADPlugIn* CDesktopConnector::GetGeometryInterfaceForCADPlugIn(AString& error,
                                                                                     const AString& systemID)
{
    return Init(error) ? m_geometryInterface.GetIGeometryInterface(error, systemID) : nullptr;
}

// A desktop this connector launched is always allowed. Otherwise its current mode decides, and
// `currentMode` is written only when the query succeeds. For example, in extractor mode a request
// for extractor mode returns true; a request for shared mode returns false with kExclusiveText.
bool CDesktopConnector::AllowAccessToRunningDesktop(AString& error, QBDefs::ExclusivityMode desiredMode,
                                                    QBDefs::ExclusivityMode& currentMode)
{
    VadUvazo(4, "CDesktopConnector::AllowAccessToRunningDesktop(): desired mode: %d\n", static_cast<int>(desiredMode));
    if (m_desktopLaunched)
        return true;
    int mode = -1;
    if (!m_desktopBgObj.GetExclusivityMode(mode)) {
        VadUvazo(4, "CDesktopConnector::GetExclusivityMode(): failed\n");
        return false;
    }
    currentMode = static_cast<QBDefs::ExclusivityMode>(mode);
    VadUvazo(4, "CDesktopConnector::AllowAccessToRunningDesktop(): current mode: %d\n", mode);
    bool allowed = false;
    switch (mode) {
    case QBDefs::kExclusivityShared:
        allowed = true;
        break;
    case QBDefs::kExclusivityExtractor:
        allowed = desiredMode == QBDefs::kExclusivityExtractor;
        if (!allowed)
            error = kExclusiveText;
        break;
    // Refused even when the caller also wants single-user mode.
    case QBDefs::kExclusivitySingleUser:
        error = kBusyText;
        break;
    default:
        // A mode this bridge does not know: refused, without a text.
        break;
    }
    VadUvazo(4, "CDesktopConnector::AllowAccessToRunningDesktop(): returning %s\n", allowed ? "true" : "false");
    return allowed;
}

// m_uiLocked stays true when the unlock fails, so a later call tries again.
bool CDesktopConnector::UnlockDesktopUI()
{
    if (!m_uiLocked)
        return true;
    const bool unlocked = m_desktopBgObj.UnlockDesktopUI();
    if (unlocked)
        m_uiLocked = false;
    return unlocked;
}

void CDesktopConnector::ReleaseAllConnections()
{
    m_desktopBgObj.ReleaseAll();
    m_desktopInterface.ReleaseAll();
    m_geometryInterface.ReleaseAll();
}

// After this, CloseDesktopOnExit does nothing, and every proxy must be connected again.
void CDesktopConnector::OnDesktopExiting()
{
    m_connectionHelper.SetDesktopExited();
    m_uiLocked = false;
    m_desktopLaunched = false;
    ReleaseAllConnections();
}

// The helper's text goes to m_error; the caller's `error` is left as it is.
bool CDesktopConnector::KillDesktop(AString& /*error*/)
{
    OnDesktopExiting();
    return m_connectionHelper.KillDesktop(m_error);
}

bool CDesktopConnector::WaitForDesktopExit(AString& error, int seconds)
{
    const int handle = m_connectionHelper.GetDesktopHandle();
    const int reachedPid = m_connectionHelper.GetDesktopProcessID();
    OnDesktopExiting();
    if (handle == INVALID_HANDLE) {
        // Nothing left to wait for: the desktop has ended (or was never
        // reached), and its lock and autosave files go.
        error = "Desktop is not responding. Can't get its handle.";
        RemoveFilesOfEndedDesktop(reachedPid);
        return true;
    }
    const int pid = KstrGetProcessId(handle);
    bool ended = false;
    // The counter is long long so that seconds*100 cannot overflow int. With seconds at 0 or below
    // the loop does not run and the desktop is killed.
    for (long long poll = 0; poll < static_cast<long long>(seconds) * 100 && !ended; ++poll) {
        // Preset so that a failed exit-code query counts as still running.
        int code = kDesktopStillRunning;
        KstrGetProcessExitCode(handle, code);
        ended = code != kDesktopStillRunning;
        if (!ended)
            usleep(kExitPollMilliseconds * 1000);
    }
    if (ended) {
        KstrCloseHandle(handle);
        RemoveFilesOfEndedDesktop(pid);
        return true;
    }
    // Timed out: the process tree is ended through the handle, which is then closed here.
    m_connectionHelper.KillDesktop(m_error, handle);
    KstrCloseHandle(handle);
    error = "Desktop is not responding. Desktop is killed.";
    return false;
}

// First asks the desktop whether CloseProject may run. A failed call returns false. A "no" returns
// true, and the desktop stays open with its proxies kept. Otherwise it saves if asked, tells the
// desktop it is done, and waits for it to end.
bool CDesktopConnector::DoCloseDesktop(AString& error)
{
    IDesktopInterfaceForQB* desktop = m_desktopInterface.GetDesktopInterface(error);
    if (!desktop)
        return false;
    VadUvazo(kModule, 1, "CDesktopConnector::CloseDesktop call iDesktopForQB->IsOKtoRunQBCmd. \n");
    const io::CBlock empty("empty");
    bool ok = false;
    const int rc = desktop->IsOKtoRunQBCmd("CloseProject", empty, empty, ok);
    VadUvazo(kModule, 1, "CDesktopConnector::CloseDesktop call iDesktopForQB->IsOKtoRunQBCmd returns. \n");
    if (rc != 0)
        return false;
    if (!ok)
        return true;
    if (m_launchInfo.m_saveDesktopOnClose) {
        VadUvazo(kModule, 1, "CDesktopConnector::CloseDesktop call iDesktopForQB->LocalSaveDesktopProject. \n");
        const int saved = desktop->LocalSaveDesktopProject(m_projectPath);
        VadUvazo(kModule, 1, "CDesktopConnector::CloseDesktop call iDesktopForQB->LocalSaveDesktopProject returns. \n");
        // Ending the desktop now would lose the unsaved work.
        if (saved != 0) {
            error = AString::Formatted("The desktop could not save %s (error %d); it was not closed.",
                                       m_projectPath.c_str(), saved);
            return false;
        }
    }
    VadUvazo(kModule, 1,
             "CDesktopConnector::CloseDesktop call iDesktopForQB->OnDoneUsingDesktopForDataIntegration. \n");
    desktop->OnDoneUsingDesktopForDataIntegration();
    VadUvazo(kModule, 1,
             "CDesktopConnector::CloseDesktop call iDesktopForQB->OnDoneUsingDesktopForDataIntegration returns. \n");
    const int exitSeconds = m_connectionHelper.GetWaitSettings().desktopExitSeconds;
    // The handle is taken before the proxies go; the wait releases them.
    return WaitForDesktopExit(error, exitSeconds);
}

// Only a desktop this connector launched, with close-on-exit set, is closed. A failure is only
// logged.
bool CDesktopConnector::CloseDesktopOnExit()
{
    if (!m_desktopLaunched || !m_launchInfo.m_closeDesktopOnExit)
        return true;
    AString scratch;
    const bool closed = DoCloseDesktop(scratch);
    if (!closed)
        VadUvazo(kModule, 1, "%s", ("Close Desktop on Exit failed: " + scratch + "\n").c_str());
    return closed;
}

// The helper derives the lock and autosave paths from its own copy, so both copies change.
bool CDesktopConnector::ProjectRenamed(const AString& newPath)
{
    m_projectPath = newPath;
    m_connectionHelper.ChangeProjectPath(newPath);
    return true;
}

bool CDesktopConnector::LaunchStandaloneDesktop(const LaunchDesktopCmdDefinition& def, const AString* argv, int argc)
{
    // Such a desktop has no project, so nothing could find it to close it.
    m_launchInfo.m_closeDesktopOnExit = false;
    // Sets m_desktopLaunched, so AllowAccessToRunningDesktop also lets this connector through.
    m_desktopLaunched =
        m_connectionHelper.LaunchStandaloneDesktop(m_error, def.GetDesktopProductExeFullPath(), argv, argc);
    return m_desktopLaunched;
}

int CDesktopConnector::GetDesktopHandle()
{
    return m_connectionHelper.GetDesktopHandle();
}

bool CDesktopConnector::RemoveLockFile()
{
    return m_connectionHelper.RemoveLockFile(m_error);
}

// A pid of 0 or below, for example -1 when no desktop was reached, removes the project's lock and
// autosave files whoever holds them.
void CDesktopConnector::RemoveFilesOfEndedDesktop(int pid)
{
    // A desktop that was reached names its process: only its own lock file
    // and autosave go, never those of another desktop that holds the project
    // now.
    if (pid > 0)
        m_connectionHelper.RemoveFilesOfEndedDesktop(m_error, pid);
    else
        RemoveDesktopTmpFiles();
}

// The result reflects only the lock file; the autosave file's removal is not checked.
bool CDesktopConnector::RemoveDesktopTmpFiles()
{
    const bool removed = m_connectionHelper.RemoveLockFile(m_error);
    m_connectionHelper.RemoveAutoSaveFile();
    return removed;
}

// ---------------------------------------------------------------- locked connector

bool CDesktopConnectorLocked::EnsureLocked(AString& error, const char* what)
{
    // Runs Init first, then locks once and keeps the lock across later calls while m_uiLocked is
    // set. The text on failure is `what` followed by m_error, the connector's last stored text.
    if (!Init(error))
        return false;
    if (!m_uiLocked)
        m_uiLocked = m_desktopBgObj.LockDesktopUI(m_lockTimeoutMs);
    if (!m_uiLocked) {
        error = AString(what) + m_error + "\n";
        return false;
    }
    return true;
}

IDesktopInterfaceForQB* CDesktopConnectorLocked::GetInterfaceForQB(AString& error)
{
    return EnsureLocked(error, "Failed to lock interface") ? CDesktopConnector::GetInterfaceForQB(error) : nullptr;
}

IGeometryInterfaceForCADPlugIn* CDesktopConnectorLocked::GetGeometryInterfaceForCADPlugIn(AString& error,
                                                                                           const AString& systemID)
{
    return EnsureLocked(error, "Failed to lock geometry interface")
               ? CDesktopConnector::GetGeometryInterfaceForCADPlugIn(error, systemID)
               : nullptr;
}

// Leaves m_uiLocked as it is; the caller tracks this lock.
bool CDesktopConnectorLocked::DoLockDesktopUI()
{
    return m_desktopBgObj.LockDesktopUI(m_lockTimeoutMs);
}

// Unlocks `count` times and stops at the first failure. A count of 0 or below returns true when a
// desktop exists. m_uiLocked is not changed.
bool CDesktopConnectorLocked::DoReleaseDesktopUI(int count)
{
    if (!m_desktopBgObj.DesktopExists())
        return false;
    for (int i = 0; i < count; ++i)
        if (!m_desktopBgObj.UnlockDesktopUI())
            return false;
    return true;
}
