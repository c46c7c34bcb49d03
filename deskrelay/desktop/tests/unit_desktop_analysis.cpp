// What an analysis and the batch do without a desktop: the solve-setup text,
// the completion handshake (a fresh status per completion, cleared before an
// analysis), the outcome of a finished wait with the messages it queues and
// the output file it writes, and the restorer that drops a trial's messages.
#include <gtest/gtest.h>

#include <string>
#include <thread>
#include <vector>

#include "CDeskrelayMessageManager.h"
#include "CDesktopCommunicator.h"
#include "DesktopAnalysis.h"
#include "MessageQueueRestorer.h"
#include "RecordingMessageManager.h"
#include "ScratchFiles.h"

namespace {

using drtest::ReadBytes;
using drtest::Scratch;
using drtest::WriteBytes;

// ---------------------------------------------------------------- solve-setup text

struct SolveSetupCase {
    const char* text;
    const char* design;
    const char* type;
    const char* setup;
};

// Only the first two colons split, so the third part keeps any later colon ("S:A"), and each part
// is trimmed of spaces. An output is written only when the text reaches it: "D1" sets the design
// and leaves type and setup at their earlier values, while "::" writes three empty parts. An empty
// text writes nothing at all, yet a text of only spaces writes an empty design.
TEST(BatchSolveSetupText, SplitsAtTheFirstTwoColonsAndKeepsWhatItDoesNotReach)
{
    const SolveSetupCase cases[] = {
        {"D1:Varisweep:S:A", "D1", "Varisweep", "S:A"},
        {"D1", "D1", "<t>", "<s>"},
        {"  D1  ", "D1", "<t>", "<s>"},
        {"D1:Varisweep", "D1", "Varisweep", "<s>"},
        {" D1 : Varisweep : S ", "D1", "Varisweep", "S"},
        {"", "<d>", "<t>", "<s>"},
        {"   ", "", "<t>", "<s>"},
        {"::", "", "", ""},
        {"D1::", "D1", "", ""},
        {":Varisweep:S", "", "Varisweep", "S"},
    };
    for (const SolveSetupCase& c : cases) {
        // The placeholder values make any output the parse left untouched show up as "<d>", "<t>"
        // or "<s>".
        AString design = "<d>", type = "<t>", setup = "<s>";
        ParseBatchSolveParameters(design, type, setup, c.text);
        EXPECT_EQ(c.design, design) << "'" << c.text << "'";
        EXPECT_EQ(c.type, type) << "'" << c.text << "'";
        EXPECT_EQ(c.setup, setup) << "'" << c.text << "'";
    }
}

// ---------------------------------------------------------------- completion

// A status block as the desktop writes it; a null status leaves its key out.
io::CBlock StatusBlock(const char* status, const std::vector<AString>& errors)
{
    // The record's own Write supplies the layout, error messages included. Its status key is then
    // erased and added back only for a non-null status, so a null status gives a block with no
    // status key, which reads back as unknown.
    CVXSetupAnalysisStatus record;
    for (const AString& e : errors)
        record.AddAnalysisErrorMessage(e);
    io::CBlock block(record.GetItemName());
    record.Write(block);
    block.Erase("AnalysisStatus");
    if (status)
        block.AddText("AnalysisStatus", status);
    return block;
}

// Collects the record's error messages through the out-parameter accessor, so tests can compare
// them as one vector.
std::vector<AString> Errors(const CVXSetupAnalysisStatus& status)
{
    std::vector<AString> out;
    status.GetAnalysisErrorMessages(out);
    return out;
}

// A completion whose block carries neither status nor error messages must come back unknown and
// with no errors. If Complete merged into the earlier record, "Error" and "a", "b" would survive
// here.
TEST(AnalysisCompletion, EachCompletionIsReadIntoAFreshRecord)
{
    CAnalysisCompletion completion;
    completion.Complete(StatusBlock("Error", {"a", "b"}));
    // A zero timeout only polls: 0 means the done event is already signalled.
    EXPECT_EQ(0, KstrWaitForSingleObject(completion.GetDoneEvent(), 0));
    // The next completion lacks both keys: nothing of the first survives.
    completion.Complete(io::CBlock("VXSetupAnalysisStatus"));
    const CVXSetupAnalysisStatus copy = completion.CopyStatus();
    EXPECT_EQ(CVXSetupAnalysisStatus::kStatusAnalysisUnknown, copy.GetAnalysisStatus());
    EXPECT_TRUE(Errors(copy).empty());
}

// Reset must undo both halves of a completion. The done event goes back to unsignalled, so a
// zero-timeout poll times out, and the status returns to unknown with the error "kept?" dropped.
TEST(AnalysisCompletion, ResetClearsTheStatusAndTheEvent)
{
    CAnalysisCompletion completion;
    completion.Complete(StatusBlock("Success", {"kept?"}));
    completion.Reset();
    EXPECT_EQ(KSTR_WAIT_TIMEOUT, KstrWaitForSingleObject(completion.GetDoneEvent(), 0));
    const CVXSetupAnalysisStatus copy = completion.CopyStatus();
    EXPECT_EQ(CVXSetupAnalysisStatus::kStatusAnalysisUnknown, copy.GetAnalysisStatus());
    EXPECT_TRUE(Errors(copy).empty());
}

TEST(AnalysisCompletion, TheEventStaysSetForAWaitThatBeginsLater)
{
    CAnalysisCompletion completion;
    // The completion runs on another thread and finishes before anyone waits, so this checks that
    // a signal given early is not lost.
    std::thread worker([&] { completion.Complete(StatusBlock("Success", {})); });
    worker.join();
    EXPECT_EQ(0, KstrWaitForSingleObject(completion.GetDoneEvent(), 0));
    EXPECT_EQ(0, KstrWaitForSingleObject(completion.GetDoneEvent(), 0));  // manual reset
    EXPECT_EQ(CVXSetupAnalysisStatus::kStatusAnalysisSuccess, completion.CopyStatus().GetAnalysisStatus());
}

// ---------------------------------------------------------------- outcome

const char kPrevious[] = "loss=42\n";
// A points file gives one input, w in millimetres, per row, and the results file gives w in metres
// with its loss. The point 1000 mm matches the results row w=1, so its loss 0.25 becomes
// "loss=0.25". The point 3000 mm matches no row.
const char kOnePoint[] = "#NumOfInput\t1\nw[mm]\t\n1000\t\n";
const char kTwoPoints[] = "#NumOfInput\t1\nw[mm]\t\n1000\t\n2000\t\n";
const char kResults[] = "#NumOfInput\t1\nw[m]\tloss\t\n1\t0.25\t\n2\t0.5\t\n";

struct OutcomeCase {
    const char* name;
    EAnalysisWaitResult wait;
    const char* status;
    std::vector<AString> errors;
    const char* points;   // null: no file
    const char* results;  // null: no file
    bool result;
    int statusOut;        // -7: not written
    std::vector<std::pair<MessageSeverity, std::string>> queued;
    const char* output;   // the output file afterwards
    bool lockRemoved;
};

// Members are built in declaration order. The recording manager therefore exists before the
// application that holds its address, and the application exists before the scope that takes it.
// The outcome test reads the queued messages back from the manager.
class AnalysisOutcome : public ::testing::Test {
protected:
    Scratch scratch;
    drtest::RecordingMessageManager manager;
    drtest::RecordingApplication application{&manager};
    drtest::ApplicationScope scope{&application};
};

TEST_F(AnalysisOutcome, WaitResultStatusAndFilesDecideResultMessagesAndOutput)
{
    const MessageSeverity def = KestroMessage::kDefaultSeverity;
    const std::string died = "Desktop died unexpectedly. Analysis results may not be available";
    // The status codes seen here are 0 after a success whose output was handled, 2 for an error
    // status, and 4 when the status is unknown or the output cannot be produced. The status is not
    // written at all when the wait ended with the desktop exiting or failing. Only the
    // desktop-exited case calls the lock-removal callback.
    const OutcomeCase cases[] = {
        {"success with one point writes the output", EAnalysisWaitResult::kCompleted, "Success", {}, kOnePoint,
         kResults, true, 0, {}, "loss=0.25\n", false},
        {"success with two points leaves it", EAnalysisWaitResult::kCompleted, "Success", {}, kTwoPoints, kResults,
         true, 0, {}, kPrevious, false},
        // Outputs that cannot be written after a success: true, with the
        // reason, and never the status of a success.
        {"success without results file", EAnalysisWaitResult::kCompleted, "Success", {}, kOnePoint, nullptr, true,
         4, {{kErrorMessage, "VX results file is not available"}}, kPrevious, false},
        {"success whose point is not among the results", EAnalysisWaitResult::kCompleted, "Success", {},
         "#NumOfInput\t1\nw[mm]\t\n3000\t\n", kResults, true, 4,
         {{kErrorMessage, "Output is not available at the current design point"}}, kPrevious, false},
        {"error status queues exactly its texts", EAnalysisWaitResult::kCompleted, "Error", {"e1", "e2", "e3"},
         kOnePoint, kResults, true, 2, {{def, "e1"}, {def, "e2"}, {def, "e3"}}, kPrevious, false},
        {"unknown status is no success", EAnalysisWaitResult::kCompleted, nullptr, {}, kOnePoint, kResults, true, 4,
         {}, kPrevious, false},
        // The analysis call returned 0: true whatever the analysis did.
        {"death keeps the status and reports the texts", EAnalysisWaitResult::kDesktopExited, "Success", {"late"},
         kOnePoint, kResults, true, -7, {{kErrorMessage, died}, {def, "late"}}, kPrevious, true},
        {"failed wait reports the texts", EAnalysisWaitResult::kWaitFailed, "Success", {"x"}, kOnePoint, kResults,
         true, -7, {{def, "x"}}, kPrevious, false},
    };
    for (const OutcomeCase& c : cases) {
        SCOPED_TRACE(c.name);
        // Empties the recorded queue so each case compares only the messages it queued itself.
        manager.ClearQMessages(0);
        const AString points = scratch.File("points.txt"), output = scratch.File("out.txt");
        // Both input files are removed first, so a null points or results field really means the
        // file is absent. The output is rewritten with the earlier text each time, so "left
        // unchanged" can be detected.
        std::remove(points.c_str());
        std::remove(scratch.File("setup.txt").c_str());
        if (c.points)
            WriteBytes(points, c.points);
        if (c.results)
            WriteBytes(scratch.File("setup.txt"), c.results);
        WriteBytes(output, kPrevious);
        const AnalysisCmdDefinition def("/opt/desk/desk", scratch.File("proj.tvex"), "SYS-1", points, output,
                                        "setup.txt", 3, true);
        CAnalysisCompletion completion;
        completion.Complete(StatusBlock(c.status, c.errors));
        // Starting at -7 lets the cases that expect -7 prove the status was never assigned.
        int status = -7;
        bool lockRemoved = false;
        EXPECT_EQ(c.result,
                  ConcludeAnalysis(c.wait, completion.CopyStatus(), def, status, [&] { lockRemoved = true; }));
        EXPECT_EQ(c.statusOut, status);
        EXPECT_EQ(c.lockRemoved, lockRemoved);
        std::vector<std::pair<MessageSeverity, std::string>> queued;
        for (const auto& e : manager.Entries())
            queued.emplace_back(e.message.GetSeverity(), e.message.GetText());
        EXPECT_EQ(c.queued, queued);
        EXPECT_EQ(c.output, ReadBytes(output));
    }
}

TEST_F(AnalysisOutcome, ErrorListQueuesTheTextFirstThenTheListInOrder)
{
    AString text = "first";
    std::vector<AString> texts = {"a", "", "b"};
    // The leading text is queued first, with error severity, and then each list entry in order,
    // the empty one included, giving four entries.
    CDesktopCommunicator::createErrorMessage(text, texts);
    const auto entries = manager.Entries();
    ASSERT_EQ(4u, entries.size());
    EXPECT_EQ("first", entries[0].message.GetText());
    EXPECT_EQ(kErrorMessage, entries[0].message.GetSeverity());
    EXPECT_EQ("a", entries[1].message.GetText());
    EXPECT_EQ("", entries[2].message.GetText());
    EXPECT_EQ("b", entries[3].message.GetText());
}

// ---------------------------------------------------------------- restorer

// A queue that keeps its texts and honours ClearQMessages(count) as the
// bridge's manager does.
class TextQueue : public IMessageHandlerBase {
public:
    void Add(const char* text) { texts.emplace_back(text); }
    // Keeps the first count texts and drops the rest, growing the list with empty strings if count
    // exceeds its size.
    int ClearQMessages(int count) override
    {
        texts.resize(static_cast<size_t>(count));
        return 1;
    }
    KestroMessage* GetNextMessage() override { return nullptr; }
    KestroMessage* GetMessageAtIndex(int) override { return nullptr; }
    int GetNumMessages() override { return static_cast<int>(texts.size()); }
    int GetNumMessages(MessageSeverity) override { return -1; }
    std::vector<std::string> texts;
};

// The restorer cuts the queue back to the size it had when it was constructed, either at scope
// exit or on Restore. After an explicit Restore, the scope exit leaves later messages alone, so
// "after" survives.
TEST(MessageQueueRestorer, DropsOnlyWhatWasQueuedWhileItLived)
{
    TextQueue queue;
    queue.Add("before");
    {
        MessageQueueRestorer restorer(&queue);
        queue.Add("trial 1");
        queue.Add("trial 2");
    }
    EXPECT_EQ(std::vector<std::string>{"before"}, queue.texts);
    {
        MessageQueueRestorer restorer(&queue);
        queue.Add("trial");
        restorer.Restore();
        queue.Add("after");
    }
    EXPECT_EQ((std::vector<std::string>{"before", "after"}), queue.texts);
}

TEST(MessageQueueRestorer, CutsTheBridgesOwnQueue)
{
    // The same cut applies to the bridge's manager through its handler interface, leaving only
    // "before".
    CDeskrelayMessageManager queue;
    queue.AddKestroMessage(KestroMessage("before", kErrorMessage));
    {
        MessageQueueRestorer restorer(queue.GetIMessageHandlerBase());
        queue.AddKestroMessage(KestroMessage("trial", kErrorMessage));
    }
    EXPECT_EQ(1, queue.GetNumMessages());
}

}  // namespace
