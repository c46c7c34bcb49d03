// Reports what the configuration manager finds on this machine, one
// "key=value" line each. Meant to run inside a network namespace that the
// test made, with aliases of its own choosing.
//
//   kc_addr_probe <product path> [options]
//     --app-ip X --app-subnet X --app-product X   application preferences
//     --ref R                                     also match a peer address
//     --override-after PATH                       after the first pass, point
//          the registry override at PATH and set the match-mode variable to
//          the value of KC_PROBE_MODE_AFTER; then report a second pass
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "cxcore/Application.h"
#include "cxcore/Assert.h"
#include "cxcore/RegistryOverride.h"
#include "KestroCOMConfigurationManager.h"
#include "KestroCOMLocalAddress.h"

namespace {

// Stands in for the host application: the three preference getters hand back the fields set from
// the command line, and the message and global manager hooks return null or do nothing, so the
// configuration manager sees only those three preferences.
class ProbeApplication : public IKestroApplication {
public:
    // Filled from --app-ip, --app-subnet and --app-product, and left empty when an option is not
    // given.
    AString ip, subnet, product;
    IMessageManager* GetIMessageManager() override { return nullptr; }
    void SetGlobalManager(const AString&, IGlobalManager*) override {}
    IGlobalManager* GetGlobalManager(const AString&) const override { return nullptr; }
    void GetPreferredIPAddress(AString& a) const override { a = ip; }
    void GetPreferredSubnetAddress(AString& a) const override { a = subnet; }
    void GetRadariROPreferredSubnetAddress(AString& a) const override { a = product; }
};

// Joins with commas so each list stays on one key=value line, e.g. {"a","b"} gives "a,b" and an
// empty list gives an empty value.
AString Join(const std::vector<AString>& v)
{
    AString s;
    for (size_t i = 0; i < v.size(); ++i)
        s += (i ? "," : "") + v[i];
    return s;
}

// Turns each newline into a space so that an error text of several lines keeps to its one
// key=value line, e.g. "x\ny" becomes "x y".
AString OneLine(AString s)
{
    for (char& c : s)
        if (c == '\n')
            c = ' ';
    return s;
}

// Each key is prefixed with tag, so the second pass ("second.") can be told apart from the first
// in the same output.
void Pass(const char* tag, KestroCOMConfigurationManager& m, const AString& ref)
{
    std::vector<AString> list;
    AString error;
    int rc = m.GetIPAddressVecOfLocalMachine(list, error, false);
    std::printf("%slocal.rc=%d\n%slocal=%s\n", tag, rc, tag, Join(list).c_str());
    std::printf("%sgrowths=%d\n", tag, KestroCOM::LocalAddress::LastEnumerationBufferGrowths());
    // Cleared before each reuse so that one call's entries and error text do not show up in the
    // next report.
    list.clear();
    error.clear();
    rc = m.GetIPAddressVecOfLocalMachine(list, error, true);
    std::printf("%slocalLoopbackFirst=%s\n", tag, Join(list).c_str());
    list.clear();
    error.clear();
    rc = m.GetIPAddressesForConnectionToDesktop(list, error);
    std::printf("%sdesktop.rc=%d\n%sdesktop=%s\n%sdesktop.error=%s\n", tag, rc, tag, Join(list).c_str(), tag,
                OneLine(error).c_str());
    std::printf("%suseLoopback=%d\n", tag, m.UseLoopbackAddressForConnectionToDesktop() ? 1 : 0);
    AString ip, subnet, product;
    m.GetPreferredIPAddressOrSubnet(ip, subnet, product);
    std::printf("%sprefs=%s|%s|%s\n", tag, ip.c_str(), subnet.c_str(), product.c_str());
    // The static lookup overwrites ip, subnet and product, which were just printed from the
    // manager; its result is printed as 1 or 0 ahead of the three values.
    bool any = KestroCOMConfigurationManager::GetPreferredIPAddressOrSubnetBatchoptions(ip, subnet, product);
    std::printf("%sbatch=%d|%s|%s|%s\n", tag, any ? 1 : 0, ip.c_str(), subnet.c_str(), product.c_str());
    // Peer-address matching and the match mode are reported only when --ref was given.
    if (!ref.empty()) {
        list.clear();
        error.clear();
        rc = m.GetIPAddressesForConnectionToDesktop2(list, error, ref);
        std::printf("%sref.rc=%d\n%sref=%s\n%sref.error=%s\n", tag, rc, tag, Join(list).c_str(), tag,
                    OneLine(error).c_str());
        // Any mode other than kNicMatch is printed as "best".
        std::printf("%smode=%s\n", tag,
                    KestroCOM::LocalAddress::GetEngineAddressMatchMode() == KestroCOM::LocalAddress::kNicMatch
                        ? "nic" : "best");
    }
}

} // namespace

int main(int argc, char** argv)
{
    // Exit code 2 marks a usage error, both here and for an unknown option below.
    if (argc < 2) {
        std::fprintf(stderr, "usage: kc_addr_probe <product path> [options]\n");
        return 2;
    }
    IgnoreAllAsserts_G = true;
    ProbeApplication app;
    AString ref, overrideAfter;
    // Options are read in flag/value pairs from argv[2]; a trailing flag with no value is dropped,
    // e.g. with argc 5 only argv[2] and argv[3] are read.
    for (int i = 2; i + 1 < argc; i += 2) {
        AString opt = argv[i], val = argv[i + 1];
        if (opt == "--app-ip") app.ip = val;
        else if (opt == "--app-subnet") app.subnet = val;
        else if (opt == "--app-product") app.product = val;
        else if (opt == "--ref") ref = val;
        else if (opt == "--override-after") overrideAfter = val;
        else {
            std::fprintf(stderr, "unknown option %s\n", opt.c_str());
            return 2;
        }
    }

    KestroCOMConfigurationManager manager(&app);
    AString error;
    // The probe goes on whatever rc is, so a failed start still yields all the lines below.
    int rc = manager.Initialize(error, argv[1]);
    std::printf("init.rc=%d\n", rc);
    io::CBlock cd("CommDetails");
    manager.GetCommunicationBlock(cd, "CommDetails");
    std::printf("IPAddress=%s\n", cd.GetText("IPAddress").c_str());
    bool hasVector = false;
    std::vector<AString> vec = cd.GetTextVec("IPAddressVector", &hasVector);
    std::printf("IPAddressVector=%s%s\n", hasVector ? "" : "<none>", Join(vec).c_str());
    std::printf("ListenPort=%s\n", cd.GetText("ListenPort").c_str());
    // -1 is printed when TransportType is absent.
    std::printf("TransportType=%d\n", cd.GetInt("TransportType", -1));
    std::vector<SubnetSpec> subnets;
    manager.GetSubnetsOfLocalMachine(subnets);
    AString sn;
    for (auto const& s : subnets)
        sn += AString::Formatted("%s%u.%u.%u.%u/%u", sn.empty() ? "" : ",", s.address[0], s.address[1],
                                 s.address[2], s.address[3], s.prefixLength);
    std::printf("subnets=%s\n", sn.c_str());
    Pass("", manager, ref);

    // The override file and the match-mode variable are set before the second manager is built, so
    // its Initialize sees both; the variable is overwritten only when KC_PROBE_MODE_AFTER is set.
    if (!overrideAfter.empty()) {
        KestroRegistryOverride::SetRegistryOverrideFile(overrideAfter);
        if (const char* mode = std::getenv("KC_PROBE_MODE_AFTER"))
            setenv("RADARIRO_DESKTOP_SUBNET_FROM_COMENGINE_ADDR", mode, 1);
        // A second manager of the same process must see the same values.
        ProbeApplication other;
        // Only ip is set on this application, so its subnet and product preferences stay empty.
        other.ip = "192.0.2.200";
        KestroCOMConfigurationManager second(&other);
        // This overload takes no error string and its result is not printed; only the second pass
        // shows its effect.
        second.Initialize(argv[1]);
        Pass("second.", second, ref);
    }
    std::fflush(stdout);
    return 0;
}
