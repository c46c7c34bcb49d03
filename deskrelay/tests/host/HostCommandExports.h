#pragma once
// The test host's commands for the script, command, transfer, geometry,
// dump and kernel-check exports.
#include <dlfcn.h>

#include <string>
#include <vector>

namespace drhost {

// The host's own output: one line, and a text shown with \r \n \\ escaped
// ("(null)" for null).
struct HostOutput {
    void (*print)(const std::string& line);
    std::string (*escape)(const char* text);
};

// Looks one export up; a missing one prints "MISSING <name>". False then.
template <class F>
bool FindExport(void* library, const char* name, F& function, const HostOutput& out)
{
    function = reinterpret_cast<F>(dlsym(library, name));
    if (!function)
        out.print(std::string("MISSING ") + name);
    return function != nullptr;
}

// Looks the exports up; a missing one prints "MISSING <name>". False then.
bool FindCommandExports(void* library, const HostOutput& out);
// Runs one scenario line (fields split at tabs, "-" a null text) when it is
// one of these commands; false otherwise.
bool RunCommandExport(const std::vector<std::string>& fields);

}  // namespace drhost
