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

/* Start-up and shut-down: the first and the last call of the host. */
DESKRELAY_C_EXPORT int InitializeDeskrelayDLL(void);
DESKRELAY_C_EXPORT int IsDeskrelayDLLInitialized(void);
/* 0 for success. */
DESKRELAY_C_EXPORT int UninitializeDeskrelayDLL(void);

/* Callback registration: stores the callback in the table of the calling
 * context; 1. */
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
/* Puts name=value into the process environment; nothing when either is
 * null. */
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
DESKRELAY_C_EXPORT int InterruptSimulation(const char* qbSystemLocInfo);
DESKRELAY_C_EXPORT int AbortSimulation(const char* qbSystemLocInfo);
DESKRELAY_C_EXPORT int GetQBSystemList(const char* outputFile, const char* launchDesktopCmd);
DESKRELAY_C_EXPORT int SynchronizeDesktopToQuobel(const char* projectPath, const char* qbSystemsInfo);
DESKRELAY_C_EXPORT int SetupDesktopProjectInQBEnv(const char* setupCmd);

DESKRELAY_C_END

#endif
