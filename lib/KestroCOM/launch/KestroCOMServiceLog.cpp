/*
 * Writes service-log lines to the system log, to an optional file and to an optional test sink.
 * The file path and the sink live in function-local statics, built on first use whatever the
 * static initialization order. One mutex guards both and serialises the writing of each line.
 */
#include "KestroCOMServiceLog.h"

#include <fcntl.h>
#include <syslog.h>
#include <unistd.h>

#include <cstdarg>
#include <cstdio>
#include <mutex>
#include <vector>

namespace {

std::mutex& ServiceLogLock()
{
    static std::mutex lock;
    return lock;
}

AString& LogFilePath()
{
    static AString path;
    return path;
}

WindowsServiceUtils::Sink& LogSink()
{
    static WindowsServiceUtils::Sink sink;
    return sink;
}

}  // namespace

namespace WindowsServiceUtils {

void LogMessage(const char* fmt, ...)
{
    if (!fmt)
        return;
    va_list ap;
    va_start(ap, fmt);
    va_list ap2;
    va_copy(ap2, ap);
    // This first pass only measures; ap2 is a copy because the measuring call consumes ap. A
    // failed or empty format leaves an empty line, which is still logged.
    int n = vsnprintf(nullptr, 0, fmt, ap);
    va_end(ap);
    std::string line;
    if (n > 0) {
        std::vector<char> buf(size_t(n) + 1);
        vsnprintf(buf.data(), buf.size(), fmt, ap2);
        line.assign(buf.data(), size_t(n));
    }
    va_end(ap2);

    // The sink is called while this non-recursive lock is held, so it must not call back into any
    // function here.
    std::lock_guard<std::mutex> g(ServiceLogLock());
    // syslog adds its own line end.
    std::string bare = line;
    while (!bare.empty() && (bare.back() == '\n' || bare.back() == '\r'))
        bare.pop_back();
    syslog(LOG_AUTHPRIV | LOG_NOTICE, "%s", bare.c_str());
    if (!LogFilePath().empty()) {
        // O_APPEND keeps lines of several processes whole; 0600 because the
        // log names users and machines.
        int fd = open(LogFilePath().c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
        if (fd >= 0) {
            const char* p = line.data();
            size_t left = line.size();
            // write may store fewer bytes than asked; the loop resumes where it stopped and gives
            // up at the first error.
            while (left > 0) {
                ssize_t w = write(fd, p, left);
                if (w <= 0)
                    break;
                p += w;
                left -= size_t(w);
            }
            close(fd);
        }
    }
    if (LogSink())
        LogSink()(line);
}

void SetLogFile(const AString& path)
{
    std::lock_guard<std::mutex> g(ServiceLogLock());
    LogFilePath() = path;
}

AString GetLogFile()
{
    std::lock_guard<std::mutex> g(ServiceLogLock());
    return LogFilePath();
}

void SetSink(Sink sink)
{
    std::lock_guard<std::mutex> g(ServiceLogLock());
    LogSink() = std::move(sink);
}

}  // namespace WindowsServiceUtils
