/*
 * Moves the three design-exploration definitions to and from an io::CBlock, with one
 * DoDataExchange per type serving both directions as chosen by isRead. Required keys fold their
 * status into one io::ReadError through KeepLastError, while optional keys take a fallback value
 * and leave that status alone. The feedback and import definitions share their leading keys
 * through ExchangeSystemAndDesignPoints, so those keys stay the same in both.
 */
#include "DesignExplorationCmdDefinitions.h"

#include "RecordConventions.h"

using deskrelay::ExchangeOptional;
using deskrelay::KeepLastError;

namespace {

// The head that every design-exploration definition shares: where the system
// lives, how it is shown, the host's design-points file and the setup.
io::ReadError ExchangeSystemAndDesignPoints(io::CBlock& block, bool isRead, QBSystemLocInfo& loc,
                                            QBSystemDisplayInfo& display, AString& designPtsFile, int& vxSetupId)
{
    // Each exchange runs even after an earlier one fails, so a read fills every field it can.
    io::ReadError result = io::kNoError;
    KeepLastError(result, loc.DoDataExchange(block, isRead));
    KeepLastError(result, display.DoDataExchange(block, isRead));
    // Same key names that AnalysisCmdDefinition uses for these two fields.
    KeepLastError(result, io::DoDataExchange(block, isRead, "DesignPtsFileFullPath", designPtsFile));
    KeepLastError(result, io::DoDataExchange(block, isRead, "VXSetupID", vxSetupId));
    return result;
}

}  // namespace

// Display info, variables and every optional field keep their member defaults; only the system
// location, file paths, setup and close flag come from arguments.
AnalysisCmdDefinition::AnalysisCmdDefinition(const AString& exePath, const AString& projectPath,
                                             const AString& systemId, const AString& designPtsFile,
                                             const AString& outputFile, const AString& vxResultFileRelativePath,
                                             int vxSetupId, bool closeDesktopAferSolve)
    : m_LocInfo(exePath, projectPath, systemId),
      m_DesignPtsFileFullPath(designPtsFile),
      m_OutputFileFullPath(outputFile),
      m_VXResultFileRelativePath(vxResultFileRelativePath),
      m_VXSetupID(vxSetupId),
      m_CloseDesktopAferSolve(closeDesktopAferSolve)
{
}

io::ReadError AnalysisCmdDefinition::DoDataExchange(io::CBlock& block, bool isRead)
{
    io::ReadError result = io::kNoError;
    // Nested records first, then the keyed fields; both directions use this one order.
    KeepLastError(result, m_LocInfo.DoDataExchange(block, isRead));
    KeepLastError(result, m_DisplayInfo.DoDataExchange(block, isRead));
    KeepLastError(result, io::DoDataExchange(block, isRead, "DesignPtsFileFullPath", m_DesignPtsFileFullPath));
    KeepLastError(result, io::DoDataExchange(block, isRead, "OutputFileFullPath", m_OutputFileFullPath));
    KeepLastError(result, io::DoDataExchange(block, isRead, "VXResultFileRelativePath", m_VXResultFileRelativePath));
    KeepLastError(result, io::DoDataExchange(block, isRead, "VXSetupID", m_VXSetupID));
    KeepLastError(result, io::DoDataExchange(block, isRead, "IsNg", m_IsNg));
    KeepLastError(result, io::DoDataExchange(block, isRead, "IsIconic", m_IsIconic));
    KeepLastError(result, io::DoDataExchange(block, isRead, "CloseDesktopAferSolve", m_CloseDesktopAferSolve));
    KeepLastError(result, m_Variables.DoDataExchange(block, isRead));
    KeepLastError(result, io::DoDataExchange(block, isRead, "EnableNgInsertItem", m_EnableNgInsertItem));
    // The list of names goes through the container overload, the only field exchanged that way
    // here.
    KeepLastError(result, io::DoDataExchangeStl(block, isRead, "SolutionCellTransferOutputsInUse",
                                                m_SolutionCellTransferOutputsInUse));
    KeepLastError(result, io::DoDataExchange(block, isRead, "IsInUpdateAllDesignPoints", m_IsInUpdateAllDesignPoints));
    KeepLastError(result, io::DoDataExchange(block, isRead, "ShouldKeepDesktopEnginesDuringUpdateMultiDPs",
                                             m_ShouldKeepDesktopEngines));
    KeepLastError(result, io::DoDataExchange(block, isRead, "MaxNumCores", m_MaxNumCores));

    // From here on results are dropped: a block without these keys still reads as complete, with
    // the last argument as the value.
    ExchangeOptional(block, isRead, "KESTRO_FEEDBACK_ITERATOR_INDEX", m_FeedbackIteratorIndex, AString());
    ExchangeOptional(block, isRead, "KESTRO_QB_UPDATE_DP0", m_QBUpdateDP0, false);
    deskrelay::ExchangeRepeatedOptionalBool(block, isRead, "IsInOPV", m_IsInOPV, false);
    ExchangeOptional(block, isRead, "Feature", m_Feature, 0);
    ExchangeOptional(block, isRead, "CoreAllowed", m_CoreAllowed, 0);
    // A host that predates the key asked for no particular number of cores.
    ExchangeOptional(block, isRead, "CoreRequested", m_CoreRequested, 0);
    ExchangeOptional(block, isRead, "DoMeshOnly", m_DoMeshOnly, false);
    ExchangeOptional(block, isRead, "SolveAdaptiveOnly", m_SolveAdaptiveOnly, false);
    return result;
}

io::ReadError FeedbackDeltasCmdDefinition::DoDataExchange(io::CBlock& block, bool isRead)
{
    // Same head as the import definition, plus the variables; there are no output or results file
    // keys.
    io::ReadError result = ExchangeSystemAndDesignPoints(block, isRead, m_LocInfo, m_DisplayInfo,
                                                         m_DesignPtsFileFullPath, m_VXSetupID);
    KeepLastError(result, m_Variables.DoDataExchange(block, isRead));
    return result;
}

ImportDesignPtsCmdDef::ImportDesignPtsCmdDef(const QBSystemLocInfo& loc, const QBSystemDisplayInfo& display,
                                             const AString& designPtsFile, int vxSetupId)
    : m_LocInfo(loc), m_DisplayInfo(display), m_DesignPtsFileFullPath(designPtsFile), m_VXSetupID(vxSetupId)
{
}

io::ReadError ImportDesignPtsCmdDef::DoDataExchange(io::CBlock& block, bool isRead)
{
    // Only the shared head, so this block's fields are a subset of the feedback definition's.
    return ExchangeSystemAndDesignPoints(block, isRead, m_LocInfo, m_DisplayInfo, m_DesignPtsFileFullPath,
                                         m_VXSetupID);
}
