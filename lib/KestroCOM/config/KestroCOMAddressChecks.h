#pragma once
// Parsing and checking of IPv4 address texts, netmasks, preferred-subnet
// texts and host names. Address values are u32 in network byte order.
#include <cstdint>
#include <vector>

#include "cxcore/AString.h"
#include "KestroCOMExport.h"

namespace KestroCOM {

// "localhost"
extern KESTROCOM_API const AString kLocalHostName;

// Host-name classes of CheckHostName.
enum HostNameClass {
    kHostNameEmpty = 0,
    kHostNameLoopbackAddress = 1,
    kHostNameAddressWithName = 2,
    kHostNameAddressWithoutName = 3,
    kHostNameLocalHost = 4,
    kHostNameResolves = 5,
    kHostNameUnresolvable = 6,
};

// False when the text is not a dotted-decimal IPv4 address; `address` is then
// left as passed.
KESTROCOM_API bool IPV4AddressToBinaryInNetworkOrder(uint32_t& address, const AString& text);
KESTROCOM_API bool VerifyIPV4Address(const AString& text);
// A decimal number from 0 to 32.
KESTROCOM_API bool VerifySubnetPrefixLength(const AString& text);
// Stores the number of leading one bits of the mask in `length` (when the
// text is an address at all); true only when no one bit follows a zero bit.
KESTROCOM_API bool SubnetMaskToPrefixLength(int& length, const AString& text);
KESTROCOM_API bool VerifySubnetMask(const AString& text);
// a.b.c.d, a.b.c.d/n (0..32) or a.b.c.d/m.m.m.m
KESTROCOM_API bool VerifyPreferredSubnetString(const AString& text);
// As VerifyPreferredSubnetString; a netmask form becomes the prefix-length
// form (10.0.0.0/255.0.0.0 -> 10.0.0.0/8).
KESTROCOM_API bool NormalizePreferredSubnetString(AString& text);
// One of HostNameClass. May block on the system resolver.
KESTROCOM_API int CheckHostName(const AString& text);
// Classifies each distinct name (case ignored, first occurrence kept).
KESTROCOM_API void CheckHostNames(bool& anyEmpty, std::vector<AString>& unresolvable,
                                  std::vector<AString>& withoutHostName, const std::vector<AString>& names);
// Reverse look-up; empty when the address has no name.
KESTROCOM_API AString IPV4AddressToHostName(uint32_t address);

} // namespace KestroCOM
