#pragma once
// The two objects the desktop calls back through belong to the host layer
// above the application: it registers how they are made and released when
// the library loads, and the application holds them from InitInstance to
// ExitInstance.
#include "DeskrelayExport.h"

class QBProxyForDesktop3;
class QBProxyGUIOperationsForDesktop;
template <class T>
class KestroCOMObject;

struct CHostSideObjectMaker {
    // Makes the objects that are still null, each with a reference of the
    // caller's; false when one cannot be made (what was made stays).
    bool (*make)(KestroCOMObject<QBProxyForDesktop3>*& host,
                 KestroCOMObject<QBProxyGUIOperationsForDesktop>*& gui) = nullptr;
    // Gives both back to the runtime and nulls them; an object serving a
    // call then goes when that call returns.
    void (*release)(KestroCOMObject<QBProxyForDesktop3>*& host,
                    KestroCOMObject<QBProxyGUIOperationsForDesktop>*& gui) = nullptr;
};

DESKRELAY_LOCAL void SetHostSideObjectMaker(const CHostSideObjectMaker& maker);
