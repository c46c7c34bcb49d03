/*
 * Implements the default process launcher. LaunchProcess resolves the target machine, may point
 * the framework argument at the loopback address, then asks the machine's launch daemon to start
 * the engine; for this machine it starts the engine directly when no daemon is configured,
 * listening, reachable or successful. Daemon connections are cached in m_DaemonLaunchers by
 * machine, the empty machine keyed by this process's own "IPAddress", and a transport error drops
 * the cached entry so the next request reconnects. The other requests go through AskDaemon over
 * the same cache. A static initializer registers the class as the default launcher maker.
 */
#include "KestroProcessLauncher.h"

#include <arpa/inet.h>
#include <netdb.h>
#include <sys/socket.h>

#include <cerrno>
#include <cctype>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <sstream>

#include "cxcore/Application.h"
#include "cxcore/Assert.h"
#include "cxcore/Block.h"
#include "cxcore/Files.h"
#include "cxcore/Log.h"
#include "cxcore/OS.h"
#include "Encryption.h"
#include "IKestroCOMConfigurationManager.h"
#include "KestroCOM.h"
#include "KestroCOMAddressChecks.h"
#include "KestroCOMBatchProcess.h"
#include "KestroCOMDaemonInterfaces.h"
#include "KestroCOMGlobals.h"
#include "KestroCOMHelper.h"
#include "KestroCOMLocalEngineStart.h"

namespace {

// Any other launch mode is the integrated debug mode: LaunchProcess only writes the debug dump and
// KillProcess refuses.
constexpr int kNormalLaunchMode = 100;
constexpr int kErrEncryptPassword = -27;
// Column positions in a /proc/net/tcp line: 1 is the local "address:port" in hex, 3 the socket
// state, where 0A means listening.
constexpr size_t kLocalAddrAndPortIndex = 1;
constexpr size_t kStateIndex = 3;
constexpr long kListenState = 0x0A;

// Guards g_procNetTcp, which SetProcNetTcpPath can change while a launch reads it.
std::mutex g_procPathLock;
AString g_procNetTcp = "/proc/net/tcp";

AString ProcNetTcpPath()
{
    std::lock_guard<std::mutex> g(g_procPathLock);
    return g_procNetTcp;
}

int MapResult(int r)
{
    // Timeouts and transport failures reach callers as an unreachable daemon; every other code
    // passes through unchanged.
    return (r == KestroCOM::kErrTimeout || r == KestroCOM::kErrTransport) ? KestroCOM::kErrDaemonUnreachable : r;
}

IKestroCOMConfigurationManager* Config()
{
    return KestroCOM::GetKestroCOMGlobalsInitializer()->GetCOMConfigurationManager();
}

// "IPAddress" of this process's "CommDetails".
AString OwnIPAddress()
{
    AString address;
    if (IKestroCOMConfigurationManager* config = Config()) {
        io::CBlock details("CommDetails");
        // Without a configuration manager the address stays empty.
        config->GetCommunicationBlock(details, AString());
        details.Get("IPAddress", address);
    }
    return address;
}

// The canonical name of a host, or empty when it does not resolve.
AString GetQualifiedNameForMachine(AString const& machine)
{
    addrinfo hints{};
    hints.ai_family = AF_INET;
    hints.ai_socktype = SOCK_STREAM;
    hints.ai_flags = AI_CANONNAME;
    addrinfo* result = nullptr;
    // Only IPv4 results are requested; the canonical name is taken from the first result.
    if (getaddrinfo(machine.c_str(), nullptr, &hints, &result) != 0 || !result)
        return AString();
    AString name = result->ai_canonname ? AString(result->ai_canonname) : AString();
    freeaddrinfo(result);
    return name;
}

// A decimal number within the int range and greater than 0.
bool ParsePort(AString const& text, int base, long& value)
{
    if (text.empty())
        return false;
    errno = 0;
    char* end = nullptr;
    const long v = std::strtol(text.c_str(), &end, base);
    if (errno != 0 || !end || *end != '\0' || v <= 0 || v > INT_MAX)
        return false;
    // strtol accepts leading space, a sign or a "0x" prefix; this loop rejects any such character,
    // so " 80", "+80" and "0x1F" fail, and "0" fails the range test.
    for (char c : text)
        if (!(base == 10 ? std::isdigit(static_cast<unsigned char>(c)) : std::isxdigit(static_cast<unsigned char>(c))))
            return false;
    value = v;
    return true;
}

constexpr int kNoPort = -1;

int GetListenPort(std::vector<AString> const& tokens)
{
    if (tokens.size() <= kLocalAddrAndPortIndex) {
        KES_ASSERT_IMPL("tokens.size() > kLocalAddrAndPortIndex");
        return kNoPort;
    }
    AString const& local = tokens[kLocalAddrAndPortIndex];
    // Example: "00000000:1F90" splits at the last colon into "1F90", read as hex 8080.
    const size_t colon = local.rfind(':');
    long port = 0;
    if (colon == AString::npos || !ParsePort(local.substr(colon + 1), 16, port))
        return kNoPort;
    return static_cast<int>(port);
}

}  // namespace

// ---------------------------------------------------------------- listening check

void KestroProcessLauncher::SetProcNetTcpPath(AString const& path)
{
    std::lock_guard<std::mutex> g(g_procPathLock);
    g_procNetTcp = path.empty() ? AString("/proc/net/tcp") : path;
}

bool KestroProcessLauncher::IsPortListening(AString const& procFile, int port, bool& opened)
{
    FILE* f = std::fopen(procFile.c_str(), "r");
    // `opened` tells an unreadable file apart from a port nobody listens on; LaunchProcess skips
    // the daemon only in the second case.
    opened = f != nullptr;
    if (!f) {
        const int err = errno;
        VadUvazo(1, "KestroProcessLauncher: error in KesFileOpen() for pesudo-file %s: (%d) %s\n", procFile.c_str(),
                 err, core::GetSystemErrorString(err).c_str());
        return false;
    }
    bool found = false;
    bool first = true;
    char* line = nullptr;
    size_t capacity = 0;
    errno = 0;
    while (!found && getline(&line, &capacity, f) >= 0) {
        const AString text(line);
        // The first line is skipped when it has no colon, as the column-header line of
        // /proc/net/tcp does.
        const bool header = first && text.find(':') == AString::npos;
        first = false;
        if (header)
            continue;
        std::istringstream fields(text);  // splits at every run of white space
        std::vector<AString> tokens;
        std::string token;
        while (fields >> token)
            tokens.push_back(token);
        if (tokens.size() <= kStateIndex)
            continue;
        long state = 0;
        char* end = nullptr;
        state = std::strtol(tokens[kStateIndex].c_str(), &end, 16);
        // A state that is not entirely hex or is not 0A skips the line, so the port is looked at
        // only for listening sockets.
        if (!end || *end != '\0' || state != kListenState)
            continue;
        // Ends the scan at the first listening socket on the port, whatever its local address.
        found = GetListenPort(tokens) == port;
    }
    // A read error is logged, and whatever was found before it is still returned.
    if (std::ferror(f)) {
        const int err = errno;
        VadUvazo(1, "KestroProcessLauncher: error reading from pesudo-file %s: (%d) %s\n", procFile.c_str(), err,
                 core::GetSystemErrorString(err).c_str());
    }
    std::free(line);
    if (std::fclose(f) != 0) {
        const int err = errno;
        VadUvazo(2, "KestroProcessLauncher: error in KesFileClose() [ignored]: (%d) %s\n", err,
                 core::GetSystemErrorString(err).c_str());
    }
    return found;
}

// ---------------------------------------------------------------- resolution

void KestroProcessLauncher::GetMachineName(AString& outName, bool& isLocal, AString const& machine)
{
    isLocal = false;
    // Read once per process, at the first call.
    static const bool removeLocalMachineIP = std::getenv("REMOVE_LOCAL_MACHINE_IP") != nullptr;

    // Queried before the early returns, so the application is asked on every call.
    bool largeScale = false;
    if (IKestroApplication* app = core::GetApplication()) {
        IDesktopForLargeScaleXSV* desktop = nullptr;
        if (app->GetInterfaceForEdit(&desktop) && desktop)
            largeScale = desktop->IsLargeScaleXSV();
    }

    // outName is not written on the local shortcuts; LaunchProcess passes an empty one.
    if (machine.empty() || machine.CompareNoCase(KestroCOM::kLocalHostName) == 0) {
        isLocal = true;
        return;
    }
    if (!removeLocalMachineIP && machine == "127.0.0.1") {
        isLocal = true;
        return;
    }
    if (removeLocalMachineIP && largeScale) {
        isLocal = true;
        return;
    }
    // A leading digit is taken as an address and used without lookup; a name that does not resolve
    // is kept as given.
    if (std::isdigit(static_cast<unsigned char>(machine[0]))) {
        outName = machine;
    } else {
        outName = GetQualifiedNameForMachine(machine);
        if (outName.empty())
            outName = machine;
    }
    if (AreMachinesTheSame(outName, OwnIPAddress()))
        isLocal = true;
}

AString KestroProcessLauncher::GetDaemonPort()
{
    io::CBlock daemon("Daemon CommDetails");
    if (IKestroCOMConfigurationManager* config = Config())
        config->GetKestroCOMDaemonCommDetails(daemon);
    // A missing TransportType counts as 1; an empty result makes a local launch start the engine
    // directly.
    if (daemon.GetInt("TransportType", 1) != 1)
        return AString();
    return KestroCOM::DaemonListenPortText(daemon);
}

// ---------------------------------------------------------------- daemon connections

KestroProcessLauncher::~KestroProcessLauncher()
{
    m_DaemonLaunchers.clear();
}

AString KestroProcessLauncher::CacheKey(AString const& machine) const
{
    // Creation, lookup and removal all pass the machine through here, so an entry is always found
    // under the key it was stored by.
    return machine.empty() ? OwnIPAddress() : machine;
}

int KestroProcessLauncher::CreateTQVServiceInterface(IKestroCOMProcessLauncher** out, AString const& machine)
{
    const io::CBlock block =
        KestroCOM::MakeDaemonConnectionBlock(KestroCOM::kDaemonProcessLauncherInterfaceID, machine);
    KestroCOMHelper* helper = KestroCOMHelper::GetCOMHelper();
    IKestroCOMUnknown* object = nullptr;
    int r = helper ? helper->CoConnectToInstance(&object, KestroCOM::kDaemonProcessLauncherInterfaceID,
                                                 KestroCOM::kDaemonFactoryName, block, true)
                   : KestroCOM::kErrNoRuntime;
    IKestroCOMProcessLauncher* launcher = nullptr;
    // A connection without the launcher interface is released and becomes kErrNoInterface, which
    // is then reported as kErrDaemonUnreachable like any failure.
    if (r == 0 && (!object || !object->GetInterfaceForEdit(&launcher))) {
        if (object)
            KestroCOM::ReleaseInstance(object);
        r = KestroCOM::kErrNoInterface;
    }
    if (r != 0) {
        VadUvazo(1, "*Warning: ProcessLauncher could not connect to the DurivoDUV Service in the target machine %s.\n",
                 machine.c_str());
        return KestroCOM::kErrDaemonUnreachable;
    }
    // This reference is the one the caller owns and must release.
    launcher->AddRef();
    if (out)
        *out = launcher;
    return 0;
}

int KestroProcessLauncher::CreateKestroCOMDaemonProcessLauncher(IKestroCOMProcessLauncher** out,
                                                                AString const& machine)
{
    const AString key = CacheKey(machine);
    auto it = m_DaemonLaunchers.find(key);
    // A cache hit hands out the stored pointer without a new reference; the map keeps it, to be
    // released by ForgetDaemon or CloseLaunchers.
    if (it != m_DaemonLaunchers.end()) {
        *out = it->second;
        return 0;
    }
    IKestroCOMProcessLauncher* launcher = nullptr;
    // Connects by the key, so the empty machine connects to this process's own address.
    const int r = CreateTQVServiceInterface(&launcher, key);
    if (r != 0)
        return r;
    m_DaemonLaunchers[key] = launcher;
    *out = launcher;
    return 0;
}

void KestroProcessLauncher::RemoveProcessLauncherForMachine(AString const& machine)
{
    auto it = m_DaemonLaunchers.find(CacheKey(machine));
    // A missing entry is logged and asserted, and otherwise nothing happens.
    if (it == m_DaemonLaunchers.end()) {
        VadUvazo(1, "*Error: KestroProcessLauncher RemoveProcessLauncherForMachine error: process launcher not found.\n");
        KES_ASSERT_MSG("ProcessLauncher not found");
        return;
    }
    m_DaemonLaunchers.erase(it);
}

int KestroProcessLauncher::CloseLaunchers()
{
    // Each cached reference is released once, then the map is emptied; the destructor only empties
    // it.
    for (auto& entry : m_DaemonLaunchers)
        KestroCOM::ReleaseInstance(entry.second);
    m_DaemonLaunchers.clear();
    return 0;
}

// ---------------------------------------------------------------- launch

int KestroProcessLauncher::LaunchLocalProcess(int& pid, AString const& exePath, AString frameworkArg,
                                              AString const& userArgs)
{
    return KestroCOMLocalEngineStart::LaunchLocalProcess(pid, exePath, frameworkArg, userArgs);
}

void KestroProcessLauncher::RemoveEnvVarBlock(AString& frameworkArg)
{
    KestroCOMLocalEngineStart::RemoveEnvVarBlock(frameworkArg);
}

int KestroProcessLauncher::LaunchProcess(KestroAuthInfo const& auth, AString const& machine,
                                         std::vector<AString> const& hosts, AString const& exeName,
                                         AString const& version, AString frameworkArg, AString const& userArgs,
                                         int launchMode, AString const& exeDir)
{
    // The dump serves an engine started by hand with -Debug, so nothing is launched and 0 is
    // returned.
    if (launchMode != kNormalLaunchMode) {
        KestroCOMLocalEngineStart::WriteDebugDump(frameworkArg, userArgs);
        return 0;
    }

    AString machineName;
    bool isLocal = false;
    GetMachineName(machineName, isLocal, machine);
    VadUvazo(3, "INFO: KestroProcessLauncher::LaunchProcess(): input machine name = \"%s\".\n", machine.c_str());
    VadUvazo(3, "INFO: KestroProcessLauncher::LaunchProcess(): ouput machine name = \"%s\".\n", machineName.c_str());
    VadUvazo(3, "INFO: KestroProcessLauncher::LaunchProcess(): machine is%s local host.\n", isLocal ? "" : " not");

    if (isLocal && !KestroCOM::GetKestroCOMGlobalsInitializer()->GetIsService() &&
        KestroCOM::EnableAddingLoopbackAddress())
        KestroCOM::AddLoobackAddressToFrameworkArg(frameworkArg);

    // Allows one reconnect after a transport error on the daemon connection.
    int attempts = 2;
    for (;;) {
        const AString port = GetDaemonPort();
        const IKestroApplication* app = core::GetApplication();
        // Application mode 2 never uses a daemon: a local target starts directly, a remote one
        // fails.
        if (app && app->GetApplicationMode() == 2) {
            if (!isLocal)
                return KestroCOM::kErrDaemonUnreachable;
            break;  // direct start
        }
        if (isLocal) {
            if (port.empty())
                break;
            long value = 0;
            if (ParsePort(port, 10, value)) {
                bool opened = false;
                const bool listening = IsPortListening(ProcNetTcpPath(), static_cast<int>(value), opened);
                // The daemon is skipped only when the table was read and shows no listener; an
                // unreadable table or an invalid port still tries the daemon.
                if (opened && !listening)
                    break;
            } else {
                VadUvazo(1, "KestroProcessLauncher: invalid port \"%s\".\n", port.c_str());
            }
        }

        IKestroCOMProcessLauncher* daemon = nullptr;
        int r = CreateKestroCOMDaemonProcessLauncher(&daemon, machineName);
        if (r != 0 || !daemon) {
            // A local target falls back to the direct start; a remote one fails.
            if (isLocal)
                break;
            return MapResult(r != 0 ? r : KestroCOM::kErrDaemonUnreachable);
        }

        if (isLocal) {
            // The password never leaves this machine: the engine starts here.
            AString path;
            // With exeDir given the daemon is not asked for the path, and r is still 0 from the
            // connect.
            if (!exeDir.empty())
                path = LongFileName(exeName, exeDir).FilePath();
            else
                r = daemon->GetProcessPathForLocalLaunch(exeName, version, path);
            if (r == 0) {
                int pid = -1;
                // The engine starts here as the current user; a failure falls through to the
                // direct start below, which searches its own path.
                r = LaunchLocalProcess(pid, path, frameworkArg, userArgs);
            }
        } else {
            AString password;
            // A remote daemon receives the password only encrypted; when encryption fails, -27 is
            // returned without contacting it.
            if (!KestroCOMBatchProcess::MakeLaunchPassword(KestroCOM::key_1_1, auth.password, password)) {
                VadUvazo(1, "*Error: ProcessLauncher, Failure encrypting password\n");
                return kErrEncryptPassword;
            }
            AString user = auth.user;
            // For launch-as-current-user, the given user is replaced by this process's effective
            // user.
            if (auth.launchAsType == kLaunchAsCurrentUser)
                user = KestroCOM::GetCurrentUserName();
            VadUvazo(5, "*Info: ProcessLauncher, Framework arg sent from UI is = %s\n",
                     kes_debug_data::PackedTextForLog(frameworkArg).c_str());
            // Without exeDir the overload lacking it is called, leaving the path search to the
            // daemon.
            if (exeDir.empty())
                r = daemon->LaunchProcess(auth.launchAsType, user, auth.extra, password, false, exeName, version,
                                          frameworkArg, userArgs);
            else
                r = daemon->LaunchProcess(auth.launchAsType, user, auth.extra, password, false, exeName, version,
                                          frameworkArg, userArgs, exeDir);
        }

        // The dead connection is dropped and the whole attempt repeats once, reconnecting and
        // rechecking the port; a second transport error ends the loop.
        if (r == KestroCOM::kErrTransport) {
            ForgetDaemon(daemon, machineName);
            if (attempts == 2) {
                attempts = 1;
                continue;
            }
            if (isLocal)
                break;
            return KestroCOM::kErrDaemonUnreachable;
        }
        // Any other failure of a local attempt also ends in the direct start; success and remote
        // failures return through MapResult.
        if (r != 0 && isLocal)
            break;
        return MapResult(r);
    }

    // Every break above arrives here, each one a local target.
    const AString path = KestroCOMLocalEngineStart::FindExePathForDirectStart(exeName, exeDir);
    VadUvazo(1, "*Warning: ProcessLauncher, Couldn't find the daemon, launching engine directly from path: %s\n",
             path.c_str());
    int pid = -1;
    return MapResult(LaunchLocalProcess(pid, path, frameworkArg, userArgs));
}

// ---------------------------------------------------------------- other requests

int KestroProcessLauncher::KillProcess(int pid, AString const& machine, int launchMode)
{
    if (launchMode != kNormalLaunchMode) {
        VadUvazo(1, "*Error: KestroProcessLauncher KillProcess error: Cannot kill in integrated debug mode.\n");
        KES_ASSERT_MSG("Cannot kill in integrated debug mode!");
        return 1;
    }
    // A kill always goes through the daemon, also for this machine; a failure is logged and
    // asserted, and its code returned.
    return AskDaemon(machine, [&](IKestroCOMProcessLauncher* daemon) {
        const int r = daemon->KillProcess(pid);
        if (r != 0) {
            VadUvazo(1, "*Error: KestroProcessLauncher KillProcess error: %d.\n", r);
            KES_ASSERT_IMPL("ret == KES_OK");
        }
        return r;
    });
}

int KestroProcessLauncher::RegisterServer(AString const& exeName, AString const& version, AString const& exePath)
{
    // The empty machine sends these requests to the daemon at this process's own address.
    return AskDaemon(AString(), [&](IKestroCOMProcessLauncher* daemon) {
        return daemon->RegisterServer(exeName, version, exePath);
    });
}

int KestroProcessLauncher::UnRegisterServer(AString const& exeName, AString const& version)
{
    return AskDaemon(AString(),
                     [&](IKestroCOMProcessLauncher* daemon) { return daemon->UnRegisterServer(exeName, version); });
}

int KestroProcessLauncher::GetAllowRemoteSolve(bool& allow)
{
    return AskDaemon(AString(), [&](IKestroCOMProcessLauncher* daemon) { return daemon->GetAllowRemoteSolve(allow); });
}

int KestroProcessLauncher::SetAllowRemoteSolve(bool allow)
{
    return AskDaemon(AString(), [&](IKestroCOMProcessLauncher* daemon) { return daemon->AllowRemoteSolve(allow); });
}

int KestroProcessLauncher::AskDaemon(AString const& machine,
                                     std::function<int(IKestroCOMProcessLauncher*)> const& request)
{
    IKestroCOMProcessLauncher* daemon = nullptr;
    int r = CreateKestroCOMDaemonProcessLauncher(&daemon, machine);
    // A failed connect returns its code unmapped; a null launcher with 0 returns 0 without a
    // request.
    if (r != 0 || !daemon)
        return r;
    r = request(daemon);
    // Only a transport error drops the cached connection; the code itself is returned unmapped.
    if (r == KestroCOM::kErrTransport)
        ForgetDaemon(daemon, machine);
    return r;
}

void KestroProcessLauncher::ForgetDaemon(IKestroCOMProcessLauncher* daemon, AString const& machine)
{
    // A dead connection (the daemon restarted, say) is forgotten under the
    // text it was cached by, so the next request connects anew.
    KestroCOM::ReleaseInstance(daemon);
    // Uses the same machine text as the connect, so CacheKey finds the entry that holds the
    // released pointer.
    RemoveProcessLauncherForMachine(machine);
}

namespace {
IKestroProcessLauncher* MakeDefaultLauncher()
{
    // With nothrow a failed allocation yields null instead of throwing.
    return new (std::nothrow) KestroProcessLauncher();
}
// The comma expression calls SetDefaultLauncherMaker during static initialization; the bool only
// holds that call.
const bool g_DefaultLauncherRegistered = (KestroCOM::SetDefaultLauncherMaker(&MakeDefaultLauncher), true);
} // namespace
