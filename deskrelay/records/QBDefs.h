#pragma once
// Definitions shared by the cell-state records and by every library of the
// system (the scripting bridge includes this header too): the output states
// of a host cell with their texts, and the names of the four cells.
#include "cxcore/AString.h"
#include "cxcore/Assert.h"

namespace QBDefs {

// How exclusively a desktop is used: the option a launch passes, and who
// else may use a running desktop.
enum ExclusivityMode : int {
    kExclusivityShared = 0,
    kExclusivityExtractor = 1,   // launch option "-forceextractormode"
    kExclusivitySingleUser = 2,  // launch option "-singleuser"
};

enum CellOutputStatus : int {
    kNoOutput = 0,
    kInvalidOutputExist = 1,
    kValidOutputExist = 2,
    kValidOutputWithChangesExist = 3,
};
constexpr int kNumCellOutputStatus = 4;

// Each unit that includes this header has its own copy.
static const AString kGeometryCellName = "Geometry";
static const AString kGeometryMaterialCellName = "Geometry_Material";
static const AString kSetupCellName = "Setup";
static const AString kSolutionCellName = "Solution";

// The state's text; an empty text after an assertion report for a value
// outside the enumeration.
inline AString GetQBCellOutputStatusStr(CellOutputStatus status)
{
    static const char* const texts[kNumCellOutputStatus] = {"NoOutput", "InvalidOutputExist", "ValidOutputExist",
                                                            "ValidOutputWithChangesExist"};
    const int v = static_cast<int>(status);
    if (v >= 0 && v < kNumCellOutputStatus)
        return texts[v];
    KES_ASSERT_IMPL("0");
    return AString();
}

}  // namespace QBDefs
