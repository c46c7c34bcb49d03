#pragma once
// Starts a child for the test proxy libraries without a shell: `args[0]` is
// a full path, the environment is this process's with `vars` applied (an
// empty value removes the variable), and `dir`, when not empty, is its
// working directory. Everything the child needs is built before the fork,
// so that only async-signal-safe calls follow it (the daemon is threaded).
// Only descriptors 0 to 2 reach the child; `stdoutFd` >= 0 becomes its 1.
#include <unistd.h>

#include <cstring>
#include <map>
#include <string>
#include <vector>

inline pid_t SpawnChild(const std::vector<std::string>& args, const std::map<std::string, std::string>& vars,
                        const std::string& dir, int stdoutFd, bool newSession)
{
    if (args.empty())
        return -1;
    std::vector<std::string> env;
    for (char** e = environ; *e; ++e) {
        const char* eq = std::strchr(*e, '=');
        if (!vars.count(eq ? std::string(*e, size_t(eq - *e)) : std::string(*e)))
            env.push_back(*e);
    }
    for (const auto& v : vars)
        if (!v.second.empty())
            env.push_back(v.first + "=" + v.second);
    std::vector<char*> argv, envp;
    for (const auto& a : args)
        argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    for (auto& e : env)
        envp.push_back(const_cast<char*>(e.c_str()));
    envp.push_back(nullptr);
    const long maxFd = sysconf(_SC_OPEN_MAX);
    const pid_t pid = fork();
    if (pid != 0)
        return pid;
    if (newSession)
        setsid();
    if (stdoutFd >= 0)
        dup2(stdoutFd, 1);
    for (long fd = 3; fd < (maxFd > 0 ? maxFd : 1024); ++fd)
        close(int(fd));
    if (!dir.empty() && chdir(dir.c_str()) != 0)
        _exit(126);
    execve(argv[0], argv.data(), envp.data());
    _exit(127);
}
