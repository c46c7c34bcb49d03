// Signal routing of the daemon base inside one process.
#include <signal.h>

#include <gtest/gtest.h>

#include "KestroCOMServiceBase.h"

namespace {

// Counts each signal hook separately, so a test can see exactly which override a signal reached;
// ServiceMain is never run in these tests.
class CountingDaemon : public KestroCOMServiceBase {
public:
    CountingDaemon() : KestroCOMServiceBase("a", "b") {}
    int ServiceMain() override { return 5; }
    void OnSigTerm() override { ++term; }
    void OnSigUsr1() override { ++usr1; }
    void OnSigUsr2() override { ++usr2; }
    int term = 0, usr1 = 0, usr2 = 0;
};

TEST(DaemonBase, HandlerRoutesTheThreeSignalsOnly)
{
    // Constructing d is what gives the static Handler a target; before this line there is nothing
    // to route to.
    CountingDaemon d;
    KestroCOMServiceBase::Handler(SIGTERM);
    KestroCOMServiceBase::Handler(SIGUSR1);
    KestroCOMServiceBase::Handler(SIGUSR1);
    KestroCOMServiceBase::Handler(SIGUSR2);
    // SIGHUP and SIGINT change none of the three counters, which the expectations below prove.
    KestroCOMServiceBase::Handler(SIGHUP);
    KestroCOMServiceBase::Handler(SIGINT);
    EXPECT_EQ(d.term, 1);
    EXPECT_EQ(d.usr1, 2);
    EXPECT_EQ(d.usr2, 1);
}

TEST(DaemonBase, NoInstanceNoCallAfterDestruction)
{
    // Must not crash: nobody is there to call.
    KestroCOMServiceBase::Handler(SIGTERM);
    auto* d = new CountingDaemon;
    delete d;
    // After delete, Handler must not reach the freed object; the live instance below shows that
    // routing picks up again for the next object constructed.
    KestroCOMServiceBase::Handler(SIGTERM);
    CountingDaemon live;
    KestroCOMServiceBase::Handler(SIGUSR2);
    EXPECT_EQ(live.usr2, 1);
}

TEST(DaemonBase, SetStatusInstallsHandlersAndIgnoresChildSignal)
{
    struct sigaction old[4];
    const int sigs[4] = {SIGCHLD, SIGUSR1, SIGUSR2, SIGTERM};
    // Saves the current dispositions of all four signals so they can be put back at the end and
    // later tests in this process see the old handlers.
    for (int i = 0; i < 4; ++i)
        sigaction(sigs[i], nullptr, &old[i]);
    CountingDaemon d;
    ASSERT_TRUE(d.SetStatus());
    struct sigaction now;
    sigaction(SIGCHLD, nullptr, &now);
    EXPECT_EQ(now.sa_handler, SIG_IGN);
    for (int s : {SIGUSR1, SIGUSR2, SIGTERM}) {
        sigaction(s, nullptr, &now);
        EXPECT_EQ(now.sa_handler, &KestroCOMServiceBase::Handler);
    }
    // When raise calls a handler, it does not return until that handler has finished, so the
    // counters are already updated for the checks below.
    raise(SIGUSR1);
    raise(SIGTERM);
    EXPECT_EQ(d.usr1, 1);
    EXPECT_EQ(d.term, 1);
    for (int i = 0; i < 4; ++i)
        sigaction(sigs[i], &old[i], nullptr);
}

}  // namespace
