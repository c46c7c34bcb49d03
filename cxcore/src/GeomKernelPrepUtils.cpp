/*
 * Finds and checks the geometry factory header in a stream, and decides whether a project must be
 * prepared before it is opened. Versions are dot-separated decimal numbers parsed by ParseVersion
 * and compared part by part, with missing parts counted as zero. Preparation is needed when the
 * project's kernel version is older than kCurrentKernelVersion, unless a record file in the work
 * directory, named after the project plus kPreparedSuffix, starts with the current version.
 */
#include "cxcore/GeomKernelPrepUtils.h"

#include <vector>

#include "cxcore/Files.h"
#include "cxcore/Token.h"

namespace GeomKernelPrepUtils {
namespace {

// Nine digits keep each part at most 999,999,999, which fits a 32-bit long.
constexpr size_t kMaxDigits = 9;

bool ParseVersion(const AString& text, std::vector<long>& parts)
{
    parts.clear();
    size_t at = 0;
    for (;;) {
        const size_t dot = text.find('.', at);
        const size_t end = dot == AString::npos ? text.size() : dot;
        const size_t n = end - at;
        // Rejects empty parts, so "1..2" and "1.2." fail; it also rejects parts that are too long
        // and any part beyond kMaxVersionParts.
        if (n == 0 || n > kMaxDigits || parts.size() == kMaxVersionParts)
            return false;
        long value = 0;
        for (size_t i = at; i < end; ++i) {
            if (text[i] < '0' || text[i] > '9')
                return false;
            value = value * 10 + (text[i] - '0');
        }
        parts.push_back(value);
        if (dot == AString::npos)
            return true;
        at = dot + 1;
    }
}

}  // namespace

bool ReadFactoryHeaderBlock(io::CAbstract_istream& in, io::CBlock& header)
{
    while (in.SkipToKeyword(kHeaderBlockName)) {
        const size_t at = in.Tell();
        io::CBlock block;
        if (in.ReadBlock(block) && block.Name() == kHeaderBlockName) {
            header = block;
            return true;
        }
        // Not the start of the block: go on after this word.
        in.clear();
        in.Seek(at);
        AString word;
        in.ReadToken(word);
    }
    return false;
}

int ReadGeometryFactoryHeader(const io::CBlock& header, AString& kernelVersion, AString& kernelName)
{
    if (header.Name() != kHeaderBlockName)
        return kHeaderWrongBlock;
    AString version;
    if (header.Get("KernelVersion", version) != io::kNoError)
        return kHeaderNoVersion;
    std::vector<long> parts;
    if (!ParseVersion(version, parts))
        return kHeaderBadVersion;
    kernelVersion = version;
    kernelName = header.GetText("GeometryKernel");
    return kHeaderRead;
}

bool CompareVersions(const AString& a, const AString& b, int& order)
{
    std::vector<long> pa, pb;
    if (!ParseVersion(a, pa) || !ParseVersion(b, pb))
        return false;
    order = 0;
    // "1.2" and "1.2.0" compare equal; "1.10" against "1.9" gives 1 because the parts are compared
    // as numbers.
    for (size_t i = 0; i < pa.size() || i < pb.size(); ++i) {
        const long x = i < pa.size() ? pa[i] : 0, y = i < pb.size() ? pb[i] : 0;
        if (x != y) {
            order = x < y ? -1 : 1;
            break;
        }
    }
    return true;
}

bool IsProjectPreprationNeededBeforeOpen(const AString& projectFile, const AString& kernelVersion,
                                         const AString& workDirectory)
{
    int order = 0;
    // An unparsable version, or one that is not older than the current one, needs no preparation.
    if (!CompareVersions(kernelVersion, kCurrentKernelVersion, order) || order >= 0)
        return false;
    if (workDirectory.empty())
        return true;
    const LongFileName record(LongFileName(projectFile).Name() + kPreparedSuffix, workDirectory);
    if (!record.Exists() || record.IsDirectory())
        return true;
    io::CToken_istream in(record.FilePath());
    AString first;
    // An unreadable record, or one whose first token is not the current version, means preparation
    // is still needed.
    return !(in.ReadToken(first) && first == kCurrentKernelVersion);
}

}  // namespace GeomKernelPrepUtils
