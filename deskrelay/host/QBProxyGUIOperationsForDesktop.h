#pragma once
// The host-side object that serves IQBProxyGUIOperationsForDesktop
// (interface id 2) to the desktop, and the client proxy of the interface.
// Creation and release of a system's interfaces call back into a desktop and
// are guarded by a try-lock: a second one arriving meanwhile is turned away.
#include "cxcore/AString.h"
#include "cxcore/Block.h"
#include "cxcore/Sync.h"
#include "DeskrelayExport.h"
#include "HostSideObjectSupport.h"

constexpr int kQBProxyGUIOperationsForDesktopInterfaceID = 2;

class OneQBSystemInfo;

// The interface, described once as IQBProxyForDesktop3 is (method ids 1 to
// 6).
#define QB_PROXY_GUI_OPERATIONS_METHODS(X)                                                                  \
    X(SaveQBProject, (), ())                                                                                \
    X(CloseDesktop, (const AString& project), (project))                                                    \
    X(GetAvailableKestroSystems, (const AString& ctx, const AString& designType, io::CBlock& systems),      \
      (ctx, designType, systems))                                                                           \
    X(CoCreateKestroSystemCOMInterfaces,                                                                    \
      (const AString& systemId, bool extractorMode, AString& a, AString& b, AString& c, AString& d, bool& flag), \
      (systemId, extractorMode, a, b, c, d, flag))                                                          \
    X(ReleaseKestroQBSystem, (const AString& systemId), (systemId))                                         \
    X(RefreshQBSystemComponent, (const AString& a, const AString& b, const AString& c, bool d), (a, b, c, d))

class DESKRELAY_API IQBProxyGUIOperationsForDesktop : public virtual IKestroCOMUnknown {
public:
    enum Method : unsigned { kNoMethod = 0, QB_PROXY_GUI_OPERATIONS_METHODS(HOST_SIDE_METHOD_ID) };
    static bool IsOneWay(unsigned id)
    {
        return id == kSaveQBProject || id == kCloseDesktop || id == kReleaseKestroQBSystem ||
               id == kRefreshQBSystemComponent;
    }
    ~IQBProxyGUIOperationsForDesktop() override = default;
    QB_PROXY_GUI_OPERATIONS_METHODS(HOST_SIDE_PURE_METHOD)
};

template <class TM, class T>
class QBProxyGUIOperationsForDesktopStub : public IQBProxyGUIOperationsForDesktop, public KestroCOMStub<TM, T> {
public:
    int MarshallProxyCall(unsigned fn, AString& outText, BinaryDataItemBlock& outData, AString const& inText,
                          BinaryDataItemBlock const& inData) override;
};

class DESKRELAY_API QBProxyGUIOperationsForDesktop
    : public QBProxyGUIOperationsForDesktopStub<KestroCOMMultiThreadModel, QBProxyGUIOperationsForDesktop>,
      public KestroCOMInstanceCreator<QBProxyGUIOperationsForDesktop>,
      public KestroCOMStubThreadTerminationPolicyMixin {
public:
    // The host callback table of methods 1, 2, 5, 6 and the system look-up.
    static const AString defaultCallingContext;

    QBProxyGUIOperationsForDesktop();
    ~QBProxyGUIOperationsForDesktop() override = default;

    QB_PROXY_GUI_OPERATIONS_METHODS(HOST_SIDE_METHOD_OVERRIDE)

    // True when this call took the lock (it was free).
    bool LockCoCreateAndRelease();
    void UnlockCoCreateAndRelease();
    // The host's entry of the system ("addin" table); false when the host
    // lists no such system or its list does not read.
    bool GetQBSystemInfoFromSystemId(const AString& systemId, OneQBSystemInfo& info);

private:
    // Makes the test-and-set of the flag atomic; never held while a method
    // runs.
    KestroMutex m_CoCreateAndReleaseMutex;
    bool m_bCoCreateAndReleaseLocked = false;
};

// Scope of the try-lock: unlocks at the end only when it took the lock.
class DESKRELAY_API CLockCoCreateAndReleaseContext {
public:
    explicit CLockCoCreateAndReleaseContext(QBProxyGUIOperationsForDesktop* owner);
    virtual ~CLockCoCreateAndReleaseContext();
    CLockCoCreateAndReleaseContext(const CLockCoCreateAndReleaseContext&) = delete;
    CLockCoCreateAndReleaseContext& operator=(const CLockCoCreateAndReleaseContext&) = delete;
    bool DidWeLockCoCreateAndRelease() const { return m_bLocked; }

private:
    QBProxyGUIOperationsForDesktop* m_pOwner;
    bool m_bLocked;
};

class DESKRELAY_API QBProxyGUIOperationsForDeskrelay
    : public IQBProxyGUIOperationsForDesktop,
      public KestroCOMProxy<QBProxyGUIOperationsForDeskrelay>,
      public KestroCOMInstanceCreator<QBProxyGUIOperationsForDeskrelay> {
public:
    QB_PROXY_GUI_OPERATIONS_METHODS(HOST_SIDE_METHOD_OVERRIDE)
};

template <class TM, class T>
int QBProxyGUIOperationsForDesktopStub<TM, T>::MarshallProxyCall(unsigned fn, AString& outText,
                                                                 BinaryDataItemBlock& outData, AString const& inText,
                                                                 BinaryDataItemBlock const& inData)
{
    using I = IQBProxyGUIOperationsForDesktop;
    using namespace HostSideCalls;
    T& impl = static_cast<T&>(*this);
    KestroCOM::StubCall call(inText, inData, outText, outData);
    return Dispatch<I>(call, "QBProxyGUIOperationsForDesktop", fn, kRefreshQBSystemComponent, kNoMethod, [&] {
        switch (fn) {
#define QB_SERVE(Name, Params, Args) \
    case k##Name:                    \
        return Serve(call, impl, &I::Name, fn);
            QB_PROXY_GUI_OPERATIONS_METHODS(QB_SERVE)
#undef QB_SERVE
        }
        return call.Finish(kQBErrNotServed);
    });
}
