/*
 * Writes one log line when a scope's helper is built, one when it is destroyed, and one per
 * parameter or free text in between. Each line carries the scope name and goes through VadUvazo at
 * level kLevel. Each typed LogParam overload turns its value into text and ends in the text
 * overload, which alone picks the returning wording.
 */
#include "CLoggingHelper.h"

#include "cxcore/Block.h"
#include "cxcore/Log.h"
#include "RecordLogForm.h"

namespace {
constexpr int kLevel = 1;

bool LevelOn()
{
    // True from level 1 up; at level 0 the block and vector overloads do nothing.
    return my_kes_debug_data.GetLevel() >= kLevel;
}
}

CLoggingHelper::CLoggingHelper(const AString& name) : m_Name(name)
{
    VadUvazo(kLevel, "Entering %s\n", m_Name.c_str());
}

CLoggingHelper::~CLoggingHelper()
{
    VadUvazo(kLevel, "Leaving %s\n", m_Name.c_str());
}

void CLoggingHelper::LogParam(const AString& name, const AString& value, bool returning) const
{
    if (returning)
        VadUvazo(kLevel, "%s: returning %s = %s\n", m_Name.c_str(), name.c_str(), value.c_str());
    else
        VadUvazo(kLevel, "%s: %s = %s\n", m_Name.c_str(), name.c_str(), value.c_str());
}

void CLoggingHelper::LogParam(const AString& name, int value, bool returning) const
{
    LogParam(name, AString::Formatted("%d", value), returning);
}

void CLoggingHelper::LogParam(const AString& name, unsigned int value, bool returning) const
{
    LogParam(name, AString::Formatted("%u", value), returning);
}

void CLoggingHelper::LogParam(const AString& name, bool value, bool returning) const
{
    LogParam(name, AString(value ? "true" : "false"), returning);
}

void CLoggingHelper::LogParam(const AString& name, const void* value, bool returning) const
{
    // The pointer goes out as bare hexadecimal, without a 0x prefix.
    LogParam(name, AString::Formatted("%lx", static_cast<unsigned long>(reinterpret_cast<uintptr_t>(value))),
             returning);
}

void CLoggingHelper::LogParam(const AString& name, const io::CBlock& value, bool returning) const
{
    if (LevelOn())
        LogParam(name, deskrelay::RecordTextForLog(value.Pack()), returning);
}

void CLoggingHelper::LogParam(const AString& name, const std::vector<AString>& value, bool returning) const
{
    if (!LevelOn())
        return;
    // An empty vector writes nothing; three elements under "v" give lines for v[0], v[1] and v[2].
    for (size_t i = 0; i < value.size(); ++i)
        LogParam(AString::Formatted("%s[%d]", name.c_str(), static_cast<int>(i)), value[i], returning);
}

void CLoggingHelper::LogString(const AString& text) const
{
    // The text goes in as an argument, not as the format, so a % in it is printed as it stands.
    VadUvazo(kLevel, "%s: %s\n", m_Name.c_str(), text.c_str());
}
