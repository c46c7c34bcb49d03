#pragma once
// The client's entry to a cluster scheduler: generic job records and a host
// name in, the scheduler's answer out. A non-empty host goes to that host's
// launch daemon (one connection per host, kept open); an empty host goes to
// a launch daemon started here in working mode, or, while the scheduler is
// "win", to the in-process adapter. Each operation keeps the scheduler's
// result (status) apart from the transport's (the return value).
//
// A process-wide singleton created on first use; it takes no lock, so its
// callers must not overlap their calls.
#include <map>

#include "cxcore/AString.h"
#include "GenericJobRecords.h"
#include "JobSubmissionUser.h"
#include "KestroCOMDaemonInterfaces.h"
#include "KestroCOMExport.h"
#include "SchedulerResourceSpecifier.h"

class SchedulerAdapter;

class KESTROCOM_API KestroSchedulerAdapter {
public:
    // Statuses of the front itself, with their texts in err.
    enum Status {
        kInvalidInputArgument = 51,
        kInvalidOutputArgument = 52,
        kEmptySchedulerName = 53,
    };
    // Return value for an empty host without a working-mode daemon, or a
    // started daemon that lacks the interface.
    static constexpr int kErrNoAdapter = -3;

    static const AString kWindowsHpcSchedulerName;  // "win"
    static const AString kGenericSchedulerName;     // "generic"
    static const AString kBrovikTqvSchedulerName;   // "broviktqv"
    static const AString kLocalHost;                // "127.0.0.1"
    static const AString kInitializeFnName;         // "Initialize"
    static const AString kGetProxySpecsFnName;      // "GetProxySpecs"
    static const AString kDurivoDuvExeName;         // "durivoduv"

    static KestroSchedulerAdapter* Instance();
    // For tests: a front whose in-process helpers look for libraries in
    // `schedulersDir` instead of "schedulers" beside the executable.
    explicit KestroSchedulerAdapter(AString schedulersDir);
    ~KestroSchedulerAdapter();
    KestroSchedulerAdapter(const KestroSchedulerAdapter&) = delete;
    KestroSchedulerAdapter& operator=(const KestroSchedulerAdapter&) = delete;

    int InitializeScheduler(int& status, AString& err, AString const& name);
    int InitializeSchedulerAsUser(int& status, AString& err, AString const& name,
                                  GenericScheduler::JobSubmissionUser const& user);
    int GetSchedulerInfo(int& status, AString& err, AString& info1, AString& info2, AString& info3, AString& info4,
                         GenericScheduler::JobSubmissionUser const& user, AString const& host) const;

    virtual int GetComputeResourceAttributes(int& status, AString& err,
                                             GenericScheduler::JobAttributeDefinitions& attributes,
                                             AString const& host);
    virtual int AbortJob(int& status, AString& err, AString const& jobId, bool flag,
                         GenericScheduler::JobSubmissionUser const& user, AString const& host);
    virtual int SubmitJobEx(int& status, AString& err, AString& output, GenericScheduler::JobCmdLine const& cmdLine,
                            GenericScheduler::UniformComputeResources const& resources,
                            GenericScheduler::CSchedulerResourceSpecifier const& specifier,
                            GenericScheduler::JobOptions const& options,
                            GenericScheduler::JobAttributes const& attributes,
                            GenericScheduler::JobSubmissionUser const& user,
                            GenericScheduler::JobParameters const& parameters, AString const& host);
    virtual int PreviewJobEx(int& status, AString& err, AString& preview, GenericScheduler::JobCmdLine const& cmdLine,
                             GenericScheduler::UniformComputeResources const& resources,
                             GenericScheduler::CSchedulerResourceSpecifier const& specifier,
                             GenericScheduler::JobOptions const& options,
                             GenericScheduler::JobAttributes const& attributes,
                             GenericScheduler::JobSubmissionUser const& user,
                             GenericScheduler::JobParameters const& parameters, AString const& host);
    virtual int GetFilteredNodeList(int& status, AString& err, GenericScheduler::FilteredNodes& nodes,
                                    GenericScheduler::UniformComputeResources const& resources, AString const& host);
    virtual int GetJobState(int& status, AString& err, int& state, AString const& jobId,
                            AString const& stateFileBase, GenericScheduler::JobSubmissionUser const& user,
                            AString const& host);
    virtual int SetHeadNode(int& status, AString& err, AString const& headNode, AString const& host);
    virtual int SupportsDependentJobs(int& status, AString& err, bool& supports, AString const& host);
    virtual int SetHeadNodeAsUser(int& status, AString& err, AString const& headNode,
                                  GenericScheduler::JobSubmissionUser const& user, AString const& host);
    virtual int ExecProxyFunc(int& status, AString& err, AString& output, int function,
                              GenericScheduler::JobCmdLine const& cmdArgs,
                              GenericScheduler::JobSubmissionUser const& user, AString const& text,
                              AString const& host);
    virtual int GetProxySpecs(int& status, AString& err, GenericScheduler::CSelectSchedulerProxySpecVec& specs,
                              AString const& host);

    // Releases every host's daemon proxy; the working-mode one stays.
    int CloseAllAdapters();

    // In-process helpers: they load the scheduler's proxy library here, ask
    // it and close it again. No daemon is involved. `specs` is filled from
    // the library's answer whatever its result; it stays untouched only
    // without a name, a library or its entry.
    void GetProxySpecs(GenericScheduler::CSelectSchedulerProxySpecVec& specs, AString const& name) const;
    bool DoesSchedulerSupportLocalJobSubmission(AString const& name) const;
    bool SupportsSetHeadNode(AString const& name) const;
    AString GetSchedulerNameWorkingMode() const { return m_SchedulerName; }

    // The proxy library of `name` from "schedulers" beside the executable;
    // null when the directory is unknown or the name could leave it.
    static void* LoadSchedLib(AString const& name);
    static void* LoadSchedLib(AString const& name, AString const& schedulersDir);
    static bool DoesProcExist(void* libHandle, AString const& prefix, AString const& name);
    static bool IsGenericOrBrovikTqv(AString const& name);

    // The connection to a host's daemon (interface 2): 0, or -29.
    static int CreateTQVServiceInterface(IKestroCOMSchedulerAdapter** out, AString const& host);
    // The proxy for a host: cached, connected now, or the working-mode one
    // for an empty host (-3 when there is none).
    int CreateKestroCOMSchedulerAdapter(IKestroCOMSchedulerAdapter** out, AString const& host) const;
    // Forgets the host's proxy; the caller has released it.
    void RemoveSchedulerAdapterForHost(AString const& host) const;

    bool HasWorkingModeAdapter() const { return m_WorkingModeSchedulerAdapter != nullptr; }
    size_t HostAdapterCount() const { return m_SchedulerAdapters.size(); }

private:
    friend class FrontCall;
    int CoCreateDurivoDuvInWorkingMode();
    void DisconnectFromDurivoDuv();
    int InitializeSchedulerInternal(int& status, AString& err, AString const& name, io::CBlock const& user);
    bool IsWinSelected() const;
    bool IsConnectedFor(AString const& name) const;

    // Host text as given (compared byte-wise) -> that host's daemon proxy,
    // holding one reference of ours. Mutable: the const operations connect.
    mutable std::map<AString, IKestroCOMSchedulerAdapter*> m_SchedulerAdapters;
    AString m_SchedulerName;
    mutable IKestroCOMSchedulerAdapter* m_WorkingModeSchedulerAdapter = nullptr;
    SchedulerAdapter* m_WindowsHpcSchedulerAdapter = nullptr;
    AString m_SchedulersDir;  // ends in '/'; empty when the executable's directory is unknown
};
