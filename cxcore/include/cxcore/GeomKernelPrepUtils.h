#pragma once
// Whether a project file written by an older geometry kernel must be
// prepared before it is opened.
//
// A project file names the kernel that wrote its geometry in a block
// "FactoryHeader" of its block text:
//
//     FactoryHeader {
//         KernelVersion="24.2"      required: dotted decimal numbers
//         GeometryKernel="..."      optional: the kernel's name
//     }
//
// The rule: a project needs preparation when its KernelVersion is older
// than kCurrentKernelVersion and its work directory holds no record of an
// earlier preparation for the current kernel, that is no file
// "<project file name>.geomprep" whose first token is kCurrentKernelVersion.
// Versions compare number by number from the left, missing numbers counting
// as 0 ("24.2" < "24.10" == "24.10.0").
//
// Nothing here changes the process's working directory: the work directory
// is passed in, so other threads' relative paths stay as they were.
#include "cxcore/AString.h"
#include "cxcore/Block.h"

namespace io {
class CAbstract_istream;
}

namespace GeomKernelPrepUtils {

// The version of the geometry kernel that this suite runs.
constexpr const char* kCurrentKernelVersion = "25.1";
constexpr const char* kHeaderBlockName = "FactoryHeader";
constexpr const char* kPreparedSuffix = ".geomprep";
// A version has at most this many numbers, each of at most 9 digits.
constexpr size_t kMaxVersionParts = 8;

// Results of ReadGeometryFactoryHeader.
enum HeaderResult : int {
    kHeaderRead = 0,
    kHeaderWrongBlock = 1,      // the block is not "FactoryHeader"
    kHeaderNoVersion = 2,       // no KernelVersion text
    kHeaderBadVersion = 3,      // KernelVersion is no dotted number
};

// Moves `in` past the next block named "FactoryHeader" and reads it into
// `header`. A "FactoryHeader" word that does not start such a block (inside
// a text, say) is passed over. False when the stream holds none.
bool ReadFactoryHeaderBlock(io::CAbstract_istream& in, io::CBlock& header);

// The kernel version and name of a "FactoryHeader" block; kHeaderRead (0)
// when both could be taken, else the reason. The outputs are set only on
// success.
int ReadGeometryFactoryHeader(const io::CBlock& header, AString& kernelVersion, AString& kernelName);

// <0, 0, >0 as `a` is older than, equal to or newer than `b`; false when
// either is no version.
bool CompareVersions(const AString& a, const AString& b, int& order);

// The rule above for `projectFile` (its name only is used) with the kernel
// version of its header, looked up in `workDirectory`.
bool IsProjectPreprationNeededBeforeOpen(const AString& projectFile, const AString& kernelVersion,
                                         const AString& workDirectory);

}  // namespace GeomKernelPrepUtils
