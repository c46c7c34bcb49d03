// The default launcher's decisions that need no other process: the
// listening check, the daemon connection block, machine resolution, the
// integrated debug mode, and the kernel's word on a connection's peer.
#include <gtest/gtest.h>
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>

#include "../../../tests/TestSupport.h"
#include "KestroCOMDaemonInterfaces.h"
#include "KestroCOMPeerCredentials.h"
#include "KestroProcessLauncher.h"

namespace {

// Imitation of the kernel's TCP table: a header, well-formed rows, one row with tabs and CRLF, and
// trailing rows that are cut short or hold a non-hex port, which the parser has to step over.
const char* const kProcTcp =
    "  sl  local_address rem_address   st tx_queue rx_queue tr tm->when retrnsmt   uid  timeout inode\n"
    "   0: 0100007F:80BE 00000000:0000 0A 00000000:00000000 00:00000000 00000000     0        0 1 1 0 100 0 0 10 0\n"
    "   1: 0100007F:9C40 0100007F:D431 01 00000000:00000000 00:00000000 00000000     0        0 2 1 0 20 4 30 10 -1\n"
    "\t2:  00000000:1F90\t00000000:0000  0A 00000000:00000000 00:00000000 00000000  1000        0 3\r\n"
    "   3: 0100007F:0000 00000000:0000 0A\n"
    "   4: 0100007F:ZZZZ 00000000:0000 0A 0\n"
    "   5: short\n";

// Writes the text to a fresh mkstemp file and unlinks it when the object goes out of scope; the
// result of write is deliberately discarded.
struct ProcFile {
    AString path;
    explicit ProcFile(const char* text)
    {
        char tmpl[] = "/tmp/kc_proc_tcp_XXXXXX";
        const int fd = mkstemp(tmpl);
        path = tmpl;
        if (fd >= 0) {
            (void)!write(fd, text, strlen(text));
            close(fd);
        }
    }
    ~ProcFile() { unlink(path.c_str()); }
};

TEST(LauncherListeningCheck, OnlyListeningSocketsOnThePortCount)
{
    ProcFile f(kProcTcp);
    struct {
        int port;
        bool listening;
    } cases[] = {
        {32958, true},   // 80BE in state 0A
        {40000, false},  // 9C40 only established
        {8080, true},    // 1F90, tabs and CR around the fields
        {54321, false},  // D431 is a remote port only
        {1, false},
    };
    for (auto const& c : cases) {
        bool opened = false;
        EXPECT_EQ(c.listening, KestroProcessLauncher::IsPortListening(f.path, c.port, opened)) << c.port;
        // opened reports whether the file could be read, not whether the port matched, so it is
        // true for every case, including ports that are absent.
        EXPECT_TRUE(opened);
    }
}

TEST(LauncherListeningCheck, UnreadableFileIsReportedAndCountsAsMaybeListening)
{
    LogCapture log;
    bool opened = true;
    // A path that cannot be opened returns false and clears opened, so a caller has to check
    // opened to tell "not listening" from "could not look"; the logged errno 2 is ENOENT.
    EXPECT_FALSE(KestroProcessLauncher::IsPortListening("/nonexistent/kc/tcp", 32958, opened));
    EXPECT_FALSE(opened);
    EXPECT_TRUE(log.Has("KestroProcessLauncher: error in KesFileOpen() for pesudo-file /nonexistent/kc/tcp: (2)"));
}

TEST(LauncherListeningCheck, RealProcFileSeesOurListener)
{
    // Binding with the zeroed port lets the kernel pick a free one, and getsockname reads it back.
    // A socket that is bound but not yet listening must not count; after listen it must.
    const int fd = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    ASSERT_EQ(0, bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a));
    ASSERT_EQ(0, getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len));
    const int port = ntohs(a.sin_port);
    bool opened = false;
    EXPECT_FALSE(KestroProcessLauncher::IsPortListening("/proc/net/tcp", port, opened));
    ASSERT_EQ(0, listen(fd, 1));
    EXPECT_TRUE(KestroProcessLauncher::IsPortListening("/proc/net/tcp", port, opened));
    close(fd);
}

TEST(DaemonConnectionBlock, DefaultsAndConfiguredValues)
{
    // An empty configuration block, so every value below is a default.
    io::CBlock none("Daemon CommDetails");
    io::CBlock block = KestroCOM::MakeDaemonConnectionBlock(1, "192.0.2.17", none);
    EXPECT_EQ("KestroCOM", block.Name());
    ASSERT_EQ(2u, block.Size());
    const io::CBlock* details = block.FindBlock("CommDetails");
    const io::CBlock* marshall = block.FindBlock("Marshall");
    ASSERT_TRUE(details && marshall);
    // CommDetails must be the first child, not just present somewhere in the block.
    EXPECT_EQ(details, &*block.begin()->Block());
    EXPECT_EQ(1, details->GetInt("TransportType"));
    EXPECT_EQ("192.0.2.17", details->GetText("IPAddress"));
    EXPECT_EQ("32958", details->GetText("ListenPort"));
    EXPECT_EQ(1, marshall->GetInt("InterfaceID"));
    EXPECT_EQ("KestroCOMDaemonProxyStubFactory", marshall->GetText("FactoryIntID"));
    EXPECT_EQ(10, marshall->GetInt("InstanceID"));
    EXPECT_EQ(id::invalidID, marshall->GetInt("ProcID"));
    // Each interface ID gets its own default instance ID: 10 for interface 1 and 11 for interface
    // 2.
    EXPECT_EQ(11, KestroCOM::MakeDaemonConnectionBlock(2, "h", none).FindBlock("Marshall")->GetInt("InstanceID"));

    io::CBlock configured("Daemon CommDetails");
    configured.AddInt("ListenPort", 40000);
    // The "KestroCOMDaemonProxyStubFactory:1" key overrides the instance ID for interface 1 only;
    // interface 2 still gets its default of 11.
    configured.AddInt("KestroCOMDaemonProxyStubFactory:1", 25);
    block = KestroCOM::MakeDaemonConnectionBlock(1, "h", configured);
    EXPECT_EQ("40000", block.FindBlock("CommDetails")->GetText("ListenPort"));
    EXPECT_EQ(25, block.FindBlock("Marshall")->GetInt("InstanceID"));
    EXPECT_EQ(11, KestroCOM::MakeDaemonConnectionBlock(2, "h", configured).FindBlock("Marshall")->GetInt("InstanceID"));

    io::CBlock other("Daemon CommDetails");
    other.AddInt("TransportType", 2);
    other.AddText("ListenPort", "40000");
    // A configuration that has TransportType 2 and ListenPort as text yields a CommDetails child
    // that exists but is empty.
    block = KestroCOM::MakeDaemonConnectionBlock(1, "h", other);
    ASSERT_NE(nullptr, block.FindBlock("CommDetails"));
    EXPECT_TRUE(block.FindBlock("CommDetails")->IsEmpty());
}

TEST(LauncherMachineName, LocalNamesAndOtherMachines)
{
    KestroProcessLauncher launcher;
    struct {
        const char* machine;
        bool local;
        const char* name;
    } cases[] = {
        {"", true, ""},
        {"localhost", true, ""},
        {"LocalHost", true, ""},
        {"127.0.0.1", true, ""},
        {"192.0.2.17", false, "192.0.2.17"},
        {"198.51.100.3", false, "198.51.100.3"},
    };
    for (auto const& c : cases) {
        AString name;
        // local starts as the opposite of the expected answer, so the check only passes if
        // GetMachineName writes it.
        bool local = !c.local;
        launcher.GetMachineName(name, local, c.machine);
        EXPECT_EQ(c.local, local) << c.machine;
        EXPECT_EQ(c.name, name) << c.machine;
    }
}

TEST(LauncherDebugMode, DumpsInsteadOfLaunchingAndRefusesToKill)
{
    char tmpl[] = "/tmp/kc_debug_dump_XXXXXX";
    ASSERT_NE(nullptr, mkdtemp(tmpl));
    const AString dir = tmpl;
    char old[4096];
    ASSERT_NE(nullptr, getcwd(old, sizeof old));
    // The dump is written to the working directory, so the test switches to a fresh temporary
    // directory and switches back before cleaning up.
    ASSERT_EQ(0, chdir(tmpl));
    KestroProcessLauncher launcher;
    io::CBlock framework("KestroCOM");
    framework.AddText("Probe", "value");
    // Returns 0 without starting a process; the packed framework block and the argument string end
    // up in the dump file, and no daemon is cached.
    EXPECT_EQ(0, launcher.LaunchProcess(KestroAuthInfo(), "192.0.2.17", {}, "kc_engine", "1.0", framework.Pack(),
                                        "the args", 99, ""));
    const AString dump = dir + "/DebugKestroCOM.kestroCOM";
    std::ifstream in(dump);
    std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    EXPECT_NE(std::string::npos, text.find("Probe"));
    EXPECT_NE(std::string::npos, text.find("the args"));
    EXPECT_EQ(0u, launcher.GetCachedDaemonCount());

    AssertCapture asserts;
    // In this mode KillProcess returns 1 and raises exactly one assert report.
    EXPECT_EQ(1, launcher.KillProcess(17, "", 99));
    ASSERT_EQ(1u, asserts.Reports().size());
    EXPECT_EQ("!ACHAR(\"Cannot kill in integrated debug mode!\")", asserts.Reports()[0]);
    ASSERT_EQ(0, chdir(old));
    unlink(dump.c_str());
    rmdir(tmpl);
}

TEST(PeerCredentials, KernelNamesTheLoopbackAndUnixPeer)
{
    const int listener = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    inet_pton(AF_INET, "127.0.0.2", &a.sin_addr);
    socklen_t len = sizeof a;
    ASSERT_EQ(0, bind(listener, reinterpret_cast<sockaddr*>(&a), sizeof a));
    ASSERT_EQ(0, getsockname(listener, reinterpret_cast<sockaddr*>(&a), &len));
    ASSERT_EQ(0, listen(listener, 1));
    const int client = socket(AF_INET, SOCK_STREAM, 0);
    ASSERT_EQ(0, connect(client, reinterpret_cast<sockaddr*>(&a), sizeof a));
    const int served = accept(listener, nullptr, nullptr);
    ASSERT_GE(served, 0);
    // Both ends belong to this process, so the accepted side and the connecting side must each
    // resolve to our own uid.
    EXPECT_EQ(static_cast<int>(getuid()), KestroCOM::GetVerifiedPeerUid(served));
    EXPECT_EQ(static_cast<int>(getuid()), KestroCOM::GetVerifiedPeerUid(client));
    close(client);
    close(served);
    close(listener);

    // A dual-stack listener holds the IPv4 connection as ::ffff:127.0.0.1.
    const int dual = socket(AF_INET6, SOCK_STREAM, 0);
    ASSERT_GE(dual, 0);
    const int off = 0;
    // With IPV6_V6ONLY switched off, the IPv6 socket also accepts IPv4 connections; the return
    // value of setsockopt is not checked.
    setsockopt(dual, IPPROTO_IPV6, IPV6_V6ONLY, &off, sizeof off);
    sockaddr_in6 any6{};
    any6.sin6_family = AF_INET6;
    inet_pton(AF_INET6, "::ffff:127.0.0.1", &any6.sin6_addr);
    ASSERT_EQ(0, bind(dual, reinterpret_cast<sockaddr*>(&any6), sizeof any6));
    ASSERT_EQ(0, listen(dual, 1));
    socklen_t any6Length = sizeof any6;
    ASSERT_EQ(0, getsockname(dual, reinterpret_cast<sockaddr*>(&any6), &any6Length));
    sockaddr_in v4{};
    v4.sin_family = AF_INET;
    // Both port fields are in network byte order, so the kernel-chosen port is copied as is.
    v4.sin_port = any6.sin6_port;
    v4.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    const int v4client = socket(AF_INET, SOCK_STREAM, 0);
    ASSERT_EQ(0, connect(v4client, reinterpret_cast<sockaddr*>(&v4), sizeof v4));
    const int v6served = accept(dual, nullptr, nullptr);
    ASSERT_GE(v6served, 0);
    // Only the IPv4 client's end is checked here; v6served is just closed.
    EXPECT_EQ(static_cast<int>(getuid()), KestroCOM::GetVerifiedPeerUid(v4client));
    close(v4client);
    close(v6served);
    close(dual);

    int pair[2];
    ASSERT_EQ(0, socketpair(AF_UNIX, SOCK_STREAM, 0, pair));
    // For a Unix-domain pair the peer is again this process, so the result is our own uid.
    EXPECT_EQ(static_cast<int>(getuid()), KestroCOM::GetVerifiedPeerUid(pair[0]));
    close(pair[0]);
    close(pair[1]);

    // An invalid descriptor and an unconnected socket both give kPeerUnverified instead of a uid.
    EXPECT_EQ(KestroCOM::kPeerUnverified, KestroCOM::GetVerifiedPeerUid(-1));
    const int unconnected = socket(AF_INET, SOCK_STREAM, 0);
    EXPECT_EQ(KestroCOM::kPeerUnverified, KestroCOM::GetVerifiedPeerUid(unconnected));
    close(unconnected);
    // Outside of a served call there is no caller to name.
    EXPECT_EQ(KestroCOM::kPeerUnverified, KestroCOM::GetVerifiedPeerUidOfCurrentCall());
}

}  // namespace
