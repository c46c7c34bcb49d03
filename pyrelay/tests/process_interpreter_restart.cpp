// A program that ends its interpreter and starts another: nothing the bridge
// kept of the first one may be used in the second.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <csignal>

#include "GRPCRemoteScriptObj.h"
#include "OwnProcess.h"
#include "PyLeakSuppressions.h"
#include "PyrelayExports.h"
#include "TestSupport.h"

namespace {

// A listener that never answers, on a free loopback port; -1 on failure.
int SilentListener(int& port)
{
    int fd = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof addr;
    if (fd < 0 || bind(fd, reinterpret_cast<sockaddr*>(&addr), len) != 0 || listen(fd, 8) != 0 ||
        getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
        if (fd >= 0)
            close(fd);
        return -1;
    }
    port = ntohs(addr.sin_port);
    return fd;
}

TEST(InterpreterRestart, CtrlCCancelsAWaitInTheNextInterpreter)
{
    // Debian's gRPC and its locks are not instrumented, and clang 14's
    // ThreadSanitizer does not see a lock taken by try_lock_for: both read as
    // races. The Python tests are left out of that build for the same reason.
    if (kctest::kThreadSanitizer)
        GTEST_SKIP() << "gRPC is not instrumented for ThreadSanitizer";
    kctest::InOwnProcess([] {
        // The first interpreter's call makes the bridge look at SIGINT's
        // handler; no desktop is needed for that.
        Py_InitializeEx(1);
        ReleaseTvexObject(1);
        ASSERT_EQ(PyErr_Occurred(), nullptr);
        ASSERT_EQ(Py_FinalizeEx(), 0);

        Py_InitializeEx(1);
        int port = 0;
        const int listener = SilentListener(port);
        ASSERT_GE(listener, 0);
        // A wait that misses the interrupt ends here instead of in 360 s.
        ASSERT_TRUE(GRPCRemoteScriptObj::SetConnectTimeoutSeconds(20));
        // Pending before the call: the attach's wait takes it at its first
        // look, with the default handler of this interpreter.
        std::raise(SIGINT);
        PyObject* root = CreateTvexApplication(L"", port, 1, 0);
        EXPECT_EQ(root, nullptr);
        EXPECT_TRUE(PyErr_ExceptionMatches(PyExc_KeyboardInterrupt));
        PyErr_Clear();
        Py_XDECREF(root);
        ReleaseAll();
        close(listener);
        Py_FinalizeEx();
    });
}

}  // namespace
