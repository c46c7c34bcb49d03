"""Plays the Python module that uses the bridge: loads the library with
ctypes.PyDLL (the interpreter lock is held during each call and a pending
error is raised after it) and registers the three callbacks, which never
raise: a py_object callback that raises hands C an undefined pointer.

Also reads what the desktop double recorded and cleans up the doubles."""
import ctypes
import os
import signal
import socket
import tempfile
import time
import weakref

LIB_PATH = os.environ["PYRELAY_LIB"]
# The test-only library that sets the waits the shipped one keeps fixed.
SEAMS_PATH = os.environ["PYRELAY_TEST_SEAMS"]
TVEXAPP = os.environ["PYRELAY_TVEXAPP"]

OBJ_CREATOR = ctypes.PYFUNCTYPE(ctypes.py_object, ctypes.c_int, ctypes.c_int, ctypes.py_object)
BLOCK_CREATOR = ctypes.PYFUNCTYPE(ctypes.py_object, ctypes.py_object)
ID_GETTER = ctypes.PYFUNCTYPE(ctypes.py_object, ctypes.py_object)


class Remote:
    def __init__(self, objid, flag, names):
        self.objid, self.flag, self.names = objid, flag, names

    def __repr__(self):
        return "Remote(%d, %d, %r)" % (self.objid, self.flag, self.names)


class Block(list):
    pass


class Bridge:
    def __init__(self, path=LIB_PATH):
        self.lib = lib = ctypes.PyDLL(path)
        lib.CreateTvexApplication.argtypes = [ctypes.c_wchar_p, ctypes.c_int, ctypes.c_int, ctypes.c_int]
        lib.CreateTvexApplication.restype = ctypes.py_object
        lib.InvokeTvexObjMethod.argtypes = [ctypes.c_int, ctypes.c_wchar_p, ctypes.py_object]
        lib.InvokeTvexObjMethod.restype = ctypes.py_object
        lib.ReleaseTvexObject.argtypes = [ctypes.c_int]
        lib.ReleaseTvexObject.restype = None
        lib.ReleaseAll.argtypes = []
        lib.ReleaseAll.restype = None
        lib.SetPyObjCalbacks.argtypes = [OBJ_CREATOR, BLOCK_CREATOR, ID_GETTER]
        lib.SetPyObjCalbacks.restype = None
        # Loaded second, so that it finds the library above already loaded
        # and sets the waits of that copy.
        self.seams = seams = ctypes.CDLL(SEAMS_PATH)
        seams.PyrelaySetConnectTimeoutSeconds.argtypes = [ctypes.c_int]
        seams.PyrelaySetConnectTimeoutSeconds.restype = ctypes.c_bool
        seams.PyrelaySetKeepaliveSeconds.argtypes = [ctypes.c_int, ctypes.c_int]
        seams.PyrelaySetKeepaliveSeconds.restype = ctypes.c_bool
        self.made = []           # weak references to every object created
        self.creator_ids = []
        self.on_create = None    # test hook run inside the object creator
        # Kept referenced: ctypes frees a callback's thunk with its object.
        self._callbacks = (OBJ_CREATOR(self._create), BLOCK_CREATOR(self._block), ID_GETTER(self._getid))
        lib.SetPyObjCalbacks(*self._callbacks)

    def _create(self, objid, flag, names):
        try:
            self.creator_ids.append(objid)
            obj = Remote(objid, flag, names)
            self.made.append(weakref.ref(obj))
            if self.on_create:
                self.on_create(obj)
            return obj
        except BaseException:
            return None

    def _block(self, lst):
        try:
            return Block(lst)
        except BaseException:
            return None

    def _getid(self, obj):
        try:
            return obj.objid if isinstance(obj, Remote) else None
        except BaseException:
            return None

    def launch(self, machine="", port=0, ng=1, new_instance=0):
        return self.lib.CreateTvexApplication(machine, port, ng, new_instance)

    def call(self, objid, func, args=()):
        return self.lib.InvokeTvexObjMethod(objid, func, args)

    def release(self, objid):
        self.lib.ReleaseTvexObject(objid)

    def release_all(self):
        self.lib.ReleaseAll()


class Record:
    """What the doubles wrote to their record file, one event per line."""

    def __init__(self, path):
        self.path = path

    def events(self):
        try:
            with open(self.path) as f:
                lines = f.read().splitlines()
        except FileNotFoundError:
            return []
        out = []
        for line in lines:
            parts = line.split(" ")
            out.append(parts)
        return out

    @staticmethod
    def unhex(text):
        return b"" if text == "-" else bytes.fromhex(text)

    def argvs(self):
        return [[self.unhex(a).decode() for a in e[1:]] for e in self.events() if e[0] == "argv"]

    def invokes(self):
        return [(int(e[1]), self.unhex(e[2]), self.unhex(e[3])) for e in self.events() if e[0] == "invoke"]

    def kinds(self, kind):
        return [e for e in self.events() if e[0] == kind]

    def pids(self):
        return [int(e[1]) for e in self.events() if e[0] == "pid"]

    def wait_for(self, kind, count=1, timeout=5.0):
        end = time.monotonic() + timeout
        while time.monotonic() < end:
            if len(self.kinds(kind)) >= count:
                return True
            time.sleep(0.02)
        return False

    def kill_doubles(self):
        # A double started a moment ago may not have written its record yet:
        # our own children are found through the kernel instead.
        for pid in set(self.pids()) | set(child_doubles()):
            try:
                os.kill(pid, signal.SIGKILL)
            except ProcessLookupError:
                pass
        # A killed double's listener outlives its main thread for a moment:
        # wait until every port it listened on can be bound again.
        end = time.monotonic() + 5
        for e in self.kinds("listening"):
            while time.monotonic() < end and not port_is_free(int(e[1])):
                time.sleep(0.01)


def child_doubles():
    """Doubles that this process started and that still run."""
    pids = set()
    for task in os.listdir("/proc/self/task"):
        try:
            with open("/proc/self/task/%s/children" % task) as f:
                pids.update(int(p) for p in f.read().split())
        except OSError:
            pass
    exe = os.path.realpath(TVEXAPP)
    found = []
    for pid in pids:
        try:
            if os.readlink("/proc/%d/exe" % pid) == exe:
                found.append(pid)
        except OSError:
            pass
    return found


def port_is_free(port):
    s = socket.socket()
    s.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
    try:
        s.bind(("127.0.0.1", port))
        return True
    except OSError:
        return False
    finally:
        s.close()


def fresh_environment(tmp):
    """Per-test settings the double reads; returns its Record."""
    path = os.path.join(tmp, "record.txt")
    os.environ["TVEXAPP_RECORD"] = path
    os.environ["TVEXAPP_RAW_FILE"] = os.path.join(tmp, "raw.bin")
    for name in ("TVEXAPP_START_DELAY_MS", "TVEXAPP_EXIT_BEFORE_LISTEN", "TVEXAPP_NO_INVOKE",
                 "TVEXAPP_ROOT", "TVEXAPP_CALL_DELAY_MS", "TVEXAPP_MESSAGE_FILE", "TVEXAPP_MESSAGE_ROOT",
                 "TVEXAPP_FREQUENT_PINGS"):
        os.environ.pop(name, None)
    return Record(path)
