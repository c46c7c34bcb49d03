#pragma once
// Symbols of libDeskrelayLib that the host, the scripting bridge and tests use.
#define DESKRELAY_API __attribute__((visibility("default")))
