#include "cxcore/RegistryOverride.h"

#include <cstdlib>
#include <fstream>
#include <mutex>

namespace {

std::mutex g_lock;
bool g_pathSet = false; // SetRegistryOverrideFile was called
AString g_path;

AString CurrentPath()
{
    std::lock_guard<std::mutex> guard(g_lock);
    if (g_pathSet)
        return g_path;
    const char* env = std::getenv(KestroRegistryOverride::kFileEnvVar);
    return AString(env ? env : "");
}

// Scans the file for section/name; the first match wins.
bool Lookup(const AString& path, const AString& section, const AString& name, AString& out)
{
    if (path.empty())
        return false;
    std::ifstream in(path, std::ios::binary);
    if (!in)
        return false;
    AString current;
    std::string raw;
    while (std::getline(in, raw)) {
        AString line(raw);
        line.Trim();
        if (line.empty() || line[0] == '#' || line[0] == ';')
            continue;
        if (line[0] == '[') {
            if (line.back() == ']') {
                current = line.Mid(1, line.size() - 2);
                current.Trim();
            }
            continue;
        }
        size_t eq = line.find('=');
        if (eq == AString::npos)
            continue;
        AString key = line.Left(eq);
        key.Trim();
        if (current == section && key == name) {
            AString value = line.Mid(eq + 1);
            value.Trim();
            out = value;
            return true;
        }
    }
    return false;
}

} // namespace

KestroRegistryOverride* KestroRegistryOverride::GetRegistryOverride()
{
    static KestroRegistryOverride instance;
    return CurrentPath().empty() ? nullptr : &instance;
}

void KestroRegistryOverride::SetRegistryOverrideFile(const AString& path)
{
    std::lock_guard<std::mutex> guard(g_lock);
    g_pathSet = true;
    g_path = path;
}

void KestroRegistryOverride::ResetRegistryOverrideFile()
{
    std::lock_guard<std::mutex> guard(g_lock);
    g_pathSet = false;
    g_path.clear();
}

AString KestroRegistryOverride::GetRegistryOverrideFile()
{
    return CurrentPath();
}

bool KestroRegistryOverride::GetRegistryString(const AString& key, AString& out)
{
    AString path = CurrentPath();
    size_t slash = key.rfind('/');
    if (slash == AString::npos)
        return Lookup(path, AString(), key, out);
    return Lookup(path, key.Left(slash), key.Mid(slash + 1), out);
}

bool KestroRegistryOverride::GetRegistryString(const AString& section, const AString& name, AString& out)
{
    return Lookup(CurrentPath(), section, name, out);
}
