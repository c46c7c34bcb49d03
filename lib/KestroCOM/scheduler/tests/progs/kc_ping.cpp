// Pings one machine with the diagnostics utility: prints the result, then
// one line per ping line.
//     kc_ping <machine>
#include <cstdio>

#include "DurivoDUVServiceDiagnosticsUtility.h"

int main(int argc, char** argv)
{
    if (argc != 2)
        return 2;
    DurivoDUVServiceDiagnosticsUtility utility(argv[1]);
    std::vector<AString> lines;
    std::printf("result=%d\n", utility.GetPingResult(lines));
    for (auto const& line : lines)
        std::printf("%s\n", line.c_str());
    return 0;
}
