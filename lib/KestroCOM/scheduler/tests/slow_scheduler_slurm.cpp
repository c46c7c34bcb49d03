// The scheduler front against a real Slurm on this machine: the test writes
// its own slurm.conf (free ports, controller and one node on 127.0.0.1,
// every file inside a scratch folder, no authentication daemon), runs
// slurmctld and slurmd in the foreground, and submits through the client
// front, the test launch daemon and its adapter with the Slurm proxy
// library. Needs root (slurmd runs jobs as their user) and the Slurm
// packages; skips otherwise.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <thread>

#include "../../jobs/tests/JobTestSupport.h"
#include "FrontTestSupport.h"

namespace {

using kcfront::Answer;
using kcfront::FrontCase;
using kcfront::HostDaemon;

// SetUp skips the whole test unless every one of these paths is executable; the daemons and sinfo
// are also run by these paths below.
const char* const kSlurmPrograms[] = {"/usr/sbin/slurmctld", "/usr/sbin/slurmd", "/usr/bin/sbatch",
                                      "/usr/bin/squeue", "/usr/bin/scancel", "/usr/bin/sinfo"};

// Creates or truncates the file, writes the text, then applies the mode. Returns true only if the
// stream stayed good through close and chmod succeeded, so a script written with 0755 can be run
// once this returns true.
bool WriteFile(AString const& path, std::string const& text, mode_t mode = 0644)
{
    std::ofstream out(path, std::ios::trunc);
    out << text;
    out.close();
    return out && chmod(path.c_str(), mode) == 0;
}

// One controller and one node, stopped by pid at the end.
class SlurmCluster {
public:
    // dir holds the state, spool, pid and log files. conf is the slurm.conf path, handed to both
    // daemons and to sinfo through SLURM_CONF, and to the adapter by the fixture.
    AString dir, conf;

    // Writes the config, starts slurmctld and then slurmd, then polls until the one node is idle.
    // Any failure fills why and returns false; a daemon that did start is still stopped by the
    // destructor.
    bool Start(AString const& scratchDir, std::string& why)
    {
        dir = scratchDir;
        conf = dir + "/slurm.conf";
        // The results are not checked, so a folder that already exists is simply reused.
        mkdir((dir + "/state").c_str(), 0700);
        mkdir((dir + "/spool").c_str(), 0700);
        char host[256] = {0};
        gethostname(host, sizeof host - 1);
        const std::string d = dir;
        std::ostringstream c;
        c << "ClusterName=kctest\n"
          << "SlurmctldHost=" << host << "(127.0.0.1)\n"
          << "SlurmctldPort=" << kclaunch::FreePort() << "\n"
          << "SlurmdPort=" << kclaunch::FreePort() << "\n"
          << "SlurmUser=root\nSlurmdUser=root\n"
          // Everything stays on 127.0.0.1, so no authentication daemon.
          << "AuthType=auth/none\nCredType=cred/none\n"
          << "StateSaveLocation=" << d << "/state\nSlurmdSpoolDir=" << d << "/spool\n"
          << "SlurmctldPidFile=" << d << "/slurmctld.pid\nSlurmdPidFile=" << d << "/slurmd.pid\n"
          << "SlurmctldLogFile=" << d << "/slurmctld.log\nSlurmdLogFile=" << d << "/slurmd.log\n"
          << "ProctrackType=proctrack/pgid\nTaskPlugin=task/none\nSelectType=select/cons_tres\n"
          << "AccountingStorageType=accounting_storage/none\nJobCompType=jobcomp/none\n"
          << "JobAcctGatherType=jobacct_gather/none\nMpiDefault=none\nReturnToService=2\n"
          << "NodeName=kcnode NodeAddr=127.0.0.1 CPUs=2 State=UNKNOWN\n"
          << "PartitionName=kcpart Nodes=kcnode Default=YES MaxTime=INFINITE State=UP\n";
        if (!WriteFile(conf, c.str())) {
            why = "cannot write slurm.conf";
            return false;
        }
        // slurmd gets -N kcnode so it serves the NodeName written above rather than the machine's
        // own name. If slurmctld fails to start, slurmd is not started.
        if (!StartDaemon("/usr/sbin/slurmctld", {"-D", "-f", conf}, "slurmctld.out", m_Ctld) ||
            !StartDaemon("/usr/sbin/slurmd", {"-D", "-f", conf, "-N", "kcnode"}, "slurmd.out", m_Slurmd)) {
            why = "cannot start the Slurm daemons";
            return false;
        }
        // Polls for up to 60 s in 200 ms steps. With -h (no header) and %T (state only), one node
        // in one partition prints one line, so the cluster counts as ready only when that single
        // line reads idle.
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
        while (std::chrono::steady_clock::now() < deadline) {
            int code = -1;
            auto lines = kcrt::RunProgram("/usr/bin/sinfo", {"-h", "-o", "%T"}, {"SLURM_CONF=" + conf}, code);
            if (code == 0 && lines.size() == 1 && lines[0] == "idle")
                return true;
            std::this_thread::sleep_for(std::chrono::milliseconds(200));
        }
        why = "the node never became idle";
        return false;
    }
    // Stops slurmd first, then slurmctld. Each gets SIGTERM and 15 s to exit before its process
    // tree is ended; a daemon never started still has INVALID_HANDLE and is skipped.
    ~SlurmCluster()
    {
        for (KstrHandle h : {m_Slurmd, m_Ctld}) {
            if (h == INVALID_HANDLE)
                continue;
            kill(KstrGetProcessId(h), SIGTERM);
            if (KstrWaitForSingleObject(h, 15000) != KSTR_WAIT_OBJECT_0)
                KstrTerminateProcessTree(h);
            KstrCloseHandle(h);
        }
    }

private:
    // Starts the program with argv[0] set to its own path and SLURM_CONF added to its environment.
    // Stdin is empty, and stdout and stderr both go to the out file inside dir. The parent's
    // descriptor is closed after the attempt either way; true means KstrStartProcess returned 0.
    bool StartDaemon(const char* program, std::vector<AString> const& args, const char* out, KstrHandle& h)
    {
        const int fd = open((dir + "/" + out).c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        KstrProcessOptions o;
        o.program = program;
        o.args = {program};
        o.args.insert(o.args.end(), args.begin(), args.end());
        o.envAdd = {"SLURM_CONF=" + conf};
        o.stdoutFd = fd;
        o.stderrFd = fd;
        o.nullStdin = true;
        const int r = KstrStartProcess(o, &h, nullptr);
        close(fd);
        return r == 0;
    }
    KstrHandle m_Ctld = INVALID_HANDLE;
    KstrHandle m_Slurmd = INVALID_HANDLE;
};

// SetUp builds the chain in order: the skip checks, the Slurm cluster, the launch daemon with the
// kcslurm library, the front client, then hostinit for 127.0.0.1.
class SlurmThroughTheFront : public ::testing::Test {
protected:
    FrontCase c;
    HostDaemon daemon;
    // Declared after c and daemon, so it is destroyed before them and the Slurm daemons are
    // stopped first.
    SlurmCluster slurm;
    AString slurmLog;

    void SetUp() override
    {
        if (geteuid() != 0)
            GTEST_SKIP() << "needs root: slurmd starts jobs as their user";
        for (const char* p : kSlurmPrograms)
            if (access(p, X_OK) != 0)
                GTEST_SKIP() << p << " is not installed (scripts/deps.sh installs Slurm)";
        kcjobtest::SetJobUserSettings();
        const AString slurmDir = c.File("slurm");
        mkdir(slurmDir.c_str(), 0700);
        std::string why;
        ASSERT_TRUE(slurm.Start(slurmDir, why)) << why;

        const AString daemonDir = c.File("daemon");
        mkdir(daemonDir.c_str(), 0700);
        ASSERT_TRUE(daemon.Prepare(daemonDir));
        // Puts the Slurm proxy library into the daemon's schedulers folder, where hostinit with
        // the name kcslurm finds it.
        ASSERT_TRUE(c.AddLibrary("libkcslurm_scheduler.so", "libkcslurm_scheduler.so", daemon.dir + "/schedulers"));
        slurmLog = c.File("kcslurm.log");
        // The daemon takes this process's environment.
        setenv("KCSLURM_CONF", slurm.conf.c_str(), 1);
        // Both variables must be set before daemon.Start. TearDown removes them so later tests in
        // this process do not inherit them.
        setenv("KCSLURM_LOG", slurmLog.c_str(), 1);
        ASSERT_TRUE(daemon.Start());
        ASSERT_TRUE(c.Start(daemon.port, {"KC_FRONT_ENGINE_DIR=" + kcrt::BinDir()}));
        // Both the transport result r and the command status must be 0 before any test body runs.
        const Answer init = c.Ask("hostinit 127.0.0.1 kcslurm");
        ASSERT_EQ(0, init.r);
        ASSERT_EQ(0, init.status) << init.err;
    }
    // The job's state until `until` (or 60 s); every state seen, in order.
    std::vector<int> FollowState(std::string const& job, int until)
    {
        // Only changes are recorded, so a job polled as 2, 2, 2, 6 gives [2, 6]. The loop ends on
        // until, on a failed request, or after 60 s; in the last two cases the final element is
        // not until, which the callers' checks catch.
        std::vector<int> seen;
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
        while (std::chrono::steady_clock::now() < deadline) {
            const Answer a = c.Ask("state 127.0.0.1 " + job);
            EXPECT_EQ(0, a.r);
            EXPECT_EQ(0, a.status) << a.err;
            const int state = std::atoi(a.Out(0).c_str());
            if (seen.empty() || seen.back() != state)
                seen.push_back(state);
            if (state == until || a.r != 0)
                break;
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
        }
        return seen;
    }
    void TearDown() override
    {
        unsetenv("KCSLURM_CONF");
        unsetenv("KCSLURM_LOG");
    }
    // Counts sbatch runs in the kcslurm log; a count taken before and after a request shows
    // whether that request reached sbatch.
    size_t SbatchRuns() const { return kclaunch::CountPrefix(kclaunch::ReadLines(slurmLog), "run [/usr/bin/sbatch]"); }
};

TEST_F(SlurmThroughTheFront, AJobStartsAnEngineThatServesTheClient)
{
    const AString script = c.File("engine.sh");
    // The wrapper only execs its arguments, so the engine itself runs as the job's command.
    ASSERT_TRUE(WriteFile(script, "#!/bin/sh\nexec \"$@\"\n", 0755));
    const Answer a = c.Ask("engine 127.0.0.1 " + script + " " + c.scratch.path, 120000);
    ASSERT_EQ(0, a.r) << a.err;
    EXPECT_EQ(0, a.status);
    EXPECT_EQ("through the job", a.Out(1));
    const std::string job = a.Out(0);
    ASSERT_FALSE(job.empty());
    // Released, the engine ends and so does its job.
    EXPECT_EQ(6, FollowState(job, 6).back());
}

TEST_F(SlurmThroughTheFront, StateFollowsAJobToItsEndAndAbortCancelsAnother)
{
    const AString script = c.File("job.sh");
    const AString out = c.File("job.out");
    ASSERT_TRUE(WriteFile(script,
                          "#!/bin/sh\necho \"$KC_JOB_VAR|$(pwd)|$*\" > " + std::string(out) + "\nsleep \"$1\"\n", 0755));
    const AString workDir = c.File("work");
    mkdir(workDir.c_str(), 0700);
    // Sets KC_JOB_VAR through the front; the line the job writes into out shows whether it reached
    // the job.
    ASSERT_EQ(0, c.Ask("env KC_JOB_VAR job-value").r);

    // With the arguments 2 two, the job sleeps 2 s and writes job-value|workDir|2 two.
    Answer a = c.Ask("submit 127.0.0.1 3 " + workDir + " " + script + " 2 two");
    ASSERT_EQ(0, a.r);
    ASSERT_EQ(0, a.status) << a.err;
    const std::string first = a.Out(0);
    const std::vector<int> seen = FollowState(first, 6);
    ASSERT_FALSE(seen.empty());
    // The first poll may find the job in state 1 or already in state 2.
    EXPECT_TRUE(seen.front() == 1 || seen.front() == 2) << seen.front();
    EXPECT_EQ(6, seen.back());
    EXPECT_EQ((std::vector<std::string>{"job-value|" + std::string(workDir) + "|2 two"}), kclaunch::ReadLines(out));

    // A 300 s sleep keeps this job from ending before the abort, so its final state must be 7
    // rather than 6.
    a = c.Ask("submit 127.0.0.1 1 " + workDir + " " + script + " 300");
    ASSERT_EQ(0, a.status) << a.err;
    const std::string second = a.Out(0);
    EXPECT_NE(first, second);
    a = c.Ask("abort 127.0.0.1 " + second);
    EXPECT_EQ(0, a.r);
    EXPECT_EQ(0, a.status) << a.err;
    EXPECT_EQ(7, FollowState(second, 7).back()) << "cancelled";
}

TEST_F(SlurmThroughTheFront, AMalformedJobNeverReachesSbatch)
{
    const size_t before = SbatchRuns();
    // The transport succeeds while the command itself answers with status 51.
    const Answer a = c.Ask("badspec 127.0.0.1");
    EXPECT_EQ(0, a.r);
    EXPECT_EQ(51, a.status);
    // A job id with more than digits never reaches squeue or scancel either.
    EXPECT_EQ(23, c.Ask("state 127.0.0.1 1;true").status);
    EXPECT_EQ(23, c.Ask("abort 127.0.0.1 --me").status);
    // Neither sbatch nor scancel ran for any of the three requests.
    EXPECT_EQ(before, SbatchRuns());
    EXPECT_EQ(0u, kclaunch::CountPrefix(kclaunch::ReadLines(slurmLog), "run [/usr/bin/scancel]"));
}

}  // namespace
