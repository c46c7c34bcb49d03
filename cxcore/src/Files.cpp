/*
 * Turns path strings into absolute, forward-slash paths and answers file-system queries on them
 * with POSIX calls. LongFileName::Set does the normalising: it changes backslashes to slashes,
 * puts the current directory in front of relative paths, collapses repeated separators and "."
 * components, and records where the last component starts. DirPath, Name, NameWOExt and Ext all
 * slice the stored path at that offset. The LFN_ functions wrap stat and unlink on the normalised
 * path, and CFileUtilities lists the regular files in a folder whose names match a wildcard.
 */
#include "cxcore/Files.h"

#include <dirent.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstring>

#include "cxcore/OS.h"

namespace {
AString CurrentDir()
{
    char buf[PATH_MAX];
    // If getcwd fails, for example because the directory is longer than PATH_MAX, this returns an
    // empty string, so a relative path becomes "/" plus the path.
    return getcwd(buf, sizeof buf) ? AString(buf) : AString();
}
}  // namespace

LongFileName::LongFileName(const char* path)
{
    Set(path ? path : "");
}

LongFileName::LongFileName(const std::string& path)
{
    Set(path);
}

LongFileName::LongFileName(const std::string& name, const std::string& directory)
{
    if (directory.empty()) {
        Set(name);
        return;
    }
    std::string d = directory;
    // Adds a separator only when one is missing, so "dir" and "a.txt" give "dir/a.txt"; a trailing
    // backslash is kept here and changed to a slash by Set.
    if (d.back() != '/' && d.back() != '\\')
        d += '/';
    Set(d + name);
    m_original = d + name;
}

void LongFileName::Set(const std::string& path)
{
    m_original = path;
    m_path.clear();
    m_nameStart = 0;
    if (path.empty())
        return;
    std::string p = path;
    for (char& c : p)
        if (c == '\\')
            c = '/';
    // Reading p[0] is in range because empty input has already returned.
    if (p[0] != '/') {
        AString cwd = CurrentDir();
        p = cwd + "/" + p;
    }
    // Collapse runs of separators and "./" components.
    std::string out;
    for (size_t i = 0; i < p.size();) {
        if (p[i] == '/') {
            if (out.empty() || out.back() != '/')
                out += '/';
            ++i;
            continue;
        }
        // Drops a "." only when it is a whole component, so "/a/./b" becomes "/a/b", while ".x"
        // and "a." are kept.
        if (p[i] == '.' && (out.empty() || out.back() == '/') && (i + 1 == p.size() || p[i + 1] == '/')) {
            ++i;
            continue;
        }
        out += p[i++];
    }
    m_path = out;
    // out always starts with '/', so rfind finds one; "/a/b.txt" gives 3, and "/a/" gives an empty
    // Name.
    m_nameStart = m_path.rfind('/') + 1;
}

AString LongFileName::DirPath() const
{
    return m_path.substr(0, m_nameStart);
}

AString LongFileName::Name() const
{
    return m_path.substr(m_nameStart);
}

AString LongFileName::NameWOExt() const
{
    AString n = Name();
    // ".bashrc" has its dot at 0, so it has no extension; "a.tar.gz" has Ext "gz" and NameWOExt
    // "a.tar".
    size_t dot = n.rfind('.');
    // A leading dot starts a hidden name, not an extension.
    if (dot == std::string::npos || dot == 0)
        return n;
    return n.substr(0, dot);
}

AString LongFileName::Ext() const
{
    AString n = Name();
    size_t dot = n.rfind('.');
    if (dot == std::string::npos || dot == 0)
        return AString();
    return n.substr(dot + 1);
}

bool LongFileName::Exists() const
{
    struct stat st;
    return !m_path.empty() && stat(m_path.c_str(), &st) == 0;
}

bool LongFileName::IsDirectory() const
{
    struct stat st;
    return !m_path.empty() && stat(m_path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

bool LFN_Exists(const LongFileName& file)
{
    return file.Exists();
}

bool LFN_IsDirectory(const LongFileName& file)
{
    return file.IsDirectory();
}

bool LFN_SynchWithObject(const LongFileName& file)
{
    return file.Exists();
}

bool LFN_DeleteFile(const LongFileName& file, AString* error)
{
    if (file.IsEmpty() || file.IsDirectory()) {
        if (error)
            *error = core::GetSystemErrorString(file.IsEmpty() ? ENOENT : EISDIR);
        return false;
    }
    if (unlink(file.FilePath().c_str()) != 0) {
        if (error)
            *error = core::GetSystemErrorString(errno);
        return false;
    }
    return true;
}

int64_t LFN_GetSizeLarge(const LongFileName& file)
{
    struct stat st;
    // Returns -1 for an empty name, a failed stat, or anything that is not a regular file.
    if (file.IsEmpty() || stat(file.FilePath().c_str(), &st) != 0 || !S_ISREG(st.st_mode))
        return -1;
    return int64_t(st.st_size);
}

AString LFN_GetDirectoryName(const LongFileName& file)
{
    AString dir = file.DirPath();
    // A DirPath of just "/" has no folder name; "/usr/lib/x.so" gives "/usr/lib/", which is
    // trimmed to "/usr/lib" and yields "lib".
    if (dir.size() <= 1)
        return AString();
    dir.pop_back();
    return dir.substr(dir.rfind('/') + 1);
}

AString core::GetExeDirPath()
{
    char buf[PATH_MAX];
    // readlink does not add a terminator, so one byte is kept free for it; a result of 0 is
    // treated as failure.
    ssize_t n = readlink("/proc/self/exe", buf, sizeof buf - 1);
    if (n <= 0)
        return AString();
    buf[n] = 0;
    return LongFileName(buf).DirPath();
}

bool CFileUtilities::SimpleFindWithWildCard(const AString& dirAndPattern, std::vector<AString>& names)
{
    const size_t slash = dirAndPattern.find_last_of('/');
    // A pattern with no slash searches "."; a slash at position 0 leaves dir empty, which opendir
    // receives as "/".
    const AString dir = slash == std::string::npos ? AString(".") : AString(dirAndPattern.substr(0, slash));
    const AString pattern = slash == std::string::npos ? dirAndPattern : AString(dirAndPattern.substr(slash + 1));
    DIR* d = opendir(dir.empty() ? "/" : dir.c_str());
    if (!d)
        return false;
    while (dirent* e = readdir(d)) {
        const AString name(e->d_name);
        if (!name.Match(pattern))
            continue;
        struct stat st;
        // stat follows links, so a link to a regular file is listed, while directories and other
        // types are skipped.
        if (stat((dir + "/" + name).c_str(), &st) == 0 && S_ISREG(st.st_mode))
            names.push_back(name);
    }
    closedir(d);
    return true;
}

AString CFileUtilities::SetToBackSlashes(const AString& path)
{
    return path;
}
