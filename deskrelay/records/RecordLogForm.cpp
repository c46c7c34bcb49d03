#include "RecordLogForm.h"

#include <ios>

namespace deskrelay {
namespace {

// Texts inside texts are looked into this many levels deep.
constexpr int kMaxTextNesting = 4;

bool MaskText(AString& packed, int nesting);

bool IsAuthKey(const AString& name)
{
    return name.CompareNoCase("AuthKey") == 0;
}

// Masks `value` when it belongs to an "AuthKey", else looks into a text that
// is a packed block. True when anything changed.
bool MaskValue(const AString& name, io::CValue& value, int nesting)
{
    if (IsAuthKey(name)) {
        value = io::CValue::Text(kMaskedAuthKey);
        return true;
    }
    if (!value.IsText() || nesting >= kMaxTextNesting)
        return false;
    AString inner = value.RawText();
    if (!MaskText(inner, nesting + 1))
        return false;
    value = io::CValue::Text(inner);
    return true;
}

bool MaskBlock(io::CBlock& block, int nesting)
{
    bool changed = false;
    for (io::CBlock_item& item : block) {
        if (item.IsBlock()) {
            changed |= MaskBlock(*item.Block(), nesting);
        } else if (item.IsValue()) {
            changed |= MaskValue(item.Name(), item.Value(), nesting);
        } else if (item.IsFunc()) {
            // Arguments are read-only in place: rebuild the function when one
            // of them changes.
            io::CBlock_func masked(item.Func()->Name());
            bool funcChanged = false;
            for (const io::CBlock_item& arg : *item.Func()) {
                io::CValue v = arg.Value();
                if (arg.IsNamed()) {
                    funcChanged |= MaskValue(arg.Name(), v, nesting);
                    masked.AddArg(arg.Name(), v);
                } else {
                    funcChanged |= MaskValue(AString(), v, nesting);
                    masked.AddArg(v);
                }
            }
            if (funcChanged) {
                *item.Func() = masked;
                changed = true;
            }
        }
    }
    return changed;
}

// Masks the packed block in `packed`; false (and `packed` untouched) when it
// is no block or holds no key to mask.
bool MaskText(AString& packed, int nesting)
{
    if (packed.find('{') == AString::npos)
        return false;
    io::CBlock block;
    if (!block.Unpack(packed) || !MaskBlock(block, nesting))
        return false;
    packed = block.Pack(std::ios_base::scientific, 16);
    return true;
}

}  // namespace

AString RecordTextForLog(const AString& packedText)
{
    io::CBlock probe;
    if (!probe.Unpack(packedText))
        return AString::Formatted("<text of %zu bytes that is no packed block>", packedText.size());
    AString text = packedText;
    MaskText(text, 0);
    return text;
}

AString RecordForLog(const io::CStreamio_block_object& record)
{
    return RecordTextForLog(record.Pack(std::ios_base::scientific, 16));
}

}  // namespace deskrelay
