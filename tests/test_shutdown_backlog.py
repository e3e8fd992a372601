"""More runs fall due than the engine runs functions at once, so many wait to begin. Once a stop is
asked for, none of those begins: a shutdown then ends with the runs already under way, and a
restart runs every timer again."""

import datetime as dt
import threading
import time

import pytest

import vesk
from conftest import read_log, wait_for

# Well above the number of functions the engine runs at once (its threads for them), so that a
# backlog of runs waits to begin whatever the speed of the disk.
TIMERS = 700
NAMES = [f"backlog-{i}" for i in range(TIMERS)]


def count(data_dir, event_type):
    return sum(1 for e in read_log(data_dir) if e["type"] == event_type)


def ended_runs(data_dir):
    return count(data_dir, "RUN_SUCCEEDED") + count(data_dir, "RUN_FAILED")


def test_shutdown_drops_the_runs_not_yet_begun_and_a_restart_runs_them(data_dir):
    release = threading.Event()
    called = []

    def blocks(ctx):
        called.append(ctx["timer_id"])
        release.wait(120)

    vesk.start(str(data_dir))
    try:
        for name in NAMES:
            vesk.schedule(name, fn=blocks, every="1s")
        # Each timer's first run comes a second after its registration.
        due = dt.datetime.now(dt.timezone.utc) + dt.timedelta(seconds=1)
        wait_for(lambda: called and dt.datetime.now(dt.timezone.utc) > due, timeout=60, message="the backlog")

        # The functions under way hold the shutdown back: it times out, but the stop is asked for.
        with pytest.raises(RuntimeError, match=r"^shutdown timed out after 200ms$"):
            vesk.shutdown(0.2)
        begun = count(data_dir, "RUN_DUE")
        assert 0 < begun < TIMERS, "no backlog waited to begin"
    finally:
        release.set()
    vesk.shutdown(60)

    # Nothing began after the stop; every run that had begun called its function and ended.
    assert count(data_dir, "RUN_DUE") == begun
    assert len(called) == begun
    assert ended_runs(data_dir) == begun

    ran = set()
    vesk.start(str(data_dir))
    for name in NAMES:
        vesk.schedule(name, fn=lambda ctx: ran.add(ctx["timer_id"]), every="1s")
    wait_for(lambda: len(ran) == TIMERS, timeout=120, interval=0.1, message="every timer to run again")
    vesk.shutdown(60)


EXIT_PROGRAM = """
import datetime as dt, json, os, sys, threading, time, vesk

NAMES = [f"backlog-{{i}}" for i in range({timers})]
release = threading.Event()
called = []

def job(ctx):
    called.append(ctx["timer_id"])
    release.wait(120)

vesk.start(sys.argv[1])
for name in NAMES:
    vesk.schedule(name, fn=job, every="1s")
due = dt.datetime.now(dt.timezone.utc) + dt.timedelta(seconds=1)
deadline = time.monotonic() + 60
while not (called and dt.datetime.now(dt.timezone.utc) > due):
    if time.monotonic() > deadline:
        sys.exit("no backlog")
    time.sleep(0.01)
{leave}
"""

# Two ways to leave with a backlog waiting to begin and no shutdown that succeeded. Each prints the
# number of runs begun when the stop was asked for, or -1 when it cannot know it.
LEAVE = {
    # A shutdown that timed out has asked for the stop; the functions are let go only then. The
    # exit hook must end what had begun and begin nothing more.
    "after a timed-out shutdown": """
try:
    vesk.shutdown(0.2)
except RuntimeError:
    pass
with open(os.path.join(sys.argv[1], "vesk.aof")) as log:
    print(sum(json.loads(line)["event"]["type"] == "RUN_DUE" for line in log), flush=True)
release.set()
""",
    # The exit hook asks for the stop itself. The functions are let go a second after the hook
    # has taken the engine out of the module (vesk.status then answers None): well after the
    # stop, and well inside the hook's five seconds.
    "without any shutdown": """
def let_go():
    while vesk.status(NAMES[0]) is not None:
        time.sleep(0.01)
    time.sleep(1)
    release.set()

threading.Thread(target=let_go, daemon=True).start()
print(-1, flush=True)
""",
}


@pytest.mark.parametrize("leave", list(LEAVE))
def test_exit_with_a_backlog_ends_what_had_begun_and_begins_nothing_more(leave, run_python, data_dir):
    program = EXIT_PROGRAM.format(timers=TIMERS, leave=LEAVE[leave])
    result = run_python(program, argv=["prog.py", str(data_dir)], timeout=180)
    assert result.returncode == 0, result.stderr
    assert result.stderr == ""
    begun_at_stop = int(result.stdout)
    begun = count(data_dir, "RUN_DUE")
    assert 0 < begun < TIMERS, "no backlog waited to begin"
    if begun_at_stop >= 0:
        assert begun == begun_at_stop
    # The exit hook's shutdown succeeded: no run was left begun and never ended.
    assert ended_runs(data_dir) == begun
