// The launchers' edits of a framework argument on arbitrary text: never
// crash, and on a block the edits hold their promises and are idempotent.
#include <cstdint>
#include <cstdlib>
#include <string>

#include "cxcore/Block.h"
#include "KestroCOMLocalEngineStart.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    AString text(reinterpret_cast<const char*>(data), size);
    io::CBlock original;
    bool isBlock = original.Unpack(text);

    AString loop = text;
    KestroCOM::AddLoobackAddressToFrameworkArg(loop);
    AString env = text;
    KestroCOMLocalEngineStart::RemoveEnvVarBlock(env);
    if (!isBlock) {
        if (loop != text || env != text)
            abort();
        return 0;
    }

    io::CBlock edited;
    if (!edited.Unpack(loop))
        abort();
    const io::CBlock* comm = edited.FindBlock("CommDetails");
    if (!comm || comm->GetText("IPAddress") != "127.0.0.1")
        abort();
    for (auto const& a : comm->GetTextVec("IPAddressVector"))
        if (a == "127.0.0.1")
            abort();
    AString again = loop;
    KestroCOM::AddLoobackAddressToFrameworkArg(again);
    if (again != loop)
        abort();

    io::CBlock noEnv;
    if (!noEnv.Unpack(env) || noEnv.FindBlock("EnvBlock"))
        abort();
    return 0;
}
