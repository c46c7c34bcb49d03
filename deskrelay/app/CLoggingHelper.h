#pragma once
// Traces a scope and its parameters to the core log at level 1.
#include <vector>

#include "cxcore/AString.h"
#include "DeskrelayExport.h"

namespace io { class CBlock; }

class DESKRELAY_API CLoggingHelper {
public:
    explicit CLoggingHelper(const AString& name);
    ~CLoggingHelper();
    CLoggingHelper(const CLoggingHelper&) = delete;
    CLoggingHelper& operator=(const CLoggingHelper&) = delete;

    void LogParam(const AString& name, const AString& value, bool returning = false) const;
    void LogParam(const AString& name, int value, bool returning = false) const;
    void LogParam(const AString& name, unsigned int value, bool returning = false) const;
    void LogParam(const AString& name, bool value, bool returning = false) const;
    void LogParam(const AString& name, const void* value, bool returning = false) const;
    // The block's packed text, secrets masked; only when level 1 is on.
    void LogParam(const AString& name, const io::CBlock& value, bool returning = false) const;
    // One line per element, named "<name>[<index>]"; only when level 1 is on.
    void LogParam(const AString& name, const std::vector<AString>& value, bool returning = false) const;
    void LogString(const AString& text) const;

private:
    AString m_Name;
};
