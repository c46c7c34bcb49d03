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

// Set per call, before the interpreter lock is released: only a SIGINT with
// the interpreter's default handler cancels the main thread's wait. A
// program with a handler of its own (say, "stop after this step") keeps the
// call's result: the wait never takes the signal, so the program sees it
// once, and its handler runs once the call returns.
thread_local bool t_cancelOnInterrupt = false;

// What the handler check needs, looked up once per life of the main
// interpreter: every call asks. Only used under the interpreter lock.
struct SigintLookup {
    PyObject* getsignal = nullptr;  // `_signal.getsignal`: the wrapper in `signal` is Python code
    PyObject* standard = nullptr;   // `default_int_handler`
    PyObject* number = nullptr;     // SIGINT as a Python int
};
SigintLookup g_sigint;

// Registered with the interpreter, which calls it once it has finalized: a
// new one may start in the same process. The references are dropped, not
// released: their interpreter is gone.
void ForgetSigintLookup()
{
    g_sigint = SigintLookup();
}

// New references, or none when a part is missing.
SigintLookup LookUpSigint()
{
    SigintLookup found;
    PyObject* module = PyImport_ImportModule("_signal");
    if (module) {
        found.getsignal = PyObject_GetAttrString(module, "getsignal");
        found.standard = PyObject_GetAttrString(module, "default_int_handler");
        found.number = PyLong_FromLong(SIGINT);
        Py_DECREF(module);
    }
    if (!found.getsignal || !found.standard || !found.number) {
        Py_XDECREF(found.getsignal);
        Py_XDECREF(found.standard);
        Py_XDECREF(found.number);
        return SigintLookup();
    }
    return found;
}

// Under the interpreter lock, in the main interpreter. On any doubt, true:
// Ctrl-C still stops a call.
bool DefaultSigintHandlerInstalled()
{
    // An exception the caller already has pending is kept as it was.
    PyObject *type, *value, *traceback;
    PyErr_Fetch(&type, &value, &traceback);
    SigintLookup lookup = g_sigint;
    const bool cached = lookup.getsignal != nullptr;
    if (!cached)
        lookup = LookUpSigint();
    PyObject* current = lookup.getsignal ? PyObject_CallOneArg(lookup.getsignal, lookup.number) : nullptr;
    const bool installed = !current || current == lookup.standard;
    Py_XDECREF(current);
    if (!cached && lookup.getsignal) {
        // Kept only while the interpreter can tell us when it finalizes.
        if (Py_AtExit(ForgetSigintLookup) == 0) {
            g_sigint = lookup;
        } else {
            Py_DECREF(lookup.getsignal);
            Py_DECREF(lookup.standard);
            Py_DECREF(lookup.number);
        }
    }
    PyErr_Clear();
    PyErr_Restore(type, value, traceback);
    return installed;
}

// Under the interpreter lock, as a call starts. Signal handlers run only in
// the main interpreter, and the look-up kept belongs to it alone. Its main
// thread is told apart only once a wait lasts: that costs system calls.
bool CancelOnInterrupt()
{
    return PyInterpreterState_Get() == PyInterpreterState_Main() && DefaultSigintHandlerInstalled();
}

// Called while the interpreter lock is released. Only the main thread sees
// signals; other threads never touch the interpreter here, so a daemon
// thread blocked in a call does not hold up the interpreter's exit.
bool InterruptRequested()
{
    if (t_interrupted)
        return true;
    if (!t_cancelOnInterrupt || !IsMainThread())
        return false;
    PyGILState_STATE gil = PyGILState_Ensure();
    // Takes the pending SIGINT without running its handler: we hold the
    // connection lock now. It is raised again once the lock is released.
    const bool hit = PyOS_InterruptOccurred() != 0;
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
    t_cancelOnInterrupt = CancelOnInterrupt();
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
