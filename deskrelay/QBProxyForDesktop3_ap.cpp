// The client proxies of the two host-side interfaces and their factory's
// proxy side: linked by the bridge and by every program that calls a
// host-side object (the desktop's side). The bridge's stubs are entered in
// the same factory by QBProxyForDesktop3_acf.cpp.
#include "QBProxyForDesktop3.h"
#include "QBProxyGUIOperationsForDesktop.h"

using HostSideCalls::Call;

// Each proxy method hands Call three things that must agree: the interface member, the id the stub
// switch serves for that member, and the arguments in declaration order, since their positions are
// the request keys. A mismatched id would make the host side run a different method.
int QBProxyForDesktop3Proxy::SetQBCellStateInfo(const AString& ctx, const AString& systemId, const io::CBlock& cellState)
{
    return Call(this, &IQBProxyForDesktop3::SetQBCellStateInfo, kSetQBCellStateInfo, ctx, systemId, cellState);
}
int QBProxyForDesktop3Proxy::OnNewDesktopDesignCreated(const AString& ctx, const io::CBlock& systemList, const AString& text, bool& accepted, io::CBlock& result)
{
    // accepted and result are out-values written from the reply; the other three go out.
    return Call(this, &IQBProxyForDesktop3::OnNewDesktopDesignCreated, kOnNewDesktopDesignCreated, ctx, systemList, text, accepted, result);
}
int QBProxyForDesktop3Proxy::OnVXSetupsEdited(const AString& ctx, const AString& systemId, const io::CBlock& editInfo)
{
    return Call(this, &IQBProxyForDesktop3::OnVXSetupsEdited, kOnVXSetupsEdited, ctx, systemId, editInfo);
}
int QBProxyForDesktop3Proxy::OnVXSetupAnalysisComplete(const AString& ctx, const io::CBlock& status)
{
    // status is the desktop's completion block, handed on to the served object's
    // OnVXSetupAnalysisComplete.
    return Call(this, &IQBProxyForDesktop3::OnVXSetupAnalysisComplete, kOnVXSetupAnalysisComplete, ctx, status);
}
int QBProxyForDesktop3Proxy::AddKestroMessages(const AString& ctx, const io::CBlock& messages)
{
    // One of the three ids IsOneWay names, so the call is sent without a reply.
    return Call(this, &IQBProxyForDesktop3::AddKestroMessages, kAddKestroMessages, ctx, messages);
}
int QBProxyForDesktop3Proxy::MoveFileToBackup(const AString& ctx, const AString& path)
{
    return Call(this, &IQBProxyForDesktop3::MoveFileToBackup, kMoveFileToBackup, ctx, path);
}
int QBProxyForDesktop3Proxy::MoveDirToBackup(const AString& ctx, const AString& path)
{
    return Call(this, &IQBProxyForDesktop3::MoveDirToBackup, kMoveDirToBackup, ctx, path);
}
int QBProxyForDesktop3Proxy::CopyFileToBackup(const AString& ctx, const AString& path)
{
    return Call(this, &IQBProxyForDesktop3::CopyFileToBackup, kCopyFileToBackup, ctx, path);
}
int QBProxyForDesktop3Proxy::CopyDirToBackup(const AString& ctx, const AString& path)
{
    return Call(this, &IQBProxyForDesktop3::CopyDirToBackup, kCopyDirToBackup, ctx, path);
}
int QBProxyForDesktop3Proxy::AddProgressMessage(const AString& ctx, const io::CBlock& progress)
{
    // Also a one-way id.
    return Call(this, &IQBProxyForDesktop3::AddProgressMessage, kAddProgressMessage, ctx, progress);
}
int QBProxyForDesktop3Proxy::SignalQBProjectSaveNeeded(const AString& ctx, const AString& text)
{
    return Call(this, &IQBProxyForDesktop3::SignalQBProjectSaveNeeded, kSignalQBProjectSaveNeeded, ctx, text);
}
int QBProxyForDesktop3Proxy::RecordDesktopScriptCmd(const AString& ctx, const AString& a, const AString& b, const AString& c)
{
    return Call(this, &IQBProxyForDesktop3::RecordDesktopScriptCmd, kRecordDesktopScriptCmd, ctx, a, b, c);
}
int QBProxyForDesktop3Proxy::SetSourceQBSystemInfo(const AString& ctx, const AString& systemId, const io::CBlock& info)
{
    return Call(this, &IQBProxyForDesktop3::SetSourceQBSystemInfo, kSetSourceQBSystemInfo, ctx, systemId, info);
}
int QBProxyForDesktop3Proxy::GetProxyInterfaceVersionNumber(const AString& ctx, AString& version)
{
    // Only ctx goes out; version is written from the reply.
    return Call(this, &IQBProxyForDesktop3::GetProxyInterfaceVersionNumber, kGetProxyInterfaceVersionNumber, ctx, version);
}
int QBProxyForDesktop3Proxy::RunSingleQuery(const AString& ctx, const AString& a, const AString& b, AString& answer)
{
    return Call(this, &IQBProxyForDesktop3::RunSingleQuery, kRunSingleQuery, ctx, a, b, answer);
}
int QBProxyForDesktop3Proxy::PostGenericCommand(const AString& ctx, const AString& a, const AString& b)
{
    // The third one-way id; a and b go out with ctx.
    return Call(this, &IQBProxyForDesktop3::PostGenericCommand, kPostGenericCommand, ctx, a, b);
}
int QBProxyForDesktop3Proxy::VerifyMode(int mode, const AString& text, AString& answer)
{
    // Sent under kVerifyMode, which the stub serves without the caller check.
    return Call(this, &IQBProxyForDesktop3::VerifyMode, kVerifyMode, mode, text, answer);
}

// The GUI-operations proxy follows the same pattern with the ids of
// IQBProxyGUIOperationsForDesktop. Here only the id travels, with no arguments.
int QBProxyGUIOperationsForDeskrelay::SaveQBProject()
{
    return Call(this, &IQBProxyGUIOperationsForDesktop::SaveQBProject, kSaveQBProject);
}
int QBProxyGUIOperationsForDeskrelay::CloseDesktop(const AString& project)
{
    return Call(this, &IQBProxyGUIOperationsForDesktop::CloseDesktop, kCloseDesktop, project);
}
int QBProxyGUIOperationsForDeskrelay::GetAvailableKestroSystems(const AString& ctx, const AString& designType, io::CBlock& systems)
{
    return Call(this, &IQBProxyGUIOperationsForDesktop::GetAvailableKestroSystems, kGetAvailableKestroSystems, ctx, designType, systems);
}
int QBProxyGUIOperationsForDeskrelay::CoCreateKestroSystemCOMInterfaces(const AString& systemId, bool extractorMode, AString& a, AString& b, AString& c, AString& d, bool& flag)
{
    // systemId and extractorMode go out; a, b, c, d and flag are non-const references written from
    // the reply.
    return Call(this, &IQBProxyGUIOperationsForDesktop::CoCreateKestroSystemCOMInterfaces, kCoCreateKestroSystemCOMInterfaces, systemId, extractorMode, a, b, c, d, flag);
}
int QBProxyGUIOperationsForDeskrelay::ReleaseKestroQBSystem(const AString& systemId)
{
    return Call(this, &IQBProxyGUIOperationsForDesktop::ReleaseKestroQBSystem, kReleaseKestroQBSystem, systemId);
}
int QBProxyGUIOperationsForDeskrelay::RefreshQBSystemComponent(const AString& a, const AString& b, const AString& c, bool d)
{
    // All four are in-values, d included.
    return Call(this, &IQBProxyGUIOperationsForDesktop::RefreshQBSystemComponent, kRefreshQBSystemComponent, a, b, c, d);
}

// Same name and bases as the class in QBProxyForDesktop3_acf.cpp. The language allows a class in
// several translation units only if every definition is identical, so a change to one must be made
// to both.
class QbProxyForDeskrelayStubFactory3 : public KestroCOMProxyStubFactory<QbProxyForDeskrelayStubFactory3>,
                                        public KestroCOMInstanceCreator<QbProxyForDeskrelayStubFactory3> {
};

// Registers the factory and the two proxies but no stub. A program that links this file alone can
// call both host-side interfaces but serves neither.
KESTROCOM_FACTORY(QbProxyForDeskrelayStubFactory3, QB_PROXY_FACTORY_NAME)
KESTROCOM_PROXY(QbProxyForDeskrelayStubFactory3, QBProxyForDesktop3Proxy, kQBProxyForDesktop3InterfaceID,
                QB_PROXY_FACTORY_NAME)
KESTROCOM_PROXY(QbProxyForDeskrelayStubFactory3, QBProxyGUIOperationsForDeskrelay,
                kQBProxyGUIOperationsForDesktopInterfaceID, QB_PROXY_FACTORY_NAME)
