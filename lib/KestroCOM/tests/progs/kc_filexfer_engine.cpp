// Engine serving the file-transfer test object: reads the packed framework
// block from its command line, starts the runtime in server mode, creates the
// requested stub and serves until the last release.
#include "../FileXferTestService.inc"
#include "../RuntimeTestSupport.h"

int main(int argc, char** argv)
{
    return kcrt::ServeAsTestEngine(argc, argv);
}
