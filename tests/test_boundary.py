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

from conftest import wait_for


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
