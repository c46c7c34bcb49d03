#pragma once
// Python values to and from the scripting service's value text. Runs with
// the interpreter lock held; every failure ends as a pending Python
// exception, never as a C++ one.
#define PY_SSIZE_T_CLEAN
#include <Python.h>

#include <cstddef>
#include <string>

#define PYRELAY_API __attribute__((visibility("default")))

// Python-side callbacks (set by SetPyObjCalbacks). Each returns a new
// reference, or null with an exception set.
typedef PyObject* (*TvexObjCreatorFn)(int objId, int flag, PyObject* names);
typedef PyObject* (*TvexBlockCreatorFn)(PyObject* list);
typedef PyObject* (*TvexObjIdGetterFn)(PyObject* obj);

extern "C" {
PYRELAY_API extern TvexObjCreatorFn pPyObjCreater;
PYRELAY_API extern TvexBlockCreatorFn pBlockCreater;
PYRELAY_API extern TvexObjIdGetterFn pTvexObjIDGeter;
}

// Deeper values are refused both ways. Fixed, so that neither the C stack
// nor the result depends on the interpreter's recursion limit.
constexpr int kTvexMaxNesting = 200;

// A position in a reply; every read stays before `end`. `begin` is only used
// to name byte offsets in error messages.
struct TvexTextCursor {
    TvexTextCursor(const char* text, size_t size) : begin(text), pos(text), end(text + size) {}
    const char* begin;
    const char* pos;
    const char* end;
    int depth = 0;
};

// Encoder: appends to `text`; on failure an exception is pending and the
// text is to be discarded.
PYRELAY_API void WritePyObjectToString(std::string& text, PyObject* obj);
PYRELAY_API void WritePyListToString(std::string& text, PyObject* obj);

// Decoder: a new reference, or null with an exception pending. Whatever was
// built before a failure is released and no callback runs after it.
PYRELAY_API PyObject* ReadPyObjectFromString(TvexTextCursor& cursor);
PYRELAY_API PyObject* ReadPyListFromString(TvexTextCursor& cursor);
PYRELAY_API PyObject* CreateTvexPythonObject(TvexTextCursor& cursor);

// A whole reply: the empty text is None.
PYRELAY_API PyObject* DecodeTvexReply(const std::string& reply);
// The root object's reply: an object record with or without a leading "9:".
PYRELAY_API PyObject* DecodeTvexRootReply(const std::string& reply);
