#pragma once
// The desktop application as a process and a set of files: its start with
// the bridge's command line, the connection-parameters file it writes, the
// project's lock and autosave files, proxies to its objects, and its end.
#include <functional>
#include <vector>

#include "cxcore/AString.h"
#include "cxcore/Block.h"
#include "cxcore/Files.h"
#include "DeskrelayExport.h"
#include "DesktopWaitSettings.h"
#include "QBCommandDefinitions.h"
#include "QBDefs.h"

class IKestroCOMUnknown;
class IDesktopInterfaceForQB;
class IDesktopBackgroundObj;
class IGeometryInterfaceForCADPlugIn;

// Capacity of a launch's argument vector, the program path included.
constexpr int kNumCmdLines = 30;
// What the core library reports as the exit code of a running process.
constexpr int kDesktopStillRunning = 149;

// The operating system's text for an errno value.
DESKRELAY_API void GetErrorStringErrorNum(AString& errorText, int errorNumber);
// `text` with a double quote before and after it.
DESKRELAY_API AString EncloseWithQuotes(const AString& text);
// The desktop's log file of a project: the project file's name, without its
// directory, with the extension "log".
DESKRELAY_API AString GetLogFile(AString projectPath);

// The options of one connector's launch and close.
class DESKRELAY_API CDesktopLaunchInfo {
public:
    enum ECloseSaveDesktopFlag : int {
        kCloseDesktopOnExit = 1,
        kSaveDesktopOnClose = 16,
    };

    // `closeSaveFlags` is a set of ECloseSaveDesktopFlag bits; other bits
    // are ignored. `extraArgs` is borrowed and must outlive the launch.
    CDesktopLaunchInfo(QBDefs::ExclusivityMode mode, int closeSaveFlags, bool checkLock,
                       const std::vector<AString>* extraArgs);
    // A copy of `other`; null gives the defaults (mode 0, close and save,
    // check the lock, no extra arguments).
    explicit CDesktopLaunchInfo(const CDesktopLaunchInfo* other);

    bool m_checkLock;
    bool m_closeDesktopOnExit;
    bool m_saveDesktopOnClose;
    QBDefs::ExclusivityMode m_exclusivityMode;
    const std::vector<AString>* m_extraArgs;
};

// What a launch needs of the host: whether the bridge started the object
// runtime itself (then the host names the temporary directory), and the
// host's answer to a property in a calling context ("opv" or "addin").
struct DESKRELAY_API CDesktopHostAccess {
    bool bridgeOwnsRuntime = false;
    std::function<AString(const AString& callingContext, const AString& property)> getProperty;

    AString GetProperty(const AString& callingContext, const AString& property) const
    {
        return getProperty ? getProperty(callingContext, property) : AString();
    }
};

// Data of the thread that watches the desktop during an analysis; its
// starter keeps it alive until it has joined the thread.
class DESKRELAY_API CheckDesktopExitThreadCBData {
public:
    CheckDesktopExitThreadCBData(int analysisDoneEvent, int desktopProcessHandle, int desktopExitEvent);

    // Thread body: ends when the analysis-done event is set, or sets the
    // desktop-exit event when the desktop process has ended. Returns null.
    static void* CheckDesktopExitThread(void* data);

    int m_analysisDoneEvent;
    int m_desktopExitEvent;
    int m_desktopProcessHandle;
};

class DESKRELAY_API CDesktopConnectionHelper {
public:
    explicit CDesktopConnectionHelper(const AString& projectPath,
                                      const CDesktopWaitSettings& waits = CDesktopWaitSettings::Process());
    ~CDesktopConnectionHelper();
    CDesktopConnectionHelper(const CDesktopConnectionHelper&) = delete;
    CDesktopConnectionHelper& operator=(const CDesktopConnectionHelper&) = delete;

    void SetHostAccess(const CDesktopHostAccess& access) { m_hostAccess = access; }
    const CDesktopWaitSettings& GetWaitSettings() const { return m_waits; }

    // After the project was saved under another name.
    void ChangeProjectPath(const AString& newPath);
    const AString& GetProjectPath() const { return m_projectPath; }

    void GetLockFilePath(LongFileName& out) const;
    void GetAutoSaveFilePath(LongFileName& out) const;
    void GetTempFilePath(LongFileName& out) const;
    bool IsLockFilePresent() const;
    // True when the lock file is gone or was never there.
    bool RemoveLockFile(AString& error);
    bool RemoveAutoSaveFile();

    // Waits until `file` exists and holds something, or the process ends
    // (false, no text), or `timeoutSeconds` pass (false with a text).
    bool WaitForFileCreation(AString& error, int timeoutSeconds, int processHandle, const LongFileName& file);

    // Starts `exePath` with `args` (args[0] names the program). On success
    // `processHandle` holds the core library's handle, which the caller
    // closes; on failure `error` says why.
    bool DoLaunchDesktop(AString& error, const AString& exePath, int& processHandle, const AString* args,
                         int argCount);
    // DoLaunchDesktop without keeping the process handle.
    bool LaunchStandaloneDesktop(AString& error, const AString& exePath, const AString* args, int argCount);
    // Starts the desktop for the project and waits for its connection
    // parameters, which are then cached. `extraArgs` may be null.
    bool LaunchDesktop(AString& error, const LaunchSystemInDesktopCmdDef& cmdDef, QBDefs::ExclusivityMode mode,
                       bool checkLock, const std::vector<AString>* extraArgs);

    // The launch's argument vector, entry 2 (the parameters file) left
    // empty; false with a text, and nothing to start, past kNumCmdLines.
    bool BuildLaunchArguments(AString& error, const LaunchSystemInDesktopCmdDef& cmdDef,
                              QBDefs::ExclusivityMode mode, const std::vector<AString>* extraArgs,
                              std::vector<AString>& args) const;

    // Ends the process tree of `processHandle` and deletes the lock and
    // autosave files that this desktop owns. False (nothing done) without a
    // process.
    bool KillDesktop(AString& error, int processHandle);
    // The same for the connected desktop, or else the one this helper started.
    bool KillDesktop(AString& error);
    // The clean-up of KillDesktop for the desktop `pid` that has ended.
    void RemoveFilesOfEndedDesktop(AString& error, int pid);
    // A new handle of the connected desktop's process (the caller closes
    // it), -1 when none is known or it is gone.
    int GetDesktopHandle() const;
    int GetDesktopProcessID() const { return m_desktopProcessID; }
    // Process id of the desktop this helper started, -1 when none.
    int GetLaunchedProcessID() const;

    bool ReadDesktopConnectionParametersFromFile(CQBToDesktopConnectionParameters& params,
                                                 const LongFileName& file);
    bool ReadDesktopConnectionParametersFromLockFile(CQBToDesktopConnectionParameters& params);
    bool GetConnParams(AString& error, CQBToDesktopConnectionParameters& params);

    // Connected runtime objects of the desktop's main interface, its
    // background object and a geometry interface, or null with `error` set.
    // The object belongs to the caller, who gives it back with
    // KestroCOM::ReleaseInstance.
    IKestroCOMUnknown* ConnectToDesktopObject(AString& error);
    IKestroCOMUnknown* ConnectToDesktopObject(AString& error, const CQBToDesktopConnectionParameters& params);
    IKestroCOMUnknown* ConnectToDesktopBgObject(AString& error);
    IKestroCOMUnknown* ConnectToGeometryObject(AString& error, const io::CBlock& stubBlock);

    // The same objects as the desktop's interfaces; null (object given back)
    // when the object does not offer the interface.
    IDesktopInterfaceForQB* ConnectToDesktopInterface(AString& error);
    IDesktopInterfaceForQB* ConnectToDesktopInterface(AString& error, const CQBToDesktopConnectionParameters& params);
    IDesktopBackgroundObj* ConnectToDesktopBgObj(AString& error);
    IGeometryInterfaceForCADPlugIn* ConnectToGeometryInterface(AString& error, const io::CBlock& stubBlock);

    // Used by the connector.
    void ClearConnectionParamsCache() { m_connectionParamsCached = false; }
    void SetDesktopExited() { m_desktopExited = true; }
    bool HasDesktopExited() const { return m_desktopExited; }

private:
    enum class StubKind { kDesktop, kBackground, kGeometry };
    bool ParamsForConnection(AString& error, CQBToDesktopConnectionParameters& params);
    IKestroCOMUnknown* ConnectToStub(AString& error, StubKind kind, const CQBToDesktopConnectionParameters& params,
                                     const io::CBlock& stubBlock);
    // Whether `pid` is a process of this user that holds the far end of the
    // connection of `object`.
    static bool IsDesktopAtFarEnd(IKestroCOMUnknown* object, int pid);
    // Kills the launched process, closes its handle and sets `error`.
    bool FailLaunch(AString& error, int& processHandle, const AString& text);

    AString m_projectPath;
    int m_desktopProcessID;
    CQBToDesktopConnectionParameters m_connectionParams;
    bool m_connectionParamsCached;
    bool m_desktopExited;
    CDesktopWaitSettings m_waits;
    CDesktopHostAccess m_hostAccess;
    // The process this helper started, kept so that it can be ended even
    // when it never answered, and whether an autosave file was there before.
    int m_launchedProcessHandle;
    bool m_autoSaveBeforeLaunch;
};
