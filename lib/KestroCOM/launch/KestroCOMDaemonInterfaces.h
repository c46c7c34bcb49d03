/*
 * Declares the client side of the launch daemon's two interfaces: the abstract process-launcher
 * and scheduler-adapter classes, the proxy classes that implement them by sending each call to the
 * daemon, the factory class they belong to, and helpers that build the block naming a machine's
 * daemon. Each Method enum value is the number a proxy sends for that operation, so these enums
 * and the daemon's stubs must agree. The connection block's "Marshall" part names the same
 * interface id and factory name that the proxy macros receive in the proxies source. Every proxy
 * method returns the call's result code and fills its reference outputs from the reply.
 */
#pragma once
// The launch daemon's two remote interfaces (process launcher, interface 1;
// scheduler adapter, interface 2) and their proxies, made by the factory
// "KestroCOMDaemonProxyStubFactory". This process only ever holds proxies: the
// daemon holds the stubs.
//
// Wire keys: interface 1 sends "p1", "p2", ... and reads "r1", "r2", ...;
// interface 2 keys every value by its 0-based position in the method's
// signature ("0" is the status, "1" the error text). A reply without
// "VEZ_ADURIRA" counts as success.
#include "cxcore/AString.h"
#include "cxcore/Block.h"
#include "KestroCOMInterfaceSupport.h"

// The one spelling of the factory name. kDaemonFactoryName, the proxy bindings, the "FactoryIntID"
// of every connection block and the "<factory>:<interface id>" instance-id key all take it from
// this macro, so changing it changes all of them together.
#define KESTROCOM_DAEMON_FACTORY_NAME "KestroCOMDaemonProxyStubFactory"

namespace KestroCOM {
// Interface ids go into "InterfaceID" of the "Marshall" block and choose the default stub
// instance; any id other than 1 falls back to the scheduler adapter's instance id 11.
constexpr int kDaemonProcessLauncherInterfaceID = 1;
constexpr int kDaemonSchedulerAdapterInterfaceID = 2;
// Stub instance ids the daemon serves when its configuration names none.
constexpr int kDaemonProcessLauncherInstanceID = 10;
// The defaults are looked up under the key "KestroCOMDaemonProxyStubFactory:<interface id>" in the
// daemon details.
constexpr int kDaemonSchedulerAdapterInstanceID = 11;
// Kept as text because MakeDaemonConnectionBlock writes "ListenPort" with AddText; it is used only
// when the daemon details give no port.
constexpr const char* kDaemonDefaultPort = "32958";
extern KESTROCOM_API const char* const kDaemonFactoryName;  // "KestroCOMDaemonProxyStubFactory"
// The launch daemon could not be reached.
constexpr int kErrDaemonUnreachable = -29;

// The "KestroCOM" block that connects to a machine's daemon: "CommDetails"
// (transport, the machine as address, the "Daemon CommDetails" port or 32958)
// and "Marshall" (interface id, factory name, the stub instance id).
KESTROCOM_API io::CBlock MakeDaemonConnectionBlock(int interfaceID, AString const& machine);
// The same from a given "Daemon CommDetails" block.
KESTROCOM_API io::CBlock MakeDaemonConnectionBlock(int interfaceID, AString const& machine,
                                                   io::CBlock const& daemonCommDetails);
// "ListenPort" of a "Daemon CommDetails" block as text (a number written
// without quotes too); empty when missing.
KESTROCOM_API AString DaemonListenPortText(io::CBlock const& daemonCommDetails);
}  // namespace KestroCOM

// Interface 1. Arguments travel by their order in the call, so the proxy's positions, not these
// parameter names, define what the daemon receives.
class KESTROCOM_API IKestroCOMProcessLauncher : public virtual IKestroCOMUnknown {
public:
    // Values are sent as the method number of each call; the three LaunchProcess overloads use 1,
    // 12 and 13.
    enum Method {
        kLaunchProcess = 1,
        kKillProcess = 2,
        kRegisterServer = 3,
        kUnRegisterServer = 4,
        kGetProcessPathForLocalLaunch = 5,
        kSetLaunchedProcessPID = 6,
        kAllowRemoteSolve = 7,
        kGetAllowRemoteSolve = 8,
        kGetServersRegisteredWithTQV = 9,
        kGetAddressList = 10,
        kGetStatisticsForKestroProcessesRunningInMachine = 11,
        kLaunchProcessPath = 12,
        kLaunchProcessInDir = 13,
    };
    // launch-as type, user, further credential text, password text, flag,
    // executable name, version, framework argument, user arguments
    virtual int LaunchProcess(int launchAsType, AString const& user, AString const& extra, AString const& password,
                              bool flag, AString const& exeName, AString const& version, AString const& frameworkArg,
                              AString const& userArgs) = 0;
    virtual int KillProcess(int pid) = 0;
    virtual int RegisterServer(AString const& exeName, AString const& version, AString const& exePath) = 0;
    virtual int UnRegisterServer(AString const& exeName, AString const& version) = 0;
    // path is an output, read from the reply's "r1" after the call returns.
    virtual int GetProcessPathForLocalLaunch(AString const& exeName, AString const& version, AString& path) = 0;
    virtual int SetLaunchedProcessPID(AString const& first, AString const& second, int pid) = 0;
    // Sent as a single bool "p1"; GetAllowRemoteSolve reads the setting back from "r1".
    virtual int AllowRemoteSolve(bool allow) = 0;
    virtual int GetAllowRemoteSolve(bool& allow) = 0;
    virtual int GetServersRegisteredWithTQV(io::CBlock& servers) = 0;
    // Both are outputs: addresses comes back as "r1" and text as "r2".
    virtual int GetAddressList(io::CBlock& addresses, AString& text) = 0;
    virtual int GetStatisticsForKestroProcessesRunningInMachine(io::CBlock& stats) = 0;
    // Starts the executable at a full path with no launch-as settings; sent as method 12 with
    // three arguments.
    virtual int LaunchProcess(AString const& exePath, AString const& frameworkArg, AString const& userArgs) = 0;
    // As the first form, with the directory the engine executable is in.
    virtual int LaunchProcess(int launchAsType, AString const& user, AString const& extra, AString const& password,
                              bool flag, AString const& exeName, AString const& version, AString const& frameworkArg,
                              AString const& userArgs, AString const& exeDir) = 0;
};

// The remote form of the scheduler adapter: each operation starts with the
// scheduler's status and error text; records travel as blocks.
class KESTROCOM_API IKestroCOMSchedulerAdapter : public virtual IKestroCOMUnknown {
public:
    // Values are the method numbers sent to the daemon; 5 to 8 and 13 have no operation here.
    enum Method {
        kInitializeScheduler = 1,
        kGetSchedulerInfo = 2,
        kGetComputeResourceAttributes = 3,
        kAbortJob = 4,
        kGetFilteredNodeList = 9,
        kGetJobState = 10,
        kSetHeadNode = 11,
        kSupportsDependentJobs = 12,
        kSubmitJobEx = 14,
        kPreviewJobEx = 15,
        kExecProxyFunc = 16,
        kGetProxySpecs = 17,
        kInitializeSchedulerAsUser = 18,
        kSetHeadNodeAsUser = 19,
    };
    // In every method status and error are outputs at positions 0 and 1. Each further parameter's
    // position is its wire key, so inserting or reordering parameters changes the keys the proxy
    // uses, and those keys must match the daemon's.
    virtual int InitializeScheduler(int& status, AString& error, AString const& schedulerName) = 0;
    // Takes user at position 6 and returns the four info texts at positions 2 to 5.
    virtual int GetSchedulerInfo(int& status, AString& error, AString& info1, AString& info2, AString& info3,
                                 AString& info4, io::CBlock const& user) = 0;
    virtual int GetComputeResourceAttributes(int& status, AString& error, io::CBlock& attributes) = 0;
    virtual int AbortJob(int& status, AString& error, AString const& jobID, bool flag, io::CBlock const& user) = 0;
    virtual int GetFilteredNodeList(int& status, AString& error, io::CBlock& nodes, io::CBlock const& resources) = 0;
    virtual int GetJobState(int& status, AString& error, int& state, AString const& jobID,
                            AString const& stateFileBase, io::CBlock const& user) = 0;
    virtual int SetHeadNode(int& status, AString& error, AString const& headNode) = 0;
    virtual int SupportsDependentJobs(int& status, AString& error, bool& supports) = 0;
    // The seven blocks go out at positions 3 to 9 in this order, and output comes back at 2;
    // PreviewJobEx uses the same layout.
    virtual int SubmitJobEx(int& status, AString& error, AString& output, io::CBlock const& cmdLine,
                            io::CBlock const& resources, io::CBlock const& specifier, io::CBlock const& options,
                            io::CBlock const& attributes, io::CBlock const& user, io::CBlock const& parameters) = 0;
    virtual int PreviewJobEx(int& status, AString& error, AString& output, io::CBlock const& cmdLine,
                             io::CBlock const& resources, io::CBlock const& specifier, io::CBlock const& options,
                             io::CBlock const& attributes, io::CBlock const& user, io::CBlock const& parameters) = 0;
    // function goes at position 3, then cmdLine, user and text at 4 to 6; output returns at 2.
    virtual int ExecProxyFunc(int& status, AString& error, AString& output, int function, io::CBlock const& cmdLine,
                              io::CBlock const& user, AString const& text) = 0;
    virtual int GetProxySpecs(int& status, AString& error, io::CBlock& specs) = 0;
    virtual int InitializeSchedulerAsUser(int& status, AString& error, AString const& schedulerName,
                                          io::CBlock const& user) = 0;
    virtual int SetHeadNodeAsUser(int& status, AString& error, AString const& headNode, io::CBlock const& user) = 0;
};

// Each override builds a one-based "p"-keyed call for its Method number, adds its inputs, invokes
// it, then reads any outputs; a reply with no result returns 0.
class KESTROCOM_API KestroCOMProcessLauncherProxy : public IKestroCOMProcessLauncher,
                                                     public KestroCOMProxy<KestroCOMProcessLauncherProxy>,
                                                     public KestroCOMInstanceCreator<KestroCOMProcessLauncherProxy> {
public:
    int LaunchProcess(int launchAsType, AString const& user, AString const& extra, AString const& password, bool flag,
                      AString const& exeName, AString const& version, AString const& frameworkArg,
                      AString const& userArgs) override;
    int KillProcess(int pid) override;
    int RegisterServer(AString const& exeName, AString const& version, AString const& exePath) override;
    int UnRegisterServer(AString const& exeName, AString const& version) override;
    int GetProcessPathForLocalLaunch(AString const& exeName, AString const& version, AString& path) override;
    int SetLaunchedProcessPID(AString const& first, AString const& second, int pid) override;
    int AllowRemoteSolve(bool allow) override;
    int GetAllowRemoteSolve(bool& allow) override;
    int GetServersRegisteredWithTQV(io::CBlock& servers) override;
    int GetAddressList(io::CBlock& addresses, AString& text) override;
    int GetStatisticsForKestroProcessesRunningInMachine(io::CBlock& stats) override;
    int LaunchProcess(AString const& exePath, AString const& frameworkArg, AString const& userArgs) override;
    int LaunchProcess(int launchAsType, AString const& user, AString const& extra, AString const& password, bool flag,
                      AString const& exeName, AString const& version, AString const& frameworkArg,
                      AString const& userArgs, AString const& exeDir) override;
};

// Each override puts inputs at their signature positions, invokes, then reads status and error at
// 0 and 1 before any other outputs; a reply with no result returns 0.
class KESTROCOM_API KestroCOMSchedulerAdapterProxy : public IKestroCOMSchedulerAdapter,
                                                      public KestroCOMProxy<KestroCOMSchedulerAdapterProxy>,
                                                      public KestroCOMInstanceCreator<KestroCOMSchedulerAdapterProxy> {
public:
    int InitializeScheduler(int& status, AString& error, AString const& schedulerName) override;
    int GetSchedulerInfo(int& status, AString& error, AString& info1, AString& info2, AString& info3, AString& info4,
                         io::CBlock const& user) override;
    int GetComputeResourceAttributes(int& status, AString& error, io::CBlock& attributes) override;
    int AbortJob(int& status, AString& error, AString const& jobID, bool flag, io::CBlock const& user) override;
    int GetFilteredNodeList(int& status, AString& error, io::CBlock& nodes, io::CBlock const& resources) override;
    int GetJobState(int& status, AString& error, int& state, AString const& jobID, AString const& stateFileBase,
                    io::CBlock const& user) override;
    int SetHeadNode(int& status, AString& error, AString const& headNode) override;
    int SupportsDependentJobs(int& status, AString& error, bool& supports) override;
    int SubmitJobEx(int& status, AString& error, AString& output, io::CBlock const& cmdLine,
                    io::CBlock const& resources, io::CBlock const& specifier, io::CBlock const& options,
                    io::CBlock const& attributes, io::CBlock const& user, io::CBlock const& parameters) override;
    int PreviewJobEx(int& status, AString& error, AString& output, io::CBlock const& cmdLine,
                     io::CBlock const& resources, io::CBlock const& specifier, io::CBlock const& options,
                     io::CBlock const& attributes, io::CBlock const& user, io::CBlock const& parameters) override;
    int ExecProxyFunc(int& status, AString& error, AString& output, int function, io::CBlock const& cmdLine,
                      io::CBlock const& user, AString const& text) override;
    int GetProxySpecs(int& status, AString& error, io::CBlock& specs) override;
    int InitializeSchedulerAsUser(int& status, AString& error, AString const& schedulerName,
                                  io::CBlock const& user) override;
    int SetHeadNodeAsUser(int& status, AString& error, AString const& headNode, io::CBlock const& user) override;
};

// Proxies only: asking it for a stub fails unless a program (the daemon)
// enters its own stub creators.
class KESTROCOM_API KestroCOMDaemonProxyStubFactory
    : public KestroCOMProxyStubFactory<KestroCOMDaemonProxyStubFactory>,
      public KestroCOMInstanceCreator<KestroCOMDaemonProxyStubFactory> {};

// Explicit specializations of these static members are declared so that every translation unit
// refers to the specialized definitions instead of instantiating the template's generic ones.
template <> AString KestroCOMProxyStubFactory<KestroCOMDaemonProxyStubFactory>::m_FactoryInterfaceID;
template <> int KestroCOMProxy<KestroCOMProcessLauncherProxy>::m_InterfaceID;
template <> AString KestroCOMProxy<KestroCOMProcessLauncherProxy>::m_FactoryInterfaceID;
template <> int KestroCOMProxy<KestroCOMSchedulerAdapterProxy>::m_InterfaceID;
template <> AString KestroCOMProxy<KestroCOMSchedulerAdapterProxy>::m_FactoryInterfaceID;
