/*
 * Parses and classifies address, netmask, subnet and host-name texts. Text-to-value parsing goes
 * through the KestroCOMAddr helpers. A netmask is valid when it equals the mask rebuilt from its
 * count of leading one bits. Host names are tested as an IPv4 literal first, then as "localhost",
 * and only then through the system resolver. A resolver that simply finds no name logs at level 3;
 * any other resolver error logs at level 2. In both cases the result is false or an empty name.
 */
#include "KestroCOMAddressChecks.h"

#include <netdb.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <cerrno>
#include <climits>
#include <cstring>
#include <set>

#include "cxcore/Log.h"
#include "cxcore/OS.h"
#include "KestroCOMAddressInternal.h"

const AString KestroCOM::kLocalHostName("localhost");

namespace {

AString ErrnoText(int err)
{
    return core::GetSystemErrorString(err);
}

// AI_ADDRCONFIG asks only for address families that are configured on this machine. Only success
// matters here, so the result list is freed without being read.
bool CanResolveHostName(const AString& name)
{
    addrinfo hints{};
    hints.ai_flags = AI_ADDRCONFIG;
    hints.ai_family = AF_UNSPEC;
    addrinfo* result = nullptr;
    // getaddrinfo takes a C string, so the name is first turned into a byte string.
    std::string bytes = name.Serialize(i18n::kByteText);
    int rc = getaddrinfo(bytes.c_str(), nullptr, &hints, &result);
    if (rc == 0) {
        freeaddrinfo(result);
        VadUvazo(3, "KestroCOM::CanResolveHostName: host hame \"%s\" may be resolved to one or more IP addresses.\n",
                 name.c_str());
        return true;
    }
    if (rc == EAI_NONAME)
        VadUvazo(3, "KestroCOM::CanResolveHostName: Cannot resolve host name \"%s\": %s\n", name.c_str(),
                 gai_strerror(rc));
    else if (rc == EAI_SYSTEM) {
        // With EAI_SYSTEM the reason is in errno. It is saved before any logging call can
        // overwrite it.
        int err = errno;
        VadUvazo(2, "KestroCOM::CanResolveHostName: Error resolving host name \"%s\": (%d) %s\n", name.c_str(), err,
                 ErrnoText(err).c_str());
    } else
        VadUvazo(2, "KestroCOM::CanResolveHostName: Error resolving host name \"%s\": (%d) %s\n", name.c_str(), rc,
                 gai_strerror(rc));
    return false;
}

} // namespace

bool KestroCOM::IPV4AddressToBinaryInNetworkOrder(uint32_t& address, const AString& text)
{
    return KestroCOMAddr::ParseIPv4(text, address);
}

bool KestroCOM::VerifyIPV4Address(const AString& text)
{
    uint32_t a = 0;
    return IPV4AddressToBinaryInNetworkOrder(a, text);
}

bool KestroCOM::VerifySubnetPrefixLength(const AString& text)
{
    long n = 0;
    if (!text.IsNumber(n, 10))
        return false;
    if (n < INT_MIN || n > INT_MAX)
        return false;
    return n >= 0 && n <= 32;
}

bool KestroCOM::SubnetMaskToPrefixLength(int& length, const AString& text)
{
    uint32_t mask = 0;
    if (!IPV4AddressToBinaryInNetworkOrder(mask, text))
        return false;
    unsigned ones = KestroCOMAddr::LeadingOnes(mask);
    length = int(ones);
    return mask == KestroCOMAddr::PrefixMask(ones);
}

bool KestroCOM::VerifySubnetMask(const AString& text)
{
    int n = 0;
    return SubnetMaskToPrefixLength(n, text);
}

namespace {

// Splits at the first '/'; false when there is none.
bool SplitSubnet(const AString& s, AString& prefix, AString& second)
{
    size_t slash = s.find('/');
    if (slash == AString::npos)
        return false;
    prefix = s.Left(slash);
    second = s.Mid(slash + 1);
    return true;
}

} // namespace

bool KestroCOM::VerifyPreferredSubnetString(const AString& text)
{
    // Works on a copy, so the caller's text is never rewritten.
    AString s = text;
    return NormalizePreferredSubnetString(s);
}

bool KestroCOM::NormalizePreferredSubnetString(AString& text)
{
    if (text.empty())
        return false;
    AString prefix, second;
    if (!SplitSubnet(text, prefix, second))
        return VerifyIPV4Address(text);
    if (!VerifyIPV4Address(prefix))
        return false;
    // A prefix-length form is accepted as written.
    if (VerifySubnetPrefixLength(second))
        return true;
    int length = 0;
    if (!SubnetMaskToPrefixLength(length, second))
        return false;
    text.Format("%s/%d", prefix.c_str(), length);
    return true;
}

AString KestroCOM::IPV4AddressToHostName(uint32_t address)
{
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_port = 0;
    sa.sin_addr.s_addr = address;
    char host[512] = {0};
    AString text = KestroCOMAddr::IPv4ToString(address);
    // NI_NAMEREQD makes the call fail instead of returning the numeric form, so an empty result
    // means the address has no name.
    int rc = getnameinfo(reinterpret_cast<sockaddr*>(&sa), sizeof sa, host, sizeof host, nullptr, 0, NI_NAMEREQD);
    if (rc == 0) {
        VadUvazo(3, "KestroCOM::IPV4AddressToHostName: IPV4 address %s appears to be associated with host \"%s\".\n",
                 text.c_str(), host);
        return AString(host);
    }
    if (rc == EAI_NONAME)
        VadUvazo(3, "KestroCOM::IPV4AddressToHostName: IPV4 address %s host lookup failed: %s\n", text.c_str(),
                 gai_strerror(rc));
    else if (rc == EAI_SYSTEM) {
        int err = errno;
        VadUvazo(2, "KestroCOM::IPV4AddressToHostName: IPV4 address %s host lookup error: (%d) %s\n", text.c_str(),
                 err, ErrnoText(err).c_str());
    } else
        VadUvazo(2, "KestroCOM::IPV4AddressToHostName: IPV4 address %s host lookup error: (%d) %s\n", text.c_str(),
                 rc, gai_strerror(rc));
    return AString();
}

int KestroCOM::CheckHostName(const AString& text)
{
    AString name = text;
    name.Trim();
    // The C literal is two backslashes. After trimming, a leading "\\" is cut off, so "\\host" is
    // checked as "host".
    if (name.size() > 1 && name.StartsWith("\\\\"))
        name = name.Mid(2);
    // Covers blank text and a bare "\\".
    if (name.empty())
        return kHostNameEmpty;
    uint32_t address = 0;
    if (IPV4AddressToBinaryInNetworkOrder(address, name)) {
        // Any 127.x.x.x address is classed without a reverse look-up.
        if (KestroCOMAddr::IsLoopbackValue(address))
            return kHostNameLoopbackAddress;
        return IPV4AddressToHostName(address).empty() ? kHostNameAddressWithoutName : kHostNameAddressWithName;
    }
    // Compared ignoring case, and classed without calling the resolver.
    if (name.CompareNoCase(kLocalHostName) == 0)
        return kHostNameLocalHost;
    return CanResolveHostName(name) ? kHostNameResolves : kHostNameUnresolvable;
}

void KestroCOM::CheckHostNames(bool& anyEmpty, std::vector<AString>& unresolvable, std::vector<AString>& withoutHostName,
                               const std::vector<AString>& names)
{
    anyEmpty = false;
    unresolvable.clear();
    withoutHostName.clear();
    // Names are compared ignoring case. "Host" and "host" are checked once, and the first spelling
    // is the one recorded.
    std::set<AString, NoCaseLess> seen;
    for (auto const& n : names) {
        if (!seen.insert(n).second)
            continue;
        switch (CheckHostName(n)) {
        case kHostNameUnresolvable: unresolvable.push_back(n); break;
        case kHostNameAddressWithoutName: withoutHostName.push_back(n); break;
        case kHostNameEmpty: anyEmpty = true; break;
        // Names in the other classes are not recorded anywhere.
        default: break;
        }
    }
}
