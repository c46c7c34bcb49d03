/*
 * Writes the marshalled references of the bridge application's two host-side proxies into files,
 * each packed as a "Reference" block of its communication parameters.
 */
#include "HostSideRefs.h"

#include <dlfcn.h>

#include <fstream>

#include "CDeskrelayApplication.h"
#include "KestroCOMObject.h"
#include "QBProxyForDesktop3.h"
#include "QBProxyGUIOperationsForDesktop.h"

namespace {
bool WriteReference(const KestroCOMStubBase* object, const std::string& file)
{
    if (!object)
        return false;
    io::CBlock reference("Reference");
    object->GetCommParamsToMarshall(reference);
    std::ofstream out(file);
    out << reference.Pack(std::ios::scientific, 16);
    return static_cast<bool>(out);
}
}  // namespace

int WriteHostSideReferences(void* library, const std::string& file1, const std::string& file2)
{
    // Looked up by its mangled C++ name; a missing symbol or a null application yields 0.
    auto get = reinterpret_cast<CDeskrelayApplication* (*)()>(dlsym(library, "_Z23GetDeskrelayApplicationv"));
    CDeskrelayApplication* app = get ? get() : nullptr;
    if (!app)
        return 0;
    // The && stops early: when the first write fails, the second file is not written.
    return WriteReference(app->GetQBProxyForDesktop(), file1) && WriteReference(app->GetQBProxyGUIOperationsForDesktop(), file2)
               ? 1
               : 0;
}
