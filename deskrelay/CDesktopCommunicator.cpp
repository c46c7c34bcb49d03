// What every communicator operation shares: error reporting to the host.
#include "CDesktopCommunicator.h"

#include "cxcore/Log.h"
#include "cxcore/Message.h"
#include "IMessageManager.h"
#include "MessageManagerAccess.h"

namespace {
constexpr const char* kModule = "DeskrelayLib.dll";

void Queue(const AString& text, MessageSeverity severity)
{
    // The text is data: it never becomes a format.
    VadUvazo(kModule, 1, "Error in DeskrelayLib.dll: %s\n", text.c_str());
    if (IMessageManager* manager = GetMessageManager())
        manager->AddKestroMessage(KestroMessage(text, severity));
}
}  // namespace

void CDesktopCommunicator::createErrorMessage(AString& text)
{
    if (text.empty())
        text = "Unknown error";
    Queue(text, kErrorMessage);
}

void CDesktopCommunicator::createErrorMessage(AString& text, std::vector<AString>& texts)
{
    if (!text.empty())
        Queue(text, kErrorMessage);
    for (const AString& t : texts)
        Queue(t, KestroMessage::kDefaultSeverity);
}
