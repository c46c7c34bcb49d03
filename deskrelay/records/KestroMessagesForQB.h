#pragma once
// Messages for the host (text, severity, the host system they concern) as a
// record list and as the host's XML text, and the outcome of a
// design-exploration analysis with its error texts.
#include <vector>

#include "cxcore/AString.h"
#include "cxcore/Block.h"
#include "cxcore/Message.h"
#include "cxcore/Record.h"
#include "cxcore/Token.h"
#include "DeskrelayExport.h"

class DESKRELAY_API MessageInfo : public io::CStreamio_block_object {
public:
    MessageInfo() = default;
    MessageInfo(const AString& text, MessageSeverity severity, const AString& systemId)
        : m_Text(text), m_Severity(severity), m_SystemID(systemId)
    {
    }

    AString GetItemName() const override { return "MessageInfo"; }
    io::ReadError DoDataExchange(io::CBlock& block, bool isRead) override;

    // Appends the message's XML element.
    void GenerateXMLStr(AString& out);
    // Reads one message element written by GenerateXMLStr: 0, or -1 when the
    // stream failed.
    io::ReadError ReadFromXMLStr(io::CToken_istring& strStream);

    const AString& GetText() const { return m_Text; }
    MessageSeverity GetSeverity() const { return m_Severity; }
    const AString& GetSystemID() const { return m_SystemID; }

    bool operator==(const MessageInfo& o) const
    {
        return m_Text == o.m_Text && m_Severity == o.m_Severity && m_SystemID == o.m_SystemID;
    }

private:
    AString m_Text;
    MessageSeverity m_Severity = static_cast<MessageSeverity>(0);
    AString m_SystemID;
};

class DESKRELAY_API KestroMessagesForQB : public io::CStreamio_block_object {
public:
    KestroMessagesForQB() = default;
    explicit KestroMessagesForQB(const std::vector<MessageInfo>& messages) : m_Messages(messages) {}

    AString GetItemName() const override { return "KestroMessagesForQB"; }
    io::ReadError DoDataExchange(io::CBlock& block, bool isRead) override;

    // Appends the XML text of the whole list.
    void GenerateXMLStr(AString& out);
    // Appends the messages of a text in GenerateXMLStr's layout; 0 when the
    // whole text read, non-zero otherwise (the messages before the failure
    // stay appended).
    io::ReadError ReadFromXMLStr(const AString& text);

    unsigned long GetNumMessages() const { return static_cast<unsigned long>(m_Messages.size()); }
    // 2 for an index past the end.
    MessageSeverity GetMessageSeverity(unsigned long index) const;
    // Empty for an index past the end.
    AString GetMessageText(unsigned long index) const;
    void GetKestroMessages(std::vector<MessageInfo>& out) const { out = m_Messages; }

private:
    std::vector<MessageInfo> m_Messages;
};

class DESKRELAY_API CVXSetupAnalysisStatus : public io::CStreamio_block_object {
public:
    enum AnalysisStatus : int {
        kStatusAnalysisSuccess = 0,
        kStatusAnalysisAborted = 1,
        kStatusAnalysisError = 2,
        kStatusAnalysisAbortedOnExit = 3,
        kStatusAnalysisUnknown = 4,
        kStatusAnalysisOPVPartiallyUpToDate = 5,
    };
    static constexpr int kNumStatuses = 6;
    // Block texts of the statuses, indexed by value.
    static const char* const analysisStatusStrings[kNumStatuses];

    CVXSetupAnalysisStatus() = default;

    AString GetItemName() const override { return "VXSetupAnalysisStatus"; }
    io::ReadError DoDataExchange(io::CBlock& block, bool isRead) override;

    AnalysisStatus GetAnalysisStatus() const { return m_analysisStatus; }
    void SetAnalysisStatus(AnalysisStatus status) { m_analysisStatus = status; }
    // The enumerator's name, for log texts; "kStatusAnalysisUnknown" after an
    // assertion report for a value outside the enumeration.
    static AString GetStatusString(AnalysisStatus status);

    void AddAnalysisErrorMessage(const AString& text) { m_ErrorMessages.push_back(text); }
    // Appends every error text to `out`.
    void GetAnalysisErrorMessages(std::vector<AString>& out) const;
    // Queues every error text on the calling thread's message manager, with
    // the default severity; nothing when there is no manager.
    void AddAnalysisErrorsToMessageManager() const;

private:
    AnalysisStatus m_analysisStatus = kStatusAnalysisUnknown;
    std::vector<AString> m_ErrorMessages;
};
