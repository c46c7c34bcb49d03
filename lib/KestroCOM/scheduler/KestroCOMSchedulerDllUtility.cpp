/*
 * Picks one scheduler proxy library at startup and forwards the scheduler queries to its C entry
 * points. The constructor runs once through Instance. It lists the candidate libraries from the
 * executable's and the installation's "schedulers" folders and loads each in turn. It keeps the
 * first library whose IsProductLaunchedInYourEnvironment entry returns true, together with the
 * prefix taken from that library's file name. Every later call looks up its entry through Proc,
 * trying the prefixed name first; many of them log, assert and return a default when no library
 * was kept or the entry is missing. Text results use a two-call protocol: length first, then the
 * text.
 */
#include "KestroCOMSchedulerDllUtility.h"

#include <map>
#include <memory>

#include "cxcore/Application.h"
#include "cxcore/Assert.h"
#include "cxcore/Files.h"
#include "cxcore/Log.h"
#include "cxcore/OS.h"
#include "IKestroCOMConfigurationManager.h"
#include "KestroCOMGlobals.h"
#include "KestroCOMSchedulerUtility.h"
#include "KestroProcessLauncher.h"
#include "SchedulerEnvironmentEntries.h"

// Created by the first Instance call and not deleted anywhere in this file, so the chosen library
// stays loaded for the rest of the process.
KestroCOMSchedulerDllUtility* KestroCOMSchedulerDllUtility::s_instance = nullptr;

namespace {
// Host memory that no scheduler library could tell.
constexpr int kUnknownMemory = -1;
const char* const kNotInEnvironmentAssert = "Do not call this function if not in scheduler environment!";

// Turns a symbol address from KstrGetProc into a typed entry-point pointer; a null address stays
// null, and every caller tests for that before calling.
template <class Fn>
Fn As(void* proc)
{
    return reinterpret_cast<Fn>(proc);
}
}  // namespace

// The first call does all the loading and probing of candidate libraries; later calls return the
// same object.
KestroCOMSchedulerDllUtility* KestroCOMSchedulerDllUtility::Instance()
{
    if (!s_instance)
        s_instance = new KestroCOMSchedulerDllUtility();
    return s_instance;
}

void KestroCOMSchedulerDllUtility::GetSchedulerFilenames(AString const& exeDir, AString const& installDir,
                                                         std::vector<AString>& paths)
{
    std::map<AString, AString> byName;  // file name -> path; std::string's order is byte order
    const std::pair<AString, const char*> dirs[] = {{exeDir, "executable"}, {installDir, "installation"}};
    for (auto const& [dir, which] : dirs) {
        // An unknown directory would make the folder "/schedulers": code is
        // loaded only from the application's own folders.
        if (dir.empty()) {
            VadUvazo(1, "*Warning: KestroCOMSchedulerDllUtility, %s directory unknown: no scheduler libraries "
                        "searched there.\n",
                     which);
            continue;
        }
        const AString subdir = AString::Formatted("%s/%s", dir.c_str(), KestroCOMSchedulerUtility::kSchedulerLibSubdir);
        std::vector<AString> names;
        // The names found are bare file names matching "*_scheduler.so"; each one is joined back
        // onto its own folder below.
        CFileUtilities::SimpleFindWithWildCard(subdir + AString::Formatted("/*_scheduler.%s", "so"), names);
        // emplace keeps the first entry for a name. With a_scheduler.so in both folders and
        // b_scheduler.so only under the installation, the result is
        // <exe>/schedulers/a_scheduler.so, then <install>/schedulers/b_scheduler.so.
        for (AString const& name : names)
            byName.emplace(name, subdir + "/" + name);  // an earlier directory's copy stays
    }
    // Paths are appended in file-name order, whatever folder they came from, and the vector is not
    // cleared first.
    for (auto const& entry : byName)
        paths.push_back(entry.second);
}

AString KestroCOMSchedulerDllUtility::PrefixFromFileName(AString const& fileName)
{
    // Without an underscore, find gives npos and substr keeps the whole name; with one, as in
    // "lsf_scheduler.so", the cut gives "lsf", which is upper-cased to "LSF".
    AString prefix = fileName.substr(0, fileName.find('_'));
    prefix.MakeUpper();
    if (prefix.StartsWith("LIB"))
        prefix = prefix.Mid(3);
    return prefix;
}

void* KestroCOMSchedulerDllUtility::GetSchedulerProcFromPrefix(void* library, AString const& prefix,
                                                               AString const& entry)
{
    // A null library or an empty entry name makes every lookup fail. This is how methods without
    // their own library check end up returning their failure value.
    if (!library || entry.empty())
        return nullptr;
    // For prefix PBS and entry GetThisJobID, "PBS_GetThisJobID" is tried before the plain
    // "GetThisJobID", so a library may export either form.
    if (void* proc = KstrGetProc(library, prefix + "_" + entry))
        return proc;
    return KstrGetProc(library, entry);
}

KestroCOMSchedulerDllUtility::KestroCOMSchedulerDllUtility()
{
    // A missing globals object, configuration manager or application leaves both directories
    // empty; GetSchedulerFilenames then searches neither folder and no library is chosen.
    IKestroCOMConfigurationManager* config = KestroCOM::GetKestroCOMGlobalsInitializer()->GetCOMConfigurationManager();
    IKestroApplication* app = config ? config->GetKestroApplication() : nullptr;
    const AString installDir = app ? app->GetInstallationDir() : AString();
    const AString exeDir = app ? app->GetExeDirectory() : AString();
    VadUvazo(1, "*Info: KestroCOMSchedulerDllUtility, installation directory = %s\n", installDir.c_str());
    VadUvazo(1, "*Info: KestroCOMSchedulerDllUtility, executable directory = %s\n", exeDir.c_str());

    std::vector<AString> paths;
    GetSchedulerFilenames(exeDir, installDir, paths);
    for (AString const& path : paths) {
        VadUvazo(1, "*Info: KestroCOMSchedulerDllUtility, scheduler library = %s\n", path.c_str());
        void* library = KstrLoadDll(path);
        if (!library) {
            VadUvazo(1, "*Error: KestroCOMSchedulerDllUtility, load failed\n");
            continue;
        }
        // The prefix comes from the file name alone (".../libpbs_scheduler.so" gives PBS) and is
        // stored with the library, so every later lookup uses the same decoration.
        const AString prefix = PrefixFromFileName(LongFileName(path).Name());
        auto inEnvironment = As<SchedIsProductLaunchedInYourEnvironmentFn>(
            GetSchedulerProcFromPrefix(library, prefix, "IsProductLaunchedInYourEnvironment"));
        if (!inEnvironment) {
            VadUvazo(1, "*Error: KestroCOMSchedulerDllUtility, entry point not found\n");
        } else {
            VadUvazo(1, "*Info: KestroCOMSchedulerDllUtility, entry point found\n");
            // The first library that claims the environment wins and the loop stops, so later
            // candidates are never loaded. The order from GetSchedulerFilenames therefore decides
            // between two libraries that both claim it.
            if (inEnvironment()) {
                VadUvazo(1, "*Info: KestroCOMSchedulerDllUtility, is in this scheduler environment\n");
                m_Library = library;
                m_Prefix = prefix;
                return;
            }
            VadUvazo(1, "*Info: KestroCOMSchedulerDllUtility, is not in this scheduler environment\n");
        }
        // Libraries that lack the probe entry, or that decline, are closed again, so only the
        // selected one stays loaded.
        KstrCloseDll(library);
    }
}

// assertToo is false only for the host memory query, whose -1 default is a normal answer; the log
// line is written either way.
void KestroCOMSchedulerDllUtility::ReportNotInEnvironment(const char* operation, bool assertToo) const
{
    VadUvazo(1, "*Error: KestroCOMSchedulerDllUtility %s error: not in scheduler environment.\n", operation);
    if (assertToo)
        KES_ASSERT_IMPL(kNotInEnvironmentAssert);
}

// A single entry signature serves both steps: called with a null buffer, it reports the needed
// size through the pointer; called again, it fills a buffer of that size. A false return from
// either call is logged and gives false, leaving text untouched, so values the callers preset
// survive a failure. errorLevel only picks "Error" or "Warning" in those two log lines; a missing
// entry always logs as an error.
bool KestroCOMSchedulerDllUtility::GetText(const char* entry, const char* what, AString& text, bool trim,
                                           bool errorLevel) const
{
    auto get = As<SchedGetTextFn>(Proc(entry));
    if (!get) {
        VadUvazo(1, "*Error: KestroCOMSchedulerDllUtility, %s entry point not found\n", entry);
        return false;
    }
    const char* level = errorLevel ? "Error" : "Warning";
    unsigned size = 0;
    if (!get(nullptr, &size)) {
        VadUvazo(1, "*%s: KestroCOMSchedulerDllUtility, failed to get %s length\n", level, what);
        return false;
    }
    // One byte more than asked for, zeroed: a library that fills the whole
    // buffer without a terminator cannot make us read past it.
    std::unique_ptr<char[]> buffer(new char[size + 1]());
    if (!get(buffer.get(), &size)) {
        VadUvazo(1, "*%s: KestroCOMSchedulerDllUtility, failed to get %s\n", level, what);
        return false;
    }
    // The text stops at the first zero byte: a reported size of 5 allocates 6 zeroed bytes, and a
    // reported size of 0 yields an empty string.
    text = AString(buffer.get());
    if (trim)
        text.Trim();
    return true;
}

bool KestroCOMSchedulerDllUtility::GetLoggedText(const char* operation, const char* entry, const char* what,
                                                 const char* logName, AString& text) const
{
    if (!m_Library) {
        ReportNotInEnvironment(operation);
        return false;
    }
    // The text is trimmed before it is logged and returned; on any failure, text keeps whatever
    // the caller put in it.
    const bool ok = GetText(entry, what, text, true);
    if (ok)
        VadUvazo(1, "*Info: KestroCOMSchedulerDllUtility, %s = \"%s\"\n", logName, text.c_str());
    return ok;
}

bool KestroCOMSchedulerDllUtility::GetSchedulerDisplayName(AString& name) const
{
    // Preset so that a caller ignoring the false return still gets "Unknown" when no library was
    // chosen or the query fails; GetThisJobID does the same.
    name = "Unknown";
    return GetLoggedText("GetSchedulerDisplayName", "GetSchedulerDisplayName", "scheduler display name",
                         "scheduler name", name);
}

bool KestroCOMSchedulerDllUtility::GetThisJobID(AString& id) const
{
    id = "Unknown";
    return GetLoggedText("GetThisJobID", "GetThisJobID", "job id", "job id", id);
}

bool KestroCOMSchedulerDllUtility::GetUseTQVForEngineLaunch() const
{
    if (!m_Library) {
        ReportNotInEnvironment("GetUseTQVForEngineLaunch");
        return false;
    }
    // This entry is optional: its absence is logged as info and means false, whereas a missing
    // text entry is logged as an error.
    auto get = As<SchedGetFlagFn>(Proc("GetUseTQVForEngineLaunch"));
    if (!get) {
        VadUvazo(1, "*Info: KestroCOMSchedulerDllUtility, UseTQVForEngineLaunch() entry point not found, returning false\n");
        return false;
    }
    const bool use = get();
    VadUvazo(1, "*Info: KestroCOMSchedulerDllUtility, UseTQVForEngineLaunch() returns %s\n", use ? "true" : "false");
    return use;
}

bool KestroCOMSchedulerDllUtility::GetTemporaryDirectory(AString& dir) const
{
    // The library's entry is named GetTempDirectory, not after this method. dir is not preset, so
    // a failure leaves the caller's value in place.
    return GetLoggedText("GetTemporaryDirectory", "GetTempDirectory", "temporary directory", "temporary directory",
                         dir);
}

bool KestroCOMSchedulerDllUtility::GetMessageStringForSigTerm(AString& text) const
{
    if (!m_Library) {
        ReportNotInEnvironment("GetMessageStringForSigTerm");
        return false;
    }
    // The message is neither trimmed nor logged, so any whitespace the library puts around it is
    // passed on as is.
    return GetText("GetMessageStringToRegisterForSigTerm", "message string for SIGTERM", text, false);
}

int KestroCOMSchedulerDllUtility::GetHostMemoryInMB(AString const& host) const
{
    if (!m_Library) {
        // No assertion here, because -1 (unknown) is an ordinary answer for callers.
        ReportNotInEnvironment("GetHostMemoryInMB", false);
        return kUnknownMemory;
    }
    auto get = As<SchedGetHostMemoryInMBFn>(Proc("GetHostMemoryInMB"));
    if (!get) {
        VadUvazo(1, "*Info: KestroCOMSchedulerDllUtility, GetHostMemoryInMB() entry point not found, returning -1\n");
        return kUnknownMemory;
    }
    // Whatever the library returns is passed through unchecked.
    const int mb = get(host.c_str());
    VadUvazo(1, "*Info: KestroCOMSchedulerDllUtility, GetHostMemoryInMB() returns %d\n", mb);
    return mb;
}

bool KestroCOMSchedulerDllUtility::GetMachineListAvailableForDistribution(std::vector<AString>& hosts) const
{
    if (!m_Library) {
        ReportNotInEnvironment("GetMachineListAvailableForDistribution");
        return false;
    }
    AString text;
    // Fetched with errorLevel set, so length and text failures log as errors.
    if (!GetText("GetMachineListAvailableForDistribution", "machine list", text, true, true))
        return false;
    VadUvazo(1, "*Info: KestroCOMSchedulerDllUtility, machine list = \"%s\"\n", text.c_str());
    // The text is split on any run of space, tab, newline, carriage return or vertical tab, so "n1
    // n2\nn3" gives three hosts.
    text.TokenizeString(" \t\n\r\v", hosts);
    return true;
}

int KestroCOMSchedulerDllUtility::LaunchProcess(AString const& host, AString const& executable,
                                                AString const& frameworkArgument, AString const& userArgument)
{
    if (!m_Library) {
        ReportNotInEnvironment("LaunchProcess");
        return 1;
    }
    // Exact comparison: "LOCALHOST" is the scheduler's to interpret.
    if (host.empty() || host == KestroCOM::kLocalHostName) {
        // The local branch still needs a chosen library, because the check above runs first. The
        // process id is discarded and the launcher's own result is returned unmapped, while the
        // library branch maps any nonzero result to 1.
        int pid = -1;
        return KestroProcessLauncher::LaunchLocalProcess(pid, executable, frameworkArgument, userArgument);
    }
    auto launch = As<SchedLaunchProcessFn>(Proc("LaunchProcess"));
    if (!launch) {
        VadUvazo(1, "*Error: KestroCOMSchedulerDllUtility, launch process entry point not found\n");
        return 1;
    }
    VadUvazo(1, "*Info: KestroCOMSchedulerDllUtility, launch process entry point found\n");
    VadUvazo(1, "*Info: KestroCOMSchedulerDllUtility, host name = \"%s\"\n", host.c_str());
    VadUvazo(1, "*Info: KestroCOMSchedulerDllUtility, command path name = \"%s\"\n", executable.c_str());
    VadUvazo(1, "*Info: KestroCOMSchedulerDllUtility, framework arg = \"%s\"\n", frameworkArgument.c_str());
    VadUvazo(1, "*Info: KestroCOMSchedulerDllUtility, user arg = \"%s\"\n", userArgument.c_str());
    if (launch(host.c_str(), executable.c_str(), frameworkArgument.c_str(), userArgument.c_str()) != 0) {
        VadUvazo(1, "*Error: KestroCOMSchedulerDllUtility, launch process failed\n");
        return 1;
    }
    VadUvazo(1, "*Info: KestroCOMSchedulerDllUtility, launch process succeeded\n");
    return 0;
}

int KestroCOMSchedulerDllUtility::LaunchProcessOnHosts(AString const& host, AString const& executable,
                                                       AString const& frameworkArgument, AString const& userArgument,
                                                       std::vector<AString> const& hosts)
{
    // An empty list falls back to LaunchProcess before the library check here; LaunchProcess makes
    // that check itself.
    if (hosts.empty())
        return LaunchProcess(host, executable, frameworkArgument, userArgument);
    if (!m_Library) {
        ReportNotInEnvironment("LaunchProcessOnHosts");
        return 1;
    }
    auto launch = As<SchedLaunchProcessOnHostsFn>(Proc("LaunchProcessOnHosts"));
    if (!launch) {
        VadUvazo(1, "*Info: KestroCOMSchedulerDllUtility, launch process on hosts entry point not found; calling launch process instead\n");
        // Without this entry, the hosts list is dropped and only host is used.
        return LaunchProcess(host, executable, frameworkArgument, userArgument);
    }
    // The library receives a null-terminated array of pointers into the strings of hosts, which
    // stay valid for the call. For example, {"n1","n2"} becomes {"n1","n2",null} and is logged as
    // "n1, n2".
    std::vector<const char*> array;
    AString joined;
    for (AString const& h : hosts) {
        array.push_back(h.c_str());
        joined += (joined.empty() ? "" : ", ") + h;
    }
    array.push_back(nullptr);
    VadUvazo(1, "*Info: KestroCOMSchedulerDllUtility, hosts = %s\n", joined.c_str());
    return launch(host.c_str(), executable.c_str(), frameworkArgument.c_str(), userArgument.c_str(), array.data()) == 0
               ? 0
               : 1;
}

int KestroCOMSchedulerDllUtility::RelaunchSelf() const
{
    // There is no library check: with no library, Proc returns null and the call quietly gives 1.
    // Otherwise the library's own result is passed through.
    auto relaunch = As<SchedRelaunchSelfFn>(Proc("RelaunchSelf"));
    if (!relaunch)
        return 1;
    const int r = relaunch();
    VadUvazo(1, "*Info: KestroCOMSchedulerDllUtility, RelaunchSelf() returns %d\n", r);
    return r;
}

void KestroCOMSchedulerDllUtility::PrepareForShutDown()
{
    // Shutdown outside a scheduler is normal, so this logs at info level and never asserts; a
    // missing entry is likewise not treated as an error.
    if (!m_Library) {
        VadUvazo(1, "*Info: KestroCOMSchedulerDllUtility PrepareForShutDown ignored: not in scheduler environment.\n");
        return;
    }
    auto prepare = As<SchedPrepareForShutDownFn>(Proc("PrepareForShutDown"));
    if (!prepare) {
        VadUvazo(1, "*Info: KestroCOMSchedulerDllUtility, PrepareForShutDown() entry point not found, no action taken\n");
        return;
    }
    prepare();
}

bool KestroCOMSchedulerDllUtility::GetSendEnvVarsToRemoteProc(AString const& host) const
{
    if (!m_Library) {
        ReportNotInEnvironment("GetSendEnvVarsToRemoteProc");
        return false;
    }
    auto get = As<SchedGetSendEnvVarsToRemoteProcFn>(Proc("GetSendEnvVarsToRemoteProc"));
    if (!get) {
        VadUvazo(1, "*Info: KestroCOMSchedulerDllUtility, GetSendEnvVarsToRemoteProc() entry point not found, returning false\n");
        return false;
    }
    const bool send = get(host.c_str());
    VadUvazo(1, "*Info: KestroCOMSchedulerDllUtility, GetSendEnvVarsToRemoteProc(%s) returns %s\n", host.c_str(),
             send ? "true" : "false");
    return send;
}

int KestroCOMSchedulerDllUtility::ExecProxyFunc(AString& error, AString& output, int function,
                                                std::vector<AString> const& arguments) const
{
    // As in RelaunchSelf, the call gives 1 without a library or entry and leaves error and output
    // untouched.
    auto exec = As<SchedExecProxyFuncFn>(Proc("ExecProxyFunc"));
    if (!exec)
        return 1;
    VadUvazo(4, "*Info: KestroCOMSchedulerDllUtility, ExecProxyFunc() entry point found\n");
    CmdLineStruct cmd;
    // Each argument is serialized as byte text into the command-line record. The submission user
    // record and the trailing text stay default. The library's std::string outputs are copied back
    // into the AStrings after the call.
    for (AString const& a : arguments)
        cmd.args.push_back(a.Serialize(i18n::kByteText));
    const SubmissionUserStruct user;
    std::string err, out;
    const int r = exec(err, out, function, cmd, user, std::string());
    VadUvazo(4, "*Info: KestroCOMSchedulerDllUtility, ExecProxyFunc() called\n");
    error = AString(err.c_str());
    output = AString(out.c_str());
    return r;
}
