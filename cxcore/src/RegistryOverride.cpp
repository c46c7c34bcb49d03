/*
 * Serves string settings from a block-text file instead of a registry. The file is the one set by
 * SetRegistryOverrideFile, or else the one named by the environment variable kFileEnvVar. It is
 * read and parsed again on every lookup, so edits take effect at once. A key "section/name" looks
 * inside the named block, and a key without a slash looks at the top level.
 */
#include "cxcore/RegistryOverride.h"

#include <cstdlib>
#include <fstream>
#include <iterator>

#include "cxcore/Block.h"
#include <mutex>

namespace {

std::mutex g_lock;
bool g_pathSet = false; // SetRegistryOverrideFile was called
AString g_path;

// A set path, even an empty one, takes precedence over the environment; it is copied while the
// lock is held.
AString CurrentPath()
{
    std::lock_guard<std::mutex> guard(g_lock);
    if (g_pathSet)
        return g_path;
    const char* env = std::getenv(KestroRegistryOverride::kFileEnvVar);
    return AString(env ? env : "");
}

// Reads the file as multi-line block text: one block per section, named
// values inside. The first match wins; a value of another kind than text is
// taken in its plain text form.
bool Lookup(const AString& path, const AString& section, const AString& name, AString& out)
{
    if (path.empty())
        return false;
    std::ifstream in(path, std::ios::binary);
    if (!in)
        return false;
    std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    io::CBlock file;
    if (!io::CBlock::ReadTextSequence(AString(std::move(text)), file))
        return false;
    const io::CBlock* scope = &file;
    if (!section.empty()) {
        scope = file.FindBlock(section);
        if (!scope)
            return false;
    }
    const io::CValue* v = scope->FindValue(name);
    if (!v)
        return false;
    if (!v->GetText(out))
        out = v->ToString();
    return true;
}

} // namespace

// The shared instance is returned only while some file path is in effect, else null.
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

// After a reset the environment variable decides again.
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
    // The key splits at its last slash: "a/b/c" looks up name "c" in section "a/b".
    size_t slash = key.rfind('/');
    if (slash == AString::npos)
        return Lookup(path, AString(), key, out);
    return Lookup(path, key.Left(slash), key.Mid(slash + 1), out);
}

bool KestroRegistryOverride::GetRegistryString(const AString& section, const AString& name, AString& out)
{
    return Lookup(CurrentPath(), section, name, out);
}
