// What every communicator operation shares (the connectors, the host access
// of their launches, error reporting), and the launch and project
// operations.
#include "CDesktopCommunicator.h"

#include "cxcore/Assert.h"
#include "cxcore/Log.h"
#include "cxcore/Message.h"
#include "cxcore/Token.h"
#include "CDeskrelayApplication.h"
#include "CDesktopConnector.h"
#include "CommunicatorHostAccess.h"
#include "DesktopCallbackHandler.h"
#include "DesktopInterfaceForQB_ap.h"
#include "IMessageManager.h"
#include "MessageManagerAccess.h"
#include "QBSystemRecords.h"

namespace {
// Every VadUvazo call in this unit passes this as its first argument.
constexpr const char* kModule = "DeskrelayLib.dll";

// Writes one log line and then, when a message manager is reachable from GetMessageManager, queues
// one KestroMessage with `severity`; with no manager the text is only logged.
void Queue(const AString& text, MessageSeverity severity)
{
    // The text is data: it never becomes a format.
    VadUvazo(kModule, 1, "Error in DeskrelayLib.dll: %s\n", text.c_str());
    if (IMessageManager* manager = GetMessageManager())
        manager->AddKestroMessage(KestroMessage(text, severity));
}

}  // namespace

// What a launch asks of the host: the application object answers for the
// calling context's callback table at the time of the question.
CDesktopHostAccess ApplicationHostAccess()
{
    // Returned as constructed when there is no application object, so a launch then gets neither
    // the runtime flag nor a property callback.
    CDesktopHostAccess access;
    const CDeskrelayApplication* app = GetDeskrelayApplication();
    if (!app)
        return access;
    // Read once, when the access is built; the property callback below, unlike this flag, asks the
    // application at each call.
    access.bridgeOwnsRuntime = app->IsOwnerKestroAddin();
    // Captures nothing: each call looks up the application again and asks the callback handler of
    // the given calling context, so a later application or handler is used; with no application
    // the answer is an empty text.
    access.getProperty = [](const AString& callingContext, const AString& property) {
        const CDeskrelayApplication* current = GetDeskrelayApplication();
        return current ? current->GetCallbackHandler(callingContext)->GetPropertyFromQB(property) : AString();
    };
    return access;
}

namespace {

// A locked connector to the running desktop of a project: it never
// launches. `saveOnClose` is the one option that matters to it.
class PathConnector : public CDesktopConnectorLocked {
public:
    // Only the save-on-close field of the launch info is set here; `saveOnClose` defaults to true,
    // and CloseDesktopProject is the one caller that passes its own value.
    explicit PathConnector(const AString& projectPath, bool saveOnClose = true)
        : CDesktopConnectorLocked(projectPath)
    {
        m_launchInfo.m_saveDesktopOnClose = saveOnClose;
        // Set in the constructor so that the first GetInterfaceForQB of any path connector already
        // has the host access.
        SetHostAccess(ApplicationHostAccess());
    }
};

// A locked connector that launches the definition's desktop when none runs.
class DefinitionConnector : public CDesktopConnectorLocked {
public:
    // `options` is handed over by address and shapes only a launch; a desktop found running is
    // taken as it is.
    DefinitionConnector(const LaunchSystemInDesktopCmdDef& def, const CDesktopLaunchInfo& options)
        : CDesktopConnectorLocked(def, &options)
    {
        // Each connector in this unit installs the host access before its interface is first asked
        // for.
        SetHostAccess(ApplicationHostAccess());
    }
};

// The common pattern: `calls` run on the desktop's interface; the connector
// goes (lock given back, proxies released) before their result is looked
// at. One queued message on failure.
template <class Calls>
bool RunOnDesktop(const AString& projectPath, Calls calls)
{
    // Filled only by GetInterfaceForQB; when the calls fail after the desktop was reached, it
    // usually stays empty and the queued text becomes "Unknown error".
    AString error;
    bool reached = false;
    // Zero is success for every desktop call made through here; for example, a call returning 3
    // gives false and one queued message.
    int result = 0;
    {
        PathConnector connector(projectPath);
        // When no interface is had, `calls` never runs and `reached` stays false.
        if (IDesktopInterfaceForQB* desktop = connector.GetInterfaceForQB(error)) {
            reached = true;
            result = calls(*desktop);
        }
    }
    // Checked after the block's closing brace, so the connector is already destroyed when the
    // message is queued.
    if (!reached || result != 0) {
        CDesktopCommunicator::createErrorMessage(error);
        return false;
    }
    return true;
}

// A record written into a block named after it.
io::CBlock BlockOf(const io::CStreamio_block_object& record)
{
    // Named after the record, so a reader can check the name first, as GetQBSystemList does before
    // reading.
    io::CBlock block(record.GetItemName());
    record.Write(block);
    return block;
}

void Log(const char* line)
{
    // The line goes in as an argument to "%s", so a '%' in it is printed and not taken as a
    // format.
    VadUvazo(kModule, 1, "%s", line);
}
}  // namespace

// `text` is changed in place, so the caller sees "Unknown error" after an empty text.
void CDesktopCommunicator::createErrorMessage(AString& text)
{
    if (text.empty())
        text = "Unknown error";
    Queue(text, kErrorMessage);
}

// Unlike the one-text overload, an empty `text` has no fallback; with `text` empty and `texts`
// empty, nothing is queued at all.
void CDesktopCommunicator::createErrorMessage(AString& text, std::vector<AString>& texts)
{
    if (!text.empty())
        Queue(text, kErrorMessage);
    for (const AString& t : texts)
        Queue(t, KestroMessage::kDefaultSeverity);
}

bool CDesktopCommunicator::LaunchSystemInDesktop(const LaunchSystemInDesktopCmdDef& def)
{
    Log("CDesktopCommunicator::LaunchSystemInDesktop\n");
    // Here the third launch option is false, where the other launching operations pass true.
    return LaunchSystemInDesktop(def, CDesktopLaunchInfo(QBDefs::kExclusivityShared, 0, false, nullptr));
}

bool CDesktopCommunicator::LaunchOrAttach(AString& error, const LaunchSystemInDesktopCmdDef& def,
                                          const CDesktopLaunchInfo& options, QBDefs::ExclusivityMode desiredMode)
{
    // The connector lives only for this call, so a caller that needs the desktop afterwards builds
    // a new connector to it.
    DefinitionConnector connector(def, options);
    IDesktopInterfaceForQB* desktop = connector.GetInterfaceForQB(error);
    if (!desktop)
        return false;
    // A desktop this connector launched itself is taken without an access check.
    if (connector.IsDesktopLaunched())
        return true;
    // A desktop found running: another client may hold it exclusively.
    QBDefs::ExclusivityMode current = QBDefs::kExclusivityShared;
    AString refusal;
    // The refusal detail goes only to the log; `error` gets a fixed text, and that text is what a
    // caller queues.
    if (!connector.AllowAccessToRunningDesktop(refusal, desiredMode, current)) {
        VadUvazo(kModule, 1, "LaunchSystemInDesktop(): access refused: %s\n", refusal.c_str());
        error = "LaunchSystemInDesktop(): No access to running desktop";
        return false;
    }
    // Its result is not looked at, so a desktop that cannot come forward still counts as attached.
    desktop->BringWindowToForeground();
    return true;
}

bool CDesktopCommunicator::LaunchSystemInDesktop(const LaunchSystemInDesktopCmdDef& def,
                                                 const CDesktopLaunchInfo& options)
{
    AString error;
    if (LaunchOrAttach(error, def, options, QBDefs::kExclusivityShared))
        return true;
    createErrorMessage(error);
    return false;
}

bool CDesktopCommunicator::OnCoCreateKestroSystemCOMInterfaces(const LaunchSystemInDesktopCmdDef& def,
                                                               const AString& systemID, QBDefs::ExclusivityMode mode,
                                                               AString& out1, AString& out2, AString& out3,
                                                               AString& out4, bool& exclusive)
{
    AString error;
    // `mode` is both the launch's exclusivity and the mode a running desktop must admit.
    bool done = LaunchOrAttach(error, def, CDesktopLaunchInfo(mode, 0, true, nullptr), mode);
    if (done) {
        // The connector of LaunchOrAttach is gone by now; this second one finds the desktop,
        // launched or found, and checks access again to learn the current exclusivity.
        PathConnector connector(def.GetQBSystemLocInfo().GetDesktopProjectFullPath());
        IDesktopInterfaceForQB* desktop = connector.GetInterfaceForQB(error);
        QBDefs::ExclusivityMode current = QBDefs::kExclusivityShared;
        done = desktop && connector.AllowAccessToRunningDesktop(error, mode, current);
        if (done) {
            // True only when the desktop's current mode is kExclusivityExtractor, whatever `mode`
            // was asked.
            exclusive = current == QBDefs::kExclusivityExtractor;
            done = desktop->GetCOMInterfacesForQBSystem(systemID, out1, out2, out3, out4) == 0;
        }
    }
    // Nothing is queued on this path, and `error` may be empty when the COM-interface call itself
    // failed.
    if (!done)
        VadUvazo(kModule, 1, "OnCoCreateKestroSystemCOMInterfaces failed: %s\n", error.c_str());
    return done;
}

bool CDesktopCommunicator::LaunchStandaloneDesktop(const LaunchDesktopCmdDefinition& def)
{
    // Two arguments, matching the count passed to the launch.
    const AString args[] = {def.GetDesktopProductExeFullPath(), "-noinitialproject"};
    // Built from an empty path, so it stands for no project.
    CDesktopConnector connector{AString()};
    const bool launched = connector.LaunchStandaloneDesktop(def, args, 2);
    if (!launched)
        VadUvazo(kModule, 1, "LaunchStandaloneDesktop failed: %s\n", connector.GetError().c_str());
    return launched;
}

bool CDesktopCommunicator::IsSystemLaunched(bool& launched)
{
    // A plain connector from a path never launches; Init only finds.
    CDesktopConnector connector(m_projectPath);
    connector.SetHostAccess(ApplicationHostAccess());
    AString error;
    // The result of Init is the answer; its error text is dropped, and no message is queued.
    launched = connector.Init(error);
    return true;
}

bool CDesktopCommunicator::SaveDesktopProject()
{
    return RunOnDesktop(m_projectPath,
                        [&](IDesktopInterfaceForQB& desktop) { return desktop.SaveDesktopProject(m_projectPath); });
}

bool CDesktopCommunicator::LocalSaveDesktopProject()
{
    return RunOnDesktop(m_projectPath, [&](IDesktopInterfaceForQB& desktop) {
        Log("LocalSaveDesktopProject call iDesktopForQB->LocalSaveDesktopProject. \n");
        const int rc = desktop.LocalSaveDesktopProject(m_projectPath);
        Log("LocalSaveDesktopProject call iDesktopForQB->LocalSaveDesktopProject returns. \n");
        return rc;
    });
}

bool CDesktopCommunicator::DoesDesktopProjectContainsUnsavedChanges(bool& unsaved)
{
    return RunOnDesktop(m_projectPath, [&](IDesktopInterfaceForQB& desktop) {
        Log("DoesDesktopProjectContainsUnsavedChanges call iDesktopForQB->DoesDesktopProjectContainsUnsavedChanges. "
            "\n");
        const int rc = desktop.DoesDesktopProjectContainsUnsavedChanges(m_projectPath, unsaved);
        Log("DoesDesktopProjectContainsUnsavedChanges call iDesktopForQB->DoesDesktopProjectContainsUnsavedChanges "
            "returns. \n");
        return rc;
    });
}

bool CDesktopCommunicator::SaveAsDesktopProject(const AString& newPath, bool releaseExtraLock)
{
    bool saved = false;
    {
        PathConnector connector(m_projectPath);
        // Given back before the interface is sought; a failed release is only logged and the save
        // still goes on.
        if (releaseExtraLock && !connector.DoReleaseDesktopUI(1))
            VadUvazo(1, "SaveAsDesktopProject: failed to release extra lock\n");
        AString error;
        if (IDesktopInterfaceForQB* desktop = connector.GetInterfaceForQB(error)) {
            if (desktop->SaveAsDesktopProject(m_projectPath, newPath) == 0) {
                // On success the connector is told of the new path and m_projectPath follows it,
                // so later operations of this communicator target the saved-as project.
                connector.ProjectRenamed(newPath);
                m_projectPath = newPath;
                saved = true;
            } else {
                // Overwrites whatever text the interface look-up left; when no interface was had,
                // nothing at all is queued and the result is false.
                error = AString::Formatted("Failed to save project to %s", newPath.c_str());
                createErrorMessage(error);
            }
        }
    }
    Log("Return from SaveAsDesktopProject. \n");
    return saved;
}

bool CDesktopCommunicator::CloseDesktopProject(bool save, bool& closed)
{
    AString error;
    bool handled = false, ended = false;
    {
        // `save` becomes the save-on-close option of this connector's launch info.
        PathConnector connector(m_projectPath, save);
        handled = connector.DoCloseDesktop(error);
        // Read while the connector still exists; after the scope its helper is gone.
        ended = connector.GetConnectionHelper().HasDesktopExited();
    }
    if (!handled) {
        createErrorMessage(error);
        return false;
    }
    closed = ended;
    if (!ended) {
        // The desktop answered that it cannot close now: it stays open.
        error = AString::Formatted("The desktop refused to close project %s; it is still open.",
                                   m_projectPath.c_str());
        createErrorMessage(error);
    }
    return true;
}

bool CDesktopCommunicator::IsOKtoRunQBCmd(bool& ok)
{
    PathConnector connector(m_projectPath);
    AString error;
    // No interface: false, `ok` untouched, nothing queued.
    IDesktopInterfaceForQB* desktop = connector.GetInterfaceForQB(error);
    if (!desktop)
        return false;
    Log("IsOKToSaveDesktopProject call iDesktopForQB->IsOKtoRunQBCmd. \n");
    // One block named "empty" serves as both block arguments of the query.
    const io::CBlock empty("empty");
    const int rc = desktop->IsOKtoRunQBCmd("SaveProject", empty, empty, ok);
    Log("IsOKToSaveDesktopProject call iDesktopForQB->IsOKtoRunQBCmd returns. \n");
    // Without the extra hold the desktop could change under the host's save.
    if (rc == 0 && ok && !connector.DoLockDesktopUI()) {
        Log("IsOKToSaveDesktopProject: the extra lock of the desktop could not be taken. \n");
        ok = false;
    }
    // A failed hold leaves the return true with `ok` false; a failed query returns false with `ok`
    // as the desktop left it.
    return rc == 0;
}

bool CDesktopCommunicator::ReleaseDesktopUI(int count)
{
    PathConnector connector(m_projectPath);
    // `count` goes to the desktop as it is; an unmatched count is the desktop's to judge.
    return connector.DoReleaseDesktopUI(count);
}

bool CDesktopCommunicator::ReleaseKestroQBSystem(const AString& systemID, bool& released)
{
    PathConnector connector(m_projectPath);
    AString error;
    IDesktopInterfaceForQB* desktop = connector.GetInterfaceForQB(error);
    // No message is queued on either failure, and `released` is set only by the desktop.
    return desktop && desktop->ReleaseKestroQBSystem(systemID, released) == 0;
}

bool CDesktopCommunicator::SynchronizeDesktopToQuobel(const QBSystemsInfo& info)
{
    // Written once, before any connector exists.
    const io::CBlock block = BlockOf(info);
    return RunOnDesktop(m_projectPath,
                        [&](IDesktopInterfaceForQB& desktop) { return desktop.SynchronizeDesktopToQuobel(block); });
}

bool CDesktopCommunicator::SetupDesktopProjectInQBEnv(const SetupDesktopProjectInQBEnvCmdDef& def)
{
    AString error;
    bool ended = false;
    {
        PathConnector connector(m_projectPath);
        IDesktopInterfaceForQB* desktop = connector.GetInterfaceForQB(error);
        // Never reached: nothing of the desktop is waited for, ended or
        // deleted, since it may hold someone's unsaved work.
        if (!desktop) {
            createErrorMessage(error);
            return false;
        }
        const io::CBlock block = BlockOf(def);
        Log("CDesktopCommunicator::SetupDesktopProjectInQBEnv call iDesktopForQB->SetupDesktopProjectInQBEnv. \n");
        // The project is saved only after a successful set-up, and only then is the desktop told
        // it may end.
        const int setUp = desktop->SetupDesktopProjectInQBEnv(block);
        Log("CDesktopCommunicator::SetupDesktopProjectInQBEnv call iDesktopForQB->SetupDesktopProjectInQBEnv "
            "returns. \n");
        if (setUp != 0) {
            error = AString::Formatted("The desktop could not set up project %s (error %d).",
                                       def.GetDesktopProjectFullPath().c_str(), setUp);
        } else {
            Log("CDesktopCommunicator::SetupDesktopProjectInQBEnv call iDesktopForQB->LocalSaveDesktopProject. \n");
            // Saves to the definition's project path, which may differ from m_projectPath.
            const int saved = desktop->LocalSaveDesktopProject(def.GetDesktopProjectFullPath());
            if (saved != 0)
                error = AString::Formatted("The desktop could not save project %s (error %d).",
                                           def.GetDesktopProjectFullPath().c_str(), saved);
        }
        // A failed step keeps the desktop open with its work.
        if (!error.empty()) {
            createErrorMessage(error);
            return false;
        }
        Log("CDesktopCommunicator::SetupDesktopProjectInQBEnv call "
            "iDesktopForQB->OnDoneUsingDesktopForDataIntegration. \n");
        desktop->OnDoneUsingDesktopForDataIntegration();
        // The wait lasts at most desktopExitSeconds of the connection helper's wait settings;
        // `ended` stays false when the desktop has not exited by then.
        ended = connector.WaitForDesktopExit(error, connector.GetConnectionHelper().GetWaitSettings().desktopExitSeconds);
    }
    // Run after the connector is gone; the message carries the wait's error text, or "Unknown
    // error".
    if (!ended)
        createErrorMessage(error);
    return ended;
}

bool CDesktopCommunicator::InterruptSimulations(const QBSystemLocInfo& loc, bool /*abort*/)
{
    VadUvazo(kModule, 1, "Enter CDesktopCommunicator::InterruptSimulations. SystemID: %s\n",
             loc.GetQBSystemID().c_str());
    AString error;
    {
        PathConnector connector(m_projectPath);
        if (IDesktopInterfaceForQB* desktop = connector.GetInterfaceForQB(error)) {
            // The desktop has one request for both: interrupt and abort send
            // the same location.
            const io::CBlock block = BlockOf(loc);
            Log("CDesktopCommunicator::InterruptSimulations call iDesktopForQB->RunInterruptCmd. \n");
            // Its result is ignored: the operation is true as soon as the request is sent.
            desktop->RunInterruptCmd(block);
            Log("CDesktopCommunicator::InterruptSimulations call iDesktopForQB->RunInterruptCmd returns. \n");
            return true;
        }
    }
    // Overwrites the interface look-up's text, so that text is not shown to the host.
    error = "Desktop is busy to respond.  Please try abort in desktop.";
    createErrorMessage(error);
    return false;
}

bool CDesktopCommunicator::GetQBSystemList(const AString& xmlFile)
{
    io::CBlock listBlock;
    const bool listed = RunOnDesktop(m_projectPath, [&](IDesktopInterfaceForQB& desktop) {
        Log("CDesktopCommunicator::GetQBSystemList call iDesktopForQB->GetQBSystemList. \n");
        // Fills `listBlock`; its contents are checked only after the connector is gone.
        return desktop.GetQBSystemList(listBlock);
    });
    if (!listed)
        return false;
    QBSystemList list;
    AString error;
    // A block of another record name is refused without being read.
    if (listBlock.Name() != list.GetItemName() || list.Read(listBlock) != io::kNoError) {
        error = "Error in GetQBSystemList: failed to read the list";
        KES_ASSERT_IMPL("!\"fail to read qbSystemListBlk\"");
        Log("CDesktopCommunicator::GetQBSystemList failed to read qbSystemListBlk. \n");
        createErrorMessage(error);
        return false;
    }
    AString xml;
    list.GenerateXMLStr(xml);
    // kReplace: an existing file at `xmlFile` is overwritten.
    io::CToken_ostream out(xmlFile, io::CToken_ostream::kReplace);
    out.Format(false);
    out << xml;
    // Checked after the write: a stream that never opened, a bad stream or a failed Close each
    // give false with one queued message.
    if (!out.is_open() || !out.good() || !out.Close()) {
        error = AString::Formatted("Error in GetQBSystemList: cannot write the list to %s", xmlFile.c_str());
        createErrorMessage(error);
        return false;
    }
    Log("CDesktopCommunicator::GetQBSystemList dumped system info into file. \n");
    return true;
}
