/*
 * Answers scheduler-adapter calls for a local queue with no cluster behind it. Configuration
 * operations go through Refuse and return kNotSupported, while info and attribute queries return
 * fixed values or empty records. Job state is worked out from which marker files exist. Submit and
 * preview both pass CheckSpecifier and then read the command line and options: preview renders the
 * shell-quoted command and its environment, and submit checks variable names and hands the
 * arguments, environment additions and user block to LaunchChildProcess, which picks the account
 * and starts a batch process. ExecProxyFunc function 10 copies logging settings from a request
 * text into this process's environment, and for a root process path settings are confined to
 * m_LogDirectory.
 */
#include "TqvSchedulerAdapter.h"

#include <limits.h>
#include <pwd.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstring>
#include <map>

#include "cxcore/Application.h"
#include "cxcore/Log.h"
#include "cxcore/LogReset.h"
#include "cxcore/OS.h"
#include "Encryption.h"
#include "GenericJobRecords.h"
#include "JobSubmissionUser.h"
#include "KestroCOMBatchProcess.h"
#include "KestroCOMPeerCredentials.h"
#include "SchedulerRecordRead.h"
#include "SchedulerResourceSpecifier.h"

using namespace GenericScheduler;
using kcsched::ReadRecord;

namespace {

// Passed as the argument of CreateErrorMsg, so messages name the public operation; each AsUser
// variant reports the name of its base operation.
const AString kInitializeScheduler = "InitializeScheduler";
const AString kInitializeSchedulerLibrary = "InitializeSchedulerLibrary";
const AString kCheckEnvironment = "CheckEnvironment";
const AString kAbortJob = "AbortJob";
const AString kGetComputeResourceAttributes = "GetComputeResourceAttributes";
const AString kSubmitJobEx = "SubmitJobEx";
const AString kPreviewJobEx = "PreviewJobEx";
const AString kGetFilteredNodeList = "GetFilteredNodeList";
const AString kSetHeadNode = "SetHeadNode";
const AString kExecProxyFunc = "ExecProxyFunc";
const AString kGetProxySpecs = "GetProxySpecs";

void LogStart(const char* op) { VadUvazo(4, "Info: TqvSchedulerAdapter: %s starting.\n", op); }
void LogDone(const char* op) { VadUvazo(4, "Info: TqvSchedulerAdapter: %s done.\n", op); }

// The logging switches of ExecProxyFunc 10 by request key, in key order.
struct LogKey {
    // The environment variable that ExecProxyFunc sets from the request value of this key.
    const char* variable;
    bool isPath;  // names the file the log goes to
};
// Built once on the first call as a function-local static. It is iterated in key order, so
// LogLevel is applied before LogPrefix; only the three LogPrefix keys are paths.
const std::map<AString, LogKey>& LogKeys()
{
    static const std::map<AString, LogKey> keys = {
        {"LogHost", {"VUZURO_DEZED_EVO_HOSTNAME", false}},
        {"LogLevel", {"KESTRO_DEBUG_MODE", false}},
        {"LogPrefix", {"VUZURO_DEZED_EVO", true}},
        {"LogPrefixLinux", {"VUZURO_DEZED_EVO_LINUX", true}},
        {"LogPrefixWindows", {"VUZURO_DEZED_EVO_WINDOWS", true}},
        {"LogSeparate", {"VUZURO_DEZED_EVO_SEPARATE", false}},
        {"LogThread", {"VUZURO_DEZED_EVO_THREAD_ID", false}},
        {"LogTime", {"VUZURO_DEZED_EVO_TIMESTAMP", false}},
    };
    return keys;
}

// The value after the first `"key":"` of `request`; false when absent.
bool FindRequestValue(AString const& request, AString const& key, AString& value)
{
    // For key "LogHost" the marker is "LogHost":" with the quote directly after the colon. A space
    // after the colon, or a value that is not quoted, is not matched. Only the first occurrence in
    // the whole request is used.
    const AString marker = "\"" + key + "\":\"";
    size_t i = request.find(marker);
    if (i == std::string::npos)
        return false;
    value.clear();
    // Copies up to the next unescaped quote or to the end of the request; a value with no closing
    // quote still returns true with the rest of the text.
    for (i += marker.size(); i < request.size(); ++i) {
        char c = request[i];
        if (c == '"')
            break;
        if (c == '\\' && i + 1 < request.size()) {
            c = request[++i];
            switch (c) {
            case 'b': c = '\b'; break;
            case 'n': c = '\n'; break;
            case 'r': c = '\r'; break;
            case 't': c = '\t'; break;
            default: break;
            }
        }
        value.push_back(c);
    }
    return true;
}

// '#' starts a comment, braces expand in bash; the command's own name with
// a '=' would be read as an assignment.
bool NeedsQuotes(AString const& arg, bool first)
{
    // An argument containing any of these characters is single-quoted: "a b" and "$HOME" are
    // quoted, "file.txt" is not. '=' matters only in the first argument, so "x=1" is quoted as the
    // command but left bare later on.
    static const char* const kSpecial = " \t\n\v\f\r|&;()<>\\'\"$`!~*?[]+@#{}";
    return arg.find_first_of(kSpecial) != std::string::npos || (first && arg.find('=') != std::string::npos);
}

// The name of the account with `uid`, empty when there is none.
AString UserNameOf(uid_t uid)
{
    // getpwuid_r needs caller storage for the entry's strings. An entry that needs more than these
    // 16384 bytes makes the call fail, and an empty name is returned, just as for an unknown uid.
    std::vector<char> buffer(16384);
    struct passwd entry;
    struct passwd* found = nullptr;
    if (getpwuid_r(uid, &entry, buffer.data(), buffer.size(), &found) != 0 || !found)
        return AString();
    // Copied into an AString before the buffer goes out of scope.
    return found->pw_name;
}

// `text` from a peer as it may go into one log line: control characters
// shown as escapes, so that no text of a peer's choosing starts a line.
AString ForLog(AString const& text)
{
    // For example "a\nb" becomes a, backslash, n, b, and the byte 0x1b becomes "\x1b". Bytes 0x80
    // and above pass through unchanged.
    AString out;
    for (unsigned char c : text) {
        if (c == '\n')
            out += "\\n";
        else if (c == '\r')
            out += "\\r";
        else if (c == '\t')
            out += "\\t";
        else if (c < 0x20 || c == 0x7f)
            out += AString::Formatted("\\x%02x", c);
        else
            out.push_back(char(c));
    }
    return out;
}

// realpath resolves links, "." and ".." into an absolute path. The result is empty when the path
// does not exist or cannot be resolved, and the caller treats that as refusal.
AString Resolved(AString const& path)
{
    char buffer[PATH_MAX];
    return realpath(path.c_str(), buffer) ? AString(buffer) : AString();
}

}  // namespace

TqvSchedulerAdapter* TqvSchedulerAdapter::Instance()
{
    // Created with new and never deleted, so the pointer stays valid for every later call. The
    // check and the creation take no lock.
    static TqvSchedulerAdapter* s_instance = nullptr;  // lives until the process ends
    if (!s_instance) {
        // The variable is read only once, so later changes have no effect. When it is unset the
        // directory is empty, and a root process then gets every log path refused.
        const char* dir = std::getenv("KESTROCOM_TQV_LOG_DIR");
        s_instance = new TqvSchedulerAdapter(dir ? dir : "");
    }
    return s_instance;
}

TqvSchedulerAdapter::TqvSchedulerAdapter(AString logDirectory) : m_LogDirectory(std::move(logDirectory)) {}

// Turns a Result code into the text stored in err. `argument` is the operation name, except for
// kTooFewArguments, where it is the joined command line, and kStartFailed, where it is the reason.
// Codes outside the enum give "Unknown error".
AString TqvSchedulerAdapter::CreateErrorMsg(int code, AString const& argument) const
{
    switch (code) {
    case kOk:
        return "No error";
    case kNotSupported:
        return AString::Formatted("Function '%s' is not supported for Kestro TQV.", argument.c_str());
    case kBadInput:
        return AString::Formatted("Invalid input argument in function '%s' in Kestro TQV", argument.c_str());
    case kBadOutput:
        return AString::Formatted("Invalid output argument in function '%s' in Kestro TQV", argument.c_str());
    case kTooFewArguments:
        return AString::Formatted("Not enough arguments in command line: %s", argument.c_str());
    case kStartFailed:
        return AString::Formatted("Error starting child process: %s", argument.c_str());
    default:
        return "Unknown error";
    }
}

// Shared body of every unsupported operation. `operation` is the name written to the log and
// `reported` the one that appears in err; the result is always -101.
int TqvSchedulerAdapter::Refuse(AString& err, const char* operation, const char* reported) const
{
    LogStart(operation);
    VadUvazo(2, "Info: TqvSchedulerAdapter: %s not supported for Kestro TQV.\n", operation);
    err = CreateErrorMsg(kNotSupported, reported);
    LogDone(operation);
    return kNotSupported;
}

int TqvSchedulerAdapter::InitializeScheduler(AString& err, AString const&, AString const&, bool)
{
    return Refuse(err, "InitializeScheduler", kInitializeScheduler.c_str());
}

int TqvSchedulerAdapter::InitializeSchedulerAsUser(AString& err, AString const&, io::CBlock const&, AString const&,
                                                   bool)
{
    return Refuse(err, "InitializeSchedulerAsUser", kInitializeScheduler.c_str());
}

int TqvSchedulerAdapter::InitializeSchedulerLibrary(AString& err, AString const&)
{
    return Refuse(err, "InitializeSchedulerLibrary", kInitializeSchedulerLibrary.c_str());
}

int TqvSchedulerAdapter::InitializeSchedulerLibraryAsUser(AString& err, AString const&, io::CBlock const&)
{
    return Refuse(err, "InitializeSchedulerLibraryAsUser", kInitializeSchedulerLibrary.c_str());
}

int TqvSchedulerAdapter::CheckEnvironment(AString& err) const
{
    return Refuse(err, "CheckEnvironment", kCheckEnvironment.c_str());
}

int TqvSchedulerAdapter::AbortJob(AString& err, AString const&, bool, io::CBlock const&)
{
    return Refuse(err, "AbortJob", kAbortJob.c_str());
}

int TqvSchedulerAdapter::GetFilteredNodeList(AString& err, io::CBlock&, io::CBlock const&)
{
    return Refuse(err, "GetFilteredNodeList", kGetFilteredNodeList.c_str());
}

int TqvSchedulerAdapter::SetHeadNode(AString& err, AString const&)
{
    return Refuse(err, "SetHeadNode", kSetHeadNode.c_str());
}

int TqvSchedulerAdapter::SetHeadNodeAsUser(AString& err, AString const&, io::CBlock const&)
{
    return Refuse(err, "SetHeadNodeAsUser", kSetHeadNode.c_str());
}

// Never fails, ignores the user block and leaves err untouched.
int TqvSchedulerAdapter::GetSchedulerInfo(AString&, AString& info1, AString& info2, AString& info3,
                                          io::CBlock const&) const
{
    LogStart("GetSchedulerInfo");
    info1 = "TQV";
    info2 = "Kestro TQV";
    info3 = "-";
    LogDone("GetSchedulerInfo");
    return kOk;
}

// Always reports no dependent-job support and leaves err untouched.
int TqvSchedulerAdapter::SupportsDependentJobs(AString&, bool& supports)
{
    supports = false;
    return kOk;
}

namespace {
// Writes an empty record of type Record into `out`.
template <class Record>
int WriteEmpty(TqvSchedulerAdapter const& self, AString& err, const char* operation, AString const& name,
               io::CBlock& out)
{
    LogStart(operation);
    int result = TqvSchedulerAdapter::kOk;
    // A default-constructed Record is written into `out`. Only a failed write becomes kBadOutput,
    // reported under `name`.
    if (Record().Write(out) != io::kNoError) {
        err = self.CreateErrorMsg(TqvSchedulerAdapter::kBadOutput, name);
        result = TqvSchedulerAdapter::kBadOutput;
    }
    LogDone(operation);
    return result;
}
}  // namespace

// Reports no attributes: an empty JobAttributeDefinitions record.
int TqvSchedulerAdapter::GetComputeResourceAttributes(AString& err, io::CBlock& out) const
{
    return WriteEmpty<JobAttributeDefinitions>(*this, err, "GetComputeResourceAttributes",
                                               kGetComputeResourceAttributes, out);
}

// Reports no proxy specs: an empty CSelectSchedulerProxySpecVec record.
int TqvSchedulerAdapter::GetProxySpecs(AString& err, io::CBlock& out) const
{
    return WriteEmpty<CSelectSchedulerProxySpecVec>(*this, err, "GetProxySpecs", kGetProxySpecs, out);
}

int TqvSchedulerAdapter::GetJobState(AString&, int& state, AString const& jobId, AString const& stateFileBase,
                                     io::CBlock const&)
{
    VADUVAZO_IF_ON(4, "Info: TqvSchedulerAdapter: GetJobState starting for job %s.\n", ForLog(jobId).c_str());
    // For the base "/w/job1" the files are "/w/job1.q", "/w/job1.lock" and "/w/job1.q.completed".
    const AString queued = stateFileBase + ".q";
    const AString running = stateFileBase + ".lock";
    const AString done = stateFileBase + ".q.completed";
    // The completed-file name is not logged here; the exists lambda later logs only whether it is
    // present.
    VADUVAZO_IF_ON(4, "Info: TqvSchedulerAdapter: GetJobState: q file name = \"%s\".\n", ForLog(queued).c_str());
    VADUVAZO_IF_ON(4, "Info: TqvSchedulerAdapter: GetJobState: lock file name = \"%s\".\n",
                   ForLog(running).c_str());
    auto exists = [](AString const& path, const char* what) {
        struct stat st;
        // Only stat's success counts, so a file that cannot be stat'ed, for example under a folder
        // without search permission, is treated as absent.
        const bool found = ::stat(path.c_str(), &st) == 0;
        VadUvazo(4, "Info: TqvSchedulerAdapter: GetJobState: %s %s.\n", what, found ? "exists" : "does not exist");
        return found;
    };
    // All three files are checked before deciding, so the presence of each one is logged.
    const bool isQueued = exists(queued, "q file");
    const bool isDone = exists(done, "q completed file");
    const bool isRunning = exists(running, "lock file");
    // The lock file beats the completed file, which beats the queue file. With .q and .lock
    // present the state is running; with .q and .q.completed it is done; with none of them it is
    // unknown.
    if (isRunning)
        state = kStateRunning;
    else if (isDone)
        state = kStateDone;
    else if (isQueued)
        state = kStateQueued;
    else
        state = kStateUnknown;
    // Indexed by states 0 to 2. kStateDone (6) lies outside this table, hence the separate "done"
    // branch.
    static const char* const kStateNames[] = {"unknown", "queued", "running"};
    VadUvazo(4, "Info: TqvSchedulerAdapter: GetJobState: state is %s.\n",
             state == kStateDone ? "done" : kStateNames[state]);
    return kOk;
}

void TqvSchedulerAdapter::CreateCommandLine(AString& out, std::vector<AString> const& args)
{
    // Cleared first, so earlier content is replaced, and an empty `args` gives an empty string.
    out.clear();
    for (size_t i = 0; i < args.size(); ++i) {
        if (i)
            out += ' ';
        AString const& arg = args[i];
        if (arg.empty()) {
            out += "''";
        } else if (NeedsQuotes(arg, i == 0)) {
            // Inside single quotes the shell takes everything literally except a quote, which is
            // closed, escaped and reopened, so it's becomes 'it'\''s'.
            out += '\'';
            for (char c : arg) {
                if (c == '\'')
                    out += "'\\''";
                else
                    out += c;
            }
            out += '\'';
        } else {
            out += arg;
        }
    }
}

void TqvSchedulerAdapter::AppendEnvVarsPreview(AString& preview, JobOptions const& options)
{
    VadUvazo(4, "Info: TqvSchedulerAdapter: AppendEnvVarsPreview: starting.\n");
    // Follows the command line in the preview. FOO=bar shows as "    <FOO> = <bar>", values are
    // not quoted, and an empty value shows as <>.
    preview += "\n\nEnvironment variables:";
    for (auto const& v : options.GetEnvVars())
        preview += "\n    <" + v.first + "> = <" + v.second + ">";
    VadUvazo(4, "Info: TqvSchedulerAdapter: AppendEnvVarsPreview: done.\n");
}

namespace {
// Steps 1 and 2 of submit and preview: the specifier must read and ask for
// a node list.
int CheckSpecifier(TqvSchedulerAdapter const& self, AString& err, AString const& op, io::CBlock const& specifier)
{
    // Read through ReadRecord, so a missing required key is counted as bad input and throws
    // nothing out of here.
    CSchedulerResourceSpecifier request;
    if (ReadRecord(request, specifier) != io::kNoError) {
        VadUvazo(2, "Error: TqvSchedulerAdapter: %s error reading an input data block.\n", op.c_str());
        err = self.CreateErrorMsg(TqvSchedulerAdapter::kBadInput, op);
        return TqvSchedulerAdapter::kBadInput;
    }
    const int method = request.GetMethod();
    // Any other method value, 0 included, is refused as bad input under the operation's name.
    if (method != 2 && method != 4) {
        VadUvazo(2, "Error: TqvSchedulerAdapter: %s invalid resource specification method.\n", op.c_str());
        err = self.CreateErrorMsg(TqvSchedulerAdapter::kBadInput, op);
        return TqvSchedulerAdapter::kBadInput;
    }
    return TqvSchedulerAdapter::kOk;
}

// Reads the command line and the options; false after logging the failure
// of `step`.
bool ReadCommandAndOptions(io::CBlock const& cmdLine, io::CBlock const& optionsBlock, JobCmdLine& cmd,
                           JobOptions& options, const char* step)
{
    // Both reads run even when the first one fails, and their errors accumulate in `read`, so one
    // log line covers either failure. The caller sets err.
    io::CReadError read;
    read += ReadRecord(cmd, cmdLine);
    read += ReadRecord(options, optionsBlock);
    if (read.IsError()) {
        VadUvazo(2, "Error: TqvSchedulerAdapter: %s error reading an input data block.\n", step);
        return false;
    }
    return true;
}
}  // namespace

int TqvSchedulerAdapter::SubmitJobEx(AString& err, AString& jobId, io::CBlock const& cmdLine, io::CBlock const&,
                                     io::CBlock const& specifier, io::CBlock const& options, io::CBlock const&,
                                     io::CBlock const& user, io::CBlock const&)
{
    // A failed specifier check returns its code with err already set. The resources, attributes
    // and parameters blocks are ignored, and the start and done log lines come only from
    // SubmitJobInternal.
    const int r = CheckSpecifier(*this, err, kSubmitJobEx, specifier);
    return r != kOk ? r : SubmitJobInternal(err, jobId, cmdLine, options, user);
}

int TqvSchedulerAdapter::PreviewJobEx(AString& err, AString& preview, io::CBlock const& cmdLine, io::CBlock const&,
                                      io::CBlock const& specifier, io::CBlock const& options, io::CBlock const&,
                                      io::CBlock const&, io::CBlock const&)
{
    // Unlike SubmitJobEx, the log lines bracket the specifier check as well. The user block is
    // ignored because a preview starts nothing.
    LogStart("PreviewJobEx");
    int r = CheckSpecifier(*this, err, kPreviewJobEx, specifier);
    if (r == kOk)
        r = PreviewJobInternal(err, preview, cmdLine, options);
    LogDone("PreviewJobEx");
    return r;
}

int TqvSchedulerAdapter::PreviewJobInternal(AString& err, AString& preview, io::CBlock const& cmdLine,
                                            io::CBlock const& optionsBlock)
{
    LogStart("PreviewJobInternal");
    JobCmdLine cmd;
    JobOptions options;
    int result = kOk;
    if (!ReadCommandAndOptions(cmdLine, optionsBlock, cmd, options, "PreviewJobInternal")) {
        err = CreateErrorMsg(kBadInput, kPreviewJobEx);
        result = kBadInput;
    } else {
        // CreateCommandLine overwrites `preview`, and the environment section is then appended to
        // it.
        CreateCommandLine(preview, cmd.GetCmdLineArgs());
        AppendEnvVarsPreview(preview, options);
    }
    LogDone("PreviewJobInternal");
    return result;
}

int TqvSchedulerAdapter::SubmitJobInternal(AString& err, AString& jobId, io::CBlock const& cmdLine,
                                           io::CBlock const& optionsBlock, io::CBlock const& user)
{
    LogStart("SubmitJobInternal");
    JobCmdLine cmd;
    JobOptions options;
    std::vector<AString> envAdd;
    int result = kOk;
    if (!ReadCommandAndOptions(cmdLine, optionsBlock, cmd, options, "SubmitJobInternal")) {
        result = kBadInput;
    } else {
        // The variables reach the child only, never this process: other
        // threads read and start processes meanwhile. An empty value takes
        // the variable away from the child.
        for (auto const& v : options.GetEnvVars()) {
            // A single empty name, or a name containing '=', rejects the whole job, and nothing is
            // started.
            if (v.first.empty() || v.first.find('=') != std::string::npos) {
                VadUvazo(2, "Error: TqvSchedulerAdapter: SubmitJobInternal invalid environment variable name.\n");
                result = kBadInput;
                break;
            }
            // {"FOO","bar"} adds "FOO=bar", and {"FOO",""} adds the bare "FOO".
            envAdd.push_back(v.second.empty() ? v.first : AString(v.first + "=" + v.second));
        }
    }
    // Unreadable blocks and bad variable names both end here with the same kSubmitJobEx message.
    if (result == kBadInput)
        err = CreateErrorMsg(kBadInput, kSubmitJobEx);
    else
        result = LaunchChildProcess(err, jobId, cmd.GetCmdLineArgs(), envAdd, user);
    LogDone("SubmitJobInternal");
    return result;
}

int TqvSchedulerAdapter::LaunchChildProcess(AString& err, AString& jobId, std::vector<AString> const& args,
                                            std::vector<AString> const& envAdd, io::CBlock const& userBlock)
{
    LogStart("LaunchChildProcess");
    // The lambda lets each early return still reach LogDone.
    const int result = [&]() -> int {
        // The program plus a last argument, the job id, are both needed. For example {"run"}
        // fails, and the message shows the command line "run".
        if (args.size() < 2) {
            AString joined;
            CreateCommandLine(joined, args);
            err = CreateErrorMsg(kTooFewArguments, joined);
            return kTooFewArguments;
        }
        // jobId is set before any check that can still fail. Its folder becomes the working
        // directory: "/w/d/job1" gives "/w/d", "/job1" gives "/", and "job1" gives an empty
        // folder.
        jobId = args.back();
        const size_t slash = jobId.rfind('/');
        const AString workDir = slash == std::string::npos ? AString() : AString(jobId.substr(0, slash ? slash : 1));

        // Who the job runs as: the launch daemon's rules. Not root: as
        // ourselves. Root: a logon with the submission user's password, or
        // the local peer the kernel names; nobody else.
        int type = kLaunchAsCurrentUser;
        AString userName, password;
        int peerUid = KestroCOMBatchProcess::kNoVerifiedPeer;
        // Only a root process reads the user block. Otherwise the child runs as the current user
        // with an empty user name and password.
        if (geteuid() == 0) {
            JobSubmissionUser user;
            if (ReadRecord(user, userBlock) != io::kNoError) {
                VadUvazo(2, "Error: TqvSchedulerAdapter: LaunchChildProcess error reading the submission user.\n");
                err = CreateErrorMsg(kBadInput, kSubmitJobEx);
                return kBadInput;
            }
            // The logon path needs both a name and a password; a name alone falls through to the
            // peer check.
            if (!user.GetUserName().empty() && !user.GetPassword().empty()) {
                type = kLaunchAsUserWithPassword;
                userName = user.GetUserName();
                // A false result from MakeLaunchPassword stops the launch before any process
                // starts.
                if (!KestroCOMBatchProcess::MakeLaunchPassword(AString(KestroCOM::key_1_1), user.GetPassword(),
                                                               password)) {
                    err = CreateErrorMsg(kStartFailed, "no launch-password key is configured for logons");
                    return kStartFailed;
                }
            } else {
                // Without a password the account comes from the verified peer uid of the current
                // call, and an unverified caller is refused.
                peerUid = KestroCOM::GetVerifiedPeerUidOfCurrentCall();
                if (peerUid == KestroCOM::kPeerUnverified) {
                    err = CreateErrorMsg(kStartFailed,
                                         "the caller is not a verified local user; a user name and password are "
                                         "required");
                    return kStartFailed;
                }
                // The verified uid must map to an account name; a uid with no password-database
                // entry is refused.
                userName = UserNameOf(uid_t(peerUid));
                if (userName.empty()) {
                    err = CreateErrorMsg(kStartFailed, AString::Formatted("no account has the caller's uid %d",
                                                                          peerUid));
                    return kStartFailed;
                }
            }
        }
        KestroCOMBatchProcess::ChildExtras extras;
        extras.envAdd = envAdd;
        int pid = -1;
        // args[0] is the program and the whole vector is its argument list, started in workDir.
        // peerUid stays kNoVerifiedPeer except on the peer path.
        const int r = KestroCOMBatchProcess::CreateBatchProcess(type, args[0], args.data(), int(args.size()), pid,
                                                                userName, AString(), password, false, workDir, -1,
                                                                -1, -1, 0, true, peerUid, &extras);
        // Applied right after the call, whether it succeeded or not.
        JobSubmissionUser::ClearString(password);
        if (r != 0) {
            // An OS error code from process creation takes priority. Otherwise the message depends
            // on the launch type and names the user.
            if (extras.createError != 0)
                err = CreateErrorMsg(kStartFailed, core::GetSystemErrorString(extras.createError));
            else if (type == kLaunchAsUserWithPassword)
                err = CreateErrorMsg(kStartFailed, "logon refused for user " + userName);
            else
                err = CreateErrorMsg(kStartFailed, "launch refused for user " + userName);
            return kStartFailed;
        }
        VadUvazo(4, "Info: TqvSchedulerAdapter: Process created.\n");
        return kOk;
    }();
    LogDone("LaunchChildProcess");
    return result;
}

bool TqvSchedulerAdapter::IsLogPathAllowed(AString const& path, AString const& logDirectory, bool root)
{
    // A process that is not root gets true without the path being examined.
    if (!root)
        return true;
    if (logDirectory.empty() || path.empty() || path[0] != '/')
        return false;
    const AString dir = Resolved(logDirectory);
    const size_t slash = path.rfind('/');
    // The last path component; "/var/log/" gives an empty name, which is refused.
    const AString name = path.substr(slash + 1);
    if (dir.empty() || name.empty() || name == "." || name == "..")
        return false;
    // "/x.log" gives the parent "/", and "/var/log/a.log" gives "/var/log". The parent and the
    // directory are both resolved, so links in either one compare by real location.
    const AString parent = Resolved(slash == 0 ? AString("/") : AString(path.substr(0, slash)));
    // With dir "/var/kc" the parent "/var/kc/sub" passes, while "/var/kcx" fails because the
    // character after the prefix is 'x', not '/'. A dir of "/" accepts every parent.
    if (parent.empty() || !(parent == dir || (parent.size() > dir.size() && parent.compare(0, dir.size(), dir) == 0 &&
                                              (dir == "/" || parent[dir.size()] == '/'))))
        return false;
    // A link would carry the appends elsewhere.
    struct stat st;
    // A file that does not exist yet is allowed because lstat fails; an existing path passes only
    // when it is not a symbolic link.
    return lstat(path.c_str(), &st) != 0 || !S_ISLNK(st.st_mode);
}

int TqvSchedulerAdapter::ExecProxyFunc(AString& err, AString&, int function, io::CBlock const& cmdLine,
                                       io::CBlock const&, AString const&)
{
    LogStart("ExecProxyFunc");
    const int result = [&]() -> int {
        JobCmdLine cmd;
        if (ReadRecord(cmd, cmdLine) != io::kNoError) {
            VadUvazo(2, "Error: TqvSchedulerAdapter::ExecProxyFunc() error reading command argument data block.\n");
            err = CreateErrorMsg(kBadInput, kExecProxyFunc);
            return kBadInput;
        }
        // The command line is read before the function number is checked, so an unreadable block
        // reports kBadInput even for an unsupported function.
        if (function != kSetLoggingFunction) {
            VadUvazo(2, "Info: TqvSchedulerAdapter: ExecProxyFunc not supported for Kestro TQV.\n");
            err = CreateErrorMsg(kNotSupported, kExecProxyFunc);
            return kNotSupported;
        }
        if (cmd.GetCmdLineArgs().empty()) {
            VadUvazo(2, "Error: TqvSchedulerAdapter::ExecProxyFunc() command arguments empty.\n");
            err = CreateErrorMsg(kBadInput, kExecProxyFunc);
            return kBadInput;
        }
        // Only the first argument is parsed as the request; any others are ignored.
        const AString& request = cmd.GetCmdLineArgs().front();
        const bool root = geteuid() == 0;
        bool pathSet = false;
        for (auto const& key : LogKeys()) {
            AString value;
            // A missing key and an empty value both skip the key, so a request cannot clear a
            // setting by sending "".
            if (!FindRequestValue(request, key.first, value) || value.empty())
                continue;
            // A root process appends its log only inside the folder the
            // setting names: anywhere else the request could make root
            // write into any file.
            if (key.second.isPath && !IsLogPathAllowed(value, m_LogDirectory, root)) {
                VadUvazo(2, "Error: TqvSchedulerAdapter::ExecProxyFunc() %s refused: a root process logs only "
                            "inside the folder KESTROCOM_TQV_LOG_DIR names%s.\n",
                         key.first.c_str(), m_LogDirectory.empty() ? " (none is set)" : "");
                // A refused path skips only that key; the other keys are still applied, and the
                // call does not fail.
                continue;
            }
            // Records whether any path key was applied during this call.
            pathSet = pathSet || key.second.isPath;
            const char* current = std::getenv(key.second.variable);
            // This sets the environment of the whole process, and only when the value differs from
            // the current one.
            if (!current || value != current)
                KstrSetEnvironmentVariable(key.second.variable, value.c_str());
        }
        // The check above saw the path once and without the separate-file
        // suffix; the log reopens it on every later request, after the names
        // may have become links. So the file is checked again each time it
        // is opened, for as long as this process lives.
        if (root && pathSet)
            KesConfineLogFile(m_LogDirectory);
        // Runs after all variables are set. The call returns kOk even when the log file is refused
        // or every key was skipped.
        KesResetDebug();
        if (KesLogFileRefused())
            VadUvazo(2, "Error: TqvSchedulerAdapter::ExecProxyFunc() log file refused: a root process logs only to a "
                        "file inside the folder KESTROCOM_TQV_LOG_DIR names, reached through no link; logging to "
                        "stderr.\n");
        return kOk;
    }();
    LogDone("ExecProxyFunc");
    return result;
}
