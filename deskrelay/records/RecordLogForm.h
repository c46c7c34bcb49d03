#pragma once
// The form in which the bridge logs a record's packed text: authentication
// texts masked, everything else as it travels.
#include "cxcore/AString.h"
#include "cxcore/Record.h"
#include "DeskrelayExport.h"

namespace deskrelay {

// What stands in the log in place of an "AuthKey" value.
constexpr const char* kMaskedAuthKey = "********";

// The packed text with the value of every named value or named function
// argument "AuthKey" (letter case ignored, at any depth, also inside texts
// that are themselves packed blocks) replaced by kMaskedAuthKey. A text that
// holds no such key comes back unchanged; a text that is no packed block is
// given as its length only.
DESKRELAY_API AString RecordTextForLog(const AString& packedText);
// The log form of a record's packed text.
DESKRELAY_API AString RecordForLog(const io::CStreamio_block_object& record);

}  // namespace deskrelay
