/*
 * Runs a server engine process. MainFunction logs the process IDs, installs a configuration
 * manager, then either handles a registration option (-RegServer, -UnRegServer, -IsRegistered) or
 * starts the engine from a framework block. In working mode that block arrives packed in argv[1],
 * with the user arguments in argv[2]; in debug mode both come from a block file that is deleted
 * once read. A Config block nested in BatchOptions is written to a temporary registry override
 * file that lasts until shutdown. The runtime helper is initialised, InitInstance runs, a stub is
 * created from the Marshall block, and the process waits for the runtime to exit before
 * ExitInstance and CoFinalize.
 */
#include "KestroCOMApplication.h"

#include <sys/syscall.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>

#include "cxcore/Assert.h"
#include "cxcore/Block.h"
#include "cxcore/Files.h"
#include "cxcore/Log.h"
#include "cxcore/OS.h"
#include "cxcore/Process.h"
#include "cxcore/RegistryOverride.h"
#include "cxcore/Token.h"
#include "IKestroCOMConfigurationManager.h"
#include "KestroCOM.h"
#include "KestroCOMConfigurationManager.h"
#include "KestroCOMDaemonInterfaces.h"
#include "KestroCOMGlobals.h"
#include "KestroCOMHelper.h"
#include "KestroCOMLocalEngineStart.h"
#include "KestroProcessLauncher.h"

// The process environment, walked by LogAllEnvVars up to its terminating null entry.
extern char** environ;

namespace {
// Whether this server is registered could not be found out.
constexpr int kRegistrationUnknown = -1;

// Accepted argc values: working mode is the program plus a framework string and a user string, and
// debug mode is the program plus one argument.
constexpr int NO_OFARGS_SUPPORTED_WORKINGMODE = 3;
constexpr int NO_OFARGS_SUPPORTED_DEBUGMODE = 2;

// Constant-initialised: the registration runs from a static initialiser.
KestroCOMTempDirSetter g_TempDirSetter = nullptr;

// True only for exactly one argument that starts with '-' or '/' and whose remainder matches name
// ignoring case. For example, "/regserver" matches "RegServer", while "-RegServer x" does not
// because argc is 3.
bool IsOption(int argc, char** argv, const char* name)
{
    if (argc != 2 || !argv || !argv[1])
        return false;
    const AString arg(argv[1]);
    if (arg.empty() || (arg[0] != '-' && arg[0] != '/'))
        return false;
    return AString(arg.substr(1)).CompareNoCase(name) == 0;
}

void LogAllEnvVars()
{
    // Logging the environment is skipped below debug level 1.
    if (my_kes_debug_data.GetLevel() < 1)
        return;
    // Keys and passwords stay out of the log; their names show they are set.
    for (char** e = environ; e && *e; ++e)
        VadUvazo(1, "*Info: Environment: %s\n", kes_debug_data::MaskedEnvEntry(*e).c_str());
}

// Writes the "Config" block where the registry override of this engine
// reads it; the file's name when it was written, else empty.
AString WriteRegistryOverrideFile(io::CBlock const& config)
{
    AString path;
    // The file is created in the registry's fallback temp directory, with prefix "vyo" and
    // extension "cfg".
    if (!KstrGetTempFileName(path, RegistryAccessCx::GetFallbackTempDir(), "vyo", "cfg")) {
        VadUvazo(1, "*Error: KestroCOMApplication main function could not create registry override file name\n");
        return AString();
    }
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << io::CBlock::WriteTextSequence(config);
    out.close();
    // The stream state is checked after close, so a failed write and a failed flush on close are
    // both caught. The partial file is then removed and an empty name returned.
    if (!out) {
        VadUvazo(1, "*Error: KestroCOMApplication main function could not write registry override file \"%s\"\n",
                 path.c_str());
        KstrRemoveFile(path);
        return AString();
    }
    // The override is registered only after the file is fully written, so the registry never reads
    // a half-written file.
    KestroRegistryOverride::SetRegistryOverrideFile(path);
    VadUvazo(1, "*Info: KestroCOMApplication registry override file name is \"%s\"\n", path.c_str());
    return path;
}

}  // namespace

void KestroCOM::SetEngineTempDirSetter(KestroCOMTempDirSetter setter)
{
    // The setter is stored here and called once by MainFunction, right after the configuration
    // manager is installed.
    g_TempDirSetter = setter;
}

KestroCOMApplication::~KestroCOMApplication() = default;

bool KestroCOMApplication::IsRegServer(int argc, char** argv)
{
    return IsOption(argc, argv, "RegServer");
}

bool KestroCOMApplication::IsUnRegServer(int argc, char** argv)
{
    return IsOption(argc, argv, "UnRegServer");
}

bool KestroCOMApplication::IsServerRegisteredQuery(int argc, char** argv)
{
    return IsOption(argc, argv, "IsRegistered");
}

void KestroCOMApplication::WaitForCOMExit()
{
    if (KestroCOMHelper* helper = KestroCOMHelper::GetCOMHelper())
        helper->WaitForCOMExit();
}

// This version supplies no registration info and returns false. The registration paths below then
// end with kErrBadArguments or kRegistrationUnknown.
bool KestroCOMApplication::GetRegistrationInfoIfSupported(AString&, AString&, AString&, AString const&) const
{
    return false;
}

// Wraps the single-entry version and always appends exactly one entry to each vector, even when it
// fails, so the three sizes stay equal.
bool KestroCOMApplication::GetRegistrationInfoIfSupported(std::vector<AString>& exeNames,
                                                          std::vector<AString>& versions,
                                                          std::vector<AString>& exePaths,
                                                          AString const& runningExePath) const
{
    AString name, version, path;
    const bool ok = GetRegistrationInfoIfSupported(name, version, path, runningExePath);
    exeNames.push_back(name);
    versions.push_back(version);
    exePaths.push_back(path);
    return ok;
}

// Returns 1 for an empty name or version or a missing launcher, otherwise the launcher's result.
// Unregistering passes no path.
int KestroCOMApplication::DoRegisterApp(AString const& exeName, AString const& version, AString const& exePath,
                                        bool doRegister)
{
    if (exeName.empty() || version.empty()) {
        if (exeName.empty())
            VadUvazo(1, "*Error: KestroCOMApplication DoRegisterApp: exe name is empty.\n");
        else
            VadUvazo(1, "*Error: KestroCOMApplication DoRegisterApp: exe version string is empty.\n");
        KES_ASSERT_IMPL("!exeName.empty() && !exeVersionStr.empty()");
        return 1;
    }
    IKestroProcessLauncher* launcher = KestroCOM::GetKestroCOMGlobalsInitializer()->GetCOMProcessLauncher();
    if (!launcher) {
        VadUvazo(1, "*Error: KestroCOMApplication DoRegisterApp: no process launcher.\n");
        KES_ASSERT_IMPL("processLauncher");
        return 1;
    }
    return doRegister ? launcher->RegisterServer(exeName, version, exePath)
                      : launcher->UnRegisterServer(exeName, version);
}

// Returns 1 when every name:version pair is registered and 0 when any is not or the service has no
// configuration. It returns kRegistrationUnknown (-1) when registration info, the service
// connection or the server list is unavailable.
int KestroCOMApplication::IsServerRegisteredWithService(AString const& runningExePath)
{
    std::vector<AString> names, versions, paths;
    if (!GetRegistrationInfoIfSupported(names, versions, paths, runningExePath)) {
        VadUvazo(1, "*Error: IsServerRegisteredWithService function, GetRegistrationInfoIfSupported returned error. \n");
        return kRegistrationUnknown;
    }
    if (names.size() != versions.size() || names.size() != paths.size()) {
        VadUvazo(1, "*Error: KestroCOMApplication IsServerRegisteredWithService function: corrupted registration information.\n");
        return kRegistrationUnknown;
    }

    // The service address comes from the config manager's CommDetails block. It stays empty when
    // there is no manager or no IPAddress key.
    AString address;
    if (IKestroCOMConfigurationManager* config = KestroCOM::GetKestroCOMGlobalsInitializer()->GetCOMConfigurationManager()) {
        io::CBlock details("CommDetails");
        config->GetCommunicationBlock(details, AString());
        details.Get("IPAddress", address);
    }
    IKestroCOMProcessLauncher* daemon = nullptr;
    if (KestroProcessLauncher::CreateTQVServiceInterface(&daemon, address) != 0 || !daemon) {
        VadUvazo(1, "*Error: IsServerRegisteredWithService function, Could not connect to TQV Service. \n");
        return kRegistrationUnknown;
    }
    io::CBlock servers;
    const int r = daemon->GetServersRegisteredWithTQV(servers);
    // The interface is released before the result is examined, so it is released on every return
    // path.
    KestroCOM::ReleaseInstance(daemon);
    // A service with no configuration has nothing registered, which counts as a clean "not
    // registered" rather than an unknown state.
    if (r == KestroCOM::kErrConfigMissing) {
        VadUvazo(1, "*Info: IsServerRegisteredWithService function, All OK, no comengine registered. \n");
        return 0;
    }
    if (r != 0) {
        VadUvazo(1, "*Error: IsServerRegisteredWithService function, GetServersRegisteredWithTQV returned error. \n");
        return kRegistrationUnknown;
    }

    size_t counted = 0;
    for (size_t i = 0; i < names.size(); ++i) {
        if (names[i].empty() || versions[i].empty()) {
            if (my_kes_debug_data.IsOn()) {
                if (names[i].empty())
                    VadUvazo(1, "*Error: KestroCOMApplication IsServerRegisteredWithService function: exe name is empty.\n");
                else
                    VadUvazo(1, "*Error: KestroCOMApplication IsServerRegisteredWithService function: version string is empty.\n");
            }
            KES_ASSERT_IMPL("!exeName.empty() && !versionString.empty()");
            VadUvazo(1, "*Error: IsServerRegisteredWithService function, GetRegistrationInfoIfSupported returned empty exename or version string. \n");
            return kRegistrationUnknown;
        }
        // Entries in the server block are named "name:version" and are compared with this key
        // ignoring case.
        const AString key = names[i] + ":" + versions[i];
        bool found = false;
        for (auto const& item : servers) {
            // An entry that is not a named value is reported and skipped; it does not stop the
            // search.
            if (!(item.IsValue() && item.IsNamed())) {
                VadUvazo(1, "*Error: KestroCOMApplication IsServerRegisteredWithService function: server block contains an invalid value: %s.\n",
                         item.Name().c_str());
                KES_ASSERT_IMPL("pItem->IsNamedValue()");
                continue;
            }
            if (item.Name().CompareNoCase(key) != 0)
                continue;
            AString path;
            // A value that is not text is printed through its string form instead.
            if (!item.Value().GetText(path))
                path = item.Value().ToString();
            // One line per pair goes to stdout, as "key path" or "key not registered", for whoever
            // launched the query. The flush below makes sure it is written before the process
            // ends.
            std::printf("%s %s\n", key.c_str(), path.c_str());
            VadUvazo(1, "*Info: IsServerRegisteredWithService function, All OK, comengine already registered at path: %s for %s. \n",
                     path.c_str(), key.c_str());
            found = true;
            break;
        }
        if (found) {
            ++counted;
        } else {
            std::printf("%s not registered\n", key.c_str());
            VadUvazo(1, "*Info: IsServerRegisteredWithService function, All OK, no comengine is NOT registered for %s. \n",
                     key.c_str());
        }
    }
    std::fflush(stdout);
    // An empty name list leaves counted at 0, which equals the size, so the result is 1.
    if (counted == names.size()) {
        VadUvazo(1, "*Info: IsServerRegisteredWithService function, All OK, all comengine registered. \n");
        return 1;
    }
    VadUvazo(1, "*Info: IsServerRegisteredWithService function, All OK, one or more comengine NOT registered. \n");
    return 0;
}

// Registers or unregisters every executable reported by GetRegistrationInfoIfSupported, based on
// argv[0]. Bad or mismatched info gives kErrBadArguments, and a missing helper gives
// kErrNoRuntime.
int KestroCOMApplication::RunRegistration(int argc, char** argv, bool doRegister)
{
    std::vector<AString> names, versions, paths;
    if (!GetRegistrationInfoIfSupported(names, versions, paths, AString(argv[0]))) {
        VadUvazo(1, "*Error: KestroCOMApplication main function didnt get registration info from product code.\n");
        return kErrBadArguments;
    }
    if (names.size() != versions.size() || names.size() != paths.size()) {
        VadUvazo(1, "*Info: KestroCOMApplication main function received corrupted registration info.\n");
        return kErrBadArguments;
    }
    for (size_t i = 0; i < names.size(); ++i)
        VadUvazo(1, "*Info: KestroCOMApplication main function received registration call for executable %s, version %s.\n",
                 names[i].c_str(), versions[i].c_str());
    KestroCOMHelper* helper = KestroCOMHelper::GetCOMHelper();
    if (!helper)
        return kErrNoRuntime;
    // Every DoRegisterApp call happens between CoInitialize and the CoFinalize below.
    helper->CoInitialize(kStartModeServer);
    int result = 0;
    for (size_t i = 0; i < names.size(); ++i) {
        const int r = DoRegisterApp(names[i], versions[i], paths[i], doRegister);
        VadUvazo(1, "*Info: KestroCOMApplication main function called Daemon for registration, retcode is %d.\n", r);
        // Every entry is tried even after a failure, and the last nonzero result is the one
        // returned.
        if (r != 0)
            result = r;
    }
    helper->CoFinalize();
    return result;
}

// Runs the registration query inside CoInitialize/CoFinalize and returns its 1, 0 or -1 result as
// the process result.
int KestroCOMApplication::RunIsRegistered(char** argv)
{
    VadUvazo(1, "*Info: KestroCOMApplication main function called with '-isRegistered'.\n");
    KestroCOMHelper* helper = KestroCOMHelper::GetCOMHelper();
    if (!helper)
        return kErrNoRuntime;
    helper->CoInitialize(kStartModeServer);
    const int result = IsServerRegisteredWithService(AString(argv[0]));
    helper->CoFinalize();
    return result;
}

int KestroCOMApplication::MainFunction(int argc, char** argv)
{
    const int pid = static_cast<int>(getpid());
    VadUvazo(1, "Info: KestroCOMApplication process ID = %d.\n", pid);
    int parent = 0;
    {
        core::CxLoggingHelper scope(1, "GetParentProcessId()");
        parent = KstrGetParentProcessId(pid);
    }
    if (parent)
        VadUvazo(1, "Info: KestroCOMApplication parent process ID = %d.\n", parent);
    else
        VadUvazo(1, "Warning: KestroCOMApplication parent process ID not found.\n");
    int grandparent = 0;
    {
        core::CxLoggingHelper scope(1, "GetParentParentProcessId()");
        // The grandparent is looked up only when the parent was found; otherwise it stays 0 and
        // only a warning is logged.
        grandparent = parent ? KstrGetParentProcessId(parent) : 0;
    }
    if (grandparent)
        VadUvazo(1, "Info: KestroCOMApplication grandparent process ID = %d.\n", grandparent);
    else
        VadUvazo(1, "Warning: KestroCOMApplication grandparent process ID not found.\n");
    VadUvazo(1, "Info: KestroCOMApplication main thread ID = %u.\n", static_cast<unsigned>(syscall(SYS_gettid)));

    // A wrong argument count only asserts here. Processing continues and ends in the final else
    // branch with kErrBadArguments, because the options need argc 2.
    if (argc != NO_OFARGS_SUPPORTED_WORKINGMODE && argc != NO_OFARGS_SUPPORTED_DEBUGMODE) {
        if (my_kes_debug_data.IsOn())
            VadUvazo(1, "*Error: KestroCOMApplication incorrect number of arguments to main function: %d.\n", argc);
        KES_ASSERT_IMPL("(argc == NO_OFARGS_SUPPORTED_WORKINGMODE)||(argc == NO_OFARGS_SUPPORTED_DEBUGMODE)");
    }
    if (argc < 1 || !argv || !argv[0])
        return kErrBadArguments;

    io::CBlock framework("KestroCOM");
    io::CBlock userBlock("UserBlock");
    const AString runningExePath(argv[0]);
    AString userArgumentString;

    // In working mode PreInitInstance receives the user string before the configuration manager
    // exists.
    if (argc == NO_OFARGS_SUPPORTED_WORKINGMODE)
        PreInitInstance(AString(argv[2]));

    // Registered for the rest of the process: the launcher and the runtime
    // keep using it until the process ends.
    auto* config = new KestroCOMConfigurationManager(this);
    config->Initialize(runningExePath);
    KestroCOM::GetKestroCOMGlobalsInitializer()->SetCOMConfigurationManager(config);
    if (g_TempDirSetter)
        g_TempDirSetter();

    // The options are handled only after the configuration manager and temp dir setter are in
    // place. IsRegServer doubles as doRegister: true for RegServer, false for UnRegServer.
    if (IsRegServer(argc, argv) || IsUnRegServer(argc, argv))
        return RunRegistration(argc, argv, IsRegServer(argc, argv));
    if (IsServerRegisteredQuery(argc, argv))
        return RunIsRegistered(argv);

    if (argc == NO_OFARGS_SUPPORTED_WORKINGMODE) {
        if (my_kes_debug_data.IsOn())
            VadUvazo(1, "*Info: KestroCOMApplication main function starting in working mode.\n");
        VadUvazo(1, "*Info: ******* In COMEngine, the framework arg str = %s\n",
                 kes_debug_data::PackedTextForLog(argv[1]).c_str());
        // A framework string that does not unpack stops start-up before the runtime is
        // initialised.
        if (!framework.Unpack(AString(argv[1]))) {
            VadUvazo(1, "*Error: KestroCOMApplication main function could not read the framework argument.\n");
            return kErrBadArguments;
        }
        // InitInstance later receives the exe path, a space, then argv[2].
        userArgumentString = runningExePath + " " + AString(argv[2]);
    } else if (argc == NO_OFARGS_SUPPORTED_DEBUGMODE) {
        VadUvazo(5, "*Info: KestroCOMApplication main function starting in debug mode\n");
        AString inputPath;
        // With a file-based registry, argv[1] must be "-Debug" and the input is a fixed dump file
        // in the temp dir. Otherwise argv[1] itself is taken as the input path.
        if (SupportsFileBasedRegistry()) {
            if (AString(argv[1]).CompareNoCase("-Debug") != 0) {
                VadUvazo(1, "*Error: KestroCOMApplication main function started in debug mode but with incorrect commandline args. Should be -Debug.\n");
                return kErrBadArguments;
            }
            inputPath = LongFileName(KestroCOMLocalEngineStart::kDebugDumpFileName, GetTempDir()).FilePath();
        } else {
            inputPath = argv[1];
        }
        LongFileName debugArgsLFN(inputPath);
        if (!debugArgsLFN.Exists()) {
            if (my_kes_debug_data.IsOn())
                VadUvazo(1, "*Error: KestroCOMApplication in debug mode: cannot find input file %s.\n",
                         inputPath.c_str());
            KES_ASSERT_IMPL("debugArgsLFN.Exists()");
            return kErrBadArguments;
        }
        io::CBlock all;
        AString error;
        io::CToken_istream in(debugArgsLFN.FilePath(), 1);
        const bool read = in.is_open() && in.ReadBlocks(all, &error);
        in.Close();
        // The input file is deleted before its contents are checked, so even a failed debug start
        // consumes it.
        LFN_DeleteFile(debugArgsLFN);
        const io::CBlock* fromFile = all.FindBlock("KestroCOM");
        const io::CBlock* user = all.FindBlock("UserBlock");
        if (!read || !fromFile) {
            VadUvazo(1, "*Error: KestroCOMApplication in debug mode: input file %s holds no framework block: %s\n",
                     inputPath.c_str(), error.c_str());
            return kErrBadArguments;
        }
        framework = *fromFile;
        // UserBlock is optional. Without it, or without UserArgs, the user string is the exe path
        // followed by a space.
        if (user)
            userBlock = *user;
        AString userArgs;
        userBlock.Get("UserArgs", userArgs);
        userArgumentString = runningExePath + " " + userArgs;
    } else {
        VadUvazo(1, "*Error: KestroCOMApplication main function started with incorrect commandline args.\n");
        return kErrBadArguments;
    }

    if (const io::CBlock* env = framework.FindBlock("EnvBlock"))
        if (!env->IsEmpty())
            kes_debug_data::SetEnvVarsForRemoteProcesses(*env);
    LogAllEnvVars();

    io::CBlock batchOptions("BatchOptions");
    if (const io::CBlock* found = framework.FindBlock("BatchOptions"))
        batchOptions = *found;
    // BatchOptions is removed from the framework block, so the stub created below never receives
    // it.
    framework.EraseAll("BatchOptions");
    io::CBlock configBlock("Config");
    if (!batchOptions.IsEmpty()) {
        VadUvazo(1, "*Info: BatchOptions block found\n");
        if (const io::CBlock* found = batchOptions.FindBlock("Config"))
            configBlock = *found;
    }
    VadUvazo(1, "*Info: Config block size = %d\n", static_cast<int>(configBlock.Size()));
    AString overrideFile;
    // An override file is written only for a non-empty Config block and only when no registry
    // override is already set. An empty name means nothing to clean up.
    if (!configBlock.IsEmpty() && !KestroRegistryOverride::GetRegistryOverride())
        overrideFile = WriteRegistryOverrideFile(configBlock);
    // The cleanup lambda clears the name after removing the file, so calling it more than once
    // removes the file only once.
    auto removeOverrideFile = [&overrideFile] {
        if (!overrideFile.empty()) {
            KstrRemoveFile(overrideFile);
            overrideFile.clear();
        }
    };

    KestroCOMHelper* helper = KestroCOMHelper::GetCOMHelper();
    if (!helper) {
        VadUvazo(1, "*Error: KestroCOMApplication main function returned memory error \n");
        removeOverrideFile();
        return kErrNoRuntime;
    }
    helper->CoInitialize(kStartModeServer);

    const int initResult = InitInstance(userArgumentString);
    if (initResult != 0) {
        VadUvazo(1, "*Error: KestroCOMApplication main function InitInstance call returned error no %d\n", initResult);
        // On an InitInstance failure the runtime is finalised and the override file removed before
        // its error code is returned.
        helper->CoFinalize();
        removeOverrideFile();
        // A failed start-up must not look like a clean run to the launcher.
        return initResult;
    }

    const io::CBlock* marshall = framework.FindBlock("Marshall");
    // Without a Marshall block the stub is requested with id::invalidID and an empty factory name,
    // and CoCreateStubInstance decides the outcome.
    const int interfaceID = marshall ? marshall->GetInt("InterfaceID", id::invalidID) : id::invalidID;
    const AString factoryName = marshall ? marshall->GetText("FactoryIntID") : AString();
    if (my_kes_debug_data.IsOn())
        VadUvazo(1, "*Info: KestroCOMApplication main function creating stub from params %s\n",
                 marshall ? kes_debug_data::PackForLog(*marshall).c_str() : "");
    const int stubResult = helper->CoCreateStubInstance(interfaceID, factoryName, framework, true);
    if (stubResult != 0) {
        VadUvazo(1, "*Error: KestroCOMApplication main function stub creation failed \n");
        removeOverrideFile();
        return stubResult;
    }

    if (my_kes_debug_data.IsOn())
        VadUvazo(1, "*Info: KestroCOMApplication main function created stub, will wait for user code to finish \n");
    // Blocks until the helper reports that the runtime has exited.
    WaitForCOMExit();

    // The override file is removed before ExitInstance. The ExitInstance result becomes the
    // process result, and CoFinalize runs last.
    removeOverrideFile();
    if (my_kes_debug_data.IsOn())
        VadUvazo(1, "*Info: KestroCOMApplication main function, Wait returned, shutting down app. \n");
    const int result = ExitInstance();
    helper->CoFinalize();
    return result;
}
