// Offers one test object to whoever connects: prints the object's marshalled
// reference (one line of packed block text) and serves until the last
// reference is released. Exit 0 after a clean shut-down. With the argument
// "control" it offers a second object (its own worker thread) on a second
// line, through which a test opens the gates of the first.
#include <cstdio>

#include "../RuntimeTestSupport.h"
#include "../TestService.inc"
#include "KestroCOMHelper.h"
#include "KestroCOMObject.h"

int main(int argc, char** argv)
{
    const int objects = argc > 1 && AString(argv[1]) == "control" ? 2 : 1;
    kcrt::SetUpRuntimeProcess();
    int r = KestroCOM::CoInitialize();
    if (r != 0 && r != -30) {
        std::printf("ERROR CoInitialize %d\n", r);
        return 3;
    }
    std::vector<AString> lines;
    {
        // A peer may release (and destroy) an object as soon as it is
        // reachable; the runtime destroys objects under this lock.
        KestroMutexContext g(g_HelperLock);
        for (int i = 0; i < objects; ++i) {
            KestroCOMObject<TestServiceImpl>* object = nullptr;
            r = KestroCOMObject<TestServiceImpl>::CreateInstance(&object);
            if (r != 0) {
                std::printf("ERROR CreateObject %d\n", r);
                return 4;
            }
            io::CBlock reference("KestroCOM");
            object->GetCommParamsToMarshall(reference);
            lines.push_back(reference.Pack());
        }
    }
    for (auto const& line : lines)
        std::printf("%s\n", line.c_str());
    std::fflush(stdout);
    KestroCOMHelper::GetCOMHelper()->WaitForCOMExit();
    return KestroCOM::CoFinalize() == 0 ? 0 : 5;
}
