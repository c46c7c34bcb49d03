// The records peer: an engine that a test creates through the default
// launcher. It reads records into fresh ones and writes them back, writes
// connection-parameters files naming its own objects, answers preparation
// replies and sends the desktop's blocks to a host sink, and serves until
// the last release.
#include "../../../lib/KestroCOM/tests/RuntimeTestSupport.h"
#include "../HostSinkService.inc"
#include "../RecordsPeerService.inc"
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
    if (helper->CoInitialize(kStartModeServer) != 0)
        return 4;
    const io::CBlock* marshall = framework.FindBlock("Marshall");
    if (!marshall)
        return 5;
    if (helper->CoCreateStubInstance(marshall->GetInt("InterfaceID", -1), marshall->GetText("FactoryIntID"), framework,
                                     true) != 0)
        return 6;
    helper->WaitForCOMExit();
    KestroCOM::CoFinalize();
    return 0;
}
