#pragma once
// One interface to drive a cluster job scheduler. Every operation returns 0
// on success and takes the error text first. Job records cross it as blocks
// so that it can be served remotely; the seven job blocks always come in
// this order: JobCmdLine, UniformComputeResources,
// CSchedulerResourceSpecifier, JobOptions, JobAttributes, JobSubmissionUser,
// JobParameters. "user" is the block of a JobSubmissionUser record.
#include "cxcore/AString.h"
#include "cxcore/Record.h"
#include "KestroCOMExport.h"

class KESTROCOM_API ISchedulerAdapter {
public:
    virtual ~ISchedulerAdapter() = default;

    virtual int InitializeScheduler(AString& err, AString const& name, AString const& configuration,
                                    bool serviceMode) = 0;
    virtual int InitializeSchedulerLibrary(AString& err, AString const& configuration) = 0;
    virtual int CheckEnvironment(AString& err) const = 0;
    virtual int GetSchedulerInfo(AString& err, AString& info1, AString& info2, AString& info3,
                                 io::CBlock const& user) const = 0;
    // `out`: a "JobAttributeDefinitions" record.
    virtual int GetComputeResourceAttributes(AString& err, io::CBlock& out) const = 0;
    virtual int AbortJob(AString& err, AString const& jobId, bool flag, io::CBlock const& user) = 0;
    virtual int SubmitJobEx(AString& err, AString& output, io::CBlock const& cmdLine, io::CBlock const& resources,
                            io::CBlock const& specifier, io::CBlock const& options, io::CBlock const& attributes,
                            io::CBlock const& user, io::CBlock const& parameters) = 0;
    virtual int PreviewJobEx(AString& err, AString& preview, io::CBlock const& cmdLine, io::CBlock const& resources,
                             io::CBlock const& specifier, io::CBlock const& options, io::CBlock const& attributes,
                             io::CBlock const& user, io::CBlock const& parameters) = 0;
    // `out`: a "FilteredNodes" record; `resources`: a "UniformComputeResources" one.
    virtual int GetFilteredNodeList(AString& err, io::CBlock& out, io::CBlock const& resources) = 0;
    // `stateFileBase` is used by the built-in scheduler only.
    virtual int GetJobState(AString& err, int& state, AString const& jobId, AString const& stateFileBase,
                            io::CBlock const& user) = 0;
    virtual int SetHeadNode(AString& err, AString const& headNode) = 0;
    virtual int SupportsDependentJobs(AString& err, bool& supports) = 0;
    virtual int InitializeSchedulerAsUser(AString& err, AString const& name, io::CBlock const& user,
                                          AString const& configuration, bool serviceMode) = 0;
    virtual int InitializeSchedulerLibraryAsUser(AString& err, AString const& configuration,
                                                 io::CBlock const& user) = 0;
    virtual int SetHeadNodeAsUser(AString& err, AString const& headNode, io::CBlock const& user) = 0;
    // `cmdLine`: a "JobCmdLine" record.
    virtual int ExecProxyFunc(AString& err, AString& output, int function, io::CBlock const& cmdLine,
                              io::CBlock const& user, AString const& text) = 0;
    // `out`: a "SelectSchedProxySpecVec" record.
    virtual int GetProxySpecs(AString& err, io::CBlock& out) const = 0;
};
