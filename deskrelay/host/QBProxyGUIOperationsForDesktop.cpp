/*
 * Serves the desktop's GUI operations on the host-side object. Most methods forward to a callback
 * of a host table. The two methods that create or release a system's interfaces talk to the
 * desktop through a CDesktopCommunicator. Methods that take no context use the "addin" table.
 * Create and release exclude each other through a try-lock flag that
 * CLockCoCreateAndReleaseContext holds for the whole call, and both find the system by id in the
 * list that GetAvailableKestroSystems returns.
 */
#include "QBProxyGUIOperationsForDesktop.h"

#include "cxcore/Assert.h"
#include "cxcore/Log.h"
#include "CDeskrelayApplication.h"
#include "CDeskrelayMessageManager.h"
#include "CDesktopCommunicator.h"
#include "DesktopCallbackHandler.h"
#include "MessageManagerAccess.h"
#include "QBCommandDefinitions.h"
#include "QBDefs.h"
#include "QBSystemRecords.h"

namespace {
constexpr const char* kModule = "DeskrelayLib.dll";

DesktopCallbackHandler* Table(const AString& ctx)
{
    CDeskrelayApplication* app = GetDeskrelayApplication();
    return app ? app->GetCallbackHandler(ctx) : nullptr;
}

// The launch command of a system as the host lists it.
LaunchSystemInDesktopCmdDef LaunchCommandOf(const OneQBSystemInfo& info, const AString& systemId)
{
    // Only the paths, the id and the system display name come from the host's listing. The
    // single-space names and the false flags are fixed for every system.
    LaunchSystemInDesktopCmdDef command;
    QBSystemLocInfo& loc = command.GetQBSystemLocInfo();
    loc.SetDesktopProductExeFullPath(info.GetProductExePath());
    loc.SetDesktopProjectFullPath(info.GetProjectPath());
    loc.SetQBSystemID(systemId);
    loc.SetIsInOPV(false);
    QBSystemDisplayInfo& display = command.GetQBSystemDisplayInfo();
    display.SetQBSystemDisplayName(info.GetDisplayName());
    display.SetQBProjectDisplayName(" ");
    command.SetQBSystemType(" ");
    command.SetIsNg(false);
    command.SetIsIconic(false);
    command.SetEnableNgInsertItem(false);
    return command;
}
}  // namespace

// This is the table key for every method here that takes no context argument.
const AString QBProxyGUIOperationsForDesktop::defaultCallingContext = "addin";

QBProxyGUIOperationsForDesktop::QBProxyGUIOperationsForDesktop()
    : KestroCOMStubThreadTerminationPolicyMixin(&this->GetThreadModel())
{
}

int QBProxyGUIOperationsForDesktop::SaveQBProject()
{
    // The method answers kQBOK even when there is no table or callback.
    if (DesktopCallbackHandler* table = Table(defaultCallingContext))
        if (DR_SaveQBProjectCB cb = table->GetSaveQBProjectCB())
            cb();
    return kQBOK;
}

int QBProxyGUIOperationsForDesktop::CloseDesktop(const AString& project)
{
    VadUvazo(kModule, 1, "entering QBProxyGUIOperationsForDesktop::CloseDesktop(), proj: %s \n", project.c_str());
    // The result stays kQBFalse unless a callback exists and returns true.
    int r = kQBFalse;
    if (DesktopCallbackHandler* table = Table(defaultCallingContext))
        if (DR_CloseDesktopProjectCB cb = table->GetCloseDesktopProjectCB())
            r = cb(project.c_str()) ? kQBOK : kQBFalse;
    VadUvazo(kModule, 1, "leaving QBProxyGUIOperationsForDesktop::CloseDesktop(), returning %d\n", r);
    return r;
}

int QBProxyGUIOperationsForDesktop::GetAvailableKestroSystems(const AString& ctx, const AString& designType,
                                                              io::CBlock& systems)
{
    VadUvazo(1, "entering QBProxyGUIOperationsForDesktop::GetAvailableKestroSystems()\n");
    VadUvazo(1, "designType=%s\n", designType.c_str());
    DesktopCallbackHandler* table = Table(ctx);
    DR_GetAvailableKestroSystemsCB cb = table ? table->GetGetAvailableKestroSystemsCB() : nullptr;
    if (!cb) {
        VadUvazo(1, "returning KES_FALSE\n");
        return kQBFalse;
    }
    AString answer;
    // The callback gets the address of the local answer string as an integer and writes the packed
    // system list into it; the string lives only for this call.
    cb(designType.c_str(), reinterpret_cast<unsigned long>(&answer));
    // kQBOK follows once a callback has run; systems holds whatever the answer string unpacks to.
    systems.Unpack(answer);
    VadUvazo(1, "returning KES_OK, block: %s\n", answer.c_str());
    return kQBOK;
}

bool QBProxyGUIOperationsForDesktop::GetQBSystemInfoFromSystemId(const AString& systemId, OneQBSystemInfo& info)
{
    io::CBlock block;
    IQBProxyGUIOperationsForDesktop* self = this;
    // This calls through the interface pointer with an empty design type and the default context.
    // Any result other than kQBOK, such as a missing callback, means the system is not found.
    if (self->GetAvailableKestroSystems(defaultCallingContext, AString(), block) != kQBOK)
        return false;
    QBSystemsInfo systems;
    // The block is repacked and read into QBSystemsInfo to reach the typed entries. The first
    // entry with an equal id wins, so a later duplicate id is never returned.
    if (!systems.Unpack(block.Pack()))
        return false;
    for (const OneQBSystemInfo& entry : systems.GetSystems()) {
        if (entry.GetSystemID() == systemId) {
            info = entry;
            return true;
        }
    }
    return false;
}

int QBProxyGUIOperationsForDesktop::CoCreateKestroSystemCOMInterfaces(const AString& systemId, bool extractorMode,
                                                                      AString& a, AString& b, AString& c, AString& d,
                                                                      bool& flag)
{
    VadUvazo(1, "entering QBProxyGUIOperationsForDesktop::CoCreateKestroSystemCOMInterfaces()\n");
    VadUvazo(1, "system id=%s extractor mode=%s\n", systemId.c_str(), extractorMode ? "true" : "false");
    // The lock is taken before any work and released by the guard's destructor on every return. If
    // a create or release is already running, the call returns kQBErrBusy without waiting. The
    // message context below is declared after the guard, so it is destroyed first, and queued
    // messages are delivered while the lock is still held.
    CLockCoCreateAndReleaseContext lock(this);
    if (!lock.DidWeLockCoCreateAndRelease()) {
        VadUvazo(1, "CoCreateKestroSystemCOMInterfaces(): CoCreate() or Release() is busy, returning\n");
        return kQBErrBusy;
    }
    // What is queued meanwhile reaches the host's "addin" message callbacks
    // when the method ends.
    CDeskrelayMessageContext messages(GetMessageManager(), false);
    OneQBSystemInfo info;
    // A system that is missing from the list, or that lacks a project or product path, stops here
    // before the desktop is contacted.
    if (!GetQBSystemInfoFromSystemId(systemId, info) || info.GetProjectPath().empty() ||
        info.GetProductExePath().empty()) {
        VadUvazo(1, "QBProxyGUIOperationsForDesktop::CoCreateKestroSystemCOMInterfaces(): couldn't locate system "
                    "information, returning KES_FALSE\n");
        return kQBFalse;
    }
    // extractorMode chooses extractor exclusivity; otherwise the system is opened in shared mode.
    const QBDefs::ExclusivityMode mode = extractorMode ? QBDefs::kExclusivityExtractor : QBDefs::kExclusivityShared;
    const LaunchSystemInDesktopCmdDef command = LaunchCommandOf(info, systemId);
    // The communicator is keyed by the project path just copied into the command, which is the
    // listing's path.
    CDesktopCommunicator communicator(command.GetQBSystemLocInfo().GetDesktopProjectFullPath());
    // The out-values a to d and flag are whatever the communicator set; a false return answers
    // kQBFalse.
    if (!communicator.OnCoCreateKestroSystemCOMInterfaces(command, systemId, mode, a, b, c, d, flag)) {
        VadUvazo(1, "QBProxyGUIOperationsForDesktop::CoCreateKestroSystemCOMInterfaces(): returning KES_FALSE\n");
        return kQBFalse;
    }
    return kQBOK;
}

int QBProxyGUIOperationsForDesktop::ReleaseKestroQBSystem(const AString& systemId)
{
    VadUvazo(1, "entering QBProxyGUIOperationsForDesktop::ReleaseKestroQBSystem()\n");
    VadUvazo(1, "system id=%s\n", systemId.c_str());
    CLockCoCreateAndReleaseContext lock(this);
    if (!lock.DidWeLockCoCreateAndRelease()) {
        VadUvazo(1, "ReleaseKestroQBSystem(): CoCreate() or Release() is busy, returning\n");
        return kQBErrBusy;
    }
    OneQBSystemInfo info;
    // Unlike create, release does not reject empty paths here.
    if (!GetQBSystemInfoFromSystemId(systemId, info)) {
        VadUvazo(1, "QBProxyGUIOperationsForDesktop::ReleaseKestroQBSystem(): couldn't locate system information, "
                    "returning KES_FALSE\n");
        return kQBFalse;
    }
    bool released = false;
    CDesktopCommunicator communicator(info.GetProjectPath());
    const bool ok = communicator.ReleaseKestroQBSystem(systemId, released);
    // The desktop is closed only when the communicator succeeded and reports that the system was
    // actually released. CloseDesktop's own result is ignored.
    if (ok && released) {
        IQBProxyGUIOperationsForDesktop* self = this;
        self->CloseDesktop(info.GetProjectPath());
    }
    VadUvazo(1, "QBProxyGUIOperationsForDesktop::ReleaseKestroQBSystem(): returning %d", ok ? 1 : 0);
    return ok ? kQBOK : kQBFalse;
}

int QBProxyGUIOperationsForDesktop::RefreshQBSystemComponent(const AString& a, const AString& b, const AString& c,
                                                             bool d)
{
    // This always uses the default table, because the method carries no context.
    DesktopCallbackHandler* table = Table(defaultCallingContext);
    DR_RefreshQBComponentCB cb = table ? table->GetRefreshQBComponentCB() : nullptr;
    if (!cb)
        return kQBFalse;
    return cb(a.c_str(), b.c_str(), c.c_str(), d) ? kQBOK : kQBFalse;
}

bool QBProxyGUIOperationsForDesktop::LockCoCreateAndRelease()
{
    // The mutex covers only the test and set of the flag, not the work that follows. It is the
    // flag that keeps create and release apart.
    KestroMutexContext guard(m_CoCreateAndReleaseMutex);
    if (m_bCoCreateAndReleaseLocked)
        return false;
    m_bCoCreateAndReleaseLocked = true;
    return true;
}

void QBProxyGUIOperationsForDesktop::UnlockCoCreateAndRelease()
{
    KestroMutexContext guard(m_CoCreateAndReleaseMutex);
    // An unlock without a lock is reported, but the flag is still cleared.
    if (!m_bCoCreateAndReleaseLocked) {
        KES_ASSERT_IMPL("m_bCoCreateAndReleaseLocked");
        VadUvazo(1, "Calling QBProxyGUIOperationsForDesktop::UnlockCoCreateAndRelease() when not locked");
    }
    m_bCoCreateAndReleaseLocked = false;
}

// A null owner never locks, so that guard reports failure and its destructor does nothing.
CLockCoCreateAndReleaseContext::CLockCoCreateAndReleaseContext(QBProxyGUIOperationsForDesktop* owner)
    : m_pOwner(owner), m_bLocked(owner && owner->LockCoCreateAndRelease())
{
}

CLockCoCreateAndReleaseContext::~CLockCoCreateAndReleaseContext()
{
    // Only the guard that took the lock clears it. A guard that found the flag already set leaves
    // the other call's lock in place.
    if (m_bLocked)
        m_pOwner->UnlockCoCreateAndRelease();
}
