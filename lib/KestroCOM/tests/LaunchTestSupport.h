#pragma once
// Set-up shared by the launch and engine tests: a scratch directory, a free
// loopback port, a client process whose configuration names the daemon's
// port (and so gets the default launcher), the test launch daemon and the
// files the helper programs leave.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <unistd.h>

#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "KestroCOMDaemonInterfaces.h"
#include "KestroCOMHelper.h"
#include "RuntimeTestSupport.h"
#include "cxcore/Block.h"

namespace kclaunch {

// A directory under /tmp, removed with its files at the end.
struct ScratchDir {
    AString path;
    ScratchDir()
    {
        char tmpl[] = "/tmp/kc_launch_XXXXXX";
        if (mkdtemp(tmpl))
            path = tmpl;
    }
    ~ScratchDir()
    {
        if (!path.empty())
            std::system(("rm -rf '" + path + "'").c_str());
    }
    AString File(const char* name) const { return path + "/" + name; }
};

// A port nobody listens on right now (on `address`).
inline int FreePort(const char* address = "127.0.0.1")
{
    const int fd = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    inet_pton(AF_INET, address, &a.sin_addr);
    socklen_t len = sizeof a;
    int port = -1;
    if (bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0 &&
        getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len) == 0)
        port = ntohs(a.sin_port);
    close(fd);
    return port;
}

inline std::vector<std::string> ReadLines(AString const& path)
{
    std::vector<std::string> lines;
    std::ifstream in(path);
    for (std::string line; std::getline(in, line);)
        lines.push_back(line);
    return lines;
}

inline size_t CountLines(std::vector<std::string> const& lines, std::string const& needle)
{
    size_t n = 0;
    for (auto const& l : lines)
        if (l.find(needle) != std::string::npos)
            ++n;
    return n;
}

inline size_t CountPrefix(std::vector<std::string> const& lines, std::string const& prefix)
{
    size_t n = 0;
    for (auto const& l : lines)
        if (l.rfind(prefix, 0) == 0)
            ++n;
    return n;
}

// The configuration file of a program whose configuration manager gets
// `base` (the file is `base` + ".cfg"): its own address 127.0.0.1 and the
// daemon's port.
inline void WriteConfig(AString const& base, AString const& daemonPort)
{
    io::CBlock all;
    io::CBlock defaults("Default:CommDetails");
    io::CBlock details("CommDetails");
    details.AddInt("TransportType", 1);
    details.AddText("IPAddress", "127.0.0.1");
    details.AddText("ListenPort", "");
    defaults.AddBlock(details);
    all.AddBlock(defaults);
    io::CBlock daemon("Daemon CommDetails");
    daemon.AddInt("TransportType", 1);
    daemon.AddText("ListenPort", daemonPort);
    all.AddBlock(daemon);
    std::ofstream out(base + ".cfg", std::ios::trunc);
    out << io::CBlock::WriteTextSequence(all);
}

inline void WriteConfig(AString const& base, int daemonPort)
{
    WriteConfig(base, AString::Formatted("%d", daemonPort));
}

// This process as a client: configuration in `dir` (written unless
// `daemonPort` is empty), default launcher, runtime started (listening on
// 127.0.0.1).
inline int StartClient(AString const& dir, AString const& daemonPort)
{
    if (!daemonPort.empty())
        WriteConfig(dir + "/client", daemonPort);
    static kcrt::TestApplication* app = new kcrt::TestApplication();
    InitCxcoreDLL(app);
    auto* config = new kcrt::LoopbackConfigManager(app);
    config->Initialize(dir + "/client");
    KestroCOM::GetKestroCOMGlobalsInitializer()->SetCOMConfigurationManager(config);
    return KestroCOM::CoInitialize();
}

inline int StartClient(AString const& dir, int daemonPort)
{
    return StartClient(dir, AString::Formatted("%d", daemonPort));
}

// Connects this client (started) to the scheduler adapter (interface 2) of
// the daemon at `address`, with a reference of its own: 0, or the
// connection's code.
inline int ConnectSchedulerAdapter(AString const& address, IKestroCOMUnknown*& unknown,
                                   IKestroCOMSchedulerAdapter*& adapter)
{
    const int r = KestroCOMHelper::GetCOMHelper()->CoConnectToInstance(
        &unknown, KestroCOM::kDaemonSchedulerAdapterInterfaceID, KESTROCOM_DAEMON_FACTORY_NAME,
        KestroCOM::MakeDaemonConnectionBlock(KestroCOM::kDaemonSchedulerAdapterInterfaceID, address), true);
    if (r != 0)
        return r;
    if (!unknown->GetInterfaceForEdit(&adapter))
        return -1;
    unknown->AddRef();
    return 0;
}

// The test launch daemon, started as a real daemon (it detaches).
struct TestDaemon {
    AString dir;
    int pid = -1;

    // `options`: the daemon's switches ("-servicemode", "-echojobs");
    // `program`: another copy of the daemon (its "schedulers" folder is
    // beside it).
    bool Start(AString const& scratch, const char* address, int port, std::vector<AString> const& options = {},
               AString const& program = "kc_test_daemon")
    {
        dir = scratch;
        m_Address = address;
        m_Port = port;
        kcrt::Child starter;
        std::vector<AString> args = {dir, address, AString::Formatted("%d", port)};
        args.insert(args.end(), options.begin(), options.end());
        if (!starter.Start(program, args))
            return false;
        starter.Wait();
        for (int i = 0; i < 400 && pid < 0; ++i) {
            auto lines = ReadLines(dir + "/ready");
            if (!lines.empty())
                pid = std::atoi(lines[0].c_str());
            else
                usleep(25000);
        }
        return pid > 0;
    }
    std::vector<std::string> Calls() const { return ReadLines(dir + "/calls.txt"); }
    // Returns once the daemon's port refuses connections: a killed process
    // closes its descriptors only after its memory is torn down, which takes
    // a while under a sanitizer, and meanwhile the kernel still completes
    // connections to its listener.
    void Kill()
    {
        if (pid > 0) {
            kill(pid, SIGKILL);
            for (int i = 0; i < 200 && kill(pid, 0) == 0; ++i)
                usleep(10000);
            pid = -1;
            for (int i = 0; i < 1000 && Accepts(); ++i)
                usleep(10000);
        }
    }
    ~TestDaemon()
    {
        if (pid > 0)
            kill(pid, SIGTERM);
    }

private:
    bool Accepts() const
    {
        const int fd = socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_port = htons(static_cast<uint16_t>(m_Port));
        const bool ok = fd >= 0 && inet_pton(AF_INET, m_Address.c_str(), &a.sin_addr) == 1 &&
                        connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
        if (fd >= 0)
            close(fd);
        return ok;
    }
    AString m_Address;
    int m_Port = -1;
};

// True once process `pid` is gone or a zombie.
inline bool WaitGone(int pid, int ms = 20000)
{
    for (int waited = 0; waited < ms; waited += 20) {
        std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
        std::string text;
        if (!std::getline(stat, text))
            return true;
        const size_t close = text.rfind(')');
        if (close != std::string::npos && close + 2 < text.size() && text[close + 2] == 'Z')
            return true;
        usleep(20000);
    }
    return false;
}

}  // namespace kclaunch
