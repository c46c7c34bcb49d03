// Text inputs of the core library's OS helpers: IPv4 parsing, path
// splitting, command-line splitting and quote stripping. Checks their
// invariants, not only that they survive.
#include <cstdint>
#include <cstdlib>
#include <string>

#include "cxcore/Files.h"
#include "cxcore/OS.h"

static void Check(bool ok)
{
    if (!ok)
        abort();
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    std::string text(reinterpret_cast<const char*>(data), size);

    uint32_t addr = 0;
    if (KstrParseIPV4AddressToNetworkOrder(text, addr)) {
        // Only canonical dotted quads are accepted, so they print back as given.
        Check(KstrIPV4AddressBinaryToString(addr) == text);
        Check(KstrIsIpv4LoopbackAddress(text) == ((addr & 0xff) == 127));
    } else {
        Check(!KstrIsIpv4LoopbackAddress(text));
    }

    if (text.find('\0') == std::string::npos && size < 4096) {
        LongFileName f(text.empty() ? std::string("/") : text);
        const AString& path = f.FilePath();
        Check(!path.empty() && path[0] == '/');
        Check(path.find('\\') == std::string::npos && path.find("//") == std::string::npos);
        AString dir = f.DirPath();
        Check(!dir.empty() && dir.back() == '/');
        Check(dir + f.Name() == path);
        Check(f.Name().find('/') == std::string::npos);
        AString ext = f.Ext();
        Check(f.NameWOExt() + (ext.empty() ? AString() : "." + ext) == f.Name() ||
              (ext.empty() && f.NameWOExt() + "." == f.Name()));
    }

    std::vector<AString> tokens = KstrSplitCommandLine(text);
    for (auto const& t : tokens) {
        Check(!t.empty());
        AString s = KstrStripEnclosingQuotes(t);
        Check(s.size() == t.size() || s.size() + 2 == t.size());
        Check(t.find(s) != std::string::npos);
    }
    return 0;
}
