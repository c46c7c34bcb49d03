// The job records made of plain keys, and their plain conversions.
#include "GenericJobRecords.h"

#include <cstdint>

#include "cxcore/Log.h"
#include "JobRecordSupport.h"

namespace GenericScheduler {

using detail::FromPlain;
using detail::KeyExchange;
using detail::ToPlain;
using detail::ToPlainText;

namespace {
// Job ids go out in the platform's wide encoding; our texts already hold
// UTF-8, which is what that gives.
constexpr i18n::TEncoding kJobIdEncoding = i18n::kUTF8;
}  // namespace

// ---------------------------------------------------------------- JobCmdLine

io::ReadError JobCmdLine::DoDataExchange(io::CBlock& block, bool reading)
{
    // KeyExchange ties the block to the direction given by `reading`, so each key call below
    // either fills the member from the block or stores the member into it, and Finish turns what
    // was gathered into the record's read result.
    KeyExchange x(block, reading);
    x.List("CmdLineArgs", m_CmdLineArgs);
    return x.Finish(*this);
}

// ToPlain is applied to each argument as it stands, unlike the dependent job ids in
// JobParameters::ToInterface, which are first serialized in kJobIdEncoding.
void JobCmdLine::ToStruct(CmdLineStruct& out) const
{
    // Arguments are the text's own bytes.
    detail::ConvertList(out.args, m_CmdLineArgs, [](const AString& a) { return ToPlain(a); });
}

void JobCmdLine::FromStruct(const CmdLineStruct& in)
{
    // FromPlain is the reverse of the ToPlain used in ToStruct, so a list sent out and read back
    // keeps its order and length.
    detail::ConvertList(m_CmdLineArgs, in.args, FromPlain);
}

// ---------------------------------------------------------------- JobAttributes

io::ReadError JobAttributes::DoDataExchange(io::CBlock& block, bool reading)
{
    // These key texts are function-local statics, so they are built once on the first exchange and
    // reused on every later call. Changing a key's text would stop older stored blocks from being
    // read under it.
    static const AString kJobName("JobName"), kJobPriority("JobPriority"), kSubmissionOptions("SubmissionOptions"),
        kSubmissionOptionsReplace("SubmissionOptionsReplace"), kFixJobName("FixJobName");
    KeyExchange x(block, reading);
    // The four keys are exchanged in a single chain, and their order is the order in which they
    // are written.
    x(kJobName, m_JobName)(kJobPriority, m_JobPriority)(kSubmissionOptions, m_SubmissionOptions)(
        kSubmissionOptionsReplace, m_SubmissionOptionsReplace);
    // Older writers lack the key: missing is no error.
    const io::ReadError fix = x.Uncounted(kFixJobName, m_FixJobName);
    // Only a real read failure of FixJobName is logged, for example a present but unreadable
    // value. A missing key returns kMissingElement and is silent, and on writing nothing is logged
    // at all.
    if (reading && fix != io::kNoError && fix != io::kMissingElement && my_kes_debug_data.IsOn())
        VadUvazo(4, "%s: JobAttributes::DoDataExchange(), read error code %d for FixJobName attribute.\n",
                 "GenericScheduler", fix);
    // The FixJobName result is used only for the log above, and what the caller gets is whatever
    // Finish reports.
    return x.Finish(*this);
}

void JobAttributes::ToStruct(JobAttributesStruct& out) const
{
    // Texts go out through ToPlainText, while the bool and the replace setting are copied
    // unchanged.
    out.jobName = ToPlainText(m_JobName);
    out.jobPriority = ToPlainText(m_JobPriority);
    out.submissionOptions = ToPlainText(m_SubmissionOptions);
    out.submissionOptionsReplace = m_SubmissionOptionsReplace;
    out.fixJobName = m_FixJobName;
}

void JobAttributes::FromStruct(const JobAttributesStruct& in)
{
    m_JobName = FromPlain(in.jobName);
    m_JobPriority = FromPlain(in.jobPriority);
    m_SubmissionOptions = FromPlain(in.submissionOptions);
    m_SubmissionOptionsReplace = in.submissionOptionsReplace;
    m_FixJobName = in.fixJobName;
}

// ---------------------------------------------------------------- JobParameters

io::ReadError JobParameters::DoDataExchange(io::CBlock& block, bool reading)
{
    KeyExchange x(block, reading);
    // On reading, the working directory is filled from the block, and on writing it is stored into
    // it.
    x("WorkingDirectory", m_WorkingDirectory);
    // A missing handle reads as null.
    uint64_t hwnd = reading ? 0 : static_cast<uint64_t>(reinterpret_cast<uintptr_t>(m_HWnd));
    // The handle travels as a 64-bit integer so that a pointer of either width fits. On writing it
    // carries the pointer's value, and on reading it starts at 0, so a key that is absent leaves
    // 0.
    x("HWnd", hwnd);
    // The integer is turned back into a pointer only when reading, and writing leaves m_HWnd as it
    // was.
    if (reading)
        m_HWnd = reinterpret_cast<void*>(static_cast<uintptr_t>(hwnd));
    x.List("DependentJobIds", m_DependentJobIds);
    return x.Finish(*this);
}

// The output's dependent ids are cleared before the loop, so calling this twice does not duplicate
// them. Each id is serialized in kJobIdEncoding and then passed through ToPlain.
void JobParameters::ToInterface(CJobParameters& out) const
{
    out.SetWorkingDirectory(ToPlainText(m_WorkingDirectory));
    out.SetHWnd(m_HWnd);
    out.ClearDependentJobIds();
    for (const AString& id : m_DependentJobIds)
        out.AddDependentJobId(ToPlain(id.Serialize(kJobIdEncoding)));
}

// A null interface leaves every member as it was.
void JobParameters::FromInterface(const IJobParameters* in)
{
    if (!in)
        return;
    m_WorkingDirectory = FromPlain(in->GetWorkingDirectory());
    m_HWnd = in->GetHWnd();
    // The old ids are dropped first, so the record ends with exactly the interface's ids. An empty
    // begin..end range leaves the list empty.
    m_DependentJobIds.clear();
    for (const std::string* id = in->DependentJobIdsBegin(); id != in->DependentJobIdsEnd(); ++id)
        m_DependentJobIds.push_back(FromPlain(*id));
}

// ---------------------------------------------------------------- JobParallelization

io::ReadError JobParallelization::DoDataExchange(io::CBlock& block, bool reading)
{
    KeyExchange x(block, reading);
    // The order of this chain is the order the keys are written in, and a reader looks them up by
    // these names.
    x("Exclusive", m_Exclusive)("TotalEngines", m_TotalEngines)("CoresPerEngine", m_CoresPerEngine)(
        "MaxEnginesPerNode", m_MaxEnginesPerNode);
    // Newer than the other keys; its absence is no error.
    x.Uncounted("FixedCoresPerNode", m_FixedCoresPerNode);
    return x.Finish(*this);
}

// Only the four chained fields are copied into the struct, each field unchanged.
void JobParallelization::ToStruct(JobParallelizationStruct& out) const
{
    out.exclusive = m_Exclusive;
    out.totalEngines = m_TotalEngines;
    out.coresPerEngine = m_CoresPerEngine;
    out.maxEnginesPerNode = m_MaxEnginesPerNode;
}

void JobParallelization::FromStruct(const JobParallelizationStruct& in)
{
    m_Exclusive = in.exclusive;
    m_TotalEngines = in.totalEngines;
    m_CoresPerEngine = in.coresPerEngine;
    m_MaxEnginesPerNode = in.maxEnginesPerNode;
}

// ---------------------------------------------------------------- FilteredNodes

io::ReadError FilteredNodes::DoDataExchange(io::CBlock& block, bool reading)
{
    KeyExchange x(block, reading);
    // The stored key is "NodeNames" while the member is m_Nodes, so renaming either one alone
    // breaks the match with existing blocks.
    x.List("NodeNames", m_Nodes);
    return x.Finish(*this);
}

void FilteredNodes::ToStruct(FilteredNodesStruct& out) const
{
    // Node names are the text's own bytes.
    detail::ConvertList(out.nodeNames, m_Nodes, [](const AString& n) { return ToPlain(n); });
}

void FilteredNodes::FromStruct(const FilteredNodesStruct& in)
{
    detail::ConvertList(m_Nodes, in.nodeNames, FromPlain);
}

// ---------------------------------------------------------------- properties

io::ReadError NodeProperties::DoDataExchange(io::CBlock& block, bool reading)
{
    KeyExchange x(block, reading);
    // The record holds only the list of node group names.
    x.List("NodeGroupNames", m_NodeGroupNames);
    return x.Finish(*this);
}

io::ReadError TaskProperties::DoDataExchange(io::CBlock& block, bool reading)
{
    KeyExchange x(block, reading);
    // The three texts are exchanged before the SetupArgs list.
    x("ExePathName", m_ExePathName)("ProjectPathName", m_ProjectPathName)("CommonArgs", m_CommonArgs);
    x.List("SetupArgs", m_SetupArgs);
    return x.Finish(*this);
}

io::ReadError JobProperties::DoDataExchange(io::CBlock& block, bool reading)
{
    KeyExchange x(block, reading);
    // Several keys differ from their members, for example "ThreadsNonDistributed" maps to
    // m_ThreadsPerEngineNonDistributed and "EnginesPerNode" maps to m_EnginesPerNodeConstraint.
    // The key texts are what stored blocks contain, so they must stay as they are even if a member
    // is renamed.
    x("NumEngines", m_NumEngines)("ThreadsPerEngineDistributed", m_ThreadsPerEngineDistributed)(
        "ThreadsNonDistributed", m_ThreadsPerEngineNonDistributed)("EnginesPerNode", m_EnginesPerNodeConstraint)(
        "Exclusive", m_Exclusive)("JobName", m_JobName);
    return x.Finish(*this);
}

// ---------------------------------------------------------------- JobAttributeDef

io::ReadError JobAttributeDef::DoDataExchange(io::CBlock& block, bool reading)
{
    static const AString kType("Type"), kOptionalType("OptionalType"), kName("Name"), kDescription("Description"),
        kDefaultValue("DefaultValue"), kMinIntValue("MinIntValue"), kMaxIntValue("MaxIntValue"),
        kMenuItems("MenuItems"), kIsPrimary("IsPrimary");
    KeyExchange x(block, reading);
    // The seven scalar keys come first and MenuItems after them, and IsPrimary is handled apart
    // from the rest.
    x(kType, m_Type)(kOptionalType, m_OptionalType)(kName, m_Name)(kDescription, m_Description)(
        kDefaultValue, m_DefaultValue)(kMinIntValue, m_MinIntValue)(kMaxIntValue, m_MaxIntValue);
    x.List(kMenuItems, m_MenuItems);
    // Older writers lack the flag: it then reads as false and is no error.
    if (x.Uncounted(kIsPrimary, m_IsPrimary) != io::kNoError && reading) {
        m_IsPrimary = false;
        // The failed IsPrimary lookup would otherwise leave the block in an error state. SetGood
        // clears it so that Finish judges the record only by its other keys.
        block.SetGood();
    }
    return x.Finish(*this);
}

void JobAttributeDef::ToStruct(AttributeDefStruct& out) const
{
    out.type = m_Type;
    out.optionalType = m_OptionalType;
    out.name = ToPlainText(m_Name);
    out.description = ToPlainText(m_Description);
    out.defaultValue = ToPlainText(m_DefaultValue);
    // The integer bounds go out as minValue and maxValue, and FromStruct reads them back from the
    // same fields.
    out.minValue = m_MinIntValue;
    out.maxValue = m_MaxIntValue;
    // Menu items go through ToPlainText like the other texts, not through the raw ToPlain used for
    // command-line arguments.
    detail::ConvertList(out.menuItems, m_MenuItems, ToPlainText);
    out.isPrimary = m_IsPrimary;
}

void JobAttributeDef::FromStruct(const AttributeDefStruct& in)
{
    m_Type = in.type;
    m_OptionalType = in.optionalType;
    m_Name = FromPlain(in.name);
    m_Description = FromPlain(in.description);
    m_DefaultValue = FromPlain(in.defaultValue);
    m_MinIntValue = in.minValue;
    m_MaxIntValue = in.maxValue;
    detail::ConvertList(m_MenuItems, in.menuItems, FromPlain);
    m_IsPrimary = in.isPrimary;
}

// ---------------------------------------------------------------- proxy specs

CSelectSchedulerProxySpec::CSelectSchedulerProxySpec(const AString& proxyName, const AString& displayName,
                                                     const AString& locSpecName, bool specUserPassword,
                                                     bool enableServerBrowse, bool disableExclResSel,
                                                     bool forceExclResSel, bool useAsyncCommands,
                                                     bool useBroadResSelMethod, bool disableProductPath,
                                                     bool disableNodeQtySel)
    : m_ProxyName(proxyName), m_DisplayName(displayName), m_LocSpecName(locSpecName),
      m_SpecUserPassword(specUserPassword), m_EnableServerBrowse(enableServerBrowse),
      m_DisableExclResSel(disableExclResSel), m_ForceExclResSel(forceExclResSel),
      m_UseAsyncCommands(useAsyncCommands), m_UseBroadResSelMethod(useBroadResSelMethod),
      m_DisableProductPath(disableProductPath), m_DisableNodeQtySel(disableNodeQtySel)
{
}

// The bool keys keep the short member names, whereas the struct in ToStruct uses longer ones, for
// example enableServerBrowseButton.
io::ReadError CSelectSchedulerProxySpec::DoDataExchange(io::CBlock& block, bool reading)
{
    KeyExchange x(block, reading);
    x("ProxyName", m_ProxyName)("DisplayName", m_DisplayName)("LocSpecName", m_LocSpecName)(
        "SpecUserPassword", m_SpecUserPassword)("EnableServerBrowse", m_EnableServerBrowse)(
        "DisableExclResSel", m_DisableExclResSel)("ForceExclResSel", m_ForceExclResSel)(
        "UseAsyncCommands", m_UseAsyncCommands)("UseBroadResSelMethod", m_UseBroadResSelMethod)(
        "DisableProductPath", m_DisableProductPath)("DisableNodeQtySel", m_DisableNodeQtySel);
    return x.Finish(*this);
}

void CSelectSchedulerProxySpec::ToStruct(SchedProxySpecStruct& out) const
{
    out.proxyName = ToPlainText(m_ProxyName);
    out.displayName = ToPlainText(m_DisplayName);
    out.locSpecName = ToPlainText(m_LocSpecName);
    out.specUserPassword = m_SpecUserPassword;
    out.enableServerBrowseButton = m_EnableServerBrowse;
    out.disableExclResourceSelection = m_DisableExclResSel;
    out.forceExclResourceSelection = m_ForceExclResSel;
    out.useAsyncCommands = m_UseAsyncCommands;
    out.useBroadResSelMethod = m_UseBroadResSelMethod;
    out.disableProductPath = m_DisableProductPath;
    out.disableNodeQtySel = m_DisableNodeQtySel;
}

// The whole object is rebuilt through the constructor and assigned, so every field is replaced.
// The nine flags are positional bools, so two swapped arguments here would still compile and
// silently exchange settings.
void CSelectSchedulerProxySpec::FromStruct(const SchedProxySpecStruct& in)
{
    *this = CSelectSchedulerProxySpec(FromPlain(in.proxyName), FromPlain(in.displayName), FromPlain(in.locSpecName),
                                      in.specUserPassword, in.enableServerBrowseButton,
                                      in.disableExclResourceSelection, in.forceExclResourceSelection,
                                      in.useAsyncCommands, in.useBroadResSelMethod, in.disableProductPath,
                                      in.disableNodeQtySel);
}

io::ReadError CSelectSchedulerProxySpecVec::DoDataExchange(io::CBlock& block, bool reading)
{
    KeyExchange x(block, reading);
    // DoDataExchangeStlBlockObject is called with kExcRequired, and the catch shows it can end by
    // throwing an io::ReadError. Catching it here keeps the error from leaving this method.
    try {
        x.Add(io::DoDataExchangeStlBlockObject(block, reading, "ProxySpecs", m_Specs, io::kExcRequired));
    } catch (io::ReadError e) {
        // The list is required, but a peer's reply decides whether it is
        // there: report it like any missing key.
        x.Add(e);
    }
    // After the catch, the list's outcome is part of the same Finish result as any other key.
    const io::ReadError r = x.Finish(*this);
    // The log line packs the whole block into text, and this cost is paid only above debug level
    // 3.
    if (my_kes_debug_data.GetLevel() > 3)
        VadUvazo(4, "*Info: CSelectSchedulerProxySpecVec::DoDataExchange() do_read=%s, has_error=%s, block=\"%s\".\n",
                 reading ? "true" : "false", r != io::kNoError ? "true" : "false", block.Pack().c_str());
    return r;
}

void CSelectSchedulerProxySpecVec::ToStruct(SchedProxySpecVecStruct& out) const
{
    // Each spec is converted through its own ToStruct into a fresh struct, so the output list
    // keeps the specs' order.
    detail::ConvertList(out.specs, m_Specs, [](const CSelectSchedulerProxySpec& s) {
        SchedProxySpecStruct p;
        s.ToStruct(p);
        return p;
    });
}

void CSelectSchedulerProxySpecVec::FromStruct(const SchedProxySpecVecStruct& in)
{
    // Each struct is turned back into a spec through the spec's constructor that takes the struct.
    detail::ConvertList(m_Specs, in.specs, [](const SchedProxySpecStruct& p) { return CSelectSchedulerProxySpec(p); });
}

}  // namespace GenericScheduler
