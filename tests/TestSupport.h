#pragma once
// Helpers shared by the test programs: capture log lines and assertion
// reports, and put back the log level and environment variables a test
// changes, for the lifetime of one object.
#include <cstdlib>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "cxcore/Assert.h"
#include "cxcore/Log.h"

namespace kctest {
// Whether this program was built with a sanitizer: memory figures then
// include its shadow memory, and its runtime needs descriptors of its own.
#if defined(__SANITIZE_ADDRESS__)
constexpr bool kAddressSanitizer = true;
#elif defined(__has_feature)
constexpr bool kAddressSanitizer = __has_feature(address_sanitizer);
#else
constexpr bool kAddressSanitizer = false;
#endif
#if defined(__SANITIZE_THREAD__)
constexpr bool kThreadSanitizer = true;
#elif defined(__has_feature)
constexpr bool kThreadSanitizer = __has_feature(thread_sanitizer);
#else
constexpr bool kThreadSanitizer = false;
#endif

// Environment variables a test changes, put back as they were (set, empty
// or absent) by Restore or at the end of the object.
class ScopedEnv {
public:
    ScopedEnv() = default;
    ScopedEnv(const ScopedEnv&) = delete;
    ScopedEnv& operator=(const ScopedEnv&) = delete;
    ~ScopedEnv() { Restore(); }
    void Set(const char* name, const char* value)
    {
        Keep(name);
        setenv(name, value, 1);
    }
    void Unset(const char* name)
    {
        Keep(name);
        unsetenv(name);
    }
    void Restore()
    {
        for (auto it = m_saved.rbegin(); it != m_saved.rend(); ++it) {
            if (it->wasSet)
                setenv(it->name.c_str(), it->value.c_str(), 1);
            else
                unsetenv(it->name.c_str());
        }
        m_saved.clear();
    }

private:
    struct Saved {
        std::string name, value;
        bool wasSet;
    };
    void Keep(const char* name)
    {
        const char* old = getenv(name);
        m_saved.push_back({name, old ? old : "", old != nullptr});
    }
    std::vector<Saved> m_saved;
};
} // namespace kctest

// Whether a process's resident memory says anything about the code under
// test: ASan's quarantine and TSan's shadow keep memory resident, so memory
// bounds are checked only in plain builds.
constexpr bool kMemoryIsMeasurable = !kctest::kAddressSanitizer && !kctest::kThreadSanitizer;

// The log level for one scope; the previous one afterwards.
class LevelScope {
public:
    explicit LevelScope(int level) : m_saved(my_kes_debug_data.GetLevel()) { my_kes_debug_data.SetLevel(level); }
    ~LevelScope() { my_kes_debug_data.SetLevel(m_saved); }
    LevelScope(const LevelScope&) = delete;
    LevelScope& operator=(const LevelScope&) = delete;

private:
    int m_saved;
};

// A mutex on the heap, for what the core's sinks and handlers lock: they
// run under the core's logging or assertion lock. ThreadSanitizer never sees
// a std::mutex on the stack destroyed, so a later test's lock at the same
// address would inherit this one's lock order and read as an inversion.
class SinkLock {
public:
    void lock() { m_mutex->lock(); }
    void unlock() { m_mutex->unlock(); }

private:
    std::unique_ptr<std::mutex> m_mutex = std::make_unique<std::mutex>();
};

class LogCapture {
public:
    LogCapture()
    {
        kes_debug_data::SetSink([this](int level, const char*, const std::string& line) {
            std::lock_guard<SinkLock> g(m_lock);
            m_lines.push_back({level, line});
        });
    }
    ~LogCapture() { kes_debug_data::SetSink({}); }
    LogCapture(const LogCapture&) = delete;
    LogCapture& operator=(const LogCapture&) = delete;

    struct Line { int level; std::string text; };
    std::vector<Line> Lines() const
    {
        std::lock_guard<SinkLock> g(m_lock);
        return m_lines;
    }
    // Lines that contain `needle`.
    size_t Count(const std::string& needle) const
    {
        std::lock_guard<SinkLock> g(m_lock);
        size_t n = 0;
        for (auto const& l : m_lines)
            if (l.text.find(needle) != std::string::npos)
                ++n;
        return n;
    }
    bool Has(const std::string& needle) const { return Count(needle) > 0; }
    // Every line so far, for a failure message.
    std::string Text() const
    {
        std::lock_guard<SinkLock> g(m_lock);
        std::string all;
        for (auto const& l : m_lines)
            all += std::to_string(l.level) + ": " + l.text + (l.text.empty() || l.text.back() != '\n' ? "\n" : "");
        return all;
    }
    int LevelOf(const std::string& needle) const
    {
        std::lock_guard<SinkLock> g(m_lock);
        for (auto const& l : m_lines)
            if (l.text.find(needle) != std::string::npos)
                return l.level;
        return -1;
    }
    void Clear()
    {
        std::lock_guard<SinkLock> g(m_lock);
        m_lines.clear();
    }

private:
    mutable SinkLock m_lock;
    std::vector<Line> m_lines;
};

class AssertCapture {
public:
    AssertCapture()
    {
        core::SetAssertHandler([this](const char* expr, const char*, int) {
            std::lock_guard<SinkLock> g(m_lock);
            m_reports.push_back(expr ? expr : "");
        });
    }
    ~AssertCapture() { core::SetAssertHandler({}); }
    AssertCapture(const AssertCapture&) = delete;
    AssertCapture& operator=(const AssertCapture&) = delete;
    std::vector<std::string> Reports() const
    {
        std::lock_guard<SinkLock> g(m_lock);
        return m_reports;
    }
    size_t Count() const { return Reports().size(); }

private:
    mutable SinkLock m_lock;
    std::vector<std::string> m_reports;
};
