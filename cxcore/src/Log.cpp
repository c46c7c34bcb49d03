#include "cxcore/Log.h"
#include "cxcore/LogReset.h"
#include "cxcore/Assert.h"
#include "cxcore/OS.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <climits>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <fcntl.h>
#include <mutex>
#include <string>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>
#include <vector>

kes_debug_data my_kes_debug_data;

namespace {

struct LogState {
    std::mutex lock;
    // Read without the lock by every log call; the settings below it are
    // published by the release store that sets it.
    std::atomic<bool> loaded{false};
    std::atomic<int> level{0};
    FILE* out = nullptr;  // null: stderr
    bool threadId = false;
    bool timestamp = false;
    bool hostname = false;
    std::string host;
    kes_debug_data::Sink sink;
    std::atomic<bool> hasSink{false};
    std::string confine;  // not empty: the log file only inside this folder (KesConfineLogFile)
    bool refused = false;  // the last open was refused under `confine`
};

LogState& state()
{
    static LogState* s = new LogState;  // never destroyed: logging works during exit
    return *s;
}

bool envOn(const char* name)
{
    const char* v = std::getenv(name);
    return v && *v && std::strcmp(v, "0") != 0;
}

void readSettingsLocked(LogState& s)
{
    const char* lv = std::getenv("KESTRO_DEBUG_MODE");
    int level = lv ? std::atoi(lv) : 0;
    s.level.store(level < 0 ? 0 : level);
    s.threadId = envOn("VUZURO_DEZED_EVO_THREAD_ID");
    s.timestamp = envOn("VUZURO_DEZED_EVO_TIMESTAMP");
    s.hostname = envOn("VUZURO_DEZED_EVO_HOSTNAME");
    if (s.hostname) {
        char h[256] = {0};
        gethostname(h, sizeof h - 1);
        s.host = h;
    }
}

// The components of `path` without empty ones and ".".
std::vector<std::string> components(const std::string& path)
{
    std::vector<std::string> out;
    size_t i = 0;
    while (i <= path.size()) {
        size_t j = path.find('/', i);
        if (j == std::string::npos)
            j = path.size();
        std::string c = path.substr(i, j - i);
        if (!c.empty() && c != ".")
            out.push_back(std::move(c));
        i = j + 1;
    }
    return out;
}

bool startsWith(const std::vector<std::string>& path, const std::vector<std::string>& prefix)
{
    return path.size() >= prefix.size() && std::equal(prefix.begin(), prefix.end(), path.begin());
}

// `path` opened for appending when it names a regular file inside `folder`
// that no link below the folder leads to; null otherwise. Each step is opened
// from the one before it and never follows a link, so what was checked is
// what gets written: a name swapped for a link in between fails the open.
FILE* openConfined(const std::string& folder, const std::string& path)
{
    if (path.empty() || path[0] != '/')
        return nullptr;
    const std::vector<std::string> parts = components(path);
    std::vector<std::string> base = components(folder);
    if (!startsWith(parts, base)) {
        // The folder's own links are the setting's: its resolved form counts too.
        char resolved[PATH_MAX];
        if (!realpath(folder.c_str(), resolved))
            return nullptr;
        base = components(resolved);
        if (!startsWith(parts, base))
            return nullptr;
    }
    if (parts.size() <= base.size() || parts.back() == "..")
        return nullptr;
    int dir = open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    std::vector<int> above;  // the folders left behind, for ".."
    bool ok = dir >= 0;
    for (size_t i = base.size(); ok && i + 1 < parts.size(); ++i) {
        if (parts[i] == "..") {
            // Never above the folder.
            ok = !above.empty();
            if (ok) {
                close(dir);
                dir = above.back();
                above.pop_back();
            }
            continue;
        }
        const int next = openat(dir, parts[i].c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
        ok = next >= 0;
        if (ok) {
            above.push_back(dir);
            dir = next;
        }
    }
    int fd = -1;
    if (ok) {
        // Non-blocking so that a FIFO cannot hold the open up; it is refused below.
        fd = openat(dir, parts.back().c_str(),
                    O_WRONLY | O_APPEND | O_CREAT | O_NOFOLLOW | O_CLOEXEC | O_NOCTTY | O_NONBLOCK, 0666);
    }
    for (int d : above)
        close(d);
    if (dir >= 0)
        close(dir);
    if (fd < 0)
        return nullptr;
    // A second name for the file (a hard link) could be someone else's file.
    struct stat st;
    if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) || st.st_nlink != 1 ||
        fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) & ~O_NONBLOCK) != 0) {
        close(fd);
        return nullptr;
    }
    FILE* f = fdopen(fd, "a");
    if (!f)
        close(fd);
    return f;
}

void reopenLocked(LogState& s)
{
    if (s.out) {
        std::fclose(s.out);
        s.out = nullptr;
    }
    s.refused = false;
    const char* path = std::getenv("VUZURO_DEZED_EVO_LINUX");
    if (!path || !*path)
        path = std::getenv("VUZURO_DEZED_EVO");
    if (path && *path) {
        std::string p = path;
        if (envOn("VUZURO_DEZED_EVO_SEPARATE"))
            p += "." + std::to_string(getpid());
        if (s.confine.empty()) {
            s.out = std::fopen(p.c_str(), "a");
        } else {
            s.out = openConfined(s.confine, p);
            s.refused = !s.out;
        }
    }
}

void loadLocked(LogState& s)
{
    readSettingsLocked(s);
    reopenLocked(s);
    s.loaded.store(true, std::memory_order_release);
}

LogState& loaded()
{
    LogState& s = state();
    if (!s.loaded.load(std::memory_order_acquire)) {
        std::lock_guard<std::mutex> g(s.lock);
        if (!s.loaded.load(std::memory_order_relaxed))
            loadLocked(s);
    }
    return s;
}

void emit(const char* module, int level, const std::string& text)
{
    LogState& s = loaded();
    // The prefix switches change under the lock (KesResetDebug), so the whole
    // line is built and written under it.
    std::lock_guard<std::mutex> g(s.lock);
    std::string line;
    if (s.timestamp) {
        auto now = std::chrono::system_clock::now();
        std::time_t t = std::chrono::system_clock::to_time_t(now);
        struct tm tmv;
        localtime_r(&t, &tmv);
        char buf[64];
        std::strftime(buf, sizeof buf, "%Y-%m-%d %H:%M:%S ", &tmv);
        line += buf;
    }
    if (s.hostname)
        line += s.host + " ";
    if (s.threadId)
        line += "[" + std::to_string(static_cast<long>(KstrGetCurrentThreadId())) + "] ";
    if (module && *module)
        line += std::string(module) + ": ";
    line += text;
    if (line.empty() || line.back() != '\n')
        line += '\n';
    FILE* f = s.out ? s.out : stderr;
    std::fwrite(line.data(), 1, line.size(), f);
    std::fflush(f);
    if (s.hasSink.load())
        s.sink(level, module, text);
}

void vlog(const char* module, int level, const char* fmt, va_list ap)
{
    LogState& s = loaded();
    if (level > s.level.load() && !s.hasSink.load())
        return;
    char small[512];
    va_list copy;
    va_copy(copy, ap);
    int n = std::vsnprintf(small, sizeof small, fmt, copy);
    va_end(copy);
    if (n < 0)
        return;
    std::string text;
    if (static_cast<size_t>(n) < sizeof small) {
        text.assign(small, static_cast<size_t>(n));
    } else {
        text.resize(static_cast<size_t>(n) + 1);
        std::vsnprintf(&text[0], text.size(), fmt, ap);
        text.resize(static_cast<size_t>(n));
    }
    VadUvazoText(module, level, text);
}

}  // namespace

int kes_debug_data::GetLevel() const
{
    return loaded().level.load();
}

bool kes_debug_data::WouldLog(int level) const
{
    LogState& s = loaded();
    return level <= s.level.load(std::memory_order_relaxed) || s.hasSink.load(std::memory_order_relaxed);
}

void kes_debug_data::SetLevel(int level)
{
    loaded().level.store(level < 0 ? 0 : level);
}

void kes_debug_data::SetSink(Sink sink)
{
    LogState& s = loaded();
    std::lock_guard<std::mutex> g(s.lock);
    s.sink = std::move(sink);
    s.hasSink.store(static_cast<bool>(s.sink));
}

void VadUvazoText(const char* module, int level, const std::string& line)
{
    LogState& s = loaded();
    if (level <= s.level.load()) {
        emit(module, level, line);
    } else if (s.hasSink.load()) {
        // Below the gate the line is not written, but tests still see it so
        // they can check what a run would have logged at a higher level.
        std::lock_guard<std::mutex> g(s.lock);
        if (s.sink)
            s.sink(level, module, line);
    }
}

void VadUvazo(int level, const char* fmt, ...)
{
    va_list ap;
    va_start(ap, fmt);
    vlog(nullptr, level, fmt, ap);
    va_end(ap);
}

void VadUvazo(const char* module, int level, const char* fmt, ...)
{
    va_list ap;
    va_start(ap, fmt);
    vlog(module, level, fmt, ap);
    va_end(ap);
}

void KesResetDebug()
{
    LogState& s = state();
    std::lock_guard<std::mutex> g(s.lock);
    loadLocked(s);
}

void KesResetDebug(bool readSettings, bool reopenDestination)
{
    LogState& s = loaded();
    std::lock_guard<std::mutex> g(s.lock);
    if (readSettings)
        readSettingsLocked(s);
    if (reopenDestination)
        reopenLocked(s);
}

void KesConfineLogFile(const std::string& folder)
{
    LogState& s = state();
    std::lock_guard<std::mutex> g(s.lock);
    s.confine = folder;
}

bool KesLogFileRefused()
{
    LogState& s = state();
    std::lock_guard<std::mutex> g(s.lock);
    return s.refused;
}

namespace core {

CxLoggingHelper::CxLoggingHelper(int level, const char* name) : m_level(level), m_name(name)
{
    VadUvazo(m_level, "Enter %s\n", m_name ? m_name : "");
}

void CxLoggingHelper::LogParam(const char* name, long value) const
{
    VadUvazo(m_level, "  %s = %ld\n", name ? name : "", value);
}

CxLoggingHelper::~CxLoggingHelper()
{
    VadUvazo(m_level, "Exit %s\n", m_name ? m_name : "");
}

}  // namespace core

// ---- assertions ----

bool IgnoreAllAsserts_G = false;
bool LogFailedAsserts_G = true;

namespace {
std::atomic<unsigned long> g_assertCount{0};
std::mutex g_assertLock;
core::AssertHandler g_assertHandler;
}

void LogAssertFailure_G(const char* expression, const char* file, int line)
{
    VadUvazo(1, "*Error: Assertion failed: %s (%s:%d)\n", expression ? expression : "", file ? file : "", line);
}

void ProcessAssertFailure_G(const char* expression, const char* file, int line, bool*)
{
    ++g_assertCount;
    core::AssertHandler handler;
    {
        std::lock_guard<std::mutex> g(g_assertLock);
        handler = g_assertHandler;
    }
    if (handler)
        handler(expression, file, line);
    else
        LogAssertFailure_G(expression, file, line);
}

namespace core {

unsigned long AssertReportCount()
{
    return g_assertCount.load();
}

void SetAssertHandler(AssertHandler handler)
{
    std::lock_guard<std::mutex> g(g_assertLock);
    g_assertHandler = std::move(handler);
}

}  // namespace core
