/*
 * Unit tests for AString's formatting, comparison, wildcard matching, number parsing, slicing,
 * tokenizing and byte serialization, plus the logging level gate and the report-and-continue
 * assertion macros. Most tests run a table of cases through one call and stream the failing input
 * next to the expectation. LogCapture and AssertCapture collect what the code under test emits
 * while they are in scope, and the logging and assertion tests put back the level or flag they
 * change.
 */
#include <gtest/gtest.h>

#include "cxcore/AString.h"
#include "TestSupport.h"

// The 1000-character argument forces the result past any small fixed buffer, so Format has to grow
// its storage and keep every byte.
TEST(AString, FormatGrowsPastSmallBuffer)
{
    AString s;
    std::string big(1000, 'x');
    s.Format("%s-%d", big.c_str(), 42);
    EXPECT_EQ(s, big + "-42");
    EXPECT_EQ(AString::Formatted("%u/%s", 7u, "a"), "7/a");
}

TEST(AString, CompareAndNoCase)
{
    EXPECT_EQ(AString("abc").Compare("abc"), 0);
    EXPECT_LT(AString("abc").Compare("abd"), 0);
    EXPECT_EQ(AString("ABC").CompareNoCase("abc"), 0);
    EXPECT_GT(AString("abcd").CompareNoCase("ABC"), 0);
    // Texts equal apart from case are not less in either direction, while "abc" is less than "ABD"
    // because c comes before d once case is ignored.
    NoCaseLess less;
    EXPECT_FALSE(less("Abc", "aBC"));
    EXPECT_FALSE(less("aBC", "Abc"));
    EXPECT_TRUE(less("abc", "ABD"));
}

TEST(AString, Wildcards)
{
    struct Case { const char* text; const char* pattern; bool match; bool matchNoCase; };
    // A backslash is no escape here: the pattern x\*y needs a literal backslash, so it fails on
    // x*y. The long text has no c, so the many-star pattern ending in c must fail. An empty text
    // matches * but not ?, which needs exactly one character.
    const Case cases[] = {
        {"libpbs_scheduler.so", "*_scheduler.so", true, true},
        {"libpbs_scheduler.so", "*_SCHEDULER.so", false, true},
        {"abc", "a?c", true, true},
        {"ac", "a?c", false, false},
        {"", "*", true, true},
        {"", "?", false, false},
        {"aaaaaaaaaaaaaaaaaaaaaaaab", "*a*a*a*a*a*a*a*a*c", false, false},
        {"x*y", "x\\*y", false, false},
    };
    for (auto const& c : cases) {
        EXPECT_EQ(AString(c.text).Match(c.pattern), c.match) << c.text << " ~ " << c.pattern;
        EXPECT_EQ(AString(c.text).MatchNoCase(c.pattern), c.matchNoCase) << c.text << " ~ " << c.pattern;
    }
}

TEST(AString, IsNumberWholeNumbersOnly)
{
    struct Case { const char* text; int base; bool ok; long value; };
    // Accepted are surrounding blanks, one leading sign and base 16 digits (ff gives 255);
    // rejected are fractions, exponents, trailing letters, a lone sign, a blank after the sign and
    // values too large for long.
    const Case cases[] = {
        {"42", 10, true, 42},       {" -7 ", 10, true, -7},   {"+3", 10, true, 3},
        {"1.5", 10, false, 0},      {"", 10, false, 0},       {"-", 10, false, 0},
        {"12abc", 10, false, 0},    {"ff", 16, true, 255},    {"99999999999999999999", 10, false, 0},
        {"1e3", 10, false, 0},      {"- 5", 10, false, 0},
    };
    for (auto const& c : cases) {
        // The sentinel is checked only when parsing succeeds, where it must have been overwritten.
        long v = -12345;
        EXPECT_EQ(AString(c.text).IsNumber(v, c.base), c.ok) << c.text;
        if (c.ok) {
            EXPECT_EQ(v, c.value) << c.text;
        }
    }
}

TEST(AString, SlicingTrimCaseTokenize)
{
    AString s("  Hello, World \t\r\n");
    // Trim strips blanks, tabs and line ends from both ends; Mid and Right clamp at the end, so
    // Mid(5) of a 3-character text is empty and Right(9) returns the whole text.
    EXPECT_EQ(AString(s).Trim(), "Hello, World");
    EXPECT_EQ(AString("abcdef").Mid(2, 3), "cde");
    EXPECT_EQ(AString("abc").Mid(5), "");
    EXPECT_EQ(AString("abcdef").Left(2), "ab");
    EXPECT_EQ(AString("abcdef").Right(2), "ef");
    EXPECT_EQ(AString("abc").Right(9), "abc");
    EXPECT_EQ(AString("aBc").MakeUpper(), "ABC");
    std::vector<AString> t;
    // Adjacent delimiters and a trailing one yield no empty tokens, so "a,,b;c," gives exactly a,
    // b and c.
    AString("a,,b;c,").TokenizeString(",;", t);
    ASSERT_EQ(t.size(), 3u);
    EXPECT_EQ(t[0], "a");
    EXPECT_EQ(t[1], "b");
    EXPECT_EQ(t[2], "c");
}

TEST(AString, SerializeKeepsBytesIncludingNonAscii)
{
    AString s("gr\xc3\xbc\xc3\x9f \xff raw");
    // Both encodings return the stored bytes unchanged, non-ASCII ones included, and reading them
    // back gives an equal string.
    EXPECT_EQ(s.Serialize(i18n::kUTF8), std::string(s));
    EXPECT_EQ(s.Serialize(i18n::kByteText), std::string(s));
    AString back;
    std::string bytes = s.Serialize(i18n::kUTF8);
    back.assign(i18n::kUTF8, bytes.data(), bytes.size());
    EXPECT_EQ(back, s);
    // A null pointer with a nonzero length leaves the string empty.
    back.assign(i18n::kUTF8, nullptr, 5);
    EXPECT_TRUE(back.empty());
}

TEST(Logging, LevelGateAndCapture)
{
    LogCapture cap;
    int old = my_kes_debug_data.GetLevel();
    // Level 2 lies between the two messages' levels, so one passes the gate and one does not.
    my_kes_debug_data.SetLevel(2);
    VadUvazo(1, "one %d\n", 1);
    VadUvazo("Mod", 3, "three\n");
    my_kes_debug_data.SetLevel(old);
    EXPECT_EQ(cap.LevelOf("one 1"), 1);
    EXPECT_EQ(cap.LevelOf("three"), 3);  // seen by the sink, though gated from output
}

TEST(Assertions, ReportAndContinue)
{
    AssertCapture cap;
    unsigned long before = core::AssertReportCount();
    int x = 0;
    // A failing KES_ASSERT evaluates to false and returns control, and each report adds one to the
    // counter and is captured with the expression's text.
    bool ok = KES_ASSERT(x == 1);
    EXPECT_FALSE(ok);
    KES_ASSERT_MSG("Bad state");
    EXPECT_EQ(core::AssertReportCount(), before + 2);
    auto r = cap.Reports();
    ASSERT_EQ(r.size(), 2u);
    EXPECT_EQ(r[0], "x == 1");
    EXPECT_EQ(r[1], "!ACHAR(\"Bad state\")");
    // While IgnoreAllAsserts_G is set a failing assertion adds no captured report; clearing it
    // again keeps later tests reporting.
    IgnoreAllAsserts_G = true;
    KES_ASSERT_MSG("ignored");
    IgnoreAllAsserts_G = false;
    EXPECT_EQ(cap.Count(), 2u);
}
