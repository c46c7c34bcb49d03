#pragma once
// Service log: the audit trail of a launch daemon (logons, refused launches).
// Every line goes to the system log (facility LOG_AUTHPRIV, identity
// "kestrocom") and, when one is set, is appended to a log file. Passwords and
// decoded credential blocks never belong in it.
#include <functional>
#include <string>

#include "cxcore/AString.h"
#include "KestroCOMExport.h"

namespace WindowsServiceUtils {

// Formats and writes one line (a trailing line feed is kept as given).
KESTROCOM_API void LogMessage(const char* fmt, ...) __attribute__((format(printf, 1, 2)));

// Also append every line to `path` (empty: no file). The file is opened for
// each line, so it may be rotated or removed at any time.
KESTROCOM_API void SetLogFile(const AString& path);
KESTROCOM_API AString GetLogFile();

// Test hook: every line also goes to `sink`; an empty function removes it.
using Sink = std::function<void(const std::string& line)>;
KESTROCOM_API void SetSink(Sink sink);

}  // namespace WindowsServiceUtils
