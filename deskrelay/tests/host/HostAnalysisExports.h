#pragma once
// The test host's commands for the design-exploration exports.
#include <string>
#include <vector>

#include "HostCommandExports.h"

namespace drhost {

// Looks the exports up; a missing one prints "MISSING <name>". False then.
bool FindAnalysisExports(void* library, const HostOutput& out);
// Runs one scenario line when it is one of these commands; false otherwise.
bool RunAnalysisExport(const std::vector<std::string>& fields);

}  // namespace drhost
