// Untrusted cipher text and codec input: decoding must fail cleanly, never
// read or write out of bounds, and anything that decodes must re-encode.
#include <cstddef>
#include <cstdint>
#include <cctype>
#include <cstdlib>
#include <vector>

#include "Encryption.h"
#include "cxcore/Block.h"

namespace {
const char* const kKey = "000102030405060708090a0b0c0d0e0f";
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    AString text(reinterpret_cast<const char*>(data), size);

    // Any text counts; a decode with that much room never writes past it.
    int n = base64_decode(text, 0, nullptr);
    if (n < 0)
        std::abort();
    std::vector<unsigned char> b64(size_t(n) + 1, 0xa5);
    if (base64_decode(text, unsigned(n), b64.data()) != 0 || b64[size_t(n)] != 0xa5)
        std::abort();
    int h = hex2bin(text, 0, nullptr);
    if (h > 0) {
        std::vector<unsigned char> out(static_cast<size_t>(h) + 1, 0xa5);
        if (hex2bin(text, unsigned(h), out.data()) != h || out[size_t(h)] != 0xa5)
            std::abort();
        bool allHex = true;
        for (unsigned char c : text)
            allHex = allHex && std::isxdigit(c);
        if (allHex && bin2hex(unsigned(h), out.data()) != AString(text).MakeLower())
            std::abort();
    }

    io::CBlock enc("fuzz");
    enc.AddBool(kIsEncrypt, true);
    enc.AddText(kCypherText, text);
    io::CBlock out("untouched");
    if (decode_block(kKey, enc, out)) {
        io::CBlock again, back;
        if (!encode_block(kKey, out, again) || !decode_block(kKey, again, back) || back != out)
            std::abort();
    } else if (out != io::CBlock("untouched")) {
        std::abort();
    }
    return 0;
}
