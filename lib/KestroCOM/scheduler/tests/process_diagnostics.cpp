// Diagnostics against the test launch daemon on loopback, and the ping as
// root and as "nobody".
#include <pwd.h>
#include <sys/socket.h>
#include <sys/wait.h>

#include <gtest/gtest.h>

#include "../../jobs/tests/SchedulerDaemonTest.h"
#include "../../tests/LaunchTestSupport.h"
#include "DurivoDUVServiceDiagnosticsUtility.h"

namespace {

// Before `IsTQVServiceRunning` has connected, each query returns 1 and leaves its out-argument as
// it was (`allowed` stays true). After it returns 0, the same queries carry the daemon's own
// answers.
TEST(DiagnosticsDaemon, QueriesBeforeAndAfterConnecting)
{
    kclaunch::ScratchDir dir;
    const int port = kclaunch::FreePort();
    kclaunch::TestDaemon daemon;
    ASSERT_TRUE(daemon.Start(dir.path, "127.0.0.1", port));
    // Declared after `daemon`, so its destructor runs first. `CoFinalize` is therefore called
    // before the daemon is torn down, even when an ASSERT leaves the test early.
    struct RuntimeStop {
        ~RuntimeStop() { KestroCOM::CoFinalize(); }
    } stopAtTheEnd;
    const int started = kcjobtest::StartDaemonClient(port);
    // The start result is printed on failure. Either 0 or -30 lets the test go on.
    ASSERT_TRUE(started == 0 || started == -30) << started;
    {
        DurivoDUVServiceDiagnosticsUtility u("//127.0.0.1");
        bool allowed = true;
        io::CBlock servers("none"), addresses, load;
        AString error;
        EXPECT_EQ(1, u.IsRemoteSolveAllowed(allowed));
        EXPECT_EQ(1, u.GetServersRegisteredWithTQV(servers));
        EXPECT_EQ(1, u.GetAddressListForMachine(addresses, error));
        EXPECT_EQ(1, u.GetKestroProcessMachineLoad(load));
        EXPECT_TRUE(allowed);
        ASSERT_EQ(0, u.IsTQVServiceRunning());
        // A second call on the same utility still gives 0.
        EXPECT_EQ(0, u.IsTQVServiceRunning());  // connected once
        EXPECT_EQ(0, u.IsRemoteSolveAllowed(allowed));
        EXPECT_FALSE(allowed);  // the daemon's answer
        // The daemon's own answer: nothing registered yet.
        EXPECT_EQ(-16, u.GetServersRegisteredWithTQV(servers));
        EXPECT_EQ(0, u.GetAddressListForMachine(addresses, error));
        EXPECT_EQ(0, u.GetKestroProcessMachineLoad(load));
        EXPECT_EQ(1, u.GetServerDiagnostics(KestroAuthInfo(), "", ""));
    }
    {
        // The backslash form of the machine name also connects.
        DurivoDUVServiceDiagnosticsUtility u("\\\\127.0.0.1");
        ASSERT_EQ(0, u.IsTQVServiceRunning());
    }
    auto const calls = daemon.Calls();
    // Each count is 1 because the queries made before connecting never reached the daemon.
    EXPECT_EQ(1u, kclaunch::CountLines(calls, "GetAllowRemoteSolve"));
    EXPECT_EQ(1u, kclaunch::CountLines(calls, "GetServersRegisteredWithTQV result=-16"));
    daemon.Kill();
    {
        // Nobody listens any more.
        DurivoDUVServiceDiagnosticsUtility u("127.0.0.1");
        // With the daemon killed, the connection attempt gives -29. The remote-solve query then
        // falls back to 1, as it does before any connection.
        EXPECT_EQ(-29, u.IsTQVServiceRunning());
        bool allowed = true;
        EXPECT_EQ(1, u.IsRemoteSolveAllowed(allowed));
    }
}

// Probes whether this process may open a raw ICMP socket, which an unprivileged process is
// normally refused. The probe socket is closed at once.
bool RawSocketsAllowed()
{
    const int fd = socket(AF_INET, SOCK_RAW, IPPROTO_ICMP);
    if (fd < 0)
        return false;
    close(fd);
    return true;
}

TEST(DiagnosticsPing, LoopbackAnswersEveryEcho)
{
    if (!RawSocketsAllowed())
        GTEST_SKIP() << "raw sockets are not allowed here";
    DurivoDUVServiceDiagnosticsUtility u("127.0.0.1");
    // The list starts with one line so the test can check that `GetPingResult` appends. That gives
    // 1 kept line, plus 4 echo lines, plus 1 summary, for 6 in all.
    std::vector<AString> lines{"kept"};
    EXPECT_EQ(0, u.GetPingResult(lines));
    ASSERT_EQ(6u, lines.size());
    EXPECT_EQ("kept", lines[0]);
    // Sequence numbers run from 0 to 3. Only the start of each line is compared, because the
    // round-trip time differs from run to run.
    for (int i = 0; i < 4; ++i)
        EXPECT_EQ(0u, lines[1 + i].find(AString::Formatted("32 bytes from 127.0.0.1:icmp_seq=%d time=", i)))
            << lines[1 + i];
    EXPECT_EQ(0u, lines[5].find("4 packets transmitted,4 packets received, 0% packet loss. Round-trip (ms)  min/avg/max = "))
        << lines[5];
}

TEST(DiagnosticsPing, UnresolvableNameGivesOneLine)
{
    // The reserved ".invalid" top-level name never resolves, so the result is 1 and a single line.
    DurivoDUVServiceDiagnosticsUtility u("no-such-host.invalid");
    std::vector<AString> lines;
    EXPECT_EQ(1, u.GetPingResult(lines));
    ASSERT_EQ(1u, lines.size());
    EXPECT_EQ(0u, lines[0].find("Unable to resolve the machine name/address. system error no: ")) << lines[0];
}

TEST(DiagnosticsPing, WithoutPrivilegeOnlyTheNoPrivilegeLine)
{
    // Only root may switch to the "nobody" user.
    if (geteuid() != 0)
        GTEST_SKIP() << "needs root to switch to nobody";
    passwd* nobody = getpwnam("nobody");
    ASSERT_NE(nullptr, nobody);
    const uid_t uid = nobody->pw_uid;
    const gid_t gid = nobody->pw_gid;
    int fds[2];
    ASSERT_EQ(0, pipe(fds));
    // The privilege drop happens in a forked child so the test process keeps root. The child
    // writes the return code and then each line into the pipe.
    const pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        close(fds[0]);
        // setgid must come before setuid, because once the uid is dropped the group can no longer
        // be changed. Exit codes 3 and 4 mark which step failed, and 0 marks success.
        if (setgid(gid) != 0 || setuid(uid) != 0)
            _exit(3);
        DurivoDUVServiceDiagnosticsUtility u("127.0.0.1");
        std::vector<AString> lines;
        const int r = u.GetPingResult(lines);
        AString out = AString::Formatted("%d\n", r);
        for (auto const& l : lines)
            out += l + "\n";
        if (write(fds[1], out.data(), out.size()) != static_cast<ssize_t>(out.size()))
            _exit(4);
        _exit(0);
    }
    // The parent closes its write end so `read` reaches end-of-file once the child exits.
    close(fds[1]);
    std::string all;
    char buf[512];
    ssize_t n;
    while ((n = read(fds[0], buf, sizeof buf)) > 0)
        all.append(buf, static_cast<size_t>(n));
    close(fds[0]);
    int status = 0;
    waitpid(child, &status, 0);
    ASSERT_TRUE(WIFEXITED(status));
    ASSERT_EQ(0, WEXITSTATUS(status));
    // The child must have returned 1 and exactly one line, carrying error number 1 and the
    // system's text for that number.
    EXPECT_EQ("1\nNo privilege to send ping/ICMP messages. system error no: 1, error string " +
                  std::string(core::GetSystemErrorString(1)) + "\n",
              all);
}

}  // namespace
