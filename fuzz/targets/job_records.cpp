// Job blocks come from peers (the launch daemon's scheduler interface): every
// record must read any block without throwing, and what it then writes must
// read back into the same record.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <vector>

#include "GenericJobRecords.h"
#include "JobSubmissionUser.h"
#include "SchedulerResourceSpecifier.h"
#include "cxcore/Assert.h"
#include "cxcore/Block.h"

namespace {

using namespace GenericScheduler;

std::vector<std::unique_ptr<io::CStreamio_block_object>> AllRecords()
{
    std::vector<std::unique_ptr<io::CStreamio_block_object>> r;
    r.emplace_back(new JobCmdLine);
    r.emplace_back(new UniformComputeResources);
    r.emplace_back(new JobOptions);
    r.emplace_back(new JobAttributes);
    r.emplace_back(new JobParameters);
    r.emplace_back(new JobParallelization);
    r.emplace_back(new NonUniformComputeResources);
    r.emplace_back(new FilteredNodes);
    r.emplace_back(new NodeProperties);
    r.emplace_back(new TaskProperties);
    r.emplace_back(new JobProperties);
    r.emplace_back(new JobAttributeDef);
    r.emplace_back(new JobAttributeDefinitions);
    r.emplace_back(new CSelectSchedulerProxySpec);
    r.emplace_back(new CSelectSchedulerProxySpecVec);
    r.emplace_back(new CSchedulerResourceSpecifier);
    return r;
}

AString Written(io::CStreamio_block_object& record)
{
    io::CBlock b(record.GetItemName());
    record.Write(b);
    return b.Pack();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    static const bool once = [] {
        IgnoreAllAsserts_G = true;  // malformed job options report an assertion
        setenv("KESTROCOM_JOBUSER_OUTER_KEY", "8f1e2d3c4b5a69788796a5b4c3d2e1f00f1e2d3c4b5a69788796a5b4c3d2e1f0", 1);
        setenv("KESTROCOM_JOBUSER_SALT", "F0E1D2C3B4A5968778695A4B3C2D1E0F0123456789ABCDEFFEDCBA9876543210", 1);
        return true;
    }();
    (void)once;
    io::CBlock block;
    if (!block.Unpack(AString(reinterpret_cast<const char*>(data), size)))
        return 0;

    auto first = AllRecords();
    auto second = AllRecords();
    for (size_t i = 0; i < first.size(); ++i) {
        const io::ReadError r = first[i]->Read(block);
        if (r < 0 || r > 2)
            std::abort();
        const AString text = Written(*first[i]);
        io::CBlock again;
        if (!again.Unpack(text))
            std::abort();
        second[i]->Read(again);
        if (Written(*second[i]) != text)
            std::abort();
    }
    // The user only reads: its writes draw a new random key each time.
    JobSubmissionUser user;
    const io::ReadError r = user.Read(block);
    if (r != kJobUserCryptoError && (r < 0 || r > 2))
        std::abort();
    return 0;
}
