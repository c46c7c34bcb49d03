// Child started by the batch-process tests: records who it runs as, what it
// was given and its file-creation mask in the file named by
// KC_BATCH_CHILD_OUT, then exits with KC_BATCH_CHILD_EXIT (default 0). The
// variables that KC_BATCH_CHILD_VARS names (comma-separated) are recorded as
// "env:NAME=value" or "env:NAME unset".
#include <dirent.h>
#include <grp.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

int main(int argc, char** argv)
{
    const char* out = getenv("KC_BATCH_CHILD_OUT");
    if (!out || !*out)
        return 3;
    std::string text;
    text += "uid=" + std::to_string(getuid()) + "\n";
    text += "euid=" + std::to_string(geteuid()) + "\n";
    text += "gid=" + std::to_string(getgid()) + "\n";
    text += "egid=" + std::to_string(getegid()) + "\n";
    int n = getgroups(0, nullptr);
    std::vector<gid_t> groups(n > 0 ? size_t(n) : 0);
    if (n > 0)
        n = getgroups(n, groups.data());
    text += "groups=";
    for (int i = 0; i < n; ++i)
        text += (i ? "," : "") + std::to_string(groups[size_t(i)]);
    text += "\n";
    const char* home = getenv("HOME");
    text += std::string("home=") + (home ? home : "") + "\n";
    // Open descriptors other than the one opendir uses.
    int fds = 0;
    if (DIR* d = opendir("/proc/self/fd")) {
        while (dirent* e = readdir(d))
            if (e->d_name[0] != '.')
                ++fds;
        closedir(d);
        --fds;
    }
    text += "fds=" + std::to_string(fds) + "\n";
    const mode_t mask = umask(0);
    umask(mask);
    char maskText[8];
    snprintf(maskText, sizeof maskText, "%04o", unsigned(mask));
    text += std::string("umask=") + maskText + "\n";
    char cwd[4096];
    text += std::string("cwd=") + (getcwd(cwd, sizeof cwd) ? cwd : "") + "\n";
    if (const char* names = getenv("KC_BATCH_CHILD_VARS")) {
        std::string list = names;
        for (size_t start = 0; start <= list.size();) {
            size_t end = list.find(',', start);
            if (end == std::string::npos)
                end = list.size();
            const std::string name = list.substr(start, end - start);
            if (!name.empty()) {
                const char* value = getenv(name.c_str());
                text += "env:" + name + (value ? "=" + std::string(value) : std::string(" unset")) + "\n";
            }
            start = end + 1;
        }
    }
    text += "argc=" + std::to_string(argc) + "\n";
    // Length-prefixed, so that any byte survives.
    for (int i = 0; i < argc; ++i)
        text += "argv=" + std::to_string(std::string(argv[i]).size()) + ":" + argv[i] + "\n";

    std::string tmp = std::string(out) + ".tmp";
    FILE* f = fopen(tmp.c_str(), "w");
    if (!f)
        return 4;
    fwrite(text.data(), 1, text.size(), f);
    fclose(f);
    if (rename(tmp.c_str(), out) != 0)
        return 5;
    const char* code = getenv("KC_BATCH_CHILD_EXIT");
    return code ? atoi(code) : 0;
}
