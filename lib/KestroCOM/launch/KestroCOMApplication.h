#pragma once
// Base of an engine program's application object. The program hands its main
// arguments to MainFunction, which reads the engine command line written by a
// launcher, starts the runtime in server mode, runs the product's start-up,
// creates the requested stub (which connects back to its creator), waits
// until every user object is released and shuts down. The same entry serves
// the registration options "-RegServer", "-UnRegServer" and "-IsRegistered"
// ("/" works in place of "-", letter case is ignored).
//
// Command line: argv[1] framework argument and argv[2] user arguments
// (working mode); one registration option; or one other argument (debug mode:
// the path of a "DebugKestroCOM.kestroCOM" file, or "-Debug" for an
// application with the file-based registry, which reads that file from its
// temporary directory).
#include <vector>

#include "cxcore/AString.h"
#include "cxcore/Application.h"
#include "KestroCOMExport.h"

class KESTROCOM_API KestroCOMApplication : public IKestroApplication {
public:
    ~KestroCOMApplication() override;

    IMessageManager* GetIMessageManager() override { return nullptr; }
    void SetGlobalManager(AString const&, IGlobalManager*) override {}
    IGlobalManager* GetGlobalManager(AString const&) const override { return nullptr; }
    AString GetTempDir() override { return AString(); }

    // Before anything else, with argv[2] of the working mode.
    virtual void PreInitInstance(AString const& userArgs) {}
    // The product's start-up: 0 = success. Receives argv[0], a blank and the
    // user arguments.
    virtual int InitInstance(AString const& userArgumentString) = 0;
    // The product's shut-down; its result is the process's exit code.
    virtual int ExitInstance() = 0;
    // The process's exit code: ExitInstance's result after a normal run; a
    // non-zero code whenever start-up fails.
    virtual int MainFunction(int argc, char** argv);
    virtual void WaitForCOMExit();
    virtual bool GetRegistrationInfoIfSupported(AString& exeName, AString& version, AString& exePath,
                                                AString const& runningExePath) const;
    virtual bool GetRegistrationInfoIfSupported(std::vector<AString>& exeNames, std::vector<AString>& versions,
                                                std::vector<AString>& exePaths,
                                                AString const& runningExePath) const;

    static bool IsRegServer(int argc, char** argv);
    static bool IsUnRegServer(int argc, char** argv);
    static bool IsServerRegisteredQuery(int argc, char** argv);
    // 1 for an empty name or version or without a launcher; else the
    // launcher's result.
    static int DoRegisterApp(AString const& exeName, AString const& version, AString const& exePath, bool doRegister);
    // 1 every entry registered with the local daemon, 0 not all, -1 error.
    int IsServerRegisteredWithService(AString const& runningExePath);

    // Exit codes of start-up failures.
    static constexpr int kErrBadArguments = -3;
    static constexpr int kErrNoRuntime = -1;

private:
    int RunRegistration(int argc, char** argv, bool doRegister);
    int RunIsRegistered(char** argv);
};

// Points the core library's temporary directory at the one the engine's
// environment gives (none: unchanged).
typedef void (*KestroCOMTempDirSetter)();

namespace KestroCOM {
// The scheduler layer registers its setter when the library is loaded;
// MainFunction calls it once the configuration manager is registered.
void SetEngineTempDirSetter(KestroCOMTempDirSetter setter);
}
