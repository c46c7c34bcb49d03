#pragma once
// File checks shared by the desktop launch tests.
#include <dirent.h>
#include <unistd.h>

#include "cxcore/AString.h"

namespace drtest {

// Entries of `dir` other than those whose names start with a dot.
inline size_t FilesIn(const AString& dir)
{
    size_t n = 0;
    if (DIR* d = opendir(dir.c_str())) {
        while (dirent* e = readdir(d))
            n += e->d_name[0] != '.';
        closedir(d);
    }
    return n;
}

inline bool Exists(const AString& path)
{
    return access(path.c_str(), F_OK) == 0;
}

}  // namespace drtest
