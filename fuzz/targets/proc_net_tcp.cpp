// The launcher's listening check on arbitrary "/proc/net/tcp" text: never
// crash, and a port is only found listening when its hexadecimal form is in
// the text.
#include <sys/mman.h>
#include <unistd.h>

#include <cctype>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "KestroProcessLauncher.h"

namespace {
bool ContainsNoCase(std::string const& text, std::string const& needle)
{
    std::string upper(text);
    for (char& c : upper)
        c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    return upper.find(needle) != std::string::npos;
}
}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    static const int fd = memfd_create("proc_net_tcp", 0);
    if (fd < 0)
        return 0;
    if (ftruncate(fd, 0) != 0 || pwrite(fd, data, size, 0) != static_cast<ssize_t>(size))
        return 0;
    const AString path = "/proc/self/fd/" + std::to_string(fd);
    const std::string text(reinterpret_cast<const char*>(data), size);
    for (int port : {1, 80, 32958, 65535, 0x7FFFFFFF}) {
        bool opened = false;
        const bool listening = KestroProcessLauncher::IsPortListening(path, port, opened);
        if (!opened)
            abort();
        char hex[16];
        std::snprintf(hex, sizeof hex, "%X", port);
        if (listening && !ContainsNoCase(text, hex))
            abort();
    }
    return 0;
}
