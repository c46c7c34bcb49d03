/*
 * Checks every text against the host's fixed capacity before copying any, so a call fills all
 * buffers or none. A text exactly the capacity long is refused, because its terminator would need
 * one byte more.
 */
#include "HostTextBuffers.h"

#include <cstring>

namespace deskrelay {

bool CopyToHostBuffers(std::initializer_list<HostTextCopy> copies, AString& error)
{
    for (const HostTextCopy& c : copies) {
        if (c.text->size() >= kTextBufferCapacity) {
            error.Format("The %s answer of %zu bytes does not fit the host's buffer of %zu bytes", c.what,
                         c.text->size(), kTextBufferCapacity);
            return false;
        }
    }
    for (const HostTextCopy& c : copies)
        std::memcpy(c.buffer, c.text->c_str(), c.text->size() + 1);
    return true;
}

}  // namespace deskrelay
