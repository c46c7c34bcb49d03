#include "TransportSupport.h"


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
    t_IOContext = ioContext;
}

const void* CurrentIOContext()
{
    return t_IOContext;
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
