#pragma once
// Reading a record from a block that came from outside: a required key that
// is missing throws, which counts as any other read error.
#include "cxcore/Record.h"

namespace kcsched {

inline io::ReadError ReadRecord(io::CStreamio_block_object& record, io::CBlock const& block)
{
    try {
        return record.Read(block);
    } catch (io::ReadError e) {
        return e == io::kNoError ? io::ReadError(-1) : e;
    }
}

}  // namespace kcsched
