// The built-in scheduler in a launch daemon that runs as root: who may
// start a job, and as whom. Everything runs in a private mount and network
// namespace: test /etc/passwd, /etc/shadow and /etc/group are bound over
// the real ones, and the daemon's address 192.0.2.7 is on a link to a second
// network namespace, which stands for another machine whose clients the
// kernel cannot name (only peers on this machine are verified).
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <fstream>
#include <map>
#include <memory>
#include <sstream>

#include "../../jobs/tests/JobTestSupport.h"
#include "../../tests/BatchTestSupport.h"
#include "../../tests/LaunchTestSupport.h"

#ifndef KC_ADAPTER_TEST_LIB_DIR
#error KC_ADAPTER_TEST_LIB_DIR names the folder of the adapter test libraries
#endif

namespace {

// Password that matches the hash written for kcuser in the test shadow file.
const char* const kPassword = "Good-Pw_1";
// Handed to both daemons through KESTROCOM_LAUNCH_KEY while the script runs.
const char* const kLaunchKey = "00112233445566778899aabbccddeeff";

using batchtest::Exists;
using batchtest::Hash;

std::string Read(AString const& path) { return batchtest::ReadFile(path); }

// Waits for the file like ChildRecord in the daemon tests, up to about 10 s. It splits only at '='
// and keeps the first value of a repeated key.
std::map<std::string, std::string> Record(AString const& path)
{
    for (int i = 0; i < 500 && !Exists(path); ++i)
        usleep(20000);
    std::map<std::string, std::string> r;
    for (auto const& line : kclaunch::ReadLines(path)) {
        const size_t eq = line.find('=');
        if (eq != std::string::npos && !r.count(line.substr(0, eq)))
            r[line.substr(0, eq)] = line.substr(eq + 1);
    }
    return r;
}

// Single-quotes text for sh by closing, escaping and reopening each embedded quote. For example,
// it's becomes 'it'\''s'.
std::string Quote(std::string const& s)
{
    std::string q = "'";
    for (char c : s)
        q += c == '\'' ? std::string("'\\''") : std::string(1, c);
    return q + "'";
}

class TqvRoot : public ::testing::Test {
protected:
    void SetUp() override
    {
        // The test is skipped unless it runs as root and a private mount and network namespace can
        // actually be created.
        if (geteuid() != 0 || std::system("unshare -m -n sh -c 'ip link set lo up' >/dev/null 2>&1") != 0)
            GTEST_SKIP() << "needs root and private mount and network namespaces";
        ASSERT_EQ(0, chmod(scratch.path.c_str(), 0755));
        // dA and dB are the two daemons' folders and cA and cB the clients'. "lib.." is a real
        // folder inside dA/schedulers.
        for (const char* sub : {"etc", "dA", "dA/schedulers", "dA/schedulers/lib..", "dB", "cA", "cB", "out",
                                "jobs", "results"})
            ASSERT_EQ(0, mkdir(scratch.File(sub).c_str(), 0777)) << sub;
        // These folders are opened to everyone so processes running as the test users, rather than
        // root, can write into them.
        for (const char* open : {"cB", "out", "jobs"})
            chmod(scratch.File(open).c_str(), 0777);
        // Hashes with the SHA-512 crypt prefix. The check stops the test if crypt gave back
        // something else.
        const std::string good = Hash(kPassword, "$6$kcsaltT1$");
        ASSERT_EQ(0, good.compare(0, 3, "$6$"));
        // kcuser (4242) has a password; kcplain (4243) has a locked entry. The extra groups
        // kcextra and kcother give the expected lists 4300,4301 and 4300,4302.
        std::ofstream(scratch.File("etc/passwd")) << "root:x:0:0:root:/root:/bin/sh\n"
                                                     "kcuser:x:4242:4300:KC User:/tmp:/bin/sh\n"
                                                     "kcplain:x:4243:4300::/tmp:/bin/sh\n";
        std::ofstream(scratch.File("etc/shadow")) << "root:*:19000:0:99999:7:::\n"
                                                     "kcuser:" + good + ":19000:0:99999:7:::\n"
                                                     "kcplain:!:19000:0:99999:7:::\n";
        std::ofstream(scratch.File("etc/group")) << "root:x:0:\nkcgroup:x:4300:\nkcextra:x:4301:kcuser\n"
                                                    "kcother:x:4302:kcplain\n";
        chmod(scratch.File("etc/shadow").c_str(), 0600);
        // The daemon copy whose "schedulers/lib../x_scheduler.so" is where
        // the name "../x" would lead.
        ASSERT_TRUE(std::system(("cp '" + kcrt::BinDir() + "kc_test_daemon' '" + scratch.File("dA") + "/'").c_str()) ==
                    0);
        // If the library behind this link were ever loaded, the marker file named by
        // KCTEST_SCHED_MARKER would appear. The last check looks for it.
        ASSERT_EQ(0, symlink(KC_ADAPTER_TEST_LIB_DIR "/libkcmarker_scheduler.so",
                             scratch.File("dA/schedulers/lib../x_scheduler.so").c_str()));
    }

    // One client call inside the namespace, its output in results/<name>.
    std::string Client(const char* name, std::string const& args)
    {
        // Builds one shell line that runs the client with stdout and stderr captured in
        // results/<name>.
        return kcrt::BinDir() + "kc_tqv_client " + args + " > " + Quote(scratch.File("results/") + name) + " 2>&1\n";
    }
    std::string Job(const char* name)
    {
        // The client arguments name the child program, the job path and the child's record file.
        return " child=" + Quote(kcrt::BinDir() + "kc_batch_child") + " job=" + Quote(scratch.File("jobs/") + name) +
               " out=" + Quote(scratch.File("out/") + name);
    }
    std::string Result(const char* name) { return Read(scratch.File("results/") + name); }

    kclaunch::ScratchDir scratch;
};

TEST_F(TqvRoot, OnlyALogonOrAPeerTheKernelNamesStartsAJobAndAsThatUser)
{
    setenv("KESTROCOM_LAUNCH_KEY", kLaunchKey, 1);
    kcjobtest::SetJobUserSettings();
    setenv("KCTEST_SCHED_MARKER", scratch.File("marker").c_str(), 1);
    // Fixed ports: the namespace has its own, all free.
    const std::string remote = "dir=" + Quote(scratch.File("cA")) + " address=192.0.2.7 port=40101";
    // With drop=4243:4300, this client is expected to run as kcplain, which is the uid the job
    // then reports.
    const std::string local = "dir=" + Quote(scratch.File("cB")) + " address=127.0.0.1 port=40102 drop=4243:4300";
    // The bind mounts exist only inside the private mount namespace. Exit codes 20 and 21 tell the
    // setup steps apart in script.log.
    std::string script = "mount --bind " + Quote(scratch.File("etc/passwd")) + " /etc/passwd && mount --bind " +
                         Quote(scratch.File("etc/shadow")) + " /etc/shadow && mount --bind " +
                         Quote(scratch.File("etc/group")) +
                         " /etc/group && ip link set lo up || exit 20\n";
    // The other machine: a namespace at 192.0.2.8 on a link to 192.0.2.7.
    script += "unshare -n sleep 120 & OTHER=$!\n"
              "while [ \"$(readlink /proc/$OTHER/ns/net)\" = \"$(readlink /proc/self/ns/net)\" ]; do sleep 0.01; done\n"
              "ip link add va type veth peer name vb netns $OTHER && ip addr add 192.0.2.7/24 dev va && "
              "ip link set va up && nsenter -t $OTHER -n sh -c "
              "'ip addr add 192.0.2.8/24 dev vb && ip link set vb up && ip link set lo up' || exit 21\n";
    // Commands with this prefix run in the second namespace, so their clients connect from
    // 192.0.2.8.
    const std::string other = "nsenter -t $OTHER -n ";
    // The copied daemon in dA serves the remote address, and its schedulers folder holds lib..;
    // the built daemon in dB serves loopback.
    script += Quote(scratch.File("dA/kc_test_daemon")) + " " + Quote(scratch.File("dA")) + " 192.0.2.7 40101\n";
    script += kcrt::BinDir() + "kc_test_daemon " + Quote(scratch.File("dB")) + " 127.0.0.1 40102\n";
    // Waits up to 200 × 0.05 s for both daemons' ready files.
    script += "for i in $(seq 200); do [ -f " + Quote(scratch.File("dA/ready")) + " ] && [ -f " +
              Quote(scratch.File("dB/ready")) + " ] && break; sleep 0.05; done\n";
    script += other + Client("unverified", remote + Job("unverified"));
    script += other + Client("wrong", remote + " user=kcuser pw=not-it" + Job("wrong"));
    script += other + Client("good", remote + " user=kcuser pw=" + kPassword + Job("good"));
    script += Client("loopback", local + Job("loopback"));
    script += other + Client("traversal", remote + " init=../x");
    // Only the "good" and "loopback" jobs should start, so the script waits for just their
    // records.
    script += "for i in $(seq 200); do [ -f " + Quote(scratch.File("out/good")) + " ] && [ -f " +
              Quote(scratch.File("out/loopback")) + " ] && break; sleep 0.05; done\n";
    // The first line of each ready file is the daemon's pid. $OTHER ends the sleeping second
    // namespace.
    script += "kill $(head -1 " + Quote(scratch.File("dA/ready")) + ") $(head -1 " + Quote(scratch.File("dB/ready")) +
              ") $OTHER\n";
    // The whole script runs in one new mount and network namespace. Its output is shown only if it
    // fails.
    const int rc = std::system(("unshare -m -n sh -c " + Quote(script) + " > " + Quote(scratch.File("script.log")) +
                                " 2>&1")
                                   .c_str());
    unsetenv("KESTROCOM_LAUNCH_KEY");
    unsetenv("KCTEST_SCHED_MARKER");
    ASSERT_EQ(0, rc) << Read(scratch.File("script.log"));

    // Another machine's client without credentials, or with a wrong
    // password: nothing starts.
    EXPECT_EQ("status=-105 error=Error starting child process: the caller is not a verified local user; a user name "
              "and password are required\n",
              Result("unverified"));
    EXPECT_EQ("status=-105 error=Error starting child process: logon refused for user kcuser\n", Result("wrong"));
    // The right password: the user's uid, gid and groups.
    EXPECT_EQ("status=0 error=\n", Result("good"));
    auto good = Record(scratch.File("out/good"));
    EXPECT_EQ("4242", good["uid"]);
    EXPECT_EQ("4242", good["euid"]);
    EXPECT_EQ("4300", good["gid"]);
    EXPECT_EQ("4300,4301", good["groups"]);
    EXPECT_EQ("3", good["fds"]);
    // A loopback client without credentials: its own uid.
    EXPECT_EQ("status=0 error=\n", Result("loopback"));
    auto loopback = Record(scratch.File("out/loopback"));
    EXPECT_EQ("4243", loopback["uid"]);
    EXPECT_EQ("4300,4302", loopback["groups"]);
    // A name that leaves the schedulers folder opens nothing.
    EXPECT_EQ("status=-3 error=Scheduler proxy library '" + scratch.File("dA") +
                  "/schedulers/lib../x_scheduler_64.so' not found\n",
              Result("traversal"));
    // A short pause gives a job that was wrongly started time to write its record before the
    // absence checks.
    usleep(200000);
    EXPECT_FALSE(Exists(scratch.File("out/unverified")));
    EXPECT_FALSE(Exists(scratch.File("out/wrong")));
    EXPECT_FALSE(Exists(scratch.File("marker"))) << "the library at the traversal target was loaded";
}

}  // namespace
