#pragma once
// A local implementation object offered to peers: made here and registered
// with the runtime as a stub of its factory.
#include <new>

#include "cxcore/Assert.h"
#include "cxcore/Log.h"
#include "IKestroCOMUnknown.h"
#include "KestroCOM.h"

template <class T>
class KestroCOMObject : public T {
public:
    // 0, -1 (allocation), -3 (no IKestroCOMUnknown) or CreateObject's code.
    // On failure *pptr is null: the runtime did not accept the object and it
    // is already destroyed.
    static int CreateInstance(KestroCOMObject<T>** pptr)
    {
        if (!pptr)
            return KestroCOM::kErrBadArgument;
        *pptr = new (std::nothrow) KestroCOMObject<T>();
        if (!*pptr) {
            VadUvazo(1, "*Warning: KestroCOMObject CreateInstance: Memory alloc failure.\n");
            KES_ASSERT_IMPL("(*pptr)!=NULL");
            return KestroCOM::kErrNoRuntime;
        }
        IKestroCOMUnknown* pUnk = nullptr;
        IInterfaceQueriable* q = *pptr;
        if (!q->GetInterfaceForEdit(&pUnk)) {
            VadUvazo(1, "*Warning: KestroCOMObject CreateInstance: Dynamic cast failure.\n");
            KES_ASSERT_IMPL("pUnk!=NULL");
            delete *pptr;
            *pptr = nullptr;
            return KestroCOM::kErrBadArgument;
        }
        const int r = KestroCOM::CreateObject(&pUnk, T::m_InterfaceID, T::m_FactoryInterfaceID, 100);
        if (r != 0) {
            // Failed creation paths of the runtime release (and destroy) the
            // object themselves; only an object it never took is ours to free.
            if (pUnk)
                delete *pptr;
            *pptr = nullptr;
        }
        return r;
    }
};
