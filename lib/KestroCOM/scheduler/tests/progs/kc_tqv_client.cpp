// A client of the test launch daemon's scheduler adapter for the tests that
// run in namespaces of their own. Arguments are key=value:
//   dir=     folder for its configuration (must be writable after drop=)
//   address= the daemon's address; port= its port
//   drop=    uid:gid to become before anything else (optional)
//   init=    a scheduler name to initialise, instead of a submission
//   child=, job=, out=  a TQV job: child -batch job, recording into out
//   user=, pw=          the submission user (optional)
// Prints one line "status=<n> error=<text>" and exits 0 when the call got
// through to the daemon.
#include <grp.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <map>
#include <string>

#include "../../../tests/LaunchTestSupport.h"
#include "../TqvJobSupport.h"
#include "KestroCOMDaemonInterfaces.h"
#include "KestroCOMHelper.h"

int main(int argc, char** argv)
{
    std::map<std::string, std::string> a;
    for (int i = 1; i < argc; ++i) {
        const std::string arg = argv[i];
        const size_t eq = arg.find('=');
        if (eq != std::string::npos)
            a[arg.substr(0, eq)] = arg.substr(eq + 1);
    }
    if (!a["drop"].empty()) {
        const int uid = std::atoi(a["drop"].c_str());
        const int gid = std::atoi(a["drop"].substr(a["drop"].find(':') + 1).c_str());
        if (setgroups(0, nullptr) != 0 || setgid(gid_t(gid)) != 0 || setuid(uid_t(uid)) != 0)
            return 10;
    }
    setenv("RADARIRO_COM_PROXY_TIMEOUT_SECONDS", "15", 1);
    const int started = kclaunch::StartClient(a["dir"], a["port"]);
    if (started != 0 && started != -30)
        return 11;
    IKestroCOMUnknown* unknown = nullptr;
    IKestroCOMSchedulerAdapter* adapter = nullptr;
    if (kclaunch::ConnectSchedulerAdapter(a["address"], unknown, adapter) != 0)
        return 12;
    int status = -1;
    AString error;
    int r = 0;
    if (a.count("init")) {
        r = adapter->InitializeScheduler(status, error, a["init"]);
    } else {
        r = adapter->InitializeScheduler(status, error, "TQV");
        if (r == 0 && status == 0) {
            const kctqv::JobBlocks job = kctqv::MakeJob({a["child"], "-batch", a["job"]},
                                                        {{"KC_BATCH_CHILD_OUT", a["out"]}}, 2, a["user"], a["pw"]);
            if (!job.written)
                return 14;
            AString jobId;
            r = adapter->SubmitJobEx(status, error, jobId, job[0], job[1], job[2], job[3], job[4], job[5], job[6]);
        }
    }
    std::printf("status=%d error=%s\n", status, error.c_str());
    std::fflush(stdout);
    KestroCOM::ReleaseInstance(unknown);
    KestroCOM::CoFinalize();
    return r == 0 ? 0 : 15;
}
