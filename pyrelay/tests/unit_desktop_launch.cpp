// Starting the desktop as a process, and where the bridge looks for it.
#include <gtest/gtest.h>

#include <errno.h>
#include <unistd.h>

#include <fstream>
#include <iterator>
#include <string>

#include "CDesktopConnectionHelper.h"
#include "GRPCRemoteScriptObj.h"
#include "cxcore/OS.h"

namespace {

// Reads the whole file into one string; a file that cannot be opened yields the empty string.
std::string ReadFile(const std::string& path)
{
    std::ifstream in(path);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

TEST(DesktopLaunch, StartsTheProgramWithExactlyItsArguments)
{
    // mkdtemp rewrites the XXXXXX in place, so dir holds the created directory's name afterwards.
    char dir[] = "/tmp/pyrelay_launchXXXXXX";
    ASSERT_NE(mkdtemp(dir), nullptr);
    const std::string out = std::string(dir) + "/args";
    // The script prints each argument on a line of its own; blanks and shell
    // characters stay plain text.
    const AString args[] = {"/bin/sh", "-c", "for a in \"$0\" \"$@\"; do echo \"$a\"; done > " + out,
                            "first", "two words", "$HOME;x"};
    CDesktopConnectionHelper helper("");
    AString error;
    int handle = -1;
    // The count 6 is the length of args. With "-c", sh takes "first" as $0, so the loop over "$0"
    // "$@" prints the three trailing arguments.
    ASSERT_TRUE(helper.DoLaunchDesktop(error, "/bin/sh", handle, args, 6)) << error;
    ASSERT_EQ(KstrWaitForSingleObject(handle, 10000), KSTR_WAIT_OBJECT_0);
    int code = -1;
    ASSERT_TRUE(KstrGetProcessExitCode(handle, code));
    EXPECT_EQ(code, 0);
    EXPECT_TRUE(KstrCloseHandle(handle));
    // "$HOME;x" comes back unchanged, so each argument reaches the program as passed, with no
    // shell expansion in between.
    EXPECT_EQ(ReadFile(out), "first\ntwo words\n$HOME;x\n");
    unlink(out.c_str());
    rmdir(dir);
}

TEST(DesktopLaunch, FailuresSayWhy)
{
    CDesktopConnectionHelper helper("");
    AString error;
    const AString missing[] = {"/nonexistent/tvexapp", "-grpcsrv", "50051"};
    // An empty executable path is refused with its own message before any start is tried.
    EXPECT_FALSE(helper.LaunchStandaloneDesktop(error, "", missing, 3));
    EXPECT_EQ(error, "Empty desktop exe path");
    // A missing program's message names its path, the working directory "." and the system's errno
    // text.
    EXPECT_FALSE(helper.LaunchStandaloneDesktop(error, missing[0], missing, 3));
    EXPECT_EQ(error, "Failed to launch desktop: /nonexistent/tvexapp, Workdir = . System error message: "
                     "No such file or directory");
    AString text;
    // The errno-to-text mapping is checked on its own, with EACCES.
    GetErrorStringErrorNum(text, EACCES);
    EXPECT_EQ(text, "Permission denied");
}

TEST(DesktopLaunch, ExecutableLiesBesideTheLibrary)
{
    AString lib = GRPCRemoteScriptObj::GetLibraryNameOnLinux();
    ASSERT_FALSE(lib.empty());
    EXPECT_EQ(lib.front(), '/');
    EXPECT_TRUE(lib.EndsWith("/libPyrelay.so")) << lib;
    // The executable is expected in the library's own directory.
    EXPECT_EQ(GRPCRemoteScriptObj::GetExePath(), lib.substr(0, lib.rfind('/') + 1) + "tvexapp");
    // "/any/dir" still gives "tvexapp": only the file name comes back.
    EXPECT_EQ(GRPCRemoteScriptObj::GetExeFileName("/any/dir"), "tvexapp");
}

}  // namespace
