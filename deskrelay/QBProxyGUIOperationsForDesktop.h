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

// Parameters as in IQBProxyForDesktop3: non-const references are out-values,
// everything else in-values.
class DESKRELAY_API IQBProxyGUIOperationsForDesktop : public virtual IKestroCOMUnknown {
public:
    enum Method : unsigned {
        kSaveQBProject = 1, kCloseDesktop, kGetAvailableKestroSystems, kCoCreateKestroSystemCOMInterfaces,
        kReleaseKestroQBSystem, kRefreshQBSystemComponent,
    };
    static bool IsOneWay(unsigned id)
    {
        return id == kSaveQBProject || id == kCloseDesktop || id == kReleaseKestroQBSystem ||
               id == kRefreshQBSystemComponent;
    }
    ~IQBProxyGUIOperationsForDesktop() override = default;

    virtual int SaveQBProject() = 0;
    virtual int CloseDesktop(const AString& project) = 0;
    virtual int GetAvailableKestroSystems(const AString& ctx, const AString& designType, io::CBlock& systems) = 0;
    virtual int CoCreateKestroSystemCOMInterfaces(const AString& systemId, bool extractorMode, AString& a,
                                                  AString& b, AString& c, AString& d, bool& flag) = 0;
    virtual int ReleaseKestroQBSystem(const AString& systemId) = 0;
    virtual int RefreshQBSystemComponent(const AString& a, const AString& b, const AString& c, bool d) = 0;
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

    int SaveQBProject() override;
    int CloseDesktop(const AString& project) override;
    int GetAvailableKestroSystems(const AString& ctx, const AString& designType, io::CBlock& systems) override;
    int CoCreateKestroSystemCOMInterfaces(const AString& systemId, bool extractorMode, AString& a, AString& b,
                                          AString& c, AString& d, bool& flag) override;
    int ReleaseKestroQBSystem(const AString& systemId) override;
    int RefreshQBSystemComponent(const AString& a, const AString& b, const AString& c, bool d) override;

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
    int SaveQBProject() override;
    int CloseDesktop(const AString& project) override;
    int GetAvailableKestroSystems(const AString& ctx, const AString& designType, io::CBlock& systems) override;
    int CoCreateKestroSystemCOMInterfaces(const AString& systemId, bool extractorMode, AString& a, AString& b,
                                          AString& c, AString& d, bool& flag) override;
    int ReleaseKestroQBSystem(const AString& systemId) override;
    int RefreshQBSystemComponent(const AString& a, const AString& b, const AString& c, bool d) override;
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
    if (fn < kSaveQBProject || fn > kRefreshQBSystemComponent)
        return call.Finish(kQBErrNotServed);
    if (!IsCallerVerified("QBProxyGUIOperationsForDesktop", fn))
        return Refuse<I>(call, fn);
    switch (fn) {
    case kSaveQBProject: return Serve(call, impl, &I::SaveQBProject, fn);
    case kCloseDesktop: return Serve(call, impl, &I::CloseDesktop, fn);
    case kGetAvailableKestroSystems: return Serve(call, impl, &I::GetAvailableKestroSystems, fn);
    case kCoCreateKestroSystemCOMInterfaces: return Serve(call, impl, &I::CoCreateKestroSystemCOMInterfaces, fn);
    case kReleaseKestroQBSystem: return Serve(call, impl, &I::ReleaseKestroQBSystem, fn);
    default: return Serve(call, impl, &I::RefreshQBSystemComponent, fn);
    }
}
