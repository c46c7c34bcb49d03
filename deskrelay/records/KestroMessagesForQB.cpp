/*
 * Reads and writes host messages and analysis outcomes in two forms: block records through
 * DoDataExchange, and an XML text that GenerateXMLStr writes and ReadFromXMLStr reads back. The
 * reader splits the text on the characters < and >, skips tags by counting tokens and reads fields
 * in the order the writer puts them, so the two must keep the same element order. The analysis
 * status maps its enumeration to block texts and to log names by value.
 */
#include "KestroMessagesForQB.h"

#include "cxcore/Assert.h"
#include "cxcore/XMLUtil.h"
#include "XMLTextLines.h"
#include "MessageManagerAccess.h"

using deskrelay::AppendXMLLine;
using deskrelay::AppendXMLTextLine;
using deskrelay::XMLQuoted;
using deskrelay::kXMLLineEnd;

namespace {

// Reads and discards `count` tags: three tokens each (less-than, the word,
// greater-than), words not looked at.
void LocalSkipKeywordEnclosedInDelims(io::CToken_istring& in, int count)
{
    AString token;
    // Each tag is three tokens under the < > grammar, so a count of 2 covers a pair such as
    // </MessageText><Severity>.
    for (int i = 0; i < count * 3; ++i)
        in.ReadToken(token);
}

// Everything up to the next tag, blanks included, possibly empty, with the
// writer's replacements undone.
AString ReadTextUpToTag(io::CToken_istring& in)
{
    // Blanks become part of the read text; the previous setting is restored before returning.
    const bool previous = in.WhiteSpace(true);
    AString text, token;
    // Peeks first so the stopping < or > stays in the stream for the tag skipper.
    while (in.good() && in.PeekToken(token) && token != "<" && token != ">") {
        in.ReadToken(token);
        text += token;
    }
    in.WhiteSpace(previous);
    return XMLUtil::RestoreXMLSpecificChars(text);
}

}  // namespace

// ---------------------------------------------------------------- MessageInfo

io::ReadError MessageInfo::DoDataExchange(io::CBlock& block, bool isRead)
{
    io::CReadError result;
    // Errors from both fields are summed into result; the severity never adds one.
    result += io::DoDataExchange(block, isRead, "MsgText", m_Text);
    result += io::DoDataExchange(block, isRead, "SystemID", m_SystemID);
    if (!isRead) {
        block.AddInt(MessageManagerStrings::kSeverity, m_Severity);
    } else {
        // A missing or non-integer severity reads as 0 and is no error.
        const io::CValue* v = block.FindValue(MessageManagerStrings::kSeverity);
        int severity = 0;
        if (!v || !v->GetInt(severity))
            severity = 0;
        m_Severity = static_cast<MessageSeverity>(severity);
    }
    if (result.IsError())
        SetReadError(result);
    return result;
}

void MessageInfo::GenerateXMLStr(AString& out)
{
    AppendXMLLine(out, "<Message>");
    AppendXMLTextLine(out, "MessageText", m_Text);
    // Severity is written as its integer between the text and system ID lines; ReadFromXMLStr
    // depends on this order.
    out += "<Severity>" + i18n::MakeNumberString(m_Severity) + "</Severity>" + kXMLLineEnd;
    AppendXMLTextLine(out, "SystemID", m_SystemID);
    AppendXMLLine(out, "</Message>");
}

io::ReadError MessageInfo::ReadFromXMLStr(io::CToken_istring& strStream)
{
    // Skips <Message> and <MessageText>.
    LocalSkipKeywordEnclosedInDelims(strStream, 2);
    // Appends to m_Text, which is empty for the fresh message the list reader makes.
    m_Text += ReadTextUpToTag(strStream);
    LocalSkipKeywordEnclosedInDelims(strStream, 2);
    int severity = -1;
    // A failed number read leaves -1 and the stream's fail state, which the check below turns into
    // an error.
    if (!(strStream >> severity))
        severity = -1;
    m_Severity = static_cast<MessageSeverity>(severity);
    LocalSkipKeywordEnclosedInDelims(strStream, 2);
    // The id is read like the text: an id that is empty or holds blanks
    // must not swallow the closing tag or lose its words.
    m_SystemID = ReadTextUpToTag(strStream);
    // Skips </SystemID> and </Message>; the fail state is tested only after this, once for all
    // reads.
    LocalSkipKeywordEnclosedInDelims(strStream, 2);
    if (strStream.fail()) {
        KES_ASSERT_IMPL("!strStream.fail()");
        return -1;
    }
    return io::kNoError;
}

// ---------------------------------------------------------------- KestroMessagesForQB

io::ReadError KestroMessagesForQB::DoDataExchange(io::CBlock& block, bool isRead)
{
    const io::ReadError r = io::DoDataExchangeStlBlockObject(block, isRead, "Messages", m_Messages);
    if (r != io::kNoError)
        SetReadError(r);
    return r;
}

void KestroMessagesForQB::GenerateXMLStr(AString& out)
{
    AppendXMLLine(out, "<KestroMessages>");
    for (MessageInfo& m : m_Messages)
        m.GenerateXMLStr(out);
    AppendXMLLine(out, "</KestroMessages>");
}

io::ReadError KestroMessagesForQB::ReadFromXMLStr(const AString& text)
{
    io::CToken_istring strStream(text, io::CDelimiter_grammar("<>"));
    io::ReadError error = io::kNoError;
    // Skips the opening <KestroMessages> tag.
    LocalSkipKeywordEnclosedInDelims(strStream, 1);
    while (error == io::kNoError) {
        if (strStream.IsNextToken("<")) {
            // Position of the <, restored when the tag is not the closing one so the message
            // reader sees a whole <Message> tag.
            const size_t at = strStream.Tell();
            AString token;
            strStream.ReadToken(token);
            if (strStream.IsNextToken("/KestroMessages")) {
                // The closing tag counts only when it is whole.
                strStream.ReadToken(token);
                // A missing > after /KestroMessages makes the read fail.
                if (!strStream.ReadToken(token) || token != ">")
                    error = -1;
                break;
            }
            strStream.Seek(at);
        }
        MessageInfo message;
        // A text that ends without the closing tag makes a message read fail, which ends the loop
        // with that error.
        error = message.ReadFromXMLStr(strStream);
        if (error == io::kNoError)
            m_Messages.push_back(message);
    }
    return error;
}

MessageSeverity KestroMessagesForQB::GetMessageSeverity(unsigned long index) const
{
    // An index past the end gets severity 2 instead of an error.
    return index < m_Messages.size() ? m_Messages[index].GetSeverity() : static_cast<MessageSeverity>(2);
}

AString KestroMessagesForQB::GetMessageText(unsigned long index) const
{
    return index < m_Messages.size() ? m_Messages[index].GetText() : AString();
}

// ---------------------------------------------------------------- CVXSetupAnalysisStatus

const char* const CVXSetupAnalysisStatus::analysisStatusStrings[kNumStatuses] = {
    "Success", "Aborted", "Error", "AbortedOnExit", "Unknown", "PartiallyUpToDate",
};

AString CVXSetupAnalysisStatus::GetStatusString(AnalysisStatus status)
{
    // Same order as the enumeration, so the value is the index.
    static const char* const names[kNumStatuses] = {
        "kStatusAnalysisSuccess",       "kStatusAnalysisAborted", "kStatusAnalysisError",
        "kStatusAnalysisAbortedOnExit", "kStatusAnalysisUnknown", "kStatusAnalysisOPVPartiallyUpToDate",
    };
    const int v = static_cast<int>(status);
    if (v >= 0 && v < kNumStatuses)
        return names[v];
    KES_ASSERT_IMPL("0");
    return "kStatusAnalysisUnknown";
}

void CVXSetupAnalysisStatus::GetAnalysisErrorMessages(std::vector<AString>& out) const
{
    out.insert(out.end(), m_ErrorMessages.begin(), m_ErrorMessages.end());
}

void CVXSetupAnalysisStatus::AddAnalysisErrorsToMessageManager() const
{
    IMessageManager* manager = GetMessageManager();
    if (!manager)
        return;
    for (const AString& text : m_ErrorMessages) {
        KestroMessage message;
        message.SetText(text);
        manager->AddKestroMessage(message);
    }
}

io::ReadError CVXSetupAnalysisStatus::DoDataExchange(io::CBlock& block, bool isRead)
{
    // Only an out-of-range value on write asserts; the exchange still goes ahead.
    if (!isRead && static_cast<int>(m_analysisStatus) > kStatusAnalysisOPVPartiallyUpToDate)
        KES_ASSERT_IMPL("m_analysisStatus < kStatusAnalysisOPVPartiallyUpToDate+1");
    io::CReadError result;
    result += io::DoDataExchangeEnum(block, isRead, "AnalysisStatus", m_analysisStatus, 0, kNumStatuses,
                                     analysisStatusStrings);
    result += io::DoDataExchangeStl(block, isRead, "ErrorMsgs", m_ErrorMessages);
    if (result.IsError())
        SetReadError(result);
    return result;
}
