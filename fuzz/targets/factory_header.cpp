// Project file texts as the kernel check reads them: finding the
// "FactoryHeader" block, reading its version and comparing it. Checks the
// invariants, not only that they survive.
#include <cstdint>
#include <cstdlib>

#include "cxcore/GeomKernelPrepUtils.h"
#include "cxcore/Token.h"

static void Check(bool ok)
{
    if (!ok)
        abort();
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    using namespace GeomKernelPrepUtils;
    io::CToken_istring in(AString(reinterpret_cast<const char*>(data), size));
    io::CBlock header;
    if (!ReadFactoryHeaderBlock(in, header))
        return 0;
    Check(header.Name() == kHeaderBlockName);
    AString version("unset"), kernel("unset");
    const int r = ReadGeometryFactoryHeader(header, version, kernel);
    if (r != kHeaderRead) {
        Check(r == kHeaderNoVersion || r == kHeaderBadVersion);
        Check(version == "unset" && kernel == "unset");
        return 0;
    }
    int self = 1, toCurrent = 0, fromCurrent = 0;
    Check(CompareVersions(version, version, self) && self == 0);
    Check(CompareVersions(version, kCurrentKernelVersion, toCurrent));
    Check(CompareVersions(kCurrentKernelVersion, version, fromCurrent));
    Check(toCurrent == -fromCurrent);
    // A version at least the current one never needs preparation.
    if (toCurrent >= 0)
        Check(!IsProjectPreprationNeededBeforeOpen("/nonexistent/p.tvex", version, "/nonexistent"));
    else
        Check(IsProjectPreprationNeededBeforeOpen("/nonexistent/p.tvex", version, "/nonexistent"));
    return 0;
}
