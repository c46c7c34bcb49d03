#pragma once
// Unique names within one scope, and path components.
#include <set>

#include "cxcore/AString.h"

class KestroNameServer {
public:
    virtual ~KestroNameServer() = default;
    virtual bool IsNameUnique(const AString& name) const = 0;
    // False when the name was already taken (it stays taken once).
    virtual bool AddName(const AString& name) = 0;
};

// Names compare ignoring ASCII letter case, as the desktop's own names do.
class LocalNameServer : public KestroNameServer {
public:
    bool IsNameUnique(const AString& name) const override { return m_names.count(name) == 0; }
    bool AddName(const AString& name) override { return m_names.insert(name).second; }

private:
    std::set<AString, NoCaseLess> m_names;
};

class CFileUtilities {
public:
    // Takes the last component off `path` and returns it. Separators are '/'
    // and '\\'; trailing separators are dropped first. A path without a
    // separator becomes empty and is returned whole; an empty path gives an
    // empty component and stays empty.
    static AString GetBackSubPath(AString& path);
};
