#pragma once
// How long the bridge waits for a desktop: read once from the environment
// (DESKRELAY_PARAMS_WAIT_SECONDS, DESKRELAY_EXIT_WAIT_SECONDS,
// DESKRELAY_LOCK_RETRY_MS, DESKRELAY_LOCK_WAIT_SECONDS; a value that is not
// a whole number from 1 to 86,400 keeps the default) when the application
// starts, and passed on to the desktop layer.
#include "DeskrelayExport.h"

struct DESKRELAY_API CDesktopWaitSettings {
    int parametersFileSeconds = 300;  // for the connection-parameters file
    int desktopExitSeconds = 120;     // for a desktop asked to end
    int lockRetryMilliseconds = 2000; // between refused UI lock requests
    int lockWaitSeconds = 20;         // no lock request starts after this

    static CDesktopWaitSettings FromEnvironment();
    // FromEnvironment, read at the first call.
    static const CDesktopWaitSettings& Process();
};
