// The communicator's design exploration: the analysis with its exit watch,
// design-point import, refresh and export, the end of a batch of
// design-point updates, and the large-scale parametric batch.
#include <memory>
#include <mutex>

#include "cxcore/Assert.h"
#include "cxcore/Log.h"
#include "CDesktopCommunicator.h"
#include "CDesktopConnector.h"
#include "CLoggingHelper.h"
#include "CommunicatorHostAccess.h"
#include "DesignExplorationCmdDefinitions.h"
#include "DeskrelayLargeScaleXSV.h"
#include "DesktopAnalysis.h"
#include "DesktopInterfaceForQB_ap.h"
#include "LargeScaleXSVRecords.h"
#include "MessageManagerAccess.h"
#include "MessageQueueRestorer.h"
#include "QBVariableInfo.h"

namespace {
// Every VadUvazo call of this unit that names a module uses this one.
constexpr const char* kModule = "DeskrelayLib.dll";
// How long a desktop whose connection broke on the analysis request is given
// to be seen ended.
constexpr int kDeathGraceMilliseconds = 200;

// Launch options of the operations that may launch a desktop.
CDesktopLaunchInfo Options(QBDefs::ExclusivityMode mode, int closeSave,
                           const std::vector<AString>* extraArgs = nullptr)
{
    // The third launch option is always true here; `closeSave` is a set of CDesktopLaunchInfo
    // flags, 0 for none.
    return CDesktopLaunchInfo(mode, closeSave, true, extraArgs);
}
// Both flags: a desktop launched for the operation is closed when it ends and saved before
// closing.
constexpr int kCloseAndSave =
    CDesktopLaunchInfo::kCloseDesktopOnExit | CDesktopLaunchInfo::kSaveDesktopOnClose;

// The common pattern: the connector's desktop interface, the calls, the
// connector gone before their result is looked at, one message on failure.
template <class Calls>
bool OnDesktop(std::unique_ptr<CDesktopConnector> connector, Calls calls)
{
    // The connector is owned here; the calls get it together with the interface.
    AString error;
    IDesktopInterfaceForQB* desktop = connector->GetInterfaceForQB(error);
    // Stays -1 when no interface is had, so that case takes the failure branch as well.
    int result = -1;
    if (desktop)
        result = calls(*connector, desktop);
    // The connector, with its lock and proxies, goes before the message is queued.
    connector.reset();
    if (result != 0) {
        CDesktopCommunicator::createErrorMessage(error);
        return false;
    }
    return true;
}

// A connector that asks the host what its launch needs.
template <class Connector, class... A>
std::unique_ptr<Connector> Connect(const A&... a)
{
    // The arguments reach the constructor as const references; the host access is set before the
    // connector is handed out.
    auto connector = std::make_unique<Connector>(a...);
    connector->SetHostAccess(ApplicationHostAccess());
    return connector;
}

std::unique_ptr<CDesktopConnectorLocked> Locked(const LaunchSystemInDesktopCmdDef& def,
                                                const CDesktopLaunchInfo& options)
{
    return Connect<CDesktopConnectorLocked>(def, &options);
}

// Writes `record` into a block of its own name.
template <class Record>
io::CBlock BlockOf(const Record& record)
{
    io::CBlock block(record.GetItemName());
    record.Write(block);
    return block;
}

// The batch looks at the background object, which the connector keeps to
// itself.
class CBatchConnector : public CDesktopConnector {
public:
    using CDesktopConnector::CDesktopConnector;
    // Exposes a check of the connector's protected background object.
    bool BackgroundObjectReachable() { return m_desktopBgObj.DesktopExists(); }
};

// The look-up's failures go with the core library's default severity.
void QueueLookUpFailure(const AString& text)
{
    // Unlike the core Queue of the communicator, nothing is logged, and no severity is set, so the
    // message keeps KestroMessage's default.
    if (IMessageManager* manager = GetMessageManager()) {
        KestroMessage message;
        message.SetText(text);
        manager->AddKestroMessage(message);
    }
}

// First entry of `map` (ascending key) whose name equals `name` without
// regard to case; `logEach` sees every entry looked at.
template <class Map, class NameOf, class LogEach>
typename Map::const_iterator FindByName(const Map& map, const AString& name, NameOf nameOf, LogEach logEach)
{
    // A linear walk in key order, so among names that differ only in case the smallest key wins;
    // for example, {1:"A", 2:"a"} looked up as "a" gives key 1, and only entry 1 is logged.
    for (auto it = map.begin(); it != map.end(); ++it) {
        logEach(it);
        if (nameOf(it).CompareNoCase(name) == 0)
            return it;
    }
    return map.end();
}
}  // namespace

// ---------------------------------------------------------------- analysis

bool CDesktopCommunicator::AnalyzeVXSetup(const AnalysisCmdDefinition& def, int& status)
{
    // With no bridge object there is nothing to wait on: assert and give up before any desktop is
    // touched.
    CAnalysisCompletion* bridge = GetBridgeAnalysisCompletion();
    if (!bridge) {
        KES_ASSERT_IMPL("bridge");
        return false;
    }
    CAnalysisCompletion& completion = *bridge;
    // Held until the status is copied: the done event and the status are
    // the bridge's, so a second wait would take this one's completion.
    std::unique_lock<std::mutex> oneWait(completion.WaitLock());

    // The third text is empty; NG item insertion is asked only together with NG.
    LaunchSystemInDesktopCmdDef launchDef(def.GetQBSystemLocInfo(), def.GetQBSystemDisplayInfo(), AString(),
                                          def.GetIsNg(), def.GetIsIconic(),
                                          def.GetIsNg() && def.GetEnableNgInsertItem());
    if (def.GetIsInOPV())
        launchDef.SetIsInOPV(true);
    bool running = false;
    // Its result is always true; only `running` matters.
    IsSystemLaunched(running);
    if (running) {
        // They only shape a launch.
        launchDef.SetIsNg(false);
        launchDef.SetEnableNgInsertItem(false);
    }
    // Closing after the solve runs the desktop single-user with close-and-save; otherwise it is
    // shared and left as it is.
    const CDesktopLaunchInfo options = def.GetCloseDesktopAferSolve()
                                           ? Options(QBDefs::kExclusivitySingleUser, kCloseAndSave)
                                           : Options(QBDefs::kExclusivityShared, 0);
    // Owned until the function returns, so the connector still exists when ConcludeAnalysis calls
    // the lambda that removes its lock file.
    const std::unique_ptr<CDesktopConnectorLocked> owned = Locked(launchDef, options);
    CDesktopConnectorLocked& connector = *owned;
    AString error;
    IDesktopInterfaceForQB* desktop = connector.GetInterfaceForQB(error);
    // These early returns queue nothing; the wait lock is given back as `oneWait` goes.
    if (!desktop)
        return false;
    // Owned here and closed on every path after the check: at 787 or at 794.
    const KstrHandle process = connector.GetDesktopHandle();
    if (process == INVALID_HANDLE)
        return false;

    // Comes before the request, so a completion set while AnalyzeVXSetup is still returning is
    // already on the event that the wait then sees.
    completion.Reset();
    // Stays kDesktopExited only on the path where the request failed and the process was seen
    // ended within the grace.
    EAnalysisWaitResult waitResult = EAnalysisWaitResult::kDesktopExited;
    // The result is this call's: true exactly when the desktop took the
    // analysis, whatever the analysis then does.
    const bool requested = desktop->AnalyzeVXSetup(BlockOf(def)) == 0;
    if (!requested) {
        // No analysis runs, so no completion will come: waiting would last
        // as long as the desktop does. A desktop that died on the request
        // is reported as such.
        if (KstrWaitForSingleObject(process, kDeathGraceMilliseconds) != KSTR_WAIT_OBJECT_0) {
            KstrCloseHandle(process);
            createErrorMessage(error);
            return false;
        }
    } else {
        // Returns when either the done event or the desktop process is signalled; which of the two
        // it was is handed to ConcludeAnalysis.
        waitResult = WaitForAnalysisEnd(completion.GetDoneEvent(), process);
    }
    KstrCloseHandle(process);
    // Copied while the wait lock is still held, so a following analysis cannot reset the status
    // first.
    const CVXSetupAnalysisStatus copied = completion.CopyStatus();
    // Given back before concluding: another analysis may start while this one's outcome is
    // written.
    oneWait.unlock();

    const bool concluded = ConcludeAnalysis(waitResult, copied, def, status, [&] { connector.RemoveLockFile(); });
    // The result needs both the accepted request and a successful conclusion.
    return requested && concluded;
}

// ---------------------------------------------------------------- design points

bool CDesktopCommunicator::ImportDesignPts(const ImportDesignPtsCmdDef& def)
{
    // Not NG and no NG item insertion; the two false flags are the NG ones, by the same argument
    // order as AnalyzeVXSetup.
    const LaunchSystemInDesktopCmdDef launchDef(def.GetQBSystemLocInfo(), def.GetQBSystemDisplayInfo(), AString(),
                                                false, true, false);
    // Shared, and a desktop launched for the import is neither closed nor saved.
    return OnDesktop(Locked(launchDef, Options(QBDefs::kExclusivityShared, 0)),
                     [&](CDesktopConnector&, IDesktopInterfaceForQB* desktop) {
                         const io::CBlock block = BlockOf(def);
                         VadUvazo(kModule, 1, "CDesktopCommunicator::ImportDesignPts call iDesktopForQB->ImportDesignPts. \n");
                         const int r = desktop->ImportDesignPts(block);
                         VadUvazo(kModule, 1,
                                  "CDesktopCommunicator::ImportDesignPts call iDesktopForQB->ImportDesignPts returns. \n");
                         return r;
                     });
}

bool CDesktopCommunicator::RefreshCurrentDesignPoint(const LaunchSystemInDesktopCmdDef& def,
                                                     const io::CBlock& designPoint)
{
    // A desktop launched only for the refresh is asked to save and close when the connector goes.
    return OnDesktop(Locked(def, Options(QBDefs::kExclusivityShared, kCloseAndSave)),
                     [&](CDesktopConnector&, IDesktopInterfaceForQB* desktop) {
                         return desktop->RefreshCurrentDesignPoint(def.GetQBSystemLocInfo().GetQBSystemID(),
                                                                   designPoint);
                     });
}

bool CDesktopCommunicator::DesktopExportDesignPoint(const LaunchSystemInDesktopCmdDef& def,
                                                    const char* designPointID, const QBDesignPointInfos& infos)
{
    // Refused before any connector is built.
    if (!designPointID) {
        KES_ASSERT_IMPL("designPointID");
        return false;
    }
    return OnDesktop(Locked(def, Options(QBDefs::kExclusivityShared, kCloseAndSave)),
                     [&](CDesktopConnector& connector, IDesktopInterfaceForQB* desktop) {
                         // Holds that earlier calls left for these points.
                         const int entries = static_cast<int>(infos.GetDesignPoints().size());
                         // Only a desktop found running holds earlier calls' UI holds; one is
                         // given back per design point, for example 3 points release 3. A failed
                         // release is logged and asserted, and the export still goes on.
                         if (!connector.IsDesktopLaunched() &&
                             !static_cast<CDesktopConnectorLocked&>(connector).DoReleaseDesktopUI(entries)) {
                             VadUvazo("DeskrelayLib.dll: DesktopExportDesignPoint", 1, "Unable to release all locks\n");
                             KES_ASSERT_MSG("unable to release lock");
                         }
                         return desktop->ExportDesignPoint(designPointID, BlockOf(infos));
                     });
}

bool CDesktopCommunicator::EndUpdateDesignPoints(const AString& systemID, int value)
{
    // Built from the project path only, with no definition or launch options; host access is set
    // as for every connector here.
    return OnDesktop(Connect<CDesktopConnectorLocked>(m_projectPath),
                     [&](CDesktopConnector&, IDesktopInterfaceForQB* desktop) {
                         return desktop->EndUpdateDesignPoints(systemID, value);
                     });
}

// ---------------------------------------------------------------- batch

bool CDesktopCommunicator::BatchPrepareAnalyzeParametricSetupForLargeScaleXSV(
    AString& error, ParametricAnalysisStatus&, const LaunchSystemInDesktopCmdDef& def, const AString& solveSetup,
    const std::vector<AString>& extraArgs, const PrepareForLargeScaleXSVParams& prepareParams,
    bool (*chooseRows)(int&, int&, int, void*), void* user)
{
    {
        // What the check queues is not the host's business.
        MessageQueueRestorer restorer(GetMessageQueue());
        bool running = false;
        // Its result is always true; any message the check queues is removed again when `restorer`
        // goes.
        IsSystemLaunched(running);
        if (running) {
            error = "*Error: Failure in BatchAnalyzeParametricSetupRowsInDesktop: A running desktop exists!";
            KES_ASSERT_IMPL("0");
            return false;
        }
    }
    CLoggingHelper scope("CDesktopCommunicator::PrepareAnalyzeParametricSetupForLargeScaleXSV");
    AString designName, setupType, setupName;
    // Splits the solve-setup text into design, setup type and setup name; the type is matched
    // without regard to case, so "varisweep" passes.
    ParseBatchSolveParameters(designName, setupType, setupName, solveSetup);
    if (setupType.CompareNoCase("Varisweep") != 0) {
        error = AString::Formatted("Large scale XSV is supported only for parametric analysis. Solve setup type is "
                                   "specified as '%s' instead of 'Varisweep'",
                                   setupType.c_str());
        scope.LogString("*Error: Failed to parse Varisweep setup in specified solve setup string");
        return false;
    }
    scope.LogParam("targetDesignName", designName);
    scope.LogParam("parametricsSetupName", setupName);

    bool outcome = false;
    {
        // Single-user with close-and-save, plus the caller's extra launch arguments.
        const CDesktopLaunchInfo options = Options(QBDefs::kExclusivitySingleUser, kCloseAndSave, &extraArgs);
        const std::unique_ptr<CBatchConnector> owned = Connect<CBatchConnector>(def, &options);
        CBatchConnector& connector = *owned;
        // On failure `error` keeps what GetInterfaceForQB put in it, since this return skips the
        // generic text below.
        IDesktopInterfaceForQB* desktop = connector.GetInterfaceForQB(error);
        if (!desktop) {
            VadUvazo(kModule, 1,
                     "*Error:Return from BatchPrepareAnalyzeParametricSetupForLargeScaleXSV. Cannot create desktop.\n");
            return false;
        }
        if (!connector.BackgroundObjectReachable()) {
            VadUvazo(kModule, 1,
                     "*Error:Return from BatchPrepareAnalyzeParametricSetupForLargeScaleXSV. Cannot acquire desktop "
                     "background object.\n");
            return false;
        }
        // The handle is fetched only to see that the process is known, then closed at once.
        const KstrHandle process = connector.GetDesktopHandle();
        if (process == INVALID_HANDLE) {
            KES_ASSERT_IMPL("0");
            scope.LogString("*Error: Desktop proc handle is unavailable in "
                            "CDesktopCommunicator::PrepareAnalyzeParametricSetupForLargeScaleXSV");
            return false;
        }
        KstrCloseHandle(process);
        AnalyzeParametricSetupForLargeScaleXSVParams params;
        // The look-up queues its own message on each failure; here only the outcome stays false.
        if (GetParametricSolveParamsForLargeScaleXSV(params, desktop, designName, setupName, prepareParams,
                                                     chooseRows, user)) {
            bool ok = false;
            // The answer flag decides, and only from a call that worked.
            outcome = desktop->AnalyzeParametricSetupForLargeScaleXSV(BlockOf(params), ok) == 0 && ok;
            scope.LogParam("bRet", outcome, true);
        }
    }
    // Any failure that reaches here, such as a design not found, ends with this text in `error`,
    // while the look-up's own message stays queued.
    if (!outcome)
        error = "Error occurred during parametric analysis";
    return outcome;
}
bool CDesktopCommunicator::GetParametricSolveParamsForLargeScaleXSV(AnalyzeParametricSetupForLargeScaleXSVParams& out,
                                              IDesktopInterfaceForQB* desktop, const AString& designName,
                                              const AString& setupName,
                                              const PrepareForLargeScaleXSVParams& prepareParams,
                                              bool (*chooseRows)(int&, int&, int, void*), void* user)
{
    CLoggingHelper log("CDesktopCommunicator::GetParametricSolveParamsForLargeScaleXSV");
    // Either null pointer is refused with one queued message, before the desktop is asked
    // anything.
    if (!desktop || !chooseRows) {
        KES_ASSERT_IMPL("desktop && chooseRows");
        QueueLookUpFailure("Error occurred during initiation of parametric analysis!");
        return false;
    }
    io::CBlock request(prepareParams.GetItemName());
    prepareParams.Write(request);
    io::CBlock reply;
    bool ok = false;
    // The flag decides, and only from a call that worked.
    if (desktop->PrepareDesktopForLargeScaleXSV(request, reply, ok) != 0)
        ok = false;
    if (!ok) {
        QueueLookUpFailure("Error occurred during initiation of parametric analysis!");
        log.LogString("*Error: Desktop failed in call to PrepareDesktopForLargeScaleXSV");
        log.LogParam("prepareForLargeScaleXSVParamsBlock", request);
        log.LogParam("prepareForLargeScaleXSVResultsBlock", reply);
        return false;
    }
    PrepareForLargeScaleXSVResults results;
    // A read error is logged and asserted, yet the look-up goes on with whatever `results` holds.
    const io::ReadError err1 = results.Read(reply);
    log.LogParam("PrepareForLargeScaleXSVResultsReadError", static_cast<int>(err1));
    if (err1 != io::kNoError)
        KES_ASSERT_IMPL("err1 == io::kNoError");

    std::map<int, SolveSetupsInfoForLargeScaleXSV> designs;
    results.GetAllSolveSetupsInfo(designs);
    log.LogParam("solveSetupsInfoPerDesign", static_cast<unsigned>(designs.size()));
    const auto design = FindByName(
        designs, designName, [](auto it) { return it->second.GetDesignName(); },
        [&](auto it) { log.LogParam("designName", it->second.GetDesignName()); });
    if (design == designs.end()) {
        QueueLookUpFailure(AString::Formatted(
            "Error occurred during initiation of parametric analysis: Design '%s' not found", designName.c_str()));
        return false;
    }
    // The key of the matching entry is the design ID sent with the analysis.
    log.LogParam("targetDesignID", design->first);

    VarisweepInfoForLargeScaleXSV varisweep;
    design->second.GetVarisweepInfo(varisweep);
    std::map<int, ParametricSetupInfoForLargeScaleXSV> setups;
    varisweep.GetAllParametricSetupsInfo(setups);
    const auto setup = FindByName(
        setups, setupName, [](auto it) { return it->second.GetSetupName(); },
        [&](auto it) { log.LogParam("parSetupID", it->first); });
    if (setup == setups.end()) {
        QueueLookUpFailure(AString::Formatted(
            "Error occurred during initiation of parametric analysis: Parametric setup '%s' not found",
            setupName.c_str()));
        return false;
    }
    io::CBlock setupBlock(setup->second.GetItemName());
    setup->second.Write(setupBlock);
    log.LogParam("setupInfo", setupBlock);
    // The table row count that the chosen range is checked against.
    const int rowCount = setup->second.GetNumVariations();
    log.LogParam("numTableRows", rowCount);

    // Starting at -1, a chooser that returns true without setting them fails the range check.
    int first = -1, last = -1;
    const bool chosen = chooseRows(first, last, rowCount, user);
    log.LogParam("startIDx", first);
    log.LogParam("endIdx", last);
    // A refused choice or rows outside the table would have the desktop
    // analyse rows that do not exist.
    if (!chosen) {
        KES_ASSERT_IMPL("bRet");
        QueueLookUpFailure("Error occurred during initiation of parametric analysis: no rows were chosen");
        return false;
    }
    // Rows are inclusive here: 0 <= first <= last < rowCount. With 10 rows, 0 to 9 passes and 2 to
    // 10 is refused.
    if (first < 0 || last < first || last >= rowCount) {
        QueueLookUpFailure(AString::Formatted(
            "Error occurred during initiation of parametric analysis: rows %d to %d are outside the table of %d "
            "rows",
            first, last, rowCount));
        return false;
    }
    // The inclusive choice becomes one half-open range; rows 2 to 5 are sent as {2, 6}.
    out = AnalyzeParametricSetupForLargeScaleXSVParams(design->first, setup->first, {{first, last + 1}}, -1);
    return true;
}
