/*
 * Scratch creates a unique directory under /tmp and deletes it with its content on destruction;
 * ReadBytes and WriteBytes move whole files as raw bytes.
 */
#pragma once
// A scratch folder removed with its content, and whole-file reads and writes
// for fixtures.
#include <stdlib.h>

#include <fstream>
#include <sstream>
#include <string>

#include "cxcore/AString.h"

namespace drtest {

struct Scratch {
    std::string dir;
    Scratch()
    {
        char tmpl[] = "/tmp/dr_vx_XXXXXX";
        // mkdtemp fills in the XXXXXX in place; on failure dir stays empty and the destructor does
        // nothing.
        if (mkdtemp(tmpl))
            dir = tmpl;
    }
    ~Scratch()
    {
        // Adds write permission first so read-only entries inside can still be removed.
        if (!dir.empty())
            std::system(("chmod -R u+w '" + dir + "' 2>/dev/null; rm -rf '" + dir + "'").c_str());
    }
    // Not copyable, so two objects never remove the same directory.
    Scratch(const Scratch&) = delete;
    Scratch& operator=(const Scratch&) = delete;
    AString File(const char* name) const { return dir + "/" + name; }
};

inline std::string ReadBytes(const std::string& path)
{
    std::ifstream in(path, std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

inline void WriteBytes(const std::string& path, const std::string& bytes)
{
    std::ofstream(path, std::ios::binary | std::ios::trunc) << bytes;
}

}  // namespace drtest
