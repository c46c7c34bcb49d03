// Engine serving the file-transfer test object: reads the packed framework
// block from its command line, starts the runtime in server mode, creates the
// requested stub and serves until the last release.
#include "../FileXferTestService.inc"
#include "../RuntimeTestSupport.h"
#include "KestroCOMHelper.h"

int main(int argc, char** argv)
{
    if (argc < 2)
        return 2;
    kcrt::SetUpRuntimeProcess();
    io::CBlock framework("KestroCOM");
    if (!framework.Unpack(argv[1]))
        return 3;
    KestroCOMHelper* helper = KestroCOMHelper::GetCOMHelper();
    if (helper->CoInitialize(kStartModeServer) != 0)
        return 4;
    const io::CBlock* marshall = framework.FindBlock("Marshall");
    if (!marshall)
        return 5;
    if (helper->CoCreateStubInstance(marshall->GetInt("InterfaceID", -1), marshall->GetText("FactoryIntID"),
                                     framework, true) != 0)
        return 6;
    helper->WaitForCOMExit();
    KestroCOM::CoFinalize();
    return 0;
}
