#pragma once
// Child processes: start, look up, query, wait (KstrWaitForSingleObject on
// the handle) and terminate.
//
// Arguments go to execve unchanged apart from one pair of enclosing double
// quotes per argument ("a b" -> a b, ""x"" -> "x"); no shell ever runs, so
// blanks and shell characters are plain text. A program name without '/' is
// searched in the child's PATH. Every child we start is reaped by a thread of
// its own, so it never stays a zombie, whether or not a handle is kept; do
// not reap it elsewhere (a SIGCHLD set to SIG_IGN makes its exit code
// unknown, -1).
#include <sys/types.h>

#include <vector>

#include "cxcore/AString.h"

typedef int KstrHandle;

// Exit code of a process that has not ended.
constexpr int KSTR_STILL_ACTIVE = 149;
// Exit code of a process that ended when its status could not be learnt.
constexpr int KSTR_EXIT_CODE_UNKNOWN = -1;

struct KstrProcessOptions {
    AString program;                 // empty: args[0]
    std::vector<AString> args;       // argv; args[0] is the program's name
    std::vector<AString> envAdd;     // "NAME=value" set, "NAME" removed, in the child
    AString workDir;                 // empty: the caller's
    int stdinFd = -1;                // -1: inherited (or /dev/null with nullStdin)
    int stdoutFd = -1;
    int stderrFd = -1;
    int niceIncrement = 0;
    bool newProcessGroup = true;     // the child leads a group of its own
    bool nullStdin = false;
    bool closeOtherFds = true;       // only 0, 1 and 2 survive into the child
    // User switch, -1 = keep. With a uid and no gid, the gid and the
    // supplementary groups come from the uid's password entry (which must
    // exist). With explicitGroups, `groups` is taken as given.
    int uid = -1;
    int gid = -1;
    bool explicitGroups = false;
    std::vector<gid_t> groups;
    // Bits added to the file-creation mask the child inherits from us (0:
    // ours unchanged). Added, never replacing it: a daemon runs with 0, yet a
    // caller's stricter mask must not be loosened either.
    int addedFileMask = 0;
};

// Starts a process. 0 and the handle and/or pid filled (either pointer may be
// null), or an errno value: a program that cannot be run (missing, not
// executable, bad directory, a failed user switch) fails here, not later.
int KstrStartProcess(const KstrProcessOptions& options, KstrHandle* handle, int* pid);

// Positional form. `program` empty: args[0]. Four descriptors/numbers are
// stdin, stdout, stderr (-1 inherit) and the nice increment.
int KstrCreateProcess(const AString& program, const AString* args, int argc,
                      KstrHandle* handle, int* pid, const AString& workDir,
                      int stdinFd, int stdoutFd, int stderrFd, int niceIncrement,
                      bool newProcessGroup, bool nullStdin, bool closeOtherFds, int uid);
// Pid-only form used by launchers; the child is reaped on its own.
int KstrCreateProcess2(const AString& program, const AString* args, int argc, int& pid,
                       bool nullStdin, const AString& workDir,
                       int stdinFd, int stdoutFd, int stderrFd, int niceIncrement,
                       bool closeOtherFds, bool newProcessGroup, int uid);

// setenv for a process that may start children on other threads meanwhile:
// the start copies the environment under the same lock, so it never reads
// the table while a change moves it. 0 or an errno value.
int KstrSetEnvironmentVariable(const char* name, const char* value);

// Holds that same lock for its lifetime: no change through
// KstrSetEnvironmentVariable completes and no child start copies the
// environment meanwhile, so several variables read under it are one state.
// Never change the environment or start a process while holding it.
class KstrEnvironmentHold {
public:
    KstrEnvironmentHold();
    ~KstrEnvironmentHold();
    KstrEnvironmentHold(const KstrEnvironmentHold&) = delete;
    KstrEnvironmentHold& operator=(const KstrEnvironmentHold&) = delete;
};

// Splits a command line at blanks and tabs; double quotes group blanks and
// stay in the token (the process start strips one enclosing pair).
std::vector<AString> KstrSplitCommandLine(const AString& commandLine);
// One pair of enclosing double quotes removed, when there is one.
AString KstrStripEnclosingQuotes(const AString& arg);

// A handle for a running process, or -1 when there is none (gone, or ended
// and not yet reaped by its parent).
KstrHandle KstrGetProcess(int pid);
// Process id of a process handle, -1 for anything else.
int KstrGetProcessId(KstrHandle handle);
// Sets `code` to 149 while the process runs, else to its exit code (128 +
// signal number after a signal; -1 when unknown). False for a bad handle,
// which leaves `code` unchanged.
bool KstrGetProcessExitCode(KstrHandle handle, int& code);
// Kills the process, its process group (when it leads one) and all its
// descendants. True when the process was signalled or had already ended.
bool KstrTerminateProcessTree(KstrHandle handle);
// Parent of `pid` (0 when unknown).
int KstrGetParentProcessId(int pid);
