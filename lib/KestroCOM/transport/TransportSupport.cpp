/*
 * Keeps a per-thread marker of the I/O context the calling thread serves, and forwards each
 * configuration look-up to whatever environment is installed at the moment of the call.
 */
#include "TransportSupport.h"

#include "TransportEnvironment.h"
#include "cxcore/Block.h"

namespace KestroCOM {
namespace Transport {

namespace {
// Each thread starts at null, so only threads that call SetCurrentIOContext count as transport I/O
// threads.
thread_local const void* t_IOContext = nullptr;
} // namespace

void SetCurrentIOContext(const void* ioContext)
{
    t_IOContext = ioContext;
}

const void* CurrentIOContext()
{
    return t_IOContext;
}

bool ConfigUseLoopbackAddress()
{
    return Environment().UseLoopbackAddress();
}

int ConfigGetLocalAddresses(std::vector<AString>& addresses)
{
    return Environment().GetLocalAddresses(addresses);
}

int ConfigSetDefaultCommBlock(const io::CBlock& block)
{
    return Environment().SetDefaultCommBlock(block);
}

void ConfigGetLocalSubnets(std::vector<SubnetSpec>& subnets)
{
    Environment().GetLocalSubnets(subnets);
}

int ConfigGetCommunicationBlock(io::CBlock& block, const AString& name)
{
    return Environment().GetCommunicationBlock(block, name);
}

} // namespace Transport
} // namespace KestroCOM
