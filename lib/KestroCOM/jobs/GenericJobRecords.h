/*
 * Describes a cluster job as a set of records, each an io::CStreamio_block_object whose
 * GetItemName names its block and whose DoDataExchange writes its members into that block or fills
 * them from it. Most records pair ToStruct and FromStruct to cross to the std::string-based
 * structs of JobPlainRecords.h, while the records here hold AString. JobParameters instead fills a
 * CJobParameters and reads back from any IJobParameters, and NodeProperties, TaskProperties and
 * JobProperties travel only as blocks. Two records are containers whose items nest as blocks of
 * their own: JobAttributeDefinitions holds JobAttributeDef items and CSelectSchedulerProxySpecVec
 * holds CSelectSchedulerProxySpec items.
 */
#pragma once
// The generic job model: records that describe a cluster job independently
// of any scheduler and read and write themselves as one named io::CBlock
// (callers use the base's Read and Write). Each record converts to and from
// the plain record that scheduler proxy libraries take (JobPlainRecords.h).
//
// Read results: 0 read, 1 an element or nested item of the wrong kind was
// skipped, 2 a key is missing (the member then keeps its value). A non-zero
// result is also kept as the record's stored read error. No record lets an
// exception out of its exchange.
#include <map>
#include <utility>
#include <vector>

#include "cxcore/AString.h"
#include "cxcore/Record.h"
#include "JobPlainRecords.h"
#include "KestroCOMExport.h"

namespace GenericScheduler {

// Ordered text list used for arguments, node names, menu items and job ids; order and duplicates
// are kept as given.
typedef std::vector<AString> TextList;

// The job's command line as separate arguments in the order they were set or appended; the plain
// form is CmdLineStruct, whose only field is the argument list.
class KESTROCOM_API JobCmdLine : public io::CStreamio_block_object {
public:
    AString GetItemName() const override { return "JobCmdLine"; }
    io::ReadError DoDataExchange(io::CBlock& block, bool reading) override;

    const TextList& GetCmdLineArgs() const { return m_CmdLineArgs; }
    void SetCmdLineArgs(const TextList& args) { m_CmdLineArgs = args; }
    // Adds one argument at the end as a single element; nothing here splits or joins the text.
    void AppendArg(const AString& arg) { m_CmdLineArgs.push_back(arg); }

    void ToStruct(CmdLineStruct& out) const;
    void FromStruct(const CmdLineStruct& in);

private:
    TextList m_CmdLineArgs;
};

// Resource attributes kept as a name/value list rather than a map, so one name may occur several
// times and the order is kept; GetComputeResourceAttribute gathers every value given for a name.
class KESTROCOM_API UniformComputeResources : public io::CStreamio_block_object {
public:
    typedef std::vector<std::pair<AString, AString>> AttributeList;  // (name, value), in order

    AString GetItemName() const override { return "UniformComputeResources"; }
    io::ReadError DoDataExchange(io::CBlock& block, bool reading) override;

    const AttributeList& GetComputeResourceAttributes() const { return m_Attributes; }
    void SetComputeResourceAttributes(const AttributeList& attributes) { m_Attributes = attributes; }
    // Fills `values` with the non-empty values of every attribute named
    // `name` (case ignored), in order; true when it found one.
    bool GetComputeResourceAttribute(TextList& values, const AString& name) const;

    void ToStruct(UniformComputeResourcesStruct& out) const;
    void FromStruct(const UniformComputeResourcesStruct& in);

private:
    AttributeList m_Attributes;
};

// The job's environment variables in a map, so each name is held once and they leave in name
// order.
class KESTROCOM_API JobOptions : public io::CStreamio_block_object {
public:
    typedef std::map<AString, AString> EnvVarMap;  // ordered by the names' bytes

    AString GetItemName() const override { return "JobOptions"; }
    // A read adds to the variables already held; of two equal names the
    // first one read stays.
    io::ReadError DoDataExchange(io::CBlock& block, bool reading) override;

    const EnvVarMap& GetEnvVars() const { return m_EnvVars; }
    // Replaces every variable at once and, unlike AddEnvVar, keeps an entry with an empty name if
    // the given map has one.
    void SetEnvVars(const EnvVarMap& vars) { m_EnvVars = vars; }
    // Sets or replaces one variable; an empty name is ignored.
    void AddEnvVar(const AString& name, const AString& value);

    void ToStruct(JobOptionsStruct& out) const;
    void FromStruct(const JobOptionsStruct& in);

private:
    EnvVarMap m_EnvVars;
};

// Names the job and carries its priority and submission options, all as text, plus two flags; the
// plain form is JobAttributesStruct.
class KESTROCOM_API JobAttributes : public io::CStreamio_block_object {
public:
    AString GetItemName() const override { return "JobAttributes"; }
    io::ReadError DoDataExchange(io::CBlock& block, bool reading) override;

    const AString& GetJobName() const { return m_JobName; }
    void SetJobName(const AString& v) { m_JobName = v; }
    const AString& GetJobPriority() const { return m_JobPriority; }
    void SetJobPriority(const AString& v) { m_JobPriority = v; }
    const AString& GetSubmissionOptions() const { return m_SubmissionOptions; }
    void SetSubmissionOptions(const AString& v) { m_SubmissionOptions = v; }
    bool GetSubmissionOptionsReplace() const { return m_SubmissionOptionsReplace; }
    void SetSubmissionOptionsReplace(bool v) { m_SubmissionOptionsReplace = v; }
    bool GetFixJobName() const { return m_FixJobName; }
    void SetFixJobName(bool v) { m_FixJobName = v; }

    void ToStruct(JobAttributesStruct& out) const;
    void FromStruct(const JobAttributesStruct& in);

private:
    AString m_JobName;
    AString m_JobPriority;
    AString m_SubmissionOptions;
    bool m_SubmissionOptionsReplace = false;
    // Starts true, while JobAttributesStruct::fixJobName starts false, so a default record and a
    // default plain record differ here.
    bool m_FixJobName = true;
};

// Parameters for one library call: the working directory, an opaque window handle and the ids of
// jobs this one depends on; ToInterface fills the CJobParameters a library receives, and
// FromInterface copies them back from any IJobParameters.
class KESTROCOM_API JobParameters : public io::CStreamio_block_object {
public:
    AString GetItemName() const override { return "JobParameters"; }
    io::ReadError DoDataExchange(io::CBlock& block, bool reading) override;

    const AString& GetWorkingDirectory() const { return m_WorkingDirectory; }
    void SetWorkingDirectory(const AString& v) { m_WorkingDirectory = v; }
    // An opaque window handle, carried as its number.
    void* GetHWnd() const { return m_HWnd; }
    void SetHWnd(void* v) { m_HWnd = v; }
    // Dependent ids are reachable only as an iterator range; they keep insertion order and a
    // repeated id is stored again.
    TextList::const_iterator DependentJobIdsBegin() const { return m_DependentJobIds.begin(); }
    TextList::const_iterator DependentJobIdsEnd() const { return m_DependentJobIds.end(); }
    void AddDependentJobId(const AString& id) { m_DependentJobIds.push_back(id); }
    void ClearDependentJobIds() { m_DependentJobIds.clear(); }

    void ToInterface(CJobParameters& out) const;
    void FromInterface(const IJobParameters* in);

private:
    AString m_WorkingDirectory;
    void* m_HWnd = nullptr;
    // CJobParameters keeps its own copy in a std::vector, which is why a library sees the ids as
    // one contiguous [begin, end) range.
    TextList m_DependentJobIds;
};

// How many engines the job runs and how they are laid out over nodes; the plain form is
// JobParallelizationStruct.
class KESTROCOM_API JobParallelization : public io::CStreamio_block_object {
public:
    AString GetItemName() const override { return "JobParallelization"; }
    io::ReadError DoDataExchange(io::CBlock& block, bool reading) override;

    bool GetExclusive() const { return m_Exclusive; }
    void SetExclusive(bool v) { m_Exclusive = v; }
    int GetTotalEngines() const { return m_TotalEngines; }
    void SetTotalEngines(int v) { m_TotalEngines = v; }
    int GetCoresPerEngine() const { return m_CoresPerEngine; }
    void SetCoresPerEngine(int v) { m_CoresPerEngine = v; }
    int GetMaxEnginesPerNode() const { return m_MaxEnginesPerNode; }
    void SetMaxEnginesPerNode(int v) { m_MaxEnginesPerNode = v; }
    int GetFixedCoresPerNode() const { return m_FixedCoresPerNode; }
    void SetFixedCoresPerNode(int v) { m_FixedCoresPerNode = v; }

    // FixedCoresPerNode has no plain field and is not converted.
    void ToStruct(JobParallelizationStruct& out) const;
    // Leaves m_FixedCoresPerNode as it was, since the plain struct gives nothing to take it from.
    void FromStruct(const JobParallelizationStruct& in);

private:
    bool m_Exclusive = false;
    // Starts at 1 while JobParallelizationStruct::totalEngines starts at -1; the other counts
    // start at -1 on both sides.
    int m_TotalEngines = 1;
    int m_CoresPerEngine = -1;
    int m_MaxEnginesPerNode = -1;
    int m_FixedCoresPerNode = -1;
};

// One node's share of a non-uniform request, with the same three fields as NodeUsageStruct.
struct KESTROCOM_API NodeEngineInfo {
    AString NodeName;
    int NumEngines = 0;
    int NumCores = 0;
};

// Nodes with their own engine and core counts, for requests where the nodes differ; the list keeps
// its order.
class KESTROCOM_API NonUniformComputeResources : public io::CStreamio_block_object {
public:
    typedef std::vector<NodeEngineInfo> NodeList;

    AString GetItemName() const override { return "NonUniformComputeResources"; }
    // A read appends to the nodes already held.
    io::ReadError DoDataExchange(io::CBlock& block, bool reading) override;

    const NodeList& GetNodeList() const { return m_Nodes; }
    void SetNodeList(const NodeList& nodes) { m_Nodes = nodes; }

    void ToStruct(NonUniformComputeResourcesStruct& out) const;
    void FromStruct(const NonUniformComputeResourcesStruct& in);

private:
    NodeList m_Nodes;
};

// Node names of the kind SchedGetFilteredNodeListFn returns when given a set of uniform resource
// attributes; the plain form is FilteredNodesStruct.
class KESTROCOM_API FilteredNodes : public io::CStreamio_block_object {
public:
    AString GetItemName() const override { return "FilteredNodes"; }
    io::ReadError DoDataExchange(io::CBlock& block, bool reading) override;

    const TextList& GetNodes() const { return m_Nodes; }
    void SetNodes(const TextList& nodes) { m_Nodes = nodes; }

    void ToStruct(FilteredNodesStruct& out) const;
    void FromStruct(const FilteredNodesStruct& in);

private:
    TextList m_Nodes;
};

// Has no plain counterpart and no conversion; it travels only as a block.
class KESTROCOM_API NodeProperties : public io::CStreamio_block_object {
public:
    AString GetItemName() const override { return "NodeProperties"; }
    io::ReadError DoDataExchange(io::CBlock& block, bool reading) override;

    // Returns a copy of the list, not a reference as most list getters in this file do.
    TextList GetNodeGroupNames() const { return m_NodeGroupNames; }
    void SetNodeGroupNames(const TextList& v) { m_NodeGroupNames = v; }

private:
    TextList m_NodeGroupNames;
};

// Executable, project and argument texts; block form only, and each getter returns a copy.
class KESTROCOM_API TaskProperties : public io::CStreamio_block_object {
public:
    AString GetItemName() const override { return "TaskProperties"; }
    io::ReadError DoDataExchange(io::CBlock& block, bool reading) override;

    AString GetExePathName() const { return m_ExePathName; }
    void SetExePathName(const AString& v) { m_ExePathName = v; }
    AString GetProjectPathName() const { return m_ProjectPathName; }
    void SetProjectPathName(const AString& v) { m_ProjectPathName = v; }
    AString GetCommonArgs() const { return m_CommonArgs; }
    void SetCommonArgs(const AString& v) { m_CommonArgs = v; }
    TextList GetSetupArgs() const { return m_SetupArgs; }
    void SetSetupArgs(const TextList& v) { m_SetupArgs = v; }

private:
    AString m_ExePathName;
    AString m_ProjectPathName;
    AString m_CommonArgs;
    TextList m_SetupArgs;
};

// Thread and engine counts with an exclusive flag and a job name, block form only; Exclusive is
// text here, while JobParallelization holds it as a bool.
class KESTROCOM_API JobProperties : public io::CStreamio_block_object {
public:
    AString GetItemName() const override { return "JobProperties"; }
    io::ReadError DoDataExchange(io::CBlock& block, bool reading) override;

    int GetThreadsPerEngineDistributed() const { return m_ThreadsPerEngineDistributed; }
    void SetThreadsPerEngineDistributed(int v) { m_ThreadsPerEngineDistributed = v; }
    int GetThreadsPerEngineNonDistributed() const { return m_ThreadsPerEngineNonDistributed; }
    void SetThreadsPerEngineNonDistributed(int v) { m_ThreadsPerEngineNonDistributed = v; }
    int GetNumEngines() const { return m_NumEngines; }
    void SetNumEngines(int v) { m_NumEngines = v; }
    int GetEnginesPerNodeConstraint() const { return m_EnginesPerNodeConstraint; }
    void SetEnginesPerNodeConstraint(int v) { m_EnginesPerNodeConstraint = v; }
    AString GetExclusive() const { return m_Exclusive; }
    void SetExclusive(const AString& v) { m_Exclusive = v; }
    AString GetJobName() const { return m_JobName; }
    void SetJobName(const AString& v) { m_JobName = v; }

private:
    int m_ThreadsPerEngineDistributed = 0;
    int m_ThreadsPerEngineNonDistributed = 0;
    int m_NumEngines = 0;
    // Starts at -1, while the other counts of this record start at 0.
    int m_EnginesPerNodeConstraint = -1;
    AString m_Exclusive;
    AString m_JobName;
};

// One attribute a scheduler offers the user: its type, name, description, default, integer range,
// menu items and whether it is primary; AttributeDefStruct has matching fields in the same order
// with the same starting values.
class KESTROCOM_API JobAttributeDef : public io::CStreamio_block_object {
public:
    AString GetItemName() const override { return "JobAttributeDef"; }
    io::ReadError DoDataExchange(io::CBlock& block, bool reading) override;

    int GetType() const { return m_Type; }
    void SetType(int v) { m_Type = v; }
    int GetOptionalType() const { return m_OptionalType; }
    void SetOptionalType(int v) { m_OptionalType = v; }
    const AString& GetName() const { return m_Name; }
    void SetName(const AString& v) { m_Name = v; }
    const AString& GetDescription() const { return m_Description; }
    void SetDescription(const AString& v) { m_Description = v; }
    const AString& GetDefaultValue() const { return m_DefaultValue; }
    void SetDefaultValue(const AString& v) { m_DefaultValue = v; }
    int GetMinIntValue() const { return m_MinIntValue; }
    void SetMinIntValue(int v) { m_MinIntValue = v; }
    int GetMaxIntValue() const { return m_MaxIntValue; }
    void SetMaxIntValue(int v) { m_MaxIntValue = v; }
    const TextList& GetMenuItems() const { return m_MenuItems; }
    void SetMenuItems(const TextList& v) { m_MenuItems = v; }
    bool GetIsPrimaryAttribute() const { return m_IsPrimary; }
    void SetIsPrimaryAttribute(bool v) { m_IsPrimary = v; }

    void ToStruct(AttributeDefStruct& out) const;
    void FromStruct(const AttributeDefStruct& in);

private:
    // All start at 0 / false: a read of a block that lacks them sets nothing.
    int m_Type = 0;
    int m_OptionalType = 0;
    AString m_Name;
    AString m_Description;
    AString m_DefaultValue;
    int m_MinIntValue = 0;
    int m_MaxIntValue = 0;
    TextList m_MenuItems;
    bool m_IsPrimary = false;
};

// The full set of definitions of the kind SchedGetComputeResourceAttributesFn returns; the plain
// form is AttributeDefinitionsStruct.
class KESTROCOM_API JobAttributeDefinitions : public io::CStreamio_block_object {
public:
    typedef std::vector<JobAttributeDef> DefinitionList;

    AString GetItemName() const override { return "JobAttributeDefinitions"; }
    // A read appends; one definition that does not read cleanly empties the
    // whole list and gives its code.
    io::ReadError DoDataExchange(io::CBlock& block, bool reading) override;

    const DefinitionList& GetDefinitions() const { return m_Definitions; }
    void SetDefinitions(const DefinitionList& v) { m_Definitions = v; }

    void ToStruct(AttributeDefinitionsStruct& out) const;
    void FromStruct(const AttributeDefinitionsStruct& in);

private:
    DefinitionList m_Definitions;
};

// Describes one scheduler proxy a user can choose: three names and eight flags; it has getters but
// no setters, so its values come from a constructor, FromStruct or a block read.
class KESTROCOM_API CSelectSchedulerProxySpec : public io::CStreamio_block_object {
public:
    // Declared because the user-declared constructors below would otherwise leave the class
    // without a default one.
    CSelectSchedulerProxySpec() = default;
    CSelectSchedulerProxySpec(const CSelectSchedulerProxySpec&) = default;
    CSelectSchedulerProxySpec(CSelectSchedulerProxySpec&&) = default;
    CSelectSchedulerProxySpec& operator=(const CSelectSchedulerProxySpec&) = default;
    CSelectSchedulerProxySpec& operator=(CSelectSchedulerProxySpec&&) = default;
    // Arguments follow the member order below, eleven in all; with eight bool parameters in a row,
    // only their position tells them apart.
    CSelectSchedulerProxySpec(const AString& proxyName, const AString& displayName, const AString& locSpecName,
                              bool specUserPassword, bool enableServerBrowse, bool disableExclResSel,
                              bool forceExclResSel, bool useAsyncCommands, bool useBroadResSelMethod,
                              bool disableProductPath, bool disableNodeQtySel);
    // explicit, so a SchedProxySpecStruct never turns into a spec without a visible call.
    explicit CSelectSchedulerProxySpec(const SchedProxySpecStruct& in) { FromStruct(in); }

    // The block name is shorter than the class name, so anything that looks for these blocks must
    // use this exact text.
    AString GetItemName() const override { return "SelectSchedProxySpec"; }
    io::ReadError DoDataExchange(io::CBlock& block, bool reading) override;

    const AString& GetProxyName() const { return m_ProxyName; }
    const AString& GetDisplayName() const { return m_DisplayName; }
    const AString& GetLocSpecName() const { return m_LocSpecName; }
    bool GetSpecUserPassword() const { return m_SpecUserPassword; }
    bool GetEnableServerBrowseButton() const { return m_EnableServerBrowse; }
    bool GetDisableExclResourceSelection() const { return m_DisableExclResSel; }
    bool GetForceExclResourceSelection() const { return m_ForceExclResSel; }
    bool GetUseAsyncCommands() const { return m_UseAsyncCommands; }
    bool GetUseBroadResSelMethod() const { return m_UseBroadResSelMethod; }
    bool GetDisableProductPath() const { return m_DisableProductPath; }
    bool GetDisableNodeQtySel() const { return m_DisableNodeQtySel; }

    void ToStruct(SchedProxySpecStruct& out) const;
    void FromStruct(const SchedProxySpecStruct& in);

private:
    AString m_ProxyName;
    AString m_DisplayName;
    AString m_LocSpecName;
    bool m_SpecUserPassword = false;
    bool m_EnableServerBrowse = false;
    bool m_DisableExclResSel = false;
    bool m_ForceExclResSel = false;
    bool m_UseAsyncCommands = false;
    bool m_UseBroadResSelMethod = false;
    bool m_DisableProductPath = false;
    bool m_DisableNodeQtySel = false;
};

// Ordered list of proxy specs of the kind SchedGetProxySpecsFn returns as SchedProxySpecVecStruct.
class KESTROCOM_API CSelectSchedulerProxySpecVec : public io::CStreamio_block_object {
public:
    typedef std::vector<CSelectSchedulerProxySpec> SpecList;

    AString GetItemName() const override { return "SelectSchedProxySpecVec"; }
    // "ProxySpecs" is required: a block without it (a peer's reply may lack
    // it) gives 2, stored, and leaves the list as it was.
    io::ReadError DoDataExchange(io::CBlock& block, bool reading) override;

    SpecList::const_iterator Begin() const { return m_Specs.begin(); }
    SpecList::const_iterator End() const { return m_Specs.end(); }
    size_t GetNumSpecs() const { return m_Specs.size(); }
    // Takes the spec as an rvalue, so callers pass a temporary or std::move their own, which is
    // left moved-from.
    void EmplaceBack(CSelectSchedulerProxySpec&& item) { m_Specs.emplace_back(std::move(item)); }

    void ToStruct(SchedProxySpecVecStruct& out) const;
    void FromStruct(const SchedProxySpecVecStruct& in);

private:
    SpecList m_Specs;
};

}  // namespace GenericScheduler
