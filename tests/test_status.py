"""status / list and their asyncio twins: the status dict and the error conversion."""

import asyncio
import gc
import re
import threading
import weakref

import pytest

import vesk
from conftest import events_of, soon, wait_for

KEYS = ["id", "state", "fn_name", "last_run_at", "last_duration_ms", "last_status", "next_run_at", "retries_last_7d"]
TIME_TEXT = re.compile(r"^\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d(\.\d{3}|\.\d{6}|\.\d{9})?\+00:00$")


def noop():
    pass


def test_not_started_gives_none_and_empty_list():
    assert vesk.status("anything") is None
    assert vesk.list() == []


def test_status_dict_shape(started):
    vesk.schedule("t", fn=noop, every="1h")
    row = vesk.status("t")
    assert list(row) == KEYS
    assert row["id"] == "t"
    assert row["state"] == "scheduled"
    assert row["fn_name"] == "noop"
    assert row["last_run_at"] is None and row["last_duration_ms"] is None and row["last_status"] is None
    assert TIME_TEXT.match(row["next_run_at"]), row["next_run_at"]
    assert row["retries_last_7d"] == 0
    assert vesk.status("unknown") is None
    assert vesk.list() == [row]


def test_a_cycle_through_the_listed_rows_is_collected(started):
    # The list is filled out of the collector's sight; what it returns must be an ordinary list
    # again, or a cycle through it would never be found.
    for i in range(300):
        vesk.schedule(f"t{i}", fn=noop, every="1h")

    class Holder:
        pass

    rows = vesk.list()
    assert len(rows) == 300
    holder = Holder()
    holder.rows = rows
    rows.append(holder)
    gone = weakref.ref(holder)
    del rows, holder
    gc.collect()
    assert gone() is None


def test_times_after_a_run_end_in_utc_offset(started):
    vesk.schedule("soon", fn=noop, at=soon())
    row = wait_for(lambda: (r := vesk.status("soon")) and r["last_status"] and r, message="a finished run")
    assert row["last_status"] == "OK"
    assert TIME_TEXT.match(row["last_run_at"]), row["last_run_at"]
    assert isinstance(row["last_duration_ms"], int)
    assert row["next_run_at"] is None  # a one-shot timer has no further run


def test_rows_with_and_without_runs_failures_and_retries(started):
    def fails():
        raise ValueError("boom")

    vesk.schedule("waiting", fn=noop, every="1h")
    vesk.schedule("ok", fn=noop, at=soon())
    vesk.schedule("flaky", fn=fails, at=soon(), max_attempts=3)
    wait_for(lambda: (r := vesk.status("ok")) and r["last_status"], message="the successful run")
    wait_for(lambda: vesk.status("flaky")["state"] == "retrying", message="the retry")
    finished = {e["timer_id"]: e["finished_at"].replace("Z", "+00:00")
                for e in events_of(started, "ok", "RUN_SUCCEEDED") + events_of(started, "flaky", "RUN_FAILED")}
    time = lambda v: isinstance(v, str) and TIME_TEXT.match(v) is not None
    number = lambda v: isinstance(v, int)
    expected = {  # key: the value, or a predicate on it
        "waiting": {"state": "scheduled", "fn_name": "noop", "last_run_at": None, "last_duration_ms": None,
                    "last_status": None, "next_run_at": time, "retries_last_7d": 0},
        "ok": {"state": "scheduled", "fn_name": "noop", "last_run_at": finished["ok"], "last_duration_ms": number,
               "last_status": "OK", "next_run_at": None, "retries_last_7d": 0},
        "flaky": {"state": "retrying", "fn_name": "fails", "last_run_at": finished["flaky"], "last_duration_ms": None,
                  "last_status": "FAILED: ValueError: boom", "next_run_at": None, "retries_last_7d": 1},
    }
    rows = vesk.list()
    assert sorted(r["id"] for r in rows) == sorted(expected)
    for row in rows:
        assert list(row) == KEYS
        assert row == vesk.status(row["id"])
        for key, want in expected[row["id"]].items():
            assert (want(row[key]) if callable(want) else row[key] == want), (row["id"], key, row[key])


def test_function_names_of_many_rows_whatever_their_order(data_dir):
    # The rows come in the engine's order, in which one name repeats over several rows, names
    # alternate, and rows without a function fall in between.
    def alpha():
        pass

    def beta():
        pass

    ids = [f"t{i:02d}" for i in range(60)]
    for timer_id in ids:
        vesk.schedule(timer_id, fn=noop, every="1h")
    vesk.start(str(data_dir))
    vesk.shutdown()
    vesk.start(str(data_dir))  # every timer orphaned until registered again
    expected = {}
    for i, timer_id in enumerate(ids):
        fn = [None, alpha, alpha, beta][i % 4]
        if fn is not None:
            vesk.schedule(timer_id, fn=fn, every="1h")
        expected[timer_id] = fn and fn.__name__
    assert {r["id"]: r["fn_name"] for r in vesk.list()} == expected
    assert {r["id"]: r["state"] for r in vesk.list()} == {
        timer_id: "scheduled" if fn else "orphaned" for timer_id, fn in expected.items()}


def test_texts_beyond_ascii_come_back_unchanged(started):
    def grüße():
        raise ValueError("schiefgegangen: 日本")

    vesk.schedule("zeitplan-ü-日本-\U0001f600", fn=grüße, at=soon())
    vesk.schedule("plain", fn=noop, every="1h")
    row = wait_for(lambda: (r := vesk.status("zeitplan-ü-日本-\U0001f600")) and r["last_status"] and r,
                   message="a finished run")
    assert row["id"] == "zeitplan-ü-日本-\U0001f600"
    assert row["fn_name"] == "grüße"
    assert row["last_status"] == "FAILED: ValueError: schiefgegangen: 日本"
    assert {r["id"]: r for r in vesk.list()}["zeitplan-ü-日本-\U0001f600"] == row


def test_running_timer_shows_running_without_next_run(started):
    entered, release = threading.Event(), threading.Event()

    def slow():
        entered.set()
        release.wait(30)

    vesk.schedule("slow", fn=slow, every="1s")
    assert entered.wait(15)
    try:
        row = vesk.status("slow")
        assert row["state"] == "running"
        assert row["next_run_at"] is None
    finally:
        release.set()


def test_orphaned_after_restart_until_registered_again(data_dir):
    vesk.schedule("kept", fn=noop, every="1h")
    vesk.start(str(data_dir))
    vesk.shutdown()
    vesk.start(str(data_dir))
    row = vesk.status("kept")
    assert row["state"] == "orphaned"
    assert row["fn_name"] is None
    assert row["next_run_at"] is None
    vesk.schedule("kept", fn=noop, every="1h")
    row = vesk.status("kept")
    assert row["state"] == "scheduled" and row["fn_name"] == "noop" and row["next_run_at"]


def test_asyncio_twins_inside_a_running_loop(started):
    vesk.schedule("a", fn=noop, every="1h")
    vesk.schedule("b", fn=noop, cron="0 3 * * *")

    async def main():
        rows = await vesk.alist()
        one = await vesk.astatus("a")
        none = await vesk.astatus("missing")
        return rows, one, none

    rows, one, none = asyncio.run(main())
    assert sorted(r["id"] for r in rows) == ["a", "b"]
    assert sorted(rows, key=lambda r: r["id"]) == sorted(vesk.list(), key=lambda r: r["id"])
    assert one == vesk.status("a")
    assert none is None


# "vesk.lock" may vanish under a running engine (a tmp cleaner ages out a file that is never read
# or written): the directory itself stays locked, and a second process is refused the same way.
@pytest.mark.parametrize("lock_file_deleted", [False, True])
def test_locked_directory_message_names_the_socket(data_dir, run_python, lock_file_deleted):
    import subprocess
    import sys
    import textwrap

    holder = subprocess.Popen(
        [sys.executable, "-c", textwrap.dedent(f"""
            import sys, vesk
            vesk.start({str(data_dir)!r})
            print("ready", flush=True)
            sys.stdin.readline()
            vesk.shutdown()
        """)],
        stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True,
    )
    try:
        assert holder.stdout.readline().strip() == "ready"
        lock, sock = data_dir / "vesk.lock", data_dir / "vesk.sock"
        if lock_file_deleted:
            lock.unlink()
        with pytest.raises(RuntimeError) as info:
            vesk.start(str(data_dir))
        assert str(info.value) == (
            f"data directory is already locked: {lock}; another writer may be active; socket: {sock}"
        )
        assert vesk.list() == []  # still not started
    finally:
        holder.communicate("\n", timeout=30)
    assert holder.returncode == 0
    vesk.start(str(data_dir))  # free again once the other process has gone


def test_bad_zone_and_cron_are_value_errors_only_through_duration_texts(started):
    # Registration stores timers that cannot be evaluated; only duration texts are refused, and
    # they come out as ValueError because their error is the cron kind.
    vesk.schedule("zone", fn=noop, every="1m", timezone="No/Such_Zone")
    assert vesk.status("zone")["next_run_at"] is None
    with pytest.raises(ValueError, match="^invalid cron expression: "):
        vesk.schedule("dur", fn=noop, every="1w")
