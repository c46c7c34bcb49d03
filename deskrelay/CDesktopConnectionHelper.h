#pragma once
// Starting the desktop application as a process. The full helper (lock,
// autosave and connection-parameters files, proxies) grows around this.
#include "cxcore/AString.h"

#define DESKRELAY_API __attribute__((visibility("default")))

// The operating system's text for an errno value.
DESKRELAY_API void GetErrorStringErrorNum(AString& errorText, int errorNumber);

class DESKRELAY_API CDesktopConnectionHelper {
public:
    explicit CDesktopConnectionHelper(const AString& projectPath);
    CDesktopConnectionHelper(const CDesktopConnectionHelper&) = delete;
    CDesktopConnectionHelper& operator=(const CDesktopConnectionHelper&) = delete;

    // Starts `exePath` with `args` (args[0] names the program). On success
    // `processHandle` holds the core library's handle, which the caller
    // closes; on failure `error` says why.
    bool DoLaunchDesktop(AString& error, const AString& exePath, int& processHandle,
                         const AString* args, int argCount);
    // DoLaunchDesktop without keeping the process handle.
    bool LaunchStandaloneDesktop(AString& error, const AString& exePath,
                                 const AString* args, int argCount);

private:
    AString m_projectPath;
    int m_desktopProcessID;
    bool m_connectionParamsCached;
    bool m_desktopExited;
};
