/*
 * Implements the three proxy holders, each keeping one proxy pointer and a count of the references
 * it took, connecting on demand through the shared connection helper. When the count returns to
 * zero the proxy goes back through the runtime's ReleaseInstance. The background holder also
 * drives the desktop's UI lock, retrying lock requests within the helper's wait settings. Its
 * lock, unlock and exclusivity calls use a scoped guard, so a call that had to connect for itself
 * gives that reference back on return. The geometry holder reaches its proxy through a temporary
 * desktop-interface holder, asking the desktop for the editor's reference block.
 */
#include "CDesktopInterfaceWrappers.h"

#include <unistd.h>

#include "cxcore/Log.h"
#include "cxcore/OS.h"
#include "CDesktopConnectionHelper.h"
#include "DesktopInterfaceForQB_ap.h"
#include "GeometryInterfaceForCADPlugIn_ap.h"
#include "KestroCOM.h"
#include "QBCommandDefinitions.h"
#include "QBDefs.h"

namespace {

// A holder's bookkeeping over one proxy: `count` references taken by this
// holder and not yet given back; the pointer is forgotten when it reaches 0.
template <class I>
void AddRefTo(I* proxy, int& count, const char* line)
{
    // A failed connection passes null here, so nothing is counted and the count stays 0.
    if (!proxy)
        return;
    proxy->AddRef();
    ++count;
    VadUvazo(4, "%s", line);
}

// The runtime's ReleaseInstance gives back the desktop's reference and
// destroys the proxy at once, so it runs only for the last counted
// reference: the pointer stays valid while the count is above 0.
template <class I>
int ReleaseOnce(I*& proxy, int& count, const char* line)
{
    if (!proxy)
        return 0;
    // A pointer with no counted reference is only dropped; ReleaseInstance is not called for it.
    if (count == 0) {
        proxy = nullptr;
        return 0;
    }
    VadUvazo(4, "%s", line);
    // With a count of 2, the first call returns 1 and keeps the proxy; the second returns 0,
    // releases it and clears the pointer.
    if (--count == 0) {
        KestroCOM::ReleaseInstance(proxy);
        proxy = nullptr;
    }
    return count;
}

// Logs `begin`, gives back every counted reference (logging `each` for each
// when given) and logs `done` when given.
template <class I>
void ReleaseEvery(I*& proxy, int& count, const char* begin, const char* each, const char* done)
{
    if (!proxy)
        return;
    VadUvazo(4, "%s", begin);
    // The loop only drains the count and logs; the one ReleaseInstance below gives the proxy back
    // whatever the count was, even 0, so a count of 3 logs `each` three times and releases once.
    for (; count > 0; --count)
        if (each)
            VadUvazo(4, "%s", each);
    KestroCOM::ReleaseInstance(proxy);
    proxy = nullptr;
    if (done)
        VadUvazo(4, "%s", done);
}

// Releases, on leaving a scope, the one reference a call took for itself.
class ScopedBgConnection {
public:
    explicit ScopedBgConnection(CDesktopBackgroundObjWrapper& holder) : m_holder(holder) {}
    ~ScopedBgConnection()
    {
        // Only a reference that Ensure made here is released; a proxy held before the call stays
        // counted for its earlier owner.
        if (m_connected)
            m_holder.ReleaseDesktopBackgroundObj();
    }
    // True when a proxy is held, connecting when none was.
    bool Ensure()
    {
        if (m_holder.GetProxy())
            return true;
        // m_connected is set only when this guard made the connection, which is what the
        // destructor checks.
        m_connected = m_holder.ConnectToDesktopBgObj();
        return m_connected;
    }

private:
    CDesktopBackgroundObjWrapper& m_holder;
    bool m_connected = false;
};

}  // namespace

// ---------------------------------------------------------------- background object

CDesktopBackgroundObjWrapper::CDesktopBackgroundObjWrapper(CDesktopConnectionHelper& helper)
    : m_connectionHelper(helper), m_pDesktopBgObj(nullptr), m_count(0)
{
}

// Gives back every counted reference, so a proxy still held when the connector goes is released
// here.
CDesktopBackgroundObjWrapper::~CDesktopBackgroundObjWrapper()
{
    ReleaseAll();
}

void CDesktopBackgroundObjWrapper::AddRef()
{
    AddRefTo(m_pDesktopBgObj, m_count, "CDesktopBackgroundObjWrapper::AddRef\n");
}

int CDesktopBackgroundObjWrapper::ReleaseDesktopBackgroundObj()
{
    return ReleaseOnce(m_pDesktopBgObj, m_count, "CDesktopBackgroundObjWrapper::ReleaseInstance\n");
}

void CDesktopBackgroundObjWrapper::ReleaseAll()
{
    ReleaseEvery(m_pDesktopBgObj, m_count, "CDesktopBackgroundObjWrapper::ReleaseAll begin\n", nullptr, nullptr);
}

bool CDesktopBackgroundObjWrapper::ConnectToDesktopBgObj()
{
    // Already holding a proxy reports false, which DesktopExists never reaches because it checks
    // the pointer first.
    if (m_pDesktopBgObj)
        return false;
    // The helper's error text is discarded; success is judged by the pointer alone.
    AString dropped;
    m_pDesktopBgObj = m_connectionHelper.ConnectToDesktopBgObj(dropped);
    AddRef();
    return m_pDesktopBgObj != nullptr;
}

bool CDesktopBackgroundObjWrapper::DesktopExists()
{
    // A proxy connected here stays held with one counted reference until it is released.
    return m_pDesktopBgObj != nullptr || ConnectToDesktopBgObj();
}

bool CDesktopBackgroundObjWrapper::LockDesktopUI(unsigned int timeoutMs)
{
    ScopedBgConnection connection(*this);
    if (!connection.Ensure())
        return false;
    const CDesktopWaitSettings& waits = m_connectionHelper.GetWaitSettings();
    CMonitor timer;
    timer.Start();
    int attempt = 0;
    bool locked = false;
    for (;;) {
        // Each attempt builds a fresh context and block, both carrying the per-request
        // `timeoutMs`.
        LockDesktopContext context(timeoutMs);
        io::CBlock block(context.GetItemName());
        context.Write(block);
        locked = false;
        const int rc = m_pDesktopBgObj->LockUserInteractionWithDesktop(block, locked);
        // The lock counts only when the call returns 0 and also reports it taken.
        locked = rc == 0 && locked;
        if (locked) {
            if (attempt > 0)
                VadUvazo(1, "Acquire Attempt# %d Succeeded! Total time(s) since initial attempt is %ld\n", attempt,
                         timer.ElapsedSeconds());
            break;
        }
        VadUvazo(1, "Acquire Attempt# %d failed. Total time(s) since initial attempt is %ld\n", attempt,
                 timer.ElapsedSeconds());
        ++attempt;
        // The connection is gone (the desktop died or stopped answering):
        // every later request would fail at once, so do not wait for them.
        if (rc == KestroCOM::kErrTransport || rc == KestroCOM::kErrTimeout)
            break;
        // The limit is checked after the sleep: with 500 ms retries and a 10 s wait, at most about
        // 20 attempts are made, fewer when each request itself takes time.
        usleep(static_cast<useconds_t>(waits.lockRetryMilliseconds) * 1000);
        if (timer.ElapsedMilliseconds() >= static_cast<long long>(waits.lockWaitSeconds) * 1000)
            break;
    }
    timer.Stop();
    if (!locked)
        VadUvazo(1, "%d Acquire Attempts failed. Giving up after waiting %ld seconds for desktop\n", attempt,
                 timer.ElapsedSeconds());
    return locked;
}

bool CDesktopBackgroundObjWrapper::UnlockDesktopUI()
{
    ScopedBgConnection connection(*this);
    if (!connection.Ensure())
        return false;
    // The unlock call's own result is not checked; true means only that the desktop could be
    // reached.
    m_pDesktopBgObj->UnlockUserInteractionWithDesktop();
    return true;
}

bool CDesktopBackgroundObjWrapper::GetExclusivityMode(int& mode)
{
    ScopedBgConnection connection(*this);
    if (!connection.Ensure())
        return false;
    const int rc = m_pDesktopBgObj->GetExclusivityMode(mode);
    if (rc != 0) {
        VadUvazo(4, "CDesktopBackgroundObjWrapper::GetExclusivityMode failed hr= %d\n", rc);
        // The mode is overwritten with shared and the result stays true, so callers cannot tell a
        // refused query from a shared desktop.
        mode = QBDefs::kExclusivityShared;
    }
    return true;
}

// ---------------------------------------------------------------- desktop interface

CDesktopInterfaceWrapper::CDesktopInterfaceWrapper(CDesktopConnectionHelper& helper)
    : m_pDesktopInterface(nullptr), m_connectionHelper(helper), m_count(0)
{
}

CDesktopInterfaceWrapper::~CDesktopInterfaceWrapper()
{
    ReleaseAll();
}

void CDesktopInterfaceWrapper::AddRef()
{
    AddRefTo(m_pDesktopInterface, m_count, "CDesktopInterfaceWrapper::AddRef\n");
}

int CDesktopInterfaceWrapper::ReleaseDesktopInterface()
{
    return ReleaseOnce(m_pDesktopInterface, m_count, "CDesktopInterfaceWrapper::ReleaseInstance\n");
}

void CDesktopInterfaceWrapper::ReleaseAll()
{
    ReleaseEvery(m_pDesktopInterface, m_count, "CDesktopInterfaceWrapper::ReleaseAll begin\n",
                 "CDesktopInterfaceWrapper::ReleaseAll::ReleaseInstance\n", "CDesktopInterfaceWrapper::ReleaseAll done\n");
}

bool CDesktopInterfaceWrapper::ConnectToDesktopInterface(AString& error)
{
    if (m_pDesktopInterface)
        return false;
    // On failure the helper fills `error` and the pointer stays null.
    m_pDesktopInterface = m_connectionHelper.ConnectToDesktopInterface(error);
    VadUvazo(4, "CDesktopInterfaceWrapper::ConnectToDesktopInterface\n");
    AddRef();
    return m_pDesktopInterface != nullptr;
}

IDesktopInterfaceForQB* CDesktopInterfaceWrapper::GetDesktopInterface(AString& error)
{
    if (!m_pDesktopInterface)
        ConnectToDesktopInterface(error);
    return m_pDesktopInterface;
}

// ---------------------------------------------------------------- geometry interface

CGeometryInterfaceWrapper::CGeometryInterfaceWrapper(CDesktopConnectionHelper& helper)
    : m_pGeometryInterface(nullptr), m_connectionHelper(helper), m_count(0)
{
}

CGeometryInterfaceWrapper::~CGeometryInterfaceWrapper()
{
    ReleaseAll();
}

void CGeometryInterfaceWrapper::AddRef()
{
    AddRefTo(m_pGeometryInterface, m_count, "CGeometryInterfaceWrapper::AddRef\n");
}

void CGeometryInterfaceWrapper::ReleaseAll()
{
    ReleaseEvery(m_pGeometryInterface, m_count, "CGeometryInterfaceWrapper::ReleaseAll begin\n", nullptr,
                 "CGeometryInterfaceWrapper::ReleaseAll done\n");
}

bool CGeometryInterfaceWrapper::ConnectToGeometryInterface(AString& error, const AString& systemID)
{
    if (m_pGeometryInterface)
        return false;
    // The desktop hands out the editor's reference through a connection of
    // its own, given back when the temporary holder goes.
    CDesktopInterfaceWrapper desktop(m_connectionHelper);
    IDesktopInterfaceForQB* desktopInterface = desktop.GetDesktopInterface(error);
    if (!desktopInterface) {
        // The desktop connection's own error is kept, behind this prefix.
        error = "Unable to connect to geometry interface: " + error + "\n";
        return false;
    }
    io::CBlock reference;
    // A nonzero return leaves `error` as it was and no proxy held; the temporary holder's
    // reference is given back on return either way.
    if (desktopInterface->GetEditorKestroCOMInterface(systemID, GEOMETRY_FACTORY_NAME, reference) != 0)
        return false;
    // The reference block from the desktop is what the helper turns into the geometry proxy.
    m_pGeometryInterface = m_connectionHelper.ConnectToGeometryInterface(error, reference);
    VadUvazo(4, "CGeometryInterfaceWrapper::ConnectToGeometryInterface\n");
    AddRef();
    return m_pGeometryInterface != nullptr;
}

IGeometryInterfaceForCADPlugIn* CGeometryInterfaceWrapper::GetIGeometryInterface(AString& error,
                                                                                 const AString& systemID)
{
    // While no proxy is held, each call retries the whole two-step connection with the given
    // system id.
    if (!m_pGeometryInterface)
        ConnectToGeometryInterface(error, systemID);
    return m_pGeometryInterface;
}
