/*
 * Checks KestroCOM's IPv4 text parsers and the choice of local addresses to offer a peer. The
 * parser table runs every check on each row and compares the results, using sentinel outputs to
 * show that failed conversions leave their targets alone. Address selection runs against a fake
 * interface map: FakeMaps turns address and netmask pairs into the map source the selection
 * functions call, and Select wraps SelectForConnectionToDesktop for a fixed three-address machine.
 * The rows show a preferred IP winning over a preferred subnet, which wins over the product
 * subnet, and every local address coming back when the preferred one matches nothing.
 */
#include <gtest/gtest.h>

#include <arpa/inet.h>

#include <vector>

#include "KestroCOMAddressChecks.h"
#include "KestroCOMLocalAddress.h"
#include "TestSupport.h"

using namespace KestroCOM;
namespace LA = KestroCOM::LocalAddress;

namespace {
// Converts dotted text to the network-order value the code under test produces; here it is only
// called with well-formed addresses.
uint32_t A(const char* text)
{
    in_addr a{};
    inet_pton(AF_INET, text, &a);
    return a.s_addr;
}
} // namespace

TEST(AddressChecks, Table)
{
    // One expected result per check for each text; a maskLength of -1 means the conversion stores
    // nothing.
    struct Row {
        const char* text;
        bool ipv4, mask, prefixLength, subnet;
        int maskLength;  // expected stored length when the text is an address
    };
    const Row rows[] = {
        {"192.0.2.7", true, false, false, true, 2},  // 1100 0000: two leading ones
        {"0.0.0.0", true, true, false, true, 0},
        {"255.255.255.255", true, true, false, true, 32},
        {"255.255.255.0", true, true, false, true, 24},
        {"255.255.128.0", true, true, false, true, 17},
        {"255.0.255.0", true, false, false, true, 8},
        {"192.0.2", false, false, false, false, -1},
        {"192.0.2.256", false, false, false, false, -1},
        {"192.0.2.7.1", false, false, false, false, -1},
        {" 192.0.2.7", false, false, false, false, -1},
        {"192.0.2.-1", false, false, false, false, -1},
        {"host.example", false, false, false, false, -1},
        {"", false, false, false, false, -1},
        {"0", false, false, true, false, -1},
        {"32", false, false, true, false, -1},
        {"33", false, false, false, false, -1},
        {"-1", false, false, false, false, -1},
        {"99999999999", false, false, false, false, -1},
        {"192.0.2.0/24", false, false, false, true, -1},
        {"192.0.2.0/0", false, false, false, true, -1},
        {"192.0.2.0/32", false, false, false, true, -1},
        {"192.0.2.0/33", false, false, false, false, -1},
        {"192.0.2.0/", false, false, false, false, -1},
        {"/24", false, false, false, false, -1},
        {"192.0.2.0/255.255.255.0", false, false, false, true, -1},
        {"192.0.2.0/255.0.255.0", false, false, false, false, -1},
        {"192.0.2/24", false, false, false, false, -1},
        {"192.0.2.0/24/8", false, false, false, false, -1},
    };
    for (auto const& r : rows) {
        SCOPED_TRACE(r.text);
        EXPECT_EQ(VerifyIPV4Address(r.text), r.ipv4);
        EXPECT_EQ(VerifySubnetMask(r.text), r.mask);
        EXPECT_EQ(VerifySubnetPrefixLength(r.text), r.prefixLength);
        EXPECT_EQ(VerifyPreferredSubnetString(r.text), r.subnet);
        // Starts at -1 so rows whose text is no address show that the conversion stored nothing.
        int length = -1;
        SubnetMaskToPrefixLength(length, r.text);
        EXPECT_EQ(length, r.maskLength);
        // Sentinel: a failed conversion must leave the output untouched, while a success must
        // equal inet_pton's value.
        uint32_t value = 0xdeadbeef;
        EXPECT_EQ(IPV4AddressToBinaryInNetworkOrder(value, r.text), r.ipv4);
        if (r.ipv4)
            EXPECT_EQ(value, A(r.text));
        else
            EXPECT_EQ(value, 0xdeadbeefu);
    }
}

TEST(AddressChecks, NormalizePreferredSubnet)
{
    struct Row { const char* in; bool ok; const char* out; };
    const Row rows[] = {
        {"198.51.100.0/255.255.255.0", true, "198.51.100.0/24"},
        {"198.51.100.0/0.0.0.0", true, "198.51.100.0/0"},
        {"198.51.100.0/24", true, "198.51.100.0/24"},
        {"198.51.100.0", true, "198.51.100.0"},
        {"198.51.100.0/255.0.255.0", false, "198.51.100.0/255.0.255.0"},
        {"", false, ""},
    };
    for (auto const& r : rows) {
        SCOPED_TRACE(r.in);
        AString s = r.in;
        EXPECT_EQ(NormalizePreferredSubnetString(s), r.ok);
        EXPECT_EQ(s, r.out);
    }
}

// Host-name classes that need no resolver; the resolver rows run in their
// own namespaces (process_address_checks).
TEST(AddressChecks, HostNameClassesWithoutResolver)
{
    // Surrounding spaces and a leading backslash pair are stripped before classing, so spaces or
    // backslashes alone count as empty; any 127.x.x.x address is loopback, and the localhost name
    // matches in either case.
    EXPECT_EQ(CheckHostName(""), kHostNameEmpty);
    EXPECT_EQ(CheckHostName("   "), kHostNameEmpty);
    EXPECT_EQ(CheckHostName("\\\\"), kHostNameEmpty);
    EXPECT_EQ(CheckHostName("127.0.0.1"), kHostNameLoopbackAddress);
    EXPECT_EQ(CheckHostName(" \\\\127.4.5.6 "), kHostNameLoopbackAddress);
    EXPECT_EQ(CheckHostName("LOCALHOST"), kHostNameLocalHost);
    EXPECT_EQ(CheckHostName("localhost"), kHostNameLocalHost);
    EXPECT_EQ(kLocalHostName, "localhost");
}

TEST(LocalAddressOrder, MapOrdersByLastOctetFirst)
{
    KestroIPv4NetmaskMap m;
    m.emplace(A("198.51.100.200"), A("255.255.255.0"));
    m.emplace(A("203.0.113.9"), A("255.255.255.0"));
    m.emplace(A("192.0.2.9"), A("255.255.255.0"));
    m.emplace(A("203.0.113.9"), A("255.255.255.255"));  // first one kept
    std::vector<uint32_t> keys;
    for (auto const& kv : m)
        keys.push_back(kv.first);
    ASSERT_EQ(keys.size(), 3u);
    EXPECT_EQ(keys[0], A("192.0.2.9"));
    EXPECT_EQ(keys[1], A("203.0.113.9"));
    EXPECT_EQ(keys[2], A("198.51.100.200"));
    EXPECT_EQ(m[A("203.0.113.9")], A("255.255.255.0"));
}

namespace {

// A fixed interface map: every address of the fake machine with its mask.
LA::NetmaskMapSource FakeMaps(std::vector<std::pair<const char*, const char*>> entries)
{
    // The entries are copied into the lambda so the source outlives this call; it fills whatever
    // map it is handed and returns 0 for success.
    return [entries](KestroIPv4NetmaskMap& m) {
        for (auto const& e : entries)
            m.emplace(A(e.first), A(e.second));
        return 0;
    };
}

// A fake machine with two /24 interfaces and one /16; kMaps gives their masks and kLocal their
// order.
const std::vector<AString> kLocal = {"198.51.100.7", "198.51.200.1", "203.0.113.9"};
const LA::NetmaskMapSource kMaps =
    FakeMaps({{"198.51.100.7", "255.255.255.0"}, {"198.51.200.1", "255.255.0.0"}, {"203.0.113.9", "255.255.255.0"}});

std::vector<AString> Select(const AString& ip, const AString& subnet, const AString& product, AString& error,
                            const LA::NetmaskMapSource& maps = kMaps)
{
    // Seeded with a value that no expectation contains, so each check also shows the call replaces
    // the list instead of appending to it.
    std::vector<AString> out{"stale"};
    LA::SelectForConnectionToDesktop(kLocal, ip, subnet, product, maps, out, error);
    return out;
}

} // namespace

TEST(LocalAddressSelect, PreferenceTable)
{
    typedef std::vector<AString> L;
    struct Row {
        const char* ip;
        const char* subnet;
        const char* product;
        L expected;
        const char* error;  // exact text after the call ("" = empty)
    };
    const L all = kLocal;
    const Row rows[] = {
        {"", "", "", all, "note"},
        {"203.0.113.9", "", "", {"203.0.113.9"}, ""},
        {"127.0.0.1", "", "", {"127.0.0.1"}, ""},
        {"127.9.9.9", "", "", {"127.9.9.9"}, ""},
        {"192.0.2.1", "", "", all,
         "Preferred IP address \"192.0.2.1\" does not match any IP addresses of the local machine."},
        {"not-an-address", "", "", all, "Invalid preferred IP address \"not-an-address\" ignored."},
        {"198.51.100.7", "203.0.113.0/24", "", {"198.51.100.7"}, ""},
        {"", "198.51.0.0/16", "", {"198.51.100.7", "198.51.200.1"}, ""},
        {"", "198.51.0.0/255.255.0.0", "", {"198.51.100.7", "198.51.200.1"}, ""},
        {"", "198.51.100.0/16", "", all,
         "Preferred subnet address \"198.51.100.0/16\" does not match any IP addresses of the local machine."},
        {"", "198.51.100.0", "", {"198.51.100.7"}, ""},
        // 198.51.200.1 has a /16 netmask: its masked address is 198.51.0.0.
        {"", "198.51.0.0", "", {"198.51.200.1"}, ""},
        {"", "", "203.0.113.0/24", {"203.0.113.9"}, ""},
        {"", "198.51.100.0/24", "203.0.113.0/24", {"198.51.100.7"}, ""},
        {"", "x.y/24", "", all,
         "Error in network prefix \"x.y\" of preferred subnet address string \"x.y/24\"; preferred subnet address "
         "ignored."},
        {"", "198.51.100.0/255.255", "", all,
         "Error in subnet mask or prefix length \"255.255\" of preferred subnet address string "
         "\"198.51.100.0/255.255\"; preferred subnet address ignored."},
        {"", "bad/0", "", all,
         "Errors in both network prefix \"bad\" and subnet mask or prefix length \"0\" of preferred subnet address "
         "string \"bad/0\"; preferred subnet address ignored."},
        {"", "198.51.100.0/", "", all,
         "Error converting preferred subnet address string \"198.51.100.0/\" to network prefix and subnet mask or "
         "prefix length; preferred subnet address ignored."},
        {"", "198.51.100", "", all, "Invalid preferred subnet address \"198.51.100\" ignored."},
    };
    for (auto const& r : rows) {
        SCOPED_TRACE(AString::Formatted("ip=%s subnet=%s product=%s", r.ip, r.subnet, r.product));
        AString error = "note";
        EXPECT_EQ(Select(r.ip, r.subnet, r.product, error), r.expected);
        EXPECT_EQ(error, r.error);
    }
}

TEST(LocalAddressSelect, BarePrefixWithoutInterfaceMapFallsBack)
{
    LogCapture log;
    // The process-wide debug level is lowered to 1 only for the call and restored right after it.
    int old = my_kes_debug_data.GetLevel();
    my_kes_debug_data.SetLevel(1);
    AString error;
    // The map source fails, so a bare prefix cannot be checked against any mask: selection falls
    // back to every local address, sets the error below and logs a warning.
    auto out = Select("", "198.51.100.0", "", error, [](KestroIPv4NetmaskMap&) { return -16; });
    my_kes_debug_data.SetLevel(old);
    EXPECT_EQ(out, kLocal);
    EXPECT_EQ(error, "Error obtaining subnet masks for network adapters; preferred subnet address \"198.51.100.0\" "
                     "ignored.");
    EXPECT_TRUE(log.Has("*Warning: KestroCOMConfigurationManager error getting IP addresses for connection to "
                        "desktop: Error obtaining subnet masks"));
}

TEST(LocalAddressSelect, AddressMissingFromMapIsSkipped)
{
    LogCapture log;
    std::vector<AString> out;
    AString error;
    LA::MatchNetworkPrefixOnly("198.51.0.0", false, {"198.51.100.7", "127.0.0.1", "bogus"},
                               FakeMaps({{"198.51.200.1", "255.255.0.0"}}), out, error);
    EXPECT_TRUE(out.empty());
    EXPECT_TRUE(log.Has("unable to lookup network mask for IP address: \"198.51.100.7\""));
    EXPECT_TRUE(log.Has("error converting IP address to binary: \"bogus\""));
    // A loopback address is checked through 255.255.255.255.
    out.clear();
    LA::MatchNetworkPrefixOnly("127.0.0.1", false, {"127.0.0.1"}, FakeMaps({}), out, error);
    EXPECT_EQ(out, std::vector<AString>{"127.0.0.1"});
}

TEST(LocalAddressSelect, NicRuleComparesMaskedBitsOfBothSides)
{
    std::vector<AString> out;
    AString error;
    // Plain rule: the prefix must equal A & mask, so host bits in it never match.
    LA::MatchNetworkPrefixOnly("198.51.100.99", false, kLocal, kMaps, out, error);
    EXPECT_TRUE(out.empty());
    // Each address through its own mask: /24 for 198.51.100.7, /16 for 198.51.200.1.
    LA::MatchNetworkPrefixOnly("198.51.100.99", true, kLocal, kMaps, out, error);
    EXPECT_EQ(out, (std::vector<AString>{"198.51.100.7", "198.51.200.1"}));
    out.clear();
    LA::MatchNetworkPrefixOnly("198.51.7.7", true, kLocal, kMaps, out, error);
    EXPECT_EQ(out, std::vector<AString>{"198.51.200.1"});
}

TEST(LocalAddressSelect, BestMatchKeepsLongestCommonPrefix)
{
    struct Row { const char* ref; std::vector<AString> expected; };
    const Row rows[] = {
        {"198.51.100.99", {"198.51.100.7"}},
        {"198.51.200.77", {"198.51.200.1"}},
        {"198.51.0.1", {"198.51.100.7"}},  // 0 vs 100 (0110...) vs 200 (1100...): 100 shares one more bit
        {"203.0.113.9", {"203.0.113.9"}},
        {"127.0.0.1", kLocal},            // no leading bit in common: all, in list order
    };
    for (auto const& r : rows) {
        SCOPED_TRACE(r.ref);
        std::vector<AString> out;
        LA::BestMatch(r.ref, kLocal, out);
        EXPECT_EQ(out, r.expected);
    }
}

TEST(LocalAddressSelect, ReferenceSelection)
{
    std::vector<AString> out;
    AString error = "enumeration note";
    // The localhost name matches in any case and yields only the loopback address, clearing the
    // preset error. A reference address is then served by longest common prefix, and a name that
    // matches nothing returns every local address with the error set.
    LA::SelectForReference("LocalHost", kLocal, kMaps, out, error);
    EXPECT_EQ(out, std::vector<AString>{"127.0.0.1"});
    EXPECT_EQ(error, "");
    LA::SelectForReference("198.51.100.99", kLocal, kMaps, out, error);
    EXPECT_EQ(out, std::vector<AString>{"198.51.100.7"});
    LA::SelectForReference("peer.invalid", kLocal, kMaps, out, error);
    EXPECT_EQ(out, kLocal);
    EXPECT_EQ(error, "COM engine IP address \"peer.invalid\" does not match any IP addresses of the local machine.");
}
