/*
 * Finds the machine's IPv4 addresses and netmasks by making SIOCGIFCONF and SIOCGIFNETMASK calls
 * on a datagram socket, then chooses which of them to offer for a connection to the desktop.
 * GetNetworkInterfaceInfo is the one enumeration. In list mode it splits addresses into loopback
 * and others; in map mode it records each non-loopback address with its mask. The selection
 * functions take the local address list plus a NetmaskMapSource and filter by a preferred IP, a
 * preferred subnet, a product subnet or a COM engine address, falling back to the whole local list
 * through CheckForEmptyAddressVector when nothing matches. Registry preferences and the
 * environment match mode are each read once per process and cached.
 */
#include "KestroCOMLocalAddress.h"

#include <net/if.h>
#include <netinet/in.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "cxcore/Log.h"
#include "cxcore/RegistryOverride.h"
#include "KestroCOMAddressChecks.h"
#include "KestroCOMAddressInternal.h"

using KestroCOMAddr::IPv4ToString;
using KestroCOMAddr::IsLoopbackValue;
using KestroCOMAddr::ParseIPv4;
using KestroCOMAddr::PrefixMask;

namespace {

// Size in bytes of the first SIOCGIFCONF buffer. It doubles on each retry, so after the 8 growths
// that kMaxIfconfAttempts allows, the last try uses 40960 bytes.
constexpr size_t kFirstIfconfBuffer = 160;
constexpr int kMaxIfconfAttempts = 9;
// Environment variable that picks how SelectForReference matches an engine address: "nic" uses the
// adapters' masks, and any other value or none uses best prefix match.
const char* const kMatchModeVar = "RADARIRO_DESKTOP_SUBNET_FROM_COMENGINE_ADDR";
const char* const kPreferenceSection = "Desktop/Settings/ProjectOptions";

// Number of doublings done by the latest GetNetworkInterfaceInfo on this thread. It is reset at
// each call and read by LastEnumerationBufferGrowths, so it describes only the calling thread's
// own last enumeration.
thread_local int t_bufferGrowths = 0;

uint32_t LittleEndianValue(uint32_t networkOrder)
{
    unsigned char b[4];
    std::memcpy(b, &networkOrder, 4);
    return uint32_t(b[0]) | (uint32_t(b[1]) << 8) | (uint32_t(b[2]) << 16) | (uint32_t(b[3]) << 24);
}

// Common exit for enumeration errors: logs the prepared message, closes the socket when one was
// opened (callers pass -1 before it exists) and returns kErrConfigMissing.
int EnumerationFailure(AString& error, int fd)
{
    VadUvazo(1, "*Error: %s\n", error.c_str());
    if (fd >= 0)
        close(fd);
    return KestroCOM::kErrConfigMissing;
}

// Local texts converted once; unconvertible entries are logged and left out.
struct Converted {
    AString text;
    // Binary form from ParseIPv4, compared bitwise with masks and prefixes parsed the same way and
    // used directly as a key into the netmask map.
    uint32_t value;
};

// Keeps the input order, so callers that stop at the first match honour the order of the local
// list.
std::vector<Converted> ConvertLocal(const std::vector<AString>& local)
{
    std::vector<Converted> out;
    for (auto const& t : local) {
        uint32_t v = 0;
        if (!ParseIPv4(t, v)) {
            VadUvazo(1, "*Warning: KestroCOMConfigurationManager error converting IP address to binary: \"%s\".\n",
                     t.c_str());
            continue;
        }
        out.push_back({t, v});
    }
    return out;
}

} // namespace

// Strict weak order over the byte-weighted key built by LittleEndianValue.
bool KestroIPv4MapOrder::operator()(uint32_t a, uint32_t b) const
{
    return LittleEndianValue(a) < LittleEndianValue(b);
}

int KestroCOM::LocalAddress::LastEnumerationBufferGrowths()
{
    return t_bufferGrowths;
}

// With a null map it fills the loopback and others lists; either list may be null to drop that
// kind. With a map it fills only the map, with non-loopback address-to-mask pairs. Returns 0, or
// kErrConfigMissing with `error` set and logged; every failure happens before any entry is added.
int KestroCOM::LocalAddress::GetNetworkInterfaceInfo(std::vector<AString>* loopback, std::vector<AString>* others,
                                                     KestroIPv4NetmaskMap* map, AString& error)
{
    t_bufferGrowths = 0;
    // Close-on-exec keeps this socket out of any child process started while it is open.
    int fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (fd < 0) {
        error.Format("Error opening socket while getting IP addresses for the local machine: %d\n", errno);
        return EnumerationFailure(error, -1);
    }

    // The kernel returns only whole entries that fit; a buffer with no room
    // left may have cut the list, so grow it and ask again.
    std::vector<char> buffer;
    ifconf ifc{};
    size_t size = kFirstIfconfBuffer;
    for (int attempt = 1;; ++attempt) {
        buffer.assign(size, 0);
        ifc.ifc_len = int(size);
        ifc.ifc_buf = buffer.data();
        if (ioctl(fd, SIOCGIFCONF, &ifc) < 0) {
            error.Format("Error in ioctl while getting IP addresses for the local machine: %d\n", errno);
            return EnumerationFailure(error, fd);
        }
        // A reply that fills the buffer to within less than one whole entry may have been cut
        // short, so only a reply with a full entry's room to spare ends the loop.
        if (size_t(ifc.ifc_len) + sizeof(ifreq) <= size)
            break;
        // The ninth attempt still leaving no spare room is reported as overflow rather than grown
        // again.
        if (attempt == kMaxIfconfAttempts) {
            error = "Buffer overflow in ioctl while getting IP addresses for the local machine.\n";
            return EnumerationFailure(error, fd);
        }
        size *= 2;
        ++t_bufferGrowths;
    }

    // ifc_len is the number of bytes the kernel wrote, so this division gives the count of whole
    // entries.
    size_t count = size_t(ifc.ifc_len) / sizeof(ifreq);
    const ifreq* entries = reinterpret_cast<const ifreq*>(buffer.data());
    for (size_t i = 0; i < count; ++i) {
        const ifreq& e = entries[i];
        // Skipped non-IPv4 entries still advance i, so the index in the log lines counts every
        // returned entry.
        if (e.ifr_addr.sa_family != AF_INET)
            continue;
        sockaddr_in sin;
        std::memcpy(&sin, &e.ifr_addr, sizeof sin);
        uint32_t address = sin.sin_addr.s_addr;
        AString text = IPv4ToString(address);
        bool isLoopback = IsLoopbackValue(address);
        if (!map) {
            if (isLoopback) {
                VadUvazo(1, "*Info: IP Address %d of machine is = %s (a loopback IP address).\n", int(i), text.c_str());
                if (loopback)
                    loopback->push_back(text);
            } else {
                VadUvazo(1, "*Info: IP Address %d of machine is = %s.\n", int(i), text.c_str());
                if (others)
                    others->push_back(text);
            }
            continue;
        }
        // Map mode leaves out loopback addresses; MatchNetworkPrefixOnly gives them an all-ones
        // mask instead.
        if (isLoopback)
            continue;
        // A fresh request carries only the interface name, terminated in case the copied name
        // filled all IFNAMSIZ bytes.
        ifreq req{};
        std::memcpy(req.ifr_name, e.ifr_name, IFNAMSIZ);
        req.ifr_name[IFNAMSIZ - 1] = 0;
        // A failed mask lookup drops just this address from the map, and callers then treat it as
        // having no known mask.
        if (ioctl(fd, SIOCGIFNETMASK, &req) < 0) {
            int err = errno;
            VadUvazo(1, "*Warning: Error getting net mask for IP Address %s: %s\n", text.c_str(),
                     core::GetSystemErrorString(err).c_str());
            continue;
        }
        sockaddr_in maskAddr;
        std::memcpy(&maskAddr, &req.ifr_netmask, sizeof maskAddr);
        uint32_t mask = maskAddr.sin_addr.s_addr;
        VadUvazo(2, "*Info: Net mask associated with IP Address %s is %s\n", text.c_str(), IPv4ToString(mask).c_str());
        map->emplace(address, mask); // the first interface with an address wins
    }
    close(fd);
    return 0;
}

int KestroCOM::LocalAddress::GetIPAddressVecOfLocalMachine(std::vector<AString>& list, AString& error,
                                                           bool loopbackFirst)
{
    VadUvazo(2, "Calling KestroCOMConfigurationManager::GetIPAddressVecOfLocalMachine().\n");
    std::vector<AString> loopback, others;
    int rc = GetNetworkInterfaceInfo(&loopback, &others, nullptr, error);
    if (rc == 0) {
        list.clear();
        if (loopbackFirst) {
            if (loopback.empty())
                list.push_back("127.0.0.1");
            else
                list = loopback;
        }
        list.insert(list.end(), others.begin(), others.end());
    }
    if (list.empty())
        list.push_back("127.0.0.1");
    if (rc == 0 && list.size() >= 2)
        error = "This machine has multiple IP addresses. In case of communication issues, refer to product "
                "documentation for multiple IP addresses.\n";
    return rc;
}

// Appends one SubnetSpec per map entry, in the map's order, without clearing `subnets`. On
// enumeration failure it returns false and leaves `subnets` untouched.
bool KestroCOM::LocalAddress::GetLocalMachineSubnets(std::vector<SubnetSpec>& subnets)
{
    KestroIPv4NetmaskMap map;
    AString error;
    if (GetNetworkInterfaceInfo(nullptr, nullptr, &map, error) != 0)
        return false;
    for (auto const& [address, mask] : map) {
        SubnetSpec s;
        // Copies the address bytes as stored, so address[0] is the first dotted octet of the
        // network-order value.
        std::memcpy(s.address, &address, 4);
        s.prefixLength = KestroCOMAddr::LeadingOnes(mask);
        VadUvazo(3, "*Info: IP subnet %d.%d.%d.%d/%u %s\n", s.address[0], s.address[1], s.address[2], s.address[3],
                 s.prefixLength, " found in GetLocalMachineSubnets()");
        subnets.push_back(s);
    }
    return true;
}

// The matching functions take their netmask map from a NetmaskMapSource; this one runs the live
// map-mode enumeration and returns its status.
KestroCOM::LocalAddress::NetmaskMapSource KestroCOM::LocalAddress::SystemNetmaskMapSource()
{
    return [](KestroIPv4NetmaskMap& map) {
        AString error;
        return GetNetworkInterfaceInfo(nullptr, nullptr, &map, error);
    };
}

// Fallback shared by every selection: an empty result becomes a copy of all local addresses.
// `error` gets the formatted no-match text only if an earlier step left it empty, so a more
// specific reason, such as invalid input or a failed mask lookup, is kept.
void KestroCOM::LocalAddress::CheckForEmptyAddressVector(std::vector<AString>& out, const std::vector<AString>& local,
                                                         AString& error, const char* format, const AString& value)
{
    if (!out.empty())
        return;
    if (error.empty())
        error.Format(format, value.c_str());
    VadUvazo(1, "*Warning: KestroCOMConfigurationManager error getting IP addresses for connection to desktop: %s\n",
             error.c_str());
    out = local;
}

// Needs masks from `maps`. If parsing the prefix or building the map fails, `out` is left
// unchanged and `error` is set. Loopback local addresses use an all-ones mask, and other addresses
// with no map entry are skipped.
void KestroCOM::LocalAddress::MatchNetworkPrefixOnly(const AString& prefix, bool nicRule,
                                                     const std::vector<AString>& local, const NetmaskMapSource& maps,
                                                     std::vector<AString>& out, AString& error)
{
    VadUvazo(4, "*Info: KestroCOMConfigurationManager preferred subnet address is a network prefix only.\n");
    uint32_t p = 0;
    if (!ParseIPv4(prefix, p)) {
        VadUvazo(1, "*Warning: KestroCOMConfigurationManager error converting preferred subnet address to binary: \"%s\".\n",
                 prefix.c_str());
        error.Format("Invalid preferred subnet address \"%s\" ignored.", prefix.c_str());
        return;
    }
    KestroIPv4NetmaskMap map;
    // A missing source is treated the same as a source that fails.
    if (!maps || maps(map) != 0) {
        error.Format("Error obtaining subnet masks for network adapters; preferred subnet address \"%s\" ignored.",
                     prefix.c_str());
        VadUvazo(1, "*Warning: KestroCOMConfigurationManager: %s\n", error.c_str());
        return;
    }
    for (auto const& a : ConvertLocal(local)) {
        uint32_t mask = 0xffffffffu;
        if (!IsLoopbackValue(a.value)) {
            auto it = map.find(a.value);
            if (it == map.end()) {
                VadUvazo(1, "*Warning: KestroCOMConfigurationManager unable to lookup network mask for IP address: "
                            "\"%s\". This IP address will be ignored.\n", a.text.c_str());
                continue;
            }
            mask = it->second;
        }
        VadUvazo(4, "*Info: KestroCOMConfigurationManager: Checking IP address \"%s\".\n", a.text.c_str());
        VadUvazo(4, "*Info: KestroCOMConfigurationManager subnet mask = \"%s\".\n", IPv4ToString(mask).c_str());
        bool match = nicRule ? ((a.value ^ p) & mask) == 0 : (a.value & mask) == p;
        if (match) {
            VadUvazo(1, "*Info: KestroCOMConfigurationManager: IP address %s matches preferred subnet address.\n",
                     a.text.c_str());
            out.push_back(a.text);
        }
    }
}

// Accepts a bare prefix matched against each adapter's own mask, prefix/length with a length of 1
// to 32, or prefix/dotted-mask. Matches are appended in local-list order; any failure is recorded
// in `error` and ends in the fallback to all local addresses.
void KestroCOM::LocalAddress::MatchPreferredSubnet(const AString& subnet, const std::vector<AString>& local,
                                                   const NetmaskMapSource& maps, std::vector<AString>& out,
                                                   AString& error)
{
    error.clear();
    VadUvazo(4, "*Info: KestroCOMConfigurationManager preferred subnet address string = \"%s\".\n", subnet.c_str());
    const char* const noMatch = "Preferred subnet address \"%s\" does not match any IP addresses of the local machine.";
    if (!subnet.Match("*/*")) {
        MatchNetworkPrefixOnly(subnet, false, local, maps, out, error);
        CheckForEmptyAddressVector(out, local, error, noMatch, subnet);
        return;
    }
    size_t slash = subnet.find('/');
    AString p = subnet.Left(slash), q = subnet.Mid(slash + 1);
    if (p.empty() || q.empty() || q.find('/') != AString::npos) {
        error.Format("Error converting preferred subnet address string \"%s\" to network prefix and subnet mask or "
                     "prefix length; preferred subnet address ignored.", subnet.c_str());
        VadUvazo(1, "*Warning: KestroCOMConfigurationManager: %s\n", error.c_str());
        CheckForEmptyAddressVector(out, local, error, noMatch, subnet);
        return;
    }
    VadUvazo(4, "*Info: KestroCOMConfigurationManager network prefix = \"%s\".\n", p.c_str());
    VadUvazo(4, "*Info: KestroCOMConfigurationManager subnet mask = \"%s\".\n", q.c_str());

    uint32_t prefix = 0, mask = 0;
    bool prefixOk = ParseIPv4(p, prefix);
    if (!prefixOk)
        VadUvazo(1, "*Warning: KestroCOMConfigurationManager error converting network prefix of preferred subnet "
                    "address to binary: \"%s\".\n", p.c_str());
    bool maskOk;
    long n = 0;
    // A decimal from 1 to 32 is a prefix length, so "/24" gives PrefixMask(24). Any other text,
    // including 0, is parsed as a dotted mask instead.
    if (q.IsNumber(n, 10) && n >= 1 && n <= 32) {
        VadUvazo(4, "*Info: KestroCOMConfigurationManager network prefix length specified with network prefix.\n");
        VadUvazo(4, "*Info: KestroCOMConfigurationManager network prefix length = %u.\n", unsigned(n));
        mask = PrefixMask(unsigned(n));
        maskOk = true;
    } else {
        VadUvazo(4, "*Info: KestroCOMConfigurationManager subnet mask specified with network prefix.\n");
        maskOk = ParseIPv4(q, mask);
        if (!maskOk)
            VadUvazo(1, "*Warning: KestroCOMConfigurationManager error converting subnet mask of preferred subnet "
                        "address to binary: \"%s\".\n", q.c_str());
    }

    if (prefixOk && maskOk) {
        // The prefix is not masked first: host bits in it match nothing.
        for (auto const& a : ConvertLocal(local)) {
            if ((a.value & mask) == prefix) {
                VadUvazo(1, "*Info: KestroCOMConfigurationManager: IP address %s matches preferred subnet address.\n",
                         a.text.c_str());
                out.push_back(a.text);
            }
        }
    } else {
        // The message names whichever half failed to parse. Nothing is added to `out` on this
        // path, so the fallback decides the result.
        if (maskOk)
            error.Format("Error in network prefix \"%s\" of preferred subnet address string \"%s\"; preferred subnet "
                         "address ignored.", p.c_str(), subnet.c_str());
        else if (prefixOk)
            error.Format("Error in subnet mask or prefix length \"%s\" of preferred subnet address string \"%s\"; "
                         "preferred subnet address ignored.", q.c_str(), subnet.c_str());
        else
            error.Format("Errors in both network prefix \"%s\" and subnet mask or prefix length \"%s\" of preferred "
                         "subnet address string \"%s\"; preferred subnet address ignored.",
                         p.c_str(), q.c_str(), subnet.c_str());
        VadUvazo(1, "*Warning: KestroCOMConfigurationManager: %s\n", error.c_str());
    }
    CheckForEmptyAddressVector(out, local, error, noMatch, subnet);
}

// Applies the rules in strict priority: a preferred IP, else the preferred subnet, else the
// product subnet, else every local address. A preferred subnet given alongside an IP is only
// logged. `out` is cleared first; `error` is cleared in the first three branches and left
// untouched in the last.
void KestroCOM::LocalAddress::SelectForConnectionToDesktop(const std::vector<AString>& local,
                                                           const AString& preferredIP, const AString& preferredSubnet,
                                                           const AString& productSubnet, const NetmaskMapSource& maps,
                                                           std::vector<AString>& out, AString& error)
{
    out.clear();
    if (!preferredIP.empty()) {
        VadUvazo(4, "*Info: KestroCOMConfigurationManager preferred IP address string = \"%s\".\n",
                 preferredIP.c_str());
        if (!preferredSubnet.empty())
            VadUvazo(4, "*Warning: Both preferred IP address and preferred subnet address are specified; subnet "
                        "address \"%s\" is ignored.\n", preferredSubnet.c_str());
        error.clear();
        uint32_t wanted = 0;
        // A loopback preferred IP is returned as given, even when the enumeration listed no such
        // address.
        if (KestroCOMAddr::IsLoopbackText(preferredIP)) {
            out.push_back(preferredIP);
        } else if (!ParseIPv4(preferredIP, wanted)) {
            VadUvazo(1, "*Warning: KestroCOMConfigurationManager error converting preferred IP address to binary: "
                        "\"%s\".\n", preferredIP.c_str());
            error.Format("Invalid preferred IP address \"%s\" ignored.", preferredIP.c_str());
        } else {
            // Requires exact equality and keeps only the first matching local text, so duplicates
            // in `local` yield one entry.
            for (auto const& a : ConvertLocal(local)) {
                if (a.value == wanted) {
                    VadUvazo(4, "*Info: KestroCOMConfigurationManager preferred IP address matches an IP address of "
                                "the local host.\n");
                    out.push_back(a.text);
                    break;
                }
            }
        }
        CheckForEmptyAddressVector(out, local, error,
                                   "Preferred IP address \"%s\" does not match any IP addresses of the local machine.",
                                   preferredIP);
    } else if (!preferredSubnet.empty()) {
        MatchPreferredSubnet(preferredSubnet, local, maps, out, error);
    } else if (!productSubnet.empty()) {
        MatchPreferredSubnet(productSubnet, local, maps, out, error);
    } else {
        out = local;
    }
}

void KestroCOM::LocalAddress::BestMatch(const AString& ref, const std::vector<AString>& local,
                                        std::vector<AString>& out)
{
    uint32_t r = 0;
    // An unparsable reference adds nothing and leaves the outcome to the caller's fallback.
    if (!ParseIPv4(ref, r))
        return;
    std::vector<Converted> addresses = ConvertLocal(local);
    for (int n = 32; n >= 0; --n) {
        uint32_t mask = PrefixMask(unsigned(n));
        for (auto const& a : addresses)
            if (((a.value ^ r) & mask) == 0)
                out.push_back(a.text);
        if (!out.empty())
            break;
    }
}

// Symbolic local names map to 127.0.0.1. A dotted IPv4 reference is matched by best prefix or by
// NIC masks, according to the environment mode. Any other text, such as a host name, matches
// nothing and falls back to all local addresses.
void KestroCOM::LocalAddress::SelectForReference(const AString& ref, const std::vector<AString>& local,
                                                 const NetmaskMapSource& maps, std::vector<AString>& out,
                                                 AString& error)
{
    out.clear();
    if (IsSymbolicLocalMachineName(ref)) {
        out.push_back("127.0.0.1");
    } else if (KestroCOM::VerifyIPV4Address(ref)) {
        if (GetEngineAddressMatchMode() == kBestMatch) {
            core::CxLoggingHelper trace(3, "GetBestMatchIPAddressesForConnectionToDesktop");
            VadUvazo(3, "refIpAddress = %s\n", ref.c_str());
            BestMatch(ref, local, out);
        } else {
            MatchNetworkPrefixOnly(ref, true, local, maps, out, error);
        }
    }
    // Clearing here discards any reason set by MatchNetworkPrefixOnly, so an empty result always
    // reports the engine-address no-match message before the fallback.
    error.clear();
    CheckForEmptyAddressVector(out, local, error,
                               "COM engine IP address \"%s\" does not match any IP addresses of the local machine.",
                               ref);
}

bool KestroCOM::LocalAddress::IsSymbolicLocalMachineName(const AString& name)
{
    // The two localhost spellings compare case-insensitively, while "." must match exactly.
    return name.CompareNoCase("localhost") == 0 || name.CompareNoCase("localhost.localdomain") == 0 || name == ".";
}

namespace {

// Values of the three override keys; anyPresent records whether any of the three lookups returned
// true.
struct RegistryPreferences {
    AString ip, subnet, productSubnet;
    bool anyPresent = false;
};

const RegistryPreferences& CachedRegistryPreferences()
{
    // The function-local static is built once, on the first call, under the language's thread-safe
    // initialisation. Later changes to the override store are not seen by this process.
    static const RegistryPreferences prefs = [] {
        RegistryPreferences p;
        bool a = KestroRegistryOverride::GetRegistryString(kPreferenceSection, "KestroCOMPreferredIPAddress", p.ip);
        bool b = KestroRegistryOverride::GetRegistryString(kPreferenceSection, "KestroCOMPreferredSubnetAddress",
                                                           p.subnet);
        bool c = KestroRegistryOverride::GetRegistryString(kPreferenceSection, "RadariROPreferredSubnetAddress",
                                                           p.productSubnet);
        p.anyPresent = a || b || c;
        return p;
    }();
    return prefs;
}

} // namespace

// Copies the cached values, so every call within a process returns the same three strings and
// flag.
bool KestroCOM::LocalAddress::GetRegistryPreferences(AString& ip, AString& subnet, AString& productSubnet)
{
    const RegistryPreferences& p = CachedRegistryPreferences();
    ip = p.ip;
    subnet = p.subnet;
    productSubnet = p.productSubnet;
    return p.anyPresent;
}

KestroCOM::LocalAddress::MatchMode KestroCOM::LocalAddress::GetEngineAddressMatchMode()
{
    // Read only on the first call. "best" and "nic" are compared case-insensitively, and both an
    // unset and an unrecognised value give kBestMatch.
    static const MatchMode mode = [] {
        const char* v = std::getenv(kMatchModeVar);
        if (!v)
            return kBestMatch;
        AString value(v);
        if (value.CompareNoCase("best") == 0) {
            VadUvazo(2, "User specified %s=%s: searching for a best prefix match of Desktop IP address and COM engine "
                        "IP address.\n", kMatchModeVar, v);
            return kBestMatch;
        }
        if (value.CompareNoCase("nic") == 0) {
            VadUvazo(2, "User specified %s=%s: searching for a match of Desktop IP address and COM engine IP address "
                        "using NIC subnet mask.\n", kMatchModeVar, v);
            return kNicMatch;
        }
        VadUvazo(2, "User specified %s=%s: this does not match %s or %s, so using default matching algorithm (best "
                    "match).\n", kMatchModeVar, v, "best", "nic");
        return kBestMatch;
    }();
    return mode;
}
