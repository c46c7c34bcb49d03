// A scheduler proxy library for the scheduler-environment tests, built in
// variants from this one source (compile definitions):
//   TL_NAME          its name ("alpha"); it is in its environment when the
//                    name is listed in KC_SCHED_ACTIVE (comma-separated)
//   TL_PREFIX_ID     the prefix of its prefixed entries (may be empty)
//   TL_PREFIXED      exports "<prefix>_<entry>"
//   TL_UNPREFIXED    exports "<entry>"
//   TL_NEVER_ACTIVE  never in its environment
// Every entry call appends "<library path> <exported name> <arguments>" to
// the file KC_SCHED_LOG. Queries answer from KC_SCHED_* variables; the
// launch entries start the executable here as a real process with the
// framework and the user argument, as a scheduler would on a host.
// Built against the plain headers only, as a real library is.
#include <dlfcn.h>
#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "SchedulerEnvironmentEntries.h"

#define TL_API extern "C" __attribute__((visibility("default")))
#define TL_STR2(x) #x
#define TL_STR(x) TL_STR2(x)
#define TL_PASTE2(a, b) a##b
#define TL_PASTE(a, b) TL_PASTE2(a, b)

extern char** environ;

namespace {

thread_local const char* t_symbol = "";

std::string LibraryPath()
{
    Dl_info info{};
    return dladdr(reinterpret_cast<void*>(&LibraryPath), &info) && info.dli_fname ? info.dli_fname : "?";
}

void Log(const std::string& args)
{
    const char* path = std::getenv("KC_SCHED_LOG");
    if (!path)
        return;
    if (FILE* f = std::fopen(path, "a")) {
        std::fprintf(f, "%s %s %s\n", LibraryPath().c_str(), t_symbol, args.c_str());
        std::fclose(f);
    }
}

const char* Env(const char* name)
{
    return std::getenv(name);
}

// Two-call protocol over the text of a variable; unset: false.
bool Text(const char* variable, const char* fallback, char* buffer, unsigned* size)
{
    const char* value = Env(variable);
    if (!value)
        value = fallback;
    Log(buffer ? "fill" : "size");
    if (!value || !size)
        return false;
    // KC_SCHED_UNTERMINATED: sizes and fills without the terminating NUL,
    // as a careless library does.
    const unsigned needed = unsigned(std::strlen(value)) + (Env("KC_SCHED_UNTERMINATED") ? 0 : 1);
    if (!buffer) {
        *size = needed;
        return true;
    }
    if (*size < needed)
        return false;
    std::memcpy(buffer, value, needed);
    return true;
}

// KC_SCHED_LAUNCH_RESULT: the launch fails with that code, starting nothing.
int Spawn(const char* executable, const char* framework, const char* user)
{
    if (const char* result = Env("KC_SCHED_LAUNCH_RESULT"))
        return std::atoi(result);
    char* argv[] = {const_cast<char*>(executable), const_cast<char*>(framework), const_cast<char*>(user), nullptr};
    // The started process does not share the caller's output, as on a
    // cluster host.
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
    pid_t pid = -1;
    const int r = posix_spawn(&pid, executable, &actions, nullptr, argv, environ);
    posix_spawn_file_actions_destroy(&actions);
    if (r != 0)
        return 7;
    if (const char* pidFile = Env("KC_SCHED_PID_LOG"))
        if (FILE* f = std::fopen(pidFile, "a")) {
            std::fprintf(f, "%d %s\n", int(pid), executable);
            std::fclose(f);
        }
    return 0;
}

bool InEnvironmentImpl()
{
#ifdef TL_NEVER_ACTIVE
    Log("");
    return false;
#else
    Log("");
    const std::string list = std::string(",") + (Env("KC_SCHED_ACTIVE") ? Env("KC_SCHED_ACTIVE") : "") + ",";
    return list.find(std::string(",") + TL_NAME + ",") != std::string::npos;
#endif
}
bool DisplayNameImpl(char* b, unsigned* s) { return Text("KC_SCHED_DISPLAY_NAME", TL_NAME, b, s); }
bool JobIdImpl(char* b, unsigned* s) { return Text("KC_SCHED_JOB_ID", nullptr, b, s); }
bool TempDirImpl(char* b, unsigned* s) { return Text("KC_SCHED_TEMP_DIR", nullptr, b, s); }
bool SigTermImpl(char* b, unsigned* s) { return Text("KC_SCHED_SIGTERM", nullptr, b, s); }
bool MachinesImpl(char* b, unsigned* s) { return Text("KC_SCHED_MACHINES", nullptr, b, s); }
bool UseTQVImpl()
{
    Log("");
    return Env("KC_SCHED_USE_TQV") != nullptr;
}
int HostMemoryImpl(const char* host)
{
    Log(host);
    return Env("KC_SCHED_HOST_MEMORY") ? std::atoi(Env("KC_SCHED_HOST_MEMORY")) : -1;
}
int LaunchImpl(const char* host, const char* exe, const char* framework, const char* user)
{
    Log(std::string(host) + " " + exe + " [" + user + "]" +
        (std::strstr(framework, "EnvBlock") ? " envblock" : " noenvblock"));
    return Spawn(exe, framework, user);
}
int LaunchOnHostsImpl(const char* host, const char* exe, const char* framework, const char* user,
                      const char* const* hosts)
{
    std::string list;
    for (const char* const* h = hosts; *h; ++h)
        list += std::string(list.empty() ? "" : ",") + *h;
    Log(std::string(host) + " " + exe + " [" + user + "] hosts=" + list +
        (std::strstr(framework, "EnvBlock") ? " envblock" : " noenvblock"));
    return Spawn(exe, framework, user);
}
int RelaunchImpl()
{
    Log("");
    return 0;
}
void PrepareImpl()
{
    Log("");
}
bool SendEnvImpl(const char* host)
{
    Log(host);
    return Env("KC_SCHED_SEND_ENV") != nullptr;
}
int ExecImpl(std::string& err, std::string& out, int function, const CmdLineStruct& cmd,
             const SubmissionUserStruct& user, const std::string& text)
{
    std::string args;
    for (const std::string& a : cmd.args)
        args += "<" + a + ">";
    Log(std::to_string(function) + " " + args + " user=[" + user.userName + "|" + user.password + "] text=[" + text +
        "]");
    err = "exec error";
    out = "exec " + std::to_string(function) + " " + args;
    return 40 + function;
}

}  // namespace

#ifdef TL_PREFIXED
#define TL_ENTRY_P(ret, name, params, impl, args)                            \
    TL_API ret TL_PASTE(TL_PREFIX_ID, TL_PASTE(_, name)) params             \
    {                                                                       \
        t_symbol = TL_STR(TL_PASTE(TL_PREFIX_ID, TL_PASTE(_, name)));       \
        return impl args;                                                   \
    }
#else
#define TL_ENTRY_P(ret, name, params, impl, args)
#endif
#ifdef TL_UNPREFIXED
#define TL_ENTRY_U(ret, name, params, impl, args) \
    TL_API ret name params                        \
    {                                             \
        t_symbol = #name;                         \
        return impl args;                         \
    }
#else
#define TL_ENTRY_U(ret, name, params, impl, args)
#endif
#define TL_ENTRY(ret, name, params, impl, args) \
    TL_ENTRY_P(ret, name, params, impl, args) TL_ENTRY_U(ret, name, params, impl, args)

#define TL_TEXT_PARAMS (char* b, unsigned* s)
#define TL_LAUNCH_PARAMS (const char* h, const char* e, const char* f, const char* u)

TL_ENTRY(bool, IsProductLaunchedInYourEnvironment, (), InEnvironmentImpl, ())
TL_ENTRY(bool, GetSchedulerDisplayName, TL_TEXT_PARAMS, DisplayNameImpl, (b, s))
TL_ENTRY(bool, GetThisJobID, TL_TEXT_PARAMS, JobIdImpl, (b, s))
TL_ENTRY(bool, GetUseTQVForEngineLaunch, (), UseTQVImpl, ())
TL_ENTRY(bool, GetTempDirectory, TL_TEXT_PARAMS, TempDirImpl, (b, s))
TL_ENTRY(bool, GetMessageStringToRegisterForSigTerm, TL_TEXT_PARAMS, SigTermImpl, (b, s))
TL_ENTRY(bool, GetMachineListAvailableForDistribution, TL_TEXT_PARAMS, MachinesImpl, (b, s))
TL_ENTRY(int, GetHostMemoryInMB, (const char* h), HostMemoryImpl, (h))
TL_ENTRY(int, LaunchProcess, TL_LAUNCH_PARAMS, LaunchImpl, (h, e, f, u))
TL_ENTRY(int, LaunchProcessOnHosts, (const char* h, const char* e, const char* f, const char* u, const char* const* l),
         LaunchOnHostsImpl, (h, e, f, u, l))
TL_ENTRY(int, RelaunchSelf, (), RelaunchImpl, ())
TL_ENTRY(void, PrepareForShutDown, (), PrepareImpl, ())
TL_ENTRY(bool, GetSendEnvVarsToRemoteProc, (const char* h), SendEnvImpl, (h))
TL_ENTRY(int, ExecProxyFunc,
         (std::string & err, std::string& out, int fn, const CmdLineStruct& cmd, const SubmissionUserStruct& user,
          const std::string& text),
         ExecImpl, (err, out, fn, cmd, user, text))
