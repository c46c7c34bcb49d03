#pragma once
// Starting an engine on this machine as the current user, the two edits of
// the framework argument that the launchers make (dropping the forwarded
// environment; connecting back over the loopback address), finding the
// engine executable without a daemon, and the dump that the integrated debug
// mode leaves for an engine started by hand with "-Debug".
#include "cxcore/AString.h"
#include "KestroCOMExport.h"

class IKestroApplication;

class KESTROCOM_API KestroCOMLocalEngineStart {
public:
    // Starts `exePath` with three arguments: the path, the framework argument
    // without its "EnvBlock" and `userArgs`, each in one pair of double
    // quotes (the process start removes that pair, so the engine receives
    // the texts unchanged). Launch-as type 2 for the effective user. Result
    // of KestroCOMBatchProcess::CreateBatchProcess; `pid` gets the engine's.
    // The SIGCHLD disposition is left alone: the core library reaps its
    // children itself, and ignoring SIGCHLD would lose the exit status of
    // every child of the host process.
    static int LaunchLocalProcess(int& pid, AString const& exePath, AString frameworkArg, AString const& userArgs);

    // Drops every "EnvBlock" of the packed framework block. A text that does
    // not unpack is left as it is.
    static void RemoveEnvVarBlock(AString& frameworkArg);

    // The path a direct start (no daemon) uses: `exeDir` when given (not
    // checked); else the running executable's directory when the file is
    // there and no directory; else the application's installation directory
    // (the bare name when that is empty).
    static AString FindExePathForDirectStart(AString const& exeName, AString const& exeDir);

    // Writes "DebugKestroCOM.kestroCOM": the framework block, then "UserBlock"
    // with the text "UserArgs". In the application's temporary directory when
    // it supports the file-based registry, else in the working directory.
    // `application` null: the one of the process's configuration manager.
    // Returns the file's full path (failures are not reported).
    static AString WriteDebugDump(AString const& frameworkArg, AString const& userArgs,
                                  IKestroApplication* application = nullptr);

    static const char* const kDebugDumpFileName;  // "DebugKestroCOM.kestroCOM"
};

namespace KestroCOM {

// False only when RADARIRO_USE_LOOPBACK_FOR_LOCAL_SOLVE is exactly "0"; read
// at each call.
KESTROCOM_API bool EnableAddingLoopbackAddress();

// Rewrites the framework argument's "CommDetails" so that the engine tries
// 127.0.0.1 first: "IPAddress" becomes 127.0.0.1 and "IPAddressVector" the
// former address followed by the former vector, without 127.0.0.1 (other
// duplicates kept; no vector when nothing is left). A text that does not
// unpack is left as it is.
KESTROCOM_API void AddLoobackAddressToFrameworkArg(AString& frameworkArg);

// Name of the effective user; empty when it cannot be found.
KESTROCOM_API AString GetCurrentUserName();

// `exeName` (plus the platform's executable extension, none here) in `dir`
// as a full path, or the bare name when `dir` is empty.
KESTROCOM_API AString CreateExePathName(AString const& exeName, AString const& dir);

}  // namespace KestroCOM
