#pragma once
// Small helpers shared by the bridge's records: how codes combine and how an
// optional key falls back to its default.
#include "cxcore/Block.h"
#include "cxcore/Record.h"

namespace deskrelay {

// The last non-zero code of a record's keys is its result.
inline void KeepLastError(io::ReadError& result, io::ReadError code)
{
    if (code != io::kNoError)
        result = code;
}

// An optional key: written like any other; on read a missing or unreadable
// value takes `def` and is no failure.
template <class T, class D>
void ExchangeOptional(io::CBlock& block, bool isRead, const AString& key, T& member, const D& def)
{
    if (io::DoDataExchange(block, isRead, key, member) != io::kNoError && isRead)
        member = def;
}

// An optional key that a record writes a second time after a nested record
// wrote it first ("IsInOPV"): reading takes the second value of that name
// when there is one, so each member gets back what it wrote, and the only one
// otherwise; none (or an unreadable one) gives `def`.
void ExchangeRepeatedOptionalBool(io::CBlock& block, bool isRead, const AString& key, bool& member, bool def);

// A record exchanged in a nested block named by its GetItemName(): appended
// after filling on write; looked up on read, where a missing block is
// reported as the assertion "block.Found()" and read as an empty one.
void ExchangeInNestedBlock(io::CBlock& block, bool isRead, io::CStreamio_block_object& record);

}  // namespace deskrelay
