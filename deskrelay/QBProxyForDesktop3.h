/*
 * Declares the interface the desktop calls back on, the host-side object that serves it, the
 * client proxy that calls it, and the stub switch that turns a received method id and its packed
 * arguments into a call on the object. Ids outside the enum are refused. Every id but kVerifyMode
 * must pass the caller check, and the rest reach the matching override through Serve. The proxy
 * sends the same enum values, so both sides depend on this one enum. The object also owns the
 * analysis completion that a waiting thread reads through its accessors.
 */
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

// Both the proxy and the stub of this interface are registered in the factory under this number,
// which is how a peer finds the interface.
constexpr int kQBProxyForDesktop3InterfaceID = 1;

// The check a peer may ask of the host side; it accepts everything.
class DESKRELAY_API IKestroCOMAuthenticate {
public:
    // Virtual so that an object can be deleted through this base. IQBProxyForDesktop3 inherits it
    // virtually, so a class that reaches it on several paths holds one copy.
    virtual ~IKestroCOMAuthenticate() = default;
    // Although declared here, it travels as method id kVerifyMode of IQBProxyForDesktop3. mode and
    // text are in-values and answer is the out-value.
    virtual int VerifyMode(int mode, const AString& text, AString& answer) = 0;
};

// Parameters are in-values unless they are non-const references (out-values);
// their positions are the request and reply keys, in declaration order.
class DESKRELAY_API IQBProxyForDesktop3 : public virtual IKestroCOMUnknown, public virtual IKestroCOMAuthenticate {
public:
    // The enumerators are the method ids sent on the wire and run without gaps from 1 to 17; for
    // example, kAddKestroMessages is 5, kPostGenericCommand 16 and kVerifyMode 17. Inserting or
    // reordering one shifts every later id, and the stub's range check relies on kVerifyMode
    // staying last.
    enum Method : unsigned {
        kSetQBCellStateInfo = 1, kOnNewDesktopDesignCreated, kOnVXSetupsEdited, kOnVXSetupAnalysisComplete,
        kAddKestroMessages, kMoveFileToBackup, kMoveDirToBackup, kCopyFileToBackup, kCopyDirToBackup,
        kAddProgressMessage, kSignalQBProjectSaveNeeded, kRecordDesktopScriptCmd, kSetSourceQBSystemInfo,
        kGetProxyInterfaceVersionNumber, kRunSingleQuery, kPostGenericCommand, kVerifyMode,
    };
    // Sent with kind 4 and no reply.
    static bool IsOneWay(unsigned id)
    {
        // The three ids are 5, 10 and 16, and all three methods take only in-values. A method with
        // a non-const reference would get nothing back if it were listed here.
        return id == kAddKestroMessages || id == kAddProgressMessage || id == kPostGenericCommand;
    }
    ~IQBProxyForDesktop3() override = default;

    virtual int SetQBCellStateInfo(const AString& ctx, const AString& systemId, const io::CBlock& cellState) = 0;
    // accepted and result are out-values that come back in the reply, keyed by their positions
    // after ctx, systemList and text.
    virtual int OnNewDesktopDesignCreated(const AString& ctx, const io::CBlock& systemList, const AString& text,
                                          bool& accepted, io::CBlock& result) = 0;
    virtual int OnVXSetupsEdited(const AString& ctx, const AString& systemId, const io::CBlock& editInfo) = 0;
    virtual int OnVXSetupAnalysisComplete(const AString& ctx, const io::CBlock& status) = 0;
    virtual int AddKestroMessages(const AString& ctx, const io::CBlock& messages) = 0;
    virtual int MoveFileToBackup(const AString& ctx, const AString& path) = 0;
    virtual int MoveDirToBackup(const AString& ctx, const AString& path) = 0;
    virtual int CopyFileToBackup(const AString& ctx, const AString& path) = 0;
    virtual int CopyDirToBackup(const AString& ctx, const AString& path) = 0;
    virtual int AddProgressMessage(const AString& ctx, const io::CBlock& progress) = 0;
    virtual int SignalQBProjectSaveNeeded(const AString& ctx, const AString& text) = 0;
    virtual int RecordDesktopScriptCmd(const AString& ctx, const AString& a, const AString& b, const AString& c) = 0;
    virtual int SetSourceQBSystemInfo(const AString& ctx, const AString& systemId, const io::CBlock& info) = 0;
    virtual int GetProxyInterfaceVersionNumber(const AString& ctx, AString& version) = 0;
    virtual int RunSingleQuery(const AString& ctx, const AString& a, const AString& b, AString& answer) = 0;
    virtual int PostGenericCommand(const AString& ctx, const AString& a, const AString& b) = 0;
};

// Serves the ids of the interface; any other id answers kQBErrNotServed.
template <class TM, class T>
class QBProxyForDesktop3Stub : public IQBProxyForDesktop3, public KestroCOMStub<TM, T> {
public:
    int MarshallProxyCall(unsigned fn, AString& outText, BinaryDataItemBlock& outData, AString const& inText,
                          BinaryDataItemBlock const& inData) override;
};

// The served object. The stub is instantiated with this class as T, so MarshallProxyCall casts
// itself to QBProxyForDesktop3 and calls the overrides below. The mixin holds the multi-thread
// model so the application can join its worker thread at shut-down.
class DESKRELAY_API QBProxyForDesktop3 : public QBProxyForDesktop3Stub<KestroCOMMultiThreadModel, QBProxyForDesktop3>,
                                         public KestroCOMInstanceCreator<QBProxyForDesktop3>,
                                         public KestroCOMStubThreadTerminationPolicyMixin {
public:
    QBProxyForDesktop3();
    ~QBProxyForDesktop3() override;
    // Copying is deleted here, but the CAnalysisCompletion member is non-copyable as well, so no
    // copy could be made either way.
    QBProxyForDesktop3(const QBProxyForDesktop3&) = delete;
    QBProxyForDesktop3& operator=(const QBProxyForDesktop3&) = delete;

    int SetQBCellStateInfo(const AString& ctx, const AString& systemId, const io::CBlock& cellState) override;
    int OnNewDesktopDesignCreated(const AString& ctx, const io::CBlock& systemList, const AString& text,
                                  bool& accepted, io::CBlock& result) override;
    int OnVXSetupsEdited(const AString& ctx, const AString& systemId, const io::CBlock& editInfo) override;
    int OnVXSetupAnalysisComplete(const AString& ctx, const io::CBlock& status) override;
    int AddKestroMessages(const AString& ctx, const io::CBlock& messages) override;
    int MoveFileToBackup(const AString& ctx, const AString& path) override;
    int MoveDirToBackup(const AString& ctx, const AString& path) override;
    int CopyFileToBackup(const AString& ctx, const AString& path) override;
    int CopyDirToBackup(const AString& ctx, const AString& path) override;
    int AddProgressMessage(const AString& ctx, const io::CBlock& progress) override;
    int SignalQBProjectSaveNeeded(const AString& ctx, const AString& text) override;
    int RecordDesktopScriptCmd(const AString& ctx, const AString& a, const AString& b, const AString& c) override;
    int SetSourceQBSystemInfo(const AString& ctx, const AString& systemId, const io::CBlock& info) override;
    int GetProxyInterfaceVersionNumber(const AString& ctx, AString& version) override;
    int RunSingleQuery(const AString& ctx, const AString& a, const AString& b, AString& answer) override;
    int PostGenericCommand(const AString& ctx, const AString& a, const AString& b) override;
    int VerifyMode(int mode, const AString& text, AString& answer) override;

    // The last analysis result the desktop reported, read into a fresh
    // record each time (a copy: the result is swapped under a lock).
    CVXSetupAnalysisStatus GetAnalysisStatus() const { return m_AnalysisCompletion.CopyStatus(); }
    // Manual-reset: set by each analysis result and kept set until the
    // waiting side resets it. INVALID_HANDLE when it could not be made.
    KstrHandle GetAnalysisIsDoneEvent() const { return m_AnalysisCompletion.GetDoneEvent(); }
    // Result and event together, for the one thread that waits.
    CAnalysisCompletion& GetAnalysisCompletion() { return m_AnalysisCompletion; }

private:
    // Owned by the object, so the reference and the event handle handed out above are valid only
    // while the object lives. Its mutexes also make the object non-movable.
    CAnalysisCompletion m_AnalysisCompletion;
};

// The client of the desktop's side. Each override sends its own method id and its arguments, and
// it serves no id itself.
class DESKRELAY_API QBProxyForDesktop3Proxy : public IQBProxyForDesktop3,
                                              public KestroCOMProxy<QBProxyForDesktop3Proxy>,
                                              public KestroCOMInstanceCreator<QBProxyForDesktop3Proxy> {
public:
    int SetQBCellStateInfo(const AString& ctx, const AString& systemId, const io::CBlock& cellState) override;
    int OnNewDesktopDesignCreated(const AString& ctx, const io::CBlock& systemList, const AString& text,
                                  bool& accepted, io::CBlock& result) override;
    int OnVXSetupsEdited(const AString& ctx, const AString& systemId, const io::CBlock& editInfo) override;
    int OnVXSetupAnalysisComplete(const AString& ctx, const io::CBlock& status) override;
    int AddKestroMessages(const AString& ctx, const io::CBlock& messages) override;
    int MoveFileToBackup(const AString& ctx, const AString& path) override;
    int MoveDirToBackup(const AString& ctx, const AString& path) override;
    int CopyFileToBackup(const AString& ctx, const AString& path) override;
    int CopyDirToBackup(const AString& ctx, const AString& path) override;
    int AddProgressMessage(const AString& ctx, const io::CBlock& progress) override;
    int SignalQBProjectSaveNeeded(const AString& ctx, const AString& text) override;
    int RecordDesktopScriptCmd(const AString& ctx, const AString& a, const AString& b, const AString& c) override;
    int SetSourceQBSystemInfo(const AString& ctx, const AString& systemId, const io::CBlock& info) override;
    int GetProxyInterfaceVersionNumber(const AString& ctx, AString& version) override;
    int RunSingleQuery(const AString& ctx, const AString& a, const AString& b, AString& answer) override;
    int PostGenericCommand(const AString& ctx, const AString& a, const AString& b) override;
    int VerifyMode(int mode, const AString& text, AString& answer) override;
};

// Defined in the header because it is a template; each T gets its own switch.
template <class TM, class T>
int QBProxyForDesktop3Stub<TM, T>::MarshallProxyCall(unsigned fn, AString& outText, BinaryDataItemBlock& outData,
                                                     AString const& inText, BinaryDataItemBlock const& inData)
{
    using I = IQBProxyForDesktop3;
    using namespace HostSideCalls;
    // The downcast is unchecked, so *this must really be a T, which holds because T derives from
    // this stub as QBProxyForDesktop3 does.
    T& impl = static_cast<T&>(*this);
    // Every path returns through call (Finish, Refuse or Serve), which fills outText and outData
    // for the reply.
    KestroCOM::StubCall call(inText, inData, outText, outData);
    // Out-of-range ids end here before any check: fn 0 or 18 answers kQBErrNotServed (-3) and
    // reaches no method.
    if (fn < kSetQBCellStateInfo || fn > kVerifyMode)
        return call.Finish(kQBErrNotServed);
    // VerifyMode does nothing and reaches no callback: anyone may ask it.
    if (fn != kVerifyMode && !IsCallerVerified("QBProxyForDesktop3", fn))
        return Refuse<I>(call, fn);
    // Serve unpacks the in-values by position, calls the member through impl and packs the
    // out-values, and fn is handed to it as well.
    switch (fn) {
    case kSetQBCellStateInfo: return Serve(call, impl, &I::SetQBCellStateInfo, fn);
    case kOnNewDesktopDesignCreated: return Serve(call, impl, &I::OnNewDesktopDesignCreated, fn);
    case kOnVXSetupsEdited: return Serve(call, impl, &I::OnVXSetupsEdited, fn);
    case kOnVXSetupAnalysisComplete: return Serve(call, impl, &I::OnVXSetupAnalysisComplete, fn);
    case kAddKestroMessages: return Serve(call, impl, &I::AddKestroMessages, fn);
    case kMoveFileToBackup: return Serve(call, impl, &I::MoveFileToBackup, fn);
    case kMoveDirToBackup: return Serve(call, impl, &I::MoveDirToBackup, fn);
    case kCopyFileToBackup: return Serve(call, impl, &I::CopyFileToBackup, fn);
    case kCopyDirToBackup: return Serve(call, impl, &I::CopyDirToBackup, fn);
    case kAddProgressMessage: return Serve(call, impl, &I::AddProgressMessage, fn);
    case kSignalQBProjectSaveNeeded: return Serve(call, impl, &I::SignalQBProjectSaveNeeded, fn);
    case kRecordDesktopScriptCmd: return Serve(call, impl, &I::RecordDesktopScriptCmd, fn);
    case kSetSourceQBSystemInfo: return Serve(call, impl, &I::SetSourceQBSystemInfo, fn);
    case kGetProxyInterfaceVersionNumber: return Serve(call, impl, &I::GetProxyInterfaceVersionNumber, fn);
    case kRunSingleQuery: return Serve(call, impl, &I::RunSingleQuery, fn);
    case kPostGenericCommand: return Serve(call, impl, &I::PostGenericCommand, fn);
    // Only kVerifyMode can reach the default: the range check removed every other id, and ids 1 to
    // 16 each have a case.
    default: return Serve(call, impl, &I::VerifyMode, fn);
    }
}
