// Offers one test object to whoever connects: prints the object's marshalled
// reference (one line of packed block text) and serves until the last
// reference is released. Exit 0 after a clean shut-down. With the argument
// "control" it offers a second object (its own worker thread) on a second
// line, through which a test opens the gates of the first. With "finalize <us>
// [<n>]" it prints "READY" once peers hold n references (default 1) and shuts
// down <us> microseconds later, whatever the peers still do. With "finalize-in-call
// <us>" it prints "READY" once the peer holds a reference and waits in
// Hold(1), opens gate 1 <us> microseconds into its shut-down (-1: once it is
// over), and prints "GONE" once its object has left after that call.
// KC_TEST_MAX_FDS, when set, limits the descriptors the server may open.
#include <cstdio>
#include <cstdlib>
#include <thread>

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
    const AString mode = argc > 2 ? AString(argv[1]) : AString();
    if (mode == "finalize" || mode == "finalize-in-call") {
        const int references = mode == "finalize" && argc > 3 ? atoi(argv[3]) : 1;
        for (;;) {
            {
                KestroMutexContext g(g_HelperLock);
                if (first->GetRefCount() >= references)
                    break;
            }
            usleep(1000);
        }
        const int delayUs = atoi(argv[2]);
        if (mode == "finalize") {
            // Shuts down (after the delay) as soon as the peer holds a
            // reference, while the peer is told to release it: the release
            // meets the shut-down.
            std::printf("READY\n");
            std::fflush(stdout);
            usleep(static_cast<useconds_t>(delayUs));
            return KestroCOM::CoFinalize() == 0 ? 0 : 5;
        }
        // Shuts down while the peer's call runs in the object: the object
        // must outlive that call, and leave once it has returned.
        if (TestGates::Get().AwaitHeld(1) != 0) {
            std::printf("ERROR no call held\n");
            return 6;
        }
        std::printf("READY\n");
        std::fflush(stdout);
        std::thread opener;
        if (delayUs >= 0)
            opener = std::thread([delayUs] {
                usleep(static_cast<useconds_t>(delayUs));
                TestGates::Get().Open(1);
            });
        const int finalized = KestroCOM::CoFinalize();
        if (opener.joinable())
            opener.join();
        else if (TestServiceImpl::Live() == 0) {
            std::printf("ERROR object destroyed during its call\n");
            return 7;
        } else {
            TestGates::Get().Open(1);
        }
        for (int i = 0; i < 10000 && TestServiceImpl::Live() != 0; ++i)
            usleep(1000);
        std::printf("%s\n", TestServiceImpl::Live() == 0 ? "GONE" : "LEFT");
        std::fflush(stdout);
        return finalized == 0 ? 0 : 5;
    }
    KestroCOMHelper::GetCOMHelper()->WaitForCOMExit();
    return KestroCOM::CoFinalize() == 0 ? 0 : 5;
}
