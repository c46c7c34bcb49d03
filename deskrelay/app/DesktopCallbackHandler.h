#pragma once
// One table of host callbacks (one table per calling context). The host
// registers while the bridge's worker threads may already read, so every
// slot is an atomic pointer.
#include <atomic>

#include "cxcore/AString.h"
#include "DeskrelayAPI.h"
#include "DeskrelayExport.h"

// Every slot once: X(slot, export, Name, callback type, setter assertion,
// getter assertion). An empty assertion text means "no report". The slot's
// accessors are Set<Name>CB and Get<Name>CB.
#define DESKRELAY_CALLBACK_SLOTS(X)                                                                        \
    X(0, RegisterOnVXSetupsEditedCB, VXSetupsEdited, DR_VXSetupsEditedCB, "m_gVXSetupEditedCB==0", "m_gVXSetupEditedCB")             \
    X(1, RegisterAddKestroMessagesCB, AddKestroMessages, DR_AddKestroMessagesCB, "m_gAddKestroMessagesCB==0", "")                     \
    X(2, RegisterAddKestroBlockMessagesCB, AddKestroBlockMessages, DR_AddKestroBlockMessagesCB, "m_gAddKestroBlockMessagesCB==0", "")      \
    X(3, RegisterSaveQBProjectCB, SaveQBProject, DR_SaveQBProjectCB, "m_gSaveQBProjectCB==0", "m_gSaveQBProjectCB")               \
    X(4, RegisterRefreshQBComponentCB, RefreshQBComponent, DR_RefreshQBComponentCB, "m_gRefreshQBComponentCB == 0",                    \
      "m_gRefreshQBComponentCB != 0")                                                                    \
    X(5, RegisterGetPropertyCB, GetProperty, DR_GetPropertyCB, "m_gGetPropertyCB == 0", "m_gGetPropertyCB")                     \
    X(6, RegisterRunScriptFileCB, RunScriptFile, DR_RunScriptFileCB, "m_gRunScriptFileCB==0", "m_gRunScriptFileCB")               \
    X(7, RegisterSetQBCellStateInfoCB, SetQBCellStateInfo, DR_SetQBCellStateInfoCB, "m_gSetQBCellStateInfoCB==0",                      \
      "m_gSetQBCellStateInfoCB")                                                                         \
    X(8, RegisterMoveFileToBackupCB, MoveFileToBackup, DR_MoveFileToBackupCB, "m_gMoveFileToBackupCB==0", "m_gMoveFileToBackupCB")   \
    X(9, RegisterMoveDirToBackupCB, MoveDirToBackup, DR_MoveDirToBackupCB, "m_gMoveDirToBackupCB==0", "m_gMoveDirToBackupCB")       \
    X(10, RegisterCopyFileToBackupCB, CopyFileToBackup, DR_CopyFileToBackupCB, "m_gCopyFileToBackupCB==0", "m_gCopyFileToBackupCB")  \
    X(11, RegisterCopyDirToBackupCB, CopyDirToBackup, DR_CopyDirToBackupCB, "m_gCopyDirToBackupCB==0", "m_gCopyDirToBackupCB")      \
    X(12, RegisterOnNewDesktopDesignCreatedCB, NewDesktopDesignCreated, DR_NewDesktopDesignCreatedCB, "m_gOnNewDesktopDesignCreatedCB==0",    \
      "m_gOnNewDesktopDesignCreatedCB")                                                                  \
    X(13, RegisterSetAnalysisProgressCB, SetAnalysisProgress, DR_SetAnalysisProgressCB, "m_gSetAnalysisProgressCB==0",                  \
      "m_gSetAnalysisProgressCB")                                                                        \
    X(14, RegisterSignalQBProjectSaveNeededCB, SignalQBProjectSaveNeeded, DR_SignalQBProjectSaveNeededCB, "", "")                             \
    X(15, RegisterCloseDesktopProjectCB, CloseDesktopProject, DR_CloseDesktopProjectCB, "", "")                                         \
    X(16, RegisterRecordDesktopScriptCmdCB, RecordDesktopScriptCmd, DR_RecordDesktopScriptCmdCB, "m_gRecordDesktopScriptCmdCB == 0",       \
      "m_gRecordDesktopScriptCmdCB")                                                                     \
    X(17, RegisterGetAvailableKestroSystemsCB, GetAvailableKestroSystems, DR_GetAvailableKestroSystemsCB, "m_gGetAvailableKestroSystemsCB == 0", \
      "m_gGetAvailableKestroSystemsCB")                                                                  \
    X(18, RegisterSetSourceQBSystemInfoCB, SetSourceQBSystemInfo, DR_SetSourceQBSystemInfoCB, "m_gSetSourceQBSystemInfoCB==0",            \
      "m_gSetSourceQBSystemInfoCB")                                                                      \
    X(19, RegisterExecuteQueryCB, ExecuteQuery, DR_ExecuteQueryCB, "m_executeQueryCB == 0", "m_executeQueryCB")                  \
    X(20, RegisterPostGenericCommandCB, PostGenericCommand, DR_PostGenericCommandCB, "m_gPostGenericCommandCB == 0",                   \
      "m_gPostGenericCommandCB")

class DESKRELAY_API DesktopCallbackHandler {
public:
    static constexpr int kNumSlots = 21;

    DesktopCallbackHandler() = default;
    DesktopCallbackHandler(const DesktopCallbackHandler&) = delete;
    DesktopCallbackHandler& operator=(const DesktopCallbackHandler&) = delete;

    // A setter reports its assertion when the slot is already set and
    // overwrites it in any case; a getter reports its assertion for an empty
    // slot and returns it.
#define DR_DECLARE_SLOT(slot, Export, Name, Type, setAssert, getAssert) \
    void Set##Name##CB(Type cb);                                \
    Type Get##Name##CB() const;
    DESKRELAY_CALLBACK_SLOTS(DR_DECLARE_SLOT)
#undef DR_DECLARE_SLOT

    // Asks the host for a property; empty when the slot is empty or the host
    // gave no answer.
    AString GetPropertyFromQB(const AString& key) const;
    AString ExecuteQuery(const AString& a, const AString& b) const;
    void PostGenericCommand(const AString& a, const AString& b) const;

private:
#define DR_DECLARE_MEMBER(slot, Export, Name, Type, setAssert, getAssert) std::atomic<Type> m_##Name##CB{nullptr};
    DESKRELAY_CALLBACK_SLOTS(DR_DECLARE_MEMBER)
#undef DR_DECLARE_MEMBER
};
