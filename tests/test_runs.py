"""Real runs: the log line by line, failures, retries, the texts of raised exceptions."""

import datetime as dt
import re

import pytest

import vesk
from conftest import events_of, read_log, soon, wait_for

RUN_ID = re.compile(r"^run_[0-9a-z]{26}$")


def parse(text):
    return dt.datetime.fromisoformat(text.replace("Z", "+00:00"))


def test_successful_run_writes_three_lines_after_the_spec(started):
    received = []
    vesk.schedule("job", fn=lambda ctx: received.append(ctx), at=soon())
    wait_for(lambda: events_of(started, "job", "RUN_SUCCEEDED"), message="RUN_SUCCEEDED")
    created, due, began, done = events_of(started, "job")
    assert created["type"] == "TIMER_CREATED"
    assert [due["type"], began["type"], done["type"]] == ["RUN_DUE", "RUN_STARTED", "RUN_SUCCEEDED"]
    run_id = due["run_id"]
    assert RUN_ID.match(run_id)
    assert began["run_id"] == done["run_id"] == run_id
    assert began["attempt"] == 1
    assert due["scheduled_at"] == created["spec"]["schedule"]["at"]
    assert parse(done["finished_at"]) >= parse(began["started_at"])
    assert received == [{"timer_id": "job", "run_id": run_id}]
    assert list(received[0]) == ["timer_id", "run_id"]
    row = vesk.status("job")
    assert row["state"] == "scheduled" and row["last_status"] == "OK"


def test_failure_is_recorded_with_retry_after_default_backoff(started):
    def fails():
        raise ValueError("boom")

    vesk.schedule("flaky", fn=fails, at=soon(), max_attempts=3)
    wait_for(lambda: events_of(started, "flaky", "RUN_RETRYING"), message="RUN_RETRYING")
    _, due, began, failed, retrying = events_of(started, "flaky")
    assert failed["type"] == "RUN_FAILED"
    assert failed["error"] == "ValueError: boom"
    assert failed["attempt"] == 1
    assert retrying["attempt"] == 2
    assert retrying["run_id"] == due["run_id"] == failed["run_id"]
    # The first retry waits the default back-off base of 30 s after the failure.
    assert parse(retrying["next_retry_at"]) - parse(failed["finished_at"]) == dt.timedelta(seconds=30)
    row = vesk.status("flaky")
    assert row["state"] == "retrying"
    assert row["last_status"] == "FAILED: ValueError: boom"


@pytest.mark.parametrize("attempts", [0, 1])
def test_no_attempts_left_means_dead_at_once(started, attempts):
    def fails():
        raise RuntimeError

    vesk.schedule("dead", fn=fails, at=soon(), max_attempts=attempts)
    wait_for(lambda: events_of(started, "dead", "RUN_DEAD"), message="RUN_DEAD")
    types = [e["type"] for e in events_of(started, "dead")]
    assert types == ["TIMER_CREATED", "RUN_DUE", "RUN_STARTED", "RUN_FAILED", "RUN_DEAD"]
    assert events_of(started, "dead", "RUN_FAILED")[0]["error"] == "RuntimeError: "
    assert vesk.status("dead")["state"] == "dead"


class Outer:
    class Error(Exception):
        pass


class Unprintable(Exception):
    def __str__(self):
        raise TypeError("no text")


def raise_(exc):
    def fn():
        raise exc

    return fn


ERROR_TEXTS = [
    ("value", raise_(ValueError("boom")), "ValueError: boom"),
    ("nested", raise_(Outer.Error("inside")), "Outer.Error: inside"),
    ("unprintable", raise_(Unprintable()), "Unprintable: <exception str() failed>"),
    ("system_exit", raise_(SystemExit(3)), "SystemExit: 3"),
    ("keyboard", raise_(KeyboardInterrupt()), "KeyboardInterrupt: "),
    ("surrogate", raise_(ValueError("a\udc80b")), "ValueError: a\ufffd\ufffd\ufffdb"),
    ("unicode", raise_(KeyError("clé")), "KeyError: 'clé'"),
]


def test_error_texts_of_raised_exceptions(started):
    for name, fn, _ in ERROR_TEXTS:
        vesk.schedule(name, fn=fn, at=soon(), max_attempts=1)
    for name, _, text in ERROR_TEXTS:
        wait_for(lambda: events_of(started, name, "RUN_DEAD"), message=f"{name} to die")
        (failed,) = events_of(started, name, "RUN_FAILED")
        assert failed["error"] == text, name
    # SystemExit and KeyboardInterrupt failed their runs and stopped nothing else.
    vesk.schedule("after_all", fn=lambda: None, at=soon())
    wait_for(lambda: events_of(started, "after_all", "RUN_SUCCEEDED"), message="a later run")


def test_false_return_value_is_success(started):
    vesk.schedule("falsy", fn=lambda: False, at=soon())
    wait_for(lambda: events_of(started, "falsy", "RUN_SUCCEEDED"), message="success")


def test_retry_reuses_the_run_id_and_the_function_sees_it(started):
    """The one test that waits for a real retry (the default back-off's 30 s)."""
    calls = []

    def fails_once(ctx):
        calls.append(ctx)
        if len(calls) == 1:
            raise OSError("transient")

    vesk.schedule("retry_once", fn=fails_once, at=soon(), max_attempts=3)
    wait_for(lambda: events_of(started, "retry_once", "RUN_SUCCEEDED"), timeout=60, interval=0.2,
             message="the retry to succeed")
    events = events_of(started, "retry_once")
    types = [e["type"] for e in events]
    assert types == ["TIMER_CREATED", "RUN_DUE", "RUN_STARTED", "RUN_FAILED", "RUN_RETRYING",
                     "RUN_DUE", "RUN_STARTED", "RUN_SUCCEEDED"]
    run_ids = {e["run_id"] for e in events[1:]}
    assert len(run_ids) == 1
    assert events[5]["scheduled_at"] == events[4]["next_retry_at"]
    assert events[6]["attempt"] == 2
    assert [c["run_id"] for c in calls] == [events[1]["run_id"]] * 2
    assert vesk.status("retry_once")["last_status"] == "OK"
    # Every line of the log decodes and the log holds nothing else of this timer.
    assert all("type" in e for e in read_log(started))


LOG_MOVED_PROGRAM = """
import datetime as dt, os, shutil, sys, threading, time
import vesk

data, how = sys.argv[1], sys.argv[2]
aof = os.path.join(data, "vesk.aof")
inside, release = threading.Event(), threading.Event()

def job():
    inside.set()
    release.wait(60)

vesk.schedule("t", fn=job, at=dt.datetime.now(dt.timezone.utc) + dt.timedelta(seconds=1))
vesk.start(data)
assert inside.wait(60), "the run never began"
if how == "deleted":
    os.remove(aof)
else:  # a copy holding every line so far takes the log's place
    shutil.copy(aof, aof + ".copy")
    os.replace(aof + ".copy", aof)
for name in ("late", "later"):
    try:
        vesk.schedule(name, fn=job, every="1h")
        print(name, "registered")
    except RuntimeError as e:
        print(name, "refused:", e)
release.set()
deadline = time.monotonic() + 60
while vesk.status("t")["state"] == "running" and time.monotonic() < deadline:
    time.sleep(0.01)
print("state:", vesk.status("t")["state"])
try:
    vesk.schedule("after", fn=job, every="1h")
except RuntimeError as e:
    print("after:", e)
vesk.shutdown(5.0)
"""


@pytest.mark.parametrize("how", ["deleted", "replaced"])
def test_a_log_deleted_or_replaced_under_the_engine_stops_it_and_loses_nothing_reported(
        run_python, tmp_path, data_dir, how):
    result = run_python(LOG_MOVED_PROGRAM, argv=[str(tmp_path / "prog.py"), str(data_dir), how])
    assert result.returncode == 0, result.stderr
    aof = data_dir / "vesk.aof"
    moved = f"log I/O error: the log file {aof} was deleted or replaced while it was open"
    assert result.stdout.splitlines() == [
        f"late refused: {moved}",
        f"later refused: log I/O error: log writer disabled after an earlier failure: {moved[len('log I/O error: '):]}",
        "state: orphaned",
        "after: engine has already been shut down",
    ]
    errors = [line for line in result.stderr.splitlines() if line.startswith("[vesk] ERROR")]
    assert len(errors) == 1, result.stderr
    assert errors[0].startswith("[vesk] ERROR: stopping engine after durable log append failed: log I/O error: ")
    # The next start reads neither refused registration nor the run's cut-off outcome.
    vesk.start(str(data_dir))
    assert [row["id"] for row in vesk.list()] == ([] if how == "deleted" else ["t"])
    assert not events_of(data_dir, "t", "RUN_SUCCEEDED", "RUN_FAILED")


# Functions that return a coroutine, an async generator or another awaitable although `schedule`
# cannot tell them from plain ones. Nothing of their async work runs, no "never awaited" warning
# reaches stderr, and a plain generator is an ordinary value.
ASYNC_RESULT_PROGRAM = r"""
import asyncio, collections.abc, inspect, json, sys, time, types
import vesk

data_dir = sys.argv[1]
ran, kept, closed = [], [], []

async def body(*args):
    ran.append("body")

async def agen():
    ran.append("agen")
    yield

class AsyncCall:
    async def __call__(self):
        ran.append("call")

class AwaitsItself:
    # Its close() is its own business, nothing an awaitable promises.
    def __await__(self):
        ran.append("await")
        yield

    def close(self):
        closed.append("AwaitsItself")

class CompiledLike(collections.abc.Coroutine):
    # What a compiled coroutine is to Python: an instance of a Coroutine subclass.
    def send(self, value):
        ran.append("send")

    def throw(self, *args):
        ran.append("throw")

    def close(self):
        closed.append("CompiledLike")

    def __await__(self):
        return self

@types.coroutine
def generator_based():
    ran.append("generator_based")
    yield

def plain_generator():
    ran.append("plain_generator")
    yield

def keeps(make):
    def fn():
        kept.append(make())
        return kept[-1]
    return fn

loop = asyncio.new_event_loop()
future = loop.create_future()

FNS = {
    "async_call": AsyncCall(),
    "lambda": lambda: body(),
    "async_generator": lambda: agen(),
    "kept": keeps(body),
    "await_method": lambda: AwaitsItself(),
    "future": lambda: future,
    "generator_based": keeps(generator_based),
    "coroutine_subclass": lambda: CompiledLike(),
    "plain_generator": lambda: plain_generator(),
}
for name, fn in FNS.items():
    vesk.schedule(name, fn=fn, after="1s", max_attempts=1)
vesk.start(data_dir)
deadline = time.monotonic() + 60
while (any(vesk.status(name)["last_status"] not in ("OK", "DEAD") for name in FNS)
       and time.monotonic() < deadline):
    time.sleep(0.02)
print(json.dumps({
    "last": {name: vesk.status(name)["last_status"] for name in FNS}, "ran": ran, "closed": closed,
    # The runs go concurrently: their order is not the order of FNS.
    "kept": sorted(inspect.getcoroutinestate(c) if inspect.iscoroutine(c) else inspect.getgeneratorstate(c)
                   for c in kept),
    "future_cancelled": future.cancelled()}))
vesk.shutdown(10)
loop.close()
"""

ASYNC_TAIL = ("async functions are not supported; a plain function may start the async work itself "
              "(for example with asyncio.run_coroutine_threadsafe)")

# name in the program: what the run's error says was returned (None: the run succeeds)
RETURNED = {
    "async_call": "a coroutine",
    "lambda": "a coroutine",
    "kept": "a coroutine",
    "async_generator": "an async generator",
    "await_method": "an awaitable",
    "future": "an awaitable",
    "generator_based": "an awaitable",
    "coroutine_subclass": "an awaitable",
    "plain_generator": None,
}


def test_a_function_that_returns_an_awaitable_fails_its_run_without_running_it(run_python, tmp_path, data_dir):
    import json

    result = run_python(ASYNC_RESULT_PROGRAM, argv=[str(tmp_path / "prog.py"), str(data_dir)], timeout=120)
    assert result.returncode == 0, result.stderr
    assert result.stderr == ""  # no "coroutine ... was never awaited"
    report = json.loads(result.stdout)
    # Coroutines are closed; an awaitable that is no coroutine, a loop's future included, is only
    # let go.
    assert report == {"last": {name: "DEAD" if kind else "OK" for name, kind in RETURNED.items()},
                      "ran": [], "closed": ["CompiledLike"], "kept": ["CORO_CLOSED", "GEN_CLOSED"],
                      "future_cancelled": False}
    for name, kind in RETURNED.items():
        if kind:
            (failed,) = events_of(data_dir, name, "RUN_FAILED")
            assert failed["error"] == f"TypeError: the function returned {kind}, which is never run: {ASYNC_TAIL}", name
