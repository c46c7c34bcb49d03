// The demonstration's engine: the runtime's engine main function serves the
// object that the demonstration creates, until it is released.
#include "DemoService.inc"
#include "KestroCOMApplication.h"

namespace {
class DemoEngine : public KestroCOMApplication {
public:
    int InitInstance(AString const&) override { return 0; }
    int ExitInstance() override { return 0; }
};
}

int main(int argc, char** argv)
{
    DemoEngine app;
    return app.MainFunction(argc, argv);
}
