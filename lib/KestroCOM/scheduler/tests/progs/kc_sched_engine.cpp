// An engine for the scheduler-environment tests, on the engine main
// function, serving the test interface. It appends to KC_SCHED_ENGINE_LOG
// one line per start: its pid, the core library's temporary directory after
// start-up, and whether its framework argument carried an "EnvBlock".
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <fstream>

#include "cxcore/Files.h"
#include "cxcore/OS.h"
#include "../../../tests/TestService.inc"
#include "KestroCOMApplication.h"
#include "../SchedTestDirs.h"

namespace {

bool g_envBlock = false;

class SchedEngineApplication : public SchedTestDirs<KestroCOMApplication> {
public:
    int InitInstance(AString const&) override
    {
        if (const char* path = std::getenv("KC_SCHED_ENGINE_LOG")) {
            std::ofstream out(path, std::ios::app);
            out << "engine pid=" << getpid() << " tempdir=" << RegistryAccessCx::GetTempDir()
                << " envblock=" << (g_envBlock ? 1 : 0) << "\n";
        }
        return 0;
    }
    int ExitInstance() override { return 0; }
};

}  // namespace

int main(int argc, char** argv)
{
    g_envBlock = argc > 1 && std::strstr(argv[1], "EnvBlock") != nullptr;
    static SchedEngineApplication app;
    InitCxcoreDLL(&app);
    return app.MainFunction(argc, argv);
}
