// The factory of an editor's geometry service: proxies only. Registered at
// load.
#include "GeometryInterfaceForCADPlugIn_ap.h"

class GeometryInterfaceForCADPlugInProxyStubFactory
    : public KestroCOMProxyStubFactory<GeometryInterfaceForCADPlugInProxyStubFactory>,
      public KestroCOMInstanceCreator<GeometryInterfaceForCADPlugInProxyStubFactory> {
};

KESTROCOM_FACTORY(GeometryInterfaceForCADPlugInProxyStubFactory, GEOMETRY_FACTORY_NAME)
KESTROCOM_PROXY(GeometryInterfaceForCADPlugInProxyStubFactory, GeometryInterfaceForCADPlugInProxy, 1,
                GEOMETRY_FACTORY_NAME)
