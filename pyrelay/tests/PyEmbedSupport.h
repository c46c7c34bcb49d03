#pragma once
// An embedded interpreter for the codec's tests, started once per program,
// and small helpers to run Python text in one shared namespace.
#include "TvexValueCodec.h"

#include <gtest/gtest.h>

#include <string>

class PyEmbed : public ::testing::Environment {
public:
    void SetUp() override
    {
        Py_InitializeEx(0);
        s_globals = PyDict_New();
        PyDict_SetItemString(s_globals, "__builtins__", PyEval_GetBuiltins());
    }
    void TearDown() override
    {
        Py_CLEAR(s_globals);
        Py_FinalizeEx();
    }
    static PyObject* Globals() { return s_globals; }

private:
    static inline PyObject* s_globals = nullptr;
};

// New reference to the value of `expr`; fails the test on an exception.
inline PyObject* PyEval(const std::string& expr)
{
    PyObject* r = PyRun_String(expr.c_str(), Py_eval_input, PyEmbed::Globals(), PyEmbed::Globals());
    if (!r) {
        PyErr_Print();
        ADD_FAILURE() << "python failed: " << expr;
    }
    return r;
}

inline void PyExec(const std::string& code)
{
    PyObject* r = PyRun_String(code.c_str(), Py_file_input, PyEmbed::Globals(), PyEmbed::Globals());
    if (!r) {
        PyErr_Print();
        ADD_FAILURE() << "python failed: " << code;
    }
    Py_XDECREF(r);
}

// Name of the pending exception's type and its message; clears it. Empty
// when none is pending.
inline std::string TakePyError(std::string* message = nullptr)
{
    if (!PyErr_Occurred())
        return std::string();
    PyObject *type, *value, *tb;
    PyErr_Fetch(&type, &value, &tb);
    PyErr_NormalizeException(&type, &value, &tb);
    std::string name = reinterpret_cast<PyTypeObject*>(type)->tp_name;
    if (message) {
        PyObject* s = value ? PyObject_Str(value) : nullptr;
        *message = s ? PyUnicode_AsUTF8(s) : "";
        Py_XDECREF(s);
    }
    Py_XDECREF(type);
    Py_XDECREF(value);
    Py_XDECREF(tb);
    return name;
}

inline std::string PyRepr(PyObject* obj)
{
    PyObject* r = PyObject_Repr(obj);
    std::string s = r ? PyUnicode_AsUTF8(r) : "<repr failed>";
    Py_XDECREF(r);
    return s;
}
