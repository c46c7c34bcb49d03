#pragma once
// Registry-override settings: a text file of named values that takes the
// place of the user's settings store for this process.
//
// File location: the path given to SetRegistryOverrideFile, or, until that
// is called, the environment variable KESTRO_REGISTRY_OVERRIDE_FILE (read at
// each look-up, so a child process inherits it). No file: no override active.
//
// File format: multi-line block text (docs/BLOCK_TEXT.md), the same form an
// engine receives from its creator and writes back to its own override file:
//   "Desktop/Settings/ProjectOptions" {
//       KestroCOMPreferredIPAddress = "198.51.100.7"
//   }
// A key is looked up as "<section>/<name>" (the last '/' splits them) or by
// section and name; a section is a top-level block, a bare name a top-level
// value. A value may be empty (the key is then present with an empty text).
// The first occurrence wins. A file that cannot be read or parsed gives no
// values.
#include "cxcore/AString.h"

class KestroRegistryOverride {
public:
    static constexpr const char* kFileEnvVar = "KESTRO_REGISTRY_OVERRIDE_FILE";

    // Non-null while an override file is named (by the call below or by the
    // environment); the object carries no state of its own.
    static KestroRegistryOverride* GetRegistryOverride();
    // Names the override file; an empty path switches overrides off (and the
    // environment variable is no longer consulted).
    static void SetRegistryOverrideFile(const AString& path);
    // Returns to the initial state, where the environment variable decides.
    static void ResetRegistryOverrideFile();
    static AString GetRegistryOverrideFile();

    // `key` is "<section>/<name>" (the section may itself contain '/') or a bare
    // name of the empty section. True when present; `out` is then set.
    static bool GetRegistryString(const AString& key, AString& out);
    static bool GetRegistryString(const AString& section, const AString& name, AString& out);
};
