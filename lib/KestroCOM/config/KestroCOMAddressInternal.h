#pragma once
// Small IPv4 helpers shared by the address checks and the local-address
// selection (not exported).
#include <arpa/inet.h>
#include <cstdint>

#include "cxcore/AString.h"
#include "cxcore/OS.h"

namespace KestroCOMAddr {

inline bool ParseIPv4(const AString& text, uint32_t& address)
{
    return KstrParseIPV4AddressToNetworkOrder(text, address);
}

inline AString IPv4ToString(uint32_t address)
{
    return KstrIPV4AddressBinaryToString(address);
}

inline bool IsLoopbackValue(uint32_t address)
{
    return (ntohl(address) >> 24) == 127;
}

inline bool IsLoopbackText(const AString& text)
{
    return KstrIsIpv4LoopbackAddress(text);
}

// Network-order mask of `n` leading one bits.
inline uint32_t PrefixMask(unsigned n)
{
    if (n == 0)
        return 0;
    if (n >= 32)
        return 0xffffffffu;
    return htonl(0xffffffffu << (32 - n));
}

inline unsigned LeadingOnes(uint32_t maskNetworkOrder)
{
    uint32_t h = ntohl(maskNetworkOrder);
    unsigned n = 0;
    while (n < 32 && (h & (0x80000000u >> n)))
        ++n;
    return n;
}

} // namespace KestroCOMAddr
