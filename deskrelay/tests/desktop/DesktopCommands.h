#pragma once
// The test desktop's answers for scripts, commands and the project dump
// that a behaviour line does not cover:
//   13 DumpDesktopProjectDataForTest: writes the dump file named in the
//      request's "DumpFileFullPath": the request block's packed text, one
//      line; result 1 when the request names no file or it cannot be
//      written.
// Behaviour lines may also answer out=<key>:textlen:<n>: a text of n
// letters "m" (a units answer of a given length).
#include "cxcore/AString.h"
#include "cxcore/Block.h"

namespace drdesk {

// False when these answers do not cover `method` of `object`.
bool AnswerCommand(int object, unsigned method, const AString& inText, io::CBlock& reply, int& result);

}  // namespace drdesk
