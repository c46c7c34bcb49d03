// Offers one test object to whoever connects: prints the object's marshalled
// reference (one line of packed block text) and serves until the last
// reference is released. Exit 0 after a clean shut-down. With the argument
// "control" it offers a second object (its own worker thread) on a second
// line, through which a test opens the gates of the first. With "finalize <us>"
// it prints "READY" once the peer holds a reference and shuts down <us>
// microseconds later, whatever the peer still does. KC_TEST_MAX_FDS, when
// set, limits the descriptors the server may open.
#include <cstdio>
#include <cstdlib>

#include <sys/resource.h>
#include <unistd.h>

#include "../RuntimeTestSupport.h"
#include "../TestService.inc"
#include "KestroCOMHelper.h"
#include "KestroCOMObject.h"

int main(int argc, char** argv)
{
    const int objects = argc > 1 && AString(argv[1]) == "control" ? 2 : 1;
    if (const char* limit = std::getenv("KC_TEST_MAX_FDS")) {
        struct rlimit l;
        l.rlim_cur = l.rlim_max = static_cast<rlim_t>(std::atoi(limit));
        if (setrlimit(RLIMIT_NOFILE, &l) != 0) {
            std::printf("ERROR setrlimit\n");
            return 6;
        }
    }
    kcrt::SetUpRuntimeProcess();
    int r = KestroCOM::CoInitialize();
    if (r != 0 && r != -30) {
        std::printf("ERROR CoInitialize %d\n", r);
        return 3;
    }
    std::vector<AString> lines;
    KestroCOMObject<TestServiceImpl>* first = nullptr;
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
            if (!first)
                first = object;
            // "keep": the server holds its own reference, as an application
            // that offers its objects does, so no peer's release ends it.
            if (argc > 1 && AString(argv[1]) == "keep")
                object->AddRef();
        }
    }
    for (auto const& line : lines)
        std::printf("%s\n", line.c_str());
    std::fflush(stdout);
    if (argc > 2 && AString(argv[1]) == "finalize") {
        // Shuts down (after argv[2] microseconds) as soon as the peer holds a
        // reference, while the peer is told to release it: the release meets
        // the shut-down.
        for (;;) {
            {
                KestroMutexContext g(g_HelperLock);
                if (first->GetRefCount() >= 1)
                    break;
            }
            usleep(1000);
        }
        std::printf("READY\n");
        std::fflush(stdout);
        usleep(static_cast<useconds_t>(atoi(argv[2])));
        return KestroCOM::CoFinalize() == 0 ? 0 : 5;
    }
    KestroCOMHelper::GetCOMHelper()->WaitForCOMExit();
    return KestroCOM::CoFinalize() == 0 ? 0 : 5;
}
