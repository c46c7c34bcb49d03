// Forwarding of the logging variables to processes started elsewhere.
#include "cxcore/Block.h"
#include "cxcore/Log.h"

#include <cstdlib>

namespace {
const char* const kLogVars[] = {
    "KESTRO_DEBUG_MODE",
    "VUZURO_DEZED_EVO",
    "VUZURO_DEZED_EVO_LINUX",
    "VUZURO_DEZED_EVO_WINDOWS",
    "VUZURO_DEZED_EVO_SEPARATE",
    "VUZURO_DEZED_EVO_THREAD_ID",
    "VUZURO_DEZED_EVO_TIMESTAMP",
    "VUZURO_DEZED_EVO_HOSTNAME",
};

bool IsLogVar(const std::string& name)
{
    for (const char* v : kLogVars)
        if (name == v)
            return true;
    return false;
}
}  // namespace

int kes_debug_data::GetEnvVarsForRemoteProcesses(io::CBlock& env)
{
    int added = 0;
    for (const char* name : kLogVars) {
        const char* v = std::getenv(name);
        if (!v)
            continue;
        env.SetText(name, v);
        ++added;
    }
    return added;
}

void kes_debug_data::SetEnvVarsForRemoteProcesses(const io::CBlock& env)
{
    // Only the logging variables: the block comes from another process, and
    // this call must not become a way to set arbitrary environment.
    for (const io::CBlock_item& it : env) {
        AString value;
        if (!it.IsValue() || !IsLogVar(it.Name()) || !it.Value().GetText(value))
            continue;
        if (value.find('\0') != AString::npos)
            continue;
        setenv(it.Name().c_str(), value.c_str(), 1);
    }
    KesResetDebug();
}
