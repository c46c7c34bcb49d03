#pragma once
// What the transport needs from the process around it: process-wide ids and
// the address settings. The runtime installs its environment once, at the
// edge; until then (and in programs without a runtime) the transport keeps
// to the defaults: no published addresses, no loopback preference, not a
// service.
#include <cstdint>
#include <vector>

#include "cxcore/AString.h"
#include "KestroCOMExport.h"

namespace io { class CBlock; }
class KestroIDServer;
class KestroMutex;

// One subnet of this machine: an IPv4 address in the first 4 bytes (network
// byte order), the other 12 zero, and its prefix length (0..32).
struct SubnetSpec {
    unsigned char address[16] = {0};
    uint32_t prefixLength = 0;
};

namespace KestroCOM {
namespace Transport {

// Results of the environment's look-ups.
enum EnvironmentResult { kEnvOK = 0, kEnvNotConfigured = -16 };

class KESTROCOM_API ITransportEnvironment {
public:
    virtual ~ITransportEnvironment() = default;
    virtual bool UseLoopbackAddress() const = 0;
    virtual int GetLocalAddresses(std::vector<AString>& addresses) const = 0;
    virtual void GetLocalSubnets(std::vector<SubnetSpec>& subnets) const = 0;
    virtual int GetCommunicationBlock(io::CBlock& block, const AString& name) const = 0;
    virtual int SetDefaultCommBlock(const io::CBlock& block) = 0;
    // A service never adds the loopback address to what it publishes.
    virtual bool IsService() const = 0;
};

// Installs the environment (null restores the defaults); the caller keeps
// it alive for the rest of the process.
KESTROCOM_API void SetEnvironment(ITransportEnvironment* environment);
KESTROCOM_API ITransportEnvironment& Environment();

// The one id source of the process: connections, creators, managers and
// every object of the runtime draw from it, so no two share an id.
KESTROCOM_API int NextUniqueID();
KESTROCOM_API KestroIDServer& IDServer();
KESTROCOM_API KestroMutex& IDServerLock();

} // namespace Transport
} // namespace KestroCOM
