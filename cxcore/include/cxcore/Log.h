#pragma once
// Level-gated logging. The level and destination come from the environment:
//   KESTRO_DEBUG_MODE            level 0 (off) to 8
//   VUZURO_DEZED_EVO_LINUX / VUZURO_DEZED_EVO
//                                log file path (the _LINUX form wins); stderr when unset
//   VUZURO_DEZED_EVO_SEPARATE    "1": one file per process (".<pid>" appended)
//   VUZURO_DEZED_EVO_THREAD_ID   "1": prefix lines with the thread id
//   VUZURO_DEZED_EVO_TIMESTAMP   "1": prefix lines with the time
//   VUZURO_DEZED_EVO_HOSTNAME    "1": prefix lines with the host name
// The environment is read at first use and again by KesResetDebug().
#include <functional>
#include <string>

namespace io { class CBlock; }

class kes_debug_data {
public:
    int GetLevel() const;
    void SetLevel(int level);
    bool IsOn() const { return GetLevel() > 0; }
    // Whether a line of `level` would go anywhere: the level is on, or a
    // test sink sees every line. Cheap (two atomic loads), so callers ask it
    // before they build costly arguments.
    bool WouldLog(int level) const;

    // Fills `env` with the logging variables that are set, as text values named
    // after the variables; returns how many it added.
    static int GetEnvVarsForRemoteProcesses(io::CBlock& env);
    // Sets the logging variables among the text values of `env` (nothing
    // else: the block comes from another process), then re-reads the logging
    // settings.
    static void SetEnvVarsForRemoteProcesses(const io::CBlock& env);

    // Whether a variable or entry of this name holds a secret (its name
    // contains KEY, PASSWORD, PASSWD, SECRET or TOKEN, in any case): such a
    // value is never written to a log.
    static bool IsSecretName(const std::string& name);
    // "NAME=value" as it may be logged: the value masked when the name
    // holds a secret, the name always kept.
    static std::string MaskedEnvEntry(const std::string& entry);
    // The packed text of `block` as it may be logged: the values of secret
    // entries, at any depth, replaced by a mask.
    static std::string PackForLog(const io::CBlock& block);
    // The same for a packed text; a text that is no block is not shown.
    static std::string PackedTextForLog(const std::string& text);

    // Test hook: every line that passes the level gate also goes to `sink`
    // (module may be null). An empty function removes the hook.
    using Sink = std::function<void(int level, const char* module, const std::string& line)>;
    static void SetSink(Sink sink);
};

// The process's logging state ("is logging on", the current level).
extern kes_debug_data my_kes_debug_data;

void VadUvazo(int level, const char* fmt, ...) __attribute__((format(printf, 2, 3)));
void VadUvazo(const char* module, int level, const char* fmt, ...) __attribute__((format(printf, 3, 4)));
void VadUvazoText(const char* module, int level, const std::string& line);
// VadUvazo whose arguments are evaluated only when the line would be
// logged: for arguments that format or copy text.
#define VADUVAZO_IF_ON(level, ...)                        \
    do {                                                  \
        if (my_kes_debug_data.WouldLog(level))            \
            VadUvazo((level), __VA_ARGS__);               \
    } while (0)
// Re-reads the logging variables and reopens the destination.
void KesResetDebug();

namespace core {
// Logs entry and exit of a scope at `level`.
class CxLoggingHelper {
public:
    CxLoggingHelper(int level, const char* name);
    ~CxLoggingHelper();
    // Logs "  <name> = <value>" at the scope's level.
    void LogParam(const char* name, long value) const;
    CxLoggingHelper(const CxLoggingHelper&) = delete;
    CxLoggingHelper& operator=(const CxLoggingHelper&) = delete;
private:
    int m_level;
    const char* m_name;
};
}
