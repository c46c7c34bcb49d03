#pragma once
// The job entries of a scheduler proxy library and where the library is
// found. Plain types only, so that a proxy library compiles against this
// header alone. Entries are looked up as "<SCHEDULER>_<entry>", then
// "<entry>" (KestroCOMSchedulerDllUtility::GetSchedulerProcFromPrefix).
// Result 0 = success; texts and flags come back whatever the result, output
// records only on 0.
#include <string>

#include "JobPlainRecords.h"
#include "SchedulerEnvironmentEntries.h"

// Folder beside the executable, and the two candidate file names (%s = the
// scheduler name unchanged), tried in this order.
#define KC_SCHEDULER_LIB_FORMAT "lib%s_scheduler.so"
#define KC_SCHEDULER_LIB64_FORMAT "lib%s_scheduler_64.so"

// `configuration` is the configuration text; the result is not looked at.
typedef int (*SchedInitializeFn)(const char* configuration, const SubmissionUserStruct& user);
typedef int (*SchedCheckEnvironmentFn)(std::string& err);
typedef int (*SchedGetSchedulerInfoFn)(std::string& err, std::string& info1, std::string& info2, std::string& info3,
                                       const SubmissionUserStruct& user);
typedef int (*SchedAbortJobFn)(std::string& err, const std::string& jobId, bool flag,
                               const SubmissionUserStruct& user);
typedef int (*SchedGetJobStateFn)(std::string& err, int& state, const std::string& jobId,
                                  const SubmissionUserStruct& user);
typedef int (*SchedSetHeadNodeFn)(std::string& err, const std::string& headNode, const SubmissionUserStruct& user);
typedef int (*SchedSupportsDependentJobsFn)(std::string& err, bool& supports);
// The preview entries share the submit entries' types.
typedef SchedSubmitUniformJobFn SchedPreviewUniformJobFn;
typedef SchedSubmitNonUniformJobFn SchedPreviewNonUniformJobFn;
typedef SchedSubmitJobFn SchedPreviewJobFn;
typedef SchedSubmitJobExFn SchedPreviewJobExFn;
