// A launch daemon for the launch tests, built on the daemon base. Serves the
// process launcher (interface 1, instance 10) and the scheduler adapter
// (interface 2, instance 11) on the address and port the test names:
//     kc_test_daemon <dir> <address> <port> [-servicemode] [-echojobs]
// It writes <dir>/kc_test_daemon.cfg (its configuration, where engine
// registrations land), <dir>/ready with its pid once it listens, and appends
// one line per launcher call to <dir>/calls.txt. Launches run through the
// batch process; a launch-as-type-2 request gets the peer's uid only when
// the kernel vouches for it. SIGTERM ends it.
// Interface 2 hosts SchedulerAdapter::Instance(): its schedulers folder is
// "schedulers" beside this program, "-servicemode" initialises it in service
// mode, and the submission user's outer key and salt come from this
// process's environment (KESTROCOM_JOBUSER_OUTER_KEY, KESTROCOM_JOBUSER_SALT).
// "-echojobs" puts an adapter there that answers from its arguments alone
// and echoes the seven job blocks as their records read and write them
// (JobEchoSupport.h), for the tests of the wire itself.
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <fstream>
#include <mutex>

#include "cxcore/Application.h"
#include "cxcore/Files.h"
#include "Encryption.h"
#include "../DaemonStubs.h"
#include "../../jobs/tests/JobEchoSupport.h"
#include "../../scheduler/tests/SchedulerAdapterHost.h"
#include "KestroCOM.h"
#include "KestroCOMBatchProcess.h"
#include "KestroCOMConfigurationManager.h"
#include "KestroCOMHelper.h"
#include "KestroCOMLocalEngineStart.h"
#include "KestroCOMObject.h"
#include "KestroCOMPeerCredentials.h"
#include "KestroCOMServiceBase.h"
#include "SchedulerAdapter.h"

namespace {

// Set only by OnSigTerm and polled every 20 ms by the wait loop at the end of ServiceMain. Its
// type keeps that write and read whole even when the write comes from signal handling.
volatile sig_atomic_t g_stop = 0;
// The test directory taken from argv[1] in main before the daemon starts. The config file, the
// ready marker and calls.txt all live under it.
std::string g_dir;
// The launcher and adapter objects use the multi-thread model, so Record may run from concurrent
// calls. This lock keeps their lines from interleaving in calls.txt.
std::mutex g_recordLock;

// Opens calls.txt in append mode on every call and closes it when the stream leaves scope, still
// under the lock. Each line is therefore written out whole before the next caller appends.
void Record(AString const& line)
{
    std::lock_guard<std::mutex> g(g_recordLock);
    std::ofstream out(g_dir + "/calls.txt", std::ios::app);
    out << line << "\n";
}

// Wraps text in double quotes so a path or argument list with spaces stays one entry in the list
// given to CreateBatchProcess; a b becomes "a b".
AString Quoted(AString const& text)
{
    return "\"" + text + "\"";
}

// The clear password of the launch form, or "<undecodable>".
AString DecodePassword(AString const& password)
{
    // Needs at least three characters, the first two being the marker bytes checked here. Anything
    // shorter, including an empty password, is reported as "<undecodable>" rather than decoded.
    if (password.size() < 3 || password[0] != '\x01' || password[1] != '\x01')
        return "<undecodable>";
    // Everything after the two marker bytes is treated as cipher text. It goes into a block under
    // "CypherText" for decode_block, and the clear text must come back under "data".
    io::CBlock encoded, decoded;
    encoded.AddText("CypherText", password.substr(2));
    AString data;
    if (!decode_block(AString(KestroCOM::key_1_1), encoded, decoded) || decoded.Get("data", data) != io::kNoError)
        return "<undecodable>";
    return data;
}

// An application with no message manager and no global managers, enough for InitCxcoreDLL in a
// process without a window.
class DaemonApplication : public IKestroApplication {
public:
    IMessageManager* GetIMessageManager() override { return nullptr; }
    void SetGlobalManager(const AString&, IGlobalManager*) override {}
    IGlobalManager* GetGlobalManager(const AString&) const override { return nullptr; }
};

// Listens on exactly the address it was given.
class DaemonConfigManager : public KestroCOMConfigurationManager {
public:
    // The address is the one given on the command line. It replaces whatever the base class would
    // discover.
    DaemonConfigManager(IKestroApplication* app, AString address)
        : KestroCOMConfigurationManager(app), m_Address(std::move(address))
    {
    }
    // Always answers a one-element list with that address and result 0, ignoring the other
    // parameters. The runtime therefore listens only there.
    int GetIPAddressVecOfLocalMachine(std::vector<AString>& list, AString&, bool) const override
    {
        list.assign(1, m_Address);
        return 0;
    }
    bool UseLoopbackAddressForConnectionToDesktop() const override { return true; }

private:
    AString m_Address;
};

// Prefers the path the configuration manager resolves, but only when a manager exists, the lookup
// returns 0 and the path is non-empty. Otherwise the name is appended to the executable's own
// directory, so an unregistered kc_test_engine resolves beside this program.
AString EnginePath(AString const& exeName, AString const& version)
{
    AString path;
    if (g_ConfigManager && g_ConfigManager->GetExeFullPathAndName(path, exeName, version) == 0 && !path.empty())
        return path;
    return core::GetExeDirPath() + exeName;
}

// The process launcher served on interface 1. Every method appends one line to calls.txt, which is
// how the tests observe what a client asked for.
template <class TM>
class LauncherImplT : public KestroCOMProcessLauncherStub<TM, LauncherImplT<TM>>,
                      public KestroCOMInstanceCreator<LauncherImplT<TM>> {
public:
    // Launches the path EnginePath resolves; extra and flag are not passed on.
    int LaunchProcess(int type, AString const& user, AString const& extra, AString const& password, bool flag,
                      AString const& exeName, AString const& version, AString const& frameworkArg,
                      AString const& userArgs) override
    {
        return Launch("LaunchProcess", type, user, password, exeName, version, frameworkArg, userArgs,
                      EnginePath(exeName, version));
    }
    // Builds the path from exeName and exeDir alone, without consulting the configuration.
    int LaunchProcess(int type, AString const& user, AString const& extra, AString const& password, bool flag,
                      AString const& exeName, AString const& version, AString const& frameworkArg,
                      AString const& userArgs, AString const& exeDir) override
    {
        return Launch("LaunchProcessInDir", type, user, password, exeName, version, frameworkArg, userArgs,
                      LongFileName(exeName, exeDir).FilePath());
    }
    // Starts the process directly through LaunchLocalProcess instead of the batch process. The pid
    // it receives is not returned to the caller.
    int LaunchProcess(AString const& exePath, AString const& frameworkArg, AString const& userArgs) override
    {
        int pid = -1;
        const int r = KestroCOMLocalEngineStart::LaunchLocalProcess(pid, exePath, frameworkArg, userArgs);
        Record(AString::Formatted("LaunchProcessPath path=%s result=%d", exePath.c_str(), r));
        return r;
    }
    // Only records the request and reports success; no process is signalled.
    int KillProcess(int pid) override
    {
        Record(AString::Formatted("KillProcess pid=%d", pid));
        return 0;
    }
    // The registration lands in the daemon's configuration, the .cfg written in ServiceMain. The
    // result is both recorded and returned.
    int RegisterServer(AString const& name, AString const& version, AString const& path) override
    {
        const int r = g_ConfigManager->RegisterServer(name, version, path);
        Record(AString::Formatted("RegisterServer %s:%s path=%s result=%d", name.c_str(), version.c_str(),
                                  path.c_str(), r));
        return r;
    }
    int UnRegisterServer(AString const& name, AString const& version) override
    {
        const int r = g_ConfigManager->UnRegisterServer(name, version);
        Record(AString::Formatted("UnRegisterServer %s:%s result=%d", name.c_str(), version.c_str(), r));
        return r;
    }
    int GetProcessPathForLocalLaunch(AString const& name, AString const& version, AString& path) override
    {
        path = EnginePath(name, version);
        Record(AString::Formatted("GetProcessPathForLocalLaunch %s:%s path=%s", name.c_str(), version.c_str(),
                                  path.c_str()));
        return 0;
    }
    // Answers 5 to every call that reaches it. The "noresult" case never gets here because
    // MarshallProxyCall intercepts it first.
    int SetLaunchedProcessPID(AString const&, AString const&, int) override { return 5; }
    // SetLaunchedProcessPID("noresult", ...) is answered with an empty reply,
    // as a daemon that reports no result does; GetAllowRemoteSolve while
    // "noflag" is set answers 3 without "r1".
    int MarshallProxyCall(unsigned fn, AString& outText, BinaryDataItemBlock& outData, AString const& inText,
                          BinaryDataItemBlock const& inData) override
    {
        // The request is unpacked only to read argument p1. The original text and data are what
        // get passed on to the stub.
        io::CBlock in;
        in.Unpack(inText);
        // Replies with empty text and 0, so the client gets no result block at all.
        if (fn == IKestroCOMProcessLauncher::kSetLaunchedProcessPID && in.GetText("p1") == "noresult") {
            outText.clear();
            return 0;
        }
        // Once m_NoFlag is set it stays set for the life of the object. Every later
        // GetAllowRemoteSolve is then finished with 3 before the override could add r1.
        if (fn == IKestroCOMProcessLauncher::kGetAllowRemoteSolve && m_NoFlag) {
            KestroCOM::StubCall call(inText, inData, outText, outData, KestroCOM::ArgKeyStyle::kPrefixedOneBased);
            return call.Finish(3);
        }
        // After setting the flag it falls through to the normal dispatch. The triggering call
        // itself still receives SetLaunchedProcessPID's 5.
        if (fn == IKestroCOMProcessLauncher::kSetLaunchedProcessPID && in.GetText("p1") == "noflag")
            m_NoFlag = true;
        return KestroCOMProcessLauncherStub<TM, LauncherImplT<TM>>::MarshallProxyCall(fn, outText, outData, inText,
                                                                                     inData);
    }
    int AllowRemoteSolve(bool allow) override
    {
        m_Allow = allow;
        Record(AString::Formatted("AllowRemoteSolve %d", allow ? 1 : 0));
        return 0;
    }
    int GetAllowRemoteSolve(bool& allow) override
    {
        allow = m_Allow;
        Record("GetAllowRemoteSolve");
        return 0;
    }
    // Copies the "Managed COM Servers" block out only on success. On failure servers is left
    // untouched and the error is returned.
    int GetServersRegisteredWithTQV(io::CBlock& servers) override
    {
        io::CBlock registered("Managed COM Servers");
        const int r = g_ConfigManager->GetConfigurationBlock(registered, true);
        Record(AString::Formatted("GetServersRegisteredWithTQV result=%d", r));
        if (r == 0)
            servers = registered;
        return r;
    }
    int GetAddressList(io::CBlock&, AString&) override { return 0; }
    int GetStatisticsForKestroProcessesRunningInMachine(io::CBlock&) override { return 0; }

private:
    // Shared by both batch-process LaunchProcess forms. The recorded line lets a test check the
    // user, the decoded password, the peer uid and the result together.
    int Launch(const char* what, int type, AString const& user, AString const& password, AString const& exeName,
               AString const& version, AString const& frameworkArg, AString const& userArgs, AString const& path)
    {
        // Only the kernel's word counts for "the calling user"; nothing in
        // the request can claim an identity.
        const int peerUid = KestroCOM::GetVerifiedPeerUidOfCurrentCall();
        AString framework = frameworkArg;
        // The environment-variable block is stripped from the framework argument before it is
        // quoted into the argument list.
        KestroCOMLocalEngineStart::RemoveEnvVarBlock(framework);
        AString args[3] = {Quoted(path), Quoted(framework), Quoted(userArgs)};
        int pid = -1;
        // The peer uid is passed only when type is kLaunchAsCurrentUser and the peer is verified.
        // For example, a current-user request over an unverified connection passes
        // kNoVerifiedPeer, and so does any other type.
        const int r = KestroCOMBatchProcess::CreateBatchProcess(
            type, path, args, 3, pid, user, AString(), password, false, AString(), -1, -1, -1, 0, true,
            type == kLaunchAsCurrentUser && peerUid != KestroCOM::kPeerUnverified
                ? peerUid
                : KestroCOMBatchProcess::kNoVerifiedPeer);
        Record(AString::Formatted("%s type=%d user=%s password=%s exe=%s version=%s peeruid=%d result=%d", what, type,
                                  user.c_str(), DecodePassword(password).c_str(), exeName.c_str(), version.c_str(),
                                  peerUid, r));
        return r;
    }
    // Atomic because AllowRemoteSolve and GetAllowRemoteSolve may run on different threads; starts
    // false.
    std::atomic<bool> m_Allow{false};
    std::atomic<bool> m_NoFlag{false};
};
typedef LauncherImplT<KestroCOMMultiThreadModel> LauncherImpl;

// For the wire tests ("-echojobs"): answers from its arguments alone, so a
// test sees every key cross both ways; SubmitJobEx echoes the seven blocks.
class EchoSchedulerAdapter : public ISchedulerAdapter {
public:
    // Accepts only "TQV". Any other name, such as "PBS", returns 51 with err set to "unknown
    // scheduler PBS".
    int InitializeScheduler(AString& err, AString const& name, AString const&, bool) override
    {
        Record("InitializeScheduler " + name);
        err = name == "TQV" ? AString() : "unknown scheduler " + name;
        return name == "TQV" ? 0 : 51;
    }
    // The user block is ignored; the call behaves exactly like InitializeScheduler.
    int InitializeSchedulerAsUser(AString& err, AString const& name, io::CBlock const&, AString const& config,
                                  bool serviceMode) override
    {
        return InitializeScheduler(err, name, config, serviceMode);
    }
    int InitializeSchedulerLibrary(AString&, AString const&) override { return 0; }
    int InitializeSchedulerLibraryAsUser(AString&, AString const&, io::CBlock const&) override { return 0; }
    int CheckEnvironment(AString&) const override { return 0; }
    // i3 echoes the UserName of the user block, so a test sees that block arrive intact.
    int GetSchedulerInfo(AString&, AString& i1, AString& i2, AString& i3, io::CBlock const& user) const override
    {
        i1 = "TQV";
        i2 = "head";
        i3 = user.GetText("UserName");
        return 0;
    }
    int GetComputeResourceAttributes(AString&, io::CBlock& attributes) const override
    {
        attributes = io::CBlock("JobAttributeDefinitions");
        attributes.AddInt("Count", 0);
        return 0;
    }
    // 51 for an empty job id, 0 otherwise.
    int AbortJob(AString&, AString const& job, bool, io::CBlock const&) override { return job.empty() ? 51 : 0; }
    int GetFilteredNodeList(AString&, io::CBlock& nodes, io::CBlock const& resources) override
    {
        nodes = io::CBlock("FilteredNodes");
        nodes.AddInt("Cores", resources.GetInt("Cores"));
        return 0;
    }
    // Reports the length of the job id as the state, so "job42" yields 5. A test can confirm the
    // id crossed the wire unchanged.
    int GetJobState(AString&, int& state, AString const& job, AString const&, io::CBlock const&) override
    {
        state = static_cast<int>(job.size());
        return 0;
    }
    int SetHeadNode(AString&, AString const&) override { return 0; }
    int SetHeadNodeAsUser(AString&, AString const&, io::CBlock const&) override { return 0; }
    int SupportsDependentJobs(AString&, bool& supports) override
    {
        supports = true;
        return 0;
    }
    // The seven blocks are handed to EchoJobBlocks in argument order, b3 first.
    int SubmitJobEx(AString&, AString& output, io::CBlock const& b3, io::CBlock const& b4, io::CBlock const& b5,
                    io::CBlock const& b6, io::CBlock const& b7, io::CBlock const& b8, io::CBlock const& b9) override
    {
        io::CBlock const* const blocks[7] = {&b3, &b4, &b5, &b6, &b7, &b8, &b9};
        output = kcjobs::EchoJobBlocks(blocks);
        return 0;
    }
    int PreviewJobEx(AString& err, AString& output, io::CBlock const& b3, io::CBlock const& b4, io::CBlock const& b5,
                     io::CBlock const& b6, io::CBlock const& b7, io::CBlock const& b8, io::CBlock const& b9) override
    {
        return SubmitJobEx(err, output, b3, b4, b5, b6, b7, b8, b9);
    }
    // Output is the function number, a colon, then the text; 7 with "abc" gives "7:abc".
    int ExecProxyFunc(AString&, AString& output, int function, io::CBlock const&, io::CBlock const&,
                      AString const& text) override
    {
        output = AString::Formatted("%d:", function) + text;
        return 0;
    }
    int GetProxySpecs(AString&, io::CBlock&) const override { return 0; }
};

// The adapter host served on interface 2. The adapter it fronts comes from kcsched::HostSettings,
// which main fills in.
typedef kcsched::SchedulerAdapterHostT<KestroCOMMultiThreadModel> AdapterImpl;

class TestLaunchDaemon : public KestroCOMServiceBase {
public:
    TestLaunchDaemon(AString address, AString port)
        : KestroCOMServiceBase("kc_test_daemon", "test"), m_Address(std::move(address)), m_Port(std::move(port))
    {
    }

    // The order matters here. The config file is written before Initialize reads it, and the
    // config manager and service flag are set before CoInitialize. The objects are created and
    // referenced before the ready marker appears.
    int ServiceMain() override
    {
        auto* app = new DaemonApplication();
        InitCxcoreDLL(app);
        const AString base = g_dir + "/kc_test_daemon";
        {
            // The config holds default comm details with the given address and port, instance-ID
            // defaults mapping factory:1 and factory:2 to the launcher and adapter IDs, and an
            // empty block for later registrations.
            io::CBlock all;
            io::CBlock defaults("Default:CommDetails");
            io::CBlock details("CommDetails");
            details.AddInt("TransportType", 1);
            details.AddText("IPAddress", m_Address);
            details.AddText("ListenPort", m_Port);
            defaults.AddBlock(details);
            all.AddBlock(defaults);
            io::CBlock ids("InstanceIDDefaults");
            ids.AddInt(AString(KESTROCOM_DAEMON_FACTORY_NAME) + ":1", KestroCOM::kDaemonProcessLauncherInstanceID);
            ids.AddInt(AString(KESTROCOM_DAEMON_FACTORY_NAME) + ":2", KestroCOM::kDaemonSchedulerAdapterInstanceID);
            all.AddBlock(ids);
            all.AddBlock(io::CBlock("Managed COM Servers"));
            // Truncated so each run starts from this content. The stream closes at the end of the
            // block, before Initialize opens the file.
            std::ofstream out(base + ".cfg", std::ios::trunc);
            out << io::CBlock::WriteTextSequence(all);
        }
        auto* config = new DaemonConfigManager(app, m_Address);
        config->Initialize(base);
        KestroCOM::GetKestroCOMGlobalsInitializer()->SetCOMConfigurationManager(config);
        KestroCOM::GetKestroCOMGlobalsInitializer()->SetIsService(true);
        // Any result other than 0 or -30 is recorded in calls.txt and ends ServiceMain with 3.
        int r = KestroCOM::CoInitialize();
        if (r != 0 && r != -30) {
            Record(AString::Formatted("ERROR CoInitialize %d", r));
            return 3;
        }
        {
            // The lock stays held through creation and the AddRef loop, so a client's early
            // release cannot destroy an object before the daemon's own references exist.
            KestroMutexContext g(g_HelperLock);
            KestroCOMObject<LauncherImpl>* launcher = nullptr;
            KestroCOMObject<AdapterImpl>* adapter = nullptr;
            if ((r = KestroCOMObject<LauncherImpl>::CreateInstance(&launcher)) != 0 ||
                (r = KestroCOMObject<AdapterImpl>::CreateInstance(&adapter)) != 0) {
                Record(AString::Formatted("ERROR CreateObject %d", r));
                return 4;
            }
            // The daemon's own references: clients come and go (and some
            // vanish without a release), the objects stay.
            for (int i = 0; i < 1000; ++i) {
                // 1000 references each; the count only falls through client releases, which never
                // bring it to zero in a normal test.
                launcher->AddRef();
                adapter->AddRef();
            }
        }
        {
            // The pid is written to ready.tmp and then renamed. A test polling for ready therefore
            // never reads an empty or partly written file.
            std::ofstream ready(g_dir + "/ready.tmp", std::ios::trunc);
            ready << getpid() << "\n";
        }
        rename((g_dir + "/ready.tmp").c_str(), (g_dir + "/ready").c_str());
        while (!g_stop)
            usleep(20000);
        Record("stopped");
        // Leaves at once without CoFinalize or static destructors, with both objects still
        // referenced.
        _exit(0);
    }
    // SIGTERM only raises the flag; the loop above notices it within about 20 ms.
    void OnSigTerm() override { g_stop = 1; }
    void OnSigUsr1() override {}
    void OnSigUsr2() override {}

private:
    AString m_Address, m_Port;
};

}  // namespace

// Ties LauncherImpl and AdapterImpl, both multi-thread model, to the daemon factory name under
// their interface IDs.
KESTROCOM_STUB(KestroCOMDaemonProxyStubFactory, KestroCOMMultiThreadModel, LauncherImpl,
               KestroCOM::kDaemonProcessLauncherInterfaceID, KESTROCOM_DAEMON_FACTORY_NAME)
KESTROCOM_STUB(KestroCOMDaemonProxyStubFactory, KestroCOMMultiThreadModel, AdapterImpl,
               KestroCOM::kDaemonSchedulerAdapterInterfaceID, KESTROCOM_DAEMON_FACTORY_NAME)

int main(int argc, char** argv)
{
    // Needs the directory, address and port; fewer arguments exit with 2 before anything is
    // written.
    if (argc < 4)
        return 2;
    g_dir = argv[1];
    bool echoJobs = false;
    // Only arguments after the port are options. An unknown option exits with 2 before the daemon
    // starts.
    for (int i = 4; i < argc; ++i) {
        const std::string option = argv[i];
        if (option == "-servicemode")
            kcsched::HostSettings().serviceMode = true;
        else if (option == "-echojobs")
            echoJobs = true;
        else
            return 2;
    }
    // Chosen before StartDaemon, so the adapter is already in place when ServiceMain creates the
    // adapter host.
    kcsched::HostSettings().adapter =
        echoJobs ? static_cast<ISchedulerAdapter*>(new EchoSchedulerAdapter()) : SchedulerAdapter::Instance();
    TestLaunchDaemon daemon(argv[2], argv[3]);
    return daemon.StartDaemon();
}
