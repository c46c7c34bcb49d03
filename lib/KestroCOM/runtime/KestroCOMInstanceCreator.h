#pragma once
// Makes an object of class T and hands out its IKestroCOMUnknown side: the
// creator function stored in the factory maps.
#include <new>

#include "cxcore/Assert.h"
#include "cxcore/Log.h"
#include "IKestroCOMUnknown.h"

template <class T>
class KestroCOMInstanceCreator {
public:
    // 0, -1 (allocation failed) or -3 (the object offers no IKestroCOMUnknown).
    // FinalConstruct is not called here.
    static int CreateInstance(IKestroCOMUnknown** pUnk)
    {
        if (!pUnk)
            return KestroCOM::kErrBadArgument;
        if (*pUnk) {
            VadUvazo(1, "*Warning: KestroCOMInstanceCreator CreateInstance: Overwriting interface.\n");
            KES_ASSERT_IMPL("*pUnk == NULL");
        }
        T* ptr = new (std::nothrow) T();
        if (!ptr) {
            VadUvazo(1, "*Warning: KestroCOMInstanceCreator CreateInstance: Memory alloc failure.\n");
            KES_ASSERT_IMPL("ptr != NULL");
            return KestroCOM::kErrNoRuntime;
        }
        IInterfaceQueriable* q = ptr;
        if (!q->GetInterfaceForEdit(pUnk)) {
            delete ptr;
            *pUnk = nullptr;
            return KestroCOM::kErrBadArgument;
        }
        return 0;
    }
};
