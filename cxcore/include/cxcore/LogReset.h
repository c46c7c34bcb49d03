#pragma once
// Partial re-reads of the logging settings, for hosts that change them while
// the process runs (KesResetDebug() in Log.h does both halves), and the
// confinement of the log file for hosts that take its name from elsewhere.
#include <string>

// `readSettings` re-reads the level and the line-prefix switches,
// `reopenDestination` closes the log file and opens the one the environment
// names now.
void KesResetDebug(bool readSettings, bool reopenDestination);

// Confines the log file to `folder` from the next open on: the file must lie
// inside it, be a regular file with no other name, and be reached through no
// link below the folder (the folder itself may be one), all checked as it is
// opened; anything else is refused and the log goes to stderr. For a host
// that lets another process name its log file. Empty lifts it.
void KesConfineLogFile(const std::string& folder);
// Whether the last open of the log file was refused under the confinement.
bool KesLogFileRefused();
