#pragma once
// Messages meant for the user, as the message managers queue them.
#include <vector>

#include "cxcore/AString.h"

// How grave a message is. Held as a 32-bit signed int wherever it travels;
// values outside the enumerators pass through unchanged.
enum MessageSeverity : int {
    kInfoMessage = 0,
    kErrorMessage = 1,
    kWarningMessage = 2,
    kFatalMessage = 3,
};

namespace MessageManagerStrings {
// Key of a message's severity in blocks.
extern const AString kSeverity;
}

// Ids of the core library's own messages (texts in its message table).
enum CoreMessageID : int {
    kNoCoreMessage = 0,
    // Argument 1: the preferred address or subnet that no local address matched.
    kCoreMsgPreferredAddressNotLocal = 24784,
};

namespace core {
// The table text of a core message ("%1".."%9" mark its arguments); empty
// for an unknown id.
AString GetCoreMessageText(int messageID);
}

// The arguments a table message is formatted with, in order.
class ArgumentManager {
public:
    void AddArg(const AString& arg) { m_Args.push_back(arg); }
    const std::vector<AString>& GetArgs() const { return m_Args; }

private:
    std::vector<AString> m_Args;
};

class KestroMessage : public ArgumentManager {
public:
    // Severity of a message made without one.
    static constexpr MessageSeverity kDefaultSeverity = kWarningMessage;

    KestroMessage() = default;
    KestroMessage(const AString& text, MessageSeverity severity) : m_Text(text), m_Severity(severity) {}
    // A core table message; its text follows from the id and the arguments
    // added later.
    KestroMessage(MessageSeverity severity, int messageID) : m_Severity(severity), m_MessageID(messageID) {}

    // The text set, else the table text of the id with the arguments filled in.
    AString GetText() const;
    void SetText(const AString& text) { m_Text = text; }
    MessageSeverity GetSeverity() const { return m_Severity; }
    void SetSeverity(MessageSeverity severity) { m_Severity = severity; }
    int GetMessageID() const { return m_MessageID; }

    bool operator==(const KestroMessage& o) const
    {
        return GetText() == o.GetText() && m_Severity == o.m_Severity && m_MessageID == o.m_MessageID;
    }

private:
    AString m_Text;
    MessageSeverity m_Severity = kDefaultSeverity;
    int m_MessageID = kNoCoreMessage;
};
