/*
 * Declares the four operations of an editor's geometry service and the proxy class that implements
 * them. Each operation returns an int code. The proxy forwards every call and its arguments to the
 * desktop, and it writes the reference out-parameters only when the reply carries a result.
 */
#pragma once
// The geometry service of one desktop editor (factory
// "GeometryInterfaceForCADPlugInProxyStubFactory", interface id 1), reached
// through the block that the desktop's GetEditorKestroCOMInterface returns.
#include "cxcore/AString.h"
#include "cxcore/Block.h"
#include "DeskrelayExport.h"
#include "KestroCOMInterfaceSupport.h"

// The factory and its proxy both register under this name.
#define GEOMETRY_FACTORY_NAME "GeometryInterfaceForCADPlugInProxyStubFactory"

class DESKRELAY_API IGeometryInterfaceForCADPlugIn : public virtual IKestroCOMUnknown {
public:
    // Each value is the id that a call sends. They are numbered 1 to 4 in declaration order, so
    // reordering them changes the ids that go on the wire.
    enum Method : unsigned { kExportModel = 1, kExportModelForGivenParameters, kGetUnits, kUpdateParameters };
    ~IGeometryInterfaceForCADPlugIn() override = default;
    virtual int ExportModel(const AString& a, const AString& b, const io::CBlock& c) = 0;
    virtual int ExportModelForGivenParameters(const AString& a, const io::CBlock& b, const io::CBlock& c,
                                              AString& out1, AString& out2) = 0;
    virtual int GetUnits(AString& units) = 0;
    virtual int UpdateParameters(const io::CBlock& parameters) = 0;
};

class DESKRELAY_API GeometryInterfaceForCADPlugInProxy
    : public IGeometryInterfaceForCADPlugIn,
      public KestroCOMProxy<GeometryInterfaceForCADPlugInProxy>,
      public KestroCOMInstanceCreator<GeometryInterfaceForCADPlugInProxy> {
public:
    int ExportModel(const AString& a, const AString& b, const io::CBlock& c) override;
    int ExportModelForGivenParameters(const AString& a, const io::CBlock& b, const io::CBlock& c, AString& out1,
                                      AString& out2) override;
    int GetUnits(AString& units) override;
    int UpdateParameters(const io::CBlock& parameters) override;
};
