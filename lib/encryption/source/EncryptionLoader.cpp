// Opens the primitives library on first use (see EncryptionPrimitives.h).
#include <dlfcn.h>

#include <string>

#include "EncryptionPrimitives.h"
#include "cxcore/Log.h"

namespace {

// Beside this library first (where the build and an installation put it),
// then by the loader's own search.
const KcCryptoPrimitives* Load()
{
    std::string path = kenc::kPrimitivesLibrary;
    Dl_info info{};
    if (dladdr(reinterpret_cast<void*>(&Load), &info) && info.dli_fname) {
        const std::string self = info.dli_fname;
        const size_t slash = self.rfind('/');
        if (slash != std::string::npos)
            path = self.substr(0, slash + 1) + kenc::kPrimitivesLibrary;
    }
    void* library = dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
    if (!library)
        library = dlopen(kenc::kPrimitivesLibrary, RTLD_NOW | RTLD_LOCAL);
    if (!library) {
        const char* why = dlerror();
        VadUvazo(1, "*Error: encryption, cannot load %s: %s\n", kenc::kPrimitivesLibrary, why ? why : "");
        return nullptr;
    }
    auto get = reinterpret_cast<KcGetCryptoPrimitivesFn>(dlsym(library, KC_CRYPTO_PRIMITIVES_SYMBOL));
    const KcCryptoPrimitives* table = get ? get() : nullptr;
    if (!table || table->version != KC_CRYPTO_PRIMITIVES_VERSION) {
        VadUvazo(1, "*Error: encryption, %s does not match this library\n", kenc::kPrimitivesLibrary);
        return nullptr;  // stays loaded: it may be in use elsewhere
    }
    return table;
}

}  // namespace

namespace kenc {

const KcCryptoPrimitives* Primitives()
{
    // Opened once; a library that fails to open is not tried again.
    static const KcCryptoPrimitives* const table = Load();
    return table;
}

}  // namespace kenc
