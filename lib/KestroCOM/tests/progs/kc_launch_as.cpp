// Asks the test launch daemon, as another user, to start a program with
// launch-as type 2 (the calling user):
//   kc_launch_as <uid> <config dir> <daemon address> <user named> <program>
// Prints "RESULT <code>" with the daemon's answer.
#include <grp.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>

#include "../LaunchTestSupport.h"
#include "KestroCOMDaemonInterfaces.h"
#include "KestroProcessLauncher.h"

int main(int argc, char** argv)
{
    if (argc != 6)
        return 2;
    // Before any socket exists: the daemon must see only this user.
    const uid_t uid = static_cast<uid_t>(std::atoi(argv[1]));
    if (setgroups(0, nullptr) != 0 || setgid(uid) != 0 || setuid(uid) != 0) {
        std::printf("ERROR setuid\n");
        return 3;
    }
    const int started = kclaunch::StartClient(argv[2], "");
    if (started != 0 && started != -30) {
        std::printf("ERROR CoInitialize %d\n", started);
        return 4;
    }
    IKestroCOMProcessLauncher* remote = nullptr;
    int r = KestroProcessLauncher::CreateTQVServiceInterface(&remote, argv[3]);
    if (r == 0) {
        r = remote->LaunchProcess(kLaunchAsCurrentUser, argv[4], "", "", false, argv[5], "1.0",
                                  io::CBlock("KestroCOM").Pack(), "args");
        KestroCOM::ReleaseInstance(remote);
    }
    std::printf("RESULT %d\n", r);
    std::fflush(stdout);
    KestroCOM::CoFinalize();
    return 0;
}
