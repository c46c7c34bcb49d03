#pragma once
// The two desktop calls of the GUI-operations object, made through a desktop
// communicator for the system's project.
#include "cxcore/AString.h"
#include "QBCommandDefinitions.h"
#include "QBDefs.h"

namespace QBProxyGUIOperationsDesktopCalls {

// Connects to (or launches) the system's desktop in `mode` and fetches the
// system's four interface texts; false on failure.
bool CoCreate(const LaunchSystemInDesktopCmdDef& command, const AString& systemId, QBDefs::ExclusivityMode mode,
              AString& a, AString& b, AString& c, AString& d, bool& flag);
// Asks the project's desktop to let the system go; false on failure.
bool Release(const AString& projectPath, const AString& systemId, bool& released);

}  // namespace QBProxyGUIOperationsDesktopCalls
