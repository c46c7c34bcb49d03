#pragma once
// Messages meant for the user, as the message managers queue them.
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

class KestroMessage {
public:
    // Severity of a message made without one.
    static constexpr MessageSeverity kDefaultSeverity = kWarningMessage;

    KestroMessage() = default;
    KestroMessage(const AString& text, MessageSeverity severity) : m_Text(text), m_Severity(severity) {}

    const AString& GetText() const { return m_Text; }
    void SetText(const AString& text) { m_Text = text; }
    MessageSeverity GetSeverity() const { return m_Severity; }
    void SetSeverity(MessageSeverity severity) { m_Severity = severity; }

    bool operator==(const KestroMessage& o) const { return m_Text == o.m_Text && m_Severity == o.m_Severity; }

private:
    AString m_Text;
    MessageSeverity m_Severity = kDefaultSeverity;
};
