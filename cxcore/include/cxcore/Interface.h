#pragma once
// Interface queries that work across shared libraries.
#include <typeinfo>

// Wraps the type an interface query asks for.
class KestroTypeInfo {
public:
    explicit KestroTypeInfo(const std::type_info& info);
    const std::type_info& Get() const { return *m_pInfo; }
    const char* Name() const;
    bool operator==(const KestroTypeInfo& other) const;
    bool operator!=(const KestroTypeInfo& other) const { return !(*this == other); }
private:
    const std::type_info* m_pInfo;
};

namespace core {
// The public base of type `target` inside the object whose most derived part
// starts at `mostDerived` and has type `dynamicType`, found by type name;
// null when there is none. For classes whose type information exists once per
// library, where the language's cast may not match them.
void* FindBaseByTypeName(void* mostDerived, const std::type_info& dynamicType, const std::type_info& target);
}

class IInterfaceQueriable {
public:
    virtual ~IInterfaceQueriable() = default;
    // Objects that hand out interfaces they do not derive from override this;
    // `type` is the KestroTypeInfo of the interface's pointer type.
    virtual void* GetInterface(const KestroTypeInfo& type) { return nullptr; }

    // True and *out set when the object offers T: a dynamic cast, then a
    // search of the object's bases by type name, then GetInterface.
    template <class T>
    bool GetInterfaceForEdit(T** out)
    {
        if (!out)
            return false;
        T* p = dynamic_cast<T*>(this);
        if (!p)
            p = static_cast<T*>(core::FindBaseByTypeName(dynamic_cast<void*>(this), typeid(*this), typeid(T)));
        if (!p)
            p = static_cast<T*>(GetInterface(KestroTypeInfo(typeid(T*))));
        if (!p)
            return false;
        *out = p;
        return true;
    }
};

// Null-safe form: a null object yields false.
template <class T>
bool GetInterfaceForEdit(IInterfaceQueriable* object, T** out)
{
    return object && object->GetInterfaceForEdit(out);
}
