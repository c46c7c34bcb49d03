// Test helper: reports how it was started.
//   kc_probe_child <out-file> <exit-code> [any arguments...]
// Writes to <out-file> (atomically, via a rename) one line per fact, fields
// separated by tabs, with '\\', '\n' and '\t' escaped:
//   argv <text>            one line per argument, argv[0] first
//   cwd <dir>
//   uid <n> / gid <n> / groups <n,n,...> (sorted)
//   env <name> <value> or noenv <name> for each name in KC_PROBE_ENV (comma list)
//   pid <n> / pgid <n>
//   ignored <n,n,...> / blocked <n,n,...>  signals ignored / blocked at start
//   fds <n,n,...>          open descriptors at start
// Then exits with <exit-code>. Environment switches:
//   KC_PROBE_SLEEP_MS      sleep that long before exiting
//   KC_PROBE_GRANDCHILD    fork a grandchild that leaves the process group
//                          (setsid), writes its pid to this file and sleeps
#include <dirent.h>
#include <grp.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

static std::string Esc(const std::string& s)
{
    std::string o;
    for (char c : s) {
        if (c == '\\') o += "\\\\";
        else if (c == '\n') o += "\\n";
        else if (c == '\t') o += "\\t";
        else o += c;
    }
    return o;
}

static void WriteFileAtomically(const std::string& path, const std::string& text)
{
    std::string tmp = path + ".part";
    FILE* f = fopen(tmp.c_str(), "w");
    if (!f) _exit(120);
    fwrite(text.data(), 1, text.size(), f);
    fclose(f);
    if (rename(tmp.c_str(), path.c_str()) != 0) _exit(121);
}

int main(int argc, char** argv)
{
    if (argc < 3) return 122;
    std::string out;
    for (int i = 0; i < argc; ++i) out += "argv\t" + Esc(argv[i]) + "\n";
    char cwd[4096];
    out += std::string("cwd\t") + Esc(getcwd(cwd, sizeof cwd) ? cwd : "?") + "\n";
    out += "uid\t" + std::to_string(getuid()) + "\n";
    out += "gid\t" + std::to_string(getgid()) + "\n";
    int n = getgroups(0, nullptr);
    std::vector<gid_t> g(n > 0 ? n : 0);
    if (n > 0) getgroups(n, g.data());
    std::sort(g.begin(), g.end());
    std::string gl;
    for (size_t i = 0; i < g.size(); ++i) gl += (i ? "," : "") + std::to_string(g[i]);
    out += "groups\t" + gl + "\n";
    out += "pid\t" + std::to_string(getpid()) + "\n";
    out += "pgid\t" + std::to_string(getpgrp()) + "\n";
    std::string ignored, blocked;
    sigset_t mask;
    sigprocmask(SIG_SETMASK, nullptr, &mask);
    for (int s = 1; s < NSIG; ++s) {
        struct sigaction sa;
        if (sigaction(s, nullptr, &sa) == 0 && sa.sa_handler == SIG_IGN)
            ignored += (ignored.empty() ? "" : ",") + std::to_string(s);
        if (sigismember(&mask, s) == 1)
            blocked += (blocked.empty() ? "" : ",") + std::to_string(s);
    }
    out += "ignored\t" + ignored + "\n";
    out += "blocked\t" + blocked + "\n";
    std::vector<int> fds;
    if (DIR* d = opendir("/proc/self/fd")) {
        while (dirent* e = readdir(d))
            if (e->d_name[0] != '.' && atoi(e->d_name) != dirfd(d))
                fds.push_back(atoi(e->d_name));
        closedir(d);
    }
    std::sort(fds.begin(), fds.end());
    std::string fl;
    for (size_t i = 0; i < fds.size(); ++i) fl += (i ? "," : "") + std::to_string(fds[i]);
    out += "fds\t" + fl + "\n";
    if (const char* names = getenv("KC_PROBE_ENV")) {
        std::string all = names;
        size_t s = 0;
        while (s <= all.size()) {
            size_t e = all.find(',', s);
            if (e == std::string::npos) e = all.size();
            std::string name = all.substr(s, e - s);
            if (!name.empty()) {
                const char* v = getenv(name.c_str());
                out += v ? "env\t" + name + "\t" + Esc(v) + "\n" : "noenv\t" + name + "\n";
            }
            s = e + 1;
        }
    }
    if (const char* gc = getenv("KC_PROBE_GRANDCHILD")) {
        pid_t p = fork();
        if (p == 0) {
            setsid();
            WriteFileAtomically(gc, std::to_string(getpid()) + "\n");
            for (int i = 0; i < 600; ++i) sleep(1);
            _exit(0);
        }
    }
    WriteFileAtomically(argv[1], out);
    if (const char* ms = getenv("KC_PROBE_SLEEP_MS")) usleep(useconds_t(atol(ms)) * 1000);
    return atoi(argv[2]);
}
