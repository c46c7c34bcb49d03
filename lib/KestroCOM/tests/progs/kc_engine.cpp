// An engine program built on KestroCOMApplication::MainFunction, serving the
// test interface. Its behaviour is steered by the environment:
//   KC_ENGINE_RECORD        file to which PreInitInstance and InitInstance
//                           append the argument strings they received
//   KC_ENGINE_FAIL_INIT     InitInstance fails with this code
//   KC_ENGINE_EXIT_CODE     ExitInstance's result (default 0)
//   KC_ENGINE_NO_REGINFO    no registration information
//   KC_ENGINE_FILE_REGISTRY the application supports the file-based registry
//                           and this is its temporary directory
#include <cstdlib>
#include <fstream>

#include "cxcore/Files.h"
#include "cxcore/RegistryOverride.h"
#include "../TestService.inc"
#include "KestroCOMApplication.h"

namespace {

const char* Env(const char* name)
{
    const char* v = std::getenv(name);
    return v && *v ? v : nullptr;
}

void Record(AString const& line)
{
    if (const char* path = Env("KC_ENGINE_RECORD")) {
        std::ofstream out(path, std::ios::app);
        out << line << "\n";
    }
}

class EngineApplication : public KestroCOMApplication {
public:
    void PreInitInstance(AString const& userArgs) override { Record("preinit " + userArgs); }
    int InitInstance(AString const& userArgumentString) override
    {
        Record("init " + userArgumentString);
        Record("override " + KestroRegistryOverride::GetRegistryOverrideFile());
        if (const char* code = Env("KC_ENGINE_FAIL_INIT"))
            return std::atoi(code);
        return 0;
    }
    int ExitInstance() override
    {
        Record("exit");
        const char* code = Env("KC_ENGINE_EXIT_CODE");
        return code ? std::atoi(code) : 0;
    }
    bool SupportsFileBasedRegistry() const override { return Env("KC_ENGINE_FILE_REGISTRY") != nullptr; }
    AString GetTempDir() override
    {
        const char* dir = Env("KC_ENGINE_FILE_REGISTRY");
        return dir ? AString(dir) : AString();
    }
    bool GetRegistrationInfoIfSupported(AString& exeName, AString& version, AString& exePath,
                                        AString const& runningExePath) const override
    {
        if (Env("KC_ENGINE_NO_REGINFO"))
            return false;
        exeName = "kc_engine";
        version = "1.0";
        exePath = core::GetExeDirPath() + "kc_engine";
        return true;
    }
};

}  // namespace

int main(int argc, char** argv)
{
    static EngineApplication app;
    InitCxcoreDLL(&app);
    return app.MainFunction(argc, argv);
}
