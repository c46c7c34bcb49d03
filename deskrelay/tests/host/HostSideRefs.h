#pragma once
// The marshalled references of the bridge's two host-side objects, as a
// desktop receives them: what a test's callers connect to.
#include <string>

// Writes the packed reference of each object into its file; 1 on success,
// 0 when the bridge has no objects (not initialised) or a file cannot be
// written.
int WriteHostSideReferences(void* library, const std::string& file1, const std::string& file2);
