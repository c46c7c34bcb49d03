#pragma once
// What the desktop layer needs of the two host-side objects, which live in
// the host layer above it: the interfaces handed to a connected desktop,
// and the analysis completion that the first object receives. The host
// layer registers this when the library loads.
#include "DeskrelayExport.h"

class CAnalysisCompletion;
class IQBProxyForDesktop3;
class IQBProxyGUIOperationsForDesktop;

struct CHostSideAccess {
    // Both interfaces, or false when the bridge holds no host-side objects
    // (not initialised, or shut down).
    bool (*interfaces)(IQBProxyForDesktop3*& host, IQBProxyGUIOperationsForDesktop*& gui) = nullptr;
    // Null when the bridge holds no host-side objects.
    CAnalysisCompletion* (*analysisCompletion)() = nullptr;
};

DESKRELAY_LOCAL void SetHostSideAccess(const CHostSideAccess& access);
DESKRELAY_LOCAL const CHostSideAccess& GetHostSideAccess();
