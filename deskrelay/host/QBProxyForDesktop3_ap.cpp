// The client proxies of the two host-side interfaces and their factory's
// proxy side: linked by the bridge and by every program that calls a
// host-side object (the desktop's side). The bridge's stubs are entered in
// the same factory by QBProxyForDesktop3_acf.cpp.
#include "QBProxyForDesktop3.h"
#include "QBProxyGUIOperationsForDesktop.h"

#define QB_DESKTOP3_PROXY(Name, Params, Args) \
    HOST_SIDE_PROXY_METHOD(QBProxyForDesktop3Proxy, IQBProxyForDesktop3, Name, Params, Args)
QB_PROXY_FOR_DESKTOP3_METHODS(QB_DESKTOP3_PROXY)
#undef QB_DESKTOP3_PROXY

#define QB_GUI_PROXY(Name, Params, Args) \
    HOST_SIDE_PROXY_METHOD(QBProxyGUIOperationsForDeskrelay, IQBProxyGUIOperationsForDesktop, Name, Params, Args)
QB_PROXY_GUI_OPERATIONS_METHODS(QB_GUI_PROXY)
#undef QB_GUI_PROXY

class QbProxyForDeskrelayStubFactory3 : public KestroCOMProxyStubFactory<QbProxyForDeskrelayStubFactory3>,
                                        public KestroCOMInstanceCreator<QbProxyForDeskrelayStubFactory3> {
};

KESTROCOM_FACTORY(QbProxyForDeskrelayStubFactory3, QB_PROXY_FACTORY_NAME)
KESTROCOM_PROXY(QbProxyForDeskrelayStubFactory3, QBProxyForDesktop3Proxy, kQBProxyForDesktop3InterfaceID,
                QB_PROXY_FACTORY_NAME)
KESTROCOM_PROXY(QbProxyForDeskrelayStubFactory3, QBProxyGUIOperationsForDeskrelay,
                kQBProxyGUIOperationsForDesktopInterfaceID, QB_PROXY_FACTORY_NAME)
