#pragma once
// The C API that Python code calls (through ctypes.PyDLL: the caller holds
// the interpreter lock and raises a pending exception after each call).
// Every Python object returned is a new reference; on failure the result is
// null with the exception pending.
#include "TvexValueCodec.h"

#include <wchar.h>

class ITvexGRPC;

extern "C" {
PYRELAY_API PyObject* CreateTvexApplication(const wchar_t* machine, int port, int ng, int newInstance);
PYRELAY_API PyObject* InvokeTvexObjMethod(int objId, const wchar_t* funcName, PyObject* args);
PYRELAY_API void ReleaseTvexObject(int objId);
PYRELAY_API void ReleaseAll();
PYRELAY_API void SetPyObjCalbacks(TvexObjCreatorFn objCreator, TvexBlockCreatorFn blockCreator,
                                  TvexObjIdGetterFn idGetter);
}

// The connection object; created when absent. Call with the connection lock held.
ITvexGRPC* GetGRPCServer();
// Prints "Tvex server may be closed." and raises ValueError with it.
void ReportTvexServerClosedErr();
