// Local address selection against real interfaces: each case runs the probe
// program in a fresh network namespace holding only the loopback device and
// the documentation-range aliases that the case adds.
#include <gtest/gtest.h>

#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <vector>

namespace {

// Finds the directory of the running test binary by reading /proc/self/exe, so the probe program
// is located next to it whatever the working directory is; readlink does not add a terminator, so
// only the returned n bytes are used, and a failed read gives ".".
std::string BinDir()
{
    char buf[4096];
    ssize_t n = readlink("/proc/self/exe", buf, sizeof buf - 1);
    if (n <= 0)
        return ".";
    std::string p(buf, size_t(n));
    return p.substr(0, p.rfind('/'));
}

// Wraps s in single quotes for sh, turning each embedded quote into '\'' (close, escaped quote,
// reopen), so it's becomes 'it'\''s'; RunProbe applies it once per shell level when it nests a
// quoted command inside another.
std::string Quote(const std::string& s)
{
    std::string q = "'";
    for (char c : s)
        q += c == '\'' ? std::string("'\\''") : std::string(1, c);
    return q + "'";
}

// Owns a fresh directory made by mkdtemp and removes it recursively on destruction; if mkdtemp
// fails, path stays empty and the destructor does nothing.
class TempDir {
public:
    TempDir()
    {
        char tmpl[] = "/tmp/kc_addr_XXXXXX";
        const char* d = mkdtemp(tmpl);
        path = d ? d : "";
    }
    ~TempDir()
    {
        if (!path.empty())
            std::system(("rm -rf " + Quote(path)).c_str());
    }
    // The ofstream is a temporary destroyed at the end of the statement, so the text is flushed
    // and the file closed before the returned path is handed to a shell.
    std::string Write(const std::string& name, const std::string& text) const
    {
        std::string p = path + "/" + name;
        std::ofstream(p) << text;
        return p;
    }
    std::string path;
};

// Caches the result in a function static (-1 not yet tried, 1 works, 0 refused), so the unshare
// attempt runs at most once per test process however many tests use REQUIRE_NETNS.
bool NamespacesWork()
{
    static int ok = -1;
    if (ok < 0)
        ok = std::system("unshare -n sh -c 'ip link set lo up' >/dev/null 2>&1") == 0 ? 1 : 0;
    return ok == 1;
}

typedef std::map<std::string, std::string> Report;

// One probe invocation: addresses to add to lo, extra environment, probe arguments and optional
// override file text.
struct NetnsRun {
    std::vector<std::string> aliases;          // "198.51.100.7/24"
    std::vector<std::string> env;              // "NAME=value"
    std::vector<std::string> args;             // after the product path
    std::string registry;                      // override file text; empty: none
};

// Builds one shell command run under unshare -n and parses the probe's output into key/value
// pairs; the report always gets "exit", so a failed popen leaves it missing and the caller's
// ASSERT on "0" fails, and a probe killed by a signal reports -1.
Report RunProbe(const NetnsRun& run, std::string* raw = nullptr)
{
    TempDir dir;
    std::string batch;
    for (size_t i = 0; i < run.aliases.size(); ++i)
        batch += "addr add " + run.aliases[i] + " dev lo label lo:" + std::to_string(i) + "\n";
    std::string batchFile = dir.Write("aliases.batch", batch);
    std::string cmd = "ip link set lo up";
    // With no aliases the batch file is empty and ip -batch is not run at all.
    if (!batch.empty())
        cmd += " && ip -batch " + Quote(batchFile);
    // exec makes env, and then the probe, replace the shell, so the probe's exit status is what
    // pclose returns.
    cmd += " && exec env";
    if (!run.registry.empty())
        cmd += " KESTRO_REGISTRY_OVERRIDE_FILE=" + Quote(dir.Write("override.ini", run.registry));
    for (auto const& e : run.env)
        cmd += " " + Quote(e);
    // The probe gets a path under the temporary directory as its product path, ahead of the case's
    // own arguments.
    cmd += " " + Quote(BinDir() + "/kc_addr_probe") + " " + Quote(dir.path + "/prog.exe");
    for (auto const& a : run.args)
        cmd += " " + Quote(a);
    // The whole command is quoted once more for the outer sh; 2>&1 merges stderr so raw also
    // carries the probe's diagnostics.
    std::string full = "unshare -n sh -c " + Quote(cmd) + " 2>&1";
    FILE* p = popen(full.c_str(), "r");
    Report r;
    if (!p)
        return r;
    std::string out;
    char buf[4096];
    size_t n;
    while ((n = fread(buf, 1, sizeof buf, p)) > 0)
        out.append(buf, n);
    int status = pclose(p);
    r["exit"] = std::to_string(WIFEXITED(status) ? WEXITSTATUS(status) : -1);
    std::istringstream in(out);
    std::string line;
    // Each line is split at its first '=' (values may hold more); lines without '=' are ignored,
    // and only the first occurrence of a key is kept, so "exit", set above, cannot be overwritten
    // by output.
    while (std::getline(in, line)) {
        size_t eq = line.find('=');
        if (eq != std::string::npos && !r.count(line.substr(0, eq)))
            r[line.substr(0, eq)] = line.substr(eq + 1);
    }
    if (raw)
        *raw = out;
    return r;
}

// The do/while(0) wrapper makes the macro one statement; GTEST_SKIP returns from the test body, so
// nothing after it runs.
#define REQUIRE_NETNS()                                                                              \
    do {                                                                                             \
        if (!NamespacesWork())                                                                       \
            GTEST_SKIP() << "cannot create a network namespace here (unshare -n refused); these tests " \
                            "need root or user namespaces";                                         \
    } while (0)

// Two aliases in different /24 ranges, used as the local machine's non-loopback addresses by most
// cases.
const std::vector<std::string> kTwoAliases = {"198.51.100.7/24", "203.0.113.9/24"};
// An override file holding "Key = value" lines (one per line) in the
// settings section, as block text.
std::string RegistryFile(const std::string& lines)
{
    // Every generated key goes into this one section, whatever the input lines.
    std::string out = "\"Desktop/Settings/ProjectOptions\" {\n";
    size_t pos = 0;
    // Splits on newlines; a last line without a newline is taken up to the end of the string.
    while (pos < lines.size()) {
        size_t nl = lines.find('\n', pos);
        std::string line = lines.substr(pos, nl == std::string::npos ? std::string::npos : nl - pos);
        pos = nl == std::string::npos ? lines.size() : nl + 1;
        size_t eq = line.find('=');
        if (eq == std::string::npos)
            continue;
        // Trims only spaces; an all-space string becomes empty, because erase(0, npos) clears it
        // and npos + 1 wraps to 0.
        auto trim = [](std::string t) {
            t.erase(0, t.find_first_not_of(' '));
            t.erase(t.find_last_not_of(' ') + 1);
            return t;
        };
        std::string value;
        // Backslashes and double quotes in the value are escaped; an input with nothing after '='
        // yields an empty quoted value, e.g. "KestroCOMPreferredIPAddress =" becomes
        // KestroCOMPreferredIPAddress = "".
        for (char c : trim(line.substr(eq + 1))) {
            if (c == '"' || c == '\\')
                value += '\\';
            value += c;
        }
        out += "    " + trim(line.substr(0, eq)) + " = \"" + value + "\"\n";
    }
    return out + "}\n";
}

} // namespace

TEST(LocalAddressNetns, TwoAliasesArePublishedFirstAsAddressRestAsVector)
{
    REQUIRE_NETNS();
    NetnsRun run;
    run.aliases = kTwoAliases;
    std::string raw;
    Report r = RunProbe(run, &raw);
    ASSERT_EQ(r["exit"], "0") << raw;
    // Loopback appears only in localLoopbackFirst; desktop lists both aliases and its error text
    // reports several addresses.
    EXPECT_EQ(r["init.rc"], "0");
    EXPECT_EQ(r["TransportType"], "1");
    EXPECT_EQ(r["IPAddress"], "198.51.100.7");
    EXPECT_EQ(r["IPAddressVector"], "203.0.113.9");
    EXPECT_EQ(r["ListenPort"], "");
    EXPECT_EQ(r["local"], "198.51.100.7,203.0.113.9");
    EXPECT_EQ(r["localLoopbackFirst"], "127.0.0.1,198.51.100.7,203.0.113.9");
    EXPECT_EQ(r["desktop"], "198.51.100.7,203.0.113.9");
    EXPECT_NE(r["desktop.error"].find("This machine has multiple IP addresses."), std::string::npos);
    EXPECT_EQ(r["useLoopback"], "0");
    EXPECT_EQ(r["subnets"], "198.51.100.7/24,203.0.113.9/24");
    EXPECT_EQ(r["batch"], "0|||");
}

TEST(LocalAddressNetns, LoopbackOnlyGives127001)
{
    REQUIRE_NETNS();
    std::string raw;
    Report r = RunProbe(NetnsRun(), &raw);
    ASSERT_EQ(r["exit"], "0") << raw;
    EXPECT_EQ(r["local"], "127.0.0.1");
    EXPECT_EQ(r["localLoopbackFirst"], "127.0.0.1");
    EXPECT_EQ(r["IPAddress"], "127.0.0.1");
    EXPECT_EQ(r["IPAddressVector"], "<none>");
    EXPECT_EQ(r["useLoopback"], "1");
    EXPECT_EQ(r["subnets"], "");
    EXPECT_EQ(r["desktop.error"], "");
}

TEST(LocalAddressNetns, ManyAliasesGrowTheEnumerationBuffer)
{
    REQUIRE_NETNS();
    NetnsRun run;
    std::vector<std::string> expected;
    // The expected list follows insertion order: all 198.51.100.x aliases before the 203.0.113.x
    // ones.
    for (int i = 10; i < 110; ++i) {
        run.aliases.push_back("198.51.100." + std::to_string(i) + "/32");
        expected.push_back("198.51.100." + std::to_string(i));
    }
    for (int i = 10; i < 110; ++i) {
        run.aliases.push_back("203.0.113." + std::to_string(i) + "/32");
        expected.push_back("203.0.113." + std::to_string(i));
    }
    std::string raw;
    Report r = RunProbe(run, &raw);
    ASSERT_EQ(r["exit"], "0") << raw.substr(0, 2000);
    // 201 entries of 40 bytes need 8040 bytes: 160 doubled six times.
    EXPECT_GE(std::stoi(r["growths"]), 2);
    // 160 doubled five times is 5120, still short of 8040; six doublings give 10240, so exactly
    // six growths.
    EXPECT_EQ(r["growths"], "6");
    std::string joined;
    for (auto const& e : expected)
        joined += (joined.empty() ? "" : ",") + e;
    EXPECT_EQ(r["local"], joined);
    EXPECT_EQ(r["IPAddress"], "198.51.100.10");
    EXPECT_EQ(r["IPAddressVector"], joined.substr(std::string("198.51.100.10,").size()));
    // Every alias is its own /32 subnet; the map orders them by last octet first.
    std::string subnets = r["subnets"];
    // 200 aliases give 200 subnets and so 199 commas; loopback adds no subnet, as the
    // loopback-only case shows.
    EXPECT_EQ(std::count(subnets.begin(), subnets.end(), ','), 199);
    EXPECT_EQ(subnets.rfind("198.51.100.10/32,203.0.113.10/32,198.51.100.11/32,", 0), 0u) << subnets.substr(0, 200);
}

// One preference scenario and its expected outputs; an empty errorPart means no "does not match"
// text may appear.
struct PreferenceCase {
    const char* name;
    std::string registry;  // without the section line; empty: no override file
    std::vector<std::string> appArgs;
    std::string ipAddress, vector, desktop, errorPart, useLoopback;
};

TEST(LocalAddressNetns, PreferencesSelectTheAddress)
{
    REQUIRE_NETNS();
    const std::string both = "198.51.100.7,203.0.113.9";
    const std::vector<PreferenceCase> cases = {
        {"subnet with prefix length", "KestroCOMPreferredSubnetAddress = 203.0.113.0/24", {}, "203.0.113.9", "<none>",
         "203.0.113.9", "", "0"},
        {"subnet with netmask", "KestroCOMPreferredSubnetAddress = 203.0.113.0/255.255.255.0", {}, "203.0.113.9",
         "<none>", "203.0.113.9", "", "0"},
        {"bare prefix through the interface netmask", "KestroCOMPreferredSubnetAddress = 203.0.113.0", {},
         "203.0.113.9", "<none>", "203.0.113.9", "", "0"},
        {"product-wide subnet", "RadariROPreferredSubnetAddress = 198.51.100.0/24", {}, "198.51.100.7", "<none>",
         "198.51.100.7", "", "0"},
        {"prefix with host bits matches nothing", "KestroCOMPreferredSubnetAddress = 203.0.113.9/24", {},
         "198.51.100.7", "203.0.113.9", both,
         "Preferred subnet address \"203.0.113.9/24\" does not match any IP addresses of the local machine.", "0"},
        {"bad prefix length", "KestroCOMPreferredSubnetAddress = 203.0.113.0/33", {}, "198.51.100.7", "203.0.113.9",
         both, "Error in subnet mask or prefix length \"33\" of preferred subnet address string \"203.0.113.0/33\"",
         "0"},
        {"preferred address", "KestroCOMPreferredIPAddress = 203.0.113.9", {}, "203.0.113.9", "<none>",
         "203.0.113.9", "", "0"},
        {"preferred address wins over subnet",
         "KestroCOMPreferredIPAddress = 198.51.100.7\nKestroCOMPreferredSubnetAddress = 203.0.113.0/24", {},
         "198.51.100.7", "<none>", "198.51.100.7", "", "0"},
        {"preferred address not local", "KestroCOMPreferredIPAddress = 192.0.2.1", {}, "198.51.100.7",
         "203.0.113.9", both,
         "Preferred IP address \"192.0.2.1\" does not match any IP addresses of the local machine.", "0"},
        {"preferred loopback address", "KestroCOMPreferredIPAddress = 127.0.0.1", {}, "127.0.0.1", "<none>",
         "127.0.0.1", "", "1"},
        {"application subnet when no key is present", "",
         {"--app-subnet", "203.0.113.0/24"}, "203.0.113.9", "<none>", "203.0.113.9", "", "0"},
        {"an empty key still hides the application", "KestroCOMPreferredIPAddress =",
         {"--app-subnet", "203.0.113.0/24"}, "198.51.100.7", "203.0.113.9", both, "", "0"},
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.name);
        NetnsRun run;
        run.aliases = kTwoAliases;
        // An empty registry string means no override file at all; "KestroCOMPreferredIPAddress ="
        // is not empty, so it still produces a file with the key set to "".
        if (!c.registry.empty())
            run.registry = RegistryFile(c.registry);
        run.args = c.appArgs;
        std::string raw;
        Report r = RunProbe(run, &raw);
        ASSERT_EQ(r["exit"], "0") << raw;
        EXPECT_EQ(r["IPAddress"], c.ipAddress);
        EXPECT_EQ(r["IPAddressVector"], c.vector);
        EXPECT_EQ(r["desktop"], c.desktop);
        EXPECT_EQ(r["useLoopback"], c.useLoopback);
        // Other desktop messages, such as the several-addresses text, are allowed when no error is
        // expected.
        if (c.errorPart.empty())
            EXPECT_EQ(r["desktop.error"].find("does not match"), std::string::npos) << r["desktop.error"];
        else
            EXPECT_NE(r["desktop.error"].find(c.errorPart), std::string::npos) << r["desktop.error"];
    }
}

TEST(LocalAddressNetns, PeerAddressMatching)
{
    REQUIRE_NETNS();
    // ref is the peer passed with --ref; expected is the addresses the probe reports for it, and
    // modeSeen the matching mode it reports.
    struct Case {
        const char* ref;
        const char* mode;  // value of the environment variable; null: unset
        std::string expected, modeSeen;
    };
    const std::vector<Case> cases = {
        {"198.51.100.99", nullptr, "198.51.100.7", "best"},
        // 192.0.2.1 shares five leading bits with 198.51.100.7, four with 203.0.113.9.
        {"192.0.2.1", "best", "198.51.100.7", "best"},
        // No leading bit in common with either: all match at length 0.
        {"127.0.0.1", nullptr, "198.51.100.7,203.0.113.9", "best"},
        {"localhost", nullptr, "127.0.0.1", "best"},
        {"203.0.113.200", "NIC", "203.0.113.9", "nic"},
        {"192.0.2.1", "nic", "198.51.100.7,203.0.113.9", "nic"},
        {"198.51.100.99", "other", "198.51.100.7", "best"},
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(std::string(c.ref) + " mode " + (c.mode ? c.mode : "<unset>"));
        NetnsRun run;
        run.aliases = kTwoAliases;
        run.args = {"--ref", c.ref};
        // A null mode leaves the variable unset; the rows show "NIC" read as "nic" and "other"
        // falling back to "best".
        if (c.mode)
            run.env.push_back(std::string("RADARIRO_DESKTOP_SUBNET_FROM_COMENGINE_ADDR=") + c.mode);
        std::string raw;
        Report r = RunProbe(run, &raw);
        ASSERT_EQ(r["exit"], "0") << raw;
        EXPECT_EQ(r["ref.rc"], "0");
        EXPECT_EQ(r["ref"], c.expected);
        // The mode is not checked for the localhost row.
        if (c.modeSeen.size() && std::string(c.ref) != "localhost") {
            EXPECT_EQ(r["mode"], c.modeSeen);
        }
    }
}

TEST(LocalAddressNetns, UnknownPeerFallsBackToAllWithMessage)
{
    REQUIRE_NETNS();
    NetnsRun run;
    run.aliases = kTwoAliases;
    // A name under .invalid does not resolve, so every non-loopback address is returned together
    // with the message.
    run.args = {"--ref", "kc-peer.invalid"};
    std::string raw;
    Report r = RunProbe(run, &raw);
    ASSERT_EQ(r["exit"], "0") << raw;
    EXPECT_EQ(r["ref"], "198.51.100.7,203.0.113.9");
    EXPECT_EQ(r["ref.error"],
              "COM engine IP address \"kc-peer.invalid\" does not match any IP addresses of the local machine.");
}

// The preferences and the matching mode are fixed by their first use: a
// second pass in the same process, after the override file and the
// environment changed, sees the first values.
TEST(LocalAddressNetns, PreferencesAndModeAreReadOncePerProcess)
{
    REQUIRE_NETNS();
    // The later file lives outside RunProbe's temporary directory; unshare -n leaves the file
    // system shared, so the probe can read it by path during its second pass.
    TempDir later;
    std::string laterFile = later.Write("later.cfg", RegistryFile("KestroCOMPreferredIPAddress = 198.51.100.7"));
    NetnsRun run;
    run.aliases = kTwoAliases;
    run.registry = RegistryFile("KestroCOMPreferredSubnetAddress = 203.0.113.0/24");
    run.args = {"--ref", "203.0.113.200", "--override-after", laterFile};
    // The probe switches the mode variable to nic before its second pass; both passes still report
    // best.
    run.env.push_back("KC_PROBE_MODE_AFTER=nic");
    std::string raw;
    Report r = RunProbe(run, &raw);
    ASSERT_EQ(r["exit"], "0") << raw;
    EXPECT_EQ(r["prefs"], "|203.0.113.0/24|");
    EXPECT_EQ(r["second.prefs"], "|203.0.113.0/24|");
    EXPECT_EQ(r["second.batch"], "1||203.0.113.0/24|");
    EXPECT_EQ(r["second.desktop"], "203.0.113.9");
    EXPECT_EQ(r["mode"], "best");
    EXPECT_EQ(r["second.mode"], "best");
    // 203.0.113.200 shares 24 bits with 203.0.113.9 only.
    EXPECT_EQ(r["second.ref"], "203.0.113.9");
}

TEST(LocalAddressNetns, UnrecognisedModeIsLoggedAndBestIsUsed)
{
    REQUIRE_NETNS();
    TempDir logs;
    NetnsRun run;
    run.aliases = kTwoAliases;
    run.args = {"--ref", "198.51.100.99"};
    // The log path is a host directory; the namespace shares the file system, so the log is
    // readable here after the probe exits.
    run.env = {"RADARIRO_DESKTOP_SUBNET_FROM_COMENGINE_ADDR=other", "KESTRO_DEBUG_MODE=2",
               "VUZURO_DEZED_EVO_LINUX=" + logs.path + "/probe.log"};
    std::string raw;
    Report r = RunProbe(run, &raw);
    ASSERT_EQ(r["exit"], "0") << raw;
    EXPECT_EQ(r["mode"], "best");
    std::ifstream in(logs.path + "/probe.log");
    std::stringstream log;
    log << in.rdbuf();
    EXPECT_NE(log.str().find("User specified RADARIRO_DESKTOP_SUBNET_FROM_COMENGINE_ADDR=other: this does not "
                             "match best or nic, so using default matching algorithm (best match)."),
              std::string::npos)
        << log.str().substr(0, 2000);
}
