// The factory of the two host-side interfaces and its registrations, made at
// library load.
#include "QBProxyForDesktop3.h"
#include "QBProxyGUIOperationsForDesktop.h"

// Has no members of its own; all factory behaviour comes from the KestroCOMProxyStubFactory base,
// instantiated with this class.
class QbProxyForDeskrelayStubFactory3 : public KestroCOMProxyStubFactory<QbProxyForDeskrelayStubFactory3>,
                                        public KestroCOMInstanceCreator<QbProxyForDeskrelayStubFactory3> {
};

// Registers the factory under its name, then both proxies and both stubs in it, each keyed by
// interface id 1 or the GUI-operations id. Both stubs use the multi-thread model.
KESTROCOM_FACTORY(QbProxyForDeskrelayStubFactory3, QB_PROXY_FACTORY_NAME)
KESTROCOM_PROXY(QbProxyForDeskrelayStubFactory3, QBProxyForDesktop3Proxy, kQBProxyForDesktop3InterfaceID,
                QB_PROXY_FACTORY_NAME)
KESTROCOM_PROXY(QbProxyForDeskrelayStubFactory3, QBProxyGUIOperationsForDeskrelay,
                kQBProxyGUIOperationsForDesktopInterfaceID, QB_PROXY_FACTORY_NAME)
KESTROCOM_STUB(QbProxyForDeskrelayStubFactory3, KestroCOMMultiThreadModel, QBProxyForDesktop3,
               kQBProxyForDesktop3InterfaceID, QB_PROXY_FACTORY_NAME)
KESTROCOM_STUB(QbProxyForDeskrelayStubFactory3, KestroCOMMultiThreadModel, QBProxyGUIOperationsForDesktop,
               kQBProxyGUIOperationsForDesktopInterfaceID, QB_PROXY_FACTORY_NAME)
