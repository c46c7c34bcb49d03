/*
 * Answers the desktop's project-dump command by writing the request's inner block, repacked, to
 * the file that block names. AnswerCommand passes only object 1's dump method on and returns its
 * result code.
 */
#include "DesktopCommands.h"

#include <fstream>
#include <ios>

namespace drdesk {
namespace {

constexpr unsigned kDumpDesktopProjectDataForTest = 13;

int WriteDump(const AString& inText)
{
    io::CBlock request, dump;
    // The request's "0" text is itself a packed block; failing to unpack either gives result 1.
    if (!request.Unpack(inText) || !dump.Unpack(request.GetText("0")))
        return 1;
    const AString path = dump.GetText("DumpFileFullPath");
    if (path.empty())
        return 1;
    std::ofstream out(path, std::ios::trunc);
    out << dump.Pack(std::ios::scientific, 16) << "\n";
    // Result 0 only when the stream is still good after flushing.
    return out.flush() ? 0 : 1;
}

}  // namespace

bool AnswerCommand(int object, unsigned method, const AString& inText, io::CBlock&, int& result)
{
    if (object != 1 || method != kDumpDesktopProjectDataForTest)
        return false;
    result = WriteDump(inText);
    return true;
}

}  // namespace drdesk
