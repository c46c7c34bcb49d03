#pragma once
// Entries of a scheduler proxy library that only the scheduler utility
// calls (looked up as "<SCHEDULER>_<entry>", then "<entry>"). Texts are
// terminated narrow texts. The text getters follow a two-call protocol:
// with a null buffer they store the size to allocate; with a buffer of that
// size they fill it. Like JobPlainRecords.h this header holds plain types
// only, so a proxy library compiles against it alone.
#include <string>

#include "JobPlainRecords.h"

typedef bool (*SchedIsProductLaunchedInYourEnvironmentFn)();
typedef bool (*SchedGetTextFn)(char* buffer, unsigned* size);
typedef bool (*SchedGetFlagFn)();
typedef int (*SchedGetHostMemoryInMBFn)(const char* host);
typedef int (*SchedLaunchProcessFn)(const char* host, const char* executable, const char* frameworkArgument,
                                    const char* userArgument);
// `hosts`: one text per host, then a null pointer.
typedef int (*SchedLaunchProcessOnHostsFn)(const char* host, const char* executable, const char* frameworkArgument,
                                           const char* userArgument, const char* const* hosts);
typedef int (*SchedRelaunchSelfFn)();
typedef void (*SchedPrepareForShutDownFn)();
typedef bool (*SchedGetSendEnvVarsToRemoteProcFn)(const char* host);
typedef int (*SchedExecProxyFuncFn)(std::string& err, std::string& out, int function, const CmdLineStruct& cmd,
                                    const SubmissionUserStruct& user, const std::string& text);
