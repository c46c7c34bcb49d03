// A minimal engine: reads the packed framework block from its command line,
// starts the runtime in server mode, creates the requested stub (which
// connects back to its creator) and serves until the last release. A lost
// connection to the creator ends it with status 1.
#include "../RuntimeTestSupport.h"
#include "../TestService.inc"
#include "KestroCOMHelper.h"

int main(int argc, char** argv)
{
    if (argc != 3)
        return 2;
    kcrt::SetUpRuntimeProcess();
    io::CBlock framework("KestroCOM");
    if (!framework.Unpack(argv[1]))
        return 3;
    KestroCOMHelper* helper = KestroCOMHelper::GetCOMHelper();
    int r = helper->CoInitialize(kStartModeServer);
    if (r != 0)
        return 4;
    const io::CBlock* marshall = framework.FindBlock("Marshall");
    if (!marshall)
        return 5;
    r = helper->CoCreateStubInstance(marshall->GetInt("InterfaceID", -1), marshall->GetText("FactoryIntID"), framework,
                                     true);
    if (r != 0)
        return 6;
    helper->WaitForCOMExit();
    KestroCOM::CoFinalize();
    return 0;
}
