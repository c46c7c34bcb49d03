/*
 * Starts the desktop application as a child process and turns errno values into the system's
 * message text. GetErrorStringErrorNum supplies the text that DoLaunchDesktop puts into its error
 * when process creation fails, and LaunchStandaloneDesktop wraps DoLaunchDesktop and drops the
 * handle at once.
 */
#include "CDesktopConnectionHelper.h"

#include <string.h>

#include "cxcore/Log.h"
#include "cxcore/OS.h"

void GetErrorStringErrorNum(AString& errorText, int errorNumber)
{
    char buffer[1024];
    // Zero-filling and passing one byte less than the buffer keep a terminating zero even when the
    // text fills it.
    memset(buffer, 0, sizeof buffer);
    // The GNU strerror_r may return a static text instead of filling buffer.
    const char* text = strerror_r(errorNumber, buffer, sizeof buffer - 1);
    errorText = text ? text : buffer;
    VadUvazo(4, "GetErrorStringErrorNum returns errstr: %s\n", errorText.c_str());
}

// A process ID of -1 and both flags false describe a helper that has started nothing yet.
CDesktopConnectionHelper::CDesktopConnectionHelper(const AString& projectPath)
    : m_projectPath(projectPath),
      m_desktopProcessID(-1),
      m_connectionParamsCached(false),
      m_desktopExited(false)
{
}

bool CDesktopConnectionHelper::DoLaunchDesktop(AString& error, const AString& exePath, int& processHandle,
                                               const AString* args, int argCount)
{
    // An empty path is refused before any process is created; CompareNoCase against the empty text
    // acts as an emptiness test.
    if (exePath.CompareNoCase("") == 0) {
        error = "Empty desktop exe path";
        return false;
    }
    const AString workDir;
    int rc = KstrCreateProcess(AString(), args, argCount, &processHandle, nullptr, workDir,
                               -1, -1, -1, 0, true, true, true, -1);
    // A nonzero rc is read as an errno value; args[0] is named only when argCount is positive, so
    // a zero count never reads args.
    if (rc != 0) {
        AString systemText;
        GetErrorStringErrorNum(systemText, rc);
        error.Format("Failed to launch desktop: %s, Workdir = %s. System error message: %s",
                     argCount > 0 ? args[0].c_str() : "", workDir.c_str(), systemText.c_str());
        return false;
    }
    return true;
}

bool CDesktopConnectionHelper::LaunchStandaloneDesktop(AString& error, const AString& exePath,
                                                       const AString* args, int argCount)
{
    int processHandle = -1;
    bool launched = DoLaunchDesktop(error, exePath, processHandle, args, argCount);
    // The handle is closed right after the launch, so this helper keeps nothing to track the
    // started desktop.
    KstrCloseHandle(processHandle);
    return launched;
}
