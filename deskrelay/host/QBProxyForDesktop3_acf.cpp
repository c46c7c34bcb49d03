// The bridge's stubs of the two host-side interfaces, entered at library load
// in the factory that QBProxyForDesktop3_ap.cpp defines with its proxies.
#include "QBProxyForDesktop3.h"
#include "QBProxyGUIOperationsForDesktop.h"

class QbProxyForDeskrelayStubFactory3;

KESTROCOM_STUB(QbProxyForDeskrelayStubFactory3, KestroCOMMultiThreadModel, QBProxyForDesktop3,
               kQBProxyForDesktop3InterfaceID, QB_PROXY_FACTORY_NAME)
KESTROCOM_STUB(QbProxyForDeskrelayStubFactory3, KestroCOMMultiThreadModel, QBProxyGUIOperationsForDesktop,
               kQBProxyGUIOperationsForDesktopInterfaceID, QB_PROXY_FACTORY_NAME)
