#pragma once
// XML text helpers for writers that build XML by hand.
#include "cxcore/AString.h"

namespace XMLUtil {

// The text made safe as element content and as an attribute value: the five
// characters & < > " ' become entities; tab, line feed and carriage return
// become character references (so that a parser's attribute-value
// normalisation keeps them); control bytes and the non-characters U+FFFE and
// U+FFFF, which XML 1.0 cannot carry at all, become U+FFFD. Other bytes,
// invalid UTF-8 included, pass unchanged.
AString ReplaceXMLSpecificChars(const AString& text);

// Undoes the entities and character references that ReplaceXMLSpecificChars
// writes; any other '&' sequence is left as it stands. What became U+FFFD
// stays U+FFFD.
AString RestoreXMLSpecificChars(const AString& text);

// Whether `text` is well-formed UTF-8 (no overlong forms, surrogates or
// code points above U+10FFFF).
bool IsValidUTF8(const AString& text);

// Whether `name` is an XML name that every XML 1.0 parser accepts: ASCII
// name characters, Latin-1 letters and CJK ideographs, not starting with a
// digit, '-', '.' or U+00B7.
bool IsSafeXMLName(const AString& name);

// `name` unchanged when IsSafeXMLName holds; otherwise each character that
// cannot stand at its place (one per UTF-8 sequence, one per invalid byte)
// becomes '_', and an empty name becomes "_".
AString MakeXMLName(const AString& name);

}  // namespace XMLUtil
