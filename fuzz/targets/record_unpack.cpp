// Unpacks arbitrary text as each record class of the bridge (the first byte
// picks the class): a text that unpacks must write back to a text that
// unpacks to the same packed text; a failed unpack must leave a sound record.
#include <cstdint>
#include <cstdio>
#include <cstdlib>

#include "../../deskrelay/tests/RecordCatalog.h"

namespace {

void Check(bool ok, const char* className, const char* what)
{
    if (!ok) {
        std::fprintf(stderr, "record_unpack: %s: %s\n", className, what);
        std::abort();
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    if (size == 0)
        return 0;
    const std::vector<drtest::RecordKind>& kinds = drtest::RecordKinds();
    const drtest::RecordKind& kind = kinds[data[0] % kinds.size()];
    const AString text(reinterpret_cast<const char*>(data) + 1, size - 1);

    io::CBlock probe;
    const AString name = probe.Unpack(text) ? probe.Name() : AString();
    drtest::RecordPtr record = kind.make(name);
    if (!record->Unpack(text)) {
        // Whatever was read before the failure still packs.
        record->Pack(std::ios_base::scientific, 16);
        return 0;
    }
    const AString packed = record->Pack(std::ios_base::scientific, 16);
    drtest::RecordPtr again = kind.make(name);
    Check(again->Unpack(packed), kind.className, "written text does not unpack");
    Check(again->Pack(std::ios_base::scientific, 16) == packed, kind.className, "written text differs after a round");
    return 0;
}
