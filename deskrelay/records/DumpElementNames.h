#pragma once
// The name field of each dump list element: it decides whether a read
// element is kept, and pairs elements when two dumps are compared.
#include "ProjectDataDump.h"

namespace deskrelay {
inline const AString& ElementName(const CKestroQBSystemDumpForTest& e) { return e.GetSystemName(); }
inline const AString& ElementName(const CKestroQBCellStateDumpForTest& e) { return e.GetCellName(); }
inline const AString& ElementName(const CDumpVXSetupParameters& e) { return e.GetVXSetupName(); }
inline const AString& ElementName(const CQBVXDesignPointDumpForTest& e) { return e.GetDesignPointName(); }
inline const AString& ElementName(const CKestroDesignDumpForTest& e) { return e.GetInternalDesignName(); }
inline const AString& ElementName(const CKestroSolutionDumpForTest& e) { return e.GetSolutionName(); }
inline const AString& ElementName(const CKestroReportDumpForTest& e) { return e.GetReportName(); }
inline const AString& ElementName(const CKestroParameterDefinitionDumpForTest& e) { return e.GetParameterName(); }
inline const AString& ElementName(const CKestroParameterValueDumpForTest& e) { return e.GetParameterName(); }
}  // namespace deskrelay
