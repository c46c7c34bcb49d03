// The records peer: an engine that a test creates through the default
// launcher. It reads records into fresh ones and writes them back, writes
// connection-parameters files naming its own objects, answers preparation
// replies and sends the desktop's blocks to a host sink, and serves until
// the last release.
#include "../../../lib/KestroCOM/tests/RuntimeTestSupport.h"
#include "../HostSinkService.inc"
#include "../RecordsPeerService.inc"

int main(int argc, char** argv)
{
    if (argc != 3)
        return 2;
    return kcrt::ServeAsTestEngine(argc, argv);
}
