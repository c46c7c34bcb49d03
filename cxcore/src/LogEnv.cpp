// Forwarding of the logging variables to processes started elsewhere.
#include "cxcore/Block.h"
#include "cxcore/Log.h"
#include "cxcore/Process.h"

#include <cctype>
#include <cstdlib>
#include <vector>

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
    // Exact, case-sensitive match against kLogVars; SetEnvVarsForRemoteProcesses accepts no other
    // names.
    for (const char* v : kLogVars)
        if (name == v)
            return true;
    return false;
}
const char* const kSecretWords[] = {"KEY", "PASSWORD", "PASSWD", "SECRET", "TOKEN"};
const char* const kMask = "********";
}  // namespace

bool kes_debug_data::IsSecretName(const std::string& name)
{
    // Case-insensitive substring test, so "db_Password" and "API_TOKEN_2" both count as secret.
    std::string upper(name);
    for (char& c : upper)
        c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    for (const char* w : kSecretWords)
        if (upper.find(w) != std::string::npos)
            return true;
    return false;
}

std::string kes_debug_data::MaskedEnvEntry(const std::string& entry)
{
    // Only the name before the first '=' is tested: "API_TOKEN=abc" becomes "API_TOKEN=********",
    // and an entry without '=' comes back unchanged.
    const size_t eq = entry.find('=');
    if (eq == std::string::npos || !IsSecretName(entry.substr(0, eq)))
        return entry;
    return entry.substr(0, eq + 1) + kMask;
}

std::string kes_debug_data::PackForLog(const io::CBlock& block)
{
    io::CBlock masked(block);
    // Walks the copy without recursion: blocks may be nested very deep.
    std::vector<io::CBlock*> pending{&masked};
    while (!pending.empty()) {
        io::CBlock* b = pending.back();
        pending.pop_back();
        for (io::CBlock_item& it : *b) {
            if (it.IsBlock()) {
                pending.push_back(it.Block());
            } else if (it.IsFunc()) {
                io::CBlock_func* f = it.Func();
                // Rebuilt in the same argument order; named secret arguments get the mask, and
                // positional ones keep their values.
                io::CBlock_func copy(f->Name());
                for (const io::CBlock_item& a : *f) {
                    const bool secret = a.IsNamed() && IsSecretName(a.Name());
                    const io::CValue v = secret ? io::CValue::Text(kMask) : a.Value();
                    if (a.IsNamed())
                        copy.AddArg(a.Name(), v);
                    else
                        copy.AddArg(v);
                }
                *f = copy;
            } else if (IsSecretName(it.Name())) {
                it.Value() = io::CValue::Text(kMask);
            }
        }
    }
    return masked.Pack();
}

std::string kes_debug_data::PackedTextForLog(const std::string& text)
{
    io::CBlock b;
    if (!b.Unpack(AString(text)))
        return "(" + std::to_string(text.size()) + " bytes, not a block)";
    return PackForLog(b);
}

int kes_debug_data::GetEnvVarsForRemoteProcesses(io::CBlock& env)
{
    int added = 0;
    for (const char* name : kLogVars) {
        const char* v = std::getenv(name);
        // Unset variables are skipped; one set to an empty string still counts toward the returned
        // total.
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
        // A value with an embedded NUL would be cut short by c_str(), so it is dropped instead.
        if (value.find('\0') != AString::npos)
            continue;
        KstrSetEnvironmentVariable(it.Name().c_str(), value.c_str());
    }
    // Runs once after the loop, even when no entry was accepted.
    KesResetDebug();
}
