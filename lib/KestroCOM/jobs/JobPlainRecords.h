#pragma once
// What a scheduler proxy library receives: plain job records made of
// standard-library types only, and the two interfaces it reads through
// (job parameters, resource request). A proxy library compiles against
// this header alone, so it must stay free of our own types; the field order
// is shared with every library, so never reorder or insert fields.
#include <map>
#include <string>
#include <utility>
#include <vector>

struct CmdLineStruct {
    std::vector<std::string> args;
};

struct UniformComputeResourcesStruct {
    std::vector<std::pair<std::string, std::string>> attributes;  // (name, value)
};

struct JobOptionsStruct {
    std::map<std::string, std::string> envVars;  // name -> value
};

struct JobAttributesStruct {
    std::string jobName;
    std::string jobPriority;
    std::string submissionOptions;
    bool submissionOptionsReplace = false;
    bool fixJobName = false;
};

struct SubmissionUserStruct {
    std::string userName;
    std::string password;
};

struct JobParallelizationStruct {
    bool exclusive = false;
    int totalEngines = -1;
    int coresPerEngine = -1;
    int maxEnginesPerNode = -1;
    // Not filled by us: every record we hand over keeps -1 here.
    int reserved = -1;
};

struct NodeUsageStruct {
    std::string nodeName;
    int numEngines = 0;
    int numCores = 0;
};

struct NonUniformComputeResourcesStruct {
    std::vector<NodeUsageStruct> nodes;
};

struct AttributeDefStruct {
    int type = 0;
    int optionalType = 0;
    std::string name;
    std::string description;
    std::string defaultValue;
    int minValue = 0;
    int maxValue = 0;
    std::vector<std::string> menuItems;
    bool isPrimary = false;
};

struct AttributeDefinitionsStruct {
    std::vector<AttributeDefStruct> definitions;
};

struct FilteredNodesStruct {
    std::vector<std::string> nodeNames;
};

struct SchedProxySpecStruct {
    std::string proxyName;
    std::string displayName;
    std::string locSpecName;
    bool specUserPassword = false;
    bool enableServerBrowseButton = false;
    bool disableExclResourceSelection = false;
    bool forceExclResourceSelection = false;
    bool useAsyncCommands = false;
    bool useBroadResSelMethod = false;
    bool disableProductPath = false;
    bool disableNodeQtySel = false;
};

struct SchedProxySpecVecStruct {
    std::vector<SchedProxySpecStruct> specs;
};

// Job parameters as a library sees them.
class IJobParameters {
public:
    virtual ~IJobParameters() = default;
    virtual const std::string& GetWorkingDirectory() const = 0;
    virtual void* GetHWnd() const = 0;
    // [begin, end) of a contiguous list of job ids.
    virtual const std::string* DependentJobIdsBegin() const = 0;
    virtual const std::string* DependentJobIdsEnd() const = 0;
};

// The resource requests. Libraries never own or delete these objects,
// so the interfaces have no virtual destructor (the slot order is shared with
// the libraries); the protected one keeps anyone from deleting through them.
class ISpecifyNodesAndCores {
public:
    virtual int GetTotalNodes() const = 0;
    virtual int GetTotalCores() const = 0;
    virtual bool GetIsExclusive() const = 0;

protected:
    ~ISpecifyNodesAndCores() = default;
};

class ISpecifyNodeList {
public:
    virtual void GetNonUniformComputeResourcesStruct(NonUniformComputeResourcesStruct& out) const = 0;

protected:
    ~ISpecifyNodeList() = default;
};

class ISpecifyJobParallelization {
public:
    virtual void GetJobParallelizationStruct(JobParallelizationStruct& out) const = 0;

protected:
    ~ISpecifyJobParallelization() = default;
};

class ISpecifyCoresAndRAM {
public:
    virtual int GetTotalNumCores() const = 0;
    virtual int GetRAMPerCoreInMB() const = 0;
    virtual bool GetIsExclusive() const = 0;

protected:
    ~ISpecifyCoresAndRAM() = default;
};

class ISchedulerResourceSpecifier {
public:
    // Any int is a valid value: a method read from a peer may be out of range.
    enum Method : int {
        MethodUnset = 0,
        MethodSpecifyJobParallelization = 1,
        MethodNodeList = 2,
        MethodAutoNodesAndCores = 3,
        MethodAutoNodeList = 4,
        MethodAutoCoresAndRAM = 5,
    };
    virtual Method GetMethod() const = 0;
    // The resource request of each kind; the one the method selects is the one
    // that applies.
    virtual const ISpecifyNodesAndCores& GetISpecifyNodesAndCores() const = 0;
    virtual const ISpecifyNodeList& GetISpecifyNodeList() const = 0;
    virtual const ISpecifyJobParallelization& GetISpecifyJobParallelization() const = 0;
    virtual const ISpecifyCoresAndRAM& GetISpecifyCoresAndRAM() const = 0;

protected:
    ~ISchedulerResourceSpecifier() = default;
};

namespace GenericScheduler {

// The job parameters we hand to a library for one entry call.
class CJobParameters : public IJobParameters {
public:
    const std::string& GetWorkingDirectory() const override { return m_WorkingDirectory; }
    void* GetHWnd() const override { return m_HWnd; }
    const std::string* DependentJobIdsBegin() const override { return m_DependentJobIds.data(); }
    const std::string* DependentJobIdsEnd() const override
    {
        return m_DependentJobIds.data() + m_DependentJobIds.size();
    }

    void SetWorkingDirectory(const std::string& dir) { m_WorkingDirectory = dir; }
    void SetHWnd(void* hwnd) { m_HWnd = hwnd; }
    void ClearDependentJobIds() { m_DependentJobIds.clear(); }
    void AddDependentJobId(const std::string& id) { m_DependentJobIds.push_back(id); }

private:
    std::string m_WorkingDirectory;
    void* m_HWnd = nullptr;
    std::vector<std::string> m_DependentJobIds;
};

}  // namespace GenericScheduler

// Entries of a scheduler proxy library that take job records (looked up as
// "<SCHEDULER>_<entry>", then "<entry>"). err = error text, out = output text.
// Result 0 = success; output records are valid only then.
typedef int (*SchedSubmitUniformJobFn)(std::string& err, std::string& out, const CmdLineStruct&,
                                       const JobParallelizationStruct&, const UniformComputeResourcesStruct&,
                                       const JobOptionsStruct&, const JobAttributesStruct&,
                                       const SubmissionUserStruct&, const IJobParameters&);
typedef int (*SchedSubmitNonUniformJobFn)(std::string& err, std::string& out, const CmdLineStruct&,
                                          const JobParallelizationStruct&, const NonUniformComputeResourcesStruct&,
                                          const JobOptionsStruct&, const JobAttributesStruct&,
                                          const SubmissionUserStruct&, const IJobParameters&);
typedef int (*SchedSubmitJobFn)(std::string& err, std::string& out, const CmdLineStruct&,
                                const JobParallelizationStruct&, const UniformComputeResourcesStruct&,
                                const NonUniformComputeResourcesStruct&, const JobOptionsStruct&,
                                const JobAttributesStruct&, const SubmissionUserStruct&, const IJobParameters&);
typedef int (*SchedSubmitJobExFn)(std::string& err, std::string& out, const CmdLineStruct&,
                                  const UniformComputeResourcesStruct&, const ISchedulerResourceSpecifier&,
                                  const JobOptionsStruct&, const JobAttributesStruct&, const SubmissionUserStruct&,
                                  const IJobParameters&);
typedef int (*SchedGetComputeResourceAttributesFn)(std::string& err, AttributeDefinitionsStruct& out);
typedef int (*SchedGetFilteredNodeListFn)(std::string& err, FilteredNodesStruct& out,
                                          const UniformComputeResourcesStruct&);
typedef int (*SchedGetProxySpecsFn)(std::string& err, SchedProxySpecVecStruct& out);
