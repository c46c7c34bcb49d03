// Test desktop for the launch and connection tests: started by the bridge
// with "-qbdatainteg <file>", it serves two objects of the records peer's
// interface on the runtime in client mode and writes their stub blocks as
// its connection parameters. Environment:
//   DR_DESKTOP_ARGV_FILE  its argument vector is written there, one entry a
//                         line, and its pid to the same name + ".pid"
//   DR_DESKTOP_MODE       "" (well-behaved), "noparams" (never writes the
//                         file), "exit" (exits with 3 before writing it),
//                         "garbled" (writes text that holds no record),
//                         "wrongpid" (names pid 1), "deadport" (stub blocks
//                         name a port nobody listens on)
//   DR_DESKTOP_LOCK       the project's lock file: written with the same
//                         record after the parameters, removed at the end
//   DR_DESKTOP_AUTOSAVE   an autosave file written at start
//   DR_DESKTOP_LIFETIME   seconds until it ends by itself (default 60)
#include <signal.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>

#include "../../../lib/KestroCOM/tests/RuntimeTestSupport.h"
#include "../../../lib/KestroCOM/tests/LaunchTestSupport.h"
#include "../HostSinkService.inc"
#include "../RecordsPeerService.inc"

namespace {

AString Env(const char* name)
{
    const char* v = std::getenv(name);
    return v ? v : "";
}

volatile sig_atomic_t g_stop = 0;

void OnTerm(int)
{
    g_stop = 1;
}

bool MakeStubBlock(io::CBlock& stub)
{
    KestroCOMObject<RecordsPeerImpl>* object = nullptr;
    if (KestroCOMObject<RecordsPeerImpl>::CreateInstance(&object) != 0)
        return false;
    object->GetCommParamsToMarshall(stub);
    return true;
}

// The stub block with its "CommDetails" port replaced by one nobody uses.
void PointAtDeadPort(io::CBlock& stub)
{
    if (io::CBlock* details = stub.FindBlock("CommDetails"))
        details->SetText("ListenPort", AString::Formatted("%d", kclaunch::FreePort()));
}

}  // namespace

int main(int argc, char** argv)
{
    const AString argvFile = Env("DR_DESKTOP_ARGV_FILE");
    if (!argvFile.empty()) {
        std::ofstream out(argvFile, std::ios::trunc);
        for (int i = 0; i < argc; ++i)
            out << argv[i] << "\n";
        std::ofstream(argvFile + ".pid", std::ios::trunc) << getpid() << "\n";
    }
    AString paramsPath;
    for (int i = 1; i + 1 < argc; ++i)
        if (AString(argv[i]) == "-qbdatainteg")
            paramsPath = argv[i + 1];
    const AString mode = Env("DR_DESKTOP_MODE");
    if (mode == "exit")
        return 3;
    signal(SIGTERM, OnTerm);
    const AString autoSave = Env("DR_DESKTOP_AUTOSAVE");
    if (!autoSave.empty())
        std::ofstream(autoSave) << "autosave\n";

    kcrt::SetUpRuntimeProcess();
    const int r = KestroCOM::CoInitialize();
    if (r != 0 && r != -30)
        return 4;
    CQBToDesktopConnectionParameters params;
    {
        // A peer may release (and destroy) an object as soon as it is
        // reachable; the runtime destroys objects under this lock.
        KestroMutexContext g(g_HelperLock);
        io::CBlock desktop, background;
        if (!MakeStubBlock(desktop) || !MakeStubBlock(background))
            return 5;
        if (mode == "deadport") {
            PointAtDeadPort(desktop);
            PointAtDeadPort(background);
        }
        params.SetDesktopStubBlock(desktop);
        params.SetDesktopBackgroundObjStubBlock(background);
    }
    params.SetDesktopProcessID(mode == "wrongpid" ? 1 : static_cast<int>(getpid()));
    params.SetDesktopProcessPath(argc > 0 ? argv[0] : "");
    params.SetLaunchedByQB(true);
    if (mode == "garbled")
        std::ofstream(paramsPath, std::ios::trunc) << "no record here {\n";
    else if (mode != "noparams" && !paramsPath.empty())
        drtest::WriteConnectionParametersFile(paramsPath, params);
    const AString lock = Env("DR_DESKTOP_LOCK");
    if (!lock.empty())
        drtest::WriteConnectionParametersFile(lock, params);

    const AString lifetimeText = Env("DR_DESKTOP_LIFETIME");
    const int lifetime = lifetimeText.empty() ? 60 : std::atoi(lifetimeText.c_str());
    for (int tick = 0; tick < lifetime * 100 && !g_stop; ++tick)
        usleep(10000);
    if (!lock.empty())
        unlink(lock.c_str());
    std::_Exit(0);
}
