// Preferred-subnet and peer-address texts through the checks and the
// selection, against a fixed fake machine.
#include <arpa/inet.h>

#include <cstdint>
#include <cstdlib>
#include <vector>

#include "KestroCOMAddressChecks.h"
#include "KestroCOMLocalAddress.h"

namespace {
// Gives the address in network byte order; if inet_pton cannot parse the text, the zeroed value
// stays and 0 comes back.
uint32_t A(const char* t)
{
    in_addr a{};
    inet_pton(AF_INET, t, &a);
    return a.s_addr;
}
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    AString text(reinterpret_cast<const char*>(data), size);
    // The fixed fake machine, built once for all runs: two routable addresses and loopback.
    static const std::vector<AString> local = {"198.51.100.7", "203.0.113.9", "127.0.0.1"};
    // Netmasks exist only for the two routable addresses, /24 and /16; the loopback address has no
    // entry.
    auto maps = [](KestroIPv4NetmaskMap& m) {
        m.emplace(A("198.51.100.7"), A("255.255.255.0"));
        m.emplace(A("203.0.113.9"), A("255.255.0.0"));
        return 0;
    };

    // Normalizing must succeed exactly when verification does, and a valid text must still verify
    // once normalized.
    bool valid = KestroCOM::VerifyPreferredSubnetString(text);
    AString normal = text;
    if (KestroCOM::NormalizePreferredSubnetString(normal) != valid)
        std::abort();
    if (valid && !KestroCOM::VerifyPreferredSubnetString(normal))
        std::abort();
    // Starting at -1 means a conversion that reports success must have written a length in 0 to
    // 32.
    int length = -1;
    if (KestroCOM::SubnetMaskToPrefixLength(length, text) && (length < 0 || length > 32))
        std::abort();

    std::vector<AString> out;
    AString error;
    // The input goes into one preference slot here and into the other in the next call; both times
    // the selection must give at least one address.
    KestroCOM::LocalAddress::SelectForConnectionToDesktop(local, AString(), text, AString(), maps, out, error);
    if (out.empty())
        std::abort();  // a bad or unmatched preference falls back to the whole list
    out.clear();
    KestroCOM::LocalAddress::SelectForConnectionToDesktop(local, text, AString(), AString(), maps, out, error);
    if (out.empty())
        std::abort();
    out.clear();
    KestroCOM::LocalAddress::BestMatch(text, local, out);
    if (KestroCOM::VerifyIPV4Address(text) && out.empty())
        std::abort();  // at length 0 every address matches
    // The result is ignored; only a crash on an empty name counts.
    KestroCOM::CheckHostName(AString());
    return 0;
}
