"""Where engine threads meet the interpreter: the interpreter lock, finalization, fork, re-entry,
garbage collection and signals.

Every case runs its program in a fresh interpreter (the `run_python` fixture) with a bounded wait,
so that a hang or a crash fails its own test instead of stalling or killing the whole run.
"""

import os
import signal
import subprocess
import sys
import textwrap
import time

import pytest

from conftest import events_of, read_log, wait_for
from remote_service import _service_process, raw_reply, service  # noqa: F401  (fixtures)


# ---- the control server's stop

# Starts vesk, replaces "vesk.port" with a directory so that shutdown cannot delete it, and then
# either shuts down or leaves the stop to the exit hook. Prints how long the stop took.
PORT_REPLACED_PROGRAM = """
import os, sys, time, vesk

data_dir = sys.argv[1]
vesk.schedule("idle", fn=lambda: None, every="1h")
vesk.start(data_dir)
port = os.path.join(data_dir, "vesk.port")
os.remove(port)
os.mkdir(port)
open(os.path.join(port, "keep"), "w").close()
if sys.argv[2] == "shutdown":
    t0 = time.monotonic()
    vesk.shutdown(5)
    print("stopped in", time.monotonic() - t0, flush=True)
print("leaving", flush=True)
"""


@pytest.mark.parametrize("how", ["shutdown", "exit"])
def test_stop_returns_when_the_port_file_cannot_be_removed(how, run_python, data_dir):
    script = data_dir.parent / "prog.py"  # where run_python writes the program
    t0 = time.monotonic()
    result = run_python(PORT_REPLACED_PROGRAM, argv=[str(script), str(data_dir), how], timeout=60)
    elapsed = time.monotonic() - t0
    assert result.returncode == 0, result.stderr
    assert result.stdout.endswith("leaving\n")
    if how == "shutdown":
        assert float(result.stdout.split()[2]) < 5
    # The failed delete is told, naming the file; nothing else is.
    lines = result.stderr.splitlines()
    assert len(lines) == 1, result.stderr
    assert "vesk.port" in lines[0] and "Is a directory" in lines[0]
    assert elapsed < 30
    # What stood in the way is left alone.
    assert (data_dir / "vesk.port" / "keep").exists()


IDLE_CONNECTION_PROGRAM = """
import json, socket, sys, vesk

data_dir = sys.argv[1]

def connect():
    host, port = open(data_dir + "/vesk.port").read().strip().rsplit(":", 1)
    return socket.create_connection((host, int(port)), timeout=30)

vesk.start(data_dir)
idle = connect()  # sends nothing
# The server accepts in arrival order: once a later connection has been answered, the idle one
# has been accepted too and its thread holds the engine.
token = open(data_dir + "/vesk.token").read().strip()
with connect() as probe:
    probe.sendall((json.dumps({"cmd": "auth", "token": token, "inner": {"cmd": "list"}}) + "\\n").encode())
    assert probe.makefile().readline().startswith('{"status":"ok"')
vesk.shutdown()
vesk.start(data_dir)  # the same directory, at once, without a retry: it must be free
# The server ended the idle connection when it stopped.
assert idle.recv(1) == b""
vesk.shutdown()
print("done", flush=True)
"""


def test_an_idle_control_connection_does_not_keep_the_directory_locked(run_python, data_dir):
    script = data_dir.parent / "prog.py"
    result = run_python(IDLE_CONNECTION_PROGRAM, argv=[str(script), str(data_dir)], timeout=60)
    assert result.returncode == 0, result.stderr
    assert result.stderr == ""
    assert result.stdout == "done\n"


# ---- references and re-entry: whose thread releases a function, and under which locks

FINALIZER_PROGRAM = """
import sys, threading, vesk

if {subinterpreter!r}:
    # Once any subinterpreter has existed, PyGILState_Check() answers 1 on every thread.
    import _xxsubinterpreters as interpreters
    interpreters.destroy(interpreters.create())

in_run = threading.Event()
let_go = threading.Event()
finalized = threading.Event()
seen = []

class Job:
    def __init__(self, blocks):
        self.blocks = blocks

    def __call__(self):
        if self.blocks:
            in_run.set()
            let_go.wait(30)

    def __del__(self):
        # Re-enters the module from wherever the last reference to the function goes.
        seen.append((threading.current_thread().name, type(vesk.status("t")).__name__))
        finalized.set()

def replacement():
    pass

vesk.start(sys.argv[1])
if {in_flight!r}:
    vesk.schedule("t", fn=Job(True), every="1s")
    if not in_run.wait(30):
        sys.exit("the run never began")
    # The running call's copy of the handler is now the last reference to the Job.
    vesk.schedule("t", fn=replacement, every="1h")
    let_go.set()
    # The pool thread drops that copy without the interpreter lock; any later entry releases it.
    for _ in range(3000):
        if finalized.wait(0.01):
            break
        vesk.list()
else:
    vesk.schedule("t", fn=Job(False), every="1h")
    # Replacing the function drops its last reference here, inside schedule().
    vesk.schedule("t", fn=replacement, every="1h")
if not finalized.wait(10):
    sys.exit("the finalizer never ran")
print(seen)
vesk.shutdown(10)
"""


@pytest.mark.parametrize(
    "in_flight, subinterpreter",
    [(False, False), (True, False), (True, True)],
    ids=["replaced-idle", "replaced-in-flight", "replaced-in-flight-after-subinterpreter"],
)
def test_last_reference_released_under_the_interpreter_lock_outside_module_locks(
    in_flight, subinterpreter, run_python, tmp_path, data_dir
):
    source = FINALIZER_PROGRAM.format(in_flight=in_flight, subinterpreter=subinterpreter)
    result = run_python(source, argv=[str(tmp_path / "prog.py"), str(data_dir)], timeout=60)
    assert result.returncode == 0, result.stderr
    # The finalizer ran once, on a thread holding the interpreter lock (a Python thread: the
    # main one here), and its call into the module returned.
    assert result.stdout == "[('MainThread', 'dict')]\n"
    assert result.stderr == ""


# ---- exit and finalization: engine threads outlive the interpreter

# Helpers shared by the exit programs. `at_c_exit` registers a C function of one argument with
# glibc's exit(), which runs it after Python has finalized (in reverse order of registration);
# `open_idle_connection` opens a control connection that sends nothing, makes sure the server has
# accepted it (its connection thread now holds the engine) and returns a bare descriptor that
# Python never closes by itself.
EXIT_HELPERS = """
import ctypes, os, socket, time

libc = ctypes.CDLL(None)
libc.__cxa_atexit.argtypes = [ctypes.c_void_p, ctypes.c_void_p, ctypes.c_void_p]

def at_c_exit(name, arg):
    libc.__cxa_atexit(ctypes.cast(getattr(libc, name), ctypes.c_void_p), ctypes.c_void_p(arg), None)

def accept_queue(port):
    with open("/proc/net/tcp") as f:
        for line in f.read().splitlines()[1:]:
            fields = line.split()
            if fields[3] == "0A" and int(fields[1].split(":")[1], 16) == port:
                return int(fields[4].split(":")[1], 16)
    return None

def open_idle_connection(data_dir):
    host, port = open(os.path.join(data_dir, "vesk.port")).read().strip().rsplit(":", 1)
    conn = socket.create_connection((host, int(port)))
    fd = os.dup(conn.fileno())
    conn.close()
    deadline = time.monotonic() + 20
    while accept_queue(int(port)) != 0:
        if time.monotonic() > deadline:
            raise SystemExit("the control server never accepted the connection")
        time.sleep(0.01)
    return fd
"""

# A function that outlives the interpreter: it waits (without the interpreter lock) for the end of
# a pipe whose write end is closed only once the interpreter is gone, and then asks for the lock.
RUNNING_FUNCTION = """
import threading, vesk

wake_r, wake_w = os.pipe()
started = threading.Event()

def outlives_interpreter():
    started.set()
    while os.read(wake_r, 1):
        pass

vesk.schedule("running", fn=outlives_interpreter, every="1s")
"""


def exit_program(running, connection):
    lines = [EXIT_HELPERS, "import sys, vesk\ndata_dir = sys.argv[1]\n"]
    lines.append('vesk.schedule("idle", fn=lambda: None, every="1h")\n')
    if running:
        lines.append(RUNNING_FUNCTION)
    lines.append("vesk.start(data_dir)\n")
    if running:
        lines.append('if not started.wait(30):\n    sys.exit("the function never started")\n')
    # Registered first, so it runs last: exit() stays busy for 2 s after the interpreter is gone.
    lines.append('at_c_exit("sleep", 2)\n')
    if running:
        # Past the exit hook's grace the function still runs; it wakes only now.
        lines.append('at_c_exit("close", wake_w)\n')
    if connection:
        # Its end lets the connection thread drop the last engine reference, and with it the
        # handlers' functions.
        lines.append('at_c_exit("close", open_idle_connection(data_dir))\n')
    lines.append('print("leaving", flush=True)\n')
    return "".join(lines)


@pytest.mark.parametrize(
    "running, connection",
    [(True, False), (False, True), (True, True)],
    ids=["function-past-grace", "open-connection", "both"],
)
def test_exit_leaves_a_finalized_interpreter_alone(running, connection, run_python, tmp_path, data_dir):
    result = run_python(exit_program(running, connection), argv=[str(tmp_path / "prog.py"), str(data_dir)], timeout=90)
    assert result.returncode == 0, result.stderr
    assert result.stdout == "leaving\n"
    assert result.stderr == ""


EMBEDDING_HOST = r"""
#include <Python.h>
#include <stdio.h>
#include <stdlib.h>
#include <unistd.h>

int main(int argc, char** argv) {
  if (argc != 2) return 2;
  Py_Initialize();
  FILE* script = fopen(argv[1], "r");
  if (script == NULL) return 3;
  int rc = PyRun_SimpleFileEx(script, argv[1], 1) == 0 ? 0 : 4;
  int wake_fd = -1, connection_fd = -1;
  const char* fds = getenv("VESK_TEST_FDS");
  if (fds == NULL || sscanf(fds, "%d %d", &wake_fd, &connection_fd) != 2) rc = 6;
  if (Py_FinalizeEx() < 0) rc = 5;
  /* The host goes on without an interpreter while vesk's threads are still about: the function
     wakes and asks for the lock, the connection ends and its thread drops the engine. */
  if (wake_fd >= 0) close(wake_fd);
  if (connection_fd >= 0) close(connection_fd);
  sleep(2);
  printf("host done\n");
  return rc;
}
"""

EMBEDDED_SCRIPT = EXIT_HELPERS + RUNNING_FUNCTION + """
data_dir = os.environ["VESK_TEST_DATA_DIR"]
vesk.start(data_dir)
if not started.wait(30):
    raise SystemExit("the function never started")
# The host closes both after Py_FinalizeEx.
os.environ["VESK_TEST_FDS"] = f"{wake_w} {open_idle_connection(data_dir)}"
print("script done", flush=True)
"""


def build_embedding_host(tmp_path):
    """Compiles EMBEDDING_HOST against this Python's shared library; None when that cannot be done."""
    import shlex
    import sysconfig

    cc = sysconfig.get_config_var("CC")
    libdir = sysconfig.get_config_var("LIBDIR")
    ldversion = sysconfig.get_config_var("LDVERSION")
    if not cc or not libdir or not ldversion or not sysconfig.get_config_var("Py_ENABLE_SHARED"):
        return None
    source = tmp_path / "host.c"
    source.write_text(EMBEDDING_HOST)
    exe = tmp_path / "host"
    command = [
        *shlex.split(cc), str(source), "-o", str(exe),
        "-I" + sysconfig.get_paths()["include"],
        "-L" + libdir, "-lpython" + ldversion, "-Wl,-rpath," + libdir,
        *shlex.split(sysconfig.get_config_var("LIBS") or ""),
    ]
    try:
        built = subprocess.run(command, capture_output=True, text=True, timeout=120)
    except (OSError, subprocess.TimeoutExpired):
        return None
    return exe if built.returncode == 0 else None


def test_embedding_host_runs_on_after_finalizing(tmp_path, data_dir):
    import vesk

    exe = build_embedding_host(tmp_path)
    if exe is None:
        pytest.skip("cannot build a program that embeds this Python")
    script = tmp_path / "script.py"
    script.write_text(textwrap.dedent(EMBEDDED_SCRIPT))
    env = dict(os.environ)
    env["VESK_TEST_DATA_DIR"] = str(data_dir)
    # The embedded interpreter has no virtual environment: it finds vesk where this one did.
    env["PYTHONPATH"] = os.pathsep.join([os.path.dirname(vesk.__file__), *sys.path])
    result = subprocess.run([str(exe), str(script)], env=env, capture_output=True, text=True, timeout=90)
    assert result.returncode == 0, result.stderr
    assert result.stdout == "script done\nhost done\n"
    assert result.stderr == ""


# ---- fork() after start

# The parent keeps timers firing (each run holds the engine mutex for its flushed appends) and two
# threads calling the module (one may hold GLOBAL_STATE while it waits for the interpreter lock)
# while it forks children one after another; each child does one thing with the module and exits
# normally, through its atexit hooks. A child that hangs is killed and reported.
FORK_PROGRAM = r"""
import json, os, socket, sys, threading, time, traceback, warnings
import vesk

warnings.simplefilter("ignore", DeprecationWarning)  # "use of fork() may lead to deadlocks"

home = sys.argv[1]
parent_dir = os.path.join(home, "parent")
ran = threading.Event()

def tick():
    ran.set()

for i in range(20):
    vesk.schedule(f"tick{i}", fn=tick, every="1s")
vesk.start(parent_dir)
if not ran.wait(30):
    sys.exit("no timer fired in the parent")
stop = threading.Event()

def hammer():
    while not stop.is_set():
        vesk.status("tick0")

hammers = [threading.Thread(target=hammer) for _ in range(2)]
for t in hammers:
    t.start()

def child(kind, n):
    other = os.path.join(home, f"child{n}")
    if kind == "list":
        assert vesk.list() == [], vesk.list()
        assert vesk.status("tick0") is None
    elif kind == "schedule":
        vesk.schedule("from_child", fn=tick, every="1h")
        assert vesk.list() == []
    elif kind == "start_other":
        vesk.schedule("from_child", fn=tick, every="1h")
        vesk.start(other)
        assert [r["id"] for r in vesk.list()] == ["from_child"]
        assert os.path.exists(os.path.join(other, "vesk.port"))
        vesk.shutdown(10)
        assert not os.path.exists(os.path.join(other, "vesk.port"))
    elif kind == "start_other_and_exit":
        vesk.start(other)  # stopped by the child's own exit hook
    elif kind == "start_same":
        try:
            vesk.start(parent_dir)
        except RuntimeError as e:
            assert str(e).startswith("data directory is already locked: "), str(e)
        else:
            raise AssertionError("the parent's directory was not locked")
        assert vesk.list() == []
    elif kind == "shutdown":
        vesk.shutdown(1)
        assert vesk.list() == []
    elif kind == "exit":
        pass

KINDS = ["list", "schedule", "start_other", "start_other_and_exit", "start_same", "shutdown", "exit"]
outcomes = {}
for n in range(5 * len(KINDS)):
    kind = KINDS[n % len(KINDS)]
    pid = os.fork()
    if pid == 0:
        code = 0
        try:
            child(kind, n)
        except BaseException:
            traceback.print_exc()
            code = 1
        sys.exit(code)  # the normal way out: atexit hooks run
    deadline = time.monotonic() + 15
    while True:
        done, status = os.waitpid(pid, os.WNOHANG)
        if done:
            outcomes.setdefault(kind, []).append(os.waitstatus_to_exitcode(status))
            break
        if time.monotonic() > deadline:
            os.kill(pid, 9)
            os.waitpid(pid, 0)
            outcomes.setdefault(kind, []).append("hang")
            break
        time.sleep(0.01)

stop.set()
for t in hammers:
    t.join()
# The parent's control server still answers.
host, port = open(os.path.join(parent_dir, "vesk.port")).read().strip().rsplit(":", 1)
token = open(os.path.join(parent_dir, "vesk.token")).read().strip()
with socket.create_connection((host, int(port)), timeout=10) as s:
    s.sendall(json.dumps({"cmd": "auth", "token": token, "inner": {"cmd": "list"}}).encode() + b"\n")
    reply = json.loads(s.makefile("rb").readline())
rows = sorted(r["id"] for r in reply["data"])
print(json.dumps({"outcomes": outcomes, "control": reply["status"], "rows": rows,
                  "module": sorted(r["id"] for r in vesk.list())}))
vesk.shutdown(30)
"""


def test_fork_children_leave_the_parent_engine_alone(run_python, tmp_path):
    import json

    result = run_python(FORK_PROGRAM, argv=[str(tmp_path / "prog.py"), str(tmp_path)], timeout=240)
    assert result.returncode == 0, result.stderr
    report = json.loads(result.stdout.strip().splitlines()[-1])
    assert report["outcomes"] == {
        kind: [0] * 5
        for kind in ["list", "schedule", "start_other", "start_other_and_exit", "start_same", "shutdown", "exit"]
    }, result.stderr
    ticks = sorted(f"tick{i}" for i in range(20))
    assert report["control"] == "ok"
    assert report["rows"] == ticks and report["module"] == ticks
    # Nothing written by a child: the parent's log holds the parent's timers only, every line whole.
    parent = tmp_path / "parent"
    lines = (parent / "vesk.aof").read_bytes().split(b"\n")
    assert lines[-1] == b""
    ids = set()
    for line in lines[:-1]:
        event = json.loads(line)["event"]
        ids.add(event["spec"]["id"] if "spec" in event else event.get("timer_id"))
    assert ids == set(ticks)
    created = [e for e in read_log(parent) if e["type"] == "TIMER_CREATED"]
    assert len(created) == 20
    # The children that started their own engine on their own directory stopped it again.
    for n in range(35):
        child_dir = tmp_path / f"child{n}"
        if child_dir.exists():
            assert not (child_dir / "vesk.port").exists()
            assert [e["type"] for e in read_log(child_dir)] in ([], ["TIMER_CREATED"])
    assert not (parent / "vesk.port").exists()



QUEUED_FORK_PROGRAM = r"""
import os, sys, warnings
import vesk

warnings.simplefilter("ignore", DeprecationWarning)
home = sys.argv[1]
vesk.schedule("queued", fn=print, every="1h")
pid = os.fork()
if pid == 0:
    vesk.start(os.path.join(home, "child"))
    print("child", [r["id"] for r in vesk.list()], flush=True)
    sys.exit(0)  # the child's exit hook stops the child's engine
_, status = os.waitpid(pid, 0)
vesk.start(os.path.join(home, "parent"))
print("parent", os.waitstatus_to_exitcode(status), [r["id"] for r in vesk.list()], flush=True)
vesk.shutdown(10)
"""


def test_fork_child_of_a_module_not_started_keeps_its_queue(run_python, tmp_path):
    # What the parent queued before any start is the child's too, as any other data of the
    # process; each registers it in its own engine.
    result = run_python(QUEUED_FORK_PROGRAM, argv=[str(tmp_path / "prog.py"), str(tmp_path)], timeout=60)
    assert result.returncode == 0, result.stderr
    assert result.stdout.splitlines() == ["child ['queued']", "parent 0 ['queued']"]
    for name in ("child", "parent"):
        assert [e["type"] for e in read_log(tmp_path / name)] == ["TIMER_CREATED"]
        assert not (tmp_path / name / "vesk.port").exists()


LIVE_CHILD_PROGRAM = r"""
import os, sys, warnings
import vesk

warnings.simplefilter("ignore", DeprecationWarning)
data_dir = sys.argv[1]
vesk.start(data_dir)
to_child, from_parent = os.pipe()
pid = os.fork()
if pid == 0:
    os.close(from_parent)  # so that the read ends should the parent die
    os.read(to_child, 1)  # idle until the parent is done
    sys.exit(0)
vesk.shutdown(10)
vesk.start(data_dir)  # the live child holds no copy of the directory lock, nor of the listener
vesk.shutdown(10)
os.write(from_parent, b"x")
_, status = os.waitpid(pid, 0)
print("child", os.waitstatus_to_exitcode(status))
"""


@pytest.mark.parametrize("port", ["chosen", "fixed"])
def test_a_live_fork_child_does_not_keep_the_parent_directory_locked(run_python, tmp_path, port):
    env = dict(os.environ)
    env.pop("VESK_IPC_PORT", None)
    if port == "fixed":
        # With a fixed port, a child's copy of the listener would keep it bound after the
        # parent's shutdown, and the parent's next start would fail with "Address already in use".
        import socket

        with socket.socket() as s:
            s.bind(("127.0.0.1", 0))
            env["VESK_IPC_PORT"] = str(s.getsockname()[1])
    result = run_python(
        LIVE_CHILD_PROGRAM, argv=[str(tmp_path / "prog.py"), str(tmp_path / "data")], env=env, timeout=60
    )
    assert result.returncode == 0, result.stderr
    assert result.stdout == "child 0\n"


# A registered function that forks: its child returns (or raises) from the call on the engine's
# pool thread, the child's only thread. The parent records each child's pid and waits for it.
FORK_IN_FUNCTION_PROGRAM = r"""
import json, os, sys, threading, time, warnings
import vesk

warnings.simplefilter("ignore", DeprecationWarning)
data_dir = sys.argv[1]
ENDINGS = {"return": lambda: None, "exit3": lambda: sys.exit(3), "raise": lambda: 1 / 0}
children, ready = {}, threading.Event()

def make(ending):
    def job():
        pid = os.fork()
        if pid == 0:
            ENDINGS[ending]()
            return
        children[ending] = pid
        if len(children) == len(ENDINGS):
            ready.set()
    return job

for ending in ENDINGS:
    vesk.schedule(ending, fn=make(ending), after="2s", max_attempts=1)
vesk.start(data_dir)
if not ready.wait(30):
    sys.exit("the functions did not all run")
codes = {}
for ending, pid in children.items():
    deadline = time.monotonic() + 20
    while True:
        done, status = os.waitpid(pid, os.WNOHANG)
        if done:
            codes[ending] = os.waitstatus_to_exitcode(status)
            break
        if time.monotonic() > deadline:
            os.kill(pid, 9)
            os.waitpid(pid, 0)
            codes[ending] = "hang"
            break
        time.sleep(0.01)
print(json.dumps(codes, sort_keys=True), flush=True)
assert os.path.exists(os.path.join(data_dir, "vesk.port"))
vesk.shutdown(10)
"""


def test_a_function_that_forks_ends_its_child_without_returning_into_the_engine(run_python, tmp_path):
    import json

    data_dir = tmp_path / "data"
    result = run_python(FORK_IN_FUNCTION_PROGRAM, argv=[str(tmp_path / "prog.py"), str(data_dir)], timeout=120)
    assert result.returncode == 0, result.stderr
    assert json.loads(result.stdout.splitlines()[-1]) == {"exit3": 3, "raise": 1, "return": 0}
    # The child that raised printed its traceback, as a program's end would.
    assert "ZeroDivisionError: division by zero" in result.stderr
    # Each run recorded once, by the parent: the children wrote nothing.
    for ending in ("return", "exit3", "raise"):
        types = [e["type"] for e in events_of(data_dir, ending)]
        assert types == ["TIMER_CREATED", "RUN_DUE", "RUN_STARTED", "RUN_SUCCEEDED"], (ending, types)


# A fork on an engine thread outside the function's call: from a finalizer or a dunder method that
# the engine thread runs before or after the call. The child goes on from the fork; it must end at
# the first point where the engine thread comes back into the module, as a program ends (its exit
# hooks run), and never run a function or write the parent's log. Each function notes the pid
# that ran it; each place forks once.
FORK_OUTSIDE_CALL_PROGRAM = r"""
import atexit, contextvars, inspect, json, os, sys, threading, time, warnings
import vesk

warnings.simplefilter("ignore", DeprecationWarning)
data_dir, place, notes = sys.argv[1], sys.argv[2], sys.argv[3]
parent = os.getpid()
children, forked = [], threading.Event()

def note(text):
    with open(notes, "a") as f:
        f.write(f"{os.getpid()} {text}\n")

def fork_here():
    if os.getpid() != parent or children:
        return
    pid = os.fork()
    if pid == 0:
        atexit.register(note, "child ended")
        return
    children.append(pid)
    forked.set()

class ForksWhenReleased:
    def __del__(self):
        fork_here()

class ForksInStr(Exception):
    def __str__(self):
        fork_here()
        return "text"

class ForksInStrAndExits(Exception):
    def __str__(self):
        fork_here()
        if os.getpid() != parent:
            sys.exit(3)  # the child's own end, with its status
        return "text"

def returns_forker():
    note("place")
    return ForksWhenReleased()

def raises_forker():
    note("place")
    raise ForksInStr()

def raises_exiting_forker():
    note("place")
    raise ForksInStrAndExits()

def raises_with_a_forking_local():
    note("place")
    local = ForksWhenReleased()  # freed with the exception's traceback
    raise ValueError("x")

class ReleasedAfterItsLastRun:
    def __call__(self):
        note("place")
        # The run in flight holds the last reference, dropped on an engine thread at its end and
        # released by the next thread that takes the interpreter lock: an engine thread here.
        vesk.schedule("place", fn=lambda: note("place"), every="1s")

    def __del__(self):
        fork_here()

class ForksInSignature:
    @property
    def __signature__(self):
        fork_here()
        return inspect.Signature()

    def __call__(self):
        note("place")

local = threading.local()

def keeps_a_thread_local():
    note("place")
    local.value = ForksWhenReleased()  # freed with the pool thread's state when it lets the lock go

var = contextvars.ContextVar("var")

def keeps_a_context_value():
    note("place")
    var.set(ForksWhenReleased())  # freed when the pool thread's state is deleted

PLACES = {
    "returned": lambda: returns_forker,
    "str": lambda: raises_forker,
    "str_exits": lambda: raises_exiting_forker,
    "traceback": lambda: raises_with_a_forking_local,
    "released": ReleasedAfterItsLastRun,
    "signature": ForksInSignature,
    "thread_local": lambda: keeps_a_thread_local,
    "context": lambda: keeps_a_context_value,
}
vesk.schedule("place", fn=PLACES[place](), every="1s", max_attempts=1)
vesk.schedule("other", fn=lambda: note("other"), every="1s")
vesk.start(data_dir)
if not forked.wait(60):
    sys.exit("nothing forked")
t0 = time.monotonic()
while True:
    done, status = os.waitpid(children[0], os.WNOHANG)
    if done:
        code = os.waitstatus_to_exitcode(status)
        break
    if time.monotonic() - t0 > 60:
        os.kill(children[0], 9)
        os.waitpid(children[0], 0)
        code = "hang"
        break
    time.sleep(0.01)
elapsed = time.monotonic() - t0
# A few more runs of the parent, then a stop that waits for every run in flight.
def runs():
    with open(notes) as f:
        return sum(1 for line in f if line.startswith(f"{parent} "))
seen, deadline = runs(), time.monotonic() + 60
while runs() < seen + 4 and time.monotonic() < deadline:
    time.sleep(0.01)
vesk.shutdown(30)
print(json.dumps({"parent": parent, "child": children[0], "code": code, "elapsed": elapsed}))
"""


@pytest.mark.parametrize(
    "place", ["returned", "str", "str_exits", "traceback", "released", "signature", "thread_local", "context"])
def test_a_child_forked_outside_the_call_on_an_engine_thread_ends_there(run_python, tmp_path, place):
    import collections
    import json

    data_dir, notes = tmp_path / "data", tmp_path / "notes"
    result = run_python(FORK_OUTSIDE_CALL_PROGRAM, argv=[str(tmp_path / "prog.py"), str(data_dir), place, str(notes)],
                        timeout=180)
    assert result.returncode == 0, result.stderr
    assert result.stderr == ""
    report = json.loads(result.stdout.splitlines()[-1])
    assert report["code"] == (3 if place == "str_exits" else 0)
    assert report["elapsed"] < 5  # it took milliseconds; a child that went back into the engine lingered 10 s
    # The child ran no function and ended as a program ends; but for a fork while the thread's
    # state was being deleted, after which no Python code can run there any more.
    lines = notes.read_text().splitlines()
    by_child = [line for line in lines if not line.startswith(f"{report['parent']} ")]
    assert by_child == ([] if place == "context" else [f"{report['child']} child ended"])
    # The parent's log holds what the parent did, once: one outcome per run, one run per call.
    events = read_log(data_dir)
    for timer in ("place", "other"):
        runs = [e for e in events if e.get("timer_id") == timer]
        per_run = collections.Counter((e["run_id"], e["type"]) for e in runs)
        assert max(per_run.values()) == 1, (timer, per_run)
        started = [e for e in runs if e["type"] == "RUN_STARTED"]
        calls = [line for line in lines if line == f"{report['parent']} {timer}"]
        assert len(started) == len(calls), timer
        assert all((e["run_id"], "RUN_DUE") in per_run for e in started), timer
        ended = [e for e in runs if e["type"] in ("RUN_SUCCEEDED", "RUN_FAILED")]
        assert len(ended) == len(started), timer

# ---- no start after the exit hook

# Callbacks registered before `import vesk` run after vesk's exit hook (atexit runs them last in,
# first out), as does a daemon thread still running then. Each tries to start an engine on its own
# directory and reports what happened on stdout.
LATE_START_PROGRAM = r"""
import asyncio, atexit, os, sys, threading

home = sys.argv[1]
go, done = threading.Event(), threading.Event()

def try_start(label, call):
    try:
        call()
    except RuntimeError as e:
        print(f"{label}: RuntimeError: {e}", flush=True)
    else:
        print(f"{label}: started", flush=True)

def daemon():
    go.wait()
    try_start("thread", lambda: vesk.start(os.path.join(home, "thread")))
    done.set()

def late():
    try_start("start", lambda: vesk.start(os.path.join(home, "late")))
    try_start("start_used", lambda: vesk.start(os.path.join(home, "used")))
    try_start("astart", lambda: asyncio.run(vesk.astart(os.path.join(home, "alate"))))
    go.set()
    if not done.wait(20):
        print("thread: no answer", flush=True)

atexit.register(late)
import vesk
threading.Thread(target=daemon, daemon=True).start()
if sys.argv[2] == "used":
    vesk.schedule("t", fn=lambda: None, every="1h")
    vesk.start(os.path.join(home, "used"))
print("leaving", flush=True)
"""


@pytest.mark.parametrize("used", ["used", "unused"])
def test_no_start_after_the_exit_hook(run_python, tmp_path, used):
    home = tmp_path / "home"
    home.mkdir()
    result = run_python(LATE_START_PROGRAM, argv=[str(tmp_path / "prog.py"), str(home), used], timeout=60)
    assert result.returncode == 0, result.stderr
    text = "RuntimeError: vesk cannot start: the interpreter is shutting down (its exit hook has run)"
    assert result.stdout.splitlines() == [
        "leaving",
        f"start: {text}",
        f"start_used: {text}",
        f"astart: {text}",
        f"thread: {text}",
    ], result.stderr
    # Nothing created: no directory for the refused starts; the engine used earlier was stopped.
    assert sorted(p.name for p in home.iterdir()) == (["used"] if used == "used" else [])
    if used == "used":
        assert not (home / "used" / "vesk.port").exists()


# ---- garbage collection of workers and their tasks

GC_CYCLES = {
    # A closure over the worker: function -> cell -> worker -> its tasks -> function.
    "closure": """
        def make():
            w = vesk.Worker("127.0.0.1:9", "tok")
            @w.task("t")
            def task(payload):
                return w
            return weakref.ref(task)
    """,
    # A bound method of an object that owns the worker.
    "bound method": """
        class Owner:
            def __init__(self):
                self.worker = vesk.Worker("127.0.0.1:9", "tok")
                self.worker.task("t")(self.handle)
            def handle(self, payload):
                pass
        def make():
            return weakref.ref(Owner())
    """,
    # The worker is gone; the decorator outlives it and its task refers back to the decorator.
    "decorator": """
        def make():
            deco = vesk.Worker("127.0.0.1:9", "tok").task("t")
            def task(payload):
                return deco
            deco(task)
            return weakref.ref(task)
    """,
}


@pytest.mark.parametrize("case", list(GC_CYCLES))
def test_a_task_that_refers_back_to_its_worker_is_collected(case, run_python):
    result = run_python(
        "import gc, weakref, vesk\n"
        + textwrap.dedent(GC_CYCLES[case])
        + textwrap.dedent("""
            probe = make()
            gc.collect()
            assert probe() is None, "the cycle survived a collection"
            # Many such workers leave no growing heap behind.
            for _ in range(2000):
                make()
            gc.collect()
            assert not [o for o in gc.get_objects() if type(o).__name__ == "Worker"]
            print("collected")
        """),
        timeout=120,
    )
    assert result.returncode == 0, result.stderr
    assert result.stdout.strip() == "collected"


def test_a_live_decorator_keeps_its_worker_tasks_alive(run_python):
    # Only garbage is collected: a decorator still held keeps the tasks it shares with its worker
    # (and, through a task that refers to it, the worker) alive until it goes too.
    result = run_python("""
        import gc, weakref, vesk
        def make():
            w = vesk.Worker("127.0.0.1:9", "tok")
            @w.task("u")
            def task(payload):
                return w
            return w.task("t"), weakref.ref(task)
        deco, probe = make()
        gc.collect()
        assert probe() is not None, "a task of a live decorator was collected"
        assert deco(print) is print
        del deco
        gc.collect()
        assert probe() is None, "the cycle survived its last decorator"
        print("ok")
    """, timeout=120)
    assert result.returncode == 0, result.stderr
    assert result.stdout.strip() == "ok"


# ---- Ctrl-C reaches a caller blocked in the module

SHUTDOWN_INTERRUPTED = """
    import os, signal, sys, threading, time, vesk

    data_dir = sys.argv[1]
    entered, release = threading.Event(), threading.Event()

    def hang():
        entered.set()
        release.wait()  # only the test lets it go: for shutdown, the function hangs

    vesk.schedule("hang", fn=hang, every="1s")
    vesk.start(data_dir)
    assert entered.wait(30), "the function never started"

    def interrupt_once_shutdown_waits():
        # shutdown takes the engine out of the module before it waits: status then says None.
        while vesk.status("hang") is not None:
            time.sleep(0.01)
        global signalled
        signalled = time.monotonic()
        if {to_main_thread}:
            signal.pthread_kill(threading.main_thread().ident, signal.SIGINT)
        else:
            os.kill(os.getpid(), signal.SIGINT)

    threading.Thread(target=interrupt_once_shutdown_waits, daemon=True).start()
    try:
        vesk.shutdown(300)
    except KeyboardInterrupt:
        print("interrupted after", round(time.monotonic() - signalled, 1), flush=True)
    else:
        sys.exit("shutdown returned")

    # Interrupted, the engine is left stopping as after a time-out: still started, taking no new
    # work, and a later shutdown finishes it once the function returns.
    assert vesk.status("hang")["state"] == "running", vesk.status("hang")
    try:
        vesk.schedule("late", fn=print, every="1h")
    except RuntimeError as e:
        assert str(e) == "engine has already been shut down", e
    else:
        sys.exit("a stopping engine took new work")
    release.set()
    assert vesk.shutdown(60) is None
    assert not os.path.exists(os.path.join(data_dir, "vesk.port"))
    vesk.start(data_dir)
    vesk.shutdown(60)
    print("finished")
"""


@pytest.mark.parametrize("to_main_thread", [False, True], ids=["to the process", "to the main thread"])
def test_ctrl_c_interrupts_a_shutdown_waiting_for_a_hanging_function(to_main_thread, run_python, tmp_path):
    data_dir = tmp_path / "data"
    result = run_python(
        SHUTDOWN_INTERRUPTED.replace("{to_main_thread}", str(to_main_thread)),
        argv=[str(tmp_path / "prog.py"), str(data_dir)],
        timeout=90,
    )
    assert result.returncode == 0, result.stderr
    interrupted, finished = result.stdout.splitlines()
    assert finished == "finished"
    # Promptly: the shutdown would otherwise wait for its whole time-out of 300 s.
    assert float(interrupted.split()[-1]) < 15, interrupted


REMOTE_INTERRUPTED = """
    import os, sys, time, vesk

    server, pid_file = sys.argv[1], sys.argv[2]
    call = {call}
    with open(pid_file + ".tmp", "w") as f:
        f.write(str(os.getpid()))
    os.rename(pid_file + ".tmp", pid_file)
    try:
        call()
    except BaseException as e:
        print(type(e).__name__, flush=True)
"""

REMOTE_CALLS = {
    # The poll, held open by the service, waits with the interpreter lock released.
    "Worker.run": ('vesk.Worker(server, "tok", "w1").run', 2),
    "Worker.run_once": ('lambda: vesk.Worker(server, "tok", "w1").run_once(3600)', 2),
    # A request of the client, which waits with the interpreter lock released as well.
    "Client.list": ('vesk.Client(server, "tok").list', 1),
}


def run_beside_a_held_request(run_python, service, tmp_path, source, args, requests, interrupt):
    """Runs `source` as a program (argv: the service's address, a file it writes its pid to, then
    `args`) until the service holds the last of its `requests` open, sends it SIGINT if
    `interrupt`, and waits for it to end; the service lets go of the request only then. Returns
    the CompletedProcess and the seconds from the held request (or the signal) to the end."""
    import threading

    pid_file = tmp_path / "pid"
    outcome = {}

    def child():
        try:
            outcome["result"] = run_python(source, timeout=90,
                                           argv=[str(tmp_path / "prog.py"), service.address, str(pid_file), *args])
        except BaseException as e:  # reported below
            outcome["error"] = e

    runner = threading.Thread(target=child)
    runner.start()
    try:
        pid = int(wait_for(lambda: pid_file.exists() and pid_file.read_text(), timeout=60, message="child pid"))
        assert service.wait_requests(requests, timeout=60)
        began = time.monotonic()
        if interrupt:
            os.kill(pid, signal.SIGINT)
        runner.join(90)
        ended = time.monotonic()
    finally:
        service.release()
        runner.join(90)
    assert "error" not in outcome, outcome.get("error")
    return outcome["result"], ended - began


@pytest.mark.parametrize("name", list(REMOTE_CALLS))
def test_ctrl_c_interrupts_a_request_the_service_holds_open(name, run_python, service, tmp_path):
    call, requests_before_hold = REMOTE_CALLS[name]
    for _ in range(requests_before_hold - 1):
        service.push(raw_reply(200, "{}"))
    service.push_hold()
    result, seconds = run_beside_a_held_request(run_python, service, tmp_path, REMOTE_INTERRUPTED.replace("{call}", call),
                                                [], requests_before_hold, interrupt=True)
    assert result.stdout.strip() == "KeyboardInterrupt", (result.stdout, result.stderr)
    # Well before the poll's 20 s or the request's 30 s time-out would have ended the wait.
    assert seconds < 15


SIDE_THREAD_REQUEST = """
    import os, sys, threading, vesk

    server, pid_file, interrupt = sys.argv[1], sys.argv[2], sys.argv[3] == "interrupt"
    ended = threading.Event()

    def request():
        try:
            vesk.Client(server, "tok").list()
        except BaseException as e:
            print("request ended:", type(e).__name__, flush=True)
        ended.set()

    threading.Thread(target=request, daemon=True).start()
    with open(pid_file + ".tmp", "w") as f:
        f.write(str(os.getpid()))
    os.rename(pid_file + ".tmp", pid_file)
    if interrupt:
        try:
            ended.wait()
        except KeyboardInterrupt:
            print("KeyboardInterrupt", flush=True)
    else:
        print("main thread done", flush=True)
"""


@pytest.mark.parametrize("how", ["interrupt", "exit"])
def test_a_request_on_a_side_thread_holds_up_neither_ctrl_c_nor_the_exit(how, run_python, service, tmp_path):
    # The service holds the request open until the end of the test: whatever the program prints
    # comes while its daemon thread still waits in that request.
    service.push_hold()
    result, seconds = run_beside_a_held_request(run_python, service, tmp_path, SIDE_THREAD_REQUEST, [how], 1,
                                                interrupt=how == "interrupt")
    assert result.returncode == 0, result.stderr
    # Nothing from the request's thread: the program ended before the request did.
    assert result.stdout == ("KeyboardInterrupt\n" if how == "interrupt" else "main thread done\n")
    # Well before the request's 30 s time-out would have ended the wait.
    assert seconds < 15


SLOW_C_EXIT = r"""
#include <stdlib.h>
#include <unistd.h>
static void linger(void) { usleep(500000); }
__attribute__((constructor)) static void add_linger(void) { atexit(linger); }
"""

REQUESTS_AT_EXIT = """
    import ctypes, sys, threading, vesk

    ctypes.CDLL(sys.argv[2])  # its C exit handler keeps the process alive after finalization
    client = vesk.Client(sys.argv[1], "tok")
    waiting = threading.Barrier(9)

    def request():
        waiting.wait()
        client.list()

    for _ in range(8):
        threading.Thread(target=request, daemon=True).start()
    waiting.wait()
"""


def test_requests_still_waiting_when_the_interpreter_is_gone_leave_it_alone(tmp_path):
    # Daemon threads wait in requests that are never answered while the program ends, and the
    # process outlives its finalized interpreter for a while in a C exit handler. A waiting request
    # checks for signals now and then; once the interpreter is finalizing it must no longer ask for
    # the interpreter lock, which after finalization would touch freed state (a crash, now and then).
    import socket

    shim = tmp_path / "slow_exit.so"
    (tmp_path / "slow_exit.c").write_text(SLOW_C_EXIT)
    subprocess.run(["cc", "-shared", "-fPIC", "-o", str(shim), str(tmp_path / "slow_exit.c")], check=True)
    script = tmp_path / "prog.py"
    script.write_text(textwrap.dedent(REQUESTS_AT_EXIT))
    with socket.socket() as silent:  # listens, and never accepts or answers
        silent.bind(("127.0.0.1", 0))
        silent.listen(128)
        address = "http://127.0.0.1:%d" % silent.getsockname()[1]
        runs = [subprocess.Popen([sys.executable, str(script), address, str(shim)], stdout=subprocess.PIPE,
                                 stderr=subprocess.PIPE, text=True) for _ in range(12)]
        for proc in runs:
            out, err = proc.communicate(timeout=120)
            assert proc.returncode == 0, err
