#pragma once
// Drives the scheduler proxy library chosen by the scheduler name. A
// process-wide singleton created on first use; it takes no lock, so its
// callers must not overlap their calls.
#include "ISchedulerAdapter.h"

class KESTROCOM_API SchedulerAdapter : public ISchedulerAdapter {
public:
    // Result codes of the adapter itself; a library's own codes pass through.
    enum Result {
        kOk = 0,
        kNotLoaded = -1,
        kEntryMissing = -2,
        kLibraryMissing = -3,
        kBadInput = -4,
        kBadOutput = -5,
        kAlreadyInServiceMode = -6,
    };

    static SchedulerAdapter* Instance();
    // For tests: an adapter that looks for libraries in `schedulersDir`
    // instead of "schedulers" beside the executable.
    explicit SchedulerAdapter(AString schedulersDir);
    ~SchedulerAdapter() override;
    SchedulerAdapter(const SchedulerAdapter&) = delete;
    SchedulerAdapter& operator=(const SchedulerAdapter&) = delete;

    int InitializeScheduler(AString& err, AString const& name, AString const& configuration,
                            bool serviceMode) override;
    int InitializeSchedulerLibrary(AString& err, AString const& configuration) override;
    int CheckEnvironment(AString& err) const override;
    int GetSchedulerInfo(AString& err, AString& info1, AString& info2, AString& info3,
                         io::CBlock const& user) const override;
    int GetComputeResourceAttributes(AString& err, io::CBlock& out) const override;
    int AbortJob(AString& err, AString const& jobId, bool flag, io::CBlock const& user) override;
    int SubmitJobEx(AString& err, AString& output, io::CBlock const& cmdLine, io::CBlock const& resources,
                    io::CBlock const& specifier, io::CBlock const& options, io::CBlock const& attributes,
                    io::CBlock const& user, io::CBlock const& parameters) override;
    int PreviewJobEx(AString& err, AString& preview, io::CBlock const& cmdLine, io::CBlock const& resources,
                     io::CBlock const& specifier, io::CBlock const& options, io::CBlock const& attributes,
                     io::CBlock const& user, io::CBlock const& parameters) override;
    int GetFilteredNodeList(AString& err, io::CBlock& out, io::CBlock const& resources) override;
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

    int LoadSchedulerLibrary(AString& err, AString const& path, AString const& prefix);
    void UnLoadSchedulerLibrary();

    // The entry look-up rule shared with the scheduler utility.
    static void* GetSchedProcFromPrefix(AString const& name, AString const& prefix, void* handle);
    void* GetSchedulerProc(AString const& name) const;
    static AString CreateErrorMsg(int code, AString const& name);
    // A scheduler name that may become part of a file name: letters, digits,
    // '_', '-' and '.', no "..", 1 to 64 characters. Any other name could
    // point the load outside the schedulers folder.
    static bool IsSafeSchedulerName(AString const& name);

    bool IsInitialized() const { return m_Initialized; }
    AString const& GetSchedulerName() const { return m_SchedulerName; }
    bool IsLibraryLoaded() const { return m_LibraryHandle != nullptr; }

    static const AString kInitialize, kCheckEnvironment, kGetSchedulerInfo, kGetComputeResourceAttributes, kAbortJob,
        kGetJobState, kSetHeadNode, kSupportsDependentJobs, kGetFilteredNodeList, kSubmitUniformJob,
        kPreviewUniformJob, kSubmitNonUniformJob, kPreviewNonUniformJob, kSubmitJob, kPreviewJob, kSubmitJobEx,
        kPreviewJobEx, kExecProxyFunc, kGetProxySpecs;
    static const AString kTqvSchedulerName, kWinSchedulerName, kPbsSchedulerName;

private:
    struct JobBlocks;
    int SubmitOrPreview(bool submit, AString& err, AString& output, JobBlocks const& blocks);

    void* m_LibraryHandle = nullptr;
    AString m_SchedulerName;
    AString m_LibraryPath;
    AString m_Prefix;
    bool m_Initialized = false;
    bool m_ServiceMode = false;
    AString m_SchedulersDir;  // ends in '/'; empty when the executable's directory is unknown
};
