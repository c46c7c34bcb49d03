#pragma once
// Base of the launch daemon: turns the process into a daemon and routes
// SIGTERM, SIGUSR1 and SIGUSR2 to the derived daemon.
//
// One instance per process. The derived daemon constructs it, calls
// StartDaemon() once and lives in ServiceMain(). The signal operations run
// inside the signal handler, on whatever thread the signal interrupts: keep
// them short and async-signal-safe (set a flag, write to a pipe).
#include "cxcore/AString.h"
#include "KestroCOMExport.h"

class KESTROCOM_API KestroCOMServiceBase {
public:
    KestroCOMServiceBase(AString const& first, AString const& second);
    virtual ~KestroCOMServiceBase();
    KestroCOMServiceBase(KestroCOMServiceBase const&) = delete;
    KestroCOMServiceBase& operator=(KestroCOMServiceBase const&) = delete;

    // The daemon's main work; its result is what StartDaemon returns.
    virtual int ServiceMain() = 0;
    virtual void OnSigTerm() = 0;
    virtual void OnSigUsr1() = 0;
    virtual void OnSigUsr2() = 0;

    // Forks; the parent exits with status 0. The child leaves the session
    // (setsid), sets the file-creation mask to 0, puts /dev/null on
    // descriptors 0 to 2 (so that no later socket or file can land on them
    // and receive stray output), installs the signal handlers and returns the
    // result of ServiceMain. 0 when the fork fails.
    int StartDaemon();
    // SIGCHLD ignored, then the handler for SIGUSR1, SIGUSR2 and SIGTERM; false
    // at the first that fails.
    bool SetStatus();
    static void Handler(int signal);

protected:
    AString m_first;   // kept for the derived daemon
    AString m_second;

private:
    static KestroCOMServiceBase* m_pThis;
};
