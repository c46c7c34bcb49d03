#pragma once
// The machine's IPv4 interfaces and the choice of local addresses to publish
// or to match against a peer. The configuration manager's address operations
// are thin wrappers over these functions; the matching functions take the
// local list (and, where needed, a netmask source) as input so that they can
// be exercised without touching real interfaces.
#include <cstdint>
#include <functional>
#include <map>
#include <vector>

#include "cxcore/AString.h"
#include "KestroCOMExport.h"
#include "TransportEnvironment.h"  // SubnetSpec

namespace KestroCOM {
// A configuration block, the configuration file or the machine's interfaces
// are missing or unreadable.
constexpr int kErrConfigMissing = -16;
}


// Orders network-order IPv4 values by their fourth octet, then the third,
// second and first (the bytes read as a little-endian number).
struct KESTROCOM_API KestroIPv4MapOrder {
    bool operator()(uint32_t a, uint32_t b) const;
};
// address -> netmask, both in network byte order.
typedef std::map<uint32_t, uint32_t, KestroIPv4MapOrder> KestroIPv4NetmaskMap;

namespace KestroCOM {
namespace LocalAddress {

// Reads the IPv4 interfaces (SIOCGIFCONF). List mode (`map` null): loopback
// and other address texts in interface order. Map mode (`loopback`/`others`
// null): non-loopback address -> netmask. 0, or -16 with `error` set.
KESTROCOM_API int GetNetworkInterfaceInfo(std::vector<AString>* loopback, std::vector<AString>* others,
                                          KestroIPv4NetmaskMap* map, AString& error);
// How often the last enumeration of this thread had to grow its buffer.
KESTROCOM_API int LastEnumerationBufferGrowths();

// GetIPAddressVecOfLocalMachine: see the configuration manager.
KESTROCOM_API int GetIPAddressVecOfLocalMachine(std::vector<AString>& list, AString& error, bool loopbackFirst);

// Subnets of the non-loopback interfaces, in map order; false when the
// interfaces cannot be read.
KESTROCOM_API bool GetLocalMachineSubnets(std::vector<SubnetSpec>& subnets);

// Supplies the interface map on demand; returns 0 or a failure code.
typedef std::function<int(KestroIPv4NetmaskMap&)> NetmaskMapSource;
KESTROCOM_API NetmaskMapSource SystemNetmaskMapSource();

// Selection of the addresses to publish from `local` by the three preference
// texts. `error` keeps what it held unless a preference applies.
KESTROCOM_API void SelectForConnectionToDesktop(const std::vector<AString>& local, const AString& preferredIP,
                                                const AString& preferredSubnet, const AString& productSubnet,
                                                const NetmaskMapSource& maps, std::vector<AString>& out,
                                                AString& error);
// Matches a preferred subnet text (any of its three forms).
KESTROCOM_API void MatchPreferredSubnet(const AString& subnet, const std::vector<AString>& local,
                                        const NetmaskMapSource& maps, std::vector<AString>& out, AString& error);
// Bare network prefix through each address's own netmask; `nicRule` compares
// the masked bits of both sides instead of requiring A & mask == P.
KESTROCOM_API void MatchNetworkPrefixOnly(const AString& prefix, bool nicRule, const std::vector<AString>& local,
                                          const NetmaskMapSource& maps, std::vector<AString>& out, AString& error);
// All local addresses sharing the longest common leading bits with `ref`.
KESTROCOM_API void BestMatch(const AString& ref, const std::vector<AString>& local, std::vector<AString>& out);
// GetIPAddressesForConnectionToDesktop2's choice for a reference address.
KESTROCOM_API void SelectForReference(const AString& ref, const std::vector<AString>& local,
                                      const NetmaskMapSource& maps, std::vector<AString>& out, AString& error);
// When `out` is empty: fills `error` (if empty) from `format` and `value`,
// logs it and makes `out` the whole local list.
KESTROCOM_API void CheckForEmptyAddressVector(std::vector<AString>& out, const std::vector<AString>& local,
                                              AString& error, const char* format, const AString& value);

// "localhost" (any case), "." and the loopback name forms.
KESTROCOM_API bool IsSymbolicLocalMachineName(const AString& name);

// Registry-override preferences, read once per process. True when any of the
// three keys was present.
KESTROCOM_API bool GetRegistryPreferences(AString& ip, AString& subnet, AString& productSubnet);

// Engine-address matching mode, read once per process from
// RADARIRO_DESKTOP_SUBNET_FROM_COMENGINE_ADDR.
enum MatchMode { kBestMatch = 0, kNicMatch = 1 };
KESTROCOM_API MatchMode GetEngineAddressMatchMode();

} // namespace LocalAddress
} // namespace KestroCOM
