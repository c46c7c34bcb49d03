#pragma once
// The facade through which the exports and the host-side GUI object drive
// the desktop. One communicator serves one call: each operation builds its
// own connector with the launch options that suit it, makes its desktop
// calls, lets the connector go, and queues a failure on the calling thread's
// message manager for the host.
#include <vector>

#include "cxcore/AString.h"
#include "DeskrelayExport.h"
#include "QBCommandDefinitions.h"
#include "QBDefs.h"

class CDesktopLaunchInfo;
class QBSystemsInfo;

class DESKRELAY_API CDesktopCommunicator {
public:
    explicit CDesktopCommunicator(const AString& projectPath) : m_projectPath(projectPath) {}

    const AString& GetProjectPath() const { return m_projectPath; }

    // ---- Launch and project operations ----------------------------------

    // Attaches to the desktop that holds the definition's project, or
    // launches one that stays open (options: mode 0, no close, no lock
    // check). False when no desktop could be had or a running one refuses
    // access.
    bool LaunchSystemInDesktop(const LaunchSystemInDesktopCmdDef& def);
    bool LaunchSystemInDesktop(const LaunchSystemInDesktopCmdDef& def, const CDesktopLaunchInfo& options);
    // For the desktop's request to create systems: launch or attach in
    // `mode`, check access, then ask the desktop for the system's four
    // interface texts. Logs instead of queuing.
    bool OnCoCreateKestroSystemCOMInterfaces(const LaunchSystemInDesktopCmdDef& def, const AString& systemID,
                                             QBDefs::ExclusivityMode mode, AString& out1, AString& out2,
                                             AString& out3, AString& out4, bool& exclusive);
    // Starts the desktop without a project and without connecting to it.
    bool LaunchStandaloneDesktop(const LaunchDesktopCmdDefinition& def);
    // Always true; `launched` says whether the project's desktop is
    // reachable. Never launches.
    bool IsSystemLaunched(bool& launched);
    bool SaveDesktopProject();
    bool LocalSaveDesktopProject();
    bool DoesDesktopProjectContainsUnsavedChanges(bool& unsaved);
    // With `releaseExtraLock` first gives back the hold IsOKtoRunQBCmd took.
    bool SaveAsDesktopProject(const AString& newPath, bool releaseExtraLock);
    // Asks the desktop to end (saving first when `save`). True when the
    // request was handled; `closed` true exactly when the desktop ended. A
    // desktop that refuses to close stays open: true with `closed` false and
    // one queued message.
    bool CloseDesktopProject(bool save, bool& closed);
    // Asks whether the project may be saved now; on yes takes one extra hold
    // of the desktop's UI lock that outlives the call. `ok` false when that
    // hold could not be taken.
    bool IsOKtoRunQBCmd(bool& ok);
    // Gives back `count` extra UI lock holds.
    bool ReleaseDesktopUI(int count);
    bool ReleaseKestroQBSystem(const AString& systemID, bool& released);
    bool SynchronizeDesktopToQuobel(const QBSystemsInfo& info);
    // Hands the set-up to the desktop, saves the project and lets the
    // desktop end.
    bool SetupDesktopProjectInQBEnv(const SetupDesktopProjectInQBEnvCmdDef& def);
    // One-way interrupt request; `abort` adds "Abort" = true to the block.
    bool InterruptSimulations(const QBSystemLocInfo& loc, bool abort);
    // Writes the desktop's system list as XML into `xmlFile`.
    bool GetQBSystemList(const AString& xmlFile);

    // ---- Error reporting -------------------------------------------------

    // Logs the text and queues it as one error message; an empty text
    // becomes "Unknown error" (in `text` too).
    static void createErrorMessage(AString& text);
    // Queues `text` (when not empty) as an error and each of `texts` with
    // the default severity.
    static void createErrorMessage(AString& text, std::vector<AString>& texts);

    // ---- Scripts, commands and transfer (added by their own unit) --------

    // ---- Design exploration and batch (added by their own unit) ----------

private:
    // Finds or launches the definition's desktop; a desktop found running
    // must admit `desiredMode`. False with `error` set, nothing queued.
    static bool LaunchOrAttach(AString& error, const LaunchSystemInDesktopCmdDef& def,
                               const CDesktopLaunchInfo& options, QBDefs::ExclusivityMode desiredMode);

    AString m_projectPath;
};
