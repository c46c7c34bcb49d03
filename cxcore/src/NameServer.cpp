/*
 * Splits off a path's last component in place: "a/b/c/" returns "c" and leaves "a/b"; without
 * separators the whole path moves out.
 */
#include "cxcore/NameServer.h"

AString CFileUtilities::GetBackSubPath(AString& path)
{
    while (!path.empty() && (path.back() == '/' || path.back() == '\\'))
        path.pop_back();
    const size_t sep = path.find_last_of("/\\");
    AString component;
    if (sep == AString::npos) {
        component.swap(path);
        return component;
    }
    component = path.Mid(sep + 1);
    path.erase(sep);
    return component;
}
