/*
 * Keeps a per-thread pointer to the current I/O context, tests whether a text is an IPv4 loopback
 * address, and forwards configuration queries to the configuration manager held by the runtime
 * globals. Each forward looks up the manager on every call. When there is none, it returns -16 or
 * false, or leaves the subnets untouched.
 */
#include "TransportSupport.h"

#include <cstdio>

#include "IKestroCOMConfigurationManager.h"
#include "KestroCOMGlobals.h"
#include "KestroCOMLocalAddress.h"
#include "cxcore/Block.h"

namespace KestroCOM {
namespace Transport {

namespace {
thread_local const void* t_IOContext = nullptr;

IKestroCOMConfigurationManager* Config()
{
    return KestroCOM::GetKestroCOMGlobalsInitializer()->GetCOMConfigurationManager();
}
} // namespace

void SetCurrentIOContext(const void* ioContext)
{
    // Only the calling thread sees this value; every other thread keeps its own, which starts as
    // null.
    t_IOContext = ioContext;
}

const void* CurrentIOContext()
{
    return t_IOContext;
}

bool IsLoopbackIPv4Text(const AString& text)
{
    unsigned a, b, c, d;
    char extra;
    if (std::sscanf(text.c_str(), "%u.%u.%u.%u%c", &a, &b, &c, &d, &extra) != 4)
        return false;
    return a == 127 && b <= 255 && c <= 255 && d <= 255;
}

bool ConfigUseLoopbackAddress()
{
    IKestroCOMConfigurationManager* cm = Config();
    return cm ? cm->UseLoopbackAddressForConnectionToDesktop() : false;
}

int ConfigGetLocalAddresses(std::vector<AString>& addresses)
{
    IKestroCOMConfigurationManager* cm = Config();
    if (!cm)
        return -16;
    AString error;
    return cm->GetIPAddressVecOfLocalMachine(addresses, error, false);
}

int ConfigSetDefaultCommBlock(const io::CBlock& block)
{
    IKestroCOMConfigurationManager* cm = Config();
    return cm ? cm->SetDefaultCommBlock(block) : -16;
}

void ConfigGetLocalSubnets(std::vector<SubnetSpec>& subnets)
{
    if (IKestroCOMConfigurationManager* cm = Config())
        cm->GetSubnetsOfLocalMachine(subnets);
}

int ConfigGetCommunicationBlock(io::CBlock& block, const AString& name)
{
    IKestroCOMConfigurationManager* cm = Config();
    return cm ? cm->GetCommunicationBlock(block, name) : -16;
}

} // namespace Transport
} // namespace KestroCOM
