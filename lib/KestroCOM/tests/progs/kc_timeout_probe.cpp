// Prints the proxy time-out this process works with, as production code
// computes it: "TIMEOUT <ms> <set> <value>", then the same again after the
// variable changed (the setting is read once per process).
#include <cstdio>
#include <cstdlib>

#include "KestroCOMProxyBase.h"

int main()
{
    int value = -1;
    const bool set = KestroCOM::GetComProxyTimeoutEnvValue(value);
    std::printf("TIMEOUT %d %d %d\n", KestroCOM::GetComProxyTimeoutMs(), set ? 1 : 0, value);
    setenv("RADARIRO_COM_PROXY_TIMEOUT_SECONDS", "777", 1);
    value = -1;
    const bool again = KestroCOM::GetComProxyTimeoutEnvValue(value);
    std::printf("TIMEOUT %d %d %d\n", KestroCOM::GetComProxyTimeoutMs(), again ? 1 : 0, value);
    return 0;
}
