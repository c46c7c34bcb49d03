#pragma once
// Assertions report and let execution continue; the caller then returns its
// failure code. Reports go to the installed handler (default: a log line at
// level 1), unless the site's own ignore flag or IgnoreAllAsserts_G is set;
// then, when LogFailedAsserts_G is set, they are only logged.
#include <functional>

extern bool IgnoreAllAsserts_G;
extern bool LogFailedAsserts_G;

// Reports a failed assertion. `ignoreThis` (may be null) is the site's own
// flag; a handler may set it to silence later reports of the same site.
void ProcessAssertFailure_G(const char* expression, const char* file, int line, bool* ignoreThis);
void LogAssertFailure_G(const char* expression, const char* file, int line);

namespace core {
// Number of reports made through ProcessAssertFailure_G in this process.
unsigned long AssertReportCount();
// Test hook: replaces the default report action; empty restores it.
using AssertHandler = std::function<void(const char* expression, const char* file, int line)>;
void SetAssertHandler(AssertHandler handler);
}

#define KES_ASSERT_IMPL(text)                                                   \
    do {                                                                        \
        static bool kes_assert_ignore_ = false;                                 \
        if (!kes_assert_ignore_ && !IgnoreAllAsserts_G)                         \
            ProcessAssertFailure_G(text, __FILE__, __LINE__, &kes_assert_ignore_); \
        else if (LogFailedAsserts_G)                                            \
            LogAssertFailure_G(text, __FILE__, __LINE__);                       \
    } while (0)

// Reports `expr` (its source text) when it is false; evaluates to its value.
#define KES_ASSERT(expr) ((expr) ? true : (([&] { KES_ASSERT_IMPL(#expr); }()), false))
// Reports a message assertion: the text !ACHAR("msg").
#define KES_ASSERT_MSG(msg) KES_ASSERT_IMPL("!ACHAR(\"" msg "\")")
