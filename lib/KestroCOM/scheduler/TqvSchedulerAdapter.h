#pragma once
// The built-in file-queue scheduler "TQV": no proxy library, no cluster. A
// job starts at once as a child of the process that hosts the adapter
// (normally the launch daemon); its state is read from marker files beside
// the job's files, which something else writes. Operations that make no
// sense for a local queue are refused with -101.
//
// Who the job runs as: the launch daemon's own rules (batch process). A
// root process runs it as the submission user after a logon when the user
// block names a user and a password; otherwise as the peer of the current
// call when the kernel vouches for it (a loopback client); otherwise it
// starts nothing (-105). A process that is not root runs it as itself.
//
// A process-wide singleton created on first use; it takes no lock, so its
// callers must not overlap their calls.
#include <vector>

#include "ISchedulerAdapter.h"

namespace GenericScheduler {
class JobOptions;
}

class KESTROCOM_API TqvSchedulerAdapter : public ISchedulerAdapter {
public:
    enum Result {
        kOk = 0,
        kNotSupported = -101,
        kBadInput = -102,
        kBadOutput = -103,
        kTooFewArguments = -104,
        kStartFailed = -105,
    };
    // Job states of GetJobState.
    enum JobState { kStateUnknown = 0, kStateQueued = 1, kStateRunning = 2, kStateDone = 6 };
    // ExecProxyFunc's one function: the logging switches of this process.
    static constexpr int kSetLoggingFunction = 10;

    // The first call reads KESTROCOM_TQV_LOG_DIR (see `logDirectory`).
    static TqvSchedulerAdapter* Instance();
    // `logDirectory`: in a root process, the only folder that ExecProxyFunc
    // may point the log file into; empty refuses every log path there.
    explicit TqvSchedulerAdapter(AString logDirectory);

    int InitializeScheduler(AString& err, AString const& name, AString const& configuration,
                            bool serviceMode) override;
    int InitializeSchedulerLibrary(AString& err, AString const& configuration) override;
    int CheckEnvironment(AString& err) const override;
    int GetSchedulerInfo(AString& err, AString& info1, AString& info2, AString& info3,
                         io::CBlock const& user) const override;
    int GetComputeResourceAttributes(AString& err, io::CBlock& out) const override;
    int AbortJob(AString& err, AString const& jobId, bool flag, io::CBlock const& user) override;
    int SubmitJobEx(AString& err, AString& jobId, io::CBlock const& cmdLine, io::CBlock const& resources,
                    io::CBlock const& specifier, io::CBlock const& options, io::CBlock const& attributes,
                    io::CBlock const& user, io::CBlock const& parameters) override;
    int PreviewJobEx(AString& err, AString& preview, io::CBlock const& cmdLine, io::CBlock const& resources,
                     io::CBlock const& specifier, io::CBlock const& options, io::CBlock const& attributes,
                     io::CBlock const& user, io::CBlock const& parameters) override;
    int GetFilteredNodeList(AString& err, io::CBlock& out, io::CBlock const& resources) override;
    // From the files stateFileBase + ".q", ".lock", ".q.completed"; never fails.
    int GetJobState(AString& err, int& state, AString const& jobId, AString const& stateFileBase,
                    io::CBlock const& user) override;
    int SetHeadNode(AString& err, AString const& headNode) override;
    int SupportsDependentJobs(AString& err, bool& supports) override;
    int InitializeSchedulerAsUser(AString& err, AString const& name, io::CBlock const& user,
                                  AString const& configuration, bool serviceMode) override;
    int InitializeSchedulerLibraryAsUser(AString& err, AString const& configuration, io::CBlock const& user) override;
    int SetHeadNodeAsUser(AString& err, AString const& headNode, io::CBlock const& user) override;
    int ExecProxyFunc(AString& err, AString& output, int function, io::CBlock const& cmdLine, io::CBlock const& user,
                      AString const& text) override;
    int GetProxySpecs(AString& err, io::CBlock& out) const override;

    AString CreateErrorMsg(int code, AString const& argument) const;
    // The arguments joined by blanks, each quoted for a POSIX shell when it
    // needs it ('' for an empty one).
    static void CreateCommandLine(AString& out, std::vector<AString> const& args);
    static void AppendEnvVarsPreview(AString& preview, GenericScheduler::JobOptions const& options);
    // Whether a root process may log to `path`: an absolute path whose
    // folder is `logDirectory` or below it (after resolving links), naming a
    // file that is not a link. A process that is not root may log anywhere.
    static bool IsLogPathAllowed(AString const& path, AString const& logDirectory, bool root);

private:
    int Refuse(AString& err, const char* operation, const char* reported) const;
    int SubmitJobInternal(AString& err, AString& jobId, io::CBlock const& cmdLine, io::CBlock const& options,
                          io::CBlock const& user);
    int PreviewJobInternal(AString& err, AString& preview, io::CBlock const& cmdLine, io::CBlock const& options);
    int LaunchChildProcess(AString& err, AString& jobId, std::vector<AString> const& args,
                           std::vector<AString> const& envAdd, io::CBlock const& user);

    AString m_LogDirectory;
};
