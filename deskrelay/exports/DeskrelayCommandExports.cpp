// The exports for scripts, generic commands, transfer data, geometry, the
// project dump and the geometry-kernel check. Each logs its entry, opens a
// message context, unpacks its record, calls one communicator operation and
// returns 1 or 0; failures reach the host as queued messages.
#include <sys/stat.h>

#include <initializer_list>
#include <ios>
#include <optional>
#include <utility>

#include "cxcore/Assert.h"
#include "cxcore/Files.h"
#include "cxcore/GeomKernelPrepUtils.h"
#include "cxcore/Log.h"
#include "cxcore/Token.h"
#include "AXMLBlock.h"
#include "BridgeActivity.h"
#include "CDeskrelayApplication.h"
#include "CDeskrelayMessageManager.h"
#include "CDesktopCommunicator.h"
#include "DeskrelayAPI.h"
#include "DeskrelayCommandExports.h"
#include "DumpCmdDefinition.h"
#include "MessageManagerAccess.h"
#include "RecordLogForm.h"

namespace {

// Shared by every log line in this file. Only ExecuteGenericCommand logs its opening lines at
// another level.
constexpr const char* kModule = "DeskrelayLib.dll";
constexpr int kLevel = 1;
// The token stream mode of the kernel check's read of a project file.
constexpr int kProjectReadMode = 6144;

using NamedArg = std::pair<const char*, const void*>;

// Null arguments are bad input: one failure line naming the first one, and
// nothing is dereferenced. True when one was null.
bool RefuseNull(const char* exportName, std::initializer_list<NamedArg> args)
{
    // The list is checked in the order written, so the first null sets the line. For example,
    // RunScript with a null command and a null language logs only "Return from RunScriptCmd. The
    // command is null."
    for (const NamedArg& a : args) {
        if (!a.second) {
            VadUvazo(kModule, kLevel, "Return from %s. %s is null.\n", exportName, a.first);
            return true;
        }
    }
    return false;
}


// A record text as it may stand in the log: "AuthKey" values masked.
AString ForLog(const char* recordText)
{
    return deskrelay::RecordTextForLog(recordText);
}

// The level is a parameter so that ExecuteGenericCommand can log its parameters at level 2, while
// the other callers pass 1.
void LogParameter(int level, int number, const AString& text)
{
    VadUvazo(kModule, level, "Parameter%d = %s\n", number, text.c_str());
}

// Unpacks `text` into `record`; on failure the assertion "0" (when
// `report`) and `failureLine`.
bool Unpacked(io::CStreamio_object& record, const char* text, const char* failureLine, bool report = true)
{
    // The text goes to Unpack without a null test. Every caller in this file refuses null texts
    // with RefuseNull before reaching this point.
    if (record.Unpack(text))
        return true;
    if (report)
        KES_ASSERT_IMPL("0");
    // The line is passed through "%s", so a percent sign inside a formatted line, such as the
    // transfer-data one, is printed and not read as a conversion.
    VadUvazo(kModule, kLevel, "%s", failureLine);
    return false;
}

const AString& ProjectOf(const LaunchSystemInDesktopCmdDef& def)
{
    // Returns a reference into def, so def must stay alive while it is used. Each caller uses it
    // within def's scope.
    return def.GetQBSystemLocInfo().GetDesktopProjectFullPath();
}

// The common body of RunScriptCmd and RunScriptCmd2.
int RunScript(const char* launchSystemCmd, const char* command, const char* language,
              void (*resultCallback)(const char*))
{
    VadUvazo(kModule, kLevel, "Begin RunScriptCmd. \n");
    // RunScriptCmd and RunScriptCmd2 both log and refuse under the name "RunScriptCmd", so the log
    // does not tell them apart.
    if (RefuseNull("RunScriptCmd", {{"The record", launchSystemCmd}, {"The command", command},
                                    {"The language", language}}))
        return 0;
    const CBridgeCall call("RunScriptCmd");
    if (!call)
        return 0;
    // The command is logged unmasked, and the language is not logged at all.
    LogParameter(kLevel, 1, ForLog(launchSystemCmd));
    LogParameter(kLevel, 2, command);
    CDeskrelayMessageContext context(GetMessageManager(), false);
    LaunchSystemInDesktopCmdDef def;
    if (!Unpacked(def, launchSystemCmd, "Return from RunScriptCmd. Error unpack launchSystemInDesktopCmdDef.\n"))
        return 0;
    const AString lang(language);
    AString result;
    const bool ok = CDesktopCommunicator(ProjectOf(def)).RunScriptCmdImpl(def, lang, command, result);
    // The result reaches the host only when the language is exactly "py". RunScriptCmd passes "vb"
    // and no callback, so it never receives a result text.
    if (ok && resultCallback && lang.Compare("py") == 0)
        resultCallback(result.c_str());
    return ok ? 1 : 0;
}

// The geometry exports' record, with their short failure line.
bool UnpackGeometryRecord(LaunchSystemInDesktopCmdDef& def, const char* launchSystemCmd)
{
    // The three geometry exports share this helper and its failure line, which names no export.
    return Unpacked(def, launchSystemCmd, "Error unpack LaunchSystemInDesktopCmdDef.\n");
}

bool UnpackUpdatedParams(io::CBlock& block, const char* text)
{
    return Unpacked(block, text, "Error unpack theUpdatedParamsBLockStr.\n");
}

}  // namespace

namespace deskrelay {

// Indexed by the transfer-data constants. The entry at a constant's value is the name logged and
// given to the bridge call for that operation, so the order here must follow the constants'
// values.
const char* const TransferDataFuncNames[kNumTransferDataFuncs] = {
    "OnAcquireTransferDataConnection",
    "OnReleaseTransferDataConnection",
    "RetrieveTransferData",
    "OnRefreshTransferData",
};

int CallTransferDataFuncOnDesktop(const char* launchSystemCmd, const char* p2, const char* p3, const char* p4,
                                  const char* p5, const char* p6, void (*setter)(const char*), int index)
{
    // An index outside the table asserts, but execution goes on with an empty name, which appears
    // in the log as "Begin . ".
    const bool known = index >= 0 && index < kNumTransferDataFuncs;
    if (!known)
        KES_ASSERT_IMPL("0");
    const char* name = known ? TransferDataFuncNames[index] : "";
    VadUvazo(kModule, kLevel, "Begin %s. \n", name);
    // Only the record and the second and fourth texts are required. The third, fifth and sixth may
    // be null, and each is logged as "NULL" when it is.
    if (RefuseNull(name, {{"The record", launchSystemCmd}, {"The first block", p2}, {"The second block", p4}}))
        return 0;
    // An index the table does not hold reaches no desktop: it fails below.
    std::optional<CBridgeCall> call;
    if (known) {
        call.emplace(name);
        if (!*call)
            return 0;
    }
    LogParameter(kLevel, 1, ForLog(launchSystemCmd));
    LogParameter(kLevel, 2, ForLog(p2));
    // The third text is logged as given, without masking, unlike the block texts.
    LogParameter(kLevel, 3, p3 ? AString(p3) : AString("NULL"));
    LogParameter(kLevel, 4, ForLog(p4));
    LogParameter(kLevel, 5, p5 ? ForLog(p5) : AString("NULL"));
    LogParameter(kLevel, 6, p6 ? ForLog(p6) : AString("NULL"));

    CDeskrelayMessageContext context(GetMessageManager(), false);
    LaunchSystemInDesktopCmdDef def;
    if (!Unpacked(def, launchSystemCmd,
                  AString::Formatted("Return from %s. Error unpack LaunchSystemInDesktopCmdDef.\n", name).c_str()))
        return 0;
    // The blocks' own unpacking is not checked: an unreadable one travels
    // empty.
    io::CBlock b2, b4, b5, b6;
    b2.Unpack(p2);
    b4.Unpack(p4);
    if (p5)
        b5.Unpack(p5);
    if (p6)
        b6.Unpack(p6);
    const AString text3(p3);

    CDesktopCommunicator communicator(ProjectOf(def));
    io::CBlock reply;
    bool flag = false;
    bool ok = false;
    // Each wrapper puts its host blocks into fixed slots. OnRefreshTransferData's block1 to block4
    // arrive as p2, p4, p5 and p6, so the refresh call receives them as (block3, block1, block2,
    // block4). Acquire and release pass block1, block2 and block3 in order, and block3 may be an
    // empty block.
    switch (index) {
    case kAcquireTransferDataConnection:
        ok = communicator.OnAcquireTransferDataConnection(def, b2, b4, b5, reply, flag);
        break;
    case kReleaseTransferDataConnection:
        ok = communicator.OnReleaseTransferDataConnection(def, b2, b4, b5, reply, flag);
        break;
    case kRetrieveTransferData:
        ok = communicator.RetrieveTransferData(def, b2, text3, b4, reply, flag);
        break;
    case kRefreshTransferData:
        // The fifth text is the systems block, synchronised first.
        ok = communicator.OnRefreshTransferData(def, b5, b2, b4, b6, reply, flag);
        break;
    default:
        KES_ASSERT_IMPL("0");
        break;
    }
    // A reply is handed back only when the call succeeded and also set flag. A call that succeeds
    // but leaves flag false returns 0, the same as a failure.
    if (ok && flag) {
        AString xml;
        AXMLBlock(reply).ToXmlString(xml, 0);
        VadUvazo(kModule, kLevel, "Out parameter1 - Return String: %s\n", xml.c_str());
        // A missing setter asserts, but the export still returns 1, and the reply appears only in
        // the log.
        if (setter)
            setter(xml.c_str());
        else
            KES_ASSERT_IMPL("transferRetValueSetter != 0");
        VadUvazo(kModule, kLevel, "Return from %s. Returning true\n", name);
        return 1;
    }
    VadUvazo(kModule, kLevel, "Return from %s. Returning false\n", name);
    return 0;
}

}  // namespace deskrelay

extern "C" {

int RunScriptCmd(const char* launchSystemCmd, const char* command)
{
    // The VB-only form: no language argument and no result callback.
    return RunScript(launchSystemCmd, command, "vb", nullptr);
}

int RunScriptCmd2(const char* launchSystemCmd, const char* command, const char* language,
                  void (*resultCallback)(const char*))
{
    return RunScript(launchSystemCmd, command, language, resultCallback);
}

int ExecuteGenericCommand(const char* launchSystemCmd, const char* command, const char* arguments,
                          void (*resultCallback)(const char*))
{
    constexpr int kOpeningLevel = 2;
    VadUvazo(kModule, kOpeningLevel, "Begin ExecuteGenericCommand. \n");
    if (RefuseNull("ExecuteGenericCommand",
                   {{"The record", launchSystemCmd}, {"The command", command}, {"The arguments", arguments}}))
        return 0;
    const CBridgeCall call("ExecuteGenericCommand");
    if (!call)
        return 0;
    LogParameter(kOpeningLevel, 1, ForLog(launchSystemCmd));
    LogParameter(kOpeningLevel, 2, command);
    LogParameter(kOpeningLevel, 3, arguments);
    // The record names the calling context, so it is read before the
    // context opens.
    LaunchSystemInDesktopCmdDef def;
    if (!Unpacked(def, launchSystemCmd,
                  "Return from ExecuteGenericCommand. Error unpack launchSystemInDesktopCmdDef.\n"))
        return 0;
    CDeskrelayMessageContext context(GetMessageManager(), def.GetIsInOPV());
    AString result;
    const bool ok = CDesktopCommunicator(ProjectOf(def)).GenericCommand(def, command, arguments, result);
    if (ok && resultCallback)
        resultCallback(result.c_str());
    // The closing line is logged at level 1, although the opening lines used level 2.
    VadUvazo(kModule, kLevel, "Return from ExecuteGenericCommand. \n");
    return ok ? 1 : 0;
}

int RunScriptFile(const char* launchSystemCmd, const char* scriptFile)
{
    VadUvazo(kModule, kLevel, "Begin RunScriptFile. \n");
    if (RefuseNull("RunScriptFile", {{"The record", launchSystemCmd}, {"The script file", scriptFile}}))
        return 0;
    const CBridgeCall call("RunScriptFile");
    if (!call)
        return 0;
    LogParameter(kLevel, 1, ForLog(launchSystemCmd));
    LogParameter(kLevel, 2, scriptFile);
    CDeskrelayMessageContext context(GetMessageManager(), false);
    LaunchSystemInDesktopCmdDef def;
    // Passing false skips the assertion on an unreadable record; only the failure line is logged.
    if (!Unpacked(def, launchSystemCmd, "Return from RunScriptFile. Error unpack LaunchSystemInDesktopCmdDef.\n",
                  false))
        return 0;
    // The script file is wrapped with an empty second text, the record's project path and the
    // record's auth key. It then travels to the desktop as a block named by the info's item name.
    RunScriptInfo info(scriptFile, AString(), ProjectOf(def));
    info.SetAuthKey(def.GetAuthKey());
    io::CBlock block(info.GetItemName());
    info.Write(block);
    const bool ok = CDesktopCommunicator(ProjectOf(def)).RunScriptFile(def, block);
    VadUvazo(kModule, kLevel, "Return from RunScriptFile. \n");
    return ok ? 1 : 0;
}

int RunScriptFileInitiatedFromDesktop(const char* runScriptInfo)
{
    VadUvazo(kModule, kLevel, "RunScriptFileInitiatedFromDesktop. \n");
    if (RefuseNull("RunScriptFileInitiatedFromDesktop", {{"The record", runScriptInfo}}))
        return 0;
    const CBridgeCall call("RunScriptFileInitiatedFromDesktop");
    if (!call)
        return 0;
    LogParameter(kLevel, 1, ForLog(runScriptInfo));
    CDeskrelayMessageContext context(GetMessageManager(), false);
    RunScriptInfo info;
    if (!Unpacked(info, runScriptInfo, "Return from RunScriptFileInitiatedFromDesktop. Error unpack RunScriptInfo.\n"))
        return 0;
    // There is no launch record here: the project path comes from the script info itself.
    return CDesktopCommunicator(info.GetProjectPath()).RunScriptFileInitiatedFromDesktop(info) ? 1 : 0;
}

int OnAcquireTransferDataConnection(const char* launchSystemCmd, const char* block1, const char* block2,
                                    const char* block3, void (*setter)(const char*))
{
    VadUvazo(kModule, kLevel, "Begin OnAcquireTransferDataConnection. \n");
    // Acquire and release pass no name in the third slot and no sixth block.
    const int r = deskrelay::CallTransferDataFuncOnDesktop(launchSystemCmd, block1, nullptr, block2, block3, nullptr,
                                                           setter, deskrelay::kAcquireTransferDataConnection);
    VadUvazo(kModule, kLevel, "Done OnAcquireTransferDataConnection. \n");
    return r;
}

int OnReleaseTransferDataConnection(const char* launchSystemCmd, const char* block1, const char* block2,
                                    const char* block3, void (*setter)(const char*))
{
    VadUvazo(kModule, kLevel, "Begin OnReleaseTransferDataConnection. \n");
    const int r = deskrelay::CallTransferDataFuncOnDesktop(launchSystemCmd, block1, nullptr, block2, block3, nullptr,
                                                           setter, deskrelay::kReleaseTransferDataConnection);
    VadUvazo(kModule, kLevel, "Done OnReleaseTransferDataConnection. \n");
    return r;
}

int RetrieveTransferData(const char* launchSystemCmd, const char* block1, const char* name, const char* block2,
                         void (*setter)(const char*))
{
    VadUvazo(kModule, kLevel, "Begin RetrieveTransferData. \n");
    // Retrieve carries the name in the third slot and has neither a fifth nor a sixth block.
    const int r = deskrelay::CallTransferDataFuncOnDesktop(launchSystemCmd, block1, name, block2, nullptr, nullptr,
                                                           setter, deskrelay::kRetrieveTransferData);
    VadUvazo(kModule, kLevel, "Done RetrieveTransferData. \n");
    return r;
}

int OnRefreshTransferData(const char* launchSystemCmd, const char* block1, const char* block2, const char* block3,
                          const char* block4, void (*setter)(const char*))
{
    VadUvazo(kModule, kLevel, "Begin OnRefreshTransferData. \n");
    // Required here, although the shared body takes the last two as optional.
    const int r = RefuseNull("OnRefreshTransferData", {{"The third block", block3}, {"The fourth block", block4}})
                      ? 0
                      : deskrelay::CallTransferDataFuncOnDesktop(launchSystemCmd, block1, nullptr, block2, block3,
                                                                 block4, setter, deskrelay::kRefreshTransferData);
    VadUvazo(kModule, kLevel, "Done OnRefreshTransferData. \n");
    return r;
}

int ExportModel(const char* launchSystemCmd, const char* first, const char* second, const char* packedBlock,
                char* units)
{
    VadUvazo(kModule, kLevel, "Begin ExportModel. \n");
    // Every pointer is refused when null, the writable units buffer included. The buffer is passed
    // straight to the communicator.
    if (RefuseNull("ExportModel", {{"The record", launchSystemCmd}, {"The first text", first},
                                   {"The second text", second}, {"The block", packedBlock}, {"The units buffer", units}}))
        return 0;
    const CBridgeCall call("ExportModel");
    if (!call)
        return 0;
    CDeskrelayMessageContext context(GetMessageManager(), false);
    LaunchSystemInDesktopCmdDef def;
    if (!UnpackGeometryRecord(def, launchSystemCmd))
        return 0;
    return CDesktopCommunicator(ProjectOf(def)).ExportModel(def, first, second, packedBlock, units) ? 1 : 0;
}

int UpdateParameters(const char* launchSystemCmd, const char* updatedParams, const char* first, const char* second,
                     const char* packedBlock, char* units)
{
    VadUvazo(kModule, kLevel, "Begin UpdateParameters. \n");
    if (RefuseNull("UpdateParameters",
                   {{"The record", launchSystemCmd}, {"The parameters", updatedParams}, {"The first text", first},
                    {"The second text", second}, {"The block", packedBlock}, {"The units buffer", units}}))
        return 0;
    const CBridgeCall call("UpdateParameters");
    if (!call)
        return 0;
    CDeskrelayMessageContext context(GetMessageManager(), false);
    LaunchSystemInDesktopCmdDef def;
    io::CBlock parameters;
    // The short-circuit reads the parameters only after the record has unpacked. A bad record logs
    // one failure line, and the parameters text is never read.
    if (!UnpackGeometryRecord(def, launchSystemCmd) || !UnpackUpdatedParams(parameters, updatedParams))
        return 0;
    return CDesktopCommunicator(ProjectOf(def)).UpdateParameters(def, parameters, first, second, packedBlock, units)
               ? 1
               : 0;
}

int ExportModelForGivenParameters(const char* launchSystemCmd, const char* first, const char* parameters,
                                  const char* packedBlock, char* out1, char* out2, char* units)
{
    VadUvazo(kModule, kLevel, "Begin ExportModelForGivenParameters. \n");
    if (RefuseNull("ExportModelForGivenParameters",
                   {{"The record", launchSystemCmd}, {"The first text", first}, {"The parameters", parameters},
                    {"The block", packedBlock}, {"The first out buffer", out1}, {"The second out buffer", out2},
                    {"The units buffer", units}}))
        return 0;
    const CBridgeCall call("ExportModelForGivenParameters");
    if (!call)
        return 0;
    CDeskrelayMessageContext context(GetMessageManager(), false);
    LaunchSystemInDesktopCmdDef def;
    io::CBlock block;
    // As in UpdateParameters, the parameters text becomes a plain block under the
    // updated-parameters failure line, and only once the record has unpacked.
    if (!UnpackGeometryRecord(def, launchSystemCmd) || !UnpackUpdatedParams(block, parameters))
        return 0;
    return CDesktopCommunicator(ProjectOf(def))
                   .ExportModelForGivenParameters(def, first, block, packedBlock, out1, out2, units)
               ? 1
               : 0;
}

int DumpDesktopProjectDataForTest(const char* launchSystemCmd, const char* dumpCmd)
{
    VadUvazo(kModule, kLevel, "Begin DumpDesktopProjectDataForTest. \n");
    if (RefuseNull("DumpDesktopProjectDataForTest", {{"The record", launchSystemCmd}, {"The dump request", dumpCmd}}))
        return 0;
    const CBridgeCall call("DumpDesktopProjectDataForTest");
    if (!call)
        return 0;
    LogParameter(kLevel, 1, ForLog(launchSystemCmd));
    LogParameter(kLevel, 2, ForLog(dumpCmd));
    CDeskrelayMessageContext context(GetMessageManager(), false);
    LaunchSystemInDesktopCmdDef def;
    CDumpDesktopProjectDataForTestCmdDefinition dump;
    // The dump request is read only after the record. It is then written into a block named by its
    // item name, the form the communicator takes.
    if (!Unpacked(def, launchSystemCmd,
                  "Return from DumpDesktopProjectDataForTest. Error unpack LaunchSystemInDesktopCmdDef.\n") ||
        !Unpacked(dump, dumpCmd,
                  "Return from DumpDesktopProjectDataForTest. Error unpack "
                  "CDumpDesktopProjectDataForTestCmdDefinition.\n"))
        return 0;
    io::CBlock block(dump.GetItemName());
    dump.Write(block);
    const bool ok = CDesktopCommunicator(ProjectOf(def)).DumpDesktopProjectDataForTest(def, block);
    VadUvazo(kModule, kLevel, "Return from DumpDesktopProjectDataForTest. \n");
    return ok ? 1 : 0;
}

int IsGeomKernelUpgradeNeeded(const char* projectFile, const char* workPath)
{
    // Unlike the other exports, no bridge call is taken and no desktop communicator is built. The
    // check works on the project file itself.
    VadUvazo(kModule, kLevel, "Begin IsGeomKernelUpgradeNeeded for %s\n", projectFile ? projectFile : "NULL");
    if (RefuseNull("IsGeomKernelUpgradeNeeded", {{"The project file", projectFile}, {"The work path", workPath}}))
        return 0;
    CDeskrelayMessageContext context(GetMessageManager(), false);
    // Only a regular file is read: a device or a pipe could be read for ever.
    const LongFileName project(projectFile);
    struct stat info {};
    // A failed stat, or a path that is not a regular file, returns 0 after this log line. That is
    // also the value returned when no upgrade is needed.
    if (stat(project.FilePath().c_str(), &info) != 0 || !S_ISREG(info.st_mode)) {
        VadUvazo(kModule, kLevel, "IsGeomKernelUpgradeNeeded not a valid file path\n");
        return 0;
    }
    io::CBlock header;
    {
        // The stream is scoped and closed before the header is examined, so the file is no longer
        // held open when the preparation check below is given its path.
        io::CToken_istream in(project.FilePath(), kProjectReadMode);
        GeomKernelPrepUtils::ReadFactoryHeaderBlock(in, header);
        in.Close();
    }
    AString version, kernel;
    int result = 0;
    // Any header status other than kHeaderRead leaves the result at 0. A result of 1 comes only
    // from a readable header for which the preparation check reports that work is needed.
    if (GeomKernelPrepUtils::ReadGeometryFactoryHeader(header, version, kernel) == GeomKernelPrepUtils::kHeaderRead) {
        // The work directory is passed in: the process's working directory,
        // which other threads rely on, stays as it is. A work path without a
        // directory part (a bare name, or nothing) leaves the check in the
        // working directory.
        const AString workDirectory = LongFileName(*workPath ? workPath : ".").DirPath();
        result = GeomKernelPrepUtils::IsProjectPreprationNeededBeforeOpen(project.FilePath(), version, workDirectory)
                     ? 1
                     : 0;
    }
    VadUvazo(kModule, kLevel, "Return from IsGeomKernelUpgradeNeeded \n");
    return result;
}

}  // extern "C"
