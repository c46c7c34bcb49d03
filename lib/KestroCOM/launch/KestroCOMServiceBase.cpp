/*
 * Turns the process into a daemon and sends SIGTERM, SIGUSR1 and SIGUSR2 to the one live instance.
 * The constructor publishes the instance in the static m_pThis, which the static Handler reads
 * atomically, and the destructor clears it only while it still points at this object. StartDaemon
 * forks, detaches, nulls the standard descriptors, installs the handlers through SetStatus and
 * then runs ServiceMain.
 */
#include "KestroCOMServiceBase.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

#include "cxcore/Assert.h"

// Accessed only through atomic builtins because Handler may read it on any thread at any moment;
// while it is null a caught signal does nothing.
KestroCOMServiceBase* KestroCOMServiceBase::m_pThis = nullptr;

namespace {

// Closes 0 to 2 and opens /dev/null on each. open() returns the lowest free
// descriptor, so after the three closes the three opens land on 0, 1 and 2;
// a descriptor that still does not match is moved there.
bool NullStandardDescriptors()
{
    for (int fd = 0; fd <= 2; ++fd)
        close(fd);
    bool ok = true;
    for (int fd = 0; fd <= 2; ++fd) {
        int n = open("/dev/null", fd == 0 ? O_RDONLY : O_WRONLY);
        if (n < 0) {
            ok = false;
            continue;
        }
        // Happens when a lower slot is still free, e.g. the open for 0 failed and the open for 1
        // returns 0; the descriptor is copied onto fd and the lower slot freed again.
        if (n != fd) {
            if (dup2(n, fd) < 0)
                ok = false;
            close(n);
        }
    }
    return ok;
}

}  // namespace

KestroCOMServiceBase::KestroCOMServiceBase(AString const& first, AString const& second)
    : m_first(first), m_second(second)
{
    __atomic_store_n(&m_pThis, this, __ATOMIC_SEQ_CST);
}

KestroCOMServiceBase::~KestroCOMServiceBase()
{
    KestroCOMServiceBase* self = this;
    // Compare-and-swap, so a newer instance that has replaced m_pThis stays registered.
    __atomic_compare_exchange_n(&m_pThis, &self, nullptr, false, __ATOMIC_SEQ_CST, __ATOMIC_SEQ_CST);
}

int KestroCOMServiceBase::StartDaemon()
{
    // Buffered output would otherwise be written twice, by both processes.
    fflush(nullptr);
    pid_t pid = fork();
    if (pid < 0) {
        KES_ASSERT_MSG("*KestroCOM: fork call failed! Exiting");
        return 0;
    }
    // _exit skips atexit handlers and static destructors, so the parent tears down nothing the
    // child still uses.
    if (pid > 0)
        _exit(0);

    umask(0);
    setsid();
    NullStandardDescriptors();
    // A failure is only asserted; ServiceMain still runs with whatever handlers got installed.
    if (!SetStatus())
        KES_ASSERT_MSG("*KestroCOM:Signal handlers couldn't be set, exiting");
    return ServiceMain();
}

bool KestroCOMServiceBase::SetStatus()
{
    struct sigaction ignore;
    memset(&ignore, 0, sizeof ignore);
    ignore.sa_handler = SIG_IGN;
    sigemptyset(&ignore.sa_mask);
    if (sigaction(SIGCHLD, &ignore, nullptr) != 0)
        return false;

    struct sigaction act;
    memset(&act, 0, sizeof act);
    act.sa_handler = &KestroCOMServiceBase::Handler;
    sigemptyset(&act.sa_mask);
    act.sa_flags = SA_RESTART;
    for (int sig : {SIGUSR1, SIGUSR2, SIGTERM})
        if (sigaction(sig, &act, nullptr) != 0)
            return false;
    return true;
}

void KestroCOMServiceBase::Handler(int signal)
{
    int savedErrno = errno;
    KestroCOMServiceBase* self = __atomic_load_n(&m_pThis, __ATOMIC_SEQ_CST);
    if (self) {
        switch (signal) {
        case SIGTERM:
            self->OnSigTerm();
            break;
        case SIGUSR1:
            self->OnSigUsr1();
            break;
        case SIGUSR2:
            self->OnSigUsr2();
            break;
        default:
            break;
        }
    }
    errno = savedErrno;
}
