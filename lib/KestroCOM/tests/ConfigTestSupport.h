#pragma once
// Shared by the configuration file's process tests.
#include <dirent.h>
#include <fcntl.h>
#include <sys/types.h>

#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "KestroCOMConfigurationManager.h"

namespace configtest {

// Invented ids: the file's owner, the group it shares with the writer, and
// the writer the tests' children become.
const uid_t kOwner = 4242;
const gid_t kSharedGroup = 4300;
const uid_t kWriter = 4343;
const gid_t kWriterGroup = 4343;

// A manager whose address selection asks nothing of the machine.
class FixedAddressManager : public KestroCOMConfigurationManager {
public:
    FixedAddressManager() : KestroCOMConfigurationManager(nullptr) {}
    int GetIPAddressesForConnectionToDesktop(std::vector<AString>& list, AString&) const override
    {
        list = {"198.51.100.7"};
        return 0;
    }
};

// A record lock of `type` over the whole file (`cmd`: F_OFD_SETLK or F_SETLK).
inline int LockWholeFile(int fd, int cmd, short type)
{
    struct flock range {};
    range.l_type = type;
    range.l_whence = SEEK_SET;
    return fcntl(fd, cmd, &range);
}

inline std::string ReadFile(const std::string& p)
{
    std::ifstream in(p);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

inline std::vector<std::string> DirEntries(const std::string& dir)
{
    std::vector<std::string> names;
    if (DIR* d = opendir(dir.c_str())) {
        while (dirent* e = readdir(d)) {
            std::string n = e->d_name;
            if (n != "." && n != "..")
                names.push_back(n);
        }
        closedir(d);
    }
    return names;
}

} // namespace configtest
