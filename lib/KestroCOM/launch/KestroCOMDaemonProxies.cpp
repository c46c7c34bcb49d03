// Proxies of the launch daemon's two interfaces, their factory and the block
// that connects to a machine's daemon.
#include "KestroCOMDaemonInterfaces.h"

#include "cxcore/Sync.h"
#include "IKestroCOMConfigurationManager.h"
#include "KestroCOMGlobals.h"

// Defined from the same macro as the factory and proxy bindings below, so the exported constant
// cannot drift from them.
const char* const KestroCOM::kDaemonFactoryName = KESTROCOM_DAEMON_FACTORY_NAME;

// Each proxy is given its interface id and the factory name, the same values
// MakeDaemonConnectionBlock writes into "Marshall".
KESTROCOM_FACTORY(KestroCOMDaemonProxyStubFactory, KESTROCOM_DAEMON_FACTORY_NAME)
KESTROCOM_PROXY(KestroCOMDaemonProxyStubFactory, KestroCOMProcessLauncherProxy,
                KestroCOM::kDaemonProcessLauncherInterfaceID, KESTROCOM_DAEMON_FACTORY_NAME)
KESTROCOM_PROXY(KestroCOMDaemonProxyStubFactory, KestroCOMSchedulerAdapterProxy,
                KestroCOM::kDaemonSchedulerAdapterInterfaceID, KESTROCOM_DAEMON_FACTORY_NAME)

namespace {

using KestroCOM::ArgKeyStyle;
using KestroCOM::ProxyCall;

// The daemon may answer without a result: that counts as success.
struct LauncherCall : ProxyCall {
    // The one-based prefixed key style makes Arg(0) travel as "p1" and Out(0) read "r1".
    LauncherCall(KestroCOMProxyBase* proxy, unsigned method) : ProxyCall(proxy, method, ArgKeyStyle::kPrefixedOneBased)
    {
        SetMissingResult(0);
    }
};

struct AdapterCall : ProxyCall {
    // Zero-based keys: Arg(n) and Out(n) use n itself, matching the parameter's position in the
    // interface signature. As with LauncherCall, a reply with no result counts as 0.
    AdapterCall(KestroCOMProxyBase* proxy, unsigned method) : ProxyCall(proxy, method, ArgKeyStyle::kZeroBased)
    {
        SetMissingResult(0);
    }
    // Status and error text come first in every reply.
    int Finish(int r, int& status, AString& error)
    {
        // Finish takes Invoke's result as its argument, so status and error are read only after
        // the reply has arrived. r is passed back unchanged, whatever the reply held.
        Out(0, status);
        Out(1, error);
        return r;
    }
};

// Fills positions 0 to 8, which are sent as "p1" to "p9". Both nine-argument LaunchProcess forms
// share this function, so their common arguments keep the same keys.
void PutLaunchArgs(ProxyCall& call, int launchAsType, AString const& user, AString const& extra,
                   AString const& password, bool flag, AString const& exeName, AString const& version,
                   AString const& frameworkArg, AString const& userArgs)
{
    call.Arg(0, launchAsType);
    call.Arg(1, user);
    call.Arg(2, extra);
    call.Arg(3, password);
    call.Arg(4, flag);
    call.Arg(5, exeName);
    call.Arg(6, version);
    call.Arg(7, frameworkArg);
    call.Arg(8, userArgs);
}

}  // namespace

AString KestroCOM::DaemonListenPortText(io::CBlock const& daemonCommDetails)
{
    AString port;
    const io::CValue* v = daemonCommDetails.FindValue("ListenPort");
    // Text is taken as it is. Only a value that is a number and not text is converted, so
    // ListenPort 40000 written without quotes gives "40000". A value of any other kind, or no
    // value at all, leaves the result empty.
    if (v && !v->GetText(port) && v->IsNumber())
        port = v->ToString();
    return port;
}

io::CBlock KestroCOM::MakeDaemonConnectionBlock(int interfaceID, AString const& machine)
{
    io::CBlock daemon("Daemon CommDetails");
    // Without a configuration manager the details block stays empty, so the defaults below apply:
    // transport 1, port 32958 and stub instance 10 or 11.
    if (IKestroCOMConfigurationManager* config = GetKestroCOMGlobalsInitializer()->GetCOMConfigurationManager())
        config->GetKestroCOMDaemonCommDetails(daemon);
    return MakeDaemonConnectionBlock(interfaceID, machine, daemon);
}

io::CBlock KestroCOM::MakeDaemonConnectionBlock(int interfaceID, AString const& machine,
                                                io::CBlock const& daemon)
{
    // A missing "TransportType" counts as 1.
    const int transportType = daemon.GetInt("TransportType", 1);

    io::CBlock details("CommDetails");
    // Only transport 1 gets address and port; for any other transport the "CommDetails" block is
    // added with no values.
    if (transportType == 1) {
        AString port = DaemonListenPortText(daemon);
        if (port.empty())
            port = kDaemonDefaultPort;
        details.AddInt("TransportType", 1);
        details.AddText("IPAddress", machine);
        details.AddText("ListenPort", port);
    }

    // The override key joins factory name and interface id, for example
    // "KestroCOMDaemonProxyStubFactory:2" for the scheduler adapter; a missing key yields
    // id::invalidID.
    int instanceID = daemon.GetInt(AString::Formatted("%s:%d", kDaemonFactoryName, interfaceID), id::invalidID);
    // An entry holding id::invalidID is treated as absent.
    if (instanceID == id::invalidID)
        instanceID = interfaceID == kDaemonProcessLauncherInterfaceID ? kDaemonProcessLauncherInstanceID
                                                                       : kDaemonSchedulerAdapterInstanceID;
    io::CBlock marshall("Marshall");
    marshall.AddInt("InterfaceID", interfaceID);
    marshall.AddText("FactoryIntID", kDaemonFactoryName);
    marshall.AddInt("InstanceID", instanceID);
    marshall.AddInt("ProcID", id::invalidID);

    io::CBlock block("KestroCOM");
    block.AddBlock(details);
    block.AddBlock(marshall);
    return block;
}

// ------------------------------------------------------------ process launcher

int KestroCOMProcessLauncherProxy::LaunchProcess(int launchAsType, AString const& user, AString const& extra,
                                                 AString const& password, bool flag, AString const& exeName,
                                                 AString const& version, AString const& frameworkArg,
                                                 AString const& userArgs)
{
    // Method 1 carries only the nine common arguments; the exeDir form below uses method 13 with a
    // tenth.
    LauncherCall call(this, kLaunchProcess);
    PutLaunchArgs(call, launchAsType, user, extra, password, flag, exeName, version, frameworkArg, userArgs);
    return call.Invoke();
}

int KestroCOMProcessLauncherProxy::LaunchProcess(int launchAsType, AString const& user, AString const& extra,
                                                 AString const& password, bool flag, AString const& exeName,
                                                 AString const& version, AString const& frameworkArg,
                                                 AString const& userArgs, AString const& exeDir)
{
    LauncherCall call(this, kLaunchProcessInDir);
    PutLaunchArgs(call, launchAsType, user, extra, password, flag, exeName, version, frameworkArg, userArgs);
    // Position 9 goes out as "p10", after the nine shared arguments.
    call.Arg(9, exeDir);
    return call.Invoke();
}

int KestroCOMProcessLauncherProxy::LaunchProcess(AString const& exePath, AString const& frameworkArg,
                                                 AString const& userArgs)
{
    // The path form sends just three arguments, "p1" to "p3", under method 12.
    LauncherCall call(this, kLaunchProcessPath);
    call.Arg(0, exePath);
    call.Arg(1, frameworkArg);
    call.Arg(2, userArgs);
    return call.Invoke();
}

int KestroCOMProcessLauncherProxy::KillProcess(int pid)
{
    LauncherCall call(this, kKillProcess);
    call.Arg(0, pid);
    return call.Invoke();
}

int KestroCOMProcessLauncherProxy::RegisterServer(AString const& exeName, AString const& version,
                                                  AString const& exePath)
{
    LauncherCall call(this, kRegisterServer);
    call.Arg(0, exeName);
    call.Arg(1, version);
    call.Arg(2, exePath);
    return call.Invoke();
}

int KestroCOMProcessLauncherProxy::UnRegisterServer(AString const& exeName, AString const& version)
{
    LauncherCall call(this, kUnRegisterServer);
    call.Arg(0, exeName);
    call.Arg(1, version);
    return call.Invoke();
}

int KestroCOMProcessLauncherProxy::GetProcessPathForLocalLaunch(AString const& exeName, AString const& version,
                                                                AString& path)
{
    LauncherCall call(this, kGetProcessPathForLocalLaunch);
    call.Arg(0, exeName);
    call.Arg(1, version);
    const int r = call.Invoke();
    // path is read from "r1" only after Invoke returns, so it comes from the reply; every getter
    // below follows the same order.
    call.Out(0, path);
    return r;
}

int KestroCOMProcessLauncherProxy::SetLaunchedProcessPID(AString const& first, AString const& second, int pid)
{
    LauncherCall call(this, kSetLaunchedProcessPID);
    call.Arg(0, first);
    call.Arg(1, second);
    call.Arg(2, pid);
    return call.Invoke();
}

int KestroCOMProcessLauncherProxy::AllowRemoteSolve(bool allow)
{
    LauncherCall call(this, kAllowRemoteSolve);
    call.Arg(0, allow);
    return call.Invoke();
}

int KestroCOMProcessLauncherProxy::GetAllowRemoteSolve(bool& allow)
{
    LauncherCall call(this, kGetAllowRemoteSolve);
    const int r = call.Invoke();
    call.Out(0, allow);
    return r;
}

int KestroCOMProcessLauncherProxy::GetServersRegisteredWithTQV(io::CBlock& servers)
{
    LauncherCall call(this, kGetServersRegisteredWithTQV);
    const int r = call.Invoke();
    call.Out(0, servers);
    return r;
}

int KestroCOMProcessLauncherProxy::GetAddressList(io::CBlock& addresses, AString& text)
{
    LauncherCall call(this, kGetAddressList);
    const int r = call.Invoke();
    call.Out(0, addresses);
    // addresses is read from "r1" and text from "r2".
    call.Out(1, text);
    return r;
}

int KestroCOMProcessLauncherProxy::GetStatisticsForKestroProcessesRunningInMachine(io::CBlock& stats)
{
    LauncherCall call(this, kGetStatisticsForKestroProcessesRunningInMachine);
    const int r = call.Invoke();
    call.Out(0, stats);
    return r;
}

// ------------------------------------------------------------ scheduler adapter

int KestroCOMSchedulerAdapterProxy::InitializeScheduler(int& status, AString& error, AString const& schedulerName)
{
    AdapterCall call(this, kInitializeScheduler);
    // Position 2 follows status and error, so the daemon sees the name under key "2".
    call.Arg(2, schedulerName);
    return call.Finish(call.Invoke(), status, error);
}

int KestroCOMSchedulerAdapterProxy::GetSchedulerInfo(int& status, AString& error, AString& info1, AString& info2,
                                                     AString& info3, AString& info4, io::CBlock const& user)
{
    AdapterCall call(this, kGetSchedulerInfo);
    // user is the seventh parameter of GetSchedulerInfo, hence key "6"; the four texts at keys 2
    // to 5 are read from the reply.
    call.Arg(6, user);
    // Finish reads status and error first, and its r is what the method returns once the info
    // texts are read.
    const int r = call.Finish(call.Invoke(), status, error);
    call.Out(2, info1);
    call.Out(3, info2);
    call.Out(4, info3);
    call.Out(5, info4);
    return r;
}

int KestroCOMSchedulerAdapterProxy::GetComputeResourceAttributes(int& status, AString& error, io::CBlock& attributes)
{
    AdapterCall call(this, kGetComputeResourceAttributes);
    const int r = call.Finish(call.Invoke(), status, error);
    call.Out(2, attributes);
    return r;
}

int KestroCOMSchedulerAdapterProxy::AbortJob(int& status, AString& error, AString const& jobID, bool flag,
                                             io::CBlock const& user)
{
    AdapterCall call(this, kAbortJob);
    // jobID, flag and user fill keys 2 to 4, their positions in AbortJob's signature.
    call.Arg(2, jobID);
    call.Arg(3, flag);
    call.Arg(4, user);
    return call.Finish(call.Invoke(), status, error);
}

int KestroCOMSchedulerAdapterProxy::GetFilteredNodeList(int& status, AString& error, io::CBlock& nodes,
                                                        io::CBlock const& resources)
{
    AdapterCall call(this, kGetFilteredNodeList);
    // Key 3 is an input, while key 2, which comes before it in the signature, is the nodes output
    // read back after the call.
    call.Arg(3, resources);
    const int r = call.Finish(call.Invoke(), status, error);
    call.Out(2, nodes);
    return r;
}

int KestroCOMSchedulerAdapterProxy::GetJobState(int& status, AString& error, int& state, AString const& jobID,
                                                AString const& stateFileBase, io::CBlock const& user)
{
    AdapterCall call(this, kGetJobState);
    call.Arg(3, jobID);
    call.Arg(4, stateFileBase);
    call.Arg(5, user);
    const int r = call.Finish(call.Invoke(), status, error);
    // state at key 2 is read after the reply; jobID, stateFileBase and user went out at keys 3 to
    // 5.
    call.Out(2, state);
    return r;
}

int KestroCOMSchedulerAdapterProxy::SetHeadNode(int& status, AString& error, AString const& headNode)
{
    AdapterCall call(this, kSetHeadNode);
    call.Arg(2, headNode);
    return call.Finish(call.Invoke(), status, error);
}

int KestroCOMSchedulerAdapterProxy::SupportsDependentJobs(int& status, AString& error, bool& supports)
{
    AdapterCall call(this, kSupportsDependentJobs);
    const int r = call.Finish(call.Invoke(), status, error);
    // supports comes back under key 2.
    call.Out(2, supports);
    return r;
}

namespace {
// Shared by SubmitJobEx and PreviewJobEx. The seven blocks must be given in signature order,
// because blocks[i] goes out under key 3 + i, so cmdLine is "3" and parameters is "9".
int JobCall(AdapterCall& call, int& status, AString& error, AString& output, io::CBlock const* const (&blocks)[7])
{
    for (int i = 0; i < 7; ++i)
        call.Arg(3 + i, *blocks[i]);
    const int r = call.Finish(call.Invoke(), status, error);
    // output is the reply's key "2".
    call.Out(2, output);
    return r;
}
}  // namespace

int KestroCOMSchedulerAdapterProxy::SubmitJobEx(int& status, AString& error, AString& output,
                                                io::CBlock const& cmdLine, io::CBlock const& resources,
                                                io::CBlock const& specifier, io::CBlock const& options,
                                                io::CBlock const& attributes, io::CBlock const& user,
                                                io::CBlock const& parameters)
{
    AdapterCall call(this, kSubmitJobEx);
    // Every pointer refers to one of the caller's reference arguments, so none is null and all
    // outlive the call.
    io::CBlock const* const blocks[7] = {&cmdLine, &resources, &specifier, &options, &attributes, &user, &parameters};
    return JobCall(call, status, error, output, blocks);
}

int KestroCOMSchedulerAdapterProxy::PreviewJobEx(int& status, AString& error, AString& output,
                                                 io::CBlock const& cmdLine, io::CBlock const& resources,
                                                 io::CBlock const& specifier, io::CBlock const& options,
                                                 io::CBlock const& attributes, io::CBlock const& user,
                                                 io::CBlock const& parameters)
{
    AdapterCall call(this, kPreviewJobEx);
    // Same layout as SubmitJobEx; only the method number differs.
    io::CBlock const* const blocks[7] = {&cmdLine, &resources, &specifier, &options, &attributes, &user, &parameters};
    return JobCall(call, status, error, output, blocks);
}

int KestroCOMSchedulerAdapterProxy::ExecProxyFunc(int& status, AString& error, AString& output, int function,
                                                  io::CBlock const& cmdLine, io::CBlock const& user,
                                                  AString const& text)
{
    AdapterCall call(this, kExecProxyFunc);
    // function leads at key 3, before the two blocks and the text at keys 4 to 6.
    call.Arg(3, function);
    call.Arg(4, cmdLine);
    call.Arg(5, user);
    call.Arg(6, text);
    const int r = call.Finish(call.Invoke(), status, error);
    call.Out(2, output);
    return r;
}

int KestroCOMSchedulerAdapterProxy::GetProxySpecs(int& status, AString& error, io::CBlock& specs)
{
    AdapterCall call(this, kGetProxySpecs);
    const int r = call.Finish(call.Invoke(), status, error);
    call.Out(2, specs);
    return r;
}

int KestroCOMSchedulerAdapterProxy::InitializeSchedulerAsUser(int& status, AString& error,
                                                              AString const& schedulerName, io::CBlock const& user)
{
    AdapterCall call(this, kInitializeSchedulerAsUser);
    // The AsUser forms add user after the name at key 3; otherwise they match InitializeScheduler
    // and SetHeadNode.
    call.Arg(2, schedulerName);
    call.Arg(3, user);
    return call.Finish(call.Invoke(), status, error);
}

int KestroCOMSchedulerAdapterProxy::SetHeadNodeAsUser(int& status, AString& error, AString const& headNode,
                                                      io::CBlock const& user)
{
    AdapterCall call(this, kSetHeadNodeAsUser);
    call.Arg(2, headNode);
    call.Arg(3, user);
    return call.Finish(call.Invoke(), status, error);
}
