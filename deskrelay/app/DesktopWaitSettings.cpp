/*
 * Reads each wait from its environment variable through PositiveSetting, falling back to the
 * struct's default, and keeps one copy for the process.
 */
#include "DesktopWaitSettings.h"

#include <cstdlib>

namespace {

// Seconds or milliseconds up to a day; anything else keeps the default.
int PositiveSetting(const char* name, int fallback)
{
    const char* text = std::getenv(name);
    if (!text || !*text)
        return fallback;
    char* end = nullptr;
    const long value = std::strtol(text, &end, 10);
    // The whole text must parse: "30s" stops at 's' and keeps the fallback, as do "0" and "86401".
    return (*end == '\0' && value > 0 && value <= 24 * 3600) ? static_cast<int>(value) : fallback;
}

}  // namespace

CDesktopWaitSettings CDesktopWaitSettings::FromEnvironment()
{
    CDesktopWaitSettings s;
    s.parametersFileSeconds = PositiveSetting("DESKRELAY_PARAMS_WAIT_SECONDS", s.parametersFileSeconds);
    s.desktopExitSeconds = PositiveSetting("DESKRELAY_EXIT_WAIT_SECONDS", s.desktopExitSeconds);
    s.lockRetryMilliseconds = PositiveSetting("DESKRELAY_LOCK_RETRY_MS", s.lockRetryMilliseconds);
    s.lockWaitSeconds = PositiveSetting("DESKRELAY_LOCK_WAIT_SECONDS", s.lockWaitSeconds);
    return s;
}

const CDesktopWaitSettings& CDesktopWaitSettings::Process()
{
    // Built once at the first call; later changes to the environment are not seen.
    static const CDesktopWaitSettings settings = FromEnvironment();
    return settings;
}
