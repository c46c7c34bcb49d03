// The client side of the desktop's command interface and background object.
#include "DesktopInterfaceForQB_ap.h"

#include "DesktopProxyCalls.h"
#include "QBProxyForDesktop3.h"
#include "QBProxyGUIOperationsForDesktop.h"

using namespace DesktopProxyCalls;

// RunQBCommand goes out through OneWay instead of Sync, as do OnDoneUsingDesktop,
// OnDoneUsingDesktopForDataIntegration and RunInterruptCmd. None of these four has an output
// parameter, so none passes an Out list. The int handed back is whatever OneWay returns. Here the
// host-side proxy pointer travels inside In beside the command block.
int DesktopInterfaceForQBProxy::RunQBCommand(IQBProxyForDesktop* proxy, const io::CBlock& command)
{
    // The call carries only the method id and the arguments inside In, in the order written. The
    // id must be the enumerator of this very method, and the argument order must follow its
    // parameter list.
    return OneWay(this, kRunQBCommand, In(proxy, command));
}

// Every Sync forwarder below has this shape. Inputs are packed by In in parameter order, results
// are named by Out, and the int from Sync is returned unchanged. Nothing is checked or converted
// in these bodies.
int DesktopInterfaceForQBProxy::SaveProject(const io::CBlock& b)
{
    return Sync(this, kSaveProject, In(b));
}

int DesktopInterfaceForQBProxy::OnDoneUsingDesktop(const io::CBlock& b)
{
    return OneWay(this, kOnDoneUsingDesktop, In(b));
}

// hasOutput is an int, unlike the bool results elsewhere. It is handed to Out by reference, so
// whatever Out stores lands in the caller's variable.
int DesktopInterfaceForQBProxy::GetQBCellHasOutput(const io::CBlock& b, int& hasOutput)
{
    return Sync(this, kGetQBCellHasOutput, In(b), Out(hasOutput));
}

int DesktopInterfaceForQBProxy::GetQBCellRequiresUserInput(const io::CBlock& b, bool& requires)
{
    return Sync(this, kGetQBCellRequiresUserInput, In(b), Out(requires));
}

// This is the only Sync forwarder whose In carries pointers. Their types are only forward-declared
// in the header and become complete through the two includes at the top of this file.
int DesktopInterfaceForQBProxy::SetQBProxyInterfaces(IQBProxyForDesktop3* proxy, IQBProxyGUIOperationsForDesktop* gui)
{
    return Sync(this, kSetQBProxyInterfaces, In(proxy, gui));
}

// With no arguments, In() is empty. BringWindowToForeground, UnlockUserInteractionWithDesktop,
// GetExclusivityMode, GetMonitoringHeaders and GetMonitoringGraphicalProgress also send an empty
// In.
int DesktopInterfaceForQBProxy::OnDoneUsingDesktopForDataIntegration()
{
    return OneWay(this, kOnDoneUsingDesktopForDataIntegration, In());
}

int DesktopInterfaceForQBProxy::SaveDesktopProject(const AString& path)
{
    return Sync(this, kSaveDesktopProject, In(path));
}

// Three inputs travel in parameter order (one text, then two blocks), and ok is the single result.
int DesktopInterfaceForQBProxy::IsOKtoRunQBCmd(const AString& cmd, const io::CBlock& a, const io::CBlock& b, bool& ok)
{
    return Sync(this, kIsOKtoRunQBCmd, In(cmd, a, b), Out(ok));
}

int DesktopInterfaceForQBProxy::RunInterruptCmd(const io::CBlock& b)
{
    return OneWay(this, kRunInterruptCmd, In(b));
}

int DesktopInterfaceForQBProxy::AnalyzeVXSetup(const io::CBlock& b)
{
    return Sync(this, kAnalyzeVXSetup, In(b));
}

int DesktopInterfaceForQBProxy::DumpDesktopProjectDataForTest(const io::CBlock& b)
{
    return Sync(this, kDumpDesktopProjectDataForTest, In(b));
}

int DesktopInterfaceForQBProxy::ProcessDataIntegrationCommandLine(const io::CBlock& b)
{
    return Sync(this, kProcessDataIntegrationCommandLine, In(b));
}

int DesktopInterfaceForQBProxy::BringWindowToForeground()
{
    return Sync(this, kBringWindowToForeground, In());
}

int DesktopInterfaceForQBProxy::RunDesktopScriptCmd(const AString& cmd)
{
    return Sync(this, kRunDesktopScriptCmd, In(cmd));
}

int DesktopInterfaceForQBProxy::RunDesktopScriptFile(const io::CBlock& b)
{
    return Sync(this, kRunDesktopScriptFile, In(b));
}

int DesktopInterfaceForQBProxy::DoesDesktopProjectContainsUnsavedChanges(const AString& project, bool& unsaved)
{
    return Sync(this, kDoesDesktopProjectContainsUnsavedChanges, In(project), Out(unsaved));
}

// The In list is empty and the list block exists only as a result.
int DesktopInterfaceForQBProxy::GetQBSystemList(io::CBlock& list)
{
    return Sync(this, kGetQBSystemList, In(), Out(list));
}

int DesktopInterfaceForQBProxy::SetupDesktopProjectInQBEnv(const io::CBlock& b)
{
    return Sync(this, kSetupDesktopProjectInQBEnv, In(b));
}

int DesktopInterfaceForQBProxy::ImportDesignPts(const io::CBlock& b)
{
    return Sync(this, kImportDesignPts, In(b));
}

int DesktopInterfaceForQBProxy::LocalSaveDesktopProject(const AString& path)
{
    return Sync(this, kLocalSaveDesktopProject, In(path));
}

int DesktopInterfaceForQBProxy::SynchronizeDesktopToQuobel(const io::CBlock& b)
{
    return Sync(this, kSynchronizeDesktopToQuobel, In(b));
}

int DesktopInterfaceForQBProxy::IsDesktopVersionCompatible(const AString& version, bool& compatible)
{
    return Sync(this, kIsDesktopVersionCompatible, In(version), Out(compatible));
}

// The four transfer-data forwarders all return a block and a bool through one Out. This one alone
// takes a text, so its In order is block, text, block.
int DesktopInterfaceForQBProxy::RetrieveTransferData(const io::CBlock& a, const AString& t, const io::CBlock& b, io::CBlock& out, bool& ok)
{
    return Sync(this, kRetrieveTransferData, In(a, t, b), Out(out, ok));
}

int DesktopInterfaceForQBProxy::OnRefreshTransferData(const io::CBlock& a, const io::CBlock& b, const io::CBlock& c, io::CBlock& out, bool& ok)
{
    return Sync(this, kOnRefreshTransferData, In(a, b, c), Out(out, ok));
}

int DesktopInterfaceForQBProxy::OnAcquireTransferDataConnection(const io::CBlock& a, const io::CBlock& b, const io::CBlock& c, io::CBlock& out, bool& ok)
{
    return Sync(this, kOnAcquireTransferDataConnection, In(a, b, c), Out(out, ok));
}

int DesktopInterfaceForQBProxy::OnReleaseTransferDataConnection(const io::CBlock& a, const io::CBlock& b, const io::CBlock& c, io::CBlock& out, bool& ok)
{
    return Sync(this, kOnReleaseTransferDataConnection, In(a, b, c), Out(out, ok));
}

// One input text yields four result texts, listed in Out in the order a, b, c, d.
int DesktopInterfaceForQBProxy::GetCOMInterfacesForQBSystem(const AString& system, AString& a, AString& b, AString& c, AString& d)
{
    return Sync(this, kGetCOMInterfacesForQBSystem, In(system), Out(a, b, c, d));
}

int DesktopInterfaceForQBProxy::ReleaseKestroQBSystem(const AString& system, bool& released)
{
    return Sync(this, kReleaseKestroQBSystem, In(system), Out(released));
}

int DesktopInterfaceForQBProxy::SaveAsDesktopProject(const AString& from, const AString& to)
{
    return Sync(this, kSaveAsDesktopProject, In(from, to));
}

int DesktopInterfaceForQBProxy::ExportDesignPoint(const AString& name, const io::CBlock& b)
{
    return Sync(this, kExportDesignPoint, In(name, b));
}

int DesktopInterfaceForQBProxy::SynchronizeToQuobel(const io::CBlock& b)
{
    return Sync(this, kSynchronizeToQuobel, In(b));
}

int DesktopInterfaceForQBProxy::RefreshCurrentDesignPoint(const AString& name, const io::CBlock& b)
{
    return Sync(this, kRefreshCurrentDesignPoint, In(name, b));
}

// count is an input here, placed in In right after the name text.
int DesktopInterfaceForQBProxy::EndUpdateDesignPoints(const AString& name, int count)
{
    return Sync(this, kEndUpdateDesignPoints, In(name, count));
}

int DesktopInterfaceForQBProxy::GetDesktopInterfaceVersionNumber(AString& version)
{
    return Sync(this, kGetDesktopInterfaceVersionNumber, In(), Out(version));
}

int DesktopInterfaceForQBProxy::GetEditorKestroCOMInterface(const AString& systemID, const AString& factory, io::CBlock& ref)
{
    return Sync(this, kGetEditorKestroCOMInterface, In(systemID, factory), Out(ref));
}

int DesktopInterfaceForQBProxy::PrepareDesktopForLargeScaleXSV(const io::CBlock& in, io::CBlock& out, bool& ok)
{
    return Sync(this, kPrepareDesktopForLargeScaleXSV, In(in), Out(out, ok));
}

int DesktopInterfaceForQBProxy::AnalyzeParametricSetupForLargeScaleXSV(const io::CBlock& in, bool& ok)
{
    return Sync(this, kAnalyzeParametricSetupForLargeScaleXSV, In(in), Out(ok));
}

// RunDesktopScriptCmd2 and GenericCommand share one shape: two texts in, one text out.
int DesktopInterfaceForQBProxy::RunDesktopScriptCmd2(const AString& a, const AString& b, AString& out)
{
    return Sync(this, kRunDesktopScriptCmd2, In(a, b), Out(out));
}

int DesktopInterfaceForQBProxy::GenericCommand(const AString& a, const AString& b, AString& out)
{
    return Sync(this, kGenericCommand, In(a, b), Out(out));
}

int DesktopInterfaceForQBProxy::SetQBScriptJournalLanguage(const AString& language)
{
    return Sync(this, kSetQBScriptJournalLanguage, In(language));
}

int DesktopInterfaceForQBProxy::GetFeedbackDeltas(const io::CBlock& in, io::CBlock& out)
{
    return Sync(this, kGetFeedbackDeltas, In(in), Out(out));
}

// From here on the forwarders belong to DesktopBackgroundObjProxy and use IDesktopBackgroundObj
// ids, which start at 1. The same number names different methods on the two interfaces. For
// example, 2 is kRunQBCommand there and kUnlockUserInteractionWithDesktop here.
int DesktopBackgroundObjProxy::LockUserInteractionWithDesktop(const io::CBlock& context, bool& granted)
{
    return Sync(this, kLockUserInteractionWithDesktop, In(context), Out(granted));
}

int DesktopBackgroundObjProxy::UnlockUserInteractionWithDesktop()
{
    return Sync(this, kUnlockUserInteractionWithDesktop, In());
}

int DesktopBackgroundObjProxy::GetExclusivityMode(int& mode)
{
    return Sync(this, kGetExclusivityMode, In(), Out(mode));
}

// The five message getters share one shape: from is the only input, and messages and next come
// back through a single Out.
int DesktopBackgroundObjProxy::GetMonitoringMessages(int from, io::CBlock& messages, int& next)
{
    return Sync(this, kGetMonitoringMessages, In(from), Out(messages, next));
}

int DesktopBackgroundObjProxy::GetMonitoringProgressMessages(int from, io::CBlock& messages, int& next)
{
    return Sync(this, kGetMonitoringProgressMessages, In(from), Out(messages, next));
}

// GetMonitoringHeaders and GetMonitoringGraphicalProgress take no input and return one block each.
int DesktopBackgroundObjProxy::GetMonitoringHeaders(io::CBlock& headers)
{
    return Sync(this, kGetMonitoringHeaders, In(), Out(headers));
}

int DesktopBackgroundObjProxy::GetMonitoringGraphicalProgress(io::CBlock& progress)
{
    return Sync(this, kGetMonitoringGraphicalProgress, In(), Out(progress));
}

int DesktopBackgroundObjProxy::GetMonitoringProfileMessages(int from, io::CBlock& messages, int& next)
{
    return Sync(this, kGetMonitoringProfileMessages, In(from), Out(messages, next));
}

int DesktopBackgroundObjProxy::GetMonitoringConvergenceMessages(int from, io::CBlock& messages, int& next)
{
    return Sync(this, kGetMonitoringConvergenceMessages, In(from), Out(messages, next));
}

// This uses the background interface's last id (10). Adding a background method needs a new
// enumerator after this one and a forwarder of this form.
int DesktopBackgroundObjProxy::GetMonitoringSweptVariableMessages(int from, io::CBlock& messages, int& next)
{
    return Sync(this, kGetMonitoringSweptVariableMessages, In(from), Out(messages, next));
}
