/*
 * Launches a desktop process, or finds one already holding the project, and turns the connection
 * parameters it publishes into interface proxies for the desktop, its background object and its
 * geometry service. LaunchDesktop builds the command line, reserves a temporary parameters file,
 * starts the process, waits for the file to fill and caches what it reads; without that cache
 * GetConnParams reads the project's lock file instead. Every ConnectTo path ends in ConnectToStub,
 * which unmarshals a stub block and then checks that the named process is this user's and sits at
 * the far end of the connection. m_desktopProcessID, m_desktopExited and m_launchedProcessHandle
 * are shared by the connect, kill and cleanup paths: once a kill reaches
 * RemoveFilesOfEndedDesktop, connects fail with kDesktopExited while that flag stays set.
 */
#include "CDesktopConnectionHelper.h"

#include <errno.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>

#include "cxcore/Assert.h"
#include "cxcore/Log.h"
#include "cxcore/OS.h"
#include "cxcore/Token.h"
#include "KestroCOM.h"
#include "KestroCOMPeerCredentials.h"
#include "KestroCOMProxyBase.h"
#include "DesktopInterfaceForQB_ap.h"
#include "GeometryInterfaceForCADPlugIn_ap.h"
#include "RecordLogForm.h"

namespace {

const char* const kModule = "DeskrelayLib.dll";
const char* const kProcessUndefined = "Failed to kill Desktop; Desktop process undefined";
const char* const kDesktopExited = "Desktop exited, connection can't be established";
const char* const kInvalidDesktopHandle = "Creating a connection to Desktop failed: invalid Desktop handle";
// Step of every polling loop here: the exit-watching thread, the wait for the parameters file and
// the peer check in IsDesktopAtFarEnd.
constexpr int kPollMilliseconds = 10;
// Reads of the parameters file, one second apart, before the launch is given up and the desktop is
// killed.
constexpr int kReadAttempts = 5;
// Upper bound on waiting for the connection's peer to become known: 5000 / 10 gives about 500
// checks.
constexpr int kPeerAcceptMilliseconds = 5000;
// How long a killed desktop may take to be gone before its files are looked
// at: a loaded machine takes a while to tear down a process of many threads.
constexpr int kKilledGoneMilliseconds = 10000;

void SleepMilliseconds(int ms)
{
    // The cast comes before the multiplication, so the microsecond count is computed in useconds_t
    // rather than int.
    usleep(static_cast<useconds_t>(ms) * 1000);
}

// The desktop writes its parameters into the file that the launch reserved
// empty, so only a file with content has been written.
bool HasContent(const LongFileName& file)
{
    return LFN_GetSizeLarge(file) > 0;
}

// Exit code of a process handle; a failed query leaves "running".
int ExitCodeOf(int processHandle)
{
    // A failed query leaves the default, so callers waiting for an exit keep waiting instead of
    // taking the desktop as gone.
    int code = kDesktopStillRunning;
    KstrGetProcessExitCode(processHandle, code);
    return code;
}

// "DesktopProcessID" of the first "ConnectionParameters" block in `file`,
// -1 when there is none; the other keys need not be readable.
int ProcessIDInFile(const LongFileName& file)
{
    io::CToken_istream in(file.FilePath(), 1);
    io::CBlock block;
    // A missing or unopenable file ends the loop at once with -1; blocks of other names are
    // skipped, and only the first matching block counts.
    while (in.is_open() && in.ReadBlock(block)) {
        if (block.Name() == CQBToDesktopConnectionParameters::kBlockName)
            return block.GetInt(CQBToDesktopConnectionParameters::kDesktopProcessIDKey, -1);
    }
    return -1;
}

// The interface `I` of a connected object, or null after the assertion
// `assertText` with the object given back to the runtime.
template <class I>
I* AsInterface(AString& error, IKestroCOMUnknown* object, const char* assertText, const char* failureText)
{
    // A null object means the connect step already failed and set its own error text, which is
    // left untouched.
    if (!object)
        return nullptr;
    I* wanted = nullptr;
    if (object->GetInterfaceForEdit(&wanted))
        return wanted;
    // The object does not offer `I`: it is released here so the caller never holds it, and error
    // is overwritten with failureText.
    KES_ASSERT_IMPL(assertText);
    KestroCOM::ReleaseInstance(object);
    error = failureText;
    return nullptr;
}

const char* const kDesktopUnmarshallFailure = "Creating a connection to Desktop failed: unmarshall failure";
const char* const kGeometryUnmarshallFailure = "Creating a connection to Geometry failed: unmarshall failure";

}  // namespace

void GetErrorStringErrorNum(AString& errorText, int errorNumber)
{
    // The buffer is zeroed and its size is passed one short, so a filled-in text always ends in a
    // terminator.
    char buffer[1024];
    memset(buffer, 0, sizeof buffer);
    // The GNU strerror_r may return a static text instead of filling buffer.
    const char* text = strerror_r(errorNumber, buffer, sizeof buffer - 1);
    errorText = text ? text : buffer;
    VadUvazo(4, "GetErrorStringErrorNum returns errstr: %s\n", errorText.c_str());
}

AString EncloseWithQuotes(const AString& text)
{
    return "\"" + text + "\"";
}

AString GetLogFile(AString projectPath)
{
    // The log name is the project name without its extension, with ".log" appended.
    return LongFileName(projectPath).NameWOExt() + ".log";
}

// The close and save bits of closeSaveFlags become two independent booleans, so passing
// kSaveDesktopOnClose alone sets saving without closing.
CDesktopLaunchInfo::CDesktopLaunchInfo(QBDefs::ExclusivityMode mode, int closeSaveFlags, bool checkLock,
                                       const std::vector<AString>* extraArgs)
    : m_checkLock(checkLock),
      m_closeDesktopOnExit((closeSaveFlags & kCloseDesktopOnExit) != 0),
      m_saveDesktopOnClose((closeSaveFlags & kSaveDesktopOnClose) != 0),
      m_exclusivityMode(mode),
      m_extraArgs(extraArgs)
{
}

// A null source gives the defaults: shared exclusivity, close and save on exit, and the lock
// checked.
CDesktopLaunchInfo::CDesktopLaunchInfo(const CDesktopLaunchInfo* other)
    : CDesktopLaunchInfo(other ? *other
                               : CDesktopLaunchInfo(QBDefs::kExclusivityShared,
                                                    kCloseDesktopOnExit | kSaveDesktopOnClose, true, nullptr))
{
}

CheckDesktopExitThreadCBData::CheckDesktopExitThreadCBData(int analysisDoneEvent, int desktopProcessHandle,
                                                           int desktopExitEvent)
    : m_analysisDoneEvent(analysisDoneEvent),
      m_desktopExitEvent(desktopExitEvent),
      m_desktopProcessHandle(desktopProcessHandle)
{
}

// Thread body: it waits on the analysis-done event in 10 ms slices, and on each timeout it checks
// whether the desktop process has ended.
void* CheckDesktopExitThreadCBData::CheckDesktopExitThread(void* data)
{
    auto* cbData = static_cast<CheckDesktopExitThreadCBData*>(data);
    // Without callback data the thread asserts and ends without watching anything.
    if (!cbData) {
        KES_ASSERT_IMPL("cbData");
        return nullptr;
    }
    // Any wait result other than a timeout, the analysis-done event included, ends the loop
    // without signalling the exit event.
    while (KstrWaitForSingleObject(cbData->m_analysisDoneEvent, kPollMilliseconds) == KSTR_WAIT_TIMEOUT) {
        if (ExitCodeOf(cbData->m_desktopProcessHandle) != kDesktopStillRunning) {
            VadUvazo(kModule, 1, "CheckDesktopExitThread detected exit of Desktop\n");
            // The exit event is set at most once per thread, because the loop stops right after
            // it.
            KstrSetEvent(cbData->m_desktopExitEvent);
            break;
        }
    }
    return nullptr;
}

// A process id of -1 means no desktop has been reached through this helper yet.
CDesktopConnectionHelper::CDesktopConnectionHelper(const AString& projectPath, const CDesktopWaitSettings& waits)
    : m_projectPath(projectPath),
      m_desktopProcessID(-1),
      m_connectionParamsCached(false),
      m_desktopExited(false),
      m_waits(waits),
      m_launchedProcessHandle(INVALID_HANDLE),
      m_autoSaveBeforeLaunch(false)
{
}

CDesktopConnectionHelper::~CDesktopConnectionHelper()
{
    // Only the handle kept from LaunchDesktop is closed; no kill is attempted here.
    if (m_launchedProcessHandle != INVALID_HANDLE)
        KstrCloseHandle(m_launchedProcessHandle);
}

void CDesktopConnectionHelper::ChangeProjectPath(const AString& newPath)
{
    // Only the path changes; cached connection parameters, the process id and the exited flag are
    // left as they are.
    KES_ASSERT(LFN_Exists(newPath));
    m_projectPath = newPath;
}

void CDesktopConnectionHelper::GetLockFilePath(LongFileName& out) const
{
    // The suffix is appended to the full project path, so "proj.x" gives "proj.x.lock"; the
    // autosave and temp names follow the same rule.
    out = LongFileName(m_projectPath + ".lock");
}

void CDesktopConnectionHelper::GetAutoSaveFilePath(LongFileName& out) const
{
    out = LongFileName(m_projectPath + ".auto");
}

void CDesktopConnectionHelper::GetTempFilePath(LongFileName& out) const
{
    out = LongFileName(m_projectPath + ".temp");
}

bool CDesktopConnectionHelper::IsLockFilePresent() const
{
    LongFileName lock;
    GetLockFilePath(lock);
    return LFN_Exists(lock);
}

bool CDesktopConnectionHelper::RemoveLockFile(AString& error)
{
    LongFileName lock;
    GetLockFilePath(lock);
    // An absent lock counts as removed; only a failing delete reports an error.
    if (!LFN_Exists(lock))
        return true;
    if (LFN_DeleteFile(lock))
        return true;
    error = "Unable to delete lock file!";
    return false;
}

bool CDesktopConnectionHelper::RemoveAutoSaveFile()
{
    LongFileName autoSave;
    GetAutoSaveFilePath(autoSave);
    // The result of the delete is ignored, so this always reports success.
    LFN_DeleteFile(autoSave);
    return true;
}

bool CDesktopConnectionHelper::WaitForFileCreation(AString& error, int timeoutSeconds, int processHandle,
                                                   const LongFileName& file)
{
    // For example, 60 seconds gives 6000 checks of 10 ms; a timeout of zero or less gives none and
    // goes straight to the timeout error.
    const long long polls = static_cast<long long>(timeoutSeconds) * 1000 / kPollMilliseconds;
    for (long long i = 0; i < polls; ++i) {
        if (HasContent(file)) {
            // Once content appears, one more slice passes before returning true.
            SleepMilliseconds(kPollMilliseconds);
            return true;
        }
        SleepMilliseconds(kPollMilliseconds);
        // A process that has ended returns false without setting error, unlike a timeout.
        if (ExitCodeOf(processHandle) != kDesktopStillRunning)
            return false;
    }
    // Integer division turns seconds into minutes, so a 90-second wait is reported as 1 minute.
    error.Format("File %s is not created: waited for %d minute for file creation", file.GetOriginalName().c_str(),
                 timeoutSeconds / 60);
    return false;
}

bool CDesktopConnectionHelper::DoLaunchDesktop(AString& error, const AString& exePath, int& processHandle,
                                               const AString* args, int argCount)
{
    // An empty exe path is rejected before any process is created.
    if (exePath.CompareNoCase("") == 0) {
        error = "Empty desktop exe path";
        return false;
    }
    const AString workDir;
    int rc = KstrCreateProcess(AString(), args, argCount, &processHandle, nullptr, workDir,
                               -1, -1, -1, 0, true, true, true, -1);
    // A nonzero rc is handed to GetErrorStringErrorNum as an errno value; the message names
    // args[0], which BuildLaunchArguments fills with the exe path.
    if (rc != 0) {
        AString systemText;
        GetErrorStringErrorNum(systemText, rc);
        error.Format("Failed to launch desktop: %s, Workdir = %s. System error message: %s",
                     argCount > 0 ? args[0].c_str() : "", workDir.c_str(), systemText.c_str());
        return false;
    }
    return true;
}

bool CDesktopConnectionHelper::LaunchStandaloneDesktop(AString& error, const AString& exePath,
                                                       const AString* args, int argCount)
{
    int processHandle = INVALID_HANDLE;
    bool launched = DoLaunchDesktop(error, exePath, processHandle, args, argCount);
    // The handle is closed right away and never stored in m_launchedProcessHandle, so KillDesktop
    // cannot reach a desktop started this way.
    KstrCloseHandle(processHandle);
    return launched;
}

bool CDesktopConnectionHelper::BuildLaunchArguments(AString& error, const LaunchSystemInDesktopCmdDef& cmdDef,
                                                    QBDefs::ExclusivityMode mode,
                                                    const std::vector<AString>* extraArgs,
                                                    std::vector<AString>& args) const
{
    // Picks the namespace that the OPV host properties below are read from.
    const AString context = cmdDef.GetIsInOPV() ? "opv" : "addin";
    args.clear();
    // Order matters: LaunchDesktop overwrites index 2 with the quoted parameters file name once it
    // is created.
    args.push_back(cmdDef.GetQBSystemLocInfo().GetDesktopProductExeFullPath());
    args.push_back("-qbdatainteg");
    args.push_back(AString());  // the parameters file, named once the count is known to fit
    if (cmdDef.GetIsNg()) {
        args.push_back(EncloseWithQuotes("-ng"));
        // "-monitor" is added only when no extra arguments were given.
        if (!extraArgs)
            args.push_back(EncloseWithQuotes("-monitor"));
        if (cmdDef.GetEnableNgInsertItem())
            args.push_back(EncloseWithQuotes("-enablenginsertitem"));
    }
    if (cmdDef.GetIsIconic())
        args.push_back("-iconic");
    if (cmdDef.GetIsInOPV()) {
        args.push_back("-opv");
        args.push_back("-opvInstallPath");
        args.push_back(EncloseWithQuotes(m_hostAccess.GetProperty(context, "ELECTRONICS_IN_OPV_INSTALL_DIR")));
        args.push_back("-opvRegistryPath");
        args.push_back(EncloseWithQuotes(m_hostAccess.GetProperty(context, "ELECTRONICS_IN_OPV_REGISTRY_DIR")));
    }
    if (mode == QBDefs::kExclusivityExtractor)
        args.push_back("-forceextractormode");
    else if (mode == QBDefs::kExclusivitySingleUser)
        args.push_back("-singleuser");
    if (extraArgs)
        args.insert(args.end(), extraArgs->begin(), extraArgs->end());
    const int currCmdLine = static_cast<int>(args.size());
    // The size check runs before the parameters file is created, so a command line that is too
    // long leaves nothing behind.
    if (currCmdLine > kNumCmdLines) {
        KES_ASSERT_IMPL("kNumCmdLines >= currCmdLine");
        // Dropping arguments would start a desktop other than the one asked for.
        error.Format("Cannot launch desktop: its command line has %d entries, more than the %d allowed",
                     currCmdLine, kNumCmdLines);
        return false;
    }
    return true;
}

// Shared exit for launches that started a process but cannot use it; it always returns false so
// callers can return its result directly.
bool CDesktopConnectionHelper::FailLaunch(AString& error, int& processHandle, const AString& text)
{
    AString scratch;
    // The kill's own error goes to scratch so that `text` is the message the caller sees.
    KillDesktop(scratch, processHandle);
    KstrCloseHandle(processHandle);
    // Clearing the member stops the destructor and KillDesktop from using a handle already closed
    // here.
    if (processHandle == m_launchedProcessHandle)
        m_launchedProcessHandle = INVALID_HANDLE;
    processHandle = INVALID_HANDLE;
    error = text;
    return false;
}

bool CDesktopConnectionHelper::LaunchDesktop(AString& error, const LaunchSystemInDesktopCmdDef& cmdDef,
                                             QBDefs::ExclusivityMode mode, bool checkLock,
                                             const std::vector<AString>* extraArgs)
{
    VadUvazo(kModule, 4, "LaunchDesktop: %s\n", deskrelay::RecordForLog(cmdDef).c_str());
    // The lock is checked only when asked for; a shared launch with checkLock false goes ahead
    // even if another desktop holds the project.
    if (checkLock && IsLockFilePresent()) {
        error = "Cannot create connection: project is locked. Exclusive access is required";
        return false;
    }
    std::vector<AString> args;
    if (!BuildLaunchArguments(error, cmdDef, mode, extraArgs, args))
        return false;

    const AString context = cmdDef.GetIsInOPV() ? "opv" : "addin";
    // The temp directory comes from the host when the bridge owns the runtime, otherwise from the
    // registry.
    const AString tempDir =
        m_hostAccess.bridgeOwnsRuntime ? m_hostAccess.GetProperty(context, "TEMP_DIR") : RegistryAccessCx::GetTempDir();
    KES_ASSERT(tempDir.size() > 0);
    // The name is reserved by an empty file of mode 0600 that the desktop
    // fills, so no other process can place a file of its own there.
    AString paramsName;
    if (!KstrGetTempFileName(paramsName, tempDir, "", "")) {
        // errno is taken at once, before the calls that build the message can change it.
        const int cause = errno;
        AString systemText;
        GetErrorStringErrorNum(systemText, cause);
        error.Format("Cannot create the connection parameter file in %s: %s",
                     tempDir.empty() ? RegistryAccessCx::GetTempDir().c_str() : tempDir.c_str(), systemText.c_str());
        return false;
    }
    const LongFileName paramsFile(paramsName);
    // Index 2 is the placeholder that BuildLaunchArguments reserved.
    args[2] = EncloseWithQuotes(paramsName);

    LongFileName autoSave;
    GetAutoSaveFilePath(autoSave);
    // Records whether an autosave existed before this desktop started, so cleanup after a kill
    // leaves that earlier autosave in place.
    m_autoSaveBeforeLaunch = LFN_Exists(autoSave);
    int processHandle = INVALID_HANDLE;
    if (!DoLaunchDesktop(error, cmdDef.GetQBSystemLocInfo().GetDesktopProductExeFullPath(), processHandle,
                         args.data(), static_cast<int>(args.size()))) {
        // Nothing started: the lock and autosave files, if any, are another
        // desktop's.
        KstrCloseHandle(processHandle);
        // Only the parameters file created here is removed; the lock and autosave files are not
        // touched.
        LFN_DeleteFile(paramsFile);
        error = "Failed to launch desktop";
        return false;
    }
    // A handle from an earlier launch is closed and replaced, so only the newest launched process
    // is tracked.
    if (m_launchedProcessHandle != INVALID_HANDLE)
        KstrCloseHandle(m_launchedProcessHandle);
    m_launchedProcessHandle = processHandle;

    AString scratch;
    // The wait's result and text are dropped: the content check below covers a timeout and an
    // early exit alike.
    WaitForFileCreation(scratch, m_waits.parametersFileSeconds, processHandle, paramsFile);
    const AString logFile = GetLogFile(cmdDef.GetQBSystemLocInfo().GetDesktopProjectFullPath());
    if (!HasContent(paramsFile)) {
        LFN_DeleteFile(paramsFile);
        return FailLaunch(error, processHandle,
                          AString::Formatted("Cannot find connection parameter file. Check log file: %s",
                                             logFile.c_str()));
    }
    CQBToDesktopConnectionParameters params;
    bool read = false;
    // Up to five reads; each failed one is followed by a one-second sleep, so a file that never
    // parses costs about five seconds before the kill.
    for (int attempt = 0; attempt < kReadAttempts && !read; ++attempt) {
        read = ReadDesktopConnectionParametersFromFile(params, paramsFile);
        if (!read)
            SleepMilliseconds(1000);
    }
    // The parameters file is deleted whether or not it was read, so it never stays in the temp
    // directory.
    LFN_DeleteFile(paramsFile);
    if (!read)
        return FailLaunch(error, processHandle,
                          AString::Formatted("Unable to read desktop connection parameters from file. Desktop "
                                             "killed. Check log file: %s",
                                             logFile.c_str()));
    // Cached, so GetConnParams uses these parameters instead of reading the lock file.
    m_connectionParams = params;
    m_connectionParamsCached = true;
    return true;
}

bool CDesktopConnectionHelper::KillDesktop(AString& error, int processHandle)
{
    const int pid = KstrGetProcessId(processHandle);
    // A handle that gives no process id fails without killing anything or touching any files.
    if (pid <= 0) {
        error = kProcessUndefined;
        return false;
    }
    KstrTerminateProcessTree(processHandle);
    // A process still there after 10 seconds is only logged; cleanup goes ahead either way.
    if (KstrWaitForSingleObject(processHandle, kKilledGoneMilliseconds) != 0)
        VadUvazo(kModule, 1, "Desktop process %d is still there after the kill.\n", pid);
    // Returns true once the kill was issued, even when lock removal has put text into error.
    RemoveFilesOfEndedDesktop(error, pid);
    return true;
}

void CDesktopConnectionHelper::RemoveFilesOfEndedDesktop(AString& error, int pid)
{
    // Read after the end, when the desktop can no longer write: only files
    // of this desktop are deleted, never those of another one that holds the
    // project now.
    LongFileName lock;
    GetLockFilePath(lock);
    // For example, if the lock names 1234 and 1234 was killed, the lock and the autosave are both
    // removed; if 1234 was launched here with no earlier autosave but the lock names 5678, only
    // the autosave goes.
    const bool ownsLock = ProcessIDInFile(lock) == pid;
    const bool launchedHere =
        m_launchedProcessHandle != INVALID_HANDLE && KstrGetProcessId(m_launchedProcessHandle) == pid;
    if (ownsLock)
        RemoveLockFile(error);
    if (ownsLock || (launchedHere && !m_autoSaveBeforeLaunch))
        RemoveAutoSaveFile();
    // From here on the helper has no connected desktop, and ConnectToStub refuses new connections.
    m_desktopProcessID = -1;
    m_desktopExited = true;
}

bool CDesktopConnectionHelper::KillDesktop(AString& error)
{
    if (m_desktopProcessID == -1) {
        // A desktop started here that never became reachable is still ours.
        if (m_launchedProcessHandle != INVALID_HANDLE)
            return KillDesktop(error, m_launchedProcessHandle);
        error = kProcessUndefined;
        return false;
    }
    // The handle is looked up from the stored pid and closed again here; the launched handle is
    // left alone.
    const int handle = KstrGetProcess(m_desktopProcessID);
    const bool killed = KillDesktop(error, handle);
    KstrCloseHandle(handle);
    return killed;
}

int CDesktopConnectionHelper::GetDesktopHandle() const
{
    // The handle is looked up from the pid on each call; INVALID_HANDLE is returned while no
    // desktop has been connected.
    return m_desktopProcessID == -1 ? INVALID_HANDLE : KstrGetProcess(m_desktopProcessID);
}

int CDesktopConnectionHelper::GetLaunchedProcessID() const
{
    return m_launchedProcessHandle == INVALID_HANDLE ? -1 : KstrGetProcessId(m_launchedProcessHandle);
}

bool CDesktopConnectionHelper::ReadDesktopConnectionParametersFromFile(CQBToDesktopConnectionParameters& params,
                                                                       const LongFileName& file)
{
    io::CToken_istream in(file.FilePath(), 1);
    io::CBlock block;
    bool found = false;
    // Blocks are read until the first one named as the parameters item; a file that cannot be
    // opened ends the loop with found false.
    while (!found && in.is_open() && in.ReadBlock(block))
        found = block.Name() == params.GetItemName();
    if (!found) {
        KES_ASSERT_IMPL("0");
        VadUvazo(kModule, 1,
                 "ReadDesktopConnectionParametersFromFile error. Connection parameters block is not found in the "
                 "file. \n");
        return false;
    }
    // Finding the block is not enough: a block that fails to parse also returns false.
    if (params.Read(block) != io::kNoError) {
        VadUvazo(kModule, 1, "ReadDesktopConnectionParametersFromFile error. Fail to read connection parameters.\n");
        return false;
    }
    return true;
}

bool CDesktopConnectionHelper::ReadDesktopConnectionParametersFromLockFile(CQBToDesktopConnectionParameters& params)
{
    LongFileName lock;
    GetLockFilePath(lock);
    return ReadDesktopConnectionParametersFromFile(params, lock);
}

bool CDesktopConnectionHelper::GetConnParams(AString& error, CQBToDesktopConnectionParameters& params)
{
    // Parameters cached by a launch take precedence over the lock file.
    if (m_connectionParamsCached) {
        params = m_connectionParams;
        return true;
    }
    if (!IsLockFilePresent()) {
        error = "Cannot find lock file to get connection parameters.";
        return false;
    }
    // Parameters read from the lock are not cached, so each connection reads the file again.
    if (!ReadDesktopConnectionParametersFromLockFile(params)) {
        error = "Unable to read desktop connection parameters from lock.";
        return false;
    }
    return true;
}

bool CDesktopConnectionHelper::ParamsForConnection(AString& error, CQBToDesktopConnectionParameters& params)
{
    // After a kill the lock file is not consulted at all.
    if (m_desktopExited) {
        error = kDesktopExited;
        return false;
    }
    return GetConnParams(error, params);
}

IKestroCOMUnknown* CDesktopConnectionHelper::ConnectToDesktopObject(AString& error)
{
    CQBToDesktopConnectionParameters params;
    return ParamsForConnection(error, params) ? ConnectToDesktopObject(error, params) : nullptr;
}

IKestroCOMUnknown* CDesktopConnectionHelper::ConnectToDesktopObject(AString& error,
                                                                    const CQBToDesktopConnectionParameters& params)
{
    io::CBlock stub;
    params.GetDesktopStubBlock(stub);
    return ConnectToStub(error, StubKind::kDesktop, params, stub);
}

IKestroCOMUnknown* CDesktopConnectionHelper::ConnectToDesktopBgObject(AString& error)
{
    CQBToDesktopConnectionParameters params;
    if (!ParamsForConnection(error, params))
        return nullptr;
    io::CBlock stub;
    params.GetDesktopBackgroundObjStubBlock(stub);
    return ConnectToStub(error, StubKind::kBackground, params, stub);
}

IKestroCOMUnknown* CDesktopConnectionHelper::ConnectToGeometryObject(AString& error, const io::CBlock& stubBlock)
{
    // Only the process id is taken from the parameters.
    CQBToDesktopConnectionParameters params;
    return ParamsForConnection(error, params) ? ConnectToStub(error, StubKind::kGeometry, params, stubBlock) : nullptr;
}

IDesktopInterfaceForQB* CDesktopConnectionHelper::ConnectToDesktopInterface(AString& error)
{
    // A null object from the connect step passes through AsInterface with its error text intact.
    return AsInterface<IDesktopInterfaceForQB>(error, ConnectToDesktopObject(error), "idesktop",
                                               kDesktopUnmarshallFailure);
}

IDesktopInterfaceForQB* CDesktopConnectionHelper::ConnectToDesktopInterface(
    AString& error, const CQBToDesktopConnectionParameters& params)
{
    return AsInterface<IDesktopInterfaceForQB>(error, ConnectToDesktopObject(error, params), "idesktop",
                                               kDesktopUnmarshallFailure);
}

IDesktopBackgroundObj* CDesktopConnectionHelper::ConnectToDesktopBgObj(AString& error)
{
    return AsInterface<IDesktopBackgroundObj>(error, ConnectToDesktopBgObject(error), "idesktopBackgroundObj",
                                              kDesktopUnmarshallFailure);
}

IGeometryInterfaceForCADPlugIn* CDesktopConnectionHelper::ConnectToGeometryInterface(AString& error,
                                                                                     const io::CBlock& stubBlock)
{
    return AsInterface<IGeometryInterfaceForCADPlugIn>(error, ConnectToGeometryObject(error, stubBlock),
                                                       "iGeometryInterface", kGeometryUnmarshallFailure);
}

IKestroCOMUnknown* CDesktopConnectionHelper::ConnectToStub(AString& error, StubKind kind,
                                                           const CQBToDesktopConnectionParameters& params,
                                                           const io::CBlock& stubBlock)
{
    // Checked again here because the overload that takes parameters skips ParamsForConnection.
    if (m_desktopExited) {
        error = kDesktopExited;
        return nullptr;
    }
    // Only selects the caller name used in the log lines below.
    const char* caller = kind == StubKind::kDesktop      ? "ConnectToDesktop"
                         : kind == StubKind::kBackground ? "ConnectToDesktopBgObj"
                                                         : "ConnectToGeometryInterface";
    VadUvazo(kModule, 1, "%s calls KestroCOM::KestroCOM::UnMarshallBlockToInterface. StubBlock: %s\n", caller,
             stubBlock.Pack().c_str());
    IKestroCOMUnknown* object = nullptr;
    // A failed call and a null result are treated alike; only the desktop and geometry kinds log
    // the failure.
    if (KestroCOM::UnMarshallBlockToInterface(&object, stubBlock) != 0 || !object) {
        if (kind == StubKind::kGeometry) {
            error = kGeometryUnmarshallFailure;
            VadUvazo(kModule, 1, "ConnectToGeometryInterface calls KestroCOM::KestroCOM::UnMarshallBlockToInterface failed.\n");
        } else {
            error = kDesktopUnmarshallFailure;
            if (kind == StubKind::kDesktop)
                VadUvazo(kModule, 1, "ConnectToDesktop calls KestroCOM::KestroCOM::UnMarshallBlockToInterface failed.\n");
        }
        return nullptr;
    }
    // The pid is set before the check and cleared again when the check fails, so a rejected
    // process never stays recorded.
    m_desktopProcessID = params.GetDesktopProcessID();
    // A lock file anyone could have written names the process: it must be
    // this user's and really answer at the other end of the connection
    // before any call (or authentication text) goes there.
    if (!IsDesktopAtFarEnd(object, m_desktopProcessID)) {
        VadUvazo(kModule, 1, "%s: process %d is not this user's desktop at the far end of the connection.\n", caller,
                 m_desktopProcessID);
        m_desktopProcessID = -1;
        KestroCOM::ReleaseInstance(object);
        error = kInvalidDesktopHandle;
        return nullptr;
    }
    return object;
}

bool CDesktopConnectionHelper::IsDesktopAtFarEnd(IKestroCOMUnknown* object, int pid)
{
    KestroCOMProxyBase* proxy = nullptr;
    // Fails for a non-positive pid or for an object that is not a proxy with a communicator id.
    if (pid <= 0 || !object->GetInterfaceForEdit(&proxy))
        return false;
    struct stat info {};
    const AString processDir = AString::Formatted("/proc/%d", pid);
    // The /proc entry of the pid must exist and be owned by the effective user before the peer
    // check runs.
    if (stat(processDir.c_str(), &info) != 0 || info.st_uid != geteuid())
        return false;
    // The desktop accepts the connection on a thread of its own, so its end
    // may not be in its descriptor table yet.
    for (int waited = 0;; waited += kPollMilliseconds) {
        const int check =
            KestroCOM::CheckConnectionPeerProcess(proxy->GetCommunicatorID(), pid, static_cast<int>(geteuid()));
        // Any answer other than "not known" ends the wait, and only kPeerIsProcess passes; still
        // "not known" after 5000 ms gives false.
        if (check != KestroCOM::kPeerNotKnown || waited >= kPeerAcceptMilliseconds)
            return check == KestroCOM::kPeerIsProcess;
        SleepMilliseconds(kPollMilliseconds);
    }
}
