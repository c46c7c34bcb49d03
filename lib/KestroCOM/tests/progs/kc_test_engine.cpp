// A minimal engine: reads the packed framework block from its command line,
// starts the runtime in server mode, creates the requested stub (which
// connects back to its creator) and serves until the last release. A lost
// connection to the creator ends it with status 1.
#include "../RuntimeTestSupport.h"
#include "../TestService.inc"

int main(int argc, char** argv)
{
    if (argc != 3)
        return 2;
    return kcrt::ServeAsTestEngine(argc, argv);
}
