/*
 * Routes scheduler-adapter operations to one of three places and keeps the connections they need.
 * Each operation builds a FrontCall, which writes the input records into blocks. A call with a
 * host goes to that host's daemon proxy, which is cached per host. A call without a host goes to
 * the local working-mode durivoduv daemon, unless "win" is selected, in which case it goes to the
 * in-process SchedulerAdapter. InitializeScheduler(AsUser) picks the scheduler name: "win" drops
 * the working-mode daemon, and any other name launches that daemon if needed, so local calls other
 * than "win" fail with kErrNoAdapter until an initialisation succeeds. Transport errors drop the
 * proxy that failed, so the next call reconnects. Helpers at the end load a proxy library from the
 * schedulers directory only long enough to probe its entry points or read its proxy specs.
 */
#include "KestroSchedulerAdapter.h"

#include <functional>
#include <memory>
#include <vector>

#include "cxcore/Assert.h"
#include "cxcore/Files.h"
#include "cxcore/Log.h"
#include "cxcore/OS.h"
#include "KestroCOM.h"
#include "KestroCOMHelper.h"
#include "SchedulerAdapter.h"
#include "SchedulerProxyEntries.h"

using namespace GenericScheduler;

// Scheduler names are compared without case through SameName; "win" is the only name served
// in-process, and the other two decide whether a user record is sent.
const AString KestroSchedulerAdapter::kWindowsHpcSchedulerName = "win";
const AString KestroSchedulerAdapter::kGenericSchedulerName = "generic";
const AString KestroSchedulerAdapter::kBrovikTqvSchedulerName = "broviktqv";
const AString KestroSchedulerAdapter::kLocalHost = "127.0.0.1";
const AString KestroSchedulerAdapter::kInitializeFnName = "Initialize";
// Entry-point names looked up in scheduler proxy libraries, bare or after an upper-cased scheduler
// prefix.
const AString KestroSchedulerAdapter::kGetProxySpecsFnName = "GetProxySpecs";
// Executable started locally with "-workingmode" by CoCreateDurivoDuvInWorkingMode.
const AString KestroSchedulerAdapter::kDurivoDuvExeName = "durivoduv";

namespace {

// Launch mode handed to KestroCOM::CoCreateInstance when the working-mode daemon is started.
constexpr int kNormalLaunchMode = 100;

// Each error text is a function-local static built on first use, so every caller gets a reference
// to the same string.
AString const& InvalidInputArgumentError()
{
    static const AString text = "Internal error: invalid input argument(s).";
    return text;
}
AString const& InvalidOutputArgumentError()
{
    static const AString text = "Internal error: invalid output argument(s).";
    return text;
}
AString const& EmptySchedulerNameError()
{
    static const AString text = "Error: scheduler name may not be empty";
    return text;
}

// Case-insensitive, so "WIN" and "win" select the same in-process adapter.
bool SameName(AString const& a, AString const& b) { return a.CompareNoCase(b) == 0; }

// A record written into a fresh block; a required key that is missing
// throws, which counts as any other failure.
bool WriteRecord(io::CStreamio_block_object const& record, io::CBlock& block)
{
    try {
        // Any status other than io::kNoError is a failure, just as a thrown io::ReadError is.
        return record.Write(block) == io::kNoError;
    } catch (io::ReadError) {
        return false;
    }
}

// Mirror of WriteRecord: a non-kNoError status or a thrown io::ReadError both give false, and the
// caller's record may then be partly filled.
bool ReadRecord(io::CStreamio_block_object& record, io::CBlock const& block)
{
    try {
        return record.Read(block) == io::kNoError;
    } catch (io::ReadError) {
        return false;
    }
}

// A default-constructed user, shared by the overloads that take no user (InitializeScheduler,
// SetHeadNode).
JobSubmissionUser const& EmptyUser()
{
    static const JobSubmissionUser user;
    return user;
}

}  // namespace

// One operation of the front (all but the initialisations): the input
// records as blocks, the adapter it ends at, the logging around it and the
// status of the output record.
class FrontCall {
public:
    // Holds references to the caller's status, err and host, so a FrontCall must not outlive the
    // operation that made it; the destructor's "done" line comes after any output reading and
    // status lines.
    FrontCall(KestroSchedulerAdapter const& front, const char* logName, int& status, AString& err,
              AString const& host)
        : m_Front(front), m_Name(logName), m_Status(status), m_Err(err), m_Host(host)
    {
        VadUvazo(4, "Info: KestroSchedulerAdapter: %s starting.\n", m_Name);
    }
    ~FrontCall() { VadUvazo(4, "Info: KestroSchedulerAdapter: %s done.\n", m_Name); }

    // A local call sends no name or password, unless the scheduler needs them.
    JobSubmissionUser UserToSend(JobSubmissionUser const& user) const
    {
        JobSubmissionUser copy = user;
        // Example: with an empty host and "win" or any non-generic name selected, the name and
        // password are blanked; with a host given, or with "generic"/"broviktqv", they are sent as
        // given.
        if (m_Host.empty() && !KestroSchedulerAdapter::IsGenericOrBrovikTqv(m_Front.m_SchedulerName)) {
            copy.SetUserName(AString());
            copy.SetPassword(AString());
        }
        return copy;
    }

    // Writes an input record; a failure is logged now and ends the call
    // with status 51 before any adapter is asked.
    io::CBlock const& In(io::CStreamio_block_object const& record, const char* argName)
    {
        // The block is returned even when writing fails, so callers can still bind their
        // references; Run then refuses to pass any block on.
        m_Blocks.emplace_back(new io::CBlock());
        if (!WriteRecord(record, *m_Blocks.back())) {
            VadUvazo(2, "Info: KestroSchedulerAdapter: %s error converting %s argument.\n", m_Name, argName);
            m_InputFailed = true;
        }
        return *m_Blocks.back();
    }
    // For input written outside In, as GetFilteredNodeList does, so that Run still answers with
    // kInvalidInputArgument.
    void InputFailed() { m_InputFailed = true; }

    // Runs the call on the host's daemon, or in-process for "win".
    int Run(std::function<int(IKestroCOMSchedulerAdapter*)> const& remote,
            std::function<int(ISchedulerAdapter*)> const& local)
    {
        // Input failure is checked before any connection: no daemon is contacted, the call returns
        // 0, and the failure shows only in status and err.
        if (m_InputFailed) {
            m_Status = KestroSchedulerAdapter::kInvalidInputArgument;
            m_Err = InvalidInputArgumentError();
            return 0;
        }
        // Any named host, or a local call while a scheduler other than "win" (or none) is
        // selected, goes through a daemon; only a local call with "win" selected runs in-process.
        if (!m_Host.empty() || !m_Front.IsWinSelected())
            return RunRemote(remote);
        // Cleared so WentToDaemon tells callers with their own status lines to skip them for the
        // in-process path.
        m_Remote = false;
        SchedulerAdapter* adapter = m_Front.m_WindowsHpcSchedulerAdapter;
        if (!adapter) {
            // Set whenever "win" is selected; reported and answered rather than followed.
            if (m_NullPointerTextStyle)
                KES_ASSERT_IMPL("nullptr != m_WindowsHpcSchedulerAdapter");
            else
                KES_ASSERT_IMPL("NULL != m_WindowsHpcSchedulerAdapter");
            // Without the adapter, status becomes kNotLoaded with its standard message, and the
            // call still returns 0.
            m_Status = SchedulerAdapter::kNotLoaded;
            m_Err = SchedulerAdapter::CreateErrorMsg(SchedulerAdapter::kNotLoaded, AString());
            return 0;
        }
        // The in-process adapter's return value is the status; the in-process path never reports a
        // communication error.
        m_Status = local(adapter);
        return 0;
    }

    // An output record, read only after a zero status; a read error gives
    // status 52.
    void Out(io::CStreamio_block_object& record, io::CBlock const& block)
    {
        // Skipped after a non-zero status or an input failure, so a failed call never overwrites
        // the caller's record with partial output; callers also call it only when Run returned 0.
        if (m_Status == 0 && !m_InputFailed && !ReadRecord(record, block)) {
            m_Status = KestroSchedulerAdapter::kInvalidOutputArgument;
            m_Err = InvalidOutputArgumentError();
        }
    }
    bool WentToDaemon() const { return m_Remote; }
    // ExecProxyFunc words its assertion differently.
    void UseNullptrAssertText() { m_NullPointerTextStyle = true; }
    // The operation writes the lines about the daemon's status itself.
    void OwnStatusLines() { m_OwnStatusLines = true; }

private:
    int RunRemote(std::function<int(IKestroCOMSchedulerAdapter*)> const& remote)
    {
        IKestroCOMSchedulerAdapter* proxy = nullptr;
        // An empty host yields the working-mode daemon, or kErrNoAdapter when none is running;
        // otherwise the cached proxy for that host, or a new connection.
        int r = m_Front.CreateKestroCOMSchedulerAdapter(&proxy, m_Host);
        if (r == 0)
            r = remote(proxy);
        if (r != 0) {
            VadUvazo(2, "Info: KestroSchedulerAdapter: %s KestroCOM error: %d.\n", m_Name, r);
            // Only transport errors drop the proxy. A host's proxy is released and erased from the
            // cache, so the next call reconnects. For the empty host the working-mode daemon is
            // released and forgotten, so IsConnectedFor becomes false and the next initialisation
            // launches a new daemon.
            if (r == KestroCOM::kErrTransport && proxy) {
                KestroCOM::ReleaseInstance(proxy);
                m_Front.RemoveSchedulerAdapterForHost(m_Host);
            }
            // The KestroCOM error goes back to the caller as it is; status and err are not set on
            // this path.
            return r;
        }
        // Callers that set OwnStatusLines log status after Run themselves, with extra detail.
        if (m_OwnStatusLines)
            return 0;
        if (m_Status != 0)
            VadUvazo(2, "Info: KestroSchedulerAdapter: %s TQV or Scheduler error: %s.\n", m_Name, m_Err.c_str());
        else
            VadUvazo(4, "Info: KestroSchedulerAdapter: %s called successfully.\n", m_Name);
        return 0;
    }

    KestroSchedulerAdapter const& m_Front;
    const char* m_Name;
    // References into the caller's outputs: both the daemon and in-process paths write status and
    // err here.
    int& m_Status;
    AString& m_Err;
    AString const& m_Host;
    // Blocks stay where they are: the adapters get references to them.
    std::vector<std::unique_ptr<io::CBlock>> m_Blocks;
    bool m_InputFailed = false;
    // Stays true when input conversion failed, so the callers' own status lines then also report
    // the conversion status.
    bool m_Remote = true;
    bool m_NullPointerTextStyle = false;
    bool m_OwnStatusLines = false;
};

// ------------------------------------------------------------------ lifetime

KestroSchedulerAdapter* KestroSchedulerAdapter::Instance()
{
    // Created on first call and never deleted, so the destructor does not run through this path.
    static KestroSchedulerAdapter* s_instance = nullptr;  // lives until the process ends
    if (!s_instance) {
        // An empty executable directory gives an empty schedulers directory, which makes
        // LoadSchedLib refuse every library.
        const AString exeDir = core::GetExeDirPath();
        s_instance = new KestroSchedulerAdapter(exeDir.empty() ? AString() : exeDir + "schedulers/");
    }
    return s_instance;
}

KestroSchedulerAdapter::KestroSchedulerAdapter(AString schedulersDir) : m_SchedulersDir(std::move(schedulersDir))
{
    // Guarantees a trailing '/', so library file names can be appended: "/a/schedulers" becomes
    // "/a/schedulers/".
    if (!m_SchedulersDir.empty() && m_SchedulersDir.back() != '/')
        m_SchedulersDir += '/';
}

KestroSchedulerAdapter::~KestroSchedulerAdapter()
{
    // Per-host proxies go first, then the working-mode daemon; the in-process adapter is left
    // alone, since it comes from SchedulerAdapter::Instance.
    CloseAllAdapters();
    DisconnectFromDurivoDuv();
}

int KestroSchedulerAdapter::CloseAllAdapters()
{
    // One release per cached host. After clearing, the next call for a host connects again; the
    // result is always 0.
    for (auto& entry : m_SchedulerAdapters)
        KestroCOM::ReleaseInstance(entry.second);
    m_SchedulerAdapters.clear();
    return 0;
}

bool KestroSchedulerAdapter::IsGenericOrBrovikTqv(AString const& name)
{
    // The schedulers whose daemon calls (initialisation, head node) carry the user record, and
    // whose local calls keep name and password.
    return SameName(name, kBrovikTqvSchedulerName) || SameName(name, kGenericSchedulerName);
}

bool KestroSchedulerAdapter::IsWinSelected() const { return SameName(m_SchedulerName, kWindowsHpcSchedulerName); }

// A lost working-mode daemon keeps the name but leaves nothing to call:
// initialising the same name again must then start a new one.
bool KestroSchedulerAdapter::IsConnectedFor(AString const& name) const
{
    return SameName(name, kWindowsHpcSchedulerName) ? m_WindowsHpcSchedulerAdapter != nullptr
                                                    : m_WorkingModeSchedulerAdapter != nullptr;
}

// --------------------------------------------------------------- connections

int KestroSchedulerAdapter::CreateTQVServiceInterface(IKestroCOMSchedulerAdapter** out, AString const& host)
{
    // The connection block names the daemon's scheduler-adapter interface and the target host.
    const io::CBlock block = KestroCOM::MakeDaemonConnectionBlock(KestroCOM::kDaemonSchedulerAdapterInterfaceID, host);
    KestroCOMHelper* helper = KestroCOMHelper::GetCOMHelper();
    IKestroCOMUnknown* object = nullptr;
    // Without a COM helper, the code is kErrNoRuntime, which is then folded into
    // kErrDaemonUnreachable below.
    int r = helper ? helper->CoConnectToInstance(&object, KestroCOM::kDaemonSchedulerAdapterInterfaceID,
                                                 KestroCOM::kDaemonFactoryName, block, true)
                   : KestroCOM::kErrNoRuntime;
    IKestroCOMSchedulerAdapter* adapter = nullptr;
    // A connected object without the adapter interface is released and treated as a failed
    // connection.
    if (r == 0 && (!object || !object->GetInterfaceForEdit(&adapter))) {
        if (object)
            KestroCOM::ReleaseInstance(object);
        r = KestroCOM::kErrNoInterface;
    }
    if (r != 0) {
        VadUvazo(1, "*Warning: SchedulerAdapter could not connect to the DurivoDUV Service in the target machine %s.\n",
                 host.c_str());
        // Every connection failure comes back as kErrDaemonUnreachable; the detailed code appears
        // only in the condition that led here.
        return KestroCOM::kErrDaemonUnreachable;
    }
    // The extra reference belongs to the per-host cache and is given back in CloseAllAdapters or
    // on a transport error in RunRemote.
    adapter->AddRef();
    if (out)
        *out = adapter;
    return 0;
}

int KestroSchedulerAdapter::CreateKestroCOMSchedulerAdapter(IKestroCOMSchedulerAdapter** out,
                                                            AString const& host) const
{
    // The working-mode daemon is never stored in the per-host map; it lives only in
    // m_WorkingModeSchedulerAdapter.
    if (host.empty()) {
        if (!m_WorkingModeSchedulerAdapter) {
            VadUvazo(2, "Info: KestroSchedulerAdapter: CreateKestroCOMSchedulerAdapter: working mode interface not "
                        "initialized.\n");
            return kErrNoAdapter;
        }
        *out = m_WorkingModeSchedulerAdapter;
        return 0;
    }
    auto it = m_SchedulerAdapters.find(host);
    if (it != m_SchedulerAdapters.end()) {
        *out = it->second;
        return 0;
    }
    IKestroCOMSchedulerAdapter* adapter = nullptr;
    const int r = CreateTQVServiceInterface(&adapter, host);
    if (r != 0)
        return r;
    // Only successful connections are cached, so a host that could not be reached is tried again
    // on its next call.
    m_SchedulerAdapters[host] = adapter;
    *out = adapter;
    return 0;
}

void KestroSchedulerAdapter::RemoveSchedulerAdapterForHost(AString const& host) const
{
    // Only forgets the working-mode pointer; RunRemote has already released it before calling
    // here.
    if (host.empty()) {
        m_WorkingModeSchedulerAdapter = nullptr;
        return;
    }
    auto it = m_SchedulerAdapters.find(host);
    if (it == m_SchedulerAdapters.end()) {
        VadUvazo(1, "*Error: KestroSchedulerAdapter RemoveSchedulerAdapterForMachine error: scheduler adapter not "
                    "found.\n");
        // A missing host asserts but changes nothing else.
        KES_ASSERT_MSG("SchedulerAdapter not found");
        return;
    }
    // Erases without releasing: the caller (RunRemote) has already released the proxy.
    m_SchedulerAdapters.erase(it);
}

int KestroSchedulerAdapter::CoCreateDurivoDuvInWorkingMode()
{
    KestroAuthInfo auth;
    // The working-mode daemon runs as the current user, with no name or password.
    auth.launchAsType = kLaunchAsCurrentUser;
    IKestroCOMUnknown* object = nullptr;
    // Starts durivoduv locally (empty host) with "-workingmode", asking for the daemon's
    // scheduler-adapter interface.
    const int r = KestroCOM::CoCreateInstance(&object, auth, KestroCOM::kDaemonSchedulerAdapterInterfaceID,
                                              KestroCOM::kDaemonFactoryName, AString(), kDurivoDuvExeName, AString(),
                                              "-workingmode", kNormalLaunchMode, AString());
    if (r != 0)
        return r;
    // On success the pointer keeps the created object's reference, which is given back in
    // DisconnectFromDurivoDuv.
    m_WorkingModeSchedulerAdapter = dynamic_cast<IKestroCOMSchedulerAdapter*>(object);
    if (!m_WorkingModeSchedulerAdapter) {
        VadUvazo(1, "Info: KestroSchedulerAdapter: CoCreateDurivoDuvInWorkingMode dynamic cast error.\n");
        // Nobody else holds it: give it back rather than leave the daemon running.
        if (object)
            KestroCOM::ReleaseInstance(object);
        return kErrNoAdapter;
    }
    return 0;
}

void KestroSchedulerAdapter::DisconnectFromDurivoDuv()
{
    // Releases at most once and nulls the pointer, so repeated calls (destructor, switching to
    // "win", transport errors) are harmless.
    if (m_WorkingModeSchedulerAdapter)
        KestroCOM::ReleaseInstance(m_WorkingModeSchedulerAdapter);
    m_WorkingModeSchedulerAdapter = nullptr;
}

// ----------------------------------------------------------- initialisations

int KestroSchedulerAdapter::InitializeScheduler(int& status, AString& err, AString const& name)
{
    // Same path as the as-user form, with an empty user record.
    return InitializeSchedulerAsUser(status, err, name, EmptyUser());
}

int KestroSchedulerAdapter::InitializeSchedulerAsUser(int& status, AString& err, AString const& name,
                                                      JobSubmissionUser const& user)
{
    VadUvazo(4, "Info: KestroSchedulerAdapter: InitializeScheduler starting.\n");
    int r = 0;
    io::CBlock userBlock;
    // The user record is written first; a conversion failure sets status and returns 0 before the
    // name is even checked.
    if (!WriteRecord(user, userBlock)) {
        VadUvazo(2, "Info: KestroSchedulerAdapter: InitializeScheduler error converting jobSubmissionUser "
                    "argument.\n");
        status = kInvalidInputArgument;
        err = InvalidInputArgumentError();
    } else if ((status = 0), name.empty()) {
        status = kEmptySchedulerName;
        err = EmptySchedulerNameError();
    } else if (SameName(name, m_SchedulerName) && IsConnectedFor(name)) {
        VadUvazo(4, "Info: KestroSchedulerAdapter: InitializeScheduler with same scheduler name; nothing to do.\n");
    } else if (SameName(name, kWindowsHpcSchedulerName)) {
        SchedulerAdapter* adapter = SchedulerAdapter::Instance();
        status = adapter->InitializeSchedulerAsUser(err, name, userBlock, AString(), false);
        if (status == 0) {
            DisconnectFromDurivoDuv();
            m_WindowsHpcSchedulerAdapter = adapter;
            m_SchedulerName = name;
        }
    } else {
        // The daemon is started only when none is running, and is reused when switching between
        // non-"win" schedulers.
        if (!m_WorkingModeSchedulerAdapter) {
            VadUvazo(4, "Info: KestroSchedulerAdapter: InitializeScheduler: launching durivoduv in working mode.\n");
            // A launch failure is returned as r, with status left at 0, and no initialisation is
            // tried.
            r = CoCreateDurivoDuvInWorkingMode();
        }
        if (r == 0)
            r = InitializeSchedulerInternal(status, err, name, userBlock);
    }
    VadUvazo(4, "Info: KestroSchedulerAdapter: InitializeScheduler done.\n");
    // r is only the communication result; a scheduler's refusal shows in status and err.
    return r;
}

int KestroSchedulerAdapter::InitializeSchedulerInternal(int& status, AString& err, AString const& name,
                                                        io::CBlock const& user)
{
    IKestroCOMSchedulerAdapter* daemon = m_WorkingModeSchedulerAdapter;
    // Generic and broviktqv get the user record; other schedulers get plain InitializeScheduler,
    // and the user is dropped.
    const int r = IsGenericOrBrovikTqv(name) ? daemon->InitializeSchedulerAsUser(status, err, name, user)
                                             : daemon->InitializeScheduler(status, err, name);
    if (r != 0) {
        VadUvazo(2, "Info: KestroSchedulerAdapter: InitializeSchedulerInternal: communication error from "
                    "InitializeScheduler: %d.\n",
                 r);
        // The dead daemon is released so that IsConnectedFor fails and the next initialisation
        // launches a fresh one.
        if (r == KestroCOM::kErrTransport) {
            // A dead working-mode daemon would fail every later local call.
            DisconnectFromDurivoDuv();
        }
        return r;
    }
    // A refusal returns 0 and keeps the previous scheduler name.
    if (status != 0) {
        VadUvazo(2, "Info: KestroSchedulerAdapter: InitializeSchedulerInternal: error from InitializeScheduler: [%d] "
                    "%s.\n",
                 status, err.c_str());
        return 0;
    }
    const AString old = m_SchedulerName.empty() ? AString("<none>") : "\"" + m_SchedulerName + "\"";
    VadUvazo(4, "Info: KestroSchedulerAdapter: InitializeSchedulerInternal successfully changed scheduler from %s to "
                "\"%s\".\n",
             old.c_str(), name.c_str());
    // The name is recorded only after the daemon accepted it, so later routing and user handling
    // follow the accepted scheduler.
    m_SchedulerName = name;
    return 0;
}

// ---------------------------------------------------------------- operations

int KestroSchedulerAdapter::GetSchedulerInfo(int& status, AString& err, AString& info1, AString& info2,
                                             AString& info3, AString& info4, JobSubmissionUser const& user,
                                             AString const& host) const
{
    FrontCall call(*this, "GetSchedulerInfo", status, err, host);
    // Unlike the other operations, the user record goes as given, with name and password kept even
    // on local calls.
    io::CBlock const& u = call.In(user, "jobSubmissionUser");
    return call.Run([&](IKestroCOMSchedulerAdapter* a) { return a->GetSchedulerInfo(status, err, info1, info2, info3,
                                                                                    info4, u); },
                    [&](ISchedulerAdapter* a) {
                        // The in-process adapter gives only three info strings; the fourth is
                        // filled with "Windows" here.
                        info4 = "Windows";
                        return a->GetSchedulerInfo(err, info1, info2, info3, u);
                    });
}

int KestroSchedulerAdapter::GetComputeResourceAttributes(int& status, AString& err,
                                                         JobAttributeDefinitions& attributes, AString const& host)
{
    FrontCall call(*this, "GetComputeResourceAttributes", status, err, host);
    // Filled by whichever adapter ran; it is read into attributes only when the call returned 0
    // and the status is 0.
    io::CBlock out;
    const int r = call.Run([&](IKestroCOMSchedulerAdapter* a) { return a->GetComputeResourceAttributes(status, err,
                                                                                                       out); },
                           [&](ISchedulerAdapter* a) { return a->GetComputeResourceAttributes(err, out); });
    if (r == 0)
        call.Out(attributes, out);
    return r;
}

int KestroSchedulerAdapter::AbortJob(int& status, AString& err, AString const& jobId, bool flag,
                                     JobSubmissionUser const& user, AString const& host)
{
    FrontCall call(*this, "AbortJob", status, err, host);
    io::CBlock const& u = call.In(call.UserToSend(user), "jobSubmissionUser");
    return call.Run([&](IKestroCOMSchedulerAdapter* a) { return a->AbortJob(status, err, jobId, flag, u); },
                    [&](ISchedulerAdapter* a) { return a->AbortJob(err, jobId, flag, u); });
}

namespace {
// The seven job blocks in the order the adapters take them; written in the
// order their failures are logged.
struct JobBlocks {
    // Members follow the adapters' argument order (cmd, res, req, ...), while the constructor
    // writes req last, so a specifier failure is logged last.
    io::CBlock const *cmd, *res, *req, *opt, *attr, *user, *par;
    JobBlocks(FrontCall& call, JobCmdLine const& cmdLine, UniformComputeResources const& resources,
              CSchedulerResourceSpecifier const& specifier, JobOptions const& options, JobAttributes const& attributes,
              JobSubmissionUser const& user, JobParameters const& parameters)
    {
        cmd = &call.In(cmdLine, "jobCmdLine");
        res = &call.In(resources, "uniformComputeResources");
        opt = &call.In(options, "jobOptions");
        attr = &call.In(attributes, "jobAttributes");
        // this-> tells the member apart from the parameter of the same name.
        this->user = &call.In(call.UserToSend(user), "jobSubmissionUser");
        par = &call.In(parameters, "jobParameters");
        req = &call.In(specifier, "schedulerResourceSpecifier");
    }
};
}  // namespace

int KestroSchedulerAdapter::SubmitJobEx(int& status, AString& err, AString& output, JobCmdLine const& cmdLine,
                                        UniformComputeResources const& resources,
                                        CSchedulerResourceSpecifier const& specifier, JobOptions const& options,
                                        JobAttributes const& attributes, JobSubmissionUser const& user,
                                        JobParameters const& parameters, AString const& host)
{
    FrontCall call(*this, "SubmitJob", status, err, host);
    // b points into call's blocks, which stay valid as long as call lives, which covers both Run
    // lambdas.
    const JobBlocks b(call, cmdLine, resources, specifier, options, attributes, user, parameters);
    return call.Run(
        [&](IKestroCOMSchedulerAdapter* a) {
            return a->SubmitJobEx(status, err, output, *b.cmd, *b.res, *b.req, *b.opt, *b.attr, *b.user, *b.par);
        },
        [&](ISchedulerAdapter* a) {
            return a->SubmitJobEx(err, output, *b.cmd, *b.res, *b.req, *b.opt, *b.attr, *b.user, *b.par);
        });
}

int KestroSchedulerAdapter::PreviewJobEx(int& status, AString& err, AString& preview, JobCmdLine const& cmdLine,
                                         UniformComputeResources const& resources,
                                         CSchedulerResourceSpecifier const& specifier, JobOptions const& options,
                                         JobAttributes const& attributes, JobSubmissionUser const& user,
                                         JobParameters const& parameters, AString const& host)
{
    FrontCall call(*this, "PreviewJob", status, err, host);
    const JobBlocks b(call, cmdLine, resources, specifier, options, attributes, user, parameters);
    return call.Run(
        [&](IKestroCOMSchedulerAdapter* a) {
            return a->PreviewJobEx(status, err, preview, *b.cmd, *b.res, *b.req, *b.opt, *b.attr, *b.user, *b.par);
        },
        [&](ISchedulerAdapter* a) {
            return a->PreviewJobEx(err, preview, *b.cmd, *b.res, *b.req, *b.opt, *b.attr, *b.user, *b.par);
        });
}

int KestroSchedulerAdapter::GetFilteredNodeList(int& status, AString& err, FilteredNodes& nodes,
                                                UniformComputeResources const& resources, AString const& host)
{
    FrontCall call(*this, "GetFilteredNodeList", status, err, host);
    io::CBlock in;
    // Written directly rather than through In, so its log line differs; InputFailed then makes Run
    // answer with kInvalidInputArgument.
    if (!WriteRecord(resources, in)) {
        VadUvazo(2, "Info: KestroSchedulerAdapter: GetFilteredNodeList error converting uniform compute resources "
                    "input argument.\n");
        call.InputFailed();
    }
    io::CBlock out;
    const int r = call.Run([&](IKestroCOMSchedulerAdapter* a) { return a->GetFilteredNodeList(status, err, out, in); },
                           [&](ISchedulerAdapter* a) { return a->GetFilteredNodeList(err, out, in); });
    if (r == 0)
        call.Out(nodes, out);
    return r;
}

int KestroSchedulerAdapter::GetJobState(int& status, AString& err, int& state, AString const& jobId,
                                        AString const& stateFileBase, JobSubmissionUser const& user,
                                        AString const& host)
{
    FrontCall call(*this, "GetJobState", status, err, host);
    // GetJobState logs its own daemon status lines so that the success line can include the state.
    call.OwnStatusLines();
    io::CBlock const& u = call.In(call.UserToSend(user), "jobSubmissionUser");
    const int r = call.Run(
        [&](IKestroCOMSchedulerAdapter* a) { return a->GetJobState(status, err, state, jobId, stateFileBase, u); },
        [&](ISchedulerAdapter* a) { return a->GetJobState(err, state, jobId, stateFileBase, u); });
    // The in-process path, and any communication failure, add no status lines here.
    if (r == 0 && call.WentToDaemon()) {
        if (status != 0)
            VadUvazo(2, "Info: KestroSchedulerAdapter: GetJobState TQV or Scheduler error: %s.\n", err.c_str());
        else
            VadUvazo(4, "Info: KestroSchedulerAdapter: GetJobState called successfully, state = %d.\n", state);
    }
    return r;
}

int KestroSchedulerAdapter::SetHeadNode(int& status, AString& err, AString const& headNode, AString const& host)
{
    return SetHeadNodeAsUser(status, err, headNode, EmptyUser(), host);
}

int KestroSchedulerAdapter::SetHeadNodeAsUser(int& status, AString& err, AString const& headNode,
                                              JobSubmissionUser const& user, AString const& host)
{
    FrontCall call(*this, "SetHeadNode", status, err, host);
    io::CBlock const& u = call.In(call.UserToSend(user), "jobSubmissionUser");
    // Chosen from the selected scheduler, not from the host: with "generic" selected, even a
    // remote daemon gets SetHeadNodeAsUser. The in-process path always takes the user.
    const bool withUser = IsGenericOrBrovikTqv(m_SchedulerName);
    return call.Run(
        [&](IKestroCOMSchedulerAdapter* a) {
            return withUser ? a->SetHeadNodeAsUser(status, err, headNode, u) : a->SetHeadNode(status, err, headNode);
        },
        [&](ISchedulerAdapter* a) { return a->SetHeadNodeAsUser(err, headNode, u); });
}

int KestroSchedulerAdapter::SupportsDependentJobs(int& status, AString& err, bool& supports, AString const& host)
{
    FrontCall call(*this, "SupportsDependentJobs", status, err, host);
    return call.Run([&](IKestroCOMSchedulerAdapter* a) { return a->SupportsDependentJobs(status, err, supports); },
                    [&](ISchedulerAdapter* a) { return a->SupportsDependentJobs(err, supports); });
}

int KestroSchedulerAdapter::ExecProxyFunc(int& status, AString& err, AString& output, int function,
                                          JobCmdLine const& cmdArgs, JobSubmissionUser const& user,
                                          AString const& text, AString const& host)
{
    FrontCall call(*this, "ExecProxyFunc", status, err, host);
    call.UseNullptrAssertText();
    call.OwnStatusLines();
    io::CBlock const& cmd = call.In(cmdArgs, "cmdArgs");
    io::CBlock const& u = call.In(call.UserToSend(user), "jobSubmissionUser");
    const int r = call.Run(
        [&](IKestroCOMSchedulerAdapter* a) { return a->ExecProxyFunc(status, err, output, function, cmd, u, text); },
        [&](ISchedulerAdapter* a) { return a->ExecProxyFunc(err, output, function, cmd, u, text); });
    // Daemon-path failures always leave a message: for example, r 0 with status 7 and an empty err
    // gives "TQV or scheduler error: 7.".
    if (call.WentToDaemon()) {
        if (r != 0 && err.empty())
            err = AString::Formatted("KestroCOM error: %d.\n", r);
        else if (r == 0 && status != 0 && err.empty())
            err = AString::Formatted("TQV or scheduler error: %d.\n", status);
        if (r == 0 && status != 0)
            VadUvazo(2, "Info: KestroSchedulerAdapter: ExecProxyFunc TQV or Scheduler error (status = %d): %s.\n",
                     status, err.c_str());
        else if (r == 0)
            VadUvazo(4, "Info: KestroSchedulerAdapter: ExecProxyFunc called successfully.\n");
    }
    return r;
}

int KestroSchedulerAdapter::GetProxySpecs(int& status, AString& err, CSelectSchedulerProxySpecVec& specs,
                                          AString const& host)
{
    FrontCall call(*this, "GetProxySpecs", status, err, host);
    io::CBlock out;
    const int r = call.Run([&](IKestroCOMSchedulerAdapter* a) { return a->GetProxySpecs(status, err, out); },
                           [&](ISchedulerAdapter* a) { return a->GetProxySpecs(err, out); });
    if (r == 0)
        call.Out(specs, out);
    return r;
}

// ---------------------------------------------------------- in-process helpers

void* KestroSchedulerAdapter::LoadSchedLib(AString const& name)
{
    // Same directory rule as Instance, computed again at each call.
    const AString exeDir = core::GetExeDirPath();
    return LoadSchedLib(name, exeDir.empty() ? AString() : exeDir + "schedulers/");
}

void* KestroSchedulerAdapter::LoadSchedLib(AString const& name, AString const& schedulersDir)
{
    // Without a directory the loader would search its own path; a name that
    // is not plain could point anywhere.
    if (schedulersDir.empty() || !SchedulerAdapter::IsSafeSchedulerName(name))
        return nullptr;
    AString dir = schedulersDir;
    // Appends a trailing '/' so the formatted file name lands inside the directory.
    if (dir.back() != '/')
        dir += '/';
    void* handle = nullptr;
    AString path;
    // The two name formats are tried in order and the first library that loads wins; when both
    // fail, the log shows the last path tried and the last system error.
    for (const char* format : {KC_SCHEDULER_LIB_FORMAT, KC_SCHEDULER_LIB64_FORMAT}) {
        path = dir + AString::Formatted(format, name.c_str());
        VadUvazo(4, "Info: KestroSchedulerAdapter::LoadSchedLib() proxy library = \"%s\".\n", path.c_str());
        if ((handle = KstrLoadDll(path)))
            return handle;
    }
    VadUvazo(2, "Info: KestroSchedulerAdapter::LoadSchedLib() error loading scheduler proxy library \"%s\": %s.\n",
             path.c_str(), core::GetSystemErrorString(core::GetSystemErrorCode()).c_str());
    return nullptr;
}

bool KestroSchedulerAdapter::DoesProcExist(void* libHandle, AString const& prefix, AString const& name)
{
    // A null handle asserts and answers false rather than probing.
    if (!KES_ASSERT(NULL != libHandle)) {
        VadUvazo(2, "Info: KestroSchedulerAdapter: DoesProcExist: library not loaded.\n");
        return false;
    }
    // The prefixed symbol is tried first, then the bare one: with prefix "ABC", "ABC_Initialize"
    // and then "Initialize".
    return KstrGetProc(libHandle, prefix + "_" + name) || KstrGetProc(libHandle, name);
}

bool KestroSchedulerAdapter::DoesSchedulerSupportLocalJobSubmission(AString const& name) const
{
    if (name.empty())
        return false;
    // Loads from the instance's directory, and only for this check: the library is closed again
    // below.
    void* handle = LoadSchedLib(name, m_SchedulersDir);
    if (!handle)
        return false;
    AString prefix = name;
    // The prefix is the upper-cased scheduler name: "abc" becomes "ABC".
    prefix.MakeUpper();
    const bool supported = DoesProcExist(handle, prefix, kInitializeFnName);
    // An unload failure is only logged; the support answer stands.
    if (!KstrCloseDll(handle))
        VadUvazo(2, "Info: KestroSchedulerAdapter: DoesSchedulerSupportLocalJobSubmission: error unloading scheduler "
                    "proxy library (ignored): \"%s\".\n",
                 core::GetSystemErrorString(core::GetSystemErrorCode()).c_str());
    return supported;
}

void KestroSchedulerAdapter::GetProxySpecs(CSelectSchedulerProxySpecVec& specs, AString const& name) const
{
    // An empty name or a library that does not load leaves specs as it was.
    if (name.empty())
        return;
    void* handle = LoadSchedLib(name, m_SchedulersDir);
    if (!handle)
        return;
    AString prefix = name;
    prefix.MakeUpper();
    if (void* proc = SchedulerAdapter::GetSchedProcFromPrefix(kGetProxySpecsFnName, prefix, handle)) {
        std::string warning;
        SchedProxySpecVecStruct plain;
        // Libraries answer their specs with a warning code as well: the
        // result says nothing about the list, which is always taken.
        reinterpret_cast<SchedGetProxySpecsFn>(proc)(warning, plain);
        // The plain structure from the library is converted into the caller's spec vector.
        specs.FromStruct(plain);
        if (!warning.empty())
            VadUvazo(4, "Info: KestroSchedulerAdapter: GetProxySpecs: warning \"%s\".\n", warning.c_str());
    }
    if (!KstrCloseDll(handle))
        VadUvazo(2, "Info: KestroSchedulerAdapter: GetProxySpecs: error unloading scheduler proxy library (ignored): "
                    "\"%s\".\n",
                 core::GetSystemErrorString(core::GetSystemErrorCode()).c_str());
}

bool KestroSchedulerAdapter::SupportsSetHeadNode(AString const& name) const
{
    // Decided from the name alone; no library is consulted, and the answer is logged.
    const bool supported = SameName(name, kWindowsHpcSchedulerName) || IsGenericOrBrovikTqv(name);
    VadUvazo(4, "Info: KestroSchedulerAdapter: SupportsSetHeadNode: %s.\n", supported ? "TRUE" : "FALSE");
    return supported;
}
