"""A log changed under a running engine by another process: the engine stops instead of writing
after the change. The directory opens again after a cut or an appended entry, and refuses to open
while an appended line that is not an entry stays in the log."""

import pathlib

import pytest

import vesk
from conftest import read_log

# The other process: changes the log, then keeps a copy of what it left.
TAMPER = """
import shutil, sys
aof, how, copy_to = sys.argv[1:]
with open(aof, "r+b") as f:
    size = f.seek(0, 2)
    if how == "cut inside the last line":
        f.truncate(size - 20)
    elif how == "cut to length 0":
        f.truncate(0)
    elif how == "a line that is not an entry appended":
        f.seek(0, 2)
        f.write(b"not an entry\\n")
    else:
        f.seek(0)
        first = f.readline()
        f.seek(0, 2)
        f.write(first)
shutil.copy(aof, copy_to)
"""

TESTS = str(pathlib.Path(__file__).resolve().parent)

# Run in a process of its own, so that its standard error can be read. The timer's first run is
# held inside its function while another process changes the log: its RUN_DUE and RUN_STARTED
# are then the last lines, and its outcome is the next line the engine appends.
PROGRAM = f"TAMPER = {TAMPER!r}\n" + """
import os, subprocess, sys, threading, time
import vesk

data, how, copy_to, tests = sys.argv[1:5]
aof = os.path.join(data, "vesk.aof")
inside, release = threading.Event(), threading.Event()

def job():
    inside.set()
    release.wait(60)

vesk.schedule("t", fn=job, every="1s")
vesk.start(data)
assert inside.wait(60), "the run never began"
subprocess.run([sys.executable, "-c", TAMPER, aof, how, copy_to], check=True)
release.set()
deadline = time.monotonic() + 60
while vesk.status("t")["state"] == "running" and time.monotonic() < deadline:
    time.sleep(0.01)
print("state:", vesk.status("t")["state"])
try:
    vesk.schedule("after", fn=job, every="1h")
except RuntimeError as e:
    print("after:", e)
# A stopped engine writes nothing: a compaction would set the changed log aside and start a clean
# one, so that the next start would open as if nothing had happened.
sys.path.insert(0, tests)
from control_client import control
reply = control(data, {"cmd": "compact"})
print("compact:", reply["status"], reply.get("message"))
vesk.shutdown(5.0)
"""


@pytest.mark.parametrize("how, timers_after, torn", [
    ("cut inside the last line", ["t"], True),
    ("cut to length 0", [], False),
    ("a line appended", ["t"], False),
])
def test_a_log_changed_by_another_process_stops_the_engine_and_the_directory_opens_again(
        run_python, tmp_path, data_dir, capfd, how, timers_after, torn):
    left = tmp_path / "left by the other process"
    result = run_python(PROGRAM, argv=[str(tmp_path / "prog.py"), str(data_dir), how, str(left), TESTS])
    assert result.returncode == 0, result.stderr
    aof = data_dir / "vesk.aof"
    changed = f"the log file {aof} was changed by another process"
    assert result.stdout.splitlines() == [
        "state: orphaned", "after: engine has already been shut down",
        f"compact: error log I/O error: engine stopped after durable log append failed: {changed}"]
    errors = [line for line in result.stderr.splitlines() if line.startswith("[vesk] ERROR")]
    assert errors == [f"[vesk] ERROR: stopping engine after durable log append failed: "
                      f"log I/O error: {changed}"], result.stderr
    # Neither the run's outcome nor a compaction wrote anything after the change.
    assert aof.read_bytes() == left.read_bytes()
    assert sorted(p.name for p in data_dir.iterdir() if p.name.startswith("vesk.aof")) == ["vesk.aof"]
    assert not (data_dir / "vesk.snapshot").exists()

    capfd.readouterr()
    vesk.start(str(data_dir))
    # The cut line is dropped as a torn tail.
    warnings = [line for line in capfd.readouterr().err.splitlines() if "WARNING" in line]
    assert len(warnings) == (1 if torn else 0), warnings
    for line in warnings:
        assert line.startswith(f"[vesk] WARNING: ignoring truncated log tail at line 3 in {aof}: EOF while parsing")
    assert [row["id"] for row in vesk.list()] == timers_after
    # The next line goes after the whole lines: every line of the log reads.
    vesk.schedule("again", fn=lambda: None, every="1h")
    last = read_log(data_dir)[-1]
    assert last["type"] == "TIMER_CREATED" and last["spec"]["id"] == "again"


def test_a_line_appended_that_is_not_an_entry_fails_every_start_until_it_is_removed(run_python, tmp_path, data_dir):
    how = "a line that is not an entry appended"
    left = tmp_path / "left by the other process"
    result = run_python(PROGRAM, argv=[str(tmp_path / "prog.py"), str(data_dir), how, str(left), TESTS])
    assert result.returncode == 0, result.stderr
    # The engine stops as for any other change.
    aof = data_dir / "vesk.aof"
    assert result.stdout.splitlines() == [
        "state: orphaned", "after: engine has already been shut down",
        f"compact: error log I/O error: engine stopped after durable log append failed: "
        f"the log file {aof} was changed by another process"]
    assert "was changed by another process" in result.stderr
    assert aof.read_bytes() == left.read_bytes()

    # Lines 1 to 3 are the engine's (the definition, RUN_DUE, RUN_STARTED); the 4th is refused.
    for _ in range(2):
        with pytest.raises(RuntimeError) as refused:
            vesk.start(str(data_dir))
        assert str(refused.value) == f"corrupt log line 4 in {aof}: expected ident at line 1 column 2"
    aof.write_bytes(aof.read_bytes().removesuffix(b"not an entry\n"))
    vesk.start(str(data_dir))
    assert [row["id"] for row in vesk.list()] == ["t"]
