// The pieces of the command exports that need no desktop: the host buffers
// of an agreed capacity, the transfer body's index, and the refusal before
// the bridge is started.
#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <ios>
#include <string>

#include "../../../tests/TestSupport.h"
#include "DeskrelayAPI.h"
#include "DeskrelayCommandExports.h"
#include "HostTextBuffers.h"
#include "QBCommandDefinitions.h"

namespace {

// The capacity both sides agree on, terminator included.
constexpr size_t kCapacity = deskrelay::kTextBufferCapacity;

// Eight guard bytes past the capacity are prefilled with 'Z', so any write beyond the capacity, or
// any write at all, shows up.
struct Buffer {
    char bytes[kCapacity + 8];
    Buffer() { std::memset(bytes, 'Z', sizeof bytes); }
    bool Untouched() const
    {
        for (char c : bytes)
            if (c != 'Z')
                return false;
        return true;
    }
};

// Counts calls of Setter, so a test can show the host setter was never reached.
int g_SetterCalls = 0;
void Setter(const char*)
{
    ++g_SetterCalls;
}

}  // namespace

TEST(HostTextBuffers, AllOrNothing)
{
    // fits plus its terminator fills exactly kCapacity bytes; tooLong needs kCapacity + 1, one
    // more than there is room for.
    const AString fits(kCapacity - 1, 'a'), tooLong(kCapacity, 'b'), empty, short1("mm");
    struct Case {
        const AString* first;
        const AString* second;
        bool copied;
    } cases[] = {
        {&short1, &fits, true},
        {&empty, &short1, true},
        {&short1, &tooLong, false},
        {&tooLong, &short1, false},
    };
    // Whenever one text is too long, neither buffer may change, even if the other text would fit.
    for (const Case& c : cases) {
        Buffer a, b;
        AString error;
        EXPECT_EQ(c.copied, deskrelay::CopyToHostBuffers({{a.bytes, c.first, "first"}, {b.bytes, c.second, "second"}},
                                                         error));
        if (c.copied) {
            EXPECT_EQ(*c.first, std::string(a.bytes));
            EXPECT_EQ(*c.second, std::string(b.bytes));
            // Nothing past the terminator, nothing past the capacity.
            EXPECT_EQ('Z', a.bytes[c.first->size() + 1]);
            // Byte kCapacity is the first guard byte, so a write here would mean the copy ran past
            // the capacity.
            EXPECT_EQ('Z', b.bytes[kCapacity]);
            EXPECT_TRUE(error.empty());
        } else {
            EXPECT_TRUE(a.Untouched());
            EXPECT_TRUE(b.Untouched());
            // The error must name the label of the text that overflowed and state the capacity.
            const char* named = c.first == &tooLong ? "first" : "second";
            EXPECT_NE(AString::npos, error.find(named)) << error;
            EXPECT_NE(AString::npos, error.find(std::to_string(kCapacity))) << error;
        }
    }
}

TEST(TransferDataBody, NamesAndAnUnknownIndex)
{
    // Indexes 0 to 3 are the only entries the table holds.
    EXPECT_STREQ("OnAcquireTransferDataConnection", deskrelay::TransferDataFuncNames[0]);
    EXPECT_STREQ("OnReleaseTransferDataConnection", deskrelay::TransferDataFuncNames[1]);
    EXPECT_STREQ("RetrieveTransferData", deskrelay::TransferDataFuncNames[2]);
    EXPECT_STREQ("OnRefreshTransferData", deskrelay::TransferDataFuncNames[3]);

    // No desktop is reached for an index the table does not hold: the
    // executable named here does not exist.
    LaunchSystemInDesktopCmdDef def("/nonexistent/desktop", "/nonexistent/a.tvex", false, false);
    const AString record = def.Pack(std::ios::scientific, 16);
    io::CBlock b("B");
    const AString block = b.Pack(std::ios::scientific, 16);
    // 4 is one past the last index and -1 is below the first; both must be rejected.
    for (int index : {4, -1}) {
        AssertCapture asserts;
        LogCapture log;
        // Level 1 makes the bridge's log lines reach the capture.
        my_kes_debug_data.SetLevel(1);
        g_SetterCalls = 0;
        // The call fails with 0, and the setter is never called.
        EXPECT_EQ(0, deskrelay::CallTransferDataFuncOnDesktop(record.c_str(), block.c_str(), nullptr, block.c_str(),
                                                              nullptr, nullptr, Setter, index));
        EXPECT_EQ(0, g_SetterCalls);
        ASSERT_GE(asserts.Count(), 1u);
        EXPECT_EQ("0", asserts.Reports()[0]);
        // The expected return line has nothing between "from" and ".", so no function name is
        // logged for an unknown index.
        EXPECT_EQ(1u, log.Count("Return from . Returning false"));
        // No desktop error is logged, because no desktop was contacted.
        EXPECT_EQ(0u, log.Count("Error in DeskrelayLib.dll"));
    }
}

TEST(CommandExports, DesktopExportsBeforeInitialisationAreRefused)
{
    LaunchSystemInDesktopCmdDef def("/nonexistent/desktop", "/nonexistent/a.tvex", false, false);
    const AString r = def.Pack(std::ios::scientific, 16);
    const char* rec = r.c_str();
    char units[kCapacity] = "untouched";
    struct Case {
        const char* name;
        std::function<int()> call;
    } cases[] = {
        {"RunScriptCmd", [&] { return RunScriptCmd(rec, "x"); }},
        {"ExecuteGenericCommand", [&] { return ExecuteGenericCommand(rec, "c", "a", nullptr); }},
        {"RunScriptFile", [&] { return RunScriptFile(rec, "f.py"); }},
        {"OnAcquireTransferDataConnection", [&] { return OnAcquireTransferDataConnection(rec, "B{}", "B{}", "B{}", nullptr); }},
        {"ExportModel", [&] { return ExportModel(rec, "a", "b", "B{}", units); }},
        {"DumpDesktopProjectDataForTest", [&] { return DumpDesktopProjectDataForTest(rec, "D{}"); }},
    };
    // Each export must return 0 and log exactly one refusal line carrying its own name.
    for (const Case& c : cases) {
        LogCapture log;
        my_kes_debug_data.SetLevel(1);
        EXPECT_EQ(0, c.call()) << c.name;
        EXPECT_EQ(1u, log.Count(std::string(c.name) + " refused: the library is not initialised.")) << c.name;
    }
    EXPECT_STREQ("untouched", units);
}
