// A scheduler proxy library for the adapter tests, built against the entry
// header alone. Every call appends one line to the file that KCTEST_SCHED_LOG
// names: the entry and its plain arguments, '|'-separated. Answers come from
// variables (KCTEST_SCHED_RESULT: the result of every job entry;
// KCTEST_SCHED_NODES: node names, ','-separated; KCTEST_SCHED_WARNING: the
// text GetProxySpecs answers with). Variants leave entries out
// (KT_NO_STATE, KT_NO_NONUNIFORM, KT_NO_SPECS) or write the file KCTEST_SCHED_MARKER when
// loaded (KT_MARKER).
//
// With KCTEST_SCHED_RUN set, the submit entries act as a small scheduler:
// the command line (its first argument a full path) runs as a child in the
// job's working directory with the job's variables, the output is the job
// id "kc<pid>", and GetJobState and AbortJob follow that child (2 running,
// 6 done, 7 aborted).
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "SchedulerProxyEntries.h"
#include "SpawnChild.h"

// Each entry becomes an unmangled C symbol with default visibility, so whatever loads this proxy
// library can look the entry up by its plain name even when the build hides other symbols.
#define KT_API extern "C" __attribute__((visibility("default")))

namespace {
// The file is opened, appended to and closed for every line, so lines from separate calls land in
// call order with no handle kept between them; with KCTEST_SCHED_LOG unset or the file not
// openable, nothing is written and the entry goes on as usual.
void Log(const std::string& line)
{
    if (const char* path = std::getenv("KCTEST_SCHED_LOG")) {
        if (FILE* f = std::fopen(path, "a")) {
            std::fprintf(f, "%s\n", line.c_str());
            std::fclose(f);
        }
    }
}
// atoi gives 0 for text that is not a number, so "abc" acts like an unset variable, while "3x"
// gives 3.
int Result()
{
    const char* r = std::getenv("KCTEST_SCHED_RESULT");
    return r ? std::atoi(r) : 0;
}
// Only the presence of a password shows, as "+pw", never its text: user "ann" with a password logs
// "ann+pw", an empty user with none logs "".
std::string Of(const SubmissionUserStruct& u) { return u.userName + (u.password.empty() ? "" : "+pw"); }
std::string Of(const CmdLineStruct& c)
{
    // Brackets keep argument boundaries visible: the arguments "a b" and "c" give "[a b][c]", and
    // an empty argument shows as "[]".
    std::string s;
    for (const auto& a : c.args)
        s += "[" + a + "]";
    return s;
}
std::string Of(const JobParallelizationStruct& p)
{
    // The five fields in this fixed order, joined by '/', for example "1/4/2/2/0".
    return std::to_string(p.exclusive) + "/" + std::to_string(p.totalEngines) + "/" + std::to_string(p.coresPerEngine) +
           "/" + std::to_string(p.maxEnginesPerNode) + "/" + std::to_string(p.reserved);
}
std::string Of(const NonUniformComputeResourcesStruct& n)
{
    // Each node as name:engines:cores followed by ';', for example "n1:2:4;n2:1:8;"; no nodes
    // gives "".
    std::string s;
    for (const auto& x : n.nodes)
        s += x.nodeName + ":" + std::to_string(x.numEngines) + ":" + std::to_string(x.numCores) + ";";
    return s;
}
std::string Of(const UniformComputeResourcesStruct& u)
{
    // Attributes in the container's order, each followed by ';', for example "queue=short;".
    std::string s;
    for (const auto& a : u.attributes)
        s += a.first + "=" + a.second + ";";
    return s;
}
// The jobs this library started, by id; the daemon may call from several
// threads.
struct RunJob {
    pid_t pid = -1;
    // Once set to 6 or 7 it is never cleared, so later calls answer without waiting on the process
    // again.
    int exitState = 0;  // 0 while running
};
// Guards g_jobs for every read and write in StartJob and FollowJob.
std::mutex g_jobsLock;
std::map<std::string, RunJob> g_jobs;

// Only the presence of the variable counts, so even an empty value turns run mode on.
bool RunMode() { return std::getenv("KCTEST_SCHED_RUN") != nullptr; }

// Starts the command line; "" when it could not.
std::string StartJob(const CmdLineStruct& cmd, const JobOptionsStruct& options, const IJobParameters& params)
{
    // The new session makes the child a process-group leader, which lets FollowJob signal -pid to
    // reach everything the command started. The -1 leaves the child's output where this process's
    // goes, and a job variable with an empty value is removed from its environment.
    const pid_t pid = SpawnChild(cmd.args, options.envVars, params.GetWorkingDirectory(), -1, true);
    // Only a failed fork gives -1 here; a path that cannot run still gets an id, and its child
    // exits 127, so that job soon reads as done (6).
    if (pid < 0)
        return std::string();
    // A child with pid 4321 gets the id "kc4321".
    const std::string id = "kc" + std::to_string(pid);
    // The lock is taken only after the fork, so the spawn happens outside it.
    std::lock_guard<std::mutex> g(g_jobsLock);
    g_jobs[id].pid = pid;
    return id;
}

// 2 running, 6 done, 7 aborted; -1 for a job this library did not start.
int FollowJob(const std::string& id, bool abort)
{
    // The lock is held to the end, so an abort and a state query for one job never call waitpid at
    // the same time.
    std::lock_guard<std::mutex> g(g_jobsLock);
    auto it = g_jobs.find(id);
    if (it == g_jobs.end())
        return -1;
    RunJob& job = it->second;
    // Only a running job is aborted; a job already at 6 or 7 keeps that state.
    if (job.exitState == 0 && abort) {
        // No blocking wait: a daemon that ignores SIGCHLD would wait for all its children.
        kill(-job.pid, SIGKILL);
        waitpid(job.pid, nullptr, WNOHANG);
        // Set to 7 whether or not the WNOHANG wait reaped the child, so later calls report it
        // aborted without looking at the process.
        job.exitState = 7;
    }
    if (job.exitState == 0) {
        // ECHILD: a daemon that ignores SIGCHLD had the child reaped already.
        const pid_t waited = waitpid(job.pid, nullptr, WNOHANG);
        // waitpid returns 0 while the child still runs, which leaves the state at 0 and the answer
        // at 2.
        if (waited == job.pid || (waited < 0 && errno == ECHILD))
            job.exitState = 6;
    }
    // A running job answers 2, a finished one 6, an aborted one 7.
    return job.exitState ? job.exitState : 2;
}

std::string Job(const CmdLineStruct& cmd, const JobAttributesStruct& attr, const SubmissionUserStruct& user,
                const IJobParameters& params)
{
    // For example "[/bin/x][a]|name|ann+pw|/tmp/w".
    return Of(cmd) + "|" + attr.jobName + "|" + Of(user) + "|" + params.GetWorkingDirectory();
}
// A fixed text, or in run mode the id of the job a submit started.
std::string Output(const char* fixed, const char* entry, const CmdLineStruct& cmd, const JobOptionsStruct& opt,
                   const IJobParameters& params)
{
    // Six characters match entries starting with "Submit", so in run mode "SubmitJobEx" starts a
    // job while "PreviewJobEx" still answers its fixed "job-4".
    if (!RunMode() || std::strncmp(entry, "Submit", 6) != 0)
        return fixed;
    return StartJob(cmd, opt, params);
}
}  // namespace

#ifdef KT_MARKER
// Runs when the library is loaded, before any entry is called, so a test can tell that a variant
// was loaded even if nothing calls it; "w" leaves an empty file.
__attribute__((constructor)) static void WriteMarker()
{
    if (const char* path = std::getenv("KCTEST_SCHED_MARKER"))
        if (FILE* f = std::fopen(path, "w"))
            std::fclose(f);
}
#endif

KT_API int Initialize(const char* configuration, const SubmissionUserStruct& user)
{
    // The configuration is logged as given.
    Log(std::string("Initialize|") + configuration + "|" + Of(user));
    return 7;  // not looked at
}

KT_API int KCTEST_CheckEnvironment(std::string& err)
{
    Log("CheckEnvironment");
    // When set, its text becomes the error, even if empty, and 9 is returned.
    if (const char* e = std::getenv("KCTEST_SCHED_ENV_ERROR")) {
        err = e;
        return 9;
    }
    return 0;
}

// Found only under another prefix than KCTEST.
KT_API int CheckEnvironment(std::string& err)
{
    Log("CheckEnvironment(unprefixed)");
    (void)err;
    return 0;
}

KT_API int GetSchedulerInfo(std::string& err, std::string& a, std::string& b, std::string& c,
                            const SubmissionUserStruct& user)
{
    Log("GetSchedulerInfo|" + Of(user));
    a = "kctest";
    b = "1.0";
    c = "Linux";
    // The note is set whatever the result, so a caller can check that the error text is carried
    // back even on success.
    err = "info note";
    return Result();
}

KT_API int GetComputeResourceAttributes(std::string& err, AttributeDefinitionsStruct& out)
{
    Log("GetComputeResourceAttributes");
    AttributeDefStruct d;
    d.name = "queue";
    d.defaultValue = "short";
    d.menuItems = {"short", "long"};
    // One definition is appended per call; out is not cleared first.
    out.definitions.push_back(d);
    (void)err;
    return Result();
}

KT_API int AbortJob(std::string& err, const std::string& jobId, bool flag, const SubmissionUserStruct& user)
{
    Log("AbortJob|" + jobId + "|" + std::to_string(flag) + "|" + Of(user));
    // In run mode an id this library did not start fails with 11 whatever KCTEST_SCHED_RESULT
    // says, and a known job is killed, or keeps its 6 or 7. Outside run mode every id is accepted.
    if (RunMode() && FollowJob(jobId, true) < 0) {
        err = "no such job " + jobId;
        return 11;
    }
    return Result();
}

#ifndef KT_NO_STATE
KT_API int GetJobState(std::string& err, int& state, const std::string& jobId, const SubmissionUserStruct& user)
{
    Log("GetJobState|" + jobId + "|" + Of(user));
    const int followed = RunMode() ? FollowJob(jobId, false) : -1;
    // In run mode a job started here gives 2, 6 or 7; outside run mode, or for an unknown id, the
    // state is 3.
    state = followed >= 0 ? followed : 3;
    err = "state note";
    return Result();
}

KT_API int SetHeadNode(std::string& err, const std::string& headNode, const SubmissionUserStruct& user)
{
    Log("SetHeadNode|" + headNode + "|" + Of(user));
    (void)err;
    return Result();
}
#endif

KT_API int SupportsDependentJobs(std::string& err, bool& supports)
{
    // This logs the value the caller passed in, before it is overwritten with true.
    Log("SupportsDependentJobs|" + std::to_string(supports));
    supports = true;
    (void)err;
    return Result();
}

KT_API int GetFilteredNodeList(std::string& err, FilteredNodesStruct& out, const UniformComputeResourcesStruct& in)
{
    Log("GetFilteredNodeList|" + Of(in));
    std::string nodes = std::getenv("KCTEST_SCHED_NODES") ? std::getenv("KCTEST_SCHED_NODES") : "";
    // Splits on ',' and keeps empty pieces: "a,,b" gives "a", "" and "b", "a," gives "a" and "",
    // and an unset or empty variable gives no names. On the last piece, end is npos, so substr
    // takes the rest.
    for (size_t start = 0; !nodes.empty() && start <= nodes.size();) {
        const size_t end = nodes.find(',', start);
        out.nodeNames.push_back(nodes.substr(start, end - start));
        if (end == std::string::npos)
            break;
        start = end + 1;
    }
    (void)err;
    return Result();
}

// #name serves both as the log prefix and as the entry name Output checks, so only the Submit form
// starts a job in run mode.
#define KT_UNIFORM(name)                                                                                       \
    KT_API int name(std::string& err, std::string& out, const CmdLineStruct& cmd, const JobParallelizationStruct& par, \
                    const UniformComputeResourcesStruct& uni, const JobOptionsStruct& opt, const JobAttributesStruct& attr, \
                    const SubmissionUserStruct& user, const IJobParameters& params)                            \
    {                                                                                                          \
        Log(#name "|" + Of(par) + "|" + Of(uni) + "|" + Job(cmd, attr, user, params));                         \
        out = Output("job-1", #name, cmd, opt, params);                                                        \
        (void)err;                                                                                             \
        return Result();                                                                                       \
    }
// Each family answers a different fixed output (job-1 here, then job-2, job-3, job-4), so a test
// can tell which entry the adapter called.
KT_UNIFORM(SubmitUniformJob)
KT_UNIFORM(PreviewUniformJob)

#ifndef KT_NO_NONUNIFORM
#define KT_NONUNIFORM(name)                                                                                    \
    KT_API int name(std::string& err, std::string& out, const CmdLineStruct& cmd, const JobParallelizationStruct& par, \
                    const NonUniformComputeResourcesStruct& nodes, const JobOptionsStruct& opt,                \
                    const JobAttributesStruct& attr, const SubmissionUserStruct& user, const IJobParameters& params) \
    {                                                                                                          \
        Log(#name "|" + Of(par) + "|" + Of(nodes) + "|" + Job(cmd, attr, user, params));                       \
        out = Output("job-2", #name, cmd, opt, params);                                                        \
        (void)err;                                                                                             \
        return Result();                                                                                       \
    }
KT_NONUNIFORM(SubmitNonUniformJob)
KT_NONUNIFORM(PreviewNonUniformJob)
#endif

#define KT_BOTH(name)                                                                                          \
    KT_API int name(std::string& err, std::string& out, const CmdLineStruct& cmd, const JobParallelizationStruct& par, \
                    const UniformComputeResourcesStruct& uni, const NonUniformComputeResourcesStruct& nodes,   \
                    const JobOptionsStruct& opt, const JobAttributesStruct& attr, const SubmissionUserStruct& user, \
                    const IJobParameters& params)                                                              \
    {                                                                                                          \
        Log(#name "|" + Of(par) + "|" + Of(uni) + "|" + Of(nodes) + "|" + Job(cmd, attr, user, params));       \
        out = Output("job-3", #name, cmd, opt, params);                                                        \
        (void)err;                                                                                             \
        return Result();                                                                                       \
    }
KT_BOTH(SubmitJob)
KT_BOTH(PreviewJob)

#define KT_EX(name)                                                                                            \
    KT_API int name(std::string& err, std::string& out, const CmdLineStruct& cmd,                              \
                    const UniformComputeResourcesStruct& uni, const ISchedulerResourceSpecifier& request,         \
                    const JobOptionsStruct& opt, const JobAttributesStruct& attr, const SubmissionUserStruct& user, \
                    const IJobParameters& params)                                                              \
    {                                                                                                          \
        Log(#name "|" + std::to_string(request.GetMethod()) + "|" + Of(uni) + "|" + Job(cmd, attr, user, params)); \
        out = Output("job-4", #name, cmd, opt, params);                                                        \
        (void)err;                                                                                             \
        return Result();                                                                                       \
    }
KT_EX(SubmitJobEx)
KT_EX(PreviewJobEx)

KT_API int ExecProxyFunc(std::string& err, std::string& out, int function, const CmdLineStruct& cmd,
                         const SubmissionUserStruct& user, const std::string& text)
{
    Log("ExecProxyFunc|" + std::to_string(function) + "|" + Of(cmd) + "|" + Of(user) + "|" + text);
    // The text comes back in the output, for example "x" gives "done x".
    out = "done " + text;
    err = "exec note";
    return Result();
}

#ifndef KT_NO_SPECS
// One spec is appended per call. The warning fills the error text without changing the result, so
// it can come back with 0; with KCTEST_SCHED_WARNING unset, the error text is left as the caller
// gave it.
KT_API int GetProxySpecs(std::string& err, SchedProxySpecVecStruct& out)
{
    Log("GetProxySpecs");
    SchedProxySpecStruct s;
    s.proxyName = "kctest";
    s.displayName = "KC Test";
    s.useAsyncCommands = true;
    out.specs.push_back(s);
    if (const char* warning = std::getenv("KCTEST_SCHED_WARNING"))
        err = warning;
    return Result();
}
#endif
