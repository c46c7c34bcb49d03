/*
 * Declares the three record types the host sends for design exploration, each an
 * io::CStreamio_block_object that names its block through GetItemName and moves its fields in
 * DoDataExchange. AnalysisCmdDefinition carries everything an analysis run needs, including the
 * output and results paths that AnalysisResultWriter takes. The other two hold only the system,
 * display, design-points file and setup, and the feedback one adds the variables. Fields are plain
 * values behind getters and setters.
 */
#pragma once
// Command definitions of the host's design-exploration commands: analyse a
// setup, get the feedback deltas of a system, import design points.
#include <vector>

#include "cxcore/AString.h"
#include "cxcore/Block.h"
#include "cxcore/Record.h"
#include "DeskrelayExport.h"
#include "QBCommandDefinitions.h"
#include "QBVariableInfo.h"

class DESKRELAY_API AnalysisCmdDefinition : public io::CStreamio_block_object {
public:
    // Member initializers give the values a default object carries until DoDataExchange reads into
    // it.
    AnalysisCmdDefinition() = default;
    AnalysisCmdDefinition(const AString& exePath, const AString& projectPath, const AString& systemId,
                          const AString& designPtsFile, const AString& outputFile,
                          const AString& vxResultFileRelativePath, int vxSetupId, bool closeDesktopAferSolve);

    AString GetItemName() const override { return "AnalysisCmdDefinition"; }
    // The result covers the nested records and keys 1 to 13; the optional
    // keys after them never change it.
    io::ReadError DoDataExchange(io::CBlock& block, bool isRead) override;

    bool GetIsInUpdateAllDesignPoints() const { return m_IsInUpdateAllDesignPoints; }
    // Copies the list into out, replacing what it held.
    void GetSolutionCellTransferOutputsInUse(std::vector<AString>& out) const { out = m_SolutionCellTransferOutputsInUse; }

    // Non-const accessors let callers edit the nested records in place before the definition is
    // written.
    QBSystemLocInfo& GetQBSystemLocInfo() { return m_LocInfo; }
    const QBSystemLocInfo& GetQBSystemLocInfo() const { return m_LocInfo; }
    QBSystemDisplayInfo& GetQBSystemDisplayInfo() { return m_DisplayInfo; }
    const QBSystemDisplayInfo& GetQBSystemDisplayInfo() const { return m_DisplayInfo; }
    QBVariableInfo& GetQBVariableInfo() { return m_Variables; }
    const QBVariableInfo& GetQBVariableInfo() const { return m_Variables; }
    const AString& GetDesignPtsFileFullPath() const { return m_DesignPtsFileFullPath; }
    const AString& GetOutputFileFullPath() const { return m_OutputFileFullPath; }
    const AString& GetVXResultFileRelativePath() const { return m_VXResultFileRelativePath; }
    int GetVXSetupID() const { return m_VXSetupID; }
    bool GetIsNg() const { return m_IsNg; }
    bool GetIsIconic() const { return m_IsIconic; }
    bool GetCloseDesktopAferSolve() const { return m_CloseDesktopAferSolve; }
    bool GetEnableNgInsertItem() const { return m_EnableNgInsertItem; }
    bool GetShouldKeepDesktopEnginesDuringUpdateMultiDPs() const { return m_ShouldKeepDesktopEngines; }
    int GetMaxNumCores() const { return m_MaxNumCores; }
    const AString& GetFeedbackIteratorIndex() const { return m_FeedbackIteratorIndex; }
    bool GetQBUpdateDP0() const { return m_QBUpdateDP0; }
    bool GetIsInOPV() const { return m_IsInOPV; }
    int GetFeature() const { return m_Feature; }
    int GetCoreAllowed() const { return m_CoreAllowed; }
    int GetCoreRequested() const { return m_CoreRequested; }
    bool GetDoMeshOnly() const { return m_DoMeshOnly; }
    bool GetSolveAdaptiveOnly() const { return m_SolveAdaptiveOnly; }

    // Setters assign without checks; they cover flags and optional fields but not the paths, the
    // setup id or the nested records.
    void SetIsNg(bool v) { m_IsNg = v; }
    void SetIsIconic(bool v) { m_IsIconic = v; }
    void SetEnableNgInsertItem(bool v) { m_EnableNgInsertItem = v; }
    void SetSolutionCellTransferOutputsInUse(const std::vector<AString>& v) { m_SolutionCellTransferOutputsInUse = v; }
    void SetIsInUpdateAllDesignPoints(bool v) { m_IsInUpdateAllDesignPoints = v; }
    void SetShouldKeepDesktopEnginesDuringUpdateMultiDPs(bool v) { m_ShouldKeepDesktopEngines = v; }
    void SetMaxNumCores(int v) { m_MaxNumCores = v; }
    void SetFeedbackIteratorIndex(const AString& v) { m_FeedbackIteratorIndex = v; }
    void SetQBUpdateDP0(bool v) { m_QBUpdateDP0 = v; }
    void SetIsInOPV(bool v) { m_IsInOPV = v; }
    void SetFeature(int v) { m_Feature = v; }
    void SetCoreAllowed(int v) { m_CoreAllowed = v; }
    void SetCoreRequested(int v) { m_CoreRequested = v; }
    void SetDoMeshOnly(bool v) { m_DoMeshOnly = v; }
    void SetSolveAdaptiveOnly(bool v) { m_SolveAdaptiveOnly = v; }

private:
    QBSystemLocInfo m_LocInfo;
    QBSystemDisplayInfo m_DisplayInfo;
    AString m_DesignPtsFileFullPath;
    AString m_OutputFileFullPath;
    AString m_VXResultFileRelativePath;
    int m_VXSetupID = 0;
    bool m_IsNg = false;
    bool m_IsIconic = false;
    // The only flag that defaults to true; the long constructor sets it from its argument.
    bool m_CloseDesktopAferSolve = true;
    QBVariableInfo m_Variables;
    bool m_EnableNgInsertItem = false;
    // Exchanged as a list under SolutionCellTransferOutputsInUse.
    std::vector<AString> m_SolutionCellTransferOutputsInUse;
    bool m_IsInUpdateAllDesignPoints = false;
    // Exchanged under the key ShouldKeepDesktopEnginesDuringUpdateMultiDPs, which differs from the
    // member's name.
    bool m_ShouldKeepDesktopEngines = false;
    int m_MaxNumCores = 0;
    // Stays empty when the block has no KESTRO_FEEDBACK_ITERATOR_INDEX key.
    AString m_FeedbackIteratorIndex;
    bool m_QBUpdateDP0 = false;
    bool m_IsInOPV = false;
    int m_Feature = 0;
    int m_CoreAllowed = 0;
    // A default object has 1, but reading a block without CoreRequested sets 0, so the value
    // depends on whether a read has happened.
    int m_CoreRequested = 1;
    bool m_DoMeshOnly = false;
    bool m_SolveAdaptiveOnly = false;
};

// Only the nested records have non-const getters here, so a const object exposes just the path and
// setup.
class DESKRELAY_API FeedbackDeltasCmdDefinition : public io::CStreamio_block_object {
public:
    FeedbackDeltasCmdDefinition() = default;

    AString GetItemName() const override { return "FeedbackDeltasCmdDefinition"; }
    io::ReadError DoDataExchange(io::CBlock& block, bool isRead) override;

    QBSystemLocInfo& GetQBSystemLocInfo() { return m_LocInfo; }
    QBSystemDisplayInfo& GetQBSystemDisplayInfo() { return m_DisplayInfo; }
    QBVariableInfo& GetQBVariableInfo() { return m_Variables; }
    const AString& GetDesignPtsFileFullPath() const { return m_DesignPtsFileFullPath; }
    int GetVXSetupID() const { return m_VXSetupID; }
    // Only the path and setup have setters; the nested records are changed through their
    // accessors.
    void SetDesignPtsFileFullPath(const AString& v) { m_DesignPtsFileFullPath = v; }
    void SetVXSetupID(int v) { m_VXSetupID = v; }

private:
    QBSystemLocInfo m_LocInfo;
    QBSystemDisplayInfo m_DisplayInfo;
    AString m_DesignPtsFileFullPath;
    int m_VXSetupID = 0;
    QBVariableInfo m_Variables;
};

// Values come only from the constructor or a read, since there are no setters.
class DESKRELAY_API ImportDesignPtsCmdDef : public io::CStreamio_block_object {
public:
    ImportDesignPtsCmdDef() = default;
    ImportDesignPtsCmdDef(const QBSystemLocInfo& loc, const QBSystemDisplayInfo& display, const AString& designPtsFile,
                          int vxSetupId);

    AString GetItemName() const override { return "ImportDesignPtsCmdDef"; }
    io::ReadError DoDataExchange(io::CBlock& block, bool isRead) override;

    const QBSystemLocInfo& GetQBSystemLocInfo() const { return m_LocInfo; }
    const QBSystemDisplayInfo& GetQBSystemDisplayInfo() const { return m_DisplayInfo; }
    const AString& GetDesignPtsFileFullPath() const { return m_DesignPtsFileFullPath; }
    int GetVXSetupID() const { return m_VXSetupID; }

private:
    QBSystemLocInfo m_LocInfo;
    QBSystemDisplayInfo m_DisplayInfo;
    AString m_DesignPtsFileFullPath;
    int m_VXSetupID = 0;
};
