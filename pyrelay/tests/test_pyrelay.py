"""The bridge as Python code sees it, against the desktop double, inside a
network namespace of the test's own (run_in_netns.sh): ports 50051 to 51051
are free there, 127.0.0.2 counts as a remote host."""
import asyncio
import math
import os
import shutil
import signal
import socket
import subprocess
import sys
import tempfile
import threading
import time
import unittest

import pyrelay_harness as H

LOG_FILE = os.path.join(tempfile.mkdtemp(prefix="pyrelay_log"), "bridge.log")
os.environ["KESTRO_DEBUG_MODE"] = "1"
os.environ["VUZURO_DEZED_EVO_LINUX"] = LOG_FILE

BRIDGE = H.Bridge()
# Seconds within which what must end "at once" ends: far above its time on a
# loaded 2-core sanitizer build, far below the faults' (a connect that runs
# into its 360 s limit, a double that starts listening only after 60 s, a
# call without a deadline or an interrupt that nobody looks at: for good).
AT_ONCE = 10.0
LIB_DIR = os.path.dirname(os.path.realpath(H.LIB_PATH))
HERE = os.path.dirname(os.path.abspath(__file__))


def log_text():
    try:
        with open(LOG_FILE, errors="replace") as f:
            return f.read()
    except FileNotFoundError:
        return ""


def listen(port, host="127.0.0.1", family=socket.AF_INET):
    s = socket.socket(family, socket.SOCK_STREAM)
    s.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
    s.bind((host, port))
    s.listen(16)
    return s


def run_python(code, env=None, timeout=30, cwd=None):
    """Another interpreter with the harness importable; (rc, stdout, stderr, seconds)."""
    full_env = dict(os.environ)
    full_env["PYTHONPATH"] = HERE
    full_env.update(env or {})
    # Files, not pipes: a double started by the script inherits its output
    # and would keep a pipe open after the script ended.
    with tempfile.TemporaryFile("w+") as out, tempfile.TemporaryFile("w+") as err:
        start = time.monotonic()
        rc = subprocess.run(["/usr/bin/python3", "-c", code], env=full_env, cwd=cwd, timeout=timeout,
                            stdout=out, stderr=err).returncode
        seconds = time.monotonic() - start
        out.seek(0)
        err.seek(0)
        return rc, out.read(), err.read(), seconds


def interrupt_after(seconds):
    """Sends this process SIGINT from another thread; the list gets the time."""
    fired = []

    def interrupt():
        time.sleep(seconds)
        fired.append(time.monotonic())
        os.kill(os.getpid(), signal.SIGINT)
    threading.Thread(target=interrupt).start()
    return fired


def interrupt_during_call(record):
    """Sends this process SIGINT from another thread once the double has
    received the next call, so that it lands while that call waits."""
    calls = len(record.invokes())

    def interrupt():
        if record.wait_for("invoke", calls + 1, timeout=30):
            os.kill(os.getpid(), signal.SIGINT)
    t = threading.Thread(target=interrupt)
    t.start()
    return t


def drain(sock):
    """Every byte waiting on a non-blocking socket."""
    data = b""
    while True:
        try:
            chunk = sock.recv(4096)
        except BlockingIOError:
            return data
        if not chunk:
            return data
        data += chunk


class BridgeTest(unittest.TestCase):
    def setUp(self):
        self.tmp = tempfile.mkdtemp(prefix="pyrelay")
        self.record = H.fresh_environment(self.tmp)
        self.log_start = len(log_text())
        BRIDGE.on_create = None
        BRIDGE.creator_ids.clear()
        self.assertTrue(BRIDGE.seams.PyrelaySetConnectTimeoutSeconds(360))
        self.assertTrue(BRIDGE.seams.PyrelaySetKeepaliveSeconds(600, 20))

    def tearDown(self):
        BRIDGE.on_create = None
        BRIDGE.release_all()
        self.record.kill_doubles()
        shutil.rmtree(self.tmp, ignore_errors=True)

    def new_log(self):
        return log_text()[self.log_start:]

    def launch(self, **kw):
        root = BRIDGE.launch(**kw)
        self.assertIsInstance(root, H.Remote)
        return root

    def echo(self, value):
        return BRIDGE.call(1, "echo", (value,))


class LaunchAndCalls(BridgeTest):
    def test_launch_starts_the_double_beside_the_library_with_its_options(self):
        root = self.launch(ng=1)
        self.assertEqual((root.objid, root.flag, root.names), (1, 0, ["root"]))
        exe = os.path.join(LIB_DIR, "tvexapp")
        self.assertEqual(self.record.argvs(), [[exe, "-grpcsrv", "50051", "-ng"]])
        # Without ng, on the next free port of a search from 50051.
        self.launch(port=50051, ng=0, new_instance=1)
        self.assertEqual(self.record.argvs()[1], [exe, "-grpcsrv", "50052"])
        log = self.new_log()
        for line in ("LaunchTvexDesktop() machine: , port: 0, ng: true",
                     "Exepath: %s, port: 50051, ng: true" % exe,
                     "Attempting to create channel using address: 127.0.0.1:50051",
                     "Channel successfully created, connecting", "Connection established",
                     "GRPCRemoteScriptObj::GetExePath() returning %s" % exe):
            self.assertIn(line, log)

    def test_worked_example_reaches_the_double_byte_for_byte(self):
        self.launch()
        self.assertIsNone(BRIDGE.call(1, "noop", (1, "ab", [2.5, True], {"k": 7})))
        self.assertEqual(self.record.invokes()[-1],
                         (1, b"noop", b"4\n3:1\n8:2,ab\n27:2\n5:2.5\n11:1\n27:1\n8:1,k:=\n3:7"))

    def test_echo_returns_every_value_kind_equal(self):
        self.launch()
        values = [0, -1, 2**31 - 1, -2**31, 2**31, -2**31 - 1, 2**63 - 1, -2**63, 0.1, 1e308, 5e-324,
                  float("inf"), float("-inf"), True, False, "", "é", "a\x00b", "€😀",
                  [], [1], [1, "x", [2.5, [True]]], (1, 2), ((1, (2, 3)), "t")]
        for v in values:
            got = self.echo(v)
            want = self.listify(v)
            self.assertEqual(got, want, repr(v))
            self.assertIs(type(got), type(want) if not isinstance(want, list) or len(want) < 2 else H.Block)
        self.assertTrue(math.isnan(self.echo(float("nan"))))
        neg_zero = self.echo(-0.0)
        self.assertEqual(math.copysign(1, neg_zero), -1.0)

    @staticmethod
    def listify(v):
        if isinstance(v, (list, tuple)):
            return [LaunchAndCalls.listify(x) for x in v]
        return v

    def test_dicts_and_handles_arrive_encoded(self):
        self.launch()
        BRIDGE.call(1, "noop", ({"a": [1, H.Remote(7, 0, [])], "é": None if False else 2.5}, H.Remote(-3, 1, [])))
        self.assertEqual(self.record.invokes()[-1][2],
                         "2\n27:2\n8:1,a:=\n27:2\n3:1\n92:7\n8:2,é:=\n5:2.5\n92:-3".encode())
        # A handle comes back as None (code 92 decodes to nothing).
        self.assertIsNone(self.echo(H.Remote(9, 0, [])))

    def test_object_ids_and_releases_reach_the_double(self):
        self.launch()
        BRIDGE.call(-1, "noop", ())
        self.assertEqual(self.record.invokes()[-1], (-1, b"noop", b""))
        obj = BRIDGE.call(1, "newobj", ())
        self.assertIsInstance(obj, H.Remote)
        self.assertEqual(BRIDGE.call(1, "count", ()), 2)
        BRIDGE.release(obj.objid)
        BRIDGE.release(12345)  # unknown to the double: nothing reported
        self.assertEqual(BRIDGE.call(1, "count", ()), 1)
        BRIDGE.release_all()
        self.assertEqual([e[1] for e in self.record.kinds("release")], [str(obj.objid), "12345"])
        self.assertEqual(len(self.record.kinds("cleanup")), 1)

    def test_error_records_and_encoding_failures(self):
        self.launch()
        with self.assertRaisesRegex(RuntimeError, "^boom$"):
            BRIDGE.call(1, "error", ())
        calls = len(self.record.invokes())
        with self.assertRaisesRegex(ValueError, "Key is not a string"):
            BRIDGE.call(1, "echo", ({1: 2},))
        with self.assertRaises(OverflowError):
            BRIDGE.call(1, "echo", (2**63,))
        with self.assertRaisesRegex(TypeError, "Unsupport object type"):
            BRIDGE.call(1, "echo", (object(),))
        self.assertEqual(len(self.record.invokes()), calls, "nothing reaches the double")

    def test_not_connected_and_failed_calls_raise(self):
        with self.assertRaisesRegex(ValueError, "Tvex server may be closed"):
            BRIDGE.call(1, "echo", (1,))
        self.launch()
        BRIDGE.release_all()
        with self.assertRaisesRegex(ValueError, "Tvex server may be closed"):
            BRIDGE.call(1, "echo", (1,))
        # A double without InvokeMethod: UNIMPLEMENTED (12) raises and is logged.
        os.environ["TVEXAPP_NO_INVOKE"] = "1"
        self.launch()
        with self.assertRaisesRegex(RuntimeError, "gRPC status 12"):
            BRIDGE.call(1, "echo", (1,))
        self.assertIn("Error: GRPC Status: 12, ", self.new_log())

    def test_root_reply_without_its_type_code(self):
        os.environ["TVEXAPP_ROOT"] = "5:1:2\n1,a\n2,bc"
        root = self.launch()
        self.assertEqual((root.objid, root.flag, root.names), (5, 1, ["a", "bc"]))

    def test_reference_counts_stay_unchanged_over_many_calls(self):
        self.launch()
        args = (1, 2.5, "text", [True, False, None is None], {"k": 3})
        calls = 10000
        # The interpreter itself holds and drops the singletons all the
        # time; a fault in the library moves a count by one or more a call.
        singletons = [None, True, False]
        ours = [args, args[2], args[3]]
        before = [sys.getrefcount(w) for w in singletons + ours]
        for _ in range(calls):
            r = BRIDGE.call(1, "echo", args)
            self.assertEqual(sys.getrefcount(r), 2)
            del r
        after = [sys.getrefcount(w) for w in singletons + ours]
        for n, (b, a) in enumerate(zip(before[:3], after[:3])):
            self.assertLess(abs(a - b), calls // 10, singletons[n])
        self.assertEqual(before[3:], after[3:])


class MalformedReplies(BridgeTest):
    CASES = [
        (b"", None),
        (b"27:", None),
        (b"3:", ValueError),
        (b"3:99999999999999999999", ValueError),
        (b"3:-99999999999999999999", ValueError),
        (b"8:99,abc", ValueError),
        (b"8:-1,abc", ValueError),
        (b"27:-5\n3:1", ValueError),
        (b"27:100000000000\n3:1", ValueError),
        (b"27:18446744073709551616\n3:1", ValueError),
        (b"27:3\n3:1\n3:2", ValueError),
        (b"27:2\n10:1:3,bad\n3:5", ValueError),
        (b"9:1:0:5\n1,a", ValueError),
        (b"8:1,\xc3\xa9", UnicodeDecodeError),   # the length splits a UTF-8 sequence
        (b"27:1\n" * 100000 + b"3:1", ValueError),
        # The double sends invalid UTF-8: the reply does not parse as its
        # message, and the call fails as a call without a reply does.
        (b"8:2,\xff\xfe", RuntimeError),
    ]

    def test_table(self):
        self.launch()
        raw = os.environ["TVEXAPP_RAW_FILE"]
        for reply, outcome in self.CASES:
            with open(raw, "wb") as f:
                f.write(reply)
            if outcome is None:
                self.assertIsNone(BRIDGE.call(1, "raw", ()), reply[:40])
            else:
                with self.assertRaises(outcome, msg=reply[:40]):
                    BRIDGE.call(1, "raw", ())
        # Still usable afterwards.
        self.assertEqual(self.echo(5), 5)

    def test_objects_built_before_the_error_are_freed_and_no_callback_follows(self):
        self.launch()
        with open(os.environ["TVEXAPP_RAW_FILE"], "wb") as f:
            f.write(b"27:4\n9:11:0:0\n27:1\n9:12:0:0\n10:2:4,late\n9:13:0:0")
        BRIDGE.made.clear()
        BRIDGE.creator_ids.clear()
        with self.assertRaisesRegex(TypeError, "late"):
            BRIDGE.call(1, "raw", ())
        self.assertEqual(BRIDGE.creator_ids, [11, 12])
        self.assertEqual([w() for w in BRIDGE.made], [None, None])


class UnparseableReplies(BridgeTest):
    """A real gRPC server whose reply bytes are no message of the reply's
    type: the call fails as the blocking call does, with status 12, "No
    message returned for unary request" and its log line."""
    FAILED = r"gRPC status 12: No message returned for unary request"
    LOG_LINE = "Error: GRPC Status: 12, No message returned for unary request"

    def serve(self, data, root=False):
        path = os.path.join(self.tmp, "message.bin")
        with open(path, "wb") as f:
            f.write(data)
        os.environ["TVEXAPP_MESSAGE_FILE"] = path
        if root:
            os.environ["TVEXAPP_MESSAGE_ROOT"] = "1"

    def test_a_method_reply_that_does_not_parse_fails_the_call(self):
        self.serve(b"\x0a\x033:7")
        self.launch()
        self.assertEqual(BRIDGE.call(1, "any", ()), 7)
        cases = [
            b"\x0a\x05ab",             # the value text cut short
            b"\x0a\x033:5\xff\xff",    # a good value, then bytes that are no field
            b"\x12\x03\x08",           # the result info cut short
        ]
        for data in cases:
            self.serve(data)
            with self.assertRaisesRegex(RuntimeError, self.FAILED, msg=data):
                BRIDGE.call(1, "any", ())
        self.assertEqual(self.new_log().count(self.LOG_LINE), len(cases))
        # The channel still serves calls whose replies parse.
        self.serve(b"\x0a\x033:8")
        self.assertEqual(BRIDGE.call(1, "any", ()), 8)

    def test_a_root_reply_that_does_not_parse_fails_the_launch(self):
        self.serve(b"\x0a\x109:1:0:1", root=True)
        with self.assertRaisesRegex(RuntimeError, "Failed to Launch Tvex Desktop application"):
            BRIDGE.launch()
        self.assertIn(self.LOG_LINE, self.new_log())


class Decisions(BridgeTest):
    def test_port_zero_never_attaches(self):
        taken = listen(50051)
        try:
            self.launch(port=0)
            self.assertEqual(self.record.argvs()[0][2], "50052")
        finally:
            taken.close()

    def test_a_running_server_is_attached(self):
        self.launch(port=50051)
        BRIDGE.release_all()
        self.launch(port=50051, new_instance=0)
        self.assertEqual(len(self.record.argvs()), 1, "nothing new started")
        self.assertEqual(len(self.record.kinds("getroot")), 2)

    def test_new_instance_takes_the_next_port(self):
        self.launch(port=50051)
        self.launch(port=50051, new_instance=1)
        self.assertEqual([a[2] for a in self.record.argvs()], ["50051", "50052"])

    def test_all_ports_taken_gives_up(self):
        socks = [listen(p) for p in range(50051, 51052)]
        try:
            with self.assertRaisesRegex(RuntimeError, "Failed to Launch Tvex Desktop application"):
                BRIDGE.launch(port=0)
            self.assertEqual(self.record.argvs(), [])
            self.assertIn("No free port from 50051 to 51051", self.new_log())
        finally:
            for s in socks:
                s.close()

    def test_remote_host(self):
        with self.assertRaisesRegex(RuntimeError, "Failed to Launch Tvex Desktop application"):
            BRIDGE.launch(machine="127.0.0.2", port=0, new_instance=1)
        self.assertEqual(self.record.argvs(), [])
        # Without newInstance the remote host is attached at 50051: a double
        # started by hand on 127.0.0.2 is out of reach (it binds 127.0.0.1),
        # so the connect is cut short by the shortened limit.
        self.assertTrue(BRIDGE.seams.PyrelaySetConnectTimeoutSeconds(1))
        with self.assertRaises(RuntimeError):
            BRIDGE.launch(machine="127.0.0.2", port=0, new_instance=0)
        log = self.new_log()
        self.assertIn("Attempting to create channel using address: 127.0.0.2:50051", log)
        self.assertIn("Unable to connect through channel127.0.0.2:50051", log)

    def test_localhost_in_capitals_is_local(self):
        self.launch(machine="LOCALHOST", port=0)
        self.assertEqual(len(self.record.argvs()), 1)

    def test_ports_outside_the_range_and_ipv6_literals_fail_at_once(self):
        start = time.monotonic()
        with self.assertRaises(RuntimeError):
            BRIDGE.launch(port=70000)
        with self.assertRaises(RuntimeError):
            BRIDGE.launch(machine="127.0.0.2", port=-1)
        self.assertLess(time.monotonic() - start, AT_ONCE)
        self.assertTrue(BRIDGE.seams.PyrelaySetConnectTimeoutSeconds(1))
        with self.assertRaises(RuntimeError):
            BRIDGE.launch(machine="::1", port=50051)
        self.assertIn("Attempting to create channel using address: [::1]:50051", self.new_log())


class Failures(BridgeTest):
    def test_double_exiting_mid_call(self):
        self.launch()
        start = time.monotonic()
        with self.assertRaisesRegex(RuntimeError, "gRPC status"):
            BRIDGE.call(1, "exit", ())
        self.assertLess(time.monotonic() - start, AT_ONCE)
        start = time.monotonic()
        with self.assertRaises(RuntimeError):
            BRIDGE.call(1, "echo", (1,))
        self.assertLess(time.monotonic() - start, AT_ONCE)

    def test_a_desktop_that_stops_answering_ends_the_call(self):
        # A frozen, powered-off or cut-off host sends no end of stream; only
        # the channel's pings find it. The double stands stopped for that.
        os.environ["TVEXAPP_FREQUENT_PINGS"] = "1"
        self.assertTrue(BRIDGE.seams.PyrelaySetKeepaliveSeconds(1, 1))
        self.launch()
        pid = self.record.pids()[-1]
        out = []

        def call():
            try:
                out.append(BRIDGE.call(1, "hang", ()))
            except Exception as e:  # what the caller would see
                out.append(e)
        t = threading.Thread(target=call)
        t.start()
        self.assertTrue(self.record.wait_for("invoke"))
        os.kill(pid, signal.SIGSTOP)
        try:
            # Ping, answer and a loaded machine: seconds; the fault: for ever.
            t.join(60)
            waited = t.is_alive()
        finally:
            os.kill(pid, signal.SIGCONT)
            if t.is_alive():
                # Ends the call, which holds the connection tearDown needs.
                os.kill(pid, signal.SIGKILL)
                t.join()
        self.assertFalse(waited, "the call still waited on a stopped desktop")
        self.assertEqual(len(out), 1)
        self.assertIsInstance(out[0], RuntimeError)
        self.assertIn("gRPC status 14", str(out[0]))

    def test_double_exiting_before_it_listens(self):
        os.environ["TVEXAPP_EXIT_BEFORE_LISTEN"] = "1"
        start = time.monotonic()
        with self.assertRaises(RuntimeError):
            BRIDGE.launch()
        self.assertLess(time.monotonic() - start, AT_ONCE)
        self.assertIn("before it listened", self.new_log())

    def test_double_that_never_listens(self):
        os.environ["TVEXAPP_START_DELAY_MS"] = "60000"
        self.assertTrue(BRIDGE.seams.PyrelaySetConnectTimeoutSeconds(2))
        start = time.monotonic()
        with self.assertRaisesRegex(RuntimeError, "Failed to Launch Tvex Desktop application"):
            BRIDGE.launch()
        # The 2 s limit and a loaded machine's start of the double, far below
        # the double's 60 s and the default 360 s limit.
        self.assertLess(time.monotonic() - start, 2.0 + AT_ONCE)
        self.assertIn("Unable to connect through channel127.0.0.1:50051", self.new_log())

    def test_empty_reply_of_the_root_request(self):
        os.environ["TVEXAPP_ROOT"] = ""
        with self.assertRaises(ValueError):
            BRIDGE.launch()


class Threads(BridgeTest):
    def test_other_threads_run_while_a_call_waits(self):
        self.launch()
        ticks = []
        stop = threading.Event()

        def ticker():
            while not stop.is_set():
                ticks.append(1)
                time.sleep(0.01)
        t = threading.Thread(target=ticker)
        t.start()
        # A call that holds the interpreter lock leaves the ticker a tick or
        # two; a loaded machine that wakes it every 90 ms still gives ten.
        self.assertEqual(BRIDGE.call(1, "sleep", (1000,)), 1000)
        stop.set()
        t.join()
        self.assertGreater(len(ticks), 10)

    def test_two_threads_get_their_own_results_without_overlap(self):
        os.environ["TVEXAPP_CALL_DELAY_MS"] = "50"
        self.launch()
        results = {}

        def worker(n):
            results[n] = [BRIDGE.call(1, "echo", ("t%d-%d" % (n, i),)) for i in range(10)]
        threads = [threading.Thread(target=worker, args=(n,)) for n in range(2)]
        for t in threads:
            t.start()
        for t in threads:
            t.join()
        for n in range(2):
            self.assertEqual(results[n], ["t%d-%d" % (n, i) for i in range(10)])
        self.assertEqual(self.record.kinds("overlap"), [])

    def test_release_all_during_a_call_and_reentering_callbacks(self):
        self.launch()
        out = []
        t = threading.Thread(target=lambda: out.append(BRIDGE.call(1, "sleep", (300,))))
        t.start()
        time.sleep(0.1)
        BRIDGE.release_all()
        t.join(5)
        self.assertFalse(t.is_alive())
        self.assertEqual(out, [300])
        # The object creator calls into the library while a reply decodes.
        self.launch()
        inner = []
        BRIDGE.on_create = lambda obj: inner.append(BRIDGE.call(1, "echo", ("inside",)))
        obj = BRIDGE.call(1, "newobj", ())
        BRIDGE.on_create = None
        self.assertIsInstance(obj, H.Remote)
        self.assertEqual(inner, ["inside"])

    def test_sigint_interrupts_a_hanging_call(self):
        self.launch()
        fired = interrupt_after(0.3)
        with self.assertRaises(KeyboardInterrupt):
            BRIDGE.call(1, "hang", ())
        self.assertLess(time.monotonic() - fired[0], AT_ONCE)
        self.assertTrue(self.record.wait_for("cancelled"))
        self.assertEqual(self.echo(3), 3, "the channel is still usable")

    def test_sigint_interrupts_a_connect(self):
        os.environ["TVEXAPP_START_DELAY_MS"] = "60000"
        fired = interrupt_after(0.5)
        with self.assertRaises(KeyboardInterrupt):
            BRIDGE.launch()
        self.assertLess(time.monotonic() - fired[0], AT_ONCE)

    def test_sigint_with_the_programs_own_handler_lets_the_call_finish(self):
        # "Stop after this step": the handler only notes the signal, so the
        # call in flight must still deliver its result, and the program sees
        # the signal once: one byte on its wake-up descriptor, one handler run.
        self.launch()
        seen = []
        woken = b""
        reader, writer = socket.socketpair()
        reader.setblocking(False)
        writer.setblocking(False)
        previous = signal.signal(signal.SIGINT, lambda signum, frame: seen.append(signum))
        previous_fd = signal.set_wakeup_fd(writer.fileno())
        try:
            sender = interrupt_during_call(self.record)
            self.assertEqual(BRIDGE.call(1, "sleep", (1500,)), 1500)
            sender.join()
            # The handler runs between bytecodes; the byte comes from the
            # thread the signal hit.
            for _ in range(500):
                woken += drain(reader)
                if seen and woken:
                    break
                time.sleep(0.01)
        finally:
            signal.set_wakeup_fd(previous_fd)
            signal.signal(signal.SIGINT, previous)
            woken += drain(reader)
            reader.close()
            writer.close()
        self.assertEqual(woken, bytes([signal.SIGINT]))
        self.assertEqual(seen, [signal.SIGINT])
        self.assertEqual(self.record.kinds("cancelled"), [])
        self.assertEqual(self.echo(4), 4)

    def test_sigint_reaches_an_event_loops_handler_once(self):
        # A call made from a coroutine blocks the loop while it waits; the
        # loop's handler runs once for the one signal when the call returns.
        self.launch()
        seen = []

        async def main():
            loop = asyncio.get_running_loop()
            loop.add_signal_handler(signal.SIGINT, lambda: seen.append(signal.SIGINT))
            try:
                sender = interrupt_during_call(self.record)
                result = BRIDGE.call(1, "sleep", (1500,))
                sender.join()
                # The loop reads every wake-up byte at once and runs one
                # handler call for each in the same turn.
                for _ in range(500):
                    if seen:
                        break
                    await asyncio.sleep(0.01)
                return result
            finally:
                loop.remove_signal_handler(signal.SIGINT)
        loop = asyncio.new_event_loop()
        try:
            self.assertEqual(loop.run_until_complete(main()), 1500)
        finally:
            loop.close()
        self.assertEqual(seen, [signal.SIGINT])
        self.assertEqual(self.record.kinds("cancelled"), [])

    def test_interpreter_exits_with_a_live_channel_and_a_blocked_thread(self):
        code = (
            "import threading, time, pyrelay_harness as H\n"
            "b = H.Bridge()\n"
            "b.launch()\n"
            "threading.Thread(target=lambda: b.call(1, 'hang', ()), daemon=True).start()\n"
            "time.sleep(0.3)\n"
            "print('leaving')\n")
        # An exit that waits for the blocked call hangs until the 60 s limit
        # of run_python; a loaded sanitizer build starts the interpreter, the
        # library and the double in far less than 20 s.
        rc, out, err, seconds = run_python(code, timeout=60)
        self.assertEqual((rc, out.strip()), (0, "leaving"), err)
        self.assertLess(seconds, 20.0)


class Safety(BridgeTest):
    def test_listener_of_another_user_is_refused(self):
        code = ("import socket, time\n"
                "s = socket.socket(); s.bind(('127.0.0.1', 50051)); s.listen(5)\n"
                "print('up', flush=True)\n"
                "time.sleep(30)\n")
        p = subprocess.Popen(["/usr/bin/python3", "-c", code], user="nobody", stdout=subprocess.PIPE, text=True)
        try:
            self.assertEqual(p.stdout.readline().strip(), "up")
            self.assertTrue(BRIDGE.seams.PyrelaySetConnectTimeoutSeconds(3))
            with self.assertRaisesRegex(RuntimeError, "Failed to Launch"):
                BRIDGE.launch(port=50051)
            self.assertIn("Refusing the server on port 50051", self.new_log())
        finally:
            p.kill()
            p.wait()
            p.stdout.close()

    def test_listener_on_ipv6_loopback_is_never_reached(self):
        v6 = listen(50051, "::1", socket.AF_INET6)
        v6.settimeout(0.5)
        try:
            self.launch(port=0)
            self.assertEqual(self.record.argvs()[0][2], "50051")
            self.assertEqual(self.echo(1), 1)
            with self.assertRaises(socket.timeout):
                v6.accept()
        finally:
            v6.close()

    def test_http_proxy_changes_nothing(self):
        proxy = listen(0)
        proxy.settimeout(0.3)
        port = proxy.getsockname()[1]
        saved = {k: os.environ.get(k) for k in ("http_proxy", "https_proxy", "grpc_proxy")}
        try:
            for k in saved:
                os.environ[k] = "http://127.0.0.1:%d" % port
            self.launch()
            self.assertEqual(self.echo("through"), "through")
            with self.assertRaises(socket.timeout):
                proxy.accept()
        finally:
            for k, v in saved.items():
                if v is None:
                    os.environ.pop(k, None)
                else:
                    os.environ[k] = v
            proxy.close()

    def test_relative_load_then_chdir_starts_the_right_double(self):
        decoy_dir = os.path.join(self.tmp, "decoy")
        os.mkdir(decoy_dir)
        marker = os.path.join(self.tmp, "decoy_ran")
        with open(os.path.join(decoy_dir, "tvexapp"), "w") as f:
            f.write("#!/bin/sh\ntouch %s\n" % marker)
        os.chmod(os.path.join(decoy_dir, "tvexapp"), 0o755)
        code = ("import os, pyrelay_harness as H\n"
                "b = H.Bridge('./%s')\n"
                "os.chdir(%r)\n"
                "print(b.launch().names)\n"
                "b.release_all()\n") % (os.path.basename(H.LIB_PATH), decoy_dir)
        rc, out, err, _ = run_python(code, cwd=LIB_DIR)
        self.assertEqual((rc, out.strip()), (0, "['root']"), err)
        self.assertFalse(os.path.exists(marker))
        self.assertEqual(self.record.argvs()[0][0], os.path.join(LIB_DIR, "tvexapp"))

    def test_comma_numeric_locale_alters_no_number(self):
        locpath = os.path.join(self.tmp, "locales")
        os.mkdir(locpath)
        if subprocess.run(["localedef", "-i", "de_DE", "-f", "UTF-8", os.path.join(locpath, "de_DE.UTF-8")],
                          capture_output=True).returncode not in (0, 1):
            self.skipTest("localedef could not build de_DE")
        code = ("import locale, pyrelay_harness as H\n"
                "locale.setlocale(locale.LC_NUMERIC, 'de_DE.UTF-8')\n"
                "assert locale.localeconv()['decimal_point'] == ','\n"
                "b = H.Bridge()\n"
                "b.launch()\n"
                "print(b.lib.InvokeTvexObjMethod(1, 'echo', (2.5, -1e-300, 0.1)))\n"
                "b.release_all()\n")
        rc, out, err, _ = run_python(code, env={"LOCPATH": locpath})
        self.assertEqual((rc, out.strip()), (0, "[2.5, -1e-300, 0.1]"), err)
        self.assertEqual(self.record.invokes()[-1][2], b"3\n5:2.5\n5:-1e-300\n5:0.10000000000000001")


if __name__ == "__main__":
    unittest.main()
