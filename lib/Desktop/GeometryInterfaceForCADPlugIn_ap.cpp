// The client side of an editor's geometry service.
#include "GeometryInterfaceForCADPlugIn_ap.h"

#include "DesktopProxyCalls.h"

using namespace DesktopProxyCalls;

// In-values a, b, c go at positions 0, 1 and 2; with no out-values, only the returned code tells
// the caller what happened.
int GeometryInterfaceForCADPlugInProxy::ExportModel(const AString& a, const AString& b, const io::CBlock& c)
{
    return Sync(this, kExportModel, In(a, b, c));
}

int GeometryInterfaceForCADPlugInProxy::ExportModelForGivenParameters(const AString& a, const io::CBlock& b, const io::CBlock& c, AString& out1, AString& out2)
{
    // The values for out1 and out2 are read from positions 3 and 4, and only from a reply that
    // carries the desktop's result.
    return Sync(this, kExportModelForGivenParameters, In(a, b, c), Out(out1, out2));
}

int GeometryInterfaceForCADPlugInProxy::GetUnits(AString& units)
{
    return Sync(this, kGetUnits, In(), Out(units));
}

int GeometryInterfaceForCADPlugInProxy::UpdateParameters(const io::CBlock& parameters)
{
    return Sync(this, kUpdateParameters, In(parameters));
}
