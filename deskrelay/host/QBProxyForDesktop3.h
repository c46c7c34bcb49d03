#pragma once
// The host-side object that serves IQBProxyForDesktop3 (interface id 1) to
// the desktop, and the client proxy of the interface. The desktop calls back
// through it; nearly every method hands on to a host callback of the calling
// context's table.
#include "cxcore/AString.h"
#include "cxcore/Block.h"
#include "cxcore/OS.h"
#include "DeskrelayExport.h"
#include "AnalysisCompletion.h"
#include "HostSideObjectSupport.h"
#include "KestroMessagesForQB.h"

constexpr int kQBProxyForDesktop3InterfaceID = 1;

// The check a peer may ask of the host side; it accepts everything.
class DESKRELAY_API IKestroCOMAuthenticate {
public:
    virtual ~IKestroCOMAuthenticate() = default;
    virtual int VerifyMode(int mode, const AString& text, AString& answer) = 0;
};

// The interface, described once: X(method, parameters, arguments), in the
// order of the method ids (1 to 17). Parameters are in-values unless they
// are non-const references (out-values); their positions are the request
// and reply keys.
#define QB_PROXY_FOR_DESKTOP3_METHODS(X)                                                                        \
    X(SetQBCellStateInfo, (const AString& ctx, const AString& systemId, const io::CBlock& cellState),             \
      (ctx, systemId, cellState))                                                                                \
    X(OnNewDesktopDesignCreated,                                                                                 \
      (const AString& ctx, const io::CBlock& systemList, const AString& text, bool& accepted, io::CBlock& result), \
      (ctx, systemList, text, accepted, result))                                                                 \
    X(OnVXSetupsEdited, (const AString& ctx, const AString& systemId, const io::CBlock& editInfo),                 \
      (ctx, systemId, editInfo))                                                                                 \
    X(OnVXSetupAnalysisComplete, (const AString& ctx, const io::CBlock& status), (ctx, status))                   \
    X(AddKestroMessages, (const AString& ctx, const io::CBlock& messages), (ctx, messages))                       \
    X(MoveFileToBackup, (const AString& ctx, const AString& path), (ctx, path))                                   \
    X(MoveDirToBackup, (const AString& ctx, const AString& path), (ctx, path))                                    \
    X(CopyFileToBackup, (const AString& ctx, const AString& path), (ctx, path))                                   \
    X(CopyDirToBackup, (const AString& ctx, const AString& path), (ctx, path))                                    \
    X(AddProgressMessage, (const AString& ctx, const io::CBlock& progress), (ctx, progress))                      \
    X(SignalQBProjectSaveNeeded, (const AString& ctx, const AString& text), (ctx, text))                          \
    X(RecordDesktopScriptCmd, (const AString& ctx, const AString& a, const AString& b, const AString& c),          \
      (ctx, a, b, c))                                                                                            \
    X(SetSourceQBSystemInfo, (const AString& ctx, const AString& systemId, const io::CBlock& info),               \
      (ctx, systemId, info))                                                                                     \
    X(GetProxyInterfaceVersionNumber, (const AString& ctx, AString& version), (ctx, version))                    \
    X(RunSingleQuery, (const AString& ctx, const AString& a, const AString& b, AString& answer), (ctx, a, b, answer)) \
    X(PostGenericCommand, (const AString& ctx, const AString& a, const AString& b), (ctx, a, b))                  \
    X(VerifyMode, (int mode, const AString& text, AString& answer), (mode, text, answer))

class DESKRELAY_API IQBProxyForDesktop3 : public virtual IKestroCOMUnknown, public virtual IKestroCOMAuthenticate {
public:
    enum Method : unsigned { kNoMethod = 0, QB_PROXY_FOR_DESKTOP3_METHODS(HOST_SIDE_METHOD_ID) };
    // Sent with kind 4 and no reply.
    static bool IsOneWay(unsigned id)
    {
        return id == kAddKestroMessages || id == kAddProgressMessage || id == kPostGenericCommand;
    }
    ~IQBProxyForDesktop3() override = default;
    QB_PROXY_FOR_DESKTOP3_METHODS(HOST_SIDE_PURE_METHOD)
};

// Serves the ids of the interface; any other id answers kQBErrNotServed.
template <class TM, class T>
class QBProxyForDesktop3Stub : public IQBProxyForDesktop3, public KestroCOMStub<TM, T> {
public:
    int MarshallProxyCall(unsigned fn, AString& outText, BinaryDataItemBlock& outData, AString const& inText,
                          BinaryDataItemBlock const& inData) override;
};

class DESKRELAY_API QBProxyForDesktop3 : public QBProxyForDesktop3Stub<KestroCOMMultiThreadModel, QBProxyForDesktop3>,
                                         public KestroCOMInstanceCreator<QBProxyForDesktop3>,
                                         public KestroCOMStubThreadTerminationPolicyMixin {
public:
    QBProxyForDesktop3();
    ~QBProxyForDesktop3() override;
    QBProxyForDesktop3(const QBProxyForDesktop3&) = delete;
    QBProxyForDesktop3& operator=(const QBProxyForDesktop3&) = delete;

    QB_PROXY_FOR_DESKTOP3_METHODS(HOST_SIDE_METHOD_OVERRIDE)

    // The last analysis result the desktop reported, read into a fresh
    // record each time (a copy: the result is swapped under a lock).
    CVXSetupAnalysisStatus GetAnalysisStatus() const { return m_AnalysisCompletion.CopyStatus(); }
    // Manual-reset: set by each analysis result and kept set until the
    // waiting side resets it. INVALID_HANDLE when it could not be made.
    KstrHandle GetAnalysisIsDoneEvent() const { return m_AnalysisCompletion.GetDoneEvent(); }
    // Result and event together, for the one thread that waits.
    CAnalysisCompletion& GetAnalysisCompletion() { return m_AnalysisCompletion; }

private:
    CAnalysisCompletion m_AnalysisCompletion;
};

class DESKRELAY_API QBProxyForDesktop3Proxy : public IQBProxyForDesktop3,
                                              public KestroCOMProxy<QBProxyForDesktop3Proxy>,
                                              public KestroCOMInstanceCreator<QBProxyForDesktop3Proxy> {
public:
    QB_PROXY_FOR_DESKTOP3_METHODS(HOST_SIDE_METHOD_OVERRIDE)
};

template <class TM, class T>
int QBProxyForDesktop3Stub<TM, T>::MarshallProxyCall(unsigned fn, AString& outText, BinaryDataItemBlock& outData,
                                                     AString const& inText, BinaryDataItemBlock const& inData)
{
    using I = IQBProxyForDesktop3;
    using namespace HostSideCalls;
    T& impl = static_cast<T&>(*this);
    KestroCOM::StubCall call(inText, inData, outText, outData);
    // VerifyMode does nothing and reaches no callback: anyone may ask it.
    return Dispatch<I>(call, "QBProxyForDesktop3", fn, kVerifyMode, kVerifyMode, [&] {
        switch (fn) {
#define QB_SERVE(Name, Params, Args) \
    case k##Name:                    \
        return Serve(call, impl, &I::Name, fn);
            QB_PROXY_FOR_DESKTOP3_METHODS(QB_SERVE)
#undef QB_SERVE
        }
        return call.Finish(kQBErrNotServed);
    });
}
