#include "PyrelayExports.h"

#include <sys/syscall.h>
#include <unistd.h>

#include <chrono>
#include <csignal>
#include <cstdio>
#include <exception>
#include <mutex>

#include "GRPCRemoteScriptObj.h"
#include "cxcore/Log.h"

namespace {

// How often a thread waiting for the connection lock looks for an interrupt.
constexpr std::chrono::milliseconds kLockSlice(50);

// Serialises every use of the connection object. Taken only with the
// interpreter lock released and never held while Python code runs (codec and
// callbacks run outside it). Never destroyed: a daemon thread may still wait
// on it while the interpreter exits.
std::timed_mutex& ConnectionLock()
{
    static std::timed_mutex* lock = new std::timed_mutex;
    return *lock;
}

// Set when this thread's wait was cancelled by SIGINT; the signal itself is
// raised again once the interpreter lock is back.
thread_local bool t_interrupted = false;

bool IsMainThread()
{
    return syscall(SYS_gettid) == getpid();
}

// Only a SIGINT with the interpreter's default handler cancels a wait. A
// program with a handler of its own (say, "stop after this step") keeps the
// call's result: the signal stays pending and its handler runs once the call
// returns. Under the interpreter lock; on any doubt, true.
bool DefaultSigintHandlerInstalled()
{
    // An exception the caller already has pending is kept as it was.
    PyObject *type, *value, *traceback;
    PyErr_Fetch(&type, &value, &traceback);
    PyObject* module = PyImport_ImportModule("signal");
    PyObject* current = module ? PyObject_CallMethod(module, "getsignal", "i", SIGINT) : nullptr;
    PyObject* standard = module ? PyObject_GetAttrString(module, "default_int_handler") : nullptr;
    const bool installed = !current || !standard || current == standard;
    Py_XDECREF(current);
    Py_XDECREF(standard);
    Py_XDECREF(module);
    PyErr_Clear();
    PyErr_Restore(type, value, traceback);
    return installed;
}

// Called while the interpreter lock is released. Only the main thread sees
// signals; other threads never touch the interpreter here, so a daemon
// thread blocked in a call does not hold up the interpreter's exit.
bool InterruptRequested()
{
    if (t_interrupted)
        return true;
    if (!IsMainThread())
        return false;
    // Asked only while a wait lasts (every slice of it), so a quick call
    // pays nothing for it.
    PyGILState_STATE gil = PyGILState_Ensure();
    // Takes the pending SIGINT without running its Python handler: we hold
    // the connection lock now. The handler runs once the lock is released.
    // Taken before the handler is looked at, which would run it otherwise.
    bool hit = PyOS_InterruptOccurred() != 0;
    if (hit && !DefaultSigintHandlerInstalled()) {
        // Left pending for the program's own handler.
        PyErr_SetInterruptEx(SIGINT);
        hit = false;
    }
    PyGILState_Release(gil);
    t_interrupted = hit;
    return hit;
}

class GilReleased {
public:
    GilReleased() : m_state(PyEval_SaveThread()) {}
    ~GilReleased() { PyEval_RestoreThread(m_state); }
    GilReleased(const GilReleased&) = delete;
    GilReleased& operator=(const GilReleased&) = delete;
private:
    PyThreadState* m_state;
};

ITvexGRPC* pRRPCServer = nullptr;

// Runs `work` on the connection object with the interpreter lock released
// and the connection lock held. False when an interrupt ended the wait.
template <class Work>
bool WithConnection(Work&& work)
{
    t_interrupted = false;
    {
        GilReleased released;
        std::unique_lock<std::timed_mutex> lk(ConnectionLock(), std::defer_lock);
        while (!lk.try_lock_for(kLockSlice))
            if (InterruptRequested())
                return false;
        work(lk);
    }
    return !t_interrupted;
}

// Raises the SIGINT that cancelled a wait through the interpreter's default
// handler: KeyboardInterrupt.
PyObject* RaiseInterrupt()
{
    t_interrupted = false;
    PyErr_SetInterrupt();
    if (PyErr_CheckSignals() == 0 && !PyErr_Occurred())
        PyErr_SetNone(PyExc_KeyboardInterrupt);
    return nullptr;
}

// Wide text (UTF-32 on this platform) to UTF-8; false for a code point that
// has no UTF-8 form. Null is the empty text.
bool WideToUtf8(const wchar_t* wide, AString& out)
{
    out.clear();
    for (const wchar_t* p = wide; p && *p; ++p) {
        uint32_t c = uint32_t(*p);
        if (c > 0x10FFFF || (c >= 0xD800 && c <= 0xDFFF))
            return false;
        if (c < 0x80) {
            out += char(c);
        } else if (c < 0x800) {
            out += char(0xC0 | (c >> 6));
            out += char(0x80 | (c & 0x3F));
        } else if (c < 0x10000) {
            out += char(0xE0 | (c >> 12));
            out += char(0x80 | ((c >> 6) & 0x3F));
            out += char(0x80 | (c & 0x3F));
        } else {
            out += char(0xF0 | (c >> 18));
            out += char(0x80 | ((c >> 12) & 0x3F));
            out += char(0x80 | ((c >> 6) & 0x3F));
            out += char(0x80 | (c & 0x3F));
        }
    }
    return true;
}

PyObject* RaiseCppFailure(const std::exception& e)
{
    PyErr_Format(PyExc_RuntimeError, "Internal failure: %s", e.what());
    return nullptr;
}

}  // namespace

ITvexGRPC* GetGRPCServer()
{
    if (!pRRPCServer)
        pRRPCServer = new GRPCRemoteScriptObj(InterruptRequested);
    return pRRPCServer;
}

void ReportTvexServerClosedErr()
{
    static const char kText[] = "Tvex server may be closed.";
    std::printf("%s\n", kText);
    std::fflush(stdout);
    PyErr_SetString(PyExc_ValueError, kText);
}

extern "C" {

void SetPyObjCalbacks(TvexObjCreatorFn objCreator, TvexBlockCreatorFn blockCreator, TvexObjIdGetterFn idGetter)
{
    pPyObjCreater = objCreator;
    pBlockCreater = blockCreator;
    pTvexObjIDGeter = idGetter;
}

PyObject* CreateTvexApplication(const wchar_t* machine, int port, int ng, int newInstance)
{
    try {
        AString machineText;
        if (!WideToUtf8(machine, machineText)) {
            PyErr_SetString(PyExc_ValueError, "The machine name has no UTF-8 form");
            return nullptr;
        }
        TvexReply reply;
        if (!WithConnection([&](auto&) {
                reply = GetGRPCServer()->LaunchTvexDesktop(machineText, port, ng != 0, newInstance != 0);
            }))
            return RaiseInterrupt();
        if (!reply.Ok()) {
            PyErr_SetString(PyExc_RuntimeError, "Failed to Launch Tvex Desktop application");
            return nullptr;
        }
        return DecodeTvexRootReply(reply.text);
    } catch (const std::exception& e) {
        return RaiseCppFailure(e);
    }
}

PyObject* InvokeTvexObjMethod(int objId, const wchar_t* funcName, PyObject* args)
{
    PyErr_Clear();
    try {
        std::string argsText;
        WritePyListToString(argsText, args);
        if (PyErr_Occurred())
            return nullptr;
        AString funcText;
        if (!WideToUtf8(funcName, funcText)) {
            PyErr_SetString(PyExc_ValueError, "The method name has no UTF-8 form");
            return nullptr;
        }
        TvexReply reply;
        if (!WithConnection([&](auto&) { reply = GetGRPCServer()->InvokeMethod(objId, funcText, argsText); }))
            return RaiseInterrupt();
        switch (reply.outcome) {
        case TvexOutcome::kReply:
            return DecodeTvexReply(reply.text);
        case TvexOutcome::kCancelled:
            return RaiseInterrupt();
        case TvexOutcome::kCallFailed:
            PyErr_Format(PyExc_RuntimeError, "Remote call %s failed: gRPC status %d: %s", funcText.c_str(),
                         reply.statusCode, reply.statusMessage.c_str());
            return nullptr;
        default:
            ReportTvexServerClosedErr();
            return nullptr;
        }
    } catch (const std::exception& e) {
        return RaiseCppFailure(e);
    }
}

void ReleaseTvexObject(int objId)
{
    try {
        if (!WithConnection([&](auto&) { GetGRPCServer()->ReleaseObject(objId); }))
            RaiseInterrupt();
    } catch (const std::exception& e) {
        RaiseCppFailure(e);
    }
}

void ReleaseAll()
{
    try {
        if (!WithConnection([&](auto&) {
                ITvexGRPC* server = GetGRPCServer();
                server->CleanupObjs();
                pRRPCServer = nullptr;
                delete server;
            }))
            RaiseInterrupt();
    } catch (const std::exception& e) {
        RaiseCppFailure(e);
    }
}

}  // extern "C"
