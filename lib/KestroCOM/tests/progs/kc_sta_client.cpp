// Connects to the packed probe reference given as its argument, takes a
// reference on it, prints "HELD" and waits (to be killed).
#include <cstdio>

#include <unistd.h>

#include "../RuntimeTestSupport.h"
#include "../StaProbe.inc"

int main(int argc, char** argv)
{
    if (argc != 2)
        return 2;
    kcrt::SetUpRuntimeProcess();
    const int r = KestroCOM::CoInitialize();
    if (r != 0 && r != -30)
        return 3;
    io::CBlock reference;
    IKestroCOMUnknown* held = nullptr;
    if (!reference.Unpack(argv[1]) || KestroCOM::UnMarshallBlockToInterface(&held, reference) != 0)
        return 5;
    if (held->AddRef() != 0)
        return 6;
    std::printf("HELD\n");
    std::fflush(stdout);
    for (;;)
        pause();
}
