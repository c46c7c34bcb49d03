/*
 * Produces the text of core messages: a fixed table maps each message ID to a template, and a
 * message with no text of its own gets that template with its "%n" markers filled from its
 * arguments.
 */
#include "cxcore/Message.h"

const AString MessageManagerStrings::kSeverity = "Severity";

namespace {

struct CoreMessageText {
    int id;
    const char* text;
};

const CoreMessageText kCoreMessages[] = {
    {kCoreMsgPreferredAddressNotLocal,
     "The preferred address or subnet \"%1\" matches no address of this machine; the default address is used."},
};

// "%n" takes argument n (1 to 9); a missing argument leaves its marker as it
// is, so the gap stays visible.
AString FillArguments(const AString& text, const std::vector<AString>& args)
{
    AString out;
    for (size_t i = 0; i < text.size(); ++i) {
        const char c = text[i];
        if (c == '%' && i + 1 < text.size()) {
            const char next = text[i + 1];
            // Example: "%1 on %2" with the single argument "eth0" yields "eth0 on %2".
            if (next >= '1' && next <= '9' && static_cast<size_t>(next - '1') < args.size()) {
                out += args[next - '1'];
                ++i;
                continue;
            }
        }
        out += c;
    }
    return out;
}

} // namespace

AString core::GetCoreMessageText(int messageID)
{
    for (const CoreMessageText& m : kCoreMessages)
        if (m.id == messageID)
            return m.text;
    return AString();
}

AString KestroMessage::GetText() const
{
    // Text set on the message wins; an ID missing from the table yields an empty template, so the
    // result is empty too.
    if (!m_Text.empty() || m_MessageID == kNoCoreMessage)
        return m_Text;
    return FillArguments(core::GetCoreMessageText(m_MessageID), GetArgs());
}
