#pragma once
// How a job asks for compute resources: one resource request of each kind and
// the method that says which one applies. Each resource request is a record and
// at the same time the interface a scheduler proxy library reads it through.
//
// Totals come from peers' values: they are computed in 64-bit arithmetic and
// give -1 when they do not fit in an int (or for a method other than 1 to 5).
#include "GenericJobRecords.h"
#include "JobPlainRecords.h"

namespace GenericScheduler {

class KESTROCOM_API CSpecifyNodesAndCores : public ISpecifyNodesAndCores, public io::CStreamio_block_object {
public:
    int GetTotalNodes() const override { return m_TotalNodes; }
    int GetTotalCores() const override { return m_TotalCores; }
    bool GetIsExclusive() const override { return m_IsExclusive; }
    AString GetItemName() const override { return "CSpecifyNodesAndCores"; }
    io::ReadError DoDataExchange(io::CBlock& block, bool reading) override;

    void SetTotalNodes(int v) { m_TotalNodes = v; }
    void SetTotalCores(int v) { m_TotalCores = v; }
    void SetIsExclusive(bool v) { m_IsExclusive = v; }

private:
    int m_TotalCores = 0;
    int m_TotalNodes = 0;
    bool m_IsExclusive = false;
};

class KESTROCOM_API CSpecifyCoresAndRAM : public ISpecifyCoresAndRAM, public io::CStreamio_block_object {
public:
    int GetTotalNumCores() const override { return m_TotalNumCores; }
    int GetRAMPerCoreInMB() const override { return m_RAMPerCoreInMB; }
    bool GetIsExclusive() const override { return m_IsExclusive; }
    AString GetItemName() const override { return "CSpecifyCoresAndRAM"; }
    io::ReadError DoDataExchange(io::CBlock& block, bool reading) override;

    void SetTotalNumCores(int v) { m_TotalNumCores = v; }
    void SetRAMPerCoreInMB(int v) { m_RAMPerCoreInMB = v; }
    void SetIsExclusive(bool v) { m_IsExclusive = v; }

private:
    int m_TotalNumCores = 0;
    int m_RAMPerCoreInMB = 0;
    bool m_IsExclusive = false;
};

class KESTROCOM_API CSpecifyJobParallelization : public ISpecifyJobParallelization,
                                                 public io::CStreamio_block_object {
public:
    void GetJobParallelizationStruct(JobParallelizationStruct& out) const override { m_JobParallelization.ToStruct(out); }
    AString GetItemName() const override { return "CSpecifyJobParallelization"; }
    // The keys of "JobParallelization", directly in this block.
    io::ReadError DoDataExchange(io::CBlock& block, bool reading) override
    {
        return m_JobParallelization.DoDataExchange(block, reading);
    }

    const JobParallelization& GetJobParallelization() const { return m_JobParallelization; }
    void SetJobParallelization(const JobParallelization& v) { m_JobParallelization = v; }
    // Nodes the engines need with FixedCoresPerNode cores per node; -1 when
    // FixedCoresPerNode is not positive. A CoresPerEngine of 0 or less counts
    // as no engine fitting a node (then one engine per node).
    int GetSpecifiedNodesTotal() const;

private:
    JobParallelization m_JobParallelization;
};

class KESTROCOM_API CSpecifyNodeList : public ISpecifyNodeList, public io::CStreamio_block_object {
public:
    void GetNonUniformComputeResourcesStruct(NonUniformComputeResourcesStruct& out) const override
    {
        m_Resources.ToStruct(out);
    }
    AString GetItemName() const override { return "CSpecifyNodeList"; }
    // The "NodeEngineInfo" blocks, directly in this block.
    io::ReadError DoDataExchange(io::CBlock& block, bool reading) override
    {
        return m_Resources.DoDataExchange(block, reading);
    }

    const NonUniformComputeResources& GetNonUniformComputeResources() const { return m_Resources; }
    void SetNonUniformComputeResources(const NonUniformComputeResources& v) { m_Resources = v; }

private:
    NonUniformComputeResources m_Resources;
};

class KESTROCOM_API CSchedulerResourceSpecifier : public ISchedulerResourceSpecifier,
                                                  public io::CStreamio_block_object {
public:
    Method GetMethod() const override { return static_cast<Method>(m_method); }
    // Each reports an assertion when the method selects another kind, and
    // still returns the member.
    const ISpecifyNodesAndCores& GetISpecifyNodesAndCores() const override;
    const ISpecifyNodeList& GetISpecifyNodeList() const override;
    const ISpecifyJobParallelization& GetISpecifyJobParallelization() const override;
    const ISpecifyCoresAndRAM& GetISpecifyCoresAndRAM() const override;
    AString GetItemName() const override { return "CSchedulerResourceSpecifier"; }
    // "Method", then the selected resource request as "MethodSubBlock". A method
    // other than 1 to 5 exchanges only "Method" and gives 2. The result is
    // not stored as the record's read error.
    io::ReadError DoDataExchange(io::CBlock& block, bool reading) override;

    void SetSpecifyNodesAndCores(const CSpecifyNodesAndCores& v);
    void SetSpecifyJobParallelization(const CSpecifyJobParallelization& v);
    void SetSpecifyCoresAndRAM(const CSpecifyCoresAndRAM& v);
    // `automatic` picks the automatic node list (method 4), else method 2.
    void SetSpecifyNodeList(const CSpecifyNodeList& v, bool automatic);

    // The resource request for `method` (2 and 4 share the node list); null,
    // with an assertion, for any other value.
    io::CStreamio_block_object* GetStreamioBlockObject(Method method);

    int GetSpecifiedCoresTotal() const;
    int GetSpecifiedNodesTotal() const;

private:
    CSpecifyNodesAndCores m_NodesAndCores;
    CSpecifyNodeList m_NodeList;
    CSpecifyJobParallelization m_JobParallelization;
    CSpecifyCoresAndRAM m_CoresAndRAM;
    int m_method = MethodUnset;
};

}  // namespace GenericScheduler
