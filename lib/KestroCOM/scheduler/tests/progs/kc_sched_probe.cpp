// A client for the scheduler-environment tests. A test copies it into a
// folder of its own with a "schedulers" folder (selection looks beside the
// executable) and runs it once per case, since selection happens once per
// process. Each argument is one step; each step prints "key=value" lines:
//   query              the front's answers (selection, caches, defaults)
//   envtests           the five environment tests
//   client             starts the runtime as a client and installs the
//                      scheduler's launcher when a scheduler is active
//   create:M:H1,H2[:E] creates a test object on machine M with hosts H1,H2
//                      (engine E, default kc_sched_engine, from
//                      KC_SCHED_ENGINE_DIR) and calls it; the object is kept
//                      until "release"
//   kill-daemon        kills the last "durivoduv" the scheduler started
//   daemon-without-launcher
//                      from now on the daemon's factory makes a scheduler
//                      adapter proxy where a process launcher is asked for,
//                      so that a working-mode daemon offers no launcher
//   done-usage         the launcher's DoneUsage
//   release            releases the kept objects
// The application names KC_SCHED_INSTALL_DIR as its installation directory.
#include <signal.h>
#include <sys/wait.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>

#include "../../../tests/LaunchTestSupport.h"
#include "../../../tests/TestService.inc"
#include "../SchedTestDirs.h"
#include "KestroCOMDaemonInterfaces.h"
#include "KestroCOMSchedulerUtility.h"
#include "KestroThirdPartyProcessLauncher.h"

namespace {

typedef SchedTestDirs<kcrt::TestApplication> ProbeApplication;

ProbeApplication* g_app = nullptr;
std::vector<IKestroCOMUnknown*> g_objects;

void Print(const char* key, AString const& value)
{
    std::printf("%s=%s\n", key, value.c_str());
}

void Print(const char* key, long value)
{
    std::printf("%s=%ld\n", key, value);
}

AString Join(std::vector<AString> const& list)
{
    AString all;
    for (AString const& a : list)
        all += (all.empty() ? "" : "|") + a;
    return all;
}

void SetUp()
{
    if (g_app)
        return;
    g_app = new ProbeApplication();
    InitCxcoreDLL(g_app);
    const AString base = core::GetExeDirPath() + "probe";
    kclaunch::WriteConfig(base, kclaunch::FreePort());
    auto* config = new kcrt::LoopbackConfigManager(g_app);
    config->Initialize(base);
    KestroCOM::GetKestroCOMGlobalsInitializer()->SetCOMConfigurationManager(config);
}

void Query()
{
    KestroCOMSchedulerUtility* s = KestroCOMSchedulerUtility::Instance();
    Print("selected", s->IsProductLaunchedInSchedulerEnvironment() ? 1 : 0);
    AString text;
    Print("display.ok", s->GetSchedulerDisplayName(text) ? 1 : 0);
    Print("display", "[" + text + "]");
    Print("job.ok", s->GetThisJobID(text) ? 1 : 0);
    Print("job", "[" + text + "]");
    Print("tempdir", "[" + s->GetTemporaryDirectory() + "]");
    Print("hastempdir", s->HasTemporaryDirectory() ? 1 : 0);
    Print("usetqv", s->GetUseTQVForEngineLaunch() ? 1 : 0);
    std::vector<AString> machines{"kept"};
    Print("machines.ok", s->GetMachineListAvailableForDistribution(machines) ? 1 : 0);
    Print("machines", Join(machines));
    Print("memory", s->GetHostMemoryInMB("h1"));
    Print("sendenv", s->GetSendEnvVarsToRemoteProc("h1") ? 1 : 0);
    AString error, output;
    Print("exec", s->ExecProxyFunc(error, output, 3, {"a b", "c"}));
    Print("exec.error", "[" + error + "]");
    Print("exec.output", "[" + output + "]");
    Print("kill", s->KillProcess("h1", 42));
    if (!s->IsProductLaunchedInSchedulerEnvironment()) {
        // Without a scheduler nothing may start.
        Print("launch", s->LaunchProcess("h1", "/bin/true", "f", "u"));
        Print("launchonhosts", s->LaunchProcessOnHosts("h1", "/bin/true", "f", "u", {"h1"}));
        Print("relaunch", s->RelaunchSelf());
    }
}

void EnvTests()
{
    Print("hkc", KestroCOMSchedulerUtility::IsRunningUnderHKC() ? 1 : 0);
    Print("lsf", KestroCOMSchedulerUtility::IsRunningUnderLSF() ? 1 : 0);
    Print("pbs", KestroCOMSchedulerUtility::IsRunningUnderPBS() ? 1 : 0);
    Print("sge", KestroCOMSchedulerUtility::IsRunningUnderSGE() ? 1 : 0);
    Print("winhpc", KestroCOMSchedulerUtility::IsRunningUnderWindowsHPC() ? 1 : 0);
}

void Client()
{
    Print("coinit", KestroCOM::CoInitialize());
    KestroCOM::GetKestroCOMGlobalsInitializer()->SetCOMProcessLauncherForSchedulerIfActive();
    const bool third = dynamic_cast<KestroThirdPartyProcessLauncher*>(
                           KestroCOM::GetKestroCOMGlobalsInitializer()->GetCOMProcessLauncher()) != nullptr;
    Print("launcher", third ? "thirdparty" : "default");
}

void Create(AString const& list)
{
    std::vector<AString> parts;
    size_t at = 0;
    for (;;) {
        const size_t colon = list.find(':', at);
        parts.push_back(list.substr(at, colon == std::string::npos ? std::string::npos : colon - at));
        if (colon == std::string::npos)
            break;
        at = colon + 1;
    }
    const AString machine = parts.size() > 1 ? parts[1] : AString();
    std::vector<AString> hosts;
    if (parts.size() > 2)
        hosts = parts[2].Tokenize(",");
    const char* engineDir = std::getenv("KC_SCHED_ENGINE_DIR");
    const AString exeName = parts.size() > 3 ? parts[3] : AString("kc_sched_engine");
    IKestroCOMUnknown* unk = nullptr;
    const int r = KestroCOM::CoCreateInstance(&unk, KestroAuthInfo(), kTestServiceInterfaceID, KC_TEST_FACTORY_NAME,
                                              machine, hosts, exeName, "1.0", "-probe",
                                              100, engineDir ? engineDir : "");
    Print("create", r);
    ITestService* service = nullptr;
    if (r == 0 && unk->GetInterfaceForEdit(&service)) {
        AString reply;
        service->Echo("ping", reply);
        Print("echo", reply);
        g_objects.push_back(unk);
    }
    std::fflush(stdout);
}

void KillDaemon()
{
    const char* log = std::getenv("KC_SCHED_PID_LOG");
    int pid = -1;
    for (auto const& line : kclaunch::ReadLines(log ? log : ""))
        if (line.find("/durivoduv") != std::string::npos)
            pid = std::atoi(line.c_str());
    Print("killed", pid > 0 && kill(pid, SIGKILL) == 0 ? 1 : 0);
    if (pid > 0)
        waitpid(pid, nullptr, 0);
}

}  // namespace

int main(int argc, char** argv)
{
    SetUp();
    for (int i = 1; i < argc; ++i) {
        const AString step = argv[i];
        if (step == "query")
            Query();
        else if (step == "envtests")
            EnvTests();
        else if (step == "client")
            Client();
        else if (step.StartsWith("create:"))
            Create(step);
        else if (step == "kill-daemon")
            KillDaemon();
        else if (step == "daemon-without-launcher") {
            auto& proxies = KestroCOMProxyStubFactory<KestroCOMDaemonProxyStubFactory>::GetProxyCreatorMap();
            proxies[KestroCOM::kDaemonProcessLauncherInterfaceID] =
                proxies[KestroCOM::kDaemonSchedulerAdapterInterfaceID];
            Print("nolauncher", 1);
        }
        else if (step == "done-usage")
            Print("doneusage", KestroCOM::GetKestroCOMGlobalsInitializer()->GetCOMProcessLauncher()->DoneUsage());
        else if (step == "release") {
            for (IKestroCOMUnknown* o : g_objects)
                KestroCOM::ReleaseInstance(o);
            g_objects.clear();
            Print("released", 1);
        } else {
            Print("unknown", step);
            return 2;
        }
        std::fflush(stdout);
    }
    for (IKestroCOMUnknown* o : g_objects)
        KestroCOM::ReleaseInstance(o);
    KestroCOM::CoFinalize();
    std::fflush(stdout);
    _exit(0);
}
