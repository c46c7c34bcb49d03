// An explicit node list: one nested "NodeEngineInfo" block per node.
#include "GenericJobRecords.h"
#include "JobRecordSupport.h"

namespace GenericScheduler {

namespace {
struct Keys {
    AString block{"NodeEngineInfo"}, nodeName{"NodeName"}, numEngines{"NumEngines"}, numCores{"NumCores"};
};
const Keys& K()
{
    static const Keys keys;
    return keys;
}
}  // namespace

// Writing adds one block per node and never clears `block`. Reading takes each nested block whose
// name matches with case ignored and skips all others, so a block holding two "NodeEngineInfo"
// blocks and one other block appends two nodes.
io::ReadError NonUniformComputeResources::DoDataExchange(io::CBlock& block, bool reading)
{
    if (!reading) {
        for (const NodeEngineInfo& n : m_Nodes) {
            io::CBlock& b = block.AddBlock(K().block);
            b.AddText(K().nodeName, n.NodeName);
            b.AddInt(K().numEngines, n.NumEngines);
            b.AddInt(K().numCores, n.NumCores);
        }
        return io::kNoError;
    }
    // Appends to the nodes already held.
    for (const io::CBlock_item& item : block) {
        if (!detail::IsBlockNamed(item, K().block))
            continue;
        const io::CBlock& b = *item.Block();
        NodeEngineInfo n;  // counts absent from the block stay 0
        n.NodeName = b.GetText(K().nodeName);
        b.Get(K().numEngines, n.NumEngines);
        b.Get(K().numCores, n.NumCores);
        m_Nodes.push_back(n);
    }
    return io::kNoError;
}

// ConvertList empties out.nodes first, so the result holds exactly m_Nodes in order; names pass
// through the byte encoding and are cut at a NUL.
void NonUniformComputeResources::ToStruct(NonUniformComputeResourcesStruct& out) const
{
    detail::ConvertList(out.nodes, m_Nodes, [](const NodeEngineInfo& n) {
        NodeUsageStruct p;
        p.nodeName = detail::ToPlainText(n.NodeName);
        p.numEngines = n.NumEngines;
        p.numCores = n.NumCores;
        return p;
    });
}

// Unlike reading from a block, this replaces the node list instead of appending to it.
void NonUniformComputeResources::FromStruct(const NonUniformComputeResourcesStruct& in)
{
    detail::ConvertList(m_Nodes, in.nodes, [](const NodeUsageStruct& p) {
        NodeEngineInfo n;
        n.NodeName = detail::FromPlain(p.nodeName);
        n.NumEngines = p.numEngines;
        n.NumCores = p.numCores;
        return n;
    });
}

}  // namespace GenericScheduler
