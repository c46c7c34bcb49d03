/*
 * Defines the two accessors of every row of DESKRELAY_CALLBACK_SLOTS, and three wrappers that call
 * the host through a slot. The query wrappers hand the host the address of a local AString as the
 * answer handle. The host fills it through SetStringByPointer during the call, and the text is
 * returned afterward.
 */
#include "DesktopCallbackHandler.h"

#include "cxcore/Assert.h"

namespace {
// An assertion site per slot and direction; "" means the slot reports
// nothing.
#define DR_REPORT_IF(text)          \
    do {                            \
        if (sizeof(text) > 1)       \
            KES_ASSERT_IMPL(text);  \
    } while (0)
}

// exchange returns the old pointer, so only a slot that was already set reports, and a null cb is
// stored too, emptying the slot. sizeof counts a literal's terminator, so an empty assertion text
// has size 1 and DR_REPORT_IF skips it.
#define DR_DEFINE_SLOT(slot, Export, Name, Type, setAssert, getAssert)   \
    void DesktopCallbackHandler::Set##Name##CB(Type cb)         \
    {                                                           \
        if (m_##Name##CB.exchange(cb) != nullptr)               \
            DR_REPORT_IF(setAssert);                            \
    }                                                           \
    Type DesktopCallbackHandler::Get##Name##CB() const          \
    {                                                           \
        Type cb = m_##Name##CB.load();                          \
        if (!cb)                                                \
            DR_REPORT_IF(getAssert);                            \
        return cb;                                              \
    }
DESKRELAY_CALLBACK_SLOTS(DR_DEFINE_SLOT)
#undef DR_DEFINE_SLOT

// The answer handle is the text's address, as the host hands it back to
// SetStringByPointer.
static unsigned long AnswerHandle(AString& text)
{
    // The handle points at the caller's local, so it is valid only until the wrapper returns.
    return reinterpret_cast<unsigned long>(&text);
}

AString DesktopCallbackHandler::GetPropertyFromQB(const AString& key) const
{
    AString answer;
    // An empty slot reports the getter's assertion and leaves the answer empty.
    if (DR_GetPropertyCB cb = GetGetPropertyCB())
        cb(key.c_str(), AnswerHandle(answer));
    return answer;
}

AString DesktopCallbackHandler::ExecuteQuery(const AString& a, const AString& b) const
{
    AString answer;
    if (DR_ExecuteQueryCB cb = GetExecuteQueryCB())
        cb(a.c_str(), b.c_str(), AnswerHandle(answer));
    return answer;
}

void DesktopCallbackHandler::PostGenericCommand(const AString& a, const AString& b) const
{
    if (DR_PostGenericCommandCB cb = GetPostGenericCommandCB())
        cb(a.c_str(), b.c_str());
}
