// Reads arbitrary text as the host's messages XML: no input may hang or
// crash the reader, and whatever it keeps must write and read back equal.
#include <cstdint>
#include <cstdio>
#include <cstdlib>

#include "../../deskrelay/records/KestroMessagesForQB.h"
#include "cxcore/XMLUtil.h"

namespace {

void Check(bool ok, const char* what)
{
    if (!ok) {
        std::fprintf(stderr, "messages_xml_read: %s\n", what);
        std::abort();
    }
}

// Texts whose characters the writer replaces by U+FFFD cannot come back.
bool Lossless(const AString& text)
{
    return XMLUtil::RestoreXMLSpecificChars(XMLUtil::ReplaceXMLSpecificChars(text)) == text;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    KestroMessagesForQB read;
    read.ReadFromXMLStr(AString(reinterpret_cast<const char*>(data), size));
    std::vector<MessageInfo> messages;
    read.GetKestroMessages(messages);
    for (const MessageInfo& m : messages)
        if (!Lossless(m.GetText()) || !Lossless(m.GetSystemID()))
            return 0;
    AString xml;
    read.GenerateXMLStr(xml);
    KestroMessagesForQB again;
    Check(again.ReadFromXMLStr(xml) == 0, "written text does not read");
    std::vector<MessageInfo> back;
    again.GetKestroMessages(back);
    Check(back == messages, "messages differ after a round");
    return 0;
}
