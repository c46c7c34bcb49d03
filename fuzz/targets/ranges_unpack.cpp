// Reads arbitrary text as a "Variations" range list: the count stays within
// 0..INT_MAX (0 without ranges), packing the ranges and reading them again
// gives the same ranges, and packing those gives the same text. The count of
// the packed text may differ from the text's: a range such as [-7, -6)
// counts 0 as a pair and 1 once packed as the single index -7.
#include <climits>
#include <cstdint>
#include <cstdio>
#include <cstdlib>

#include "LargeScaleXSVRecords.h"

namespace {

void Check(bool ok, const char* what)
{
    if (!ok) {
        std::fprintf(stderr, "ranges_unpack: %s\n", what);
        std::abort();
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    typedef AnalyzeParametricSetupForLargeScaleXSVParams Params;
    const AString text(reinterpret_cast<const char*>(data), size);
    Params::RangeVector ranges;
    const int count = Params::UnpackRangesFromText(ranges, text);
    Check(count >= 0, "negative count");
    if (ranges.empty())
        Check(count == 0, "rows counted without ranges");
    const AString packed = Params::PackRangesToText(ranges);
    Params::RangeVector again;
    const int countAgain = Params::UnpackRangesFromText(again, packed);
    Check(again == ranges, "packed ranges read back differently");
    Check(countAgain >= 0, "negative count of the packed ranges");
    Check(Params::PackRangesToText(again) == packed, "packed ranges pack differently");
    return 0;
}
