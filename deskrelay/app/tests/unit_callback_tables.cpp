// The host's callback tables, the utility exports that need no started
// bridge, and the scope trace helper. The tables are process-wide: each test
// uses its own slots.
#include <gtest/gtest.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "CDeskrelayApplication.h"
#include "CallbackTablesCleared.h"
#include "CLoggingHelper.h"
#include "DeskrelayAPI.h"
#include "DesktopCallbackHandler.h"
#include "QBCommandDefinitions.h"
#include "cxcore/Block.h"
#include "TestSupport.h"

namespace {

std::string g_LastKey;
// Records the key and answers through the handle the wrapper passed, so
// GetPropertyFromQB("TEMP_DIR") returns "value of TEMP_DIR".
bool AnswerProperty(const char* key, unsigned long answer)
{
    g_LastKey = key;
    SetStringByPointer(answer, (std::string("value of ") + key).c_str());
    return true;
}
// Joins both arguments with "+": ExecuteQuery("q1", "q2") gives "q1+q2".
bool AnswerQuery(const char* a, const char* b, unsigned long answer)
{
    SetStringByPointer(answer, (std::string(a) + "+" + b).c_str());
    return true;
}
// Never writes to the handle, so the wrapper's answer stays empty.
bool NoAnswer(const char*, const char*, unsigned long) { return false; }
std::vector<std::string> g_Posted;
bool Post(const char* a, const char* b)
{
    g_Posted.push_back(std::string(a) + "|" + b);
    return true;
}
// Each pair has distinct addresses, so a getter's result shows which registration the slot kept.
bool RefreshA(const char*, const char*, const char*, bool) { return true; }
bool RefreshB(const char*, const char*, const char*, bool) { return false; }
void CopyA(const char*) {}
void CopyB(const char*) {}
bool SignalA(const char*) { return true; }
bool SignalB(const char*) { return false; }
bool CloseA(const char*) { return true; }
bool CloseB(const char*) { return false; }

// Every lookup goes through the application's GetCallbackHandler, so the tests see the same tables
// as the exports.
DesktopCallbackHandler* Table(const char* context)
{
    return GetDeskrelayApplication()->GetCallbackHandler(context);
}

// Each test starts and ends with empty tables, and with nothing recorded
// by the callbacks of an earlier one.
class CallbackTables : public ::testing::Test {
protected:
    void SetUp() override
    {
        g_LastKey.clear();
        g_Posted.clear();
    }
    drtest::CallbackTablesCleared cleared;
};

}  // namespace

TEST_F(CallbackTables, CallingContextSelectsTheTable)
{
    DesktopCallbackHandler* addin = Table("addin");
    DesktopCallbackHandler* opv = Table("opv");
    ASSERT_NE(addin, opv);
    struct Case {
        const char* context;
        DesktopCallbackHandler* expected;
    } cases[] = {{"opv", opv}, {"addin", addin}, {"", addin}, {"OPV", addin}, {"opv ", addin}, {"anything", addin}};
    for (const Case& c : cases)
        EXPECT_EQ(c.expected, Table(c.context)) << "'" << c.context << "'";

    // Registration through the export fills only the selected table.
    AssertCapture asserts;
    EXPECT_EQ(1, RegisterCopyDirToBackupCB("opv", &CopyA));
    EXPECT_EQ(&CopyA, opv->GetCopyDirToBackupCB());
    EXPECT_EQ(nullptr, addin->GetCopyDirToBackupCB());
    // The one report comes from the getter on the empty addin slot. The registration found an
    // empty slot and the opv getter found its slot set, so neither of those reports.
    EXPECT_EQ(std::vector<std::string>{"m_gCopyDirToBackupCB"}, asserts.Reports());
    EXPECT_EQ(1, RegisterCopyDirToBackupCB("", &CopyB));
    EXPECT_EQ(&CopyB, addin->GetCopyDirToBackupCB());
    // Registering into addin left the opv slot as it was.
    EXPECT_EQ(&CopyA, opv->GetCopyDirToBackupCB());
}

TEST_F(CallbackTables, SecondRegistrationKeepsTheSecondAndReports)
{
    AssertCapture asserts;
    EXPECT_EQ(1, RegisterRefreshQBComponentCB("addin", &RefreshA));
    EXPECT_EQ(0u, asserts.Count());
    EXPECT_EQ(1, RegisterRefreshQBComponentCB("addin", &RefreshB));
    // The first registration met an empty slot and stayed silent; the second overwrote RefreshA
    // and reported the setter text.
    EXPECT_EQ(std::vector<std::string>{"m_gRefreshQBComponentCB == 0"}, asserts.Reports());
    EXPECT_EQ(&RefreshB, Table("addin")->GetRefreshQBComponentCB());

    // Slots 14 and 15 may be set again without a report.
    EXPECT_EQ(1, RegisterSignalQBProjectSaveNeededCB("addin", &SignalA));
    EXPECT_EQ(1, RegisterSignalQBProjectSaveNeededCB("addin", &SignalB));
    EXPECT_EQ(1, RegisterCloseDesktopProjectCB("addin", &CloseA));
    EXPECT_EQ(1, RegisterCloseDesktopProjectCB("addin", &CloseB));
    // Slots 14 and 15 have empty texts, so the count is still the one report from the refresh
    // slot.
    EXPECT_EQ(1u, asserts.Count());
    EXPECT_EQ(&SignalB, Table("addin")->GetSignalQBProjectSaveNeededCB());
    EXPECT_EQ(&CloseB, Table("addin")->GetCloseDesktopProjectCB());
}

// A null callback is stored like any other and empties its slot; a null
// calling context names no table and is refused.
TEST_F(CallbackTables, NullCallbackEmptiesTheSlotNullContextIsRefused)
{
    LogCapture log;
    AssertCapture asserts;
    EXPECT_EQ(1, RegisterCopyFileToBackupCB("addin", &CopyA));
    // The export returns 0, leaves CopyA in place and logs one refusal.
    EXPECT_EQ(0, RegisterCopyFileToBackupCB(nullptr, &CopyB));
    EXPECT_EQ(&CopyA, Table("addin")->GetCopyFileToBackupCB());
    EXPECT_EQ(1u, log.Count("RegisterCopyFileToBackupCB refused"));
    EXPECT_EQ(1, RegisterCopyFileToBackupCB("addin", nullptr));
    EXPECT_EQ(nullptr, Table("addin")->GetCopyFileToBackupCB());
    // Storing null into a slot that is already empty still returns 1.
    EXPECT_EQ(1, RegisterCopyFileToBackupCB("addin", nullptr));
    EXPECT_EQ(nullptr, Table("addin")->GetCopyFileToBackupCB());
}

TEST_F(CallbackTables, EmptyGetterReportsItsAssertion)
{
    AssertCapture asserts;
    EXPECT_EQ(nullptr, Table("opv")->GetSaveQBProjectCB());
    EXPECT_EQ(nullptr, Table("opv")->GetAddKestroMessagesCB());  // reads without a check
    EXPECT_EQ(std::vector<std::string>{"m_gSaveQBProjectCB"}, asserts.Reports());
}

TEST_F(CallbackTables, PropertyQueryAndCommandWrappers)
{
    AssertCapture asserts;
    // Empty slots: an empty answer, the getter's assertion, nothing posted.
    EXPECT_EQ("", Table("opv")->GetPropertyFromQB("TEMP_DIR"));
    EXPECT_EQ("", Table("opv")->ExecuteQuery("a", "b"));
    Table("opv")->PostGenericCommand("a", "b");
    // Each wrapper reads its slot through the getter, so the three reports come in call order,
    // with ExecuteQuery's own text m_executeQueryCB.
    EXPECT_EQ((std::vector<std::string>{"m_gGetPropertyCB", "m_executeQueryCB", "m_gPostGenericCommandCB"}),
              asserts.Reports());

    ASSERT_EQ(1, RegisterGetPropertyCB("opv", &AnswerProperty));
    ASSERT_EQ(1, RegisterExecuteQueryCB("opv", &AnswerQuery));
    ASSERT_EQ(1, RegisterPostGenericCommandCB("opv", &Post));
    EXPECT_EQ("value of TEMP_DIR", Table("opv")->GetPropertyFromQB("TEMP_DIR"));
    EXPECT_EQ("TEMP_DIR", g_LastKey);
    EXPECT_EQ("q1+q2", Table("opv")->ExecuteQuery("q1", "q2"));
    Table("opv")->PostGenericCommand("cmd", "args");
    EXPECT_EQ(std::vector<std::string>{"cmd|args"}, g_Posted);
    // A callback that gives no answer leaves the text empty.
    ASSERT_EQ(1, RegisterExecuteQueryCB("addin", &NoAnswer));
    EXPECT_EQ("", Table("addin")->ExecuteQuery("q1", "q2"));
}

TEST(UtilityExports, SetStringByPointerAndSetEnv)
{
    AString target("old");
    // A zero handle and a null text are both ignored, so target keeps "old".
    SetStringByPointer(0, "ignored");
    SetStringByPointer(reinterpret_cast<unsigned long>(&target), nullptr);
    EXPECT_EQ("old", target);
    SetStringByPointer(reinterpret_cast<unsigned long>(&target), "new");
    EXPECT_EQ("new", target);

    unsetenv("DR_UNIT_SETENV");
    SetEnv(nullptr, "1");
    SetEnv("DR_UNIT_SETENV", nullptr);
    // A null name or a null value sets nothing.
    EXPECT_EQ(nullptr, std::getenv("DR_UNIT_SETENV"));
    SetEnv("DR_UNIT_SETENV", "a b=c");
    ASSERT_NE(nullptr, std::getenv("DR_UNIT_SETENV"));
    // The value is stored verbatim, spaces and '=' included.
    EXPECT_STREQ("a b=c", std::getenv("DR_UNIT_SETENV"));
    EXPECT_EQ(nullptr, GetProductInstallationDir());
}

TEST(UtilityExports, LogAddinTextIsNeverAFormat)
{
    LogCapture log;
    // Each text is full of conversion specifiers yet appears verbatim, so none is used as a
    // format.
    LogAddin1("one %s%n%x");
    LogAddin2(1, "two %s%n%x");
    LogAddin3("HostModule", 1, "three %s%n%x");
    LogAddin1(nullptr);
    EXPECT_TRUE(log.Has("one %s%n%x"));
    EXPECT_TRUE(log.Has("two %s%n%x"));
    EXPECT_TRUE(log.Has("three %s%n%x"));
    // Three lines, because the call with a null text writes none.
    EXPECT_EQ(3u, log.Lines().size());
}

TEST(UtilityExports, LoadDllBeforeInitialisationIsRefused)
{
    LogCapture log;
    EXPECT_EQ(0, IsDeskrelayDLLInitialized());
    EXPECT_EQ(0, LoadDll(false, "libm.so.6"));
    EXPECT_EQ(1u, log.Count("LoadDll refused"));
    EXPECT_EQ(0, LoadDll(false, nullptr));
    // Each refused call, the null name included, returns 0 and logs once, so the count goes from 1
    // to 2.
    EXPECT_EQ(2u, log.Count("LoadDll refused"));
}

TEST(LoggingHelper, TracesScopeAndParameters)
{
    LogCapture log;
    // Level 1 turns on the vector and block overloads; it is set back to 0 so later tests start
    // quiet.
    my_kes_debug_data.SetLevel(1);
    {
        CLoggingHelper trace("Scope");
        trace.LogParam("v", std::vector<AString>{"a", "b", "c"});
        trace.LogParam("n", -5);
        trace.LogParam("u", 7u);
        trace.LogParam("flag", true, true);
        trace.LogString("free text %s");
    }
    my_kes_debug_data.SetLevel(0);
    std::vector<std::string> texts;
    for (const auto& l : log.Lines())
        texts.push_back(l.text);
    // The destructor writes "Leaving" when the inner block closes, so it comes last; the vector
    // gives one line per element.
    EXPECT_EQ((std::vector<std::string>{"Entering Scope\n", "Scope: v[0] = a\n", "Scope: v[1] = b\n",
                                        "Scope: v[2] = c\n", "Scope: n = -5\n", "Scope: u = 7\n",
                                        "Scope: returning flag = true\n", "Scope: free text %s\n", "Leaving Scope\n"}),
              texts);
}

TEST(LoggingHelper, VectorIsSkippedBelowLevelOne)
{
    LogCapture log;
    my_kes_debug_data.SetLevel(0);
    CLoggingHelper trace("Quiet");
    trace.LogParam("v", std::vector<AString>{"a"});
    // At level 0 the vector overload returns before writing any element.
    EXPECT_FALSE(log.Has("v[0]"));
}

TEST(LoggingHelper, BlockParametersHideEveryAuthenticationText)
{
    const std::string secret = "s3cr3t-in-block";
    LaunchSystemInDesktopCmdDef def("/bin/desk", "/p/a.tvex", false, false);
    def.SetAuthKey(secret);
    io::CBlock outer("Call");
    // The secret sits in two places, inside a record packed as text and in a nested block, so
    // masking must reach both.
    outer.AddText("Definition", def.Pack());  // a record packed inside a text
    io::CBlock inner("Nested");
    inner.AddText("AuthKey", secret);
    inner.AddText("Project", "/p/a.tvex");
    outer.AddBlock(inner);
    LogCapture log;
    my_kes_debug_data.SetLevel(1);
    CLoggingHelper("Scope").LogParam("call", outer);
    my_kes_debug_data.SetLevel(0);
    EXPECT_FALSE(log.Has(secret));
    // The whole block is one parameter line.
    EXPECT_EQ(1u, log.Count("Scope: call = "));
    EXPECT_TRUE(log.Has("/p/a.tvex")) << "the rest stays as it travels";
    // Masking works on the text written to the log; def still holds the key.
    EXPECT_EQ(secret, def.GetAuthKey()) << "the record itself is untouched";
}
