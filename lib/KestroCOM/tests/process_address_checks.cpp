// Host-name classes against a resolver that the test controls: the helper
// runs in its own mount and network namespaces, with the test's hosts file
// and a name-service switch that consults only that file (no DNS traffic).
#include <gtest/gtest.h>

#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <map>
#include <sstream>
#include <string>

namespace {

// Directory of the running binary; if readlink fails the string is empty, and so is the result.
std::string BinDir()
{
    char buf[4096];
    ssize_t n = readlink("/proc/self/exe", buf, sizeof buf - 1);
    std::string p(buf, n > 0 ? size_t(n) : 0);
    return p.substr(0, p.rfind('/'));
}

std::string Quote(const std::string& s)
{
    std::string q = "'";
    for (char c : s)
        q += c == '\'' ? std::string("'\\''") : std::string(1, c);
    return q + "'";
}

// Runs cmd through sh and returns everything it printed; exitCode is -1 when popen fails or the
// command ends by a signal.
std::string RunShell(const std::string& cmd, int& exitCode)
{
    FILE* p = popen(cmd.c_str(), "r");
    std::string out;
    if (!p) {
        exitCode = -1;
        return out;
    }
    char buf[4096];
    size_t n;
    while ((n = fread(buf, 1, sizeof buf, p)) > 0)
        out.append(buf, n);
    int status = pclose(p);
    exitCode = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    return out;
}

} // namespace

TEST(HostNameChecks, ClassesWithOwnHostsFile)
{
    char tmpl[] = "/tmp/kc_hosts_XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    std::string dir = tmpl;
    std::ofstream(dir + "/hosts") << "127.0.0.1 localhost\n192.0.2.7 kc-known.example kc-known\n";
    std::ofstream(dir + "/nsswitch.conf") << "hosts: files\n";

    // /etc/nsswitch.conf is touched first because a bind mount needs an existing target; the ';'
    // lets the chain go on if touch fails. The chain prints "ready" only when every step after
    // that succeeds.
    std::string setup = "mount --bind " + Quote(dir + "/hosts") + " /etc/hosts && "
                        "touch /etc/nsswitch.conf 2>/dev/null; "
                        "mount --bind " + Quote(dir + "/nsswitch.conf") + " /etc/nsswitch.conf && "
                        "ip link set lo up && ip addr add 192.0.2.7/24 dev lo label lo:1 && echo ready";
    int rc = 0;
    // This first run only checks that the namespaces and mounts can be made; its mounts end with
    // the namespace.
    std::string ready = RunShell("unshare -m -n sh -c " + Quote(setup) + " 2>&1", rc);
    if (rc != 0 || ready.find("ready") == std::string::npos) {
        // The temporary directory is removed before skipping, since GTEST_SKIP returns at once.
        std::system(("rm -rf " + Quote(dir)).c_str());
        GTEST_SKIP() << "cannot make mount and network namespaces here: " << ready;
    }

    // Each row is a name and the class number expected for it; a leading double backslash or
    // surrounding spaces give the same class as the bare address.
    const std::vector<std::pair<std::string, int>> rows = {
        {"", 0},
        {"127.0.0.1", 1},
        {"\\\\127.0.0.1", 1},
        {"192.0.2.7", 2},          // reverse entry in the hosts file
        {"\\\\192.0.2.7", 2},
        {" 192.0.2.7 ", 2},
        {"198.51.100.99", 3},      // an address without a name
        {"LOCALHOST", 4},
        {"localhost", 4},
        {"kc-known.example", 5},
        {"KC-KNOWN", 5},
        {"kc-missing.invalid", 6},
        {"another.kc-test.invalid", 6},
    };
    // The setup is repeated inside the helper's own namespace, then exec hands the helper every
    // row name as one argument each.
    std::string cmd = setup + " >/dev/null && exec " + Quote(BinDir() + "/kc_addr_hostnames");
    for (auto const& r : rows)
        cmd += " " + Quote(r.first);
    // CheckHostNames: repeated names in other case are classified once.
    cmd += " " + Quote("KC-MISSING.INVALID") + " " + Quote("198.51.100.99");
    std::string out = RunShell("unshare -m -n sh -c " + Quote(cmd) + " 2>&1", rc);
    // The directory is removed before the asserts, which could return early.
    std::system(("rm -rf " + Quote(dir)).c_str());
    ASSERT_EQ(rc, 0) << out;

    std::map<std::string, std::string> got;
    std::istringstream in(out);
    std::string line;
    while (std::getline(in, line)) {
        size_t eq = line.rfind('=');
        if (eq != std::string::npos && !got.count(line.substr(0, eq)))
            got[line.substr(0, eq)] = line.substr(eq + 1);
    }
    for (auto const& r : rows) {
        SCOPED_TRACE("name \"" + r.first + "\"");
        ASSERT_TRUE(got.count(r.first)) << out;
        EXPECT_EQ(got[r.first], std::to_string(r.second));
    }
    EXPECT_EQ(got["any_empty"], "1");
    // KC-MISSING.INVALID does not add a third entry, so names differing only in case are listed
    // once, in first-seen form.
    EXPECT_EQ(got["unresolvable"], "kc-missing.invalid|another.kc-test.invalid");
    EXPECT_EQ(got["without_name"], "198.51.100.99");
}
