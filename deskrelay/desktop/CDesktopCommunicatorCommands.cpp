// Communicator operations for scripts, generic commands, transfer data, the
// project dump and the geometry service: each hands the host's request to
// the desktop and its answer back unchanged.
#include <ios>
#include <memory>

#include "cxcore/Log.h"
#include "CDesktopCommunicator.h"
#include "CDesktopConnector.h"
#include "CommunicatorHostAccess.h"
#include "DesktopInterfaceForQB_ap.h"
#include "GeometryInterfaceForCADPlugIn_ap.h"
#include "HostTextBuffers.h"

namespace {

constexpr const char* kModule = "DeskrelayLib.dll";

// Launch options of the definition connectors used here: a desktop the
// script, command and dump operations launch keeps running; one that a
// transfer or geometry operation launches runs single-user and is closed
// (saved first with kSaveDesktopOnClose) when the operation is over.
const CDesktopLaunchInfo kKeepOpen(QBDefs::kExclusivityShared, 0, true, nullptr);
const CDesktopLaunchInfo kSingleUserSaveAndClose(QBDefs::kExclusivitySingleUser,
                                                 CDesktopLaunchInfo::kCloseDesktopOnExit |
                                                     CDesktopLaunchInfo::kSaveDesktopOnClose,
                                                 true, nullptr);
const CDesktopLaunchInfo kSingleUserClose(QBDefs::kExclusivitySingleUser, CDesktopLaunchInfo::kCloseDesktopOnExit,
                                          true, nullptr);

io::CBlock UnpackedOrEmpty(const char* packed)
{
    // An unreadable block travels as an empty one, as the desktop expects.
    io::CBlock block;
    if (packed)
        block.Unpack(packed);
    return block;
}

io::CBlock EmptyNamedEmpty()
{
    return io::CBlock("empty");
}

// The common pattern: the connector hands out the desktop interface, `calls`
// run on it, the connector goes (lock given back, a desktop it launched
// closed if its options say so, proxies released) before the result is
// looked at, and a failure is queued once when `report` is set.
template <class Calls>
bool OnDesktop(std::unique_ptr<CDesktopConnectorLocked> connector, Calls calls, bool report = true)
{
    AString error;
    int result = -1;
    if (IDesktopInterfaceForQB* desktop = connector->GetInterfaceForQB(error))
        result = calls(*desktop);
    connector.reset();
    if (result != 0 && report)
        CDesktopCommunicator::createErrorMessage(error);
    return result == 0;
}

// A connector that asks the host of the calling context when it launches.
template <class... Args>
std::unique_ptr<CDesktopConnectorLocked> Connector(const Args&... args)
{
    auto connector = std::make_unique<CDesktopConnectorLocked>(args...);
    connector->SetHostAccess(ApplicationHostAccess());
    return connector;
}

std::unique_ptr<CDesktopConnectorLocked> DefinitionConnector(const LaunchSystemInDesktopCmdDef& def,
                                                             const CDesktopLaunchInfo& options)
{
    return Connector(def, &options);
}

// Runs `calls` on the geometry interface of the definition's system; the
// units and out-texts reach the host's buffers only when every call
// answered 0 and every text fits.
template <class Calls>
bool OnGeometry(const LaunchSystemInDesktopCmdDef& def, Calls calls)
{
    AString error;
    int result = -1;
    {
        const auto connector = DefinitionConnector(def, kSingleUserClose);
        if (IGeometryInterfaceForCADPlugIn* geometry =
                connector->GetGeometryInterfaceForCADPlugIn(error, def.GetQBSystemLocInfo().GetQBSystemID()))
            result = calls(*geometry, error);
    }
    if (result != 0)
        CDesktopCommunicator::createErrorMessage(error);
    return result == 0;
}

}  // namespace

bool CDesktopCommunicator::RunScriptCmdImpl(const LaunchSystemInDesktopCmdDef& def, const AString& language,
                                            const AString& command, AString& result)
{
    return OnDesktop(DefinitionConnector(def, kKeepOpen), [&](IDesktopInterfaceForQB& desktop) {
        // Exactly "py" answers with a text; "PY" and every other language do not.
        if (language.Compare("py") == 0)
            return desktop.RunDesktopScriptCmd2(command, language, result);
        return desktop.RunDesktopScriptCmd(command);
    });
}

bool CDesktopCommunicator::RunScriptFile(const LaunchSystemInDesktopCmdDef& def, const io::CBlock& runScriptInfo)
{
    return OnDesktop(DefinitionConnector(def, kKeepOpen),
                     [&](IDesktopInterfaceForQB& desktop) { return desktop.RunDesktopScriptFile(runScriptInfo); });
}

bool CDesktopCommunicator::RunScriptFileInitiatedFromDesktop(const RunScriptInfo& info)
{
    return OnDesktop(Connector(m_projectPath), [&](IDesktopInterfaceForQB& desktop) {
        io::CBlock block(info.GetItemName());
        info.Write(block);
        VadUvazo(kModule, 1, "RunScriptFileInitiatedFromDesktop call iDesktopForQB->RunDesktopScriptFile. \n");
        const int r = desktop.RunDesktopScriptFile(block);
        VadUvazo(kModule, 1, "RunScriptFileInitiatedFromDesktop call iDesktopForQB->RunDesktopScriptFile returns. \n");
        return r;
    });
}

bool CDesktopCommunicator::GenericCommand(const LaunchSystemInDesktopCmdDef& def, const AString& command,
                                          const AString& arguments, AString& result)
{
    return OnDesktop(DefinitionConnector(def, kKeepOpen), [&](IDesktopInterfaceForQB& desktop) {
        return desktop.GenericCommand(command, arguments, result);
    });
}

bool CDesktopCommunicator::OnAcquireTransferDataConnection(const LaunchSystemInDesktopCmdDef& def,
                                                           const io::CBlock& a, const io::CBlock& b,
                                                           const io::CBlock& c, io::CBlock& reply, bool& flag)
{
    return OnDesktop(DefinitionConnector(def, kSingleUserSaveAndClose), [&](IDesktopInterfaceForQB& desktop) {
        return desktop.OnAcquireTransferDataConnection(a, b, c, reply, flag);
    });
}

bool CDesktopCommunicator::OnReleaseTransferDataConnection(const LaunchSystemInDesktopCmdDef& def,
                                                           const io::CBlock& a, const io::CBlock& b,
                                                           const io::CBlock& c, io::CBlock& reply, bool& flag)
{
    return OnDesktop(DefinitionConnector(def, kSingleUserSaveAndClose), [&](IDesktopInterfaceForQB& desktop) {
        return desktop.OnReleaseTransferDataConnection(a, b, c, reply, flag);
    });
}

bool CDesktopCommunicator::RetrieveTransferData(const LaunchSystemInDesktopCmdDef& def, const io::CBlock& a,
                                                const AString& name, const io::CBlock& b, io::CBlock& reply,
                                                bool& flag)
{
    return OnDesktop(DefinitionConnector(def, kSingleUserSaveAndClose), [&](IDesktopInterfaceForQB& desktop) {
        return desktop.RetrieveTransferData(a, name, b, reply, flag);
    });
}

bool CDesktopCommunicator::OnRefreshTransferData(const LaunchSystemInDesktopCmdDef& def, const io::CBlock& systems,
                                                 const io::CBlock& a, const io::CBlock& b, const io::CBlock& c,
                                                 io::CBlock& reply, bool& flag)
{
    return OnDesktop(DefinitionConnector(def, kSingleUserSaveAndClose), [&](IDesktopInterfaceForQB& desktop) {
        // The desktop learns the host's systems first; the refresh decides.
        desktop.SynchronizeToQuobel(systems);
        return desktop.OnRefreshTransferData(a, b, c, reply, flag);
    });
}

bool CDesktopCommunicator::GetFeedbackDeltasForSystem(const LaunchSystemInDesktopCmdDef& def,
                                                      const io::CBlock& request, io::CBlock& deltas)
{
    return OnDesktop(
        DefinitionConnector(def, kSingleUserSaveAndClose),
        [&](IDesktopInterfaceForQB& desktop) { return desktop.GetFeedbackDeltas(request, deltas); }, false);
}

bool CDesktopCommunicator::DumpDesktopProjectDataForTest(const LaunchSystemInDesktopCmdDef& def,
                                                         const io::CBlock& dumpRequest)
{
    return OnDesktop(DefinitionConnector(def, kKeepOpen), [&](IDesktopInterfaceForQB& desktop) {
        return desktop.DumpDesktopProjectDataForTest(dumpRequest);
    });
}

bool CDesktopCommunicator::ExportModel(const LaunchSystemInDesktopCmdDef& def, const char* first, const char* second,
                                       const char* packedBlock, char* units)
{
    return OnGeometry(def, [&](IGeometryInterfaceForCADPlugIn& geometry, AString& error) {
        AString unitsText;
        const int exported = geometry.ExportModel(first, second, UnpackedOrEmpty(packedBlock));
        const int asked = geometry.GetUnits(unitsText);
        if (exported != 0 || asked != 0)
            return exported != 0 ? exported : asked;
        return deskrelay::CopyToHostBuffers({{units, &unitsText, "units"}}, error) ? 0 : -1;
    });
}

bool CDesktopCommunicator::ExportModelForGivenParameters(const LaunchSystemInDesktopCmdDef& def, const char* first,
                                                         const io::CBlock& parameters, const char* packedBlock,
                                                         char* out1, char* out2, char* units)
{
    return OnGeometry(def, [&](IGeometryInterfaceForCADPlugIn& geometry, AString& error) {
        AString text1, text2, unitsText;
        const int exported =
            geometry.ExportModelForGivenParameters(first, UnpackedOrEmpty(packedBlock), parameters, text1, text2);
        const int asked = geometry.GetUnits(unitsText);
        if (exported != 0 || asked != 0)
            return exported != 0 ? exported : asked;
        const bool fits = deskrelay::CopyToHostBuffers(
            {{out1, &text1, "first"}, {out2, &text2, "second"}, {units, &unitsText, "units"}}, error);
        return fits ? 0 : -1;
    });
}

bool CDesktopCommunicator::UpdateParameters(const LaunchSystemInDesktopCmdDef& def, const io::CBlock& parameters,
                                            const char* first, const char* second, const char* packedBlock,
                                            char* units)
{
    static const AString kNoUnits;
    AString error;
    int result = -1;
    {
        const auto connector = DefinitionConnector(def, kSingleUserSaveAndClose);
        IDesktopInterfaceForQB* desktop = connector->GetInterfaceForQB(error);
        if (!desktop) {
            result = -1;
        } else {
            bool ok = false;
            const io::CBlock empty = EmptyNamedEmpty();
            result = desktop->IsOKtoRunQBCmd("UpdateParameters", empty, empty, ok);
            IGeometryInterfaceForCADPlugIn* geometry = nullptr;
            if (result == 0 && ok)
                geometry = connector->GetGeometryInterfaceForCADPlugIn(error, def.GetQBSystemLocInfo().GetQBSystemID());
            if (geometry) {
                AString unitsText;
                // All three, whatever the earlier ones answered.
                const int updated = geometry->UpdateParameters(parameters);
                const int exported = geometry->ExportModel(first, second, UnpackedOrEmpty(packedBlock));
                const int asked = geometry->GetUnits(unitsText);
                result = updated != 0 ? updated : exported != 0 ? exported : asked;
                if (!deskrelay::CopyToHostBuffers({{units, &unitsText, "units"}}, error))
                    result = -1;
            } else if (result == 0) {
                // Declined, or no geometry service for the system: nothing
                // is updated and the host gets no units.
                deskrelay::CopyToHostBuffers({{units, &kNoUnits, "units"}}, error);
            }
        }
    }
    if (result != 0)
        createErrorMessage(error);
    return result == 0;
}
