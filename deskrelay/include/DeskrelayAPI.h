/* The C interface of libDeskrelayLib that a host application calls. Plain C:
 * a C compiler must accept this header as it stands.
 *
 * Results: int 1 for success and 0 for failure unless a function says
 * otherwise; the details of a failure reach the host as queued messages,
 * handed to its message callbacks when the call returns.
 *
 * Calling context: "opv" selects the host's second callback table, any other
 * text (the empty text too) the first one ("addin").
 *
 * Answer channel: a callback that answers with a text receives an
 * `unsigned long` handle and fills it with SetStringByPointer before it
 * returns. Texts handed to callbacks are
 * valid only during the call. Callbacks may run on any thread. */
#ifndef DESKRELAY_API_H
#define DESKRELAY_API_H

#ifndef __cplusplus
#include <stdbool.h>
#endif

#ifdef __cplusplus
#define DESKRELAY_C_BEGIN extern "C" {
#define DESKRELAY_C_END }
#else
#define DESKRELAY_C_BEGIN
#define DESKRELAY_C_END
#endif
#define DESKRELAY_C_EXPORT __attribute__((visibility("default")))

DESKRELAY_C_BEGIN

/* Host callbacks, one per slot of a callback table (slot number first). */
typedef void (*DR_VXSetupsEditedCB)(const char* systemId, const char* xml);            /* 0 */
typedef void (*DR_AddKestroMessagesCB)(const char* text);                                /* 1 */
typedef void (*DR_AddKestroBlockMessagesCB)(const char* packedBlock);                    /* 2 */
typedef bool (*DR_SaveQBProjectCB)(void);                                                /* 3 */
typedef bool (*DR_RefreshQBComponentCB)(const char*, const char*, const char*, bool);    /* 4 */
typedef bool (*DR_GetPropertyCB)(const char* key, unsigned long answer);                 /* 5 */
typedef bool (*DR_RunScriptFileCB)(const char*, const char*);                            /* 6 */
typedef void (*DR_SetQBCellStateInfoCB)(const char* systemId, const char* xml);          /* 7 */
typedef void (*DR_MoveFileToBackupCB)(const char* path);                                 /* 8 */
typedef void (*DR_MoveDirToBackupCB)(const char* path);                                  /* 9 */
typedef void (*DR_CopyFileToBackupCB)(const char* path);                                 /* 10 */
typedef void (*DR_CopyDirToBackupCB)(const char* path);                                  /* 11 */
typedef bool (*DR_NewDesktopDesignCreatedCB)(const char*, const char*, const char*);     /* 12 */
typedef void (*DR_SetAnalysisProgressCB)(const char* systemId, const char* taskDetail);  /* 13 */
typedef bool (*DR_SignalQBProjectSaveNeededCB)(const char*);                             /* 14 */
typedef bool (*DR_CloseDesktopProjectCB)(const char* project);                           /* 15 */
typedef bool (*DR_RecordDesktopScriptCmdCB)(const char*, const char*, const char*);      /* 16 */
typedef bool (*DR_GetAvailableKestroSystemsCB)(const char* designType, unsigned long answer); /* 17 */
typedef void (*DR_SetSourceQBSystemInfoCB)(const char* systemId, const char* xml);       /* 18 */
typedef bool (*DR_ExecuteQueryCB)(const char*, const char*, unsigned long answer);       /* 19 */
typedef bool (*DR_PostGenericCommandCB)(const char*, const char*);                       /* 20 */

/* Start-up and shut-down: the first and the last call of the host. Every
 * export that reaches the desktop refuses (0, with a log line) before
 * InitializeDeskrelayDLL and after UninitializeDeskrelayDLL. A callback may
 * shut the bridge down: the host-side object then goes once its running
 * call-back has returned. */
DESKRELAY_C_EXPORT int InitializeDeskrelayDLL(void);
DESKRELAY_C_EXPORT int IsDeskrelayDLLInitialized(void);
/* 0 for success. */
DESKRELAY_C_EXPORT int UninitializeDeskrelayDLL(void);

/* Callback registration: stores the callback in the table of the calling
 * context, a null one included (the slot is then empty and never called);
 * 1. A null calling context is refused with 0. */
DESKRELAY_C_EXPORT int RegisterOnVXSetupsEditedCB(const char* callingContext, DR_VXSetupsEditedCB cb);
DESKRELAY_C_EXPORT int RegisterAddKestroMessagesCB(const char* callingContext, DR_AddKestroMessagesCB cb);
DESKRELAY_C_EXPORT int RegisterAddKestroBlockMessagesCB(const char* callingContext, DR_AddKestroBlockMessagesCB cb);
DESKRELAY_C_EXPORT int RegisterSaveQBProjectCB(const char* callingContext, DR_SaveQBProjectCB cb);
DESKRELAY_C_EXPORT int RegisterRefreshQBComponentCB(const char* callingContext, DR_RefreshQBComponentCB cb);
DESKRELAY_C_EXPORT int RegisterGetPropertyCB(const char* callingContext, DR_GetPropertyCB cb);
DESKRELAY_C_EXPORT int RegisterRunScriptFileCB(const char* callingContext, DR_RunScriptFileCB cb);
DESKRELAY_C_EXPORT int RegisterSetQBCellStateInfoCB(const char* callingContext, DR_SetQBCellStateInfoCB cb);
DESKRELAY_C_EXPORT int RegisterMoveFileToBackupCB(const char* callingContext, DR_MoveFileToBackupCB cb);
DESKRELAY_C_EXPORT int RegisterMoveDirToBackupCB(const char* callingContext, DR_MoveDirToBackupCB cb);
DESKRELAY_C_EXPORT int RegisterCopyFileToBackupCB(const char* callingContext, DR_CopyFileToBackupCB cb);
DESKRELAY_C_EXPORT int RegisterCopyDirToBackupCB(const char* callingContext, DR_CopyDirToBackupCB cb);
DESKRELAY_C_EXPORT int RegisterOnNewDesktopDesignCreatedCB(const char* callingContext, DR_NewDesktopDesignCreatedCB cb);
DESKRELAY_C_EXPORT int RegisterSetAnalysisProgressCB(const char* callingContext, DR_SetAnalysisProgressCB cb);
DESKRELAY_C_EXPORT int RegisterSignalQBProjectSaveNeededCB(const char* callingContext,
                                                           DR_SignalQBProjectSaveNeededCB cb);
DESKRELAY_C_EXPORT int RegisterCloseDesktopProjectCB(const char* callingContext, DR_CloseDesktopProjectCB cb);
DESKRELAY_C_EXPORT int RegisterRecordDesktopScriptCmdCB(const char* callingContext, DR_RecordDesktopScriptCmdCB cb);
DESKRELAY_C_EXPORT int RegisterGetAvailableKestroSystemsCB(const char* callingContext,
                                                           DR_GetAvailableKestroSystemsCB cb);
DESKRELAY_C_EXPORT int RegisterSetSourceQBSystemInfoCB(const char* callingContext, DR_SetSourceQBSystemInfoCB cb);
DESKRELAY_C_EXPORT int RegisterExecuteQueryCB(const char* callingContext, DR_ExecuteQueryCB cb);
DESKRELAY_C_EXPORT int RegisterPostGenericCommandCB(const char* callingContext, DR_PostGenericCommandCB cb);

/* Utilities. `target` is the answer handle a callback received; a null
 * handle is ignored. */
DESKRELAY_C_EXPORT void SetStringByPointer(unsigned long target, const char* text);
/* Puts name=value into the process environment (a name holding "=" ends at
 * the first one); nothing when either is null. Safe while other threads
 * start processes. */
DESKRELAY_C_EXPORT void SetEnv(const char* name, const char* value);
/* 1 when the library loaded; `isInOPV` names the calling context of the
 * messages of the call. The library stays loaded. */
DESKRELAY_C_EXPORT int LoadDll(bool isInOPV, const char* path);
/* Re-reads the logging settings and/or reopens the log file. */
DESKRELAY_C_EXPORT void ResetLogging(bool readSettings, bool reopenDestination);
/* Log the host's text as it stands (never used as a format). */
DESKRELAY_C_EXPORT void LogAddin1(const char* text);
DESKRELAY_C_EXPORT void LogAddin2(int level, const char* text);
DESKRELAY_C_EXPORT void LogAddin3(const char* module, int level, const char* text);
/* Always null. */
DESKRELAY_C_EXPORT const char* GetProductInstallationDir(void);

/* Project life cycle. `launchDesktopCmd`, `launchSystemCmd`, `qbSystemLocInfo`,
 * `qbSystemsInfo` and `setupCmd` are records packed as block text. Out-values
 * are written by the call. */
DESKRELAY_C_EXPORT int LaunchDesktop(const char* launchDesktopCmd);
DESKRELAY_C_EXPORT int LaunchSystemInDesktop(const char* launchSystemCmd);
DESKRELAY_C_EXPORT int OpenProjectInDesktop(const char* launchDesktopCmd, bool isImport);
DESKRELAY_C_EXPORT int IsSystemLaunched(const char* qbSystemLocInfo, bool* launched);
DESKRELAY_C_EXPORT int LocalSaveDesktopProject(const char* projectPath);
DESKRELAY_C_EXPORT int SaveDesktopProject(const char* qbSystemLocInfo);
/* Opens no message context: its messages reach the host with the next call
 * on the same thread. */
DESKRELAY_C_EXPORT int SaveAsDesktopProject(const char* qbSystemLocInfo, const char* absDestPath,
                                            bool releaseExtraLock);
DESKRELAY_C_EXPORT int IsOKToSaveDesktopProject(const char* qbSystemLocInfo, bool* ok);
DESKRELAY_C_EXPORT int SaveDesktopProjectError(const char* qbSystemLocInfo);
/* *status is true exactly when the desktop ended. */
DESKRELAY_C_EXPORT int CloseDesktopProject(const char* qbSystemLocInfo, bool* status);
DESKRELAY_C_EXPORT int DoesDesktopProjectContainsUnsavedChanges(const char* qbSystemLocInfo, bool* unsaved);
/* The same one-way request: the desktop has one for both. */
DESKRELAY_C_EXPORT int InterruptSimulation(const char* qbSystemLocInfo);
DESKRELAY_C_EXPORT int AbortSimulation(const char* qbSystemLocInfo);
DESKRELAY_C_EXPORT int GetQBSystemList(const char* outputFile, const char* launchDesktopCmd);
DESKRELAY_C_EXPORT int SynchronizeDesktopToQuobel(const char* projectPath, const char* qbSystemsInfo);
DESKRELAY_C_EXPORT int SetupDesktopProjectInQBEnv(const char* setupCmd);

/* Design exploration and design points. `analysisCmd`, `importCmd`,
 * `launchSystemCmd`, `qbDesignPointInfos`, `qbVariableInfo` and
 * `qbSystemLocInfo` are records packed as block text.
 * AnalyzeVXSetup opens no message context: its messages reach the host with
 * the next call on the same thread. It returns 1 once the desktop took the
 * analysis, whatever the analysis then does; *status is the analysis
 * status: 0 success, 1 aborted, 2 error, 3 aborted on exit, 4 unknown, 5
 * partially up to date. It stays 4 when the call fails, when the desktop
 * died during the analysis, and when the outputs of a success could not be
 * written (the messages tell why). */
DESKRELAY_C_EXPORT int AnalyzeVXSetup(const char* analysisCmd, int* status);
DESKRELAY_C_EXPORT int ImportDesignPts(const char* importCmd);
DESKRELAY_C_EXPORT int DesktopExportDesignPoint(const char* launchSystemCmd, const char* designPointId,
                                                const char* qbDesignPointInfos);
/* 1 once the record unpacks; a failed desktop call reaches the host as its
 * message. */
DESKRELAY_C_EXPORT int EndUpdateDesignPoints(const char* qbSystemLocInfo, int value);
DESKRELAY_C_EXPORT int RefreshCurrentDesignPoint(const char* launchSystemCmd, const char* qbVariableInfo);
/* `feedbackDeltasCmd`: a packed FeedbackDeltasCmdDefinition. The desktop's
 * answer reaches `xmlCallback` (may be null) as XML, only on success. */
DESKRELAY_C_EXPORT int GetFeedbackDeltasForSystem(const char* feedbackDeltasCmd, void (*xmlCallback)(const char*));
/* Scripts, generic commands, transfer data, geometry, the project dump and
 * the geometry-kernel check. `launchSystemCmd` is a LaunchSystemInDesktopCmdDef
 * packed as block text; block arguments are packed block text. A null text
 * or buffer where one is required gives 0 and a log line; a null callback
 * means that none is wanted.
 *
 * Result texts: a result callback gets the text only during the call; a
 * transfer setter gets the desktop's answer block as XML, only on success.
 *
 * Result buffers (`units`, `out1`, `out2`) have no size argument: each must
 * hold DR_TEXT_BUFFER_CAPACITY bytes, the terminating NUL included. An answer
 * that does not fit fails the call with one queued message and nothing
 * written to any buffer. */
#define DR_TEXT_BUFFER_CAPACITY 4096
typedef void (*DR_ResultTextCB)(const char* resultText);
/* Runs the command as language "vb"; no result. */
DESKRELAY_C_EXPORT int RunScriptCmd(const char* launchSystemCmd, const char* command);
/* Only language "py" (exactly) has a result, handed to `resultCallback`
 * (may be null). */
DESKRELAY_C_EXPORT int RunScriptCmd2(const char* launchSystemCmd, const char* command, const char* language,
                                     DR_ResultTextCB resultCallback);
/* Messages go to the "opv" callbacks when the record's IsInOPV is set. */
DESKRELAY_C_EXPORT int ExecuteGenericCommand(const char* launchSystemCmd, const char* command, const char* arguments,
                                             DR_ResultTextCB resultCallback);
DESKRELAY_C_EXPORT int RunScriptFile(const char* launchSystemCmd, const char* scriptFile);
/* `runScriptInfo`: a packed RunScriptInfo. */
DESKRELAY_C_EXPORT int RunScriptFileInitiatedFromDesktop(const char* runScriptInfo);
DESKRELAY_C_EXPORT int OnAcquireTransferDataConnection(const char* launchSystemCmd, const char* block1,
                                                       const char* block2, const char* block3,
                                                       DR_ResultTextCB setter);
DESKRELAY_C_EXPORT int OnReleaseTransferDataConnection(const char* launchSystemCmd, const char* block1,
                                                       const char* block2, const char* block3,
                                                       DR_ResultTextCB setter);
/* A null `name` is sent as the empty text. */
DESKRELAY_C_EXPORT int RetrieveTransferData(const char* launchSystemCmd, const char* block1, const char* name,
                                            const char* block2, DR_ResultTextCB setter);
/* `block3` holds the host's systems, synchronised before the refresh. */
DESKRELAY_C_EXPORT int OnRefreshTransferData(const char* launchSystemCmd, const char* block1, const char* block2,
                                             const char* block3, const char* block4, DR_ResultTextCB setter);
DESKRELAY_C_EXPORT int ExportModel(const char* launchSystemCmd, const char* first, const char* second,
                                   const char* packedBlock, char* units);
/* A desktop that declines the update, or has no geometry service for the
 * system, gives 1 and empty units. */
DESKRELAY_C_EXPORT int UpdateParameters(const char* launchSystemCmd, const char* updatedParams, const char* first,
                                        const char* second, const char* packedBlock, char* units);
DESKRELAY_C_EXPORT int ExportModelForGivenParameters(const char* launchSystemCmd, const char* first,
                                                     const char* parameters, const char* packedBlock, char* out1,
                                                     char* out2, char* units);
/* `dumpCmd`: a packed CDumpDesktopProjectDataForTestCmdDefinition. */
DESKRELAY_C_EXPORT int DumpDesktopProjectDataForTest(const char* launchSystemCmd, const char* dumpCmd);
/* 1 when the project file needs geometry-kernel preparation before it is
 * opened; 0 when not, or the file is missing, no regular file or has no
 * readable factory header. Looks for an earlier preparation in the directory
 * part of `workPath` (the working directory when it has none); the process's
 * working directory is not changed. */
DESKRELAY_C_EXPORT int IsGeomKernelUpgradeNeeded(const char* projectFile, const char* workPath);

DESKRELAY_C_END

#ifdef __cplusplus
/* The large-scale parametric batch takes in-process objects by reference,
 * the record one of the bridge's class (QBCommandDefinitions.h). It
 * launches a fresh desktop (a running one fails it), has `chooseRows` pick
 * the first and last row (inclusive) of the setup's table and has the
 * desktop analyse them. Opens no message context. */
#include <vector>

#include "DeskrelayLargeScaleXSV.h"

class LaunchSystemInDesktopCmdDef;

extern "C" DESKRELAY_C_EXPORT int BatchPrepareAnalyzeParametricSetupForLargeScaleXSV(
    ParametricAnalysisStatus& status, const LaunchSystemInDesktopCmdDef& record, const AString& fullQualSolveSetup,
    const std::vector<AString>& extraCmdLines, const PrepareForLargeScaleXSVParams& params,
    bool (*chooseRows)(int& first, int& last, int rowCount, void* user), void* userData);
#endif

#endif
