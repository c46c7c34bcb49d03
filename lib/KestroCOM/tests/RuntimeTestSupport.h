#pragma once
// Process set-up shared by the runtime tests and their helper programs: an
// application object, a configuration manager that keeps every connection on
// the loopback address, helper-program start and a test process launcher.
#include <fcntl.h>
#include <poll.h>
#include <dirent.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <deque>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "cxcore/Application.h"
#include "cxcore/Files.h"
#include "cxcore/OS.h"
#include "IKestroProcessLauncher.h"
#include "KestroCOM.h"
#include "KestroCOMConfigurationManager.h"
#include "KestroCOMGlobals.h"
#include "KestroCOMHelper.h"
#include "KestroCOMThreadModel.h"
#include "KestroProcessLauncher.h"

namespace kcrt {

// An application whose "window" is a loop thread: what a single-thread
// stub model posts is run there, one message after another.
class TestApplication : public IKestroApplication {
public:
    TestApplication() : m_Thread([this] { Loop(); }) {}
    ~TestApplication() override
    {
        {
            std::lock_guard<std::mutex> g(m_Lock);
            m_Stop = true;
        }
        m_Cv.notify_all();
        m_Thread.join();
    }
    IMessageManager* GetIMessageManager() override { return nullptr; }
    void SetGlobalManager(const AString&, IGlobalManager*) override {}
    IGlobalManager* GetGlobalManager(const AString&) const override { return nullptr; }
    void PostMessageToWindow(void*, int message, unsigned long wParam, unsigned long lParam) override
    {
        std::lock_guard<std::mutex> g(m_Lock);
        m_Posted.push_back({message, wParam, lParam});
        m_Cv.notify_all();
    }
    std::thread::id WindowThreadID() const { return m_Thread.get_id(); }

private:
    struct Posted {
        int message;
        unsigned long w, l;
    };
    void Loop()
    {
        for (;;) {
            Posted p;
            {
                std::unique_lock<std::mutex> g(m_Lock);
                m_Cv.wait(g, [this] { return m_Stop || !m_Posted.empty(); });
                if (m_Posted.empty())
                    return;
                p = m_Posted.front();
                m_Posted.pop_front();
            }
            if (p.message == KestroCOM::kSingleThreadModelWindowMessage)
                KestroCOM::SingleThreadModelCallback(p.w, p.l);
        }
    }
    std::mutex m_Lock;
    std::condition_variable m_Cv;
    std::deque<Posted> m_Posted;
    bool m_Stop = false;
    std::thread m_Thread;
};

// Only the loopback address: no test connection leaves this machine.
class LoopbackConfigManager : public KestroCOMConfigurationManager {
public:
    using KestroCOMConfigurationManager::KestroCOMConfigurationManager;
    int GetIPAddressVecOfLocalMachine(std::vector<AString>& list, AString&, bool) const override
    {
        list.assign(1, AString("127.0.0.1"));
        return 0;
    }
};

inline AString BinDir()
{
    return core::GetExeDirPath();
}

// The application and configuration manager of this process, made once.
inline TestApplication* SetUpRuntimeProcess()
{
    static TestApplication* app = [] {
        auto* a = new TestApplication();
        InitCxcoreDLL(a);
        auto* config = new LoopbackConfigManager(a);
        config->Initialize(BinDir() + "kc_runtime_test_no_config");
        KestroCOM::GetKestroCOMGlobalsInitializer()->SetCOMConfigurationManager(config);
        return a;
    }();
    return app;
}

// Puts back what registering the configuration manager installed, a
// default launcher, after a test that installed a launcher of its own: the
// tests after it in this process expect it.
inline void RestoreDefaultLauncher()
{
    KestroCOM::GetKestroCOMGlobalsInitializer()->SetCOMProcessLauncher(new KestroProcessLauncher());
}

// The whole life of a test engine started with the packed framework block
// as its first argument: runtime in server mode, the requested stub (which
// connects back to its creator), service until the last release. Its exit
// code: 0, or 2 to 6 for the step of start-up that failed.
inline int ServeAsTestEngine(int argc, char** argv)
{
    if (argc < 2)
        return 2;
    SetUpRuntimeProcess();
    io::CBlock framework("KestroCOM");
    if (!framework.Unpack(argv[1]))
        return 3;
    KestroCOMHelper* helper = KestroCOMHelper::GetCOMHelper();
    if (helper->CoInitialize(kStartModeServer) != 0)
        return 4;
    const io::CBlock* marshall = framework.FindBlock("Marshall");
    if (!marshall)
        return 5;
    if (helper->CoCreateStubInstance(marshall->GetInt("InterfaceID", -1), marshall->GetText("FactoryIntID"), framework,
                                     true) != 0)
        return 6;
    helper->WaitForCOMExit();
    KestroCOM::CoFinalize();
    return 0;
}

// A helper program with its standard output on a pipe.
struct Child {
    KstrHandle handle = INVALID_HANDLE;
    int pid = -1;
    int out = -1;

    // `name`: a program beside this one, or a full path.
    bool Start(const AString& name, const std::vector<AString>& args = {})
    {
        int fds[2];
        if (pipe(fds) != 0)
            return false;
        KstrProcessOptions o;
        o.program = !name.empty() && name[0] == '/' ? name : AString(BinDir() + name);
        o.args.push_back(o.program);
        for (auto const& a : args)
            o.args.push_back(a);
        o.stdoutFd = fds[1];
        const int r = KstrStartProcess(o, &handle, &pid);
        close(fds[1]);
        out = fds[0];
        return r == 0;
    }
    // One line of the child's output ('\n' removed); empty after `ms`.
    AString ReadLine(int ms = 20000)
    {
        AString line;
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
        while (std::chrono::steady_clock::now() < deadline) {
            pollfd p{out, POLLIN, 0};
            if (poll(&p, 1, 100) <= 0)
                continue;
            char c;
            if (read(out, &c, 1) != 1)
                break;
            if (c == '\n')
                return line;
            line.push_back(c);
        }
        return AString();
    }
    // Exit code, or KSTR_WAIT_TIMEOUT when it has not ended within `ms`.
    int Wait(int ms = 20000)
    {
        if (KstrWaitForSingleObject(handle, ms) != KSTR_WAIT_OBJECT_0)
            return KSTR_WAIT_TIMEOUT;
        int code = KSTR_EXIT_CODE_UNKNOWN;
        KstrGetProcessExitCode(handle, code);
        return code;
    }
    void Kill() { KstrTerminateProcessTree(handle); }
    ~Child()
    {
        if (handle != INVALID_HANDLE && KstrWaitForSingleObject(handle, 0) != KSTR_WAIT_OBJECT_0)
            KstrTerminateProcessTree(handle);
        if (out >= 0)
            close(out);
        if (handle != INVALID_HANDLE)
            KstrCloseHandle(handle);
    }
};

// Runs a helper program (a name in the test programs folder, or a full
// path) to its end with `env` changes ("NAME=value" sets,
// "NAME" removes) and gives its standard output as lines; `exitCode` is its
// status, or -1 when it could not start.
inline std::vector<std::string> RunProgram(const AString& name, const std::vector<AString>& args,
                                           const std::vector<AString>& env, int& exitCode)
{
    std::vector<std::string> lines;
    int fds[2];
    if (pipe(fds) != 0) {
        exitCode = -1;
        return lines;
    }
    KstrProcessOptions o;
    o.program = name.StartsWith("/") ? name : AString(BinDir() + name);  // a full path runs a copy elsewhere
    o.args.push_back(o.program);
    for (auto const& a : args)
        o.args.push_back(a);
    o.envAdd = env;
    o.stdoutFd = fds[1];
    KstrHandle h = INVALID_HANDLE;
    int pid = -1;
    const int started = KstrStartProcess(o, &h, &pid);
    close(fds[1]);
    std::string all;
    char buf[4096];
    ssize_t n;
    while (started == 0 && (n = read(fds[0], buf, sizeof buf)) > 0)
        all.append(buf, static_cast<size_t>(n));
    close(fds[0]);
    exitCode = -1;
    if (started == 0) {
        exitCode = KstrWaitForSingleObject(h, 60000) == KSTR_WAIT_OBJECT_0 ? KSTR_EXIT_CODE_UNKNOWN : KSTR_WAIT_TIMEOUT;
        if (exitCode == KSTR_EXIT_CODE_UNKNOWN)
            KstrGetProcessExitCode(h, exitCode);
        KstrCloseHandle(h);
    }
    size_t at = 0;
    while (at < all.size()) {
        const size_t nl = all.find('\n', at);
        lines.push_back(all.substr(at, nl == std::string::npos ? std::string::npos : nl - at));
        at = nl == std::string::npos ? all.size() : nl + 1;
    }
    return lines;
}

// Starts engines from the test programs folder, with the framework block
// and the user arguments as their two arguments.
class TestEngineLauncher : public IKestroProcessLauncher {
public:
    struct Launched {
        KstrHandle handle;
        int pid;
    };
    int LaunchProcess(KestroAuthInfo const&, AString const&, std::vector<AString> const&, AString const& exeName,
                      AString const&, AString frameworkArg, AString const& userArgs, int, AString const&) override
    {
        KstrProcessOptions o;
        o.program = BinDir() + exeName;
        o.args = {o.program, frameworkArg, userArgs};
        Launched l{INVALID_HANDLE, -1};
        if (KstrStartProcess(o, &l.handle, &l.pid) != 0)
            return -17;
        std::lock_guard<std::mutex> g(m_Lock);
        m_Launched.push_back(l);
        lastFrameworkArg = frameworkArg;
        return 0;
    }
    int CloseLaunchers() override
    {
        ++closeCount;
        return 0;
    }
    int RegisterServer(AString const&, AString const&, AString const&) override { return 0; }
    int UnRegisterServer(AString const&, AString const&) override { return 0; }

    std::vector<Launched> GetLaunched()
    {
        std::lock_guard<std::mutex> g(m_Lock);
        return m_Launched;
    }
    AString lastFrameworkArg;
    int closeCount = 0;

private:
    std::mutex m_Lock;
    std::vector<Launched> m_Launched;
};

// A test engine launcher installed for the life of this object (after the
// process's configuration manager, whose registration would replace it);
// the default launcher is put back at its end, however the test ended.
class TestLauncherScope {
public:
    TestLauncherScope() : m_launcher(new TestEngineLauncher())
    {
        SetUpRuntimeProcess();
        KestroCOM::GetKestroCOMGlobalsInitializer()->SetCOMProcessLauncher(m_launcher);
    }
    ~TestLauncherScope() { RestoreDefaultLauncher(); }
    TestLauncherScope(const TestLauncherScope&) = delete;
    TestLauncherScope& operator=(const TestLauncherScope&) = delete;
    // Owned by the runtime until the default comes back.
    TestEngineLauncher* operator->() const { return m_launcher; }

private:
    TestEngineLauncher* m_launcher;
};

// Polls `done` until it holds or `ms` have passed: for states that give no
// signal of their own.
template <class Pred>
bool WaitFor(Pred done, int ms)
{
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
    while (!done()) {
        if (std::chrono::steady_clock::now() >= deadline)
            return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return true;
}

// Exit code of an engine handle, or 258 when it runs on after `ms`.
inline int WaitExit(KstrHandle h, int ms)
{
    if (KstrWaitForSingleObject(h, ms) != KSTR_WAIT_OBJECT_0)
        return KSTR_WAIT_TIMEOUT;
    int code = KSTR_EXIT_CODE_UNKNOWN;
    KstrGetProcessExitCode(h, code);
    return code;
}

// CPU time (ns) that the live threads of process `pid` have used so far,
// from the kernel's per-thread run times.
inline long long ThreadsCpuNs(int pid)
{
    const std::string dir = "/proc/" + std::to_string(pid) + "/task";
    DIR* d = opendir(dir.c_str());
    if (!d)
        return -1;
    long long total = 0;
    while (dirent* e = readdir(d)) {
        if (e->d_name[0] == '.')
            continue;
        FILE* f = std::fopen((dir + "/" + e->d_name + "/schedstat").c_str(), "r");
        long long ns = 0;
        if (f) {
            if (std::fscanf(f, "%lld", &ns) == 1)
                total += ns;
            std::fclose(f);
        }
    }
    closedir(d);
    return total;
}

} // namespace kcrt
