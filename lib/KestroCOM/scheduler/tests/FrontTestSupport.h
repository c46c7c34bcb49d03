#pragma once
// A case of the scheduler-front tests: a scratch folder holding copies of
// the front's test client and of the working-mode daemon "durivoduv" with
// their "schedulers" folder, the proxy libraries a case names, and the
// client run line by line (kc_sched_front answers each command with one
// tab-separated line: return value, status, error text, outputs).
#include <poll.h>
#include <sys/stat.h>

#include <chrono>
#include <string>
#include <vector>

#include "../../tests/LaunchTestSupport.h"

#ifndef KC_ADAPTER_TEST_LIB_DIR
#error KC_ADAPTER_TEST_LIB_DIR names the folder of the adapter test libraries
#endif

namespace kcfront {

struct Answer {
    int r = -9999;
    int status = -9999;
    std::string err;
    std::vector<std::string> outs;
    std::string Out(size_t i) const { return i < outs.size() ? outs[i] : std::string("<missing>"); }
};

inline Answer ParseAnswer(std::string const& line)
{
    std::vector<std::string> f;
    size_t at = 0;
    for (;;) {
        const size_t tab = line.find('\t', at);
        f.push_back(line.substr(at, tab == std::string::npos ? std::string::npos : tab - at));
        if (tab == std::string::npos)
            break;
        at = tab + 1;
    }
    Answer a;
    if (f.size() < 3)
        return a;
    a.r = std::atoi(f[0].c_str());
    a.status = std::atoi(f[1].c_str());
    a.err = f[2];
    a.outs.assign(f.begin() + 3, f.end());
    return a;
}

struct FrontCase {
    kclaunch::ScratchDir scratch;
    KstrHandle handle = INVALID_HANDLE;
    int pid = -1;
    int toClient = -1;
    int fromClient = -1;

    FrontCase()
    {
        mkdir(Schedulers().c_str(), 0700);
        Copy(kcrt::BinDir() + "kc_sched_front", scratch.File("kc_sched_front"));
        Copy(kcrt::BinDir() + "durivoduv", scratch.File("durivoduv"));
    }
    ~FrontCase()
    {
        if (toClient >= 0) {
            Send("quit");
            close(toClient);
        }
        if (handle != INVALID_HANDLE) {
            if (KstrWaitForSingleObject(handle, 10000) != KSTR_WAIT_OBJECT_0)
                KstrTerminateProcessTree(handle);
            KstrCloseHandle(handle);
        }
        if (fromClient >= 0)
            close(fromClient);
    }
    static bool Copy(AString const& from, AString const& to)
    {
        return std::system(("cp '" + from + "' '" + to + "'").c_str()) == 0;
    }
    AString Schedulers() const { return scratch.File("schedulers"); }
    // A built test library ("libkctest_scheduler.so") under a file name.
    bool AddLibrary(const char* built, AString const& as, AString const& dir = AString())
    {
        return Copy(AString(KC_ADAPTER_TEST_LIB_DIR "/") + built, (dir.empty() ? Schedulers() : dir) + "/" + as);
    }
    AString File(const char* name) const { return scratch.File(name); }

    // Starts the client; `daemonPort` is the port it expects host daemons on.
    bool Start(int daemonPort, std::vector<AString> const& env)
    {
        int in[2], out[2];
        if (pipe(in) != 0 || pipe(out) != 0)
            return false;
        KstrProcessOptions o;
        o.program = scratch.File("kc_sched_front");
        o.args = {o.program, scratch.path, AString::Formatted("%d", daemonPort)};
        o.envAdd = env;
        o.stdinFd = in[0];
        o.stdoutFd = out[1];
        const int r = KstrStartProcess(o, &handle, &pid);
        close(in[0]);
        close(out[1]);
        toClient = in[1];
        fromClient = out[0];
        return r == 0 && ReadLine(60000) == "ready";
    }
    void Send(std::string const& line)
    {
        const std::string l = line + "\n";
        (void)!write(toClient, l.data(), l.size());
    }
    std::string ReadLine(int ms)
    {
        std::string line;
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
        while (std::chrono::steady_clock::now() < deadline) {
            pollfd p{fromClient, POLLIN, 0};
            if (poll(&p, 1, 100) <= 0)
                continue;
            char c;
            if (read(fromClient, &c, 1) != 1)
                break;
            if (c == '\n')
                return line;
            line.push_back(c);
        }
        return "<no answer>";
    }
    Answer Ask(std::string const& command, int ms = 60000)
    {
        Send(command);
        return ParseAnswer(ReadLine(ms));
    }
};

// The test launch daemon run from a copy in `dir`, so that its scheduler
// adapter looks for proxy libraries in `dir`/schedulers. It takes the
// environment of this process as it is when it starts.
struct HostDaemon : kclaunch::TestDaemon {
    int port = -1;
    std::vector<AString> options;

    bool Prepare(AString const& folder)
    {
        dir = folder;
        port = kclaunch::FreePort();
        mkdir((dir + "/schedulers").c_str(), 0700);
        return FrontCase::Copy(kcrt::BinDir() + "kc_test_daemon", dir + "/kc_test_daemon");
    }
    bool Start()
    {
        unlink((dir + "/ready").c_str());
        pid = -1;
        return TestDaemon::Start(dir, "127.0.0.1", port, options, dir + "/kc_test_daemon");
    }
};

}  // namespace kcfront
