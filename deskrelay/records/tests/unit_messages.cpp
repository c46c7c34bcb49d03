// Messages for the host: block exchange, the XML text and its reader, and
// the analysis status with its errors queued on the thread's manager.
#include <gtest/gtest.h>

#include <climits>

#include "../../../tests/TestSupport.h"
#include "HostBlocks.h"
#include "MessageManagerAccess.h"
#include "RecordingMessageManager.h"
#include "XmlCheck.h"

namespace {

// Compares text, severity and system id message by message, in order. The counts are asserted
// equal first because the loop indexes both lists.
void ExpectSameMessages(const std::vector<MessageInfo>& expected, const KestroMessagesForQB& got)
{
    std::vector<MessageInfo> messages;
    got.GetKestroMessages(messages);
    ASSERT_EQ(expected.size(), messages.size());
    for (size_t i = 0; i < expected.size(); ++i) {
        EXPECT_EQ(expected[i].GetText(), messages[i].GetText()) << i;
        EXPECT_EQ(expected[i].GetSeverity(), messages[i].GetSeverity()) << i;
        EXPECT_EQ(expected[i].GetSystemID(), messages[i].GetSystemID()) << i;
    }
}

// GenerateXMLStr appends to its argument, so the string starts empty to hold only this list's XML.
AString XmlOf(const std::vector<MessageInfo>& messages)
{
    AString xml;
    KestroMessagesForQB(messages).GenerateXMLStr(xml);
    return xml;
}

}  // namespace

// Test: Each case is written to XML, read back and compared. The same text is also parsed on its
// own, and the root KestroMessages must have one child per message whose MessageText, Severity and
// SystemID hold the exact values. The cases cover padded ids, XML special characters, empty texts,
// severities cast from -1, INT_MIN and INT_MAX, and UTF-8.
TEST(Messages, XmlRoundTripTable)
{
    struct Case {
        const char* what;
        std::vector<MessageInfo> messages;
    };
    const Case cases[] = {
        {"no messages", {}},
        {"empty system id", {MessageInfo("first message", kErrorMessage, ""), MessageInfo("second", kInfoMessage, "")}},
        {"system id with blanks",
         {MessageInfo("a", kErrorMessage, "System  one "), MessageInfo("b c", kWarningMessage, " x y")}},
        {"texts with blanks and XML characters",
         {MessageInfo(drtest::kXmlHard, kErrorMessage, "S"), MessageInfo(drtest::kMarkup, kInfoMessage, "<&>")}},
        {"empty text", {MessageInfo("", kErrorMessage, "S1"), MessageInfo("", kInfoMessage, "")}},
        {"negative and extreme severities",
         {MessageInfo("n", static_cast<MessageSeverity>(-1), "S"), MessageInfo("m", static_cast<MessageSeverity>(INT_MIN), ""),
          MessageInfo("x", static_cast<MessageSeverity>(INT_MAX), "")}},
        {"UTF-8", {MessageInfo(drtest::kUtf8, kFatalMessage, drtest::kUtf8)}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const AString xml = XmlOf(c.messages);
        KestroMessagesForQB read;
        // ReadFromXMLStr returns 0 on success; the later tests expect a non-zero code for text it
        // cannot finish.
        EXPECT_EQ(0, read.ReadFromXMLStr(xml));
        ExpectSameMessages(c.messages, read);

        // What expat sees is what was written.
        const drtest::XmlParse parsed = drtest::ParseXml(xml);
        ASSERT_TRUE(parsed.ok) << parsed.error;
        EXPECT_EQ("KestroMessages", parsed.root.name);
        ASSERT_EQ(c.messages.size(), parsed.root.children.size());
        for (size_t i = 0; i < c.messages.size(); ++i) {
            const drtest::XmlNode& m = parsed.root.children[i];
            EXPECT_EQ(c.messages[i].GetText(), m.Child("MessageText")->text);
            // Severity appears as its decimal integer, exactly as std::to_string writes it, so a
            // negative value keeps its sign.
            EXPECT_EQ(std::to_string(c.messages[i].GetSeverity()), m.Child("Severity")->text);
            EXPECT_EQ(c.messages[i].GetSystemID(), m.Child("SystemID")->text);
        }
    }
}

// Test: Reading appends after the messages the list already holds, and GenerateXMLStr appends to
// its string. The match at position 0 shows the root tag is written right after the old content
// and followed by a blank and CRLF.
TEST(Messages, ReadingAppendsToWhatTheListHolds)
{
    KestroMessagesForQB list({MessageInfo("old", kInfoMessage, "")});
    EXPECT_EQ(0, list.ReadFromXMLStr(XmlOf({MessageInfo("new", kErrorMessage, "S")})));
    ASSERT_EQ(2u, list.GetNumMessages());
    EXPECT_EQ("old", list.GetMessageText(0));
    EXPECT_EQ("new", list.GetMessageText(1));
    // GenerateXMLStr appends, too.
    AString out = "before";
    list.GenerateXMLStr(out);
    EXPECT_EQ(0u, out.find("before<KestroMessages> \r\n"));
}

// Test: Every prefix that stops before the last '>' fails with a non-zero code, yet keeps each
// message whose closing tag lies wholly inside it. Every prefix that includes the last '>' reads
// all three messages.
TEST(Messages, ATextCutAnywhereKeepsTheMessagesBeforeTheCut)
{
    const std::vector<MessageInfo> messages = {MessageInfo("one & two", kErrorMessage, ""),
                                               MessageInfo("three", kInfoMessage, "S 1"),
                                               MessageInfo("", kWarningMessage, "")};
    const AString xml = XmlOf(messages);
    const size_t closing = xml.rfind('>') + 1;
    // Where each message's text ends, so that the number kept can be told.
    std::vector<size_t> messageEnds;
    for (size_t at = xml.find("</Message>"); at != AString::npos; at = xml.find("</Message>", at + 1))
        messageEnds.push_back(at + AString("</Message>").size());
    // AssertCapture collects the assertion reports raised while truncated texts are read; the
    // final check requires at least one.
    AssertCapture asserts;
    for (size_t cut = 0; cut < closing; ++cut) {
        KestroMessagesForQB read;
        EXPECT_NE(0, read.ReadFromXMLStr(xml.Left(cut))) << cut;
        size_t whole = 0;
        while (whole < messageEnds.size() && messageEnds[whole] <= cut)
            ++whole;
        ASSERT_EQ(whole, read.GetNumMessages()) << cut;
        ExpectSameMessages(std::vector<MessageInfo>(messages.begin(), messages.begin() + whole), read);
    }
    for (size_t cut = closing; cut <= xml.size(); ++cut) {
        KestroMessagesForQB read;
        EXPECT_EQ(0, read.ReadFromXMLStr(xml.Left(cut))) << cut;
        EXPECT_EQ(3u, read.GetNumMessages());
    }
    EXPECT_GT(asserts.Count(), 0u);
}

// Test: Texts that do not follow the layout must return non-zero and leave the list empty. They
// include unclosed tags, a severity that is no number and long runs of '<' or '>', and the loop
// finishing shows that none of them hangs.
TEST(Messages, TextsThatAreNotTheLayoutEndWithoutHanging)
{
    AssertCapture asserts;
    const AString texts[] = {"", "<", ">", "<<<<", ">>>>", "<a><b>", "no tags at all", "<KestroMessages>",
                             "<KestroMessages><Message><MessageText>x</MessageText><Severity>nan</Severity>",
                             "<KestroMessages>" + AString(10000, '<'), AString(3000, '>') + "</KestroMessages>"};
    for (const AString& t : texts) {
        KestroMessagesForQB read;
        EXPECT_NE(0, read.ReadFromXMLStr(t)) << t;
        EXPECT_EQ(0u, read.GetNumMessages()) << t;
    }
}

// Test: The Messages sub-block holds one MessageInfo block per message, with keys in the order
// text, system id, severity. Indexed getters past the end (4 and ULONG_MAX) return 2 and an empty
// text instead of failing.
TEST(Messages, BlockExchangeAndIndexedAccess)
{
    const KestroMessagesForQB sent = drtest::HostMessages();
    io::CBlock block = drtest::BlockOf(sent);
    const io::CBlock* list = block.FindBlock("Messages");
    ASSERT_NE(nullptr, list);
    ASSERT_EQ(4u, list->Size());
    EXPECT_EQ("MessageInfo", list->Item(0).Block()->Name());
    // Keys in their order: text, system id, severity.
    const io::CBlock& first = *list->Item(1).Block();
    EXPECT_EQ("MsgText", first.Item(0).Name());
    EXPECT_EQ("SystemID", first.Item(1).Name());
    EXPECT_EQ(MessageManagerStrings::kSeverity, first.Item(2).Name());
    EXPECT_EQ(-7, first.GetInt(MessageManagerStrings::kSeverity));

    KestroMessagesForQB read;
    EXPECT_EQ(io::kNoError, read.Read(block));
    std::vector<MessageInfo> expected;
    sent.GetKestroMessages(expected);
    ExpectSameMessages(expected, read);
    EXPECT_EQ(kFatalMessage, read.GetMessageSeverity(3));
    EXPECT_EQ(2, read.GetMessageSeverity(4));
    EXPECT_EQ("", read.GetMessageText(4));
    EXPECT_EQ(2, read.GetMessageSeverity(ULONG_MAX));

    // A severity that is missing or no integer reads as 0 and is no error; a
    // missing text is.
    io::CBlock odd("MessageInfo");
    odd.AddText("MsgText", "t");
    odd.AddText(MessageManagerStrings::kSeverity, "high");
    MessageInfo m("keep", kErrorMessage, "keep id");
    // The read still takes the text, keeps the prior system id for the absent key and sets
    // severity 0, so fields change even when the code is non-zero.
    EXPECT_NE(io::kNoError, m.Read(odd));
    EXPECT_EQ("t", m.GetText());
    EXPECT_EQ("keep id", m.GetSystemID());
    EXPECT_EQ(0, m.GetSeverity());

    // No "Messages" sub-block: the list stays and the code is 2.
    KestroMessagesForQB kept({MessageInfo("x", kInfoMessage, "")});
    EXPECT_EQ(io::kMissingElement, kept.Read(io::CBlock("KestroMessagesForQB")));
    EXPECT_EQ(1u, kept.GetNumMessages());
}

// Test: GetStatusString gives a name for 0 to 3 and 5. 4 gives the unknown string without a
// report. Values below 0 or above 5 give the unknown string with exactly one assertion report.
TEST(AnalysisStatus, StatusStringsTable)
{
    const std::pair<int, const char*> cases[] = {
        {-1, "kStatusAnalysisUnknown"},
        {0, "kStatusAnalysisSuccess"},
        {1, "kStatusAnalysisAborted"},
        {2, "kStatusAnalysisError"},
        {3, "kStatusAnalysisAbortedOnExit"},
        {4, "kStatusAnalysisUnknown"},
        {5, "kStatusAnalysisOPVPartiallyUpToDate"},
        {6, "kStatusAnalysisUnknown"},
    };
    for (const auto& c : cases) {
        // The capture is made per case, so each count covers only that one call.
        AssertCapture asserts;
        EXPECT_EQ(c.second, CVXSetupAnalysisStatus::GetStatusString(
                                static_cast<CVXSetupAnalysisStatus::AnalysisStatus>(c.first)));
        EXPECT_EQ(c.first < 0 || c.first > 5 ? 1u : 0u, asserts.Count()) << c.first;
    }
}

// Test: A default status writes "Unknown" and an empty ErrorMsgs function item. A filled status
// writes its status as text and reads back. Each call to GetAnalysisErrorMessages appends copies
// of the texts, so two calls after "before" give seven entries.
TEST(AnalysisStatus, BlockExchange)
{
    CVXSetupAnalysisStatus fresh;
    io::CBlock block = drtest::BlockOf(fresh);
    EXPECT_EQ("Unknown", block.GetText("AnalysisStatus"));
    ASSERT_NE(nullptr, block.FindFunc("ErrorMsgs"));
    EXPECT_TRUE(block.FindFunc("ErrorMsgs")->IsEmpty());

    const CVXSetupAnalysisStatus sent = drtest::HostAnalysisStatus();
    block = drtest::BlockOf(sent);
    EXPECT_EQ("Error", block.GetText("AnalysisStatus"));
    CVXSetupAnalysisStatus read;
    EXPECT_EQ(io::kNoError, read.Read(block));
    EXPECT_EQ(CVXSetupAnalysisStatus::kStatusAnalysisError, read.GetAnalysisStatus());
    std::vector<AString> errors = {"before"};
    read.GetAnalysisErrorMessages(errors);
    read.GetAnalysisErrorMessages(errors);
    const std::vector<AString> expected = {"before",
                                           "Setup 1: license <missing> & \"expired\"", drtest::kXmlHard, "third",
                                           "Setup 1: license <missing> & \"expired\"", drtest::kXmlHard, "third"};
    EXPECT_EQ(expected, errors);

    // Missing keys: status and texts stay, the code is not 0.
    CVXSetupAnalysisStatus kept = drtest::HostAnalysisStatus();
    EXPECT_NE(io::kNoError, kept.Read(io::CBlock("VXSetupAnalysisStatus")));
    EXPECT_EQ(CVXSetupAnalysisStatus::kStatusAnalysisError, kept.GetAnalysisStatus());

    // A status above 5 is reported when written.
    AssertCapture asserts;
    CVXSetupAnalysisStatus bad;
    bad.SetAnalysisStatus(static_cast<CVXSetupAnalysisStatus::AnalysisStatus>(6));
    drtest::BlockOf(bad);
    // The report carries the assertion's expression, whose bound is OPVPartiallyUpToDate+1, so the
    // value 6 trips it.
    EXPECT_EQ(std::vector<std::string>{"m_analysisStatus < kStatusAnalysisOPVPartiallyUpToDate+1"}, asserts.Reports());
}

// Test: AddAnalysisErrorsToMessageManager posts each error text, in order and with the default
// severity, to the manager of the application in scope. A status without errors posts nothing, and
// posting does not remove the texts from the record.
TEST(AnalysisStatus, ErrorsQueueOnTheThreadsManagerInOrder)
{
    drtest::RecordingMessageManager manager;
    drtest::RecordingApplication app(&manager);
    drtest::ApplicationScope scope(&app);

    CVXSetupAnalysisStatus().AddAnalysisErrorsToMessageManager();
    EXPECT_EQ(0, manager.GetNumMessages());

    const CVXSetupAnalysisStatus status = drtest::HostAnalysisStatus();
    status.AddAnalysisErrorsToMessageManager();
    const auto entries = manager.Entries();
    ASSERT_EQ(3u, entries.size());
    std::vector<AString> texts;
    status.GetAnalysisErrorMessages(texts);
    for (size_t i = 0; i < 3; ++i) {
        EXPECT_EQ(texts[i], entries[i].message.GetText());
        EXPECT_EQ(KestroMessage::kDefaultSeverity, entries[i].message.GetSeverity());
    }
    // The texts stay in the record.
    std::vector<AString> again;
    status.GetAnalysisErrorMessages(again);
    EXPECT_EQ(3u, again.size());
}

// Test: With no application, or with an application that has no manager, the call must return
// without posting. The later scope replaces the earlier one, and GetMessageManager then gives
// null.
TEST(AnalysisStatus, WithoutApplicationOrManagerNothingIsQueued)
{
    drtest::ApplicationScope none(nullptr);
    drtest::HostAnalysisStatus().AddAnalysisErrorsToMessageManager();
    drtest::RecordingApplication app(nullptr);
    drtest::ApplicationScope noManager(&app);
    drtest::HostAnalysisStatus().AddAnalysisErrorsToMessageManager();
    EXPECT_EQ(nullptr, GetMessageManager());
}
