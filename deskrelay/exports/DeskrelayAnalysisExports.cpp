// The exports of design exploration: the analysis of a setup, design-point
// import, export and refresh, the end of design-point updates, and the
// large-scale parametric batch.
#include "cxcore/Assert.h"
#include "cxcore/Log.h"
#include "AXMLBlock.h"
#include "AnalysisResultWriter.h"
#include "BridgeActivity.h"
#include "CDeskrelayMessageManager.h"
#include "CDesktopCommunicator.h"
#include "CLoggingHelper.h"
#include "DeskrelayAPI.h"
#include "DesignExplorationCmdDefinitions.h"
#include "DesktopAnalysis.h"
#include "MessageManagerAccess.h"
#include "MessageQueueRestorer.h"
#include "QBVariableInfo.h"

namespace {
constexpr const char* kModule = "DeskrelayLib.dll";
constexpr int kLevel = 1;

// Turns a null text into the empty string, so a "%s" in a log line never receives null. For
// example, a null designPointId is logged as "Parameter1 = ".
const char* Text(const char* text)
{
    return text ? text : "";
}

// A record text as it may be logged: secret entries masked.
AString Loggable(const char* text)
{
    // A null record text is masked as the empty text, because it passes through Text first.
    return kes_debug_data::PackedTextForLog(Text(text));
}

// Unpacks `text` into `record`; on failure the assertion and the line that
// names the export and the record.
template <class Record>
bool UnpackFor(Record& record, const char* text, const char* exportName, const char* failureLine = nullptr)
{
    // A null text fails without calling Unpack. A null record and an unreadable record therefore
    // take the same failure path, and the export returns 0.
    if (text && record.Unpack(text))
        return true;
    KES_ASSERT_IMPL("0");
    // Without a custom line, the failure names the export and the record's item name, e.g. "Return
    // from ImportDesignPts. Error unpack " followed by what GetItemName gives for the record.
    if (failureLine)
        VadUvazoText(kModule, kLevel, failureLine);
    else
        VadUvazo(kModule, kLevel, "Return from %s. Error unpack %s.\n", exportName, record.GetItemName().c_str());
    return false;
}

}  // namespace

extern "C" {

int AnalyzeVXSetup(const char* analysisCmd, int* status)
{
    // A null status pointer is refused first, so the later writes through it never dereference
    // null. In that case the command text is never logged.
    if (!status) {
        VadUvazo(kModule, kLevel, "Return from AnalyzeVXSetup. The status pointer is null.\n");
        return 0;
    }
    *status = CVXSetupAnalysisStatus::kStatusAnalysisUnknown;
    VadUvazo(kModule, kLevel, "Begin AnalyzeVXSetup; Parameter1 = %s\n", Loggable(analysisCmd).c_str());
    // The bridge call is held until the export returns. When it tests false, the export gives up
    // before the record is unpacked.
    const CBridgeCall call("AnalyzeVXSetup");
    if (!call)
        return 0;
    AnalysisCmdDefinition record;
    if (!UnpackFor(record, analysisCmd, "AnalyzeVXSetup"))
        return 0;
    {
        // An up-to-date results file needs no desktop; the trial's
        // complaints are no news for the host.
        MessageQueueRestorer trial(GetMessageQueue());
        // The writer first tries to build the output from a results file already on disk. The
        // desktop below is contacted only when UpdateQBOutputFile fails.
        AnalysisResultWriter writer(record);
        if (writer.UpdateQBOutputFile()) {
            // Restore is reached only on this shortcut. The trial's scope closes before the
            // desktop path runs in either case.
            trial.Restore();
            VadUvazo(kModule, kLevel, "Return from AnalyzeVXSetup. Output generated from existing result file.\n");
            *status = CVXSetupAnalysisStatus::kStatusAnalysisSuccess;
            return 1;
        }
    }
    CDesktopCommunicator communicator(record.GetQBSystemLocInfo().GetDesktopProjectFullPath());
    int analysisStatus = CVXSetupAnalysisStatus::kStatusAnalysisUnknown;
    // The desktop's status is copied into *status only when the call succeeds. A failed call
    // leaves kStatusAnalysisUnknown, whatever the communicator put into analysisStatus.
    const bool ok = communicator.AnalyzeVXSetup(record, analysisStatus);
    if (ok)
        *status = analysisStatus;
    VadUvazo(kModule, kLevel, "Return from AnalyzeVXSetup. \n");
    return ok ? 1 : 0;
}

int ImportDesignPts(const char* importCmd)
{
    VadUvazo(kModule, kLevel, "Begin ImportDesignPts. \n");
    VadUvazo(kModule, kLevel, "Parameter1 = %s\n", Loggable(importCmd).c_str());
    const CBridgeCall call("ImportDesignPts");
    if (!call)
        return 0;
    CDeskrelayMessageContext context(GetMessageManager(), false);
    ImportDesignPtsCmdDef record;
    if (!UnpackFor(record, importCmd, "ImportDesignPts"))
        return 0;
    CDesktopCommunicator communicator(record.GetQBSystemLocInfo().GetDesktopProjectFullPath());
    const bool ok = communicator.ImportDesignPts(record);
    VadUvazo(kModule, kLevel, "Return from ImportDesignPts. \n");
    return ok ? 1 : 0;
}

int DesktopExportDesignPoint(const char* launchSystemCmd, const char* designPointId, const char* qbDesignPointInfos)
{
    VadUvazo(kModule, kLevel, "Entering DesktopExportDesignPoint()\n");
    // The id is logged as given through Text, while the design-point record is masked.
    VadUvazo(kModule, kLevel, "Parameter1 = %s\n", Text(designPointId));
    VadUvazo(kModule, kLevel, "Parameter2 = %s\n", Loggable(qbDesignPointInfos).c_str());
    const CBridgeCall call("DesktopExportDesignPoint");
    if (!call)
        return 0;
    CDeskrelayMessageContext context(GetMessageManager(), false);
    QBDesignPointInfos designPoints;
    // The order of the checks sets which failure the host sees: design points first, then the
    // launch record, and only then the null id. A null id with a bad record therefore reports the
    // record.
    if (!UnpackFor(designPoints, qbDesignPointInfos, "DesktopExportDesignPoint",
                   "DesktopExportDesignPoint(): Error unpacking qbDesignPointInfosBlock, returning false\n"))
        return 0;
    LaunchSystemInDesktopCmdDef record;
    if (!UnpackFor(record, launchSystemCmd, "DesktopExportDesignPoint",
                   "DesktopExportDesignPoint(): Error unpacking launchSystemInDesktopCmdBlock, returning false\n"))
        return 0;
    if (!designPointId) {
        VadUvazo(kModule, kLevel, "DesktopExportDesignPoint(): the design point id is null, returning false\n");
        return 0;
    }
    CDesktopCommunicator communicator(record.GetQBSystemLocInfo().GetDesktopProjectFullPath());
    return communicator.DesktopExportDesignPoint(record, designPointId, designPoints) ? 1 : 0;
}

int EndUpdateDesignPoints(const char* qbSystemLocInfo, int value)
{
    VadUvazo(kModule, kLevel, "Begin EndUpdateDesignPoints. \n");
    VadUvazo(kModule, kLevel, "Parameter1 = %d\n", value);
    const CBridgeCall call("EndUpdateDesignPoints");
    if (!call)
        return 0;
    CDeskrelayMessageContext context(GetMessageManager(), false);
    QBSystemLocInfo record;
    if (!UnpackFor(record, qbSystemLocInfo, "EndUpdateDesignPoints"))
        return 0;
    // A failed desktop call reaches the host as its message.
    CDesktopCommunicator(record.GetDesktopProjectFullPath()).EndUpdateDesignPoints(record.GetQBSystemID(), value);
    // The result is 1 whenever the record unpacked, whatever the desktop call returned.
    return 1;
}

int RefreshCurrentDesignPoint(const char* launchSystemCmd, const char* qbVariableInfo)
{
    CLoggingHelper log("DeskrelayLib::RefreshCurrentDesignPoint");
    log.LogParam("launchSystemInDesktopCmdBlock", Loggable(launchSystemCmd));
    log.LogParam("qbVariableInfoBlock", Loggable(qbVariableInfo));
    const CBridgeCall call("RefreshCurrentDesignPoint");
    if (!call)
        return 0;
    CDeskrelayMessageContext context(GetMessageManager(), false);
    LaunchSystemInDesktopCmdDef record;
    if (!UnpackFor(record, launchSystemCmd, "RefreshCurrentDesignPoint"))
        return 0;
    // The line names the record as the host knows it, not by its block.
    QBVariableInfo variables;
    if (!UnpackFor(variables, qbVariableInfo, "RefreshCurrentDesignPoint",
                   "Return from RefreshCurrentDesignPoint. Error unpack QBVariableInfo.\n"))
        return 0;
    // The variables are written into a fresh block named by the record's item name. The desktop
    // therefore receives the unpacked record, not the host's raw text.
    io::CBlock block(variables.GetItemName());
    variables.Write(block);
    io::CBlock plain;
    bool found = false;
    // The raw text is read again as a plain block only to look for AutoRefreshFlag. The flag is
    // added as true when it is present and true. A flag that is absent or false, or a text that
    // fails to unpack, adds nothing.
    if (plain.Unpack(qbVariableInfo) && plain.GetBool("AutoRefreshFlag", false, &found) && found)
        block.AddBool("AutoRefreshFlag", true);
    CDesktopCommunicator communicator(record.GetQBSystemLocInfo().GetDesktopProjectFullPath());
    return communicator.RefreshCurrentDesignPoint(record, block) ? 1 : 0;
}

int GetFeedbackDeltasForSystem(const char* feedbackDeltasCmd, void (*xmlCallback)(const char*))
{
    VadUvazo(kModule, kLevel, "Begin GetFeedbackDeltasForSystem. \n");
    VadUvazo(kModule, kLevel, "Parameter1 = %s\n", Loggable(feedbackDeltasCmd).c_str());
    const CBridgeCall call("GetFeedbackDeltasForSystem");
    if (!call)
        return 0;
    CDeskrelayMessageContext context(GetMessageManager(), false);
    FeedbackDeltasCmdDefinition record;
    if (!UnpackFor(record, feedbackDeltasCmd, "GetFeedbackDeltasForSystem",
                   "Return from GetFeedbackDeltasForSystem. Error unpacking FeedbackDeltasCmdDefinition.\n"))
        return 0;
    const QBSystemLocInfo& loc = record.GetQBSystemLocInfo();
    // The launch record is built here from the location inside the request, not sent by the host.
    const LaunchSystemInDesktopCmdDef launch(loc.GetDesktopProductExeFullPath(), loc.GetDesktopProjectFullPath(),
                                             false, true);
    io::CBlock request;
    // The whole request text also goes to the desktop as a plain block. A failed unpack here only
    // asserts, and the call goes on with the block as it stands.
    if (!request.Unpack(feedbackDeltasCmd))
        KES_ASSERT_IMPL("bOk");
    io::CBlock deltas;
    CDesktopCommunicator communicator(loc.GetDesktopProjectFullPath());
    const bool ok = communicator.GetFeedbackDeltasForSystem(launch, request, deltas);
    // The deltas reach the host only as XML through the callback, and only after a successful
    // desktop call. With a null callback they are dropped, and the return value is still 1.
    if (ok && xmlCallback) {
        AString xml;
        AXMLBlock(deltas).ToXmlString(xml, 0);
        VadUvazo(kModule, kLevel, "GetFeedbackDeltasForSystem returned blockXML = \n%s\n", xml.c_str());
        xmlCallback(xml.c_str());
    }
    VadUvazo(kModule, kLevel, "GetFeedbackDeltasForSystem call iDesktopForQB->GetFeedbackDeltas returns with %s. \n",
             ok ? "TRUE" : "FALSE");
    return ok ? 1 : 0;
}

}  // extern "C"

// Every parameter is logged before the bridge call is taken, the record and params rewritten as
// blocks first, so even a refused call leaves its inputs in the log.
int BatchPrepareAnalyzeParametricSetupForLargeScaleXSV(ParametricAnalysisStatus& status,
                                                       const LaunchSystemInDesktopCmdDef& record,
                                                       const AString& fullQualSolveSetup,
                                                       const std::vector<AString>& extraCmdLines,
                                                       const PrepareForLargeScaleXSVParams& params,
                                                       bool (*chooseRows)(int&, int&, int, void*), void* userData)
{
    CLoggingHelper log("AnalyzeParametricSetupRowsInDesktop");
    io::CBlock recordBlock(record.GetItemName());
    record.Write(recordBlock);
    log.LogParam("launchSystemInDesktopCmdDef", recordBlock);
    log.LogParam("fullQualSolveSetupStr", fullQualSolveSetup);
    log.LogParam("extraCmdLines", extraCmdLines);
    io::CBlock paramsBlock(params.GetItemName());
    params.Write(paramsBlock);
    log.LogParam("prepXSVParams", paramsBlock);
    const CBridgeCall call("BatchPrepareAnalyzeParametricSetupForLargeScaleXSV");
    if (!call)
        return 0;
    // A null row callback is refused only after the bridge call is held, and before any
    // communicator is built. userData is passed through to the communicator untouched.
    if (!chooseRows) {
        log.LogString("*Error: no row callback");
        return 0;
    }
    CDesktopCommunicator communicator(record.GetQBSystemLocInfo().GetDesktopProjectFullPath());
    AString error;
    const bool ok = communicator.BatchPrepareAnalyzeParametricSetupForLargeScaleXSV(
        error, status, record, fullQualSolveSetup, extraCmdLines, params, chooseRows, userData);
    // On failure, the communicator's error text is the only detail logged. Status holds whatever
    // the communicator left in it.
    if (!ok)
        log.LogString(error);
    return ok ? 1 : 0;
}
