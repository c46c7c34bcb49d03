// A scheduler proxy library over a real Slurm for the end-to-end tests,
// built against the entry header alone. Submit runs "sbatch --parsable"
// (the command line's first argument is the batch script, the others its
// arguments; the job's variables travel in sbatch's environment, which
// --export=ALL hands on), state asks "squeue", abort runs "scancel". Every
// command gets SLURM_CONF from KCSLURM_CONF and runs without a shell; each
// one is logged to the file KCSLURM_LOG.
//
// States: 0 unknown, 1 pending, 2 running, 6 done, 7 cancelled, 8 failed.
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <string>
#include <vector>

#include "SchedulerProxyEntries.h"
#include "SpawnChild.h"

#define KS_API extern "C" __attribute__((visibility("default")))

namespace {

void Log(const std::string& line)
{
    if (const char* path = std::getenv("KCSLURM_LOG")) {
        if (FILE* f = std::fopen(path, "a")) {
            std::fprintf(f, "%s\n", line.c_str());
            std::fclose(f);
        }
    }
}

std::string Conf()
{
    const char* conf = std::getenv("KCSLURM_CONF");
    return conf ? conf : "";
}

// Runs `args` (args[0] a full path) with the environment of this process,
// SLURM_CONF and `vars` (an empty value removes the variable); its standard
// output in `out`. The exit code, or -1.
int Run(const std::vector<std::string>& args, const std::map<std::string, std::string>& vars, std::string& out)
{
    std::string line = "run";
    for (const auto& a : args)
        line += " [" + a + "]";
    Log(line);
    std::map<std::string, std::string> set = vars;
    set["SLURM_CONF"] = Conf();
    int fds[2];
    if (pipe(fds) != 0)
        return -1;
    const pid_t pid = SpawnChild(args, set, std::string(), fds[1], false);
    if (pid < 0) {
        close(fds[0]);
        close(fds[1]);
        return -1;
    }
    close(fds[1]);
    char buf[512];
    ssize_t n;
    while ((n = read(fds[0], buf, sizeof buf)) > 0)
        out.append(buf, size_t(n));
    close(fds[0]);
    while (!out.empty() && (out.back() == '\n' || out.back() == ' '))
        out.pop_back();
    int status = 0;
    const pid_t waited = waitpid(pid, &status, 0);
    // A daemon that ignores SIGCHLD has its children reaped for it: then
    // only the output tells.
    if (waited < 0 && errno == ECHILD)
        return 0;
    if (waited != pid || !WIFEXITED(status))
        return -1;
    return WEXITSTATUS(status);
}

bool PlainJobId(const std::string& id)
{
    if (id.empty() || id.size() > 20)
        return false;
    for (char c : id)
        if (c < '0' || c > '9')
            return false;
    return true;
}

int Submit(std::string& err, std::string& out, const CmdLineStruct& cmd, const JobOptionsStruct& options,
           const JobAttributesStruct& attr, const IJobParameters& params)
{
    if (cmd.args.empty() || cmd.args[0].empty() || cmd.args[0][0] != '/') {
        err = "the command line must start with the full path of a batch script";
        return 21;
    }
    std::vector<std::string> args = {"/usr/bin/sbatch", "--parsable", "--export=ALL"};
    if (!attr.jobName.empty())
        args.push_back("--job-name=" + attr.jobName);
    if (!params.GetWorkingDirectory().empty())
        args.push_back("--chdir=" + params.GetWorkingDirectory());
    args.push_back("--");
    args.insert(args.end(), cmd.args.begin(), cmd.args.end());
    std::string answer;
    const int r = Run(args, options.envVars, answer);
    // "--parsable" prints the id, then ";cluster" when there are several.
    out = answer.substr(0, answer.find(';'));
    if (r != 0 || !PlainJobId(out)) {
        err = "sbatch failed: " + answer;
        out.clear();
        return 22;
    }
    return 0;
}

}  // namespace

KS_API int Initialize(const char* configuration, const SubmissionUserStruct&)
{
    Log(std::string("Initialize|") + configuration);
    return 0;
}

KS_API int CheckEnvironment(std::string& err)
{
    Log("CheckEnvironment");
    if (Conf().empty() || access("/usr/bin/sbatch", X_OK) != 0) {
        err = "no Slurm here";
        return 20;
    }
    return 0;
}

KS_API int GetSchedulerInfo(std::string&, std::string& a, std::string& b, std::string& c,
                            const SubmissionUserStruct&)
{
    a = "kcslurm";
    b = "slurm";
    c = "Linux";
    return 0;
}

KS_API int SupportsDependentJobs(std::string&, bool& supports)
{
    supports = false;
    return 0;
}

#define KS_SUBMIT(name, ...)                                                                                   \
    KS_API int name(std::string& err, std::string& out, const CmdLineStruct& cmd, __VA_ARGS__,                 \
                    const JobOptionsStruct& options, const JobAttributesStruct& attr, const SubmissionUserStruct&, \
                    const IJobParameters& params)                                                              \
    {                                                                                                          \
        Log(#name);                                                                                            \
        return Submit(err, out, cmd, options, attr, params);                                                   \
    }
KS_SUBMIT(SubmitUniformJob, const JobParallelizationStruct&, const UniformComputeResourcesStruct&)
KS_SUBMIT(SubmitNonUniformJob, const JobParallelizationStruct&, const NonUniformComputeResourcesStruct&)
KS_SUBMIT(SubmitJob, const JobParallelizationStruct&, const UniformComputeResourcesStruct&,
          const NonUniformComputeResourcesStruct&)
KS_SUBMIT(SubmitJobEx, const UniformComputeResourcesStruct&, const ISchedulerResourceSpecifier&)

KS_API int GetJobState(std::string& err, int& state, const std::string& jobId, const SubmissionUserStruct&)
{
    state = 0;
    if (!PlainJobId(jobId)) {
        err = "not a job id: " + jobId;
        return 23;
    }
    std::string text;
    if (Run({"/usr/bin/squeue", "-h", "-t", "all", "-o", "%T", "-j", jobId}, {}, text) != 0) {
        err = "squeue failed: " + text;
        return 24;
    }
    if (text == "PENDING" || text == "CONFIGURING")
        state = 1;
    else if (text == "RUNNING" || text == "COMPLETING" || text == "SUSPENDED")
        state = 2;
    else if (text == "COMPLETED")
        state = 6;
    else if (text == "CANCELLED")
        state = 7;
    else if (!text.empty())
        state = 8;
    err = text;
    return 0;
}

KS_API int AbortJob(std::string& err, const std::string& jobId, bool, const SubmissionUserStruct&)
{
    if (!PlainJobId(jobId)) {
        err = "not a job id: " + jobId;
        return 23;
    }
    std::string text;
    if (Run({"/usr/bin/scancel", jobId}, {}, text) != 0) {
        err = "scancel failed: " + text;
        return 25;
    }
    return 0;
}
