// The project life-cycle exports of the C API: launch and attach, save,
// close, interrupt, and the project-wide synchronisation calls. Each logs
// its entry and text arguments, opens a message context, unpacks its
// record, calls one communicator operation and returns 1 or 0; the queued
// messages reach the host when the context closes.
#include "cxcore/Assert.h"
#include "cxcore/Log.h"
#include "CDeskrelayApplication.h"
#include "CDeskrelayMessageManager.h"
#include "CDesktopCommunicator.h"
#include "DeskrelayAPI.h"
#include "MessageManagerAccess.h"
#include "QBCommandDefinitions.h"
#include "QBSystemRecords.h"
#include "RecordLogForm.h"

namespace {
// Module name under which every line of these exports is logged.
constexpr const char* kModule = "DeskrelayLib.dll";

// Every line of the exports: level 1 under the module's name.
#define Line(...) VadUvazo(kModule, 1, __VA_ARGS__)

// Turns a flag into the words written in the parameter lines.
const char* TrueFalse(bool value)
{
    return value ? "true" : "false";
}

// One export's lines: the opening line, numbered parameter lines and the
// unpacking of its record.
class ExportLines {
public:
    // Passing false lets an export write its own opening line, as OpenProjectInDesktop does.
    explicit ExportLines(const char* name, bool openingLine = true) : m_name(name)
    {
        if (openingLine)
            Line("Begin %s. \n", name);
    }
    // A record text: logged with its authentication texts masked.
    void Record(const char* text) { Param(text ? deskrelay::RecordTextForLog(text) : AString()); }
    // The count rises before printing, so numbering starts at 1 and Record and Param share it: a
    // Record then a Param give Parameter1 and Parameter2.
    void Param(const AString& text) { Line("Parameter%d = %s\n", ++m_count, text.c_str()); }

    // False (after the assertion and the export's unpack line) when `text`
    // is null or not the record's packed block.
    bool Unpack(io::CStreamio_block_object& record, const char* text) const
    {
        // The null test comes first, so record.Unpack never receives a null pointer.
        if (text && record.Unpack(text))
            return true;
        KES_ASSERT_IMPL("0");
        // The record's item name tells the log which kind of record failed.
        Line("Return from %s. Error unpack %s.\n", m_name, record.GetItemName().c_str());
        return false;
    }
    // An out-value the host did not give: nothing can be reported.
    bool Refuse(const char* what) const
    {
        // The false result lets each export return it directly as its int 0.
        Line("Return from %s. %s is null.\n", m_name, what);
        return false;
    }

private:
    const char* m_name;
    // Parameter lines written so far by this export.
    int m_count = 0;
};

// A null application object stops every export here, before any message context is opened or any
// record unpacked.
bool Initialized(const char* name)
{
    if (GetDeskrelayApplication())
        return true;
    Line("%s refused: the library is not initialised.\n", name);
    return false;
}

// Communicators of the exports that take a location record are built from the project path inside
// that record.
const AString& ProjectOf(const QBSystemLocInfo& loc)
{
    return loc.GetDesktopProjectFullPath();
}
}  // namespace

extern "C" {

int LaunchDesktop(const char* launchDesktopCmd)
{
    ExportLines lines("LaunchDesktop");
    lines.Record(launchDesktopCmd);
    if (!Initialized("LaunchDesktop"))
        return 0;
    // False selects the first ("addin") callback table; the context lives until the function
    // returns, so later failures in this call are queued under it.
    CDeskrelayMessageContext context(GetMessageManager(), false);
    LaunchDesktopCmdDefinition def;
    if (!lines.Unpack(def, launchDesktopCmd))
        return 0;
    // A communicator is built for each call from the record's project path; nothing is kept
    // between calls.
    const bool ok = CDesktopCommunicator(def.GetDesktopProjectFullPath()).LaunchStandaloneDesktop(def);
    Line("Return from LaunchDesktop. \n");
    return ok ? 1 : 0;
}

int LaunchSystemInDesktop(const char* launchSystemCmd)
{
    ExportLines lines("LaunchSystemInDesktop");
    lines.Record(launchSystemCmd);
    if (!Initialized("LaunchSystemInDesktop"))
        return 0;
    CDeskrelayMessageContext context(GetMessageManager(), false);
    LaunchSystemInDesktopCmdDef def;
    if (!lines.Unpack(def, launchSystemCmd))
        return 0;
    // Unlike LaunchDesktop, this export writes no return line.
    return CDesktopCommunicator(ProjectOf(def.GetQBSystemLocInfo())).LaunchSystemInDesktop(def) ? 1 : 0;
}

int OpenProjectInDesktop(const char* launchDesktopCmd, bool isImport)
{
    // Writes its own opening line, so ExportLines is told not to; the record is still logged as
    // Parameter1.
    Line("Begin OpenProjectInDesktop()\n");
    ExportLines lines("OpenProjectInDesktop", false);
    lines.Record(launchDesktopCmd);
    Line("Parameter2 bIsImport = %s\n", TrueFalse(isImport));
    if (!Initialized("OpenProjectInDesktop"))
        return 0;
    CDeskrelayMessageContext context(GetMessageManager(), false);
    LaunchDesktopCmdDefinition def;
    // Unpacked by hand instead of through ExportLines::Unpack so that the failure line keeps this
    // export's own wording.
    if (!launchDesktopCmd || !def.Unpack(launchDesktopCmd)) {
        KES_ASSERT_IMPL("0");
        Line("Returning from OpenProjectInDesktop(). Error unpacking LaunchDesktopCmdDefinition.\n");
        return 0;
    }
    // The desktop command is recast as a launch-system command from its exe path, project path, NG
    // and iconic flags, so opening a project takes the same communicator path as
    // LaunchSystemInDesktop.
    LaunchSystemInDesktopCmdDef launch(def.GetDesktopProductExeFullPath(), def.GetDesktopProjectFullPath(),
                                       def.GetIsNg(), def.GetIsIconic());
    // The import flag is only ever switched on here; a false isImport leaves the command's own
    // default.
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
    // The out-value is checked before anything else and cleared before the initialisation check,
    // so every later failure leaves it false.
    if (!launched)
        return lines.Refuse("launched");
    *launched = false;
    if (!Initialized("IsSystemLaunched"))
        return 0;
    CDeskrelayMessageContext context(GetMessageManager(), false);
    QBSystemLocInfo loc;
    if (!lines.Unpack(loc, qbSystemLocInfo))
        return 0;
    const bool ok = CDesktopCommunicator(ProjectOf(loc)).IsSystemLaunched(*launched);
    Line("Return from IsSystemLaunched. SystemLaunched = %d. \n", *launched ? 1 : 0);
    return ok ? 1 : 0;
}

int LocalSaveDesktopProject(const char* projectPath)
{
    ExportLines lines("LocalSaveDesktopProject");
    // Checked before logging, so a null path yields the refusal line and no parameter line.
    if (!projectPath)
        return lines.Refuse("The project path");
    lines.Param(projectPath);
    if (!Initialized("LocalSaveDesktopProject"))
        return 0;
    CDeskrelayMessageContext context(GetMessageManager(), false);
    // No record here: the communicator is built straight from the host's path.
    const bool ok = CDesktopCommunicator(projectPath).LocalSaveDesktopProject();
    Line("Return from LocalSaveDesktopProject. \n");
    return ok ? 1 : 0;
}

int SaveDesktopProject(const char* qbSystemLocInfo)
{
    ExportLines lines("SaveDesktopProject");
    lines.Record(qbSystemLocInfo);
    if (!Initialized("SaveDesktopProject"))
        return 0;
    CDeskrelayMessageContext context(GetMessageManager(), false);
    QBSystemLocInfo loc;
    if (!lines.Unpack(loc, qbSystemLocInfo))
        return 0;
    const bool ok = CDesktopCommunicator(ProjectOf(loc)).SaveDesktopProject();
    Line("Return from SaveDesktopProject. \n");
    return ok ? 1 : 0;
}

int SaveAsDesktopProject(const char* qbSystemLocInfo, const char* absDestPath, bool releaseExtraLock)
{
    ExportLines lines("SaveAsDesktopProject");
    lines.Record(qbSystemLocInfo);
    // A null destination is logged as empty text so the numbering stays fixed; the null itself is
    // refused after the record is unpacked.
    lines.Param(absDestPath ? absDestPath : "");
    // Written by hand as Parameter3 because Record and Param already took 1 and 2.
    Line("Parameter3 = %s\n", TrueFalse(releaseExtraLock));
    if (!Initialized("SaveAsDesktopProject"))
        return 0;
    // No message context: the messages wait for the next export on this
    // thread.
    QBSystemLocInfo loc;
    // The record is checked before the destination, so a bad record is what gets reported when
    // both are wrong.
    if (!lines.Unpack(loc, qbSystemLocInfo))
        return 0;
    if (!absDestPath) {
        KES_ASSERT_IMPL("0");
        Line("Return from SaveAsDesktopProject. AbsDestPath is null!.\n");
        return 0;
    }
    const bool ok = CDesktopCommunicator(ProjectOf(loc)).SaveAsDesktopProject(absDestPath, releaseExtraLock);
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
    if (!Initialized("IsOKToSaveDesktopProject"))
        return 0;
    // The IsSystemLaunched export called next opens its own "addin" context and writes its own
    // Begin and parameter lines inside this one.
    CDeskrelayMessageContext context(GetMessageManager(), false);
    // Never launches: a desktop that is not running cannot save.
    bool launched = false;
    const int found = IsSystemLaunched(qbSystemLocInfo, &launched);
    // A failed check returns 0; a desktop that is not running returns 1 with *ok still false, so a
    // host sees "call worked, not OK to save".
    if (!found || !launched)
        return found;
    QBSystemLocInfo loc;
    // Unpacked again because the IsSystemLaunched export kept its own copy of the record.
    if (!qbSystemLocInfo || !loc.Unpack(qbSystemLocInfo)) {
        KES_ASSERT_IMPL("0");
        return 0;
    }
    // The communicator decides *ok; the export's result only says whether that question could be
    // asked.
    const bool done = CDesktopCommunicator(ProjectOf(loc)).IsOKtoRunQBCmd(*ok);
    Line("Return from IsOKToSaveDesktopProject. OKTORun = %d \n", *ok ? 1 : 0);
    return done ? 1 : 0;
}

int SaveDesktopProjectError(const char* qbSystemLocInfo)
{
    ExportLines lines("SaveDesktopProjectError");
    lines.Record(qbSystemLocInfo);
    if (!Initialized("SaveDesktopProjectError"))
        return 0;
    CDeskrelayMessageContext context(GetMessageManager(), false);
    QBSystemLocInfo loc;
    if (!lines.Unpack(loc, qbSystemLocInfo))
        return 0;
    // The result of ReleaseDesktopUI is not looked at; after a good unpack this export returns 1.
    CDesktopCommunicator(ProjectOf(loc)).ReleaseDesktopUI(1);
    Line("Return from SaveDesktopProjectError. \n");
    return 1;
}

int CloseDesktopProject(const char* qbSystemLocInfo, bool* status)
{
    ExportLines lines("CloseDesktopProject");
    lines.Record(qbSystemLocInfo);
    if (!status)
        return lines.Refuse("status");
    *status = false;
    if (!Initialized("CloseDesktopProject"))
        return 0;
    // Unpacked first: the record names the calling context.
    QBSystemLocInfo loc;
    // The record is unpacked before the context because its isInOPV flag chooses which callback
    // table gets this call's messages.
    if (!lines.Unpack(loc, qbSystemLocInfo))
        return 0;
    CDeskrelayMessageContext context(GetMessageManager(), loc.GetIsInOPV());
    CDesktopCommunicator communicator(ProjectOf(loc));
    // Checked here rather than through the IsSystemLaunched export, whose
    // own message context would send this call's messages to "addin".
    bool launched = false;
    // Only the launched flag is used: a desktop that is not running counts as closed, and the call
    // returns 1 with *status false.
    communicator.IsSystemLaunched(launched);
    if (!launched) {
        Line("Return from CloseDesktopProject. Desktop is NOT open.\n");
        return 1;
    }
    const bool ok = communicator.CloseDesktopProject(false, *status);
    Line("Return from CloseDesktopProject. Status %d.\n", ok ? 1 : 0);
    return ok ? 1 : 0;
}

int DoesDesktopProjectContainsUnsavedChanges(const char* qbSystemLocInfo, bool* unsaved)
{
    ExportLines lines("DoesDesktopProjectContainsUnsavedChanges");
    lines.Record(qbSystemLocInfo);
    // Unlike the other out-values, *unsaved is not cleared here, so it keeps the host's value on
    // every early return.
    if (!unsaved)
        return lines.Refuse("unsaved");
    if (!Initialized("DoesDesktopProjectContainsUnsavedChanges"))
        return 0;
    CDeskrelayMessageContext context(GetMessageManager(), false);
    QBSystemLocInfo loc;
    if (!lines.Unpack(loc, qbSystemLocInfo))
        return 0;
    const bool ok = CDesktopCommunicator(ProjectOf(loc)).DoesDesktopProjectContainsUnsavedChanges(*unsaved);
    Line("Return from DoesDesktopProjectContainsUnsavedChanges. bContainsUnsavedChanges = %d \n", *unsaved ? 1 : 0);
    return ok ? 1 : 0;
}

}  // extern "C"

namespace {
// Shared by InterruptSimulation and AbortSimulation: `name` labels the log lines and the
// initialisation refusal, `abort` picks between the two operations, and the whole record goes to
// the communicator besides its project path.
int Interrupt(const char* name, const char* qbSystemLocInfo, bool abort)
{
    ExportLines lines(name);
    lines.Record(qbSystemLocInfo);
    if (!Initialized(name))
        return 0;
    CDeskrelayMessageContext context(GetMessageManager(), false);
    QBSystemLocInfo loc;
    if (!lines.Unpack(loc, qbSystemLocInfo))
        return 0;
    const bool ok = CDesktopCommunicator(ProjectOf(loc)).InterruptSimulations(loc, abort);
    Line("Return from %s. \n", name);
    return ok ? 1 : 0;
}
}  // namespace

extern "C" {

int InterruptSimulation(const char* qbSystemLocInfo)
{
    return Interrupt("InterruptSimulation", qbSystemLocInfo, false);
}

int AbortSimulation(const char* qbSystemLocInfo)
{
    return Interrupt("AbortSimulation", qbSystemLocInfo, true);
}

int GetQBSystemList(const char* outputFile, const char* launchDesktopCmd)
{
    ExportLines lines("GetQBSystemList");
    // The output file is logged as Parameter1 and the record as Parameter2; a null output file
    // stops the call before either.
    if (!outputFile)
        return lines.Refuse("The output file");
    lines.Param(outputFile);
    lines.Record(launchDesktopCmd);
    if (!Initialized("GetQBSystemList"))
        return 0;
    CDeskrelayMessageContext context(GetMessageManager(), false);
    LaunchDesktopCmdDefinition def;
    if (!lines.Unpack(def, launchDesktopCmd))
        return 0;
    const bool ok = CDesktopCommunicator(def.GetDesktopProjectFullPath()).GetQBSystemList(outputFile);
    Line("Return from GetQBSystemList. \n");
    return ok ? 1 : 0;
}

int SynchronizeDesktopToQuobel(const char* projectPath, const char* qbSystemsInfo)
{
    ExportLines lines("SynchronizeDesktopToQuobel");
    // The record is logged before the project path is checked, and the path itself is never
    // written as a parameter line.
    lines.Record(qbSystemsInfo);
    if (!projectPath)
        return lines.Refuse("The project path");
    if (!Initialized("SynchronizeDesktopToQuobel"))
        return 0;
    CDeskrelayMessageContext context(GetMessageManager(), false);
    QBSystemsInfo info;
    // Unpacked by hand so the failure line names this export instead of the record type.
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
    ExportLines lines("SetupDesktopProjectInQBEnv");
    lines.Record(setupCmd);
    if (!Initialized("SetupDesktopProjectInQBEnv"))
        return 0;
    CDeskrelayMessageContext context(GetMessageManager(), false);
    SetupDesktopProjectInQBEnvCmdDef def;
    if (!lines.Unpack(def, setupCmd))
        return 0;
    // The communicator is built from the project path carried in the setup record.
    const bool ok = CDesktopCommunicator(def.GetDesktopProjectFullPath()).SetupDesktopProjectInQBEnv(def);
    Line("Return from SetupDesktopProjectInQBEnv. \n");
    return ok ? 1 : 0;
}

}  // extern "C"
