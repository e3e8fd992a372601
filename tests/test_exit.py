"""A program that never calls vesk.shutdown() still exits promptly and cleanly."""

import time

import pytest

import vesk
from conftest import events_of

PROGRAM = """
import datetime as dt, sys, threading, time, vesk

started = threading.Event()

def {body}

vesk.schedule("job", fn=job, at=dt.datetime.now(dt.timezone.utc) + dt.timedelta(seconds=1))
vesk.schedule("idle", fn=lambda: None, every="1h")
vesk.start(sys.argv[1] if len(sys.argv) > 1 else {data_dir!r})
if not started.wait(20):
    sys.exit("the job never started")
print("leaving", flush=True)
"""

BODIES = {
    # Returns at once: the engine is idle at exit.
    "quick": "job():\n    started.set()",
    # Sleeps far past the exit: the exit hook's grace period runs out.
    "sleeping": "job():\n    started.set()\n    time.sleep(120)",
    # Spins in Python, asking for the interpreter lock over and over while it finalizes.
    "busy": "job():\n    started.set()\n    while True:\n        pass",
}


@pytest.mark.parametrize("kind", list(BODIES))
def test_exit_without_shutdown(kind, run_python, data_dir):
    t0 = time.monotonic()
    result = run_python(PROGRAM.format(body=BODIES[kind], data_dir=str(data_dir)), timeout=60)
    elapsed = time.monotonic() - t0
    assert result.returncode == 0, result.stderr
    assert result.stdout == "leaving\n"
    assert result.stderr == ""
    # The grace period is five seconds; a hang would run into the subprocess time-out.
    assert elapsed < 30
    # The lock went with the process and the log reads back whole.
    vesk.start(str(data_dir))
    assert vesk.status("idle")["state"] == "orphaned"
    types = [e["type"] for e in events_of(data_dir, "job")]
    assert types[:3] == ["TIMER_CREATED", "RUN_DUE", "RUN_STARTED"]
    if kind == "quick":
        assert types[3:] == ["RUN_SUCCEEDED"]
