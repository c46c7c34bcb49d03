/*
 * Starts child processes on POSIX systems, tracks them as waitable handles, and queries or kills
 * them. KstrStartProcess builds the argument vector, the merged environment and the resolved
 * executable path before any fork. It then starts the child with posix_spawn, or with fork and
 * exec when a user switch, nice increment or file mask is asked for. Each started child is
 * registered in OwnChildren under Lock(), and a detached reaper thread waits for it, stores its
 * exit code and signals its waitable. EnvironmentLock keeps setenv calls and holds apart from the
 * environment copies made for children. A process tree is killed by first stopping each descendant
 * found in /proc, then sending SIGKILL to all of them.
 */
#include "cxcore/Process.h"

#include <dirent.h>
#include <fcntl.h>
#include <grp.h>
#include <pwd.h>
#include <signal.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <map>
#include <set>
#include <thread>

#include "OSInternal.h"
#include "cxcore/Log.h"
#include "cxcore/OS.h"

extern char** environ;

using namespace kstr_detail;

// Removes one pair of quotes only when both ends are '"' and the length is at least 2; "\"a b\""
// becomes "a b", while a lone "\"" is returned unchanged.
AString KstrStripEnclosingQuotes(const AString& arg)
{
    if (arg.size() >= 2 && arg.front() == '"' && arg.back() == '"')
        return arg.substr(1, arg.size() - 2);
    return arg;
}

// Splits on spaces and tabs outside double quotes, and the quote characters stay in the token:
// `run "a b"  c` gives `run`, `"a b"` and `c`. Runs of blanks yield no empty tokens, and an
// unclosed quote keeps the rest of the line in one token.
std::vector<AString> KstrSplitCommandLine(const AString& commandLine)
{
    std::vector<AString> out;
    AString cur;
    bool inToken = false, inQuotes = false;
    for (char c : commandLine) {
        if (!inQuotes && (c == ' ' || c == '\t')) {
            if (inToken)
                out.push_back(cur);
            cur.clear();
            inToken = false;
            continue;
        }
        if (c == '"')
            inQuotes = !inQuotes;
        cur += c;
        inToken = true;
    }
    if (inToken)
        out.push_back(cur);
    return out;
}

namespace {

// Between changes of the environment and copies of it for a child.
std::mutex& EnvironmentLock()
{
    static std::mutex* m = new std::mutex();  // never destroyed: detached threads may still start processes
    return *m;
}

// What the child reports through the pipe when it cannot start.
struct ChildFailure {
    // Which child step failed, from 1 to 7 as passed by ForkChild.
    int stage;
    // The errno of that step.
    int err;
};

// Sends the stage and the current errno to the parent over the close-on-exec pipe, retrying on
// EINTR, then leaves with status 127 through _exit, so no atexit handlers or stdio flushes run in
// the child. errno is captured before the write so the write cannot change it.
[[noreturn]] void ChildFail(int fd, int stage)
{
    ChildFailure f{stage, errno};
    ssize_t w;
    do
        w = write(fd, &f, sizeof f);
    while (w < 0 && errno == EINTR);
    _exit(127);
}

// Closes every descriptor from lowest upward except keep. With close_range it closes two spans
// around keep, so lowest 3 and keep 7 close 3 to 6 and then 8 upward; when keep is below lowest
// only one span is closed. If the syscall is absent or fails, a plain close loop runs, capped at
// 65536.
void CloseFrom(int lowest, int keep)
{
#ifdef SYS_close_range
    bool ok = true;
    if (keep > lowest)
        ok = syscall(SYS_close_range, lowest, keep - 1, 0) == 0;
    if (ok && syscall(SYS_close_range, keep >= lowest ? keep + 1 : lowest, ~0U, 0) == 0)
        return;
#endif
    long max = sysconf(_SC_OPEN_MAX);
    if (max < 0 || max > 65536)
        max = 65536;
    for (int fd = lowest; fd < max; ++fd)
        if (fd != keep)
            close(fd);
}

// True only for an existing regular file the caller may execute, so a directory with its x bit set
// is rejected.
bool IsExecutableFile(const std::string& path)
{
    struct stat st;
    return stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode) && access(path.c_str(), X_OK) == 0;
}

// execvp's search, done before the fork (the child may not allocate).
int ResolveProgram(const std::string& program, const char* pathVar, std::string& out)
{
    if (program.empty())
        return ENOENT;
    if (program.find('/') != std::string::npos) {
        out = program;
        return 0;
    }
    // Without a PATH in the child's environment, a fixed search list is used.
    std::string path = pathVar ? pathVar : "/usr/local/bin:/usr/bin:/bin";
    size_t start = 0;
    int err = ENOENT;
    // The `<=` lets a trailing ':' produce a final empty entry, which like any empty entry means
    // the current directory: "/bin:" tries /bin/prog and then ./prog.
    while (start <= path.size()) {
        size_t end = path.find(':', start);
        if (end == std::string::npos)
            end = path.size();
        std::string dir = path.substr(start, end - start);
        if (dir.empty())
            dir = ".";
        std::string cand = dir + "/" + program;
        if (IsExecutableFile(cand)) {
            out = cand;
            return 0;
        }
        // A candidate that exists but cannot be executed turns the final result into EACCES
        // instead of ENOENT, while the search goes on.
        if (access(cand.c_str(), F_OK) == 0)
            err = EACCES;
        start = end + 1;
    }
    return err;
}

// The password entry's gid and group list for a uid.
int GroupsOfUid(uid_t uid, gid_t& gid, std::vector<gid_t>& groups)
{
    // Sizes the buffer from sysconf or 2048 and doubles it on ERANGE up to 4 MiB; other errors are
    // returned as they are, and a uid with no entry gives ESRCH.
    long sz = sysconf(_SC_GETPW_R_SIZE_MAX);
    size_t size = sz > 0 ? size_t(sz) : 2048;
    for (;;) {
        std::vector<char> buf(size);
        struct passwd pw, *res = nullptr;
        int rc = getpwuid_r(uid, &pw, buf.data(), buf.size(), &res);
        if (rc == ERANGE && size < (1u << 22)) {
            size *= 2;
            continue;
        }
        if (rc != 0)
            return rc;
        if (!res)
            return ESRCH;
        gid = pw.pw_gid;
        // When the array is too small, getgrouplist stores the needed count in got; the array
        // grows to that count or doubles, for at most 8 tries before ENOMEM.
        int n = 32;
        for (int tries = 0; tries < 8; ++tries) {
            groups.assign(size_t(n), 0);
            int got = n;
            if (getgrouplist(pw.pw_name, gid, groups.data(), &got) >= 0) {
                groups.resize(size_t(got));
                return 0;
            }
            n = got > n ? got : n * 2;
        }
        return ENOMEM;
    }
}

// Waits for the child on a detached thread that holds its own reference to the waitable. After
// waitpid it takes Lock(), stores the decoded exit code, removes the OwnChildren entry only if
// that entry still points to this waitable (so a newer entry under the same pid is left alone) and
// wakes the waiters. std::thread throws when no thread can be created, and then lazyReap hands the
// reaping to waits and queries.
void StartReaper(const std::shared_ptr<Waitable>& w)
{
    try {
        std::thread([w] {
            int status = 0;
            pid_t r;
            do
                r = waitpid(w->pid, &status, 0);
            while (r < 0 && errno == EINTR);
            std::lock_guard<std::mutex> g(Lock());
            // ECHILD: someone else reaped it (or SIGCHLD is ignored).
            w->exitCode = (r == w->pid) ? DecodeWaitStatus(status) : KSTR_EXIT_CODE_UNKNOWN;
            auto it = OwnChildren().find(w->pid);
            if (it != OwnChildren().end() && it->second.lock() == w)
                OwnChildren().erase(it);
            Signal(*w);
        }).detach();
    } catch (...) {
        std::lock_guard<std::mutex> g(Lock());
        w->lazyReap = true;  // waits and queries reap it instead
    }
}

// fork and exec, for a start that needs steps posix_spawn lacks (a user
// switch, a nice increment, a file-creation mask). 0 and `pid`, or the errno
// of the failed step.
int ForkChild(const KstrProcessOptions& o, const std::string& exePath, std::vector<char*>& argv,
              std::vector<char*>& envp, bool switchUser, gid_t gid, const std::vector<gid_t>& groups, pid_t& pid)
{
    int pipefd[2];
    // The pipe is close-on-exec: a successful execve closes the child's end and the parent reads
    // end-of-file, while each failure path writes one ChildFailure record first.
    if (pipe2(pipefd, O_CLOEXEC) != 0)
        return errno;

    pid = fork();
    if (pid < 0) {
        const int err = errno;
        close(pipefd[0]);
        close(pipefd[1]);
        return err;
    }
    if (pid == 0) {
        int rep = pipefd[1];
        close(pipefd[0]);
        // A clean signal state: nothing blocked, nothing ignored.
        sigset_t none;
        sigemptyset(&none);
        sigprocmask(SIG_SETMASK, &none, nullptr);
        struct sigaction dfl;
        memset(&dfl, 0, sizeof dfl);
        dfl.sa_handler = SIG_DFL;
        // SIGKILL and SIGSTOP are skipped because their actions cannot be changed.
        for (int s = 1; s < NSIG; ++s)
            if (s != SIGKILL && s != SIGSTOP)
                sigaction(s, &dfl, nullptr);
        // The parent also calls setpgid for the child, so the group exists whichever process runs
        // first.
        if (o.newProcessGroup && setpgid(0, 0) != 0)
            ChildFail(rep, 1);
        // Descriptors first (the pipe must not be overwritten), at or above 3
        // only by dup'ing to 0..2.
        int fds[3] = {o.stdinFd, o.stdoutFd, o.stderrFd};
        // With no stdin given and nullStdin set, /dev/null is opened, and the loop below moves it
        // onto 0.
        if (fds[0] < 0 && o.nullStdin) {
            int n = open("/dev/null", O_RDONLY);
            if (n < 0)
                ChildFail(rep, 2);
            fds[0] = n;
        }
        // A descriptor already in its place is left alone; one equal to the report pipe is refused
        // with EBADF as stage 2.
        for (int i = 0; i < 3; ++i) {
            if (fds[i] < 0 || fds[i] == i)
                continue;
            if (fds[i] == rep) {
                errno = EBADF;
                ChildFail(rep, 2);
            }
            if (dup2(fds[i], i) < 0)
                ChildFail(rep, 2);
        }
        // The report pipe is kept open so that later steps can still report a failure.
        if (o.closeOtherFds)
            CloseFrom(3, rep);
        if (o.niceIncrement != 0) {
            // getpriority can return -1 as a real value, so errno is cleared and checked to tell
            // an error from a result; current 0 with increment 5 gives 5, and a failed setpriority
            // is ignored.
            errno = 0;
            int cur = getpriority(PRIO_PROCESS, 0);
            if (errno == 0)
                setpriority(PRIO_PROCESS, 0, cur + o.niceIncrement);
        }
        if (switchUser) {
            // Groups, then gid, then uid; raw calls act on this (only) thread.
            if (syscall(SYS_setgroups, groups.size(), groups.empty() ? nullptr : groups.data()) != 0)
                ChildFail(rep, 3);
            if (syscall(SYS_setresgid, gid, gid, gid) != 0)
                ChildFail(rep, 4);
            if (syscall(SYS_setresuid, o.uid, o.uid, o.uid) != 0)
                ChildFail(rep, 5);
        }
        // chdir runs after the user switch, so the new identity must be allowed into the
        // directory.
        if (!o.workDir.empty() && chdir(o.workDir.c_str()) != 0)
            ChildFail(rep, 6);
        if (o.addedFileMask != 0)
            umask(umask(0) | (mode_t(o.addedFileMask) & 0777));
        execve(exePath.c_str(), argv.data(), envp.data());
        // execve returns only on failure.
        ChildFail(rep, 7);
    }

    // The parent closes its write end, so the read below ends once the child's copy is closed by
    // exec or exit.
    close(pipefd[1]);
    if (o.newProcessGroup)
        setpgid(pid, pid);  // also from here, so the group exists on return
    ChildFailure f{0, 0};
    ssize_t n;
    do
        n = read(pipefd[0], &f, sizeof f);
    while (n < 0 && errno == EINTR);
    close(pipefd[0]);
    // n == 0 means the exec succeeded; any bytes read mean the child reported a failure.
    if (n > 0) {
        // The child could not start; it has exited or is about to.
        int status;
        // The failed child is reaped here, since no reaper thread is started for it.
        while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
        }
        VadUvazo(4, "*Info: KstrCreateProcess: starting %s failed at step %d: %s\n",
                 exePath.c_str(), f.stage, core::GetSystemErrorString(f.err).c_str());
        // A reported errno of 0 still maps to ECHILD, so the caller always sees the failure.
        return f.err != 0 ? f.err : ECHILD;
    }
    return 0;
}

// posix_spawn: the child shares our memory until its exec instead of copying
// the page tables of a large, threaded parent. Same child state as
// ForkChild: default signal dispositions, nothing blocked, its own group,
// descriptors 0 to 2 only. An exec failure comes back as its errno.
int SpawnChild(const KstrProcessOptions& o, const std::string& exePath, char* const* argv, char* const* envp,
               pid_t& pid)
{
    posix_spawnattr_t attr;
    posix_spawn_file_actions_t actions;
    int err = posix_spawnattr_init(&attr);
    if (err != 0)
        return err;
    err = posix_spawn_file_actions_init(&actions);
    if (err != 0) {
        posix_spawnattr_destroy(&attr);
        return err;
    }
    sigset_t none, all;
    sigemptyset(&none);
    // Every signal except SIGKILL and SIGSTOP is reset to its default action in the child.
    sigfillset(&all);
    sigdelset(&all, SIGKILL);
    sigdelset(&all, SIGSTOP);
    short flags = POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF;
    if (o.newProcessGroup)
        flags |= POSIX_SPAWN_SETPGROUP;
    int fds[3] = {o.stdinFd, o.stdoutFd, o.stderrFd};
    err = posix_spawnattr_setsigmask(&attr, &none);
    if (err == 0)
        err = posix_spawnattr_setsigdefault(&attr, &all);
    if (err == 0 && o.newProcessGroup)
        err = posix_spawnattr_setpgroup(&attr, 0);
    if (err == 0)
        err = posix_spawnattr_setflags(&attr, flags);
    if (err == 0 && fds[0] < 0 && o.nullStdin)
        err = posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    for (int i = 0; err == 0 && i < 3; ++i)
        if (fds[i] >= 0 && fds[i] != i)
            err = posix_spawn_file_actions_adddup2(&actions, fds[i], i);
    if (err == 0 && o.closeOtherFds)
        err = posix_spawn_file_actions_addclosefrom_np(&actions, 3);
    if (err == 0 && !o.workDir.empty())
        err = posix_spawn_file_actions_addchdir_np(&actions, o.workDir.c_str());
    if (err == 0)
        err = posix_spawn(&pid, exePath.c_str(), &actions, &attr, argv, envp);
    posix_spawn_file_actions_destroy(&actions);
    posix_spawnattr_destroy(&attr);
    return err;
}

}  // namespace

// Returns 0 and fills handle and pid on success; on any failure returns an errno-style code,
// leaving the handle INVALID_HANDLE and the pid -1.
int KstrStartProcess(const KstrProcessOptions& o, KstrHandle* handle, int* pidOut)
{
    if (handle)
        *handle = INVALID_HANDLE;
    if (pidOut)
        *pidOut = -1;

    // Everything the child needs is built here: between fork and exec it may
    // only make system calls.
    std::vector<std::string> args;
    for (auto const& a : o.args)
        args.push_back(KstrStripEnclosingQuotes(a));
    std::string program = KstrStripEnclosingQuotes(o.program);
    // With no program, argv[0] names the program, and with no arguments the program becomes
    // argv[0]: program "" with args {"ls","-l"} runs ls as "ls -l", and both empty gives EINVAL.
    if (program.empty()) {
        if (args.empty())
            return EINVAL;
        program = args[0];
    }
    if (args.empty())
        args.push_back(program);

    std::map<std::string, std::string> envOverride;
    std::set<std::string> envRemove;
    // "NAME=value" overrides a variable and a bare "NAME" removes it; empty entries and entries
    // starting with '=' are ignored, and the last override of a name wins. {"A=1","B"} sets A to 1
    // and drops B.
    for (auto const& e : o.envAdd) {
        size_t eq = e.find('=');
        if (eq == 0 || e.empty())
            continue;
        if (eq == std::string::npos)
            envRemove.insert(e);
        else
            envOverride[e.substr(0, eq)] = e.substr(eq + 1);
    }
    std::vector<std::string> env;
    {
        // The environment is copied under EnvironmentLock so that a concurrent
        // KstrSetEnvironmentVariable cannot change it mid-copy.
        std::lock_guard<std::mutex> g(EnvironmentLock());
        for (char** p = environ; p && *p; ++p) {
            std::string entry = *p;
            std::string name = entry.substr(0, entry.find('='));
            if (envOverride.count(name) || envRemove.count(name))
                continue;
            env.push_back(entry);
        }
    }
    for (auto const& kv : envOverride)
        env.push_back(kv.first + "=" + kv.second);
    // PATH is taken from the child's environment, and the last PATH= entry wins.
    const char* pathVar = nullptr;
    for (auto const& e : env)
        if (e.compare(0, 5, "PATH=") == 0)
            pathVar = e.c_str() + 5;

    std::string exePath;
    int err = ResolveProgram(program, pathVar, exePath);
    if (err != 0)
        return err;

    // argv and envp point into args and env, which must outlive the start; both arrays end with a
    // null pointer.
    std::vector<char*> argv, envp;
    for (auto& a : args)
        argv.push_back(&a[0]);
    argv.push_back(nullptr);
    for (auto& e : env)
        envp.push_back(&e[0]);
    envp.push_back(nullptr);

    // A negative uid keeps the caller's identity. A given gid is used with the explicit groups or
    // just itself; without one, the uid's password entry supplies the gid and groups, and explicit
    // groups still replace the list.
    bool switchUser = o.uid >= 0;
    gid_t gid = 0;
    std::vector<gid_t> groups;
    if (switchUser) {
        if (o.gid >= 0) {
            gid = gid_t(o.gid);
            groups = o.explicitGroups ? o.groups : std::vector<gid_t>{gid};
        } else {
            err = GroupsOfUid(uid_t(o.uid), gid, groups);
            if (err != 0)
                return err;
            if (o.explicitGroups)
                groups = o.groups;
        }
    }

    pid_t pid = -1;
    // posix_spawn cannot set a mask, nice value or identity.
    if (switchUser || o.niceIncrement != 0 || o.addedFileMask != 0) {
        err = ForkChild(o, exePath, argv, envp, switchUser, gid, groups, pid);
    } else if ((err = SpawnChild(o, exePath, argv.data(), envp.data(), pid)) != 0) {
        VadUvazo(4, "*Info: KstrCreateProcess: starting %s failed: %s\n", exePath.c_str(),
                 core::GetSystemErrorString(err).c_str());
    }
    if (err != 0)
        return err;

    auto w = std::make_shared<Waitable>();
    w->kind = Waitable::kProcess;
    w->manualReset = true;
    w->pid = pid;
    w->ours = true;
    w->groupLeader = o.newProcessGroup;
    {
        // The child is registered before the reaper starts, so the reaper's removal always finds
        // the entry.
        std::lock_guard<std::mutex> g(Lock());
        OwnChildren()[pid] = w;
    }
    StartReaper(w);
    if (handle)
        *handle = AddHandle(w);
    if (pidOut)
        *pidOut = pid;
    return 0;
}

// Positional wrapper over KstrStartProcess; a null args pointer means no arguments, whatever argc
// is.
int KstrCreateProcess(const AString& program, const AString* args, int argc,
                      KstrHandle* handle, int* pid, const AString& workDir,
                      int stdinFd, int stdoutFd, int stderrFd, int niceIncrement,
                      bool newProcessGroup, bool nullStdin, bool closeOtherFds, int uid)
{
    KstrProcessOptions o;
    o.program = program;
    for (int i = 0; args && i < argc; ++i)
        o.args.push_back(args[i]);
    o.workDir = workDir;
    o.stdinFd = stdinFd;
    o.stdoutFd = stdoutFd;
    o.stderrFd = stderrFd;
    o.niceIncrement = niceIncrement;
    o.newProcessGroup = newProcessGroup;
    o.nullStdin = nullStdin;
    o.closeOtherFds = closeOtherFds;
    o.uid = uid;
    return KstrStartProcess(o, handle, pid);
}

int KstrCreateProcess2(const AString& program, const AString* args, int argc, int& pid,
                       bool nullStdin, const AString& workDir,
                       int stdinFd, int stdoutFd, int stderrFd, int niceIncrement,
                       bool closeOtherFds, bool newProcessGroup, int uid)
{
    // The flags are passed in a different order than they are declared here; no handle is made,
    // only the pid is returned.
    return KstrCreateProcess(program, args, argc, nullptr, &pid, workDir, stdinFd, stdoutFd,
                             stderrFd, niceIncrement, newProcessGroup, nullStdin, closeOtherFds, uid);
}

int KstrSetEnvironmentVariable(const char* name, const char* value)
{
    // Sets or replaces the variable under EnvironmentLock and returns 0 or errno.
    std::lock_guard<std::mutex> g(EnvironmentLock());
    return setenv(name, value, 1) == 0 ? 0 : errno;
}

// Holds EnvironmentLock for the object's lifetime. The mutex is not recursive, so the owning
// thread must not start a process or call KstrSetEnvironmentVariable while holding it.
KstrEnvironmentHold::KstrEnvironmentHold()
{
    EnvironmentLock().lock();
}

KstrEnvironmentHold::~KstrEnvironmentHold()
{
    EnvironmentLock().unlock();
}

namespace {

// Our reaper reports an exit only once it holds the lock again, after waitpid
// has returned: the kernel knows first. Asked without reaping, so the reaper
// still collects the exit code.
bool OwnChildHasEnded(pid_t pid)
{
    siginfo_t info{};
    // WNOWAIT leaves the zombie in place; with WNOHANG a live child leaves si_pid at the zeroed 0,
    // which reads as not ended.
    if (waitid(P_PID, id_t(pid), &info, WEXITED | WNOHANG | WNOWAIT) != 0)
        return errno == ECHILD;  // already reaped
    return info.si_pid == pid;   // a zombie
}

}  // namespace

// Our own child gets a new handle to its shared waitable unless it has ended. Any other pid is
// checked in /proc: a missing, zombie or dead process gives INVALID_HANDLE, and its start time is
// recorded. groupLeader is set only when the pid leads a group other than ours.
KstrHandle KstrGetProcess(int pid)
{
    if (pid <= 0)
        return INVALID_HANDLE;
    std::shared_ptr<Waitable> w;
    {
        std::lock_guard<std::mutex> g(Lock());
        auto it = OwnChildren().find(pid);
        if (it != OwnChildren().end())
            w = it->second.lock();
        if (w) {
            RefreshProcess(*w);
            if (w->signalled || OwnChildHasEnded(pid))
                return INVALID_HANDLE;
        }
    }
    if (!w) {
        char state = 0;
        unsigned long long start = ReadProcStat(pid, &state, nullptr, nullptr);
        if (start == 0 || state == 'Z' || state == 'X')
            return INVALID_HANDLE;
        w = std::make_shared<Waitable>();
        w->kind = Waitable::kProcess;
        w->manualReset = true;
        w->pid = pid;
        w->startTime = start;
        w->groupLeader = getpgid(pid) == pid && getpgid(0) != pid;
    }
    return AddHandle(w);
}

int KstrGetProcessId(KstrHandle handle)
{
    auto w = FindHandle(handle);
    return (w && w->kind == Waitable::kProcess) ? w->pid : -1;
}

bool KstrGetProcessExitCode(KstrHandle handle, int& code)
{
    auto w = FindHandle(handle);
    if (!w || w->kind != Waitable::kProcess)
        return false;
    std::lock_guard<std::mutex> g(Lock());
    RefreshProcess(*w);
    code = w->signalled ? w->exitCode : KSTR_STILL_ACTIVE;
    return true;
}

// Returns 0 when the process's stat cannot be read.
int KstrGetParentProcessId(int pid)
{
    int ppid = 0;
    if (ReadProcStat(pid, nullptr, nullptr, &ppid) == 0)
        return 0;
    return ppid;
}

namespace {
// Live descendants of `root` (by parent links in /proc), root excluded.
std::set<int> Descendants(int root)
{
    // Builds a parent-to-child map from each numeric /proc entry, skipping zombies, then walks it
    // depth-first from root. A pid is pushed only when first added to out, so none is visited
    // twice: root 10 with 11 (parent 10) and 12 (parent 11) gives {11, 12}.
    std::multimap<int, int> children;  // ppid -> pid
    if (DIR* d = opendir("/proc")) {
        while (struct dirent* e = readdir(d)) {
            char* end;
            long pid = strtol(e->d_name, &end, 10);
            if (*end || pid <= 0)
                continue;
            int ppid = 0;
            char state = 0;
            if (ReadProcStat(int(pid), &state, nullptr, &ppid) != 0 && state != 'Z')
                children.emplace(ppid, int(pid));
        }
        closedir(d);
    }
    std::set<int> out;
    std::vector<int> todo{root};
    while (!todo.empty()) {
        int p = todo.back();
        todo.pop_back();
        auto range = children.equal_range(p);
        for (auto it = range.first; it != range.second; ++it)
            if (out.insert(it->second).second)
                todo.push_back(it->second);
    }
    return out;
}
}  // namespace

// Returns true if the process had already ended, or if the final SIGKILL to it succeeded or found
// it gone. Up to 20 rounds rescan /proc and stop each new descendant, ending early after a round
// that finds none; then the group, the root and each member are killed, and SIGKILL still kills
// stopped processes.
bool KstrTerminateProcessTree(KstrHandle handle)
{
    auto w = FindHandle(handle);
    if (!w || w->kind != Waitable::kProcess)
        return false;
    int pid;
    bool groupLeader;
    {
        std::lock_guard<std::mutex> g(Lock());
        RefreshProcess(*w);
        if (w->signalled)
            return true;
        pid = w->pid;
        groupLeader = w->groupLeader;
    }
    // Freeze the tree first so that nobody forks or slips away to init while
    // we collect it, then kill every member.
    std::set<int> tree{pid};
    kill(pid, SIGSTOP);
    for (int round = 0; round < 20; ++round) {
        bool grew = false;
        for (int p : Descendants(pid)) {
            if (tree.insert(p).second) {
                kill(p, SIGSTOP);
                grew = true;
            }
        }
        if (!grew)
            break;
    }
    // -pid signals the whole group; this is skipped when it is our own group, which would kill the
    // caller too.
    if (groupLeader && pid != getpgid(0))
        kill(-pid, SIGKILL);
    bool ok = kill(pid, SIGKILL) == 0 || errno == ESRCH;
    for (int p : tree)
        if (p != pid)
            kill(p, SIGKILL);
    return ok;
}
