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
// Design exploration and batch.
class AnalysisCmdDefinition;
class AnalyzeParametricSetupForLargeScaleXSVParams;
class IDesktopInterfaceForQB;
class ImportDesignPtsCmdDef;
class ParametricAnalysisStatus;
class PrepareForLargeScaleXSVParams;
class QBDesignPointInfos;
namespace io { class CBlock; }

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
    // One-way interrupt request with the location; the desktop has one
    // request for both, so `abort` does not travel.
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

    // Exactly "py" runs the command with the answering script method and
    // leaves its answer in `result`; any other language runs it without an
    // answer and leaves `result` alone. A desktop launched here stays open.
    bool RunScriptCmdImpl(const LaunchSystemInDesktopCmdDef& def, const AString& language, const AString& command,
                          AString& result);
    bool RunScriptFile(const LaunchSystemInDesktopCmdDef& def, const io::CBlock& runScriptInfo);
    // Only a running desktop of this communicator's project.
    bool RunScriptFileInitiatedFromDesktop(const RunScriptInfo& info);
    bool GenericCommand(const LaunchSystemInDesktopCmdDef& def, const AString& command, const AString& arguments,
                        AString& result);
    // Transfer data: the desktop's answer block and flag come back as they
    // are. A desktop launched for them runs single-user and is saved and
    // closed when the operation is over, also after a failure.
    bool OnAcquireTransferDataConnection(const LaunchSystemInDesktopCmdDef& def, const io::CBlock& a,
                                         const io::CBlock& b, const io::CBlock& c, io::CBlock& reply, bool& flag);
    bool OnReleaseTransferDataConnection(const LaunchSystemInDesktopCmdDef& def, const io::CBlock& a,
                                         const io::CBlock& b, const io::CBlock& c, io::CBlock& reply, bool& flag);
    bool RetrieveTransferData(const LaunchSystemInDesktopCmdDef& def, const io::CBlock& a, const AString& name,
                              const io::CBlock& b, io::CBlock& reply, bool& flag);
    // Synchronises `systems` first, whatever that answers, then refreshes.
    bool OnRefreshTransferData(const LaunchSystemInDesktopCmdDef& def, const io::CBlock& systems,
                               const io::CBlock& a, const io::CBlock& b, const io::CBlock& c, io::CBlock& reply,
                               bool& flag);
    // Queues nothing on failure.
    bool GetFeedbackDeltasForSystem(const LaunchSystemInDesktopCmdDef& def, const io::CBlock& request,
                                    io::CBlock& deltas);
    bool DumpDesktopProjectDataForTest(const LaunchSystemInDesktopCmdDef& def, const io::CBlock& dumpRequest);

    // Geometry service of the definition's system. The `char*` buffers hold
    // DR_TEXT_BUFFER_CAPACITY bytes: an answer that does not fit fails with
    // one queued message and nothing written. Buffers are written only on
    // success, except that UpdateParameters fills `units` also when one of
    // its geometry calls failed.
    bool ExportModel(const LaunchSystemInDesktopCmdDef& def, const char* first, const char* second,
                     const char* packedBlock, char* units);
    bool ExportModelForGivenParameters(const LaunchSystemInDesktopCmdDef& def, const char* first,
                                       const io::CBlock& parameters, const char* packedBlock, char* out1, char* out2,
                                       char* units);
    // A desktop that declines the update, or has no geometry service for the
    // system: true with empty units, nothing queued.
    bool UpdateParameters(const LaunchSystemInDesktopCmdDef& def, const io::CBlock& parameters, const char* first,
                          const char* second, const char* packedBlock, char* units);

    // ---- Design exploration and batch (added by their own unit) ----------

    // Runs the analysis in the desktop and waits for its end or the
    // desktop's. One analysis wait at a time per bridge. True exactly when
    // the desktop took the analysis; its outcome is told by `status` (a
    // CVXSetupAnalysisStatus::AnalysisStatus: the desktop's, or "Unknown"
    // when the output due after a success could not be written) and the
    // queued messages. A desktop that died: true, `status` untouched.
    bool AnalyzeVXSetup(const AnalysisCmdDefinition& def, int& status);
    bool ImportDesignPts(const ImportDesignPtsCmdDef& def);
    bool RefreshCurrentDesignPoint(const LaunchSystemInDesktopCmdDef& def, const io::CBlock& designPoint);
    // On a desktop it found running, first gives back one UI hold per entry.
    bool DesktopExportDesignPoint(const LaunchSystemInDesktopCmdDef& def, const char* designPointID,
                                  const QBDesignPointInfos& infos);
    bool EndUpdateDesignPoints(const AString& systemID, int value);
    // Launches a fresh single-user desktop (never one already running),
    // finds the design and parametric setup of "design:Varisweep:setup",
    // lets `chooseRows` pick the rows and has the desktop analyse them.
    // `error` says why it failed; `status` is not used.
    bool BatchPrepareAnalyzeParametricSetupForLargeScaleXSV(
        AString& error, ParametricAnalysisStatus& status, const LaunchSystemInDesktopCmdDef& def,
        const AString& solveSetup, const std::vector<AString>& extraArgs,
        const PrepareForLargeScaleXSVParams& prepareParams,
        bool (*chooseRows)(int& first, int& last, int rowCount, void* user), void* user);
    // The batch's look-up: one half-open row range of the named design and
    // setup into `out`; each failure queues one message.
    static bool GetParametricSolveParamsForLargeScaleXSV(
        AnalyzeParametricSetupForLargeScaleXSVParams& out, IDesktopInterfaceForQB* desktop,
        const AString& designName, const AString& setupName, const PrepareForLargeScaleXSVParams& prepareParams,
        bool (*chooseRows)(int& first, int& last, int rowCount, void* user), void* user);

private:
    // Finds or launches the definition's desktop; a desktop found running
    // must admit `desiredMode`. False with `error` set, nothing queued.
    static bool LaunchOrAttach(AString& error, const LaunchSystemInDesktopCmdDef& def,
                               const CDesktopLaunchInfo& options, QBDefs::ExclusivityMode desiredMode);

    AString m_projectPath;
};
