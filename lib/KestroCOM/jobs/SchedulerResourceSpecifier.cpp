/*
 * Exchanges and evaluates a job's resource request, in which an integer method picks one of four
 * held request records. The setters store a request and set the method together, so the method
 * names the last request set. DoDataExchange exchanges the method first and then only that
 * request, inside a nested block. The totals switch on the method and pass 64-bit sums and
 * products through ToIntTotal, so peer values that do not fit in an int become -1.
 */
#include "SchedulerResourceSpecifier.h"

#include <climits>
#include <cstdint>

#include "cxcore/Assert.h"
#include "JobRecordSupport.h"

namespace GenericScheduler {

namespace {
constexpr int kNoTotal = -1;

int ToIntTotal(int64_t v)
{
    // For example, 3,000,000,000 becomes -1, while 2,000,000,000 is kept.
    return v < INT_MIN || v > INT_MAX ? kNoTotal : static_cast<int>(v);
}
}  // namespace

io::ReadError CSpecifyNodesAndCores::DoDataExchange(io::CBlock& block, bool reading)
{
    // Failing keys are counted into one result, which Finish also stores as this record's read
    // error.
    detail::KeyExchange x(block, reading);
    x("TotalCores", m_TotalCores)("TotalNodes", m_TotalNodes)("IsExclusive", m_IsExclusive);
    return x.Finish(*this);
}

io::ReadError CSpecifyCoresAndRAM::DoDataExchange(io::CBlock& block, bool reading)
{
    detail::KeyExchange x(block, reading);
    x("TotalCores", m_TotalNumCores)("RAMPerCore", m_RAMPerCoreInMB)("IsExclusive", m_IsExclusive);
    return x.Finish(*this);
}

int CSpecifyJobParallelization::GetSpecifiedNodesTotal() const
{
    const JobParallelization& p = m_JobParallelization;
    const int64_t fixedCores = p.GetFixedCoresPerNode();
    if (fixedCores <= 0)
        return kNoTotal;
    // A peer may send 0 cores per engine; no engine then fits a node.
    const int64_t coresPerEngine = p.GetCoresPerEngine();
    // Worked example: 16 fixed cores per node and 4 cores per engine give 4 engines per node; with
    // no positive maximum, 10 total engines need (10 + 3) / 4 = 3 nodes.
    const int64_t enginesPerNode = coresPerEngine > 0 ? fixedCores / coresPerEngine : 0;
    int64_t limit = p.GetMaxEnginesPerNode();
    // A maximum engines per node counts only when it is below what fits, so a maximum of 2 in the
    // example above gives 5 nodes. When no engine fits, limit becomes 1 whatever the maximum is.
    if (limit <= 0 || limit >= enginesPerNode)
        limit = enginesPerNode > 0 ? enginesPerNode : 1;
    return ToIntTotal((int64_t(p.GetTotalEngines()) + limit - 1) / limit);
}

const ISpecifyNodesAndCores& CSchedulerResourceSpecifier::GetISpecifyNodesAndCores() const
{
    if (m_method != MethodAutoNodesAndCores)
        KES_ASSERT_IMPL("m_method == MethodAutoNodesAndCores");
    return m_NodesAndCores;
}

const ISpecifyNodeList& CSchedulerResourceSpecifier::GetISpecifyNodeList() const
{
    if (m_method != MethodNodeList && m_method != MethodAutoNodeList)
        KES_ASSERT_IMPL("m_method == MethodNodeList || m_method == MethodAutoNodeList");
    return m_NodeList;
}

const ISpecifyJobParallelization& CSchedulerResourceSpecifier::GetISpecifyJobParallelization() const
{
    if (m_method != MethodSpecifyJobParallelization)
        KES_ASSERT_IMPL("m_method == MethodSpecifyJobParallelization");
    return m_JobParallelization;
}

const ISpecifyCoresAndRAM& CSchedulerResourceSpecifier::GetISpecifyCoresAndRAM() const
{
    if (m_method != MethodAutoCoresAndRAM)
        KES_ASSERT_IMPL("m_method == MethodAutoCoresAndRAM");
    return m_CoresAndRAM;
}

// Each setter sets the method along with its request and leaves the other requests as they were.
void CSchedulerResourceSpecifier::SetSpecifyNodesAndCores(const CSpecifyNodesAndCores& v)
{
    m_NodesAndCores = v;
    m_method = MethodAutoNodesAndCores;
}

void CSchedulerResourceSpecifier::SetSpecifyJobParallelization(const CSpecifyJobParallelization& v)
{
    m_JobParallelization = v;
    m_method = MethodSpecifyJobParallelization;
}

void CSchedulerResourceSpecifier::SetSpecifyCoresAndRAM(const CSpecifyCoresAndRAM& v)
{
    m_CoresAndRAM = v;
    m_method = MethodAutoCoresAndRAM;
}

void CSchedulerResourceSpecifier::SetSpecifyNodeList(const CSpecifyNodeList& v, bool automatic)
{
    m_NodeList = v;
    m_method = automatic ? MethodAutoNodeList : MethodNodeList;
}

io::CStreamio_block_object* CSchedulerResourceSpecifier::GetStreamioBlockObject(Method method)
{
    switch (method) {
    case MethodSpecifyJobParallelization:
        return &m_JobParallelization;
    case MethodNodeList:
    case MethodAutoNodeList:
        return &m_NodeList;
    case MethodAutoNodesAndCores:
        return &m_NodesAndCores;
    case MethodAutoCoresAndRAM:
        return &m_CoresAndRAM;
    default:
        KES_ASSERT_IMPL("0");
        return nullptr;
    }
}

io::ReadError CSchedulerResourceSpecifier::DoDataExchange(io::CBlock& block, bool reading)
{
    static const AString kSubBlock("MethodSubBlock");
    // On read, the method has to be known before the request can be chosen, which is why it comes
    // first.
    io::CReadError result = io::DoDataExchange(block, reading, "Method", m_method);
    io::CStreamio_block_object* selected = GetStreamioBlockObject(static_cast<Method>(m_method));
    // For an unknown method the result is kMissingElement alone, whatever the Method key gave.
    if (!selected)
        return io::kMissingElement;
    if (!reading) {
        // The request is written into its own block, which is then attached to `block` as one
        // nested item.
        io::CBlock sub(kSubBlock);
        result += selected->DoDataExchange(sub, false);
        block.AddBlock(std::move(sub));
    } else {
        // The first matching sub-block is copied, so the request reads from a copy and `block` is
        // left unchanged.
        const io::CBlock* found = detail::FindBlockNoCase(block, kSubBlock);
        io::CBlock sub = found ? *found : io::CBlock(kSubBlock);  // absent: its keys read as missing
        result += selected->DoDataExchange(sub, true);
    }
    return result;
}

int CSchedulerResourceSpecifier::GetSpecifiedCoresTotal() const
{
    switch (m_method) {
    case MethodSpecifyJobParallelization: {
        const JobParallelization& p = m_JobParallelization.GetJobParallelization();
        // For example, 100,000 engines of 32,000 cores each make 3,200,000,000, which gives -1.
        return ToIntTotal(int64_t(p.GetTotalEngines()) * p.GetCoresPerEngine());
    }
    case MethodNodeList:
    case MethodAutoNodeList: {
        int64_t sum = 0;
        for (const NodeEngineInfo& n : m_NodeList.GetNonUniformComputeResources().GetNodeList())
            sum += n.NumCores;  // at most 2^31 entries of 2^31: no overflow in 64 bits
        return ToIntTotal(sum);
    }
    case MethodAutoNodesAndCores:
        return m_NodesAndCores.GetTotalCores();
    case MethodAutoCoresAndRAM:
        return m_CoresAndRAM.GetTotalNumCores();
    default:
        KES_ASSERT_IMPL("0");
        return kNoTotal;
    }
}

int CSchedulerResourceSpecifier::GetSpecifiedNodesTotal() const
{
    switch (m_method) {
    case MethodSpecifyJobParallelization:
        return m_JobParallelization.GetSpecifiedNodesTotal();
    case MethodNodeList:
    case MethodAutoNodeList:
        // Each listed node counts once, whatever its core count.
        return ToIntTotal(static_cast<int64_t>(m_NodeList.GetNonUniformComputeResources().GetNodeList().size()));
    case MethodAutoNodesAndCores:
        return m_NodesAndCores.GetTotalNodes();
    case MethodAutoCoresAndRAM:
        // This kind of request holds no node count.
        return kNoTotal;
    default:
        KES_ASSERT_IMPL("0");
        return kNoTotal;
    }
}

}  // namespace GenericScheduler
