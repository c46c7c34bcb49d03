// Communicator operations that no export reaches, or whose out-values the
// host never sees, against the test desktop in a second process: the
// feedback deltas (which queue nothing on failure) and the script command's
// result text for a language other than exactly "py".
#include <fstream>

#include "CDesktopCommunicator.h"
#include "ConnectorTestSupport.h"
#include "MessageManagerAccess.h"

using drconn::ConnectorTest;

namespace {

void Behaviour(const AString& file, const std::vector<std::string>& lines)
{
    std::ofstream out(file);
    for (const auto& l : lines)
        out << l << "\n";
    setenv("DR_DESKTOP_BEHAVIOUR", file.c_str(), 1);
}

int Queued()
{
    IMessageHandlerBase* queue = GetMessageQueue();
    return queue ? queue->GetNumMessages() : -1;
}

}  // namespace

TEST_F(ConnectorTest, FeedbackDeltasComeBackAndAFailureQueuesNothing)
{
    struct Case {
        const char* behaviour;
        bool ok;
        const char* deltas;  // name of the block the caller gets
    } cases[] = {
        {"1 43 out=1:block:Deltas", true, "Deltas"},
        {"1 43 result=1 out=1:block:Partial", false, "Partial"},
    };
    ASSERT_EQ(0, Queued());
    for (const Case& c : cases) {
        SCOPED_TRACE(c.behaviour);
        Behaviour(scratch.File("behaviour"), {c.behaviour});
        io::CBlock request("FeedbackRequest"), deltas("Before");
        request.AddText("System", "S1");
        EXPECT_EQ(c.ok, CDesktopCommunicator(project).GetFeedbackDeltasForSystem(Definition(), request, deltas));
        EXPECT_EQ(c.deltas, deltas.Name());
        EXPECT_EQ(0, Queued());
        // The desktop it launched for the call was saved and has ended.
        EXPECT_TRUE(kclaunch::WaitGone(LastDesktopPid(), 10000));
    }
    EXPECT_EQ(2u, Requests(1, 43));
    EXPECT_EQ(2u, TraceLines("state\tsaved\t"));
    EXPECT_EQ(2u, TraceLines("state\tend"));
}

TEST_F(ConnectorTest, ScriptResultTextOnlyFromExactlyPy)
{
    Behaviour(scratch.File("behaviour"), {"1 40 out=2:text:from-py"});
    struct Case {
        const char* language;
        const char* result;
        unsigned method;
    } cases[] = {{"py", "from-py", 40}, {"PY", "kept", 16}, {"Py", "kept", 16}, {"vb", "kept", 16}};
    for (const Case& c : cases) {
        AString result("kept");
        EXPECT_TRUE(CDesktopCommunicator(project).RunScriptCmdImpl(Definition(), c.language, "x = 1", result))
            << c.language;
        EXPECT_EQ(c.result, result) << c.language;
    }
    EXPECT_EQ(1u, Requests(1, 40));
    EXPECT_EQ(3u, Requests(1, 16));
    // One desktop served all four: a script does not close what it launched.
    EXPECT_EQ(1u, TraceLines("state\tproject\t"));
    EXPECT_EQ(0, LockCount());
}
