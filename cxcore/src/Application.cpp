/*
 * Holds the process-wide application pointer that core::GetApplication and
 * core::GetGlobalMessageManager read after InitCxcoreDLL or core::SetApplication stores it. It
 * also compares types by name and finds a base sub-object by name, walking Itanium C++ ABI
 * type_info records. This lets type_info objects duplicated across modules still match.
 */
#include "cxcore/Application.h"

#include <cxxabi.h>

#include <atomic>
#include <cstddef>
#include <cstring>

#include "cxcore/Assert.h"

KestroTypeInfo::KestroTypeInfo(const std::type_info& info) : m_pInfo(&info)
{
    KES_ASSERT(m_pInfo);
}

namespace {
// Local types carry a leading '*' that does not take part in the name.
const char* PlainName(const std::type_info& t)
{
    const char* n = t.name();
    return n[0] == '*' ? n + 1 : n;
}

// Depth-first walk over obj's type and its public bases. It returns obj adjusted to the first
// sub-object whose plain name equals name, or nullptr. A null object or type, or nesting deeper
// than 64 levels, ends the walk with nullptr.
void* Search(void* obj, const std::type_info* ti, const char* name, int depth)
{
    if (!obj || !ti || depth > 64)
        return nullptr;
    // Matches by name rather than by type_info identity, so two distinct type_info objects for one
    // type still match.
    if (strcmp(PlainName(*ti), name) == 0)
        return obj;
    using namespace __cxxabiv1;
    if (auto si = dynamic_cast<const __si_class_type_info*>(ti))
        return Search(obj, si->__base_type, name, depth + 1);
    if (auto vmi = dynamic_cast<const __vmi_class_type_info*>(ti)) {
        for (unsigned i = 0; i < vmi->__base_count; ++i) {
            const __base_class_type_info& b = vmi->__base_info[i];
            // Non-public bases are skipped, so they are never returned.
            if (!(b.__offset_flags & __base_class_type_info::__public_mask))
                continue;
            // The high bits of __offset_flags hold the base's byte offset within obj; for a
            // virtual base they hold a position in the vtable instead.
            ptrdiff_t off = b.__offset_flags >> __base_class_type_info::__offset_shift;
            if (b.__offset_flags & __base_class_type_info::__virtual_mask) {
                // The offset of a virtual base is stored in the vtable.
                const char* vtable = *static_cast<const char* const*>(obj);
                off = *reinterpret_cast<const ptrdiff_t*>(vtable + off);
            }
            if (void* r = Search(static_cast<char*>(obj) + off, b.__base_type, name, depth + 1))
                return r;
        }
    }
    return nullptr;
}

std::atomic<IKestroApplication*> g_application{nullptr};
}  // namespace

const char* KestroTypeInfo::Name() const
{
    return PlainName(*m_pInfo);
}

bool KestroTypeInfo::operator==(const KestroTypeInfo& other) const
{
    // Falls back to comparing plain names when the type_info objects are distinct.
    return *m_pInfo == *other.m_pInfo || strcmp(Name(), other.Name()) == 0;
}

// mostDerived must point at the complete object whose dynamic type is dynamicType, since every
// base offset is measured from it.
void* core::FindBaseByTypeName(void* mostDerived, const std::type_info& dynamicType, const std::type_info& target)
{
    return Search(mostDerived, &dynamicType, PlainName(target), 0);
}

IKestroApplication* core::GetApplication()
{
    return g_application.load();
}

void core::SetApplication(IKestroApplication* application)
{
    // Stores the pointer only; the application object is neither owned nor copied.
    g_application.store(application);
}

IMessageManager* core::GetGlobalMessageManager()
{
    IKestroApplication* app = GetApplication();
    return app ? app->GetIMessageManager() : nullptr;
}

bool InitCxcoreDLL(IKestroApplication* application)
{
    // A null application fails and leaves the stored application unchanged.
    if (!KES_ASSERT(application != nullptr))
        return false;
    core::SetApplication(application);
    return true;
}
