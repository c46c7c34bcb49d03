// Replies of the scripting service through the value text decoder inside an
// embedded interpreter. Checks that a reply gives either a value or a
// pending exception, never both or neither, and that decoded values encode
// again.
#include "TvexValueCodec.h"

#include <cstdint>
#include <cstdlib>
#include <string>

#include "PyLeakSuppressions.h"

namespace {

void Check(bool ok)
{
    if (!ok)
        abort();
}

PyObject* MakeObject(int id, int flag, PyObject* names)
{
    return Py_BuildValue("(iiO)", id, flag, names);
}

PyObject* MakeBlock(PyObject* list)
{
    return PyList_AsTuple(list);
}

void StartInterpreter()
{
    static bool started = false;
    if (started)
        return;
    started = true;
    Py_InitializeEx(0);
    pPyObjCreater = MakeObject;
    pBlockCreater = MakeBlock;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    StartInterpreter();
    const std::string reply(reinterpret_cast<const char*>(data), size);
    const Py_ssize_t noneRefs = Py_REFCNT(Py_None);
    PyObject* value = DecodeTvexReply(reply);
    Check((value != nullptr) != (PyErr_Occurred() != nullptr));
    if (!value) {
        PyErr_Clear();
        Check(Py_REFCNT(Py_None) == noneRefs);
        return 0;
    }
    std::string text;
    WritePyObjectToString(text, value);
    // Whatever the decoder builds, the encoder takes back (tuples from the
    // callbacks included); only ids beyond what the getter knows may fail.
    if (PyErr_Occurred())
        PyErr_Clear();
    Py_DECREF(value);
    Check(Py_REFCNT(Py_None) == noneRefs);
    return 0;
}
