// Process start, query, wait and termination across real processes, with the
// helper program kc_probe_child (see its header for what it reports).
#include <dirent.h>
#include <fcntl.h>
#include <grp.h>
#include <pwd.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <climits>
#include <cstdlib>
#include <fstream>
#include <map>
#include <memory>
#include <functional>
#include <algorithm>
#include <sstream>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "cxcore/Files.h"
#include "cxcore/OS.h"

using namespace std::chrono;

namespace {

// The directory path is joined without a separator, so it is expected to end in one.
std::string ProbePath()
{
    return core::GetExeDirPath() + "kc_probe_child";
}

struct TempDir {
    std::string path;
    TempDir()
    {
        // mkdtemp fills in the X characters in place and creates the directory.
        char tmpl[] = "/tmp/kc_proc_XXXXXX";
        path = mkdtemp(tmpl);
    }
    // Removes the whole tree when the test's scope ends, whatever it left inside.
    ~TempDir() { std::system(("rm -rf '" + path + "'").c_str()); }
};

// Reverses the probe's escaping: "\n" and "\t" become control characters and any other escaped
// character stands for itself, so "\\" gives one backslash. A trailing lone backslash is kept.
std::string Unesc(const std::string& s)
{
    std::string o;
    for (size_t i = 0; i < s.size(); ++i) {
        if (s[i] == '\\' && i + 1 < s.size()) {
            char c = s[++i];
            o += c == 'n' ? '\n' : c == 't' ? '\t' : c;
        } else {
            o += s[i];
        }
    }
    return o;
}

// The "?" defaults tell a line the probe never wrote apart from one it wrote empty.
struct Report {
    std::vector<std::string> argv;
    std::string cwd, groups;
    long uid = -1, gid = -1;
    std::map<std::string, std::string> env;  // "<unset>" for noenv
    long pid = -1, pgid = -1;
    std::string ignored = "?", blocked = "?", fds = "?";
};

// Each report line is a key followed by tab-separated fields. getline drops an empty last field,
// so a line ending in a tab gets that field back: "argv\t" gives {"argv", ""}.
bool ReadReport(const std::string& path, Report& r)
{
    std::ifstream in(path);
    if (!in)
        return false;
    std::string line;
    while (std::getline(in, line)) {
        std::vector<std::string> f;
        std::stringstream ss(line);
        std::string x;
        while (std::getline(ss, x, '\t'))
            f.push_back(x);
        if (line.back() == '\t')
            f.push_back("");
        if (f.empty())
            continue;
        // argv lines accumulate in report order, so index 0 is the child's argv[0].
        if (f[0] == "argv")
            r.argv.push_back(Unesc(f.size() > 1 ? f[1] : ""));
        else if (f[0] == "cwd")
            r.cwd = Unesc(f[1]);
        else if (f[0] == "uid")
            r.uid = std::stol(f[1]);
        else if (f[0] == "gid")
            r.gid = std::stol(f[1]);
        else if (f[0] == "groups")
            r.groups = f.size() > 1 ? f[1] : "";
        else if (f[0] == "env")
            r.env[f[1]] = Unesc(f.size() > 2 ? f[2] : "");
        else if (f[0] == "noenv")
            r.env[f[1]] = "<unset>";
        else if (f[0] == "pid")
            r.pid = std::stol(f[1]);
        else if (f[0] == "pgid")
            r.pgid = std::stol(f[1]);
        else if (f[0] == "ignored")
            r.ignored = f.size() > 1 ? f[1] : "";
        else if (f[0] == "blocked")
            r.blocked = f.size() > 1 ? f[1] : "";
        else if (f[0] == "fds")
            r.fds = f.size() > 1 ? f[1] : "";
    }
    return true;
}

// Starts the probe with `extra` arguments; waits for it; returns its exit code.
int RunProbe(const std::string& out, int exitCode, const std::vector<AString>& extra, KstrProcessOptions o = {})
{
    // The program path, the report path and the exit code become argv[0] to argv[2], and the extra
    // arguments follow.
    o.program = ProbePath();
    o.args.insert(o.args.begin(), {ProbePath(), out, std::to_string(exitCode)});
    o.args.insert(o.args.end(), extra.begin(), extra.end());
    KstrHandle h = INVALID_HANDLE;
    int pid = -1;
    int rc = KstrStartProcess(o, &h, &pid);
    // Start errors map below -1000, so they never look like an exit code from 0 to 255.
    if (rc != 0)
        return -1000 - rc;
    EXPECT_GT(pid, 0);
    EXPECT_EQ(KstrGetProcessId(h), pid);
    EXPECT_EQ(KstrWaitForSingleObject(h, 20000), 0);
    // 12345 shows through if the exit code is never read.
    int code = 12345;
    EXPECT_TRUE(KstrGetProcessExitCode(h, code));
    KstrCloseHandle(h);
    return code;
}

// Polls every 10 ms and checks once more after the deadline, so a condition that turns true at the
// last moment still counts.
bool WaitUntil(const std::function<bool()>& f, int ms)
{
    auto end = steady_clock::now() + milliseconds(ms);
    while (steady_clock::now() < end) {
        if (f())
            return true;
        std::this_thread::sleep_for(milliseconds(10));
    }
    return f();
}

// The state is the field after the last ')', because the command name in parentheses may itself
// hold spaces or ')'. The result is 0 once the /proc entry is gone, which for a child of ours
// means it has been reaped; a zombie still reads 'Z'.
char ProcState(int pid)
{
    std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
    std::string s;
    if (!std::getline(in, s))
        return 0;
    size_t p = s.rfind(')');
    return p != std::string::npos && p + 2 < s.size() ? s[p + 2] : 0;
}

// Only reads /proc, never calls wait, so counting does not reap the zombies it counts. The fields
// after the name are the state and then the parent pid.
int ZombieChildren()
{
    int n = 0;
    std::unique_ptr<DIR, int (*)(DIR*)> d(opendir("/proc"), closedir);
    while (struct dirent* e = d ? readdir(d.get()) : nullptr) {
        int pid = atoi(e->d_name);
        if (pid <= 0)
            continue;
        std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
        std::string s;
        if (!std::getline(in, s))
            continue;
        size_t p = s.rfind(')');
        if (p == std::string::npos)
            continue;
        std::istringstream rest(s.substr(p + 2));
        char state = 0;
        int ppid = 0;
        rest >> state >> ppid;
        if (ppid == getpid() && state == 'Z')
            ++n;
    }
    return n;
}

}  // namespace

// Every argument would do something if a shell read it; any such run would create the marker file.
// The empty argument and the embedded newline must also arrive intact.
TEST(KstrProcess, ArgumentVectorReachesTheChildUnchangedWithoutAShell)
{
    TempDir d;
    std::string marker = d.path + "/shell_ran";
    std::vector<AString> args = {
        "with blanks  inside", "$(touch " + marker + ")", "`touch " + marker + "`",
        "; touch " + marker, "| touch " + marker, "*", "a&&b", "it's", "back\\slash",
        "tab\there", "", "new\nline", "$HOME", "~",
    };
    std::string out = d.path + "/report";
    ASSERT_EQ(RunProbe(out, 0, args), 0);
    Report r;
    ASSERT_TRUE(ReadReport(out, r));
    // Three leading arguments come from RunProbe: the program path, the report path and the exit
    // code.
    ASSERT_EQ(r.argv.size(), args.size() + 3);
    EXPECT_EQ(r.argv[0], ProbePath());
    for (size_t i = 0; i < args.size(); ++i)
        EXPECT_EQ(r.argv[i + 3], args[i]) << i;
    EXPECT_FALSE(LongFileName(marker).Exists());
}

// Exactly one pair of double quotes is removed, and only when it encloses the whole argument. A
// lone quote, quotes that enclose only part of the argument, and single quotes are all kept.
TEST(KstrProcess, OneEnclosingQuotePairIsStripped)
{
    struct Case {
        const char* given;
        const char* seen;
    } cases[] = {
        {"\"a b\"", "a b"}, {"\"\"x\"\"", "\"x\""}, {"\"", "\""}, {"\"\"", ""},
        {"a\"b\"", "a\"b\""}, {"\"open", "\"open"}, {"'single'", "'single'"},
    };
    std::vector<AString> args;
    for (auto& c : cases)
        args.push_back(c.given);
    TempDir d;
    std::string out = d.path + "/report";
    // The program path and the output file argument may be quoted too.
    KstrProcessOptions o;
    o.program = "\"" + ProbePath() + "\"";
    o.args = {"\"" + ProbePath() + "\"", "\"" + out + "\"", "0"};
    o.args.insert(o.args.end(), args.begin(), args.end());
    KstrHandle h;
    ASSERT_EQ(KstrStartProcess(o, &h, nullptr), 0);
    ASSERT_EQ(KstrWaitForSingleObject(h, 20000), 0);
    KstrCloseHandle(h);
    Report r;
    ASSERT_TRUE(ReadReport(out, r));
    ASSERT_EQ(r.argv.size(), args.size() + 3);
    for (size_t i = 0; i < args.size(); ++i)
        EXPECT_EQ(r.argv[i + 3], cases[i].seen) << cases[i].given;
}

// An envAdd entry "NAME=value" sets a variable, splitting only at the first '=', and a bare "NAME"
// removes it. KC_PROBE_ENV lists the names the probe reports.
TEST(KstrProcess, WorkingDirectoryEnvironmentAndPathSearch)
{
    TempDir d;
    std::string work = d.path + "/work dir";
    mkdir(work.c_str(), 0755);
    setenv("KC_PARENT_ONLY", "from-parent", 1);
    setenv("KC_TO_REMOVE", "present", 1);
    KstrProcessOptions o;
    o.workDir = work;
    o.envAdd = {"KC_ADDED=a b=c", "KC_PARENT_ONLY=overridden", "KC_TO_REMOVE",
                "KC_PROBE_ENV=KC_ADDED,KC_PARENT_ONLY,KC_TO_REMOVE,HOME"};
    std::string out = d.path + "/report";
    // Exit code 3 is passed through, confirming that the probe ran with these options.
    ASSERT_EQ(RunProbe(out, 3, {}, o), 3);
    Report r;
    ASSERT_TRUE(ReadReport(out, r));
    EXPECT_EQ(r.cwd, work);
    EXPECT_EQ(r.env["KC_ADDED"], "a b=c");
    EXPECT_EQ(r.env["KC_PARENT_ONLY"], "overridden");
    EXPECT_EQ(r.env["KC_TO_REMOVE"], "<unset>");
    EXPECT_EQ(r.env["HOME"], getenv("HOME") ? getenv("HOME") : "<unset>");
    // The parent's own environment is untouched.
    EXPECT_STREQ(getenv("KC_PARENT_ONLY"), "from-parent");

    // A bare program name is searched in the child's PATH.
    KstrProcessOptions p;
    // With no program given, argv[0] is looked up in the PATH given to the child. The nonexistent
    // first entry must be passed over.
    p.envAdd = {"PATH=/nonexistent:" + core::GetExeDirPath()};
    p.args = {"kc_probe_child", d.path + "/report2", "0"};
    KstrHandle h;
    ASSERT_EQ(KstrStartProcess(p, &h, nullptr), 0);
    EXPECT_EQ(KstrWaitForSingleObject(h, 20000), 0);
    KstrCloseHandle(h);
    EXPECT_TRUE(LongFileName(d.path + "/report2").Exists());
    // Restores the parent environment for the tests that follow.
    unsetenv("KC_PARENT_ONLY");
    unsetenv("KC_TO_REMOVE");
}

// The child starts clean whichever way it is started (posix_spawn without a
// nice increment, fork and exec with one): default signal dispositions even
// for what the parent ignores, nothing blocked, its own process group, and
// only descriptors 0 to 2, with stdin and stdout redirected as asked.
TEST(KstrProcess, ChildStartsWithCleanSignalsGroupAndDescriptors)
{
    // Sets up parent state the child must not inherit: SIGUSR1 ignored, SIGUSR2 blocked and a
    // descriptor without close-on-exec. The child's stdout goes to a pipe, so descriptor 1 is
    // still the only trace of the pipe in "0,1,2".
    TempDir d;
    struct sigaction ignore {}, oldUsr1 {};
    ignore.sa_handler = SIG_IGN;
    sigaction(SIGUSR1, &ignore, &oldUsr1);
    sigset_t block, oldMask;
    sigemptyset(&block);
    sigaddset(&block, SIGUSR2);
    pthread_sigmask(SIG_BLOCK, &block, &oldMask);
    const int leaked = open("/dev/null", O_RDONLY);  // no O_CLOEXEC
    ASSERT_GE(leaked, 3);
    int pipefd[2];
    ASSERT_EQ(0, pipe(pipefd));
    for (int nice : {0, 1}) {
        SCOPED_TRACE(nice == 0 ? "spawned" : "forked");
        const std::string out = d.path + "/clean" + std::to_string(nice);
        KstrProcessOptions o;
        o.niceIncrement = nice;
        o.nullStdin = true;
        o.stdoutFd = pipefd[1];
        o.args = {ProbePath(), out, "0"};
        KstrHandle h = INVALID_HANDLE;
        int pid = -1;
        ASSERT_EQ(0, KstrStartProcess(o, &h, &pid));
        EXPECT_EQ(KstrWaitForSingleObject(h, 20000), 0);
        int code = -1;
        EXPECT_TRUE(KstrGetProcessExitCode(h, code));
        EXPECT_EQ(0, code);
        KstrCloseHandle(h);
        Report r;
        ASSERT_TRUE(ReadReport(out, r));
        EXPECT_EQ(pid, r.pid);
        // A pid equal to its process group id means the child leads a group of its own.
        EXPECT_EQ(r.pid, r.pgid);
        EXPECT_EQ("", r.ignored);
        EXPECT_EQ("", r.blocked);
        EXPECT_EQ("0,1,2", r.fds);
    }
    close(pipefd[0]);
    close(pipefd[1]);
    close(leaked);
    // The mask and handler are restored only after both start paths have been checked.
    pthread_sigmask(SIG_SETMASK, &oldMask, nullptr);
    sigaction(SIGUSR1, &oldUsr1, nullptr);
}

// The child's mask is ours with the added bits set: a daemon's 0 gains them,
// a stricter mask is never loosened, and nothing added inherits ours as is.
TEST(KstrProcess, ChildFileMaskIsOursWithTheAddedBits)
{
    TempDir d;
    // Captures the umask when constructed, setting it to 0 for now, and restores it at scope exit,
    // including on an ASSERT return.
    struct MaskBack {
        mode_t old = umask(0);
        ~MaskBack() { umask(old); }
    } back;
    const struct {
        mode_t ours;
        int added;
        const char* seen;
    } cases[] = {{0, 0, "0000"},     {077, 0, "0077"},   {0, 022, "0022"},  {002, 022, "0022"},
                 {027, 022, "0027"}, {077, 022, "0077"}, {022, 077, "0077"}};
    int n = 0;
    for (auto const& c : cases) {
        SCOPED_TRACE(testing::Message() << std::oct << std::showbase << "ours " << c.ours << " added " << c.added);
        umask(c.ours);
        const std::string out = d.path + "/mask" + std::to_string(n++);
        KstrProcessOptions o;
        o.program = "/bin/sh";
        // The shell's umask builtin writes the child's mask to the file; the expected text is four
        // octal digits.
        o.args = {"sh", "-c", "umask > " + out};
        o.addedFileMask = c.added;
        KstrHandle h = INVALID_HANDLE;
        ASSERT_EQ(0, KstrStartProcess(o, &h, nullptr));
        EXPECT_EQ(KstrWaitForSingleObject(h, 20000), 0);
        KstrCloseHandle(h);
        std::ifstream in(out);
        std::string text;
        std::getline(in, text);
        EXPECT_EQ(text, c.seen);
    }
}

TEST(KstrProcess, ExitCodesAreReadBackAnd149WhileRunning)
{
    TempDir d;
    // 255 is the largest value an exit status holds.
    for (int code : {0, 1, 42, 255}) {
        EXPECT_EQ(RunProbe(d.path + "/r" + std::to_string(code), code, {}), code);
    }
    KstrProcessOptions o;
    // The sleep keeps the probe running long enough to observe it while still active and to time
    // out a 50 ms wait.
    o.envAdd = {"KC_PROBE_SLEEP_MS=400"};
    o.args = {ProbePath(), d.path + "/slow", "9"};
    KstrHandle h;
    ASSERT_EQ(KstrStartProcess(o, &h, nullptr), 0);
    int code = 0;
    ASSERT_TRUE(KstrGetProcessExitCode(h, code));
    EXPECT_EQ(code, KSTR_STILL_ACTIVE);
    EXPECT_EQ(KstrWaitForSingleObject(h, 50), KSTR_WAIT_TIMEOUT);
    EXPECT_EQ(KstrWaitForSingleObject(h, KSTR_INFINITE), 0);
    ASSERT_TRUE(KstrGetProcessExitCode(h, code));
    EXPECT_EQ(code, 9);
    // Process handles stay signalled (many waiters may look).
    EXPECT_EQ(KstrWaitForSingleObject(h, 0), 0);
    KstrCloseHandle(h);
    code = 77;
    // A closed handle is refused, and the output argument is left as it was.
    EXPECT_FALSE(KstrGetProcessExitCode(h, code));
    EXPECT_EQ(code, 77);
}

// A start that cannot run reports it at once. The fault, a start that learns
// of the failure only by waiting on the child (a report pipe that stays open,
// a wait for the child's end), hangs: 10 s is far above a failed exec on a
// loaded sanitizer build and far below that hang (the 120 s test time-out).
TEST(KstrProcess, ProgramThatCannotRunFailsAtOnce)
{
    constexpr long long kFailsWithinMs = 10000;
    TempDir d;
    std::string notExec = d.path + "/not_exec";
    std::ofstream(notExec) << "#!/bin/sh\nexit 0\n";
    chmod(notExec.c_str(), 0644);
    std::string noShebang = d.path + "/script_without_shebang";
    std::ofstream(noShebang) << "touch " << d.path << "/ran\n";
    chmod(noShebang.c_str(), 0755);
    struct Case {
        std::string program;
        std::string workDir;
        int err;
    } cases[] = {
        {"/nonexistent/kc_program", "", ENOENT},
        {"kc_no_such_program_anywhere", "", ENOENT},
        {notExec, "", EACCES},
        {noShebang, "", ENOEXEC},  // no shell takes over
        {ProbePath(), d.path + "/missing_dir", ENOENT},
        {d.path, "", EACCES},
    };
    for (auto& c : cases) {
        // Non-default sentinels show that a failed start resets both the handle and the pid.
        KstrHandle h = 12345;
        int pid = 12345;
        auto t0 = steady_clock::now();
        AString args[] = {c.program, d.path + "/out", "0"};
        // A program without a shebang must fail with ENOEXEC; unlike execvp, no fallback to a
        // shell is made. A directory as the program gives EACCES, and a missing working directory
        // gives ENOENT.
        int rc = KstrCreateProcess(c.program, args, 3, &h, &pid, c.workDir, -1, -1, -1, 0, true, false, true, -1);
        EXPECT_EQ(rc, c.err) << c.program << ": " << core::GetSystemErrorString(rc);
        EXPECT_EQ(h, INVALID_HANDLE);
        EXPECT_EQ(pid, -1);
        EXPECT_LT(duration_cast<milliseconds>(steady_clock::now() - t0).count(), kFailsWithinMs);
    }
    // Neither the script nor the probe ran, so neither file exists.
    EXPECT_FALSE(LongFileName(d.path + "/ran").Exists());
    EXPECT_FALSE(LongFileName(d.path + "/out").Exists());
    // No failed child was left as a zombie (looked up without reaping).
    EXPECT_EQ(ZombieChildren(), 0);
}

TEST(KstrProcess, ChildrenAreReapedEvenWithoutAHandle)
{
    TempDir d;
    int pid = -1;
    AString args[] = {ProbePath(), d.path + "/r", "5"};
    // KstrCreateProcess2 returns only a pid. The /proc entry vanishing shows the library reaped
    // the child anyway, because a zombie would still read 'Z'.
    ASSERT_EQ(KstrCreateProcess2(ProbePath(), args, 3, pid, true, "", -1, -1, -1, 0, true, true, -1), 0);
    ASSERT_GT(pid, 0);
    EXPECT_TRUE(WaitUntil([&] { return ProcState(pid) == 0; }, 10000)) << "state " << ProcState(pid);

    KstrHandle h;
    args[2] = "6";
    // An empty program makes argv[0] the program, and args[2] now asks for exit code 6.
    ASSERT_EQ(KstrCreateProcess("", args, 3, &h, &pid, "", -1, -1, -1, 0, true, true, true, -1), 0);
    KstrCloseHandle(h);  // before it ends
    EXPECT_TRUE(WaitUntil([&] { return ProcState(pid) == 0; }, 10000)) << "state " << ProcState(pid);
    // A handle for an ended process is refused.
    EXPECT_EQ(KstrGetProcess(pid), INVALID_HANDLE);
}

TEST(KstrProcess, EnvironmentChangedMeanwhileReachesEveryChildWhole)
{
    // Each new variable can move the environment table; a start copying it
    // at that moment must not read the old one.
    TempDir d;
    ASSERT_EQ(KstrSetEnvironmentVariable("KC_ENV_FIRST", "set"), 0);
    std::atomic<bool> done{false};
    std::thread changer([&] {
        // The names wrap at 20000, so the environment keeps growing up to 20000 extra variables
        // while children start.
        for (int i = 0; !done; ++i)
            KstrSetEnvironmentVariable(("KC_ENV_CHANGE_" + std::to_string(i % 20000)).c_str(), "x");
    });
    KstrProcessOptions o;
    o.envAdd = {"KC_PROBE_ENV=KC_ENV_FIRST"};
    // 150 starts race the changing thread, and each one must still carry the variable set before
    // it began.
    for (int i = 0; i < 150; ++i) {
        const std::string out = d.path + "/env" + std::to_string(i);
        ASSERT_EQ(RunProbe(out, 0, {}, o), 0) << i;
        Report r;
        ASSERT_TRUE(ReadReport(out, r)) << i;
        EXPECT_EQ(r.env["KC_ENV_FIRST"], "set") << i;
    }
    done = true;
    changer.join();
}

TEST(KstrProcess, AChildThatIsGoneIsNeverHandedOutAgain)
{
    // Many children ending at once keep their reapers busy: a look-up right
    // after one is gone must not meet a reaper that has not reported yet.
    TempDir d;
    constexpr int kChildren = 64;
    std::vector<int> pids;
    for (int i = 0; i < kChildren; ++i) {
        int pid = -1;
        AString args[] = {ProbePath(), d.path + "/r" + std::to_string(i), "0"};
        // The children are started without handles, so only the library's reapers collect them.
        ASSERT_EQ(KstrCreateProcess2(ProbePath(), args, 3, pid, true, "", -1, -1, -1, 0, true, false, -1), 0);
        pids.push_back(pid);
    }
    std::vector<bool> checked(kChildren, false);
    int left = kChildren;
    auto deadline = steady_clock::now() + seconds(20);
    // Polls with no sleep until every child's /proc entry is gone, then checks a lookup at that
    // moment. Children still running after 20 s leave left above 0.
    while (left > 0 && steady_clock::now() < deadline) {
        for (int i = 0; i < kChildren; ++i) {
            if (checked[i] || ProcState(pids[i]) != 0)
                continue;
            KstrHandle h = KstrGetProcess(pids[i]);
            EXPECT_EQ(h, INVALID_HANDLE) << "child " << pids[i] << " is gone";
            if (h != INVALID_HANDLE)
                KstrCloseHandle(h);
            checked[i] = true;
            --left;
        }
    }
    EXPECT_EQ(left, 0);
}

TEST(KstrProcess, LookUpByPidAndAZombieCountsAsEnded)
{
    // A child of this process that our library did not start: we may look at
    // it but never reap it.
    int gate[2];
    ASSERT_EQ(pipe(gate), 0);
    pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
        // The child blocks until the parent closes the write end. read then returns 0 at end of
        // file; only errors such as EINTR repeat the read.
        char c;
        close(gate[1]);
        while (read(gate[0], &c, 1) < 0) {
        }
        _exit(23);
    }
    close(gate[0]);
    KstrHandle h = KstrGetProcess(pid);
    ASSERT_NE(h, INVALID_HANDLE);
    EXPECT_EQ(KstrGetProcessId(h), pid);
    int code = 0;
    ASSERT_TRUE(KstrGetProcessExitCode(h, code));
    EXPECT_EQ(code, KSTR_STILL_ACTIVE);
    EXPECT_EQ(KstrWaitForSingleObject(h, 30), KSTR_WAIT_TIMEOUT);
    close(gate[1]);  // let it exit; it stays a zombie until we reap it
    // Only a zombie exists now; the library must detect the end without reaping.
    ASSERT_TRUE(WaitUntil([&] { return ProcState(pid) == 'Z'; }, 5000));
    // The wait ends and exit code 23 is read while the zombie remains for waitpid below.
    EXPECT_EQ(KstrWaitForSingleObject(h, 5000), 0);
    ASSERT_TRUE(KstrGetProcessExitCode(h, code));
    EXPECT_EQ(code, 23);
    // A zombie counts as ended, so a new lookup is refused.
    EXPECT_EQ(KstrGetProcess(pid), INVALID_HANDLE);
    KstrCloseHandle(h);
    // The exit status is still ours to collect.
    int status = 0;
    ASSERT_EQ(waitpid(pid, &status, 0), pid);
    EXPECT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 23);

    EXPECT_EQ(KstrGetProcess(pid), INVALID_HANDLE);  // gone
    // Pids -1 and 0 name groups of processes in kill and waitpid, so neither may yield a handle.
    EXPECT_EQ(KstrGetProcess(-1), INVALID_HANDLE);
    EXPECT_EQ(KstrGetProcess(0), INVALID_HANDLE);
}

TEST(KstrProcess, LookUpOfOurOwnChildSharesItsExit)
{
    TempDir d;
    KstrProcessOptions o;
    o.envAdd = {"KC_PROBE_SLEEP_MS=300"};
    o.args = {ProbePath(), d.path + "/r", "4"};
    KstrHandle h;
    int pid;
    ASSERT_EQ(KstrStartProcess(o, &h, &pid), 0);
    KstrHandle h2 = KstrGetProcess(pid);
    ASSERT_NE(h2, INVALID_HANDLE);
    // The lookup gives a second, distinct handle for the same child.
    ASSERT_NE(h2, h);
    KstrHandle both[2] = {KstrCreateEvent(false, false), h2};
    // The first handle is an event nothing sets, so with waitAll false the result must be index 1
    // when the child exits.
    EXPECT_EQ(KstrWaitForMultipleObjects(2, both, false, 20000), 1);
    int code = 0;
    ASSERT_TRUE(KstrGetProcessExitCode(h, code));
    EXPECT_EQ(code, 4);
    ASSERT_TRUE(KstrGetProcessExitCode(h2, code));
    EXPECT_EQ(code, 4);
    KstrCloseHandle(both[0]);
    KstrCloseHandle(h);
    KstrCloseHandle(h2);
}

TEST(KstrProcess, TerminateTreeKillsChildAndEscapedGrandchild)
{
    TempDir d;
    std::string gcFile = d.path + "/grandchild.pid";
    KstrProcessOptions o;
    // The probe sleeps and starts a grandchild that leaves its process group and writes its pid to
    // gcFile. Killing the child's group alone would miss it.
    o.envAdd = {"KC_PROBE_SLEEP_MS=60000", "KC_PROBE_GRANDCHILD=" + gcFile};
    o.args = {ProbePath(), d.path + "/r", "0"};
    KstrHandle h;
    int pid;
    ASSERT_EQ(KstrStartProcess(o, &h, &pid), 0);
    ASSERT_TRUE(WaitUntil([&] { return LongFileName(gcFile).Exists(); }, 10000));
    int gc = 0;
    std::ifstream(gcFile) >> gc;
    ASSERT_GT(gc, 0);
    ASSERT_NE(ProcState(gc), 0);
    EXPECT_NE(getpgid(gc), pid);  // it left the child's process group
    auto t0 = steady_clock::now();
    EXPECT_TRUE(KstrTerminateProcessTree(h));
    EXPECT_EQ(KstrWaitForSingleObject(h, 10000), 0);
    EXPECT_LT(duration_cast<milliseconds>(steady_clock::now() - t0).count(), 10000);
    int code = 0;
    KstrGetProcessExitCode(h, code);
    // 128 + SIGKILL is how the library reports death by that signal.
    EXPECT_EQ(code, 128 + SIGKILL);
    // The grandchild was re-parented when its parent died; it must be gone or
    // dead (a zombie waiting for init).
    EXPECT_TRUE(WaitUntil([&] { char s = ProcState(gc); return s == 0 || s == 'Z'; }, 5000)) << ProcState(gc);
    // Terminating a tree that has already ended still returns true.
    EXPECT_TRUE(KstrTerminateProcessTree(h));  // already ended: fine
    KstrCloseHandle(h);
}

TEST(KstrProcess, ConcurrentStartsFromManyThreads)
{
    TempDir d;
    std::atomic<int> good{0};
    std::vector<std::thread> ts;
    for (int t = 0; t < 4; ++t)
        ts.emplace_back([&, t] {
            for (int i = 0; i < 5; ++i) {
                // Codes 0 to 34 are distinct per thread and run, so every report file and expected
                // exit code differs.
                int code = t * 10 + i;
                if (RunProbe(d.path + "/r" + std::to_string(code), code, {}) == code)
                    ++good;
            }
        });
    for (auto& t : ts)
        t.join();
    EXPECT_EQ(good.load(), 20);
}

TEST(KstrProcess, UserSwitchToNobody)
{
    if (geteuid() != 0)
        GTEST_SKIP() << "needs root";
    struct passwd* pw = getpwnam("nobody");
    ASSERT_NE(pw, nullptr);
    const uid_t uid = pw->pw_uid;
    const gid_t gid = pw->pw_gid;
    // The probe must be reachable and the report writable for that user.
    TempDir d;
    chmod(d.path.c_str(), 0777);
    std::string probe = d.path + "/kc_probe_child";
    // The probe is copied into a directory open to all users, because its usual path may not be
    // reachable for that user.
    ASSERT_EQ(std::system(("cp '" + ProbePath() + "' '" + probe + "' && chmod 755 '" + probe + "'").c_str()), 0);

    // Groups from the password entry.
    KstrProcessOptions o;
    o.program = probe;
    o.args = {probe, d.path + "/r1", "0"};
    o.uid = int(uid);
    KstrHandle h;
    ASSERT_EQ(KstrStartProcess(o, &h, nullptr), 0);
    ASSERT_EQ(KstrWaitForSingleObject(h, 20000), 0);
    KstrCloseHandle(h);
    Report r;
    ASSERT_TRUE(ReadReport(d.path + "/r1", r));
    EXPECT_EQ(r.uid, long(uid));
    EXPECT_EQ(r.gid, long(gid));
    // Room for 64 groups. The report is compared as an ascending list without repeats, so the
    // expected list is sorted and deduplicated.
    int ng = 64;
    std::vector<gid_t> expected(ng);
    ASSERT_GE(getgrouplist("nobody", gid, expected.data(), &ng), 0);
    expected.resize(size_t(ng));
    std::sort(expected.begin(), expected.end());
    expected.erase(std::unique(expected.begin(), expected.end()), expected.end());
    std::string want;
    for (size_t i = 0; i < expected.size(); ++i)
        want += (i ? "," : "") + std::to_string(expected[i]);
    EXPECT_EQ(r.groups, want);

    // Exactly the groups asked for: none of root's remain.
    o.args[1] = d.path + "/r2";
    o.gid = int(gid);
    o.explicitGroups = true;
    // With explicitGroups only the listed ids are set, whether or not a group entry exists; the
    // report lists them ascending.
    o.groups = {gid, 43210};
    ASSERT_EQ(KstrStartProcess(o, &h, nullptr), 0);
    ASSERT_EQ(KstrWaitForSingleObject(h, 20000), 0);
    KstrCloseHandle(h);
    Report r2;
    ASSERT_TRUE(ReadReport(d.path + "/r2", r2));
    EXPECT_EQ(r2.uid, long(uid));
    EXPECT_EQ(r2.gid, long(gid));
    EXPECT_EQ(r2.groups, std::to_string(std::min<gid_t>(gid, 43210)) + "," + std::to_string(std::max<gid_t>(gid, 43210)));

    // The switch happens before the working directory is entered: a
    // directory that user may not enter fails the start.
    std::string closed = d.path + "/closed";
    // The directory belongs to root with mode 0700, so the switched user cannot enter it. The
    // start itself returns EACCES, and the missing r3 shows the probe never ran.
    mkdir(closed.c_str(), 0700);
    o.workDir = closed;
    o.args[1] = d.path + "/r3";
    EXPECT_EQ(KstrStartProcess(o, &h, nullptr), EACCES);
    EXPECT_FALSE(LongFileName(d.path + "/r3").Exists());
}

TEST(KstrProcess, UserSwitchFailuresFailTheStart)
{
    // A uid without a password entry has no groups to take.
    uid_t unknown = 54321;
    // Counts up from 54321 to the first uid that has no password entry.
    while (getpwuid(unknown))
        ++unknown;
    TempDir d;
    KstrProcessOptions o;
    o.args = {ProbePath(), d.path + "/r", "0"};
    o.uid = int(unknown);
    KstrHandle h = 99;
    // The start fails without a child, and the handle is reset from its sentinel.
    EXPECT_NE(KstrStartProcess(o, &h, nullptr), 0);
    EXPECT_EQ(h, INVALID_HANDLE);
    // As root the switch to uid 0 would succeed, so this case runs only for other users.
    if (geteuid() != 0) {
        // Not root: the kernel refuses the switch inside the child.
        o.uid = 0;
        o.gid = 0;
        EXPECT_EQ(KstrStartProcess(o, &h, nullptr), EPERM);
    }
    EXPECT_FALSE(LongFileName(d.path + "/r").Exists());
}
