"""start / shutdown and their asyncio twins."""

import asyncio
import json
import threading

import pytest

import vesk
from conftest import events_of, read_log, wait_for


def noop():
    pass


def test_start_and_shutdown_repeatedly_in_one_process(data_dir):
    for _ in range(3):
        vesk.schedule("t", fn=noop, every="1h")
        vesk.start(str(data_dir))
        port = (data_dir / "vesk.port").read_text()
        assert port.startswith("127.0.0.1:") and port.endswith("\n")
        assert vesk.status("t")["state"] == "scheduled"
        vesk.shutdown()
        assert not (data_dir / "vesk.port").exists()
        assert not (data_dir / "vesk.sock").exists()
        assert vesk.list() == []
    # One definition, registered three times: created once, never updated.
    assert [e["type"] for e in events_of(data_dir, "t")] == ["TIMER_CREATED"]


def test_second_start_is_refused_and_leaves_the_engine_running(started, tmp_path):
    vesk.schedule("t", fn=noop, every="1h")
    with pytest.raises(RuntimeError, match="^engine already started$"):
        vesk.start(str(tmp_path / "other"))
    assert not (tmp_path / "other").exists()
    assert vesk.status("t")["state"] == "scheduled"


def test_refused_timeout_keeps_the_module_started(started):
    with pytest.raises(ValueError, match="^timeout must be a non-negative number$"):
        vesk.shutdown(float("nan"))
    with pytest.raises(ValueError, match="^timeout must be a non-negative number$"):
        vesk.shutdown(-0.001)
    assert (started / "vesk.port").exists()
    vesk.shutdown()
    assert not (started / "vesk.port").exists()


def test_zero_and_negative_zero_timeouts_succeed_without_runs(data_dir):
    vesk.start(str(data_dir))
    vesk.shutdown(0)
    vesk.start(str(data_dir))
    vesk.shutdown(-0.0)


def test_shutdown_timeout_while_a_function_sleeps(started):
    entered, release = threading.Event(), threading.Event()

    def sleeper():
        entered.set()
        release.wait(60)

    vesk.schedule("sleeper", fn=sleeper, every="1s")
    assert entered.wait(15)
    with pytest.raises(RuntimeError, match=r"^shutdown timed out after 200ms$"):
        vesk.shutdown(0.2)
    # Still started: a start is refused, and the engine takes no new work.
    with pytest.raises(RuntimeError, match="^engine already started$"):
        vesk.start(str(started))
    with pytest.raises(RuntimeError, match="^engine has already been shut down$"):
        vesk.schedule("late", fn=noop, every="1h")
    release.set()
    vesk.shutdown(30)
    types = [e["type"] for e in events_of(started, "sleeper")]
    # The run in flight finished and was recorded; nothing was scheduled after it.
    assert types[-1] == "RUN_SUCCEEDED"
    assert types.count("RUN_DUE") == 1


def test_failed_shutdown_keeps_an_engine_started_meanwhile_by_another_thread(started, tmp_path):
    entered, release = threading.Event(), threading.Event()

    def sleeper():
        entered.set()
        release.wait(60)

    vesk.schedule("sleeper", fn=sleeper, every="1s")
    assert entered.wait(15)
    outcome = []

    def stop():
        try:
            vesk.shutdown(5.0)
        except RuntimeError as e:
            outcome.append(str(e))

    stopper = threading.Thread(target=stop)
    stopper.start()
    # The stopping thread has taken the engine out: the module counts as not started.
    wait_for(lambda: vesk.list() == [], message="the engine to be taken out")
    other = tmp_path / "other"
    vesk.schedule("newer", fn=noop, every="1h")
    vesk.start(str(other))
    stopper.join(30)
    assert outcome == ["shutdown timed out after 5000ms"]
    # The engine started meanwhile stays the module's; the one that failed to stop is let go.
    assert vesk.status("newer")["state"] == "scheduled"
    assert vesk.status("sleeper") is None
    assert not (started / "vesk.port").exists()
    release.set()
    vesk.shutdown(30)
    assert not (other / "vesk.port").exists()

    # Once its run returns, the engine let go ends and frees its directory.
    def restart_first():
        try:
            vesk.start(str(started))
        except RuntimeError:
            return False
        return True

    wait_for(restart_first, timeout=30, interval=0.1, message="the first directory to be free again")
    vesk.shutdown()


def test_failed_control_server_start_leaves_nothing_behind(data_dir, monkeypatch):
    vesk.schedule("queued", fn=noop, every="1h")
    monkeypatch.setenv("VESK_IPC_HOST", "0.0.0.0")
    monkeypatch.delenv("VESK_UNSAFE_ALLOW_REMOTE_IPC", raising=False)
    with pytest.raises(RuntimeError) as info:
        vesk.start(str(data_dir))
    assert str(info.value) == (
        "IPC unavailable: refusing to bind IPC to non-loopback host 0.0.0.0; "
        "set VESK_UNSAFE_ALLOW_REMOTE_IPC=1 only if you understand the risk"
    )
    assert not (data_dir / "vesk.port").exists()
    assert vesk.list() == []
    monkeypatch.delenv("VESK_IPC_HOST")
    # The directory lock was freed, and the failed start left the queue as it was: the timer it
    # wrote is registered again, with its function, and written no second time.
    vesk.start(str(data_dir))
    assert vesk.status("queued")["state"] == "scheduled"
    assert [e["type"] for e in events_of(data_dir, "queued")] == ["TIMER_CREATED"]


def test_a_token_that_is_a_directory_refuses_the_start_and_keeps_its_mode(data_dir):
    (data_dir / "vesk.token").mkdir(parents=True)
    (data_dir / "vesk.token").chmod(0o755)
    with pytest.raises(RuntimeError) as info:
        vesk.start(str(data_dir))
    assert str(info.value) == f"log I/O error: cannot read {data_dir / 'vesk.token'}: Is a directory"
    assert (data_dir / "vesk.token").stat().st_mode & 0o7777 == 0o755
    assert not (data_dir / "vesk.port").exists()


# Writes stop after five bytes, as on a full disk, once the token exists: only the port file's
# write can fail.
FULL_DISK_AT_PORT_FILE = """
import resource, signal, sys, vesk

signal.signal(signal.SIGXFSZ, signal.SIG_IGN)
resource.setrlimit(resource.RLIMIT_FSIZE, (5, resource.getrlimit(resource.RLIMIT_FSIZE)[1]))
try:
    vesk.start(sys.argv[1])
except RuntimeError as e:
    print(e)
"""


def test_a_start_that_cannot_write_the_port_file_leaves_none(run_python, data_dir):
    data_dir.mkdir()
    (data_dir / "vesk.token").write_text("secret\n")
    script = data_dir.parent / "prog.py"  # where run_python writes the program
    result = run_python(FULL_DISK_AT_PORT_FILE, argv=[str(script), str(data_dir)])
    assert result.returncode == 0, result.stderr
    assert result.stdout == f"log I/O error: cannot write {data_dir / 'vesk.port.tmp'}: File too large\n"
    assert not (data_dir / "vesk.port").exists()
    assert not (data_dir / "vesk.port.tmp").exists()
    vesk.start(str(data_dir))
    assert (data_dir / "vesk.port").read_text().startswith("127.0.0.1:")


def test_data_dir_holding_a_nul_is_refused_and_creates_nothing(tmp_path):
    with pytest.raises(RuntimeError) as info:
        vesk.start(str(tmp_path / "x") + "\0y")
    assert str(info.value) == "log I/O error: Invalid argument"
    assert list(tmp_path.iterdir()) == []
    assert vesk.list() == []


def test_astart_does_nothing_until_awaited(data_dir):
    coro = vesk.astart(str(data_dir))
    assert asyncio.iscoroutine(coro)
    assert not data_dir.exists()

    async def main():
        await coro
        vesk.schedule("t", fn=noop, every="1h")
        rows = await vesk.alist()
        await vesk.ashutdown(10)
        return rows

    rows = asyncio.run(main())
    assert [r["id"] for r in rows] == ["t"]
    assert vesk.list() == []


def test_astart_without_argument_awaits_start_without_argument(tmp_path, monkeypatch):
    monkeypatch.setenv("VESK_HOME", str(tmp_path / "home"))
    asyncio.run(vesk.astart())
    assert (tmp_path / "home" / "vesk.lock").exists()
    asyncio.run(vesk.ashutdown())


# 50 queued timers; the log may grow only to about 13 and a half of their lines (measured on a
# scratch directory with the same names), so the 14th registration's append fails. Once the
# limit is lifted, a second start in the same process must register all 50.
PART_WAY_START = """
import json, resource, signal, sys, vesk

scratch, data = sys.argv[1], sys.argv[2]
names = [f"t{i:02}" for i in range(50)]

def queue():
    for name in names:
        vesk.schedule(name, fn=print, every="1h")

queue()
vesk.start(scratch)
vesk.shutdown()
lines = open(scratch + "/vesk.aof", "rb").read().splitlines(keepends=True)
limit = sum(len(line) for line in lines[:13]) + len(lines[13]) // 2

queue()
signal.signal(signal.SIGXFSZ, signal.SIG_IGN)
hard = resource.getrlimit(resource.RLIMIT_FSIZE)[1]
resource.setrlimit(resource.RLIMIT_FSIZE, (limit, hard))
try:
    vesk.start(data)
    failed = None
except RuntimeError as e:
    failed = str(e)
resource.setrlimit(resource.RLIMIT_FSIZE, (hard, hard))
vesk.start(data)
rows = {r["id"]: r["state"] for r in vesk.list()}
vesk.shutdown()
print(json.dumps({"failed": failed, "rows": rows}))
"""


def test_a_start_that_fails_part_way_keeps_the_queue_for_the_next_start(run_python, tmp_path):
    data = tmp_path / "data"
    result = run_python(PART_WAY_START, argv=["-c", PART_WAY_START, str(tmp_path / "scratch"), str(data)])
    assert result.returncode == 0, result.stderr
    outcome = json.loads(result.stdout)
    assert outcome["failed"] == f"log I/O error: cannot write {data / 'vesk.aof'}: File too large"
    assert outcome["rows"] == {f"t{i:02}": "scheduled" for i in range(50)}
    # The 13 written by the failed start are not written again.
    created = [e["spec"]["id"] for e in read_log(data)]
    assert created == [f"t{i:02}" for i in range(50)]
