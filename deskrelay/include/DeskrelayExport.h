#pragma once
// Symbols of libDeskrelayLib that the host, the scripting bridge and tests use.
#define DESKRELAY_API __attribute__((visibility("default")))
// What one layer of the bridge registers with another when the library
// loads: internal, so not among the library's exported symbols.
#define DESKRELAY_LOCAL __attribute__((visibility("hidden")))
