#pragma once
// Partial re-reads of the logging settings, for hosts that change them while
// the process runs (KesResetDebug() in Log.h does both halves).

// `readSettings` re-reads the level and the line-prefix switches,
// `reopenDestination` closes the log file and opens the one the environment
// names now.
void KesResetDebug(bool readSettings, bool reopenDestination);
