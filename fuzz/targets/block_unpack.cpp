// Unpacks arbitrary bytes as packed block text and as .cfg block text; what
// reads must pack, read back equal, and never read deeper than the bound.
#include "cxcore/Block.h"

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace {

// Counts nesting levels along the deepest branch. A block with no child blocks is 1, so a root
// holding a child that holds a grandchild is 3.
int Depth(const io::CBlock& b)
{
    int d = 0;
    for (const io::CBlock_item& it : b)
        if (it.IsBlock()) {
            int s = Depth(*it.Block());
            if (s > d)
                d = s;
        }
    return d + 1;
}

void Check(bool ok, const char* what)
{
    if (!ok) {
        std::fprintf(stderr, "block_unpack: %s\n", what);
        std::abort();
    }
}

// Returns false at the first NUL, tab or newline, none of which packed text may hold.
bool Clean(const AString& s)
{
    for (char c : s)
        if (c == '\0' || c == '\t' || c == '\n')
            return false;
    return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    const char* text = reinterpret_cast<const char*>(data);

    // The block starts with a name and one item, so a failed unpack that clears or partly fills it
    // differs from the saved copy.
    io::CBlock b("Untouched");
    b.AddInt("keep", 1);
    const io::CBlock before = b;
    AString err;
    if (b.Unpack(text, size, &err)) {
        Check(Depth(b) <= io::kMaxBlockDepth, "depth above the bound accepted");
        // Both the default packing and the scientific one with 16 digits must give clean text that
        // unpacks into an equal block.
        for (int sci = 0; sci < 2; ++sci) {
            AString packed = sci ? b.Pack(std::ios_base::scientific, 16) : b.Pack();
            Check(Clean(packed), "packed text holds NUL, tab or newline");
            io::CBlock again;
            Check(again.Unpack(packed), "packed text does not unpack");
            Check(again == b, "packed round trip differs");
        }
        // The multi-line text form must round-trip as well.
        AString cfg = b.ToText();
        io::CBlock fromCfg;
        Check(fromCfg.FromText(cfg), "multi-line text does not read");
        Check(fromCfg == b, "multi-line round trip differs");
    } else {
        Check(b == before, "failed unpack changed the block");
    }

    // Same pattern for a sequence: a failed read must leave the pre-filled container untouched,
    // and a written sequence must read back equal.
    io::CBlock seq("Seq");
    seq.AddInt("keep", 1);
    const io::CBlock seqBefore = seq;
    if (io::CBlock::ReadTextSequence(AString(text, size), seq, &err)) {
        AString out = io::CBlock::WriteTextSequence(seq);
        io::CBlock again("Seq");
        Check(io::CBlock::ReadTextSequence(out, again, &err), "written sequence does not read");
        Check(again == seq, "sequence round trip differs");
        // The container starts with no child block, so every block measured here came from the
        // text, each checked against the bound.
        for (const io::CBlock_item& it : seq)
            if (it.IsBlock())
                Check(Depth(*it.Block()) <= io::kMaxBlockDepth, "depth above the bound accepted (text)");
    } else {
        Check(seq == seqBefore, "failed sequence read changed the container");
    }
    return 0;
}
