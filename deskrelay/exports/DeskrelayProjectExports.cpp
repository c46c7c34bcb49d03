// The project life-cycle exports of the C API: launch and attach, save,
// close, interrupt, and the project-wide synchronisation calls. Each logs
// its entry and text arguments, opens a message context, unpacks its
// record, calls one communicator operation and returns 1 or 0; the queued
// messages reach the host when the context closes.
#include "cxcore/Assert.h"
#include "cxcore/Log.h"
#include "BridgeActivity.h"
#include "CDeskrelayApplication.h"
#include "CDeskrelayMessageManager.h"
#include "CDesktopCommunicator.h"
#include "DeskrelayAPI.h"
#include "MessageManagerAccess.h"
#include "QBCommandDefinitions.h"
#include "QBSystemRecords.h"
#include "RecordLogForm.h"

namespace {
constexpr const char* kModule = "DeskrelayLib.dll";

// Every line of the exports: level 1 under the module's name.
#define Line(...) VadUvazo(kModule, 1, __VA_ARGS__)

const char* TrueFalse(bool value)
{
    return value ? "true" : "false";
}

// One export's lines: the opening line, numbered parameter lines and the
// unpacking of its record.
class ExportLines {
public:
    explicit ExportLines(const char* name, bool openingLine = true) : m_name(name)
    {
        if (openingLine)
            Line("Begin %s. \n", name);
    }
    // A record text: logged with its authentication texts masked.
    void Record(const char* text) { Param(text ? deskrelay::RecordTextForLog(text) : AString()); }
    void Param(const AString& text) { Line("Parameter%d = %s\n", ++m_count, text.c_str()); }

    // False (after the assertion and the export's unpack line) when `text`
    // is null or not the record's packed block.
    bool Unpack(io::CStreamio_block_object& record, const char* text) const
    {
        if (text && record.Unpack(text))
            return true;
        KES_ASSERT_IMPL("0");
        Line("Return from %s. Error unpack %s.\n", m_name, record.GetItemName().c_str());
        return false;
    }
    // An out-value the host did not give: nothing can be reported.
    bool Refuse(const char* what) const
    {
        Line("Return from %s. %s is null.\n", m_name, what);
        return false;
    }

private:
    const char* m_name;
    int m_count = 0;
};

// The common shape once the parameter lines are logged: a message context
// for "addin", the record unpacked, the operation, its closing line (when
// given) and 1 or 0.
template <class Record, class Operation>
int RunExport(const ExportLines& lines, const char* name, const char* recordText, const char* closingLine,
              Operation operation)
{
    const CBridgeCall call(name);
    if (!call)
        return 0;
    CDeskrelayMessageContext context(GetMessageManager(), false);
    Record record;
    if (!lines.Unpack(record, recordText))
        return 0;
    const bool ok = operation(record);
    if (closingLine)
        Line("%s", closingLine);
    return ok ? 1 : 0;
}

// The same for an export whose one logged parameter is its record.
template <class Record, class Operation>
int RunRecordExport(const char* name, const char* recordText, const char* closingLine, Operation operation)
{
    ExportLines lines(name);
    lines.Record(recordText);
    return RunExport<Record>(lines, name, recordText, closingLine, operation);
}

CDesktopCommunicator CommunicatorOf(const QBSystemLocInfo& loc)
{
    return CDesktopCommunicator(loc.GetDesktopProjectFullPath());
}
}  // namespace

extern "C" {

int LaunchDesktop(const char* launchDesktopCmd)
{
    return RunRecordExport<LaunchDesktopCmdDefinition>(
        "LaunchDesktop", launchDesktopCmd, "Return from LaunchDesktop. \n", [](const LaunchDesktopCmdDefinition& def) {
            return CDesktopCommunicator(def.GetDesktopProjectFullPath()).LaunchStandaloneDesktop(def);
        });
}

int LaunchSystemInDesktop(const char* launchSystemCmd)
{
    return RunRecordExport<LaunchSystemInDesktopCmdDef>(
        "LaunchSystemInDesktop", launchSystemCmd, nullptr, [](const LaunchSystemInDesktopCmdDef& def) {
            return CommunicatorOf(def.GetQBSystemLocInfo()).LaunchSystemInDesktop(def);
        });
}

int OpenProjectInDesktop(const char* launchDesktopCmd, bool isImport)
{
    Line("Begin OpenProjectInDesktop()\n");
    ExportLines lines("OpenProjectInDesktop", false);
    lines.Record(launchDesktopCmd);
    Line("Parameter2 bIsImport = %s\n", TrueFalse(isImport));
    const CBridgeCall call("OpenProjectInDesktop");
    if (!call)
        return 0;
    CDeskrelayMessageContext context(GetMessageManager(), false);
    LaunchDesktopCmdDefinition def;
    if (!launchDesktopCmd || !def.Unpack(launchDesktopCmd)) {
        KES_ASSERT_IMPL("0");
        Line("Returning from OpenProjectInDesktop(). Error unpacking LaunchDesktopCmdDefinition.\n");
        return 0;
    }
    LaunchSystemInDesktopCmdDef launch(def.GetDesktopProductExeFullPath(), def.GetDesktopProjectFullPath(),
                                       def.GetIsNg(), def.GetIsIconic());
    if (isImport)
        launch.SetImportFromQB(true);
    const bool ok = CDesktopCommunicator(def.GetDesktopProjectFullPath()).LaunchSystemInDesktop(launch);
    Line("Returning from OpenProjectInDesktop(), returning %s\n", TrueFalse(ok));
    return ok ? 1 : 0;
}

int IsSystemLaunched(const char* qbSystemLocInfo, bool* launched)
{
    ExportLines lines("IsSystemLaunched");
    lines.Record(qbSystemLocInfo);
    if (!launched)
        return lines.Refuse("launched");
    *launched = false;
    return RunExport<QBSystemLocInfo>(lines, "IsSystemLaunched", qbSystemLocInfo, nullptr,
                                      [launched](const QBSystemLocInfo& loc) {
                                          const bool ok = CommunicatorOf(loc).IsSystemLaunched(*launched);
                                          Line("Return from IsSystemLaunched. SystemLaunched = %d. \n",
                                               *launched ? 1 : 0);
                                          return ok;
                                      });
}

int LocalSaveDesktopProject(const char* projectPath)
{
    ExportLines lines("LocalSaveDesktopProject");
    if (!projectPath)
        return lines.Refuse("The project path");
    lines.Param(projectPath);
    const CBridgeCall call("LocalSaveDesktopProject");
    if (!call)
        return 0;
    CDeskrelayMessageContext context(GetMessageManager(), false);
    const bool ok = CDesktopCommunicator(projectPath).LocalSaveDesktopProject();
    Line("Return from LocalSaveDesktopProject. \n");
    return ok ? 1 : 0;
}

int SaveDesktopProject(const char* qbSystemLocInfo)
{
    return RunRecordExport<QBSystemLocInfo>(
        "SaveDesktopProject", qbSystemLocInfo, "Return from SaveDesktopProject. \n",
        [](const QBSystemLocInfo& loc) { return CommunicatorOf(loc).SaveDesktopProject(); });
}

int SaveAsDesktopProject(const char* qbSystemLocInfo, const char* absDestPath, bool releaseExtraLock)
{
    ExportLines lines("SaveAsDesktopProject");
    lines.Record(qbSystemLocInfo);
    lines.Param(absDestPath ? absDestPath : "");
    Line("Parameter3 = %s\n", TrueFalse(releaseExtraLock));
    const CBridgeCall call("SaveAsDesktopProject");
    if (!call)
        return 0;
    // No message context: the messages wait for the next export on this
    // thread.
    QBSystemLocInfo loc;
    if (!lines.Unpack(loc, qbSystemLocInfo))
        return 0;
    if (!absDestPath) {
        KES_ASSERT_IMPL("0");
        Line("Return from SaveAsDesktopProject. AbsDestPath is null!.\n");
        return 0;
    }
    const bool ok = CommunicatorOf(loc).SaveAsDesktopProject(absDestPath, releaseExtraLock);
    Line("Return from SaveAsDesktopProject. \n");
    return ok ? 1 : 0;
}

int IsOKToSaveDesktopProject(const char* qbSystemLocInfo, bool* ok)
{
    ExportLines lines("IsOKToSaveDesktopProject");
    lines.Record(qbSystemLocInfo);
    if (!ok)
        return lines.Refuse("ok");
    *ok = false;
    const CBridgeCall call("IsOKToSaveDesktopProject");
    if (!call)
        return 0;
    CDeskrelayMessageContext context(GetMessageManager(), false);
    // Never launches: a desktop that is not running cannot save.
    bool launched = false;
    const int found = IsSystemLaunched(qbSystemLocInfo, &launched);
    if (!found || !launched)
        return found;
    QBSystemLocInfo loc;
    if (!qbSystemLocInfo || !loc.Unpack(qbSystemLocInfo)) {
        KES_ASSERT_IMPL("0");
        return 0;
    }
    const bool done = CommunicatorOf(loc).IsOKtoRunQBCmd(*ok);
    Line("Return from IsOKToSaveDesktopProject. OKTORun = %d \n", *ok ? 1 : 0);
    return done ? 1 : 0;
}

int SaveDesktopProjectError(const char* qbSystemLocInfo)
{
    // 1 once the record unpacks, whatever the release did.
    return RunRecordExport<QBSystemLocInfo>("SaveDesktopProjectError", qbSystemLocInfo,
                                            "Return from SaveDesktopProjectError. \n", [](const QBSystemLocInfo& loc) {
                                                CommunicatorOf(loc).ReleaseDesktopUI(1);
                                                return true;
                                            });
}

int CloseDesktopProject(const char* qbSystemLocInfo, bool* status)
{
    ExportLines lines("CloseDesktopProject");
    lines.Record(qbSystemLocInfo);
    if (!status)
        return lines.Refuse("status");
    *status = false;
    const CBridgeCall call("CloseDesktopProject");
    if (!call)
        return 0;
    // Unpacked first: the record names the calling context.
    QBSystemLocInfo loc;
    if (!lines.Unpack(loc, qbSystemLocInfo))
        return 0;
    CDeskrelayMessageContext context(GetMessageManager(), loc.GetIsInOPV());
    // Through the export, as the host's own check would: its message context
    // sets the thread back to "addin" and hands over what is queued so far,
    // so the rest of this call's messages go to the "addin" callbacks too.
    bool launched = false;
    if (!IsSystemLaunched(qbSystemLocInfo, &launched) || !launched) {
        Line("Return from CloseDesktopProject. Desktop is NOT open.\n");
        return 1;
    }
    const bool ok = CommunicatorOf(loc).CloseDesktopProject(false, *status);
    Line("Return from CloseDesktopProject. Status %d.\n", ok ? 1 : 0);
    return ok ? 1 : 0;
}

int DoesDesktopProjectContainsUnsavedChanges(const char* qbSystemLocInfo, bool* unsaved)
{
    ExportLines lines("DoesDesktopProjectContainsUnsavedChanges");
    lines.Record(qbSystemLocInfo);
    if (!unsaved)
        return lines.Refuse("unsaved");
    return RunExport<QBSystemLocInfo>(
        lines, "DoesDesktopProjectContainsUnsavedChanges", qbSystemLocInfo, nullptr,
        [unsaved](const QBSystemLocInfo& loc) {
            const bool ok = CommunicatorOf(loc).DoesDesktopProjectContainsUnsavedChanges(*unsaved);
            Line("Return from DoesDesktopProjectContainsUnsavedChanges. bContainsUnsavedChanges = %d \n",
                 *unsaved ? 1 : 0);
            return ok;
        });
}

int InterruptSimulation(const char* qbSystemLocInfo)
{
    return RunRecordExport<QBSystemLocInfo>(
        "InterruptSimulation", qbSystemLocInfo, "Return from InterruptSimulation. \n",
        [](const QBSystemLocInfo& loc) { return CommunicatorOf(loc).InterruptSimulations(loc, false); });
}

int AbortSimulation(const char* qbSystemLocInfo)
{
    return RunRecordExport<QBSystemLocInfo>(
        "AbortSimulation", qbSystemLocInfo, "Return from AbortSimulation. \n",
        [](const QBSystemLocInfo& loc) { return CommunicatorOf(loc).InterruptSimulations(loc, true); });
}

int GetQBSystemList(const char* outputFile, const char* launchDesktopCmd)
{
    ExportLines lines("GetQBSystemList");
    if (!outputFile)
        return lines.Refuse("The output file");
    lines.Param(outputFile);
    lines.Record(launchDesktopCmd);
    return RunExport<LaunchDesktopCmdDefinition>(
        lines, "GetQBSystemList", launchDesktopCmd, "Return from GetQBSystemList. \n",
        [outputFile](const LaunchDesktopCmdDefinition& def) {
            return CDesktopCommunicator(def.GetDesktopProjectFullPath()).GetQBSystemList(outputFile);
        });
}

int SynchronizeDesktopToQuobel(const char* projectPath, const char* qbSystemsInfo)
{
    ExportLines lines("SynchronizeDesktopToQuobel");
    lines.Record(qbSystemsInfo);
    if (!projectPath)
        return lines.Refuse("The project path");
    const CBridgeCall call("SynchronizeDesktopToQuobel");
    if (!call)
        return 0;
    CDeskrelayMessageContext context(GetMessageManager(), false);
    QBSystemsInfo info;
    if (!qbSystemsInfo || !info.Unpack(qbSystemsInfo)) {
        KES_ASSERT_IMPL("0");
        Line("Return from SynchronizeDesktopToQuobel. Error unpack SynchronizeDesktopToQuobel.\n");
        return 0;
    }
    const bool ok = CDesktopCommunicator(projectPath).SynchronizeDesktopToQuobel(info);
    Line("Return from SynchronizeDesktopToQuobel. \n");
    return ok ? 1 : 0;
}

int SetupDesktopProjectInQBEnv(const char* setupCmd)
{
    return RunRecordExport<SetupDesktopProjectInQBEnvCmdDef>(
        "SetupDesktopProjectInQBEnv", setupCmd, "Return from SetupDesktopProjectInQBEnv. \n",
        [](const SetupDesktopProjectInQBEnvCmdDef& def) {
            return CDesktopCommunicator(def.GetDesktopProjectFullPath()).SetupDesktopProjectInQBEnv(def);
        });
}

}  // extern "C"
