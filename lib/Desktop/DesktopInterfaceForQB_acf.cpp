// The factory of the desktop's command interface and background object: it
// makes proxies only (the objects live in the desktop). Registered at load.
#include "DesktopInterfaceForQB_ap.h"

class DesktopInterfaceForQBProxyStubFactory
    : public KestroCOMProxyStubFactory<DesktopInterfaceForQBProxyStubFactory>,
      public KestroCOMInstanceCreator<DesktopInterfaceForQBProxyStubFactory> {
};

KESTROCOM_FACTORY(DesktopInterfaceForQBProxyStubFactory, DESKTOP_FACTORY_NAME)
KESTROCOM_PROXY(DesktopInterfaceForQBProxyStubFactory, DesktopInterfaceForQBProxy, 1, DESKTOP_FACTORY_NAME)
KESTROCOM_PROXY(DesktopInterfaceForQBProxyStubFactory, DesktopBackgroundObjProxy, 2, DESKTOP_FACTORY_NAME)
