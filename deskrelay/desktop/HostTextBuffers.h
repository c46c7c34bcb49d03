#pragma once
// The host's result buffers: `char*` without a size, agreed in the C header
// to hold DR_TEXT_BUFFER_CAPACITY bytes with the terminator. An answer that
// does not fit is refused whole, so the host never sees a cut text.
#include <cstddef>
#include <initializer_list>

#include "cxcore/AString.h"
#include "DeskrelayAPI.h"
#include "DeskrelayExport.h"

namespace deskrelay {

constexpr size_t kTextBufferCapacity = DR_TEXT_BUFFER_CAPACITY;

struct HostTextCopy {
    char* buffer;
    const AString* text;
    const char* what;  // names the answer in the error text
};

// Copies every text with its terminator when all of them fit; otherwise
// writes nothing and puts the reason into `error`.
DESKRELAY_API bool CopyToHostBuffers(std::initializer_list<HostTextCopy> copies, AString& error);

}  // namespace deskrelay
