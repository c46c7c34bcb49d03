#pragma once
// The test desktop's project and lock state, answering the methods that a
// behaviour line does not cover. Configured by the environment:
//   DR_DESKTOP_ARGV_FILE    its argument vector, one entry a line; its pid
//                           to the same name + ".pid"
//   DR_DESKTOP_MODE         "noparams" (never writes the parameters file),
//                           "exit" (exits with 3 before writing it),
//                           "garbled" (writes text that holds no record),
//                           "wrongpid" (names pid 1), "deadport" (stub
//                           blocks name a port nobody listens on)
//   DR_DESKTOP_EXCLUSIVITY  the mode GetExclusivityMode answers (default 0);
//                           "fail": the query fails
//   DR_DESKTOP_LOCK_REFUSE  "always", or n: refuse the first n lock requests
//   DR_DESKTOP_LOCK_DELAY_MS  each lock answer waits this long
//   DR_DESKTOP_NOT_OK       commands IsOKtoRunQBCmd answers not OK, comma
//                           separated
//   DR_DESKTOP_SAVE_FAIL    "1": every save fails (result 1, nothing written)
//   DR_DESKTOP_UNSAVED      "1": the project has unsaved changes
//   DR_DESKTOP_IGNORE_END   "1": OnDoneUsingDesktopForDataIntegration is
//                           traced but the desktop keeps running
// Trace lines beside the requests: "state\tlocks\t<n>" after each lock
// change, "error\tunlock at 0" for a release without a hold,
// "state\tproject\t<path>", "state\tsaved\t<path>", "state\tend".
#include <string>

#include "cxcore/AString.h"
#include "cxcore/Block.h"

// Appends one raw line to the trace file (defined by the desktop's main).
void TraceLine(const std::string& line);

namespace drdesk {

// Records the argument vector; returns the DR_DESKTOP_MODE text.
std::string StartState(int argc, char** argv);
// The packed "ConnectionParameters" record the lock file repeats.
void SetConnectionParameters(const std::string& packed);
// Answers `method` of `object` (1 desktop, 2 background) from the state:
// false when the state has no answer for it. Adds out-values to `reply`.
bool AnswerFromState(int object, unsigned method, const AString& inText, io::CBlock& reply, int& result);
// True once the bridge has asked the desktop to end (and it does not ignore it).
bool EndRequested();
// Removes the lock and autosave files this desktop wrote.
void RemoveOwnFiles();

}  // namespace drdesk
