// Creates a test object in a new engine and then only waits (to be killed):
// prints "ENGINE <pid>" once the engine answers. With "hold <reference> <n>"
// it instead connects to the packed object reference, takes n references on
// it, prints "HELD" and waits (to be killed).
#include <cstdio>
#include <cstdlib>

#include <unistd.h>

#include "../RuntimeTestSupport.h"
#include "../TestService.inc"

int main(int argc, char** argv)
{
    kcrt::SetUpRuntimeProcess();
    int r = KestroCOM::CoInitialize();
    if (r != 0 && r != -30)
        return 3;
    if (argc == 4 && AString(argv[1]) == "hold") {
        io::CBlock reference;
        IKestroCOMUnknown* held = nullptr;
        if (!reference.Unpack(argv[2]) || KestroCOM::UnMarshallBlockToInterface(&held, reference) != 0)
            return 5;
        for (int i = 0; i < atoi(argv[3]); ++i)
            if (held->AddRef() != 0)
                return 6;
        std::printf("HELD\n");
        std::fflush(stdout);
        for (;;)
            pause();
    }
    KestroCOM::GetKestroCOMGlobalsInitializer()->SetCOMProcessLauncher(new kcrt::TestEngineLauncher());
    IKestroCOMUnknown* unk = nullptr;
    r = KestroCOM::CoCreateInstance(&unk, KestroAuthInfo(), kTestServiceInterfaceID, KC_TEST_FACTORY_NAME, "",
                                    "kc_test_engine", "1", "", 100, "");
    ITestService* service = nullptr;
    int pid = 0;
    if (r != 0 || !unk->GetInterfaceForEdit(&service) || service->GetPid(pid) != 0) {
        std::printf("ERROR %d\n", r);
        return 4;
    }
    std::printf("ENGINE %d\n", pid);
    std::fflush(stdout);
    for (;;)
        pause();
}
