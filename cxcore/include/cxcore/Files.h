#pragma once
// File-path value and file helpers.
#include <cstdint>
#include <vector>

#include "cxcore/AString.h"

// A file path split into directory, name and extension. Both '/' and '\\'
// separate components (paths built for other platforms arrive here too); the
// stored path uses '/'. A relative path is taken against the current working
// directory at construction. A path that ends in a separator names a
// directory: its name is empty.
class LongFileName {
public:
    LongFileName() = default;
    LongFileName(const char* path);
    LongFileName(const std::string& path);
    // `name` in `directory` (`name` alone when `directory` is empty).
    LongFileName(const std::string& name, const std::string& directory);

    const AString& FilePath() const { return m_path; }   // full path
    const AString& GetOriginalName() const { return m_original; }
    AString DirPath() const;     // directory, ends in '/'
    AString Name() const;        // name with extension
    AString NameWithExt() const { return Name(); }
    AString NameWOExt() const;
    AString Ext() const;         // without the dot; empty when none
    bool IsEmpty() const { return m_path.empty(); }

    bool Exists() const;
    bool IsDirectory() const;

private:
    void Set(const std::string& path);
    AString m_original;
    AString m_path;
    size_t m_nameStart = 0;      // index after the last separator
};

bool LFN_Exists(const LongFileName& file);
bool LFN_IsDirectory(const LongFileName& file);
// Nothing is cached, so there is nothing to bring up to date; true when the
// file exists.
bool LFN_SynchWithObject(const LongFileName& file);
// True when the file was removed; `error` (may be null) gets the reason.
bool LFN_DeleteFile(const LongFileName& file, AString* error = nullptr);
// Size in bytes, -1 when the file is missing or not a regular file.
int64_t LFN_GetSizeLarge(const LongFileName& file);
// Name of the directory that holds the file ("b" for /a/b/c.txt; empty for a
// file in the root).
AString LFN_GetDirectoryName(const LongFileName& file);

// Directory searches and path spelling.
class CFileUtilities {
public:
    // Names (with extension, without directory) of the regular files in the
    // directory of `dirAndPattern` whose names match its last component
    // ('*' and '?' wildcards), in directory order. False when the directory
    // cannot be read.
    static bool SimpleFindWithWildCard(const AString& dirAndPattern, std::vector<AString>& names);
    // The path in the platform's own separator. Here that is '/', which
    // paths already use, so the path comes back unchanged.
    static AString SetToBackSlashes(const AString& path);
};

namespace core {
// Directory of the running executable, ending in '/'; empty when unknown.
AString GetExeDirPath();
}
