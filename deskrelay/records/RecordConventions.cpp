/*
 * Reads and writes two special key shapes in an io::CBlock: a bool stored twice under one name,
 * read back from its second copy, and a record kept in a nested block named by its item name. On
 * write, the bool takes the plain exchange and the record is exchanged into a new nested block
 * that is then appended.
 */
#include "RecordConventions.h"

#include "cxcore/Assert.h"

namespace deskrelay {

void ExchangeRepeatedOptionalBool(io::CBlock& block, bool isRead, const AString& key, bool& member, bool def)
{
    if (!isRead) {
        io::DoDataExchange(block, false, key, member);
        return;
    }
    const io::CValue* chosen = nullptr;
    int seen = 0;
    for (const io::CBlock_item& it : block) {
        if (!it.IsValue() || it.Name() != key)
            continue;
        chosen = &it.Value();
        // Stopping at the second match means that any later copies of the key are ignored.
        if (++seen == 2)
            break;
    }
    if (!chosen || !chosen->GetBool(member))
        member = def;
}

void ExchangeInNestedBlock(io::CBlock& block, bool isRead, io::CStreamio_block_object& record)
{
    if (!isRead) {
        io::CBlock nested(record.GetItemName());
        record.DoDataExchange(nested, false);
        block.AddBlock(std::move(nested));
        return;
    }
    const io::CBlock* found = block.FindBlock(record.GetItemName());
    KES_ASSERT(block.Found());
    io::CBlock nested = found ? *found : io::CBlock(record.GetItemName());
    record.DoDataExchange(nested, true);
}

}  // namespace deskrelay
