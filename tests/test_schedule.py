"""vesk.schedule: keyword rules, duration texts and the forms of `at`."""

import datetime as dt
import functools
import inspect
import json
import subprocess
import threading
import types

import pytest

import vesk
from alarm_programs import ALARM_PRELUDE, ALARM_STORM, check_storm
from conftest import events_of, read_log, wait_for
from control_client import control


def noop():
    pass


class OffsetWithoutTzinfo(dt.datetime):
    """A datetime whose utcoffset() answers although it carries no tzinfo: still naive."""

    def utcoffset(self):
        return dt.timedelta(hours=1)


KEYWORD_ERRORS = [
    # (kwargs, exception, text); every call passes the name "t" by position
    ({}, ValueError, "schedule() requires keyword args"),
    ({"every": "1m"}, ValueError, "schedule() requires fn=<callable>"),
    ({"fn": 42, "every": "1m"}, ValueError, "fn must be callable"),
    ({"fn": noop}, ValueError, "schedule() requires exactly one of cron, every, after, at"),
    ({"fn": noop, "cron": "* * * * *", "every": "1m"}, ValueError,
     "schedule() requires exactly one of cron, every, after, at"),
    ({"fn": noop, "cron": "* * * * *", "at": None}, ValueError,
     "schedule() requires exactly one of cron, every, after, at"),
    ({"fn": noop, "every": "5x"}, ValueError, "invalid cron expression: duration must end with s/m/h/d: 5x"),
    ({"fn": noop, "after": "m"}, ValueError, "invalid cron expression: invalid duration: m"),
    ({"fn": noop, "every": "99999999999999999999s"}, ValueError,
     "invalid cron expression: invalid duration: 99999999999999999999s"),
    ({"fn": noop, "every": "1m", "max_attempts": 4294967296}, OverflowError,
     "out of range integral type conversion attempted"),
    ({"fn": noop, "at": None}, ValueError, "at must be timezone-aware datetime or RFC3339 string, got NoneType"),
    ({"fn": noop, "at": 1700000000}, ValueError, "at must be timezone-aware datetime or RFC3339 string, got int"),
    ({"fn": noop, "at": dt.datetime(2030, 1, 1)}, ValueError,
     "at must be timezone-aware datetime or RFC3339 string, got datetime"),
    ({"fn": noop, "at": OffsetWithoutTzinfo(2030, 1, 1)}, ValueError,
     "at must be timezone-aware datetime or RFC3339 string, got OffsetWithoutTzinfo"),
]


@pytest.mark.parametrize("kwargs,exc,text", KEYWORD_ERRORS, ids=[e[2] + str(i) for i, e in enumerate(KEYWORD_ERRORS)])
def test_keyword_errors(kwargs, exc, text):
    with pytest.raises(exc) as info:
        vesk.schedule("t", **kwargs)
    assert type(info.value) is exc
    assert str(info.value) == text


ASYNC_REFUSED = ("fn is an async function: async functions are not supported; a plain function may start the "
                 "async work itself (for example with asyncio.run_coroutine_threadsafe)")


async def async_job(ctx=None):
    raise AssertionError("never run")


async def async_generator_job():
    yield


class AsyncMethods:
    async def method(self):
        pass


def marked_job():
    """A plain function marked as returning an awaitable."""


inspect.markcoroutinefunction(marked_job)

ASYNC_FUNCTIONS = {
    "async def": async_job,
    "async generator": async_generator_job,
    "partial": functools.partial(async_job, {}),
    "partial of a partial": functools.partial(functools.partial(async_job), {}),
    "bound method": AsyncMethods().method,
    "partial of a bound method": functools.partial(AsyncMethods().method),
    "marked": marked_job,
}


def test_async_functions_are_refused_before_and_after_start(data_dir):
    for fn in ASYNC_FUNCTIONS.values():
        with pytest.raises(TypeError) as info:
            vesk.schedule("t", fn=fn, every="1m")
        assert str(info.value) == ASYNC_REFUSED
    vesk.start(str(data_dir))  # nothing was queued
    assert vesk.list() == []
    for fn in ASYNC_FUNCTIONS.values():
        with pytest.raises(TypeError) as info:
            vesk.schedule("t", fn=fn, every="1m")
        assert str(info.value) == ASYNC_REFUSED
    assert vesk.list() == [] and events_of(data_dir, "t") == []


class FunctionLike:
    """A callable that passes for `fn` with inspect, by the function's attributes, or fails to by
    the one attribute given in `spoil`."""

    def __init__(self, fn, **spoil):
        attrs = {"__name__": fn.__name__, "__code__": fn.__code__, "__defaults__": None,
                 "__kwdefaults__": None, "__annotations__": {}}
        attrs.update(spoil)
        for name, value in attrs.items():
            if value is not FunctionLike.ABSENT:
                setattr(self, name, value)

    ABSENT = object()

    def __call__(self):
        pass


class PosesAsMethod:
    """Says it is a bound method of `func`."""

    __class__ = types.MethodType

    def __init__(self, func):
        self.__func__ = func

    def __call__(self):
        pass


class PartialSubclass(functools.partial):
    pass


class Marked:
    def __call__(self):
        pass


inspect.markcoroutinefunction(Marked)


class MarkedMethod:
    def method(self):
        pass


inspect.markcoroutinefunction(MarkedMethod().method)


class AsyncCall:
    async def __call__(self):
        pass


class Plain:
    def method(self):
        pass


def generator_job():
    yield


class Broken:
    """A callable whose every attribute lookup outside its class raises."""

    def __call__(self):
        pass

    def __getattr__(self, name):
        raise RuntimeError(name)


# (callable, refused): what inspect.iscoroutinefunction or inspect.isasyncgenfunction says, the
# callable's own failures of a lookup counting as "no".
INSPECTED = {
    "plain def": (noop, False),
    "lambda": (lambda: None, False),
    "generator function": (generator_job, False),
    "builtin": (print, False),
    "class": (dict, False),
    "partial of a plain def": (functools.partial(noop), False),
    "bound method": (Plain().method, False),
    "instance with async __call__": (AsyncCall(), False),
    "lookups raise": (Broken(), False),
    "function-like": (FunctionLike(async_job), True),
    "function-like async generator": (FunctionLike(async_generator_job), True),
    "function-like without __defaults__": (FunctionLike(async_job, __defaults__=FunctionLike.ABSENT), False),
    "function-like with a str __kwdefaults__": (FunctionLike(async_job, __kwdefaults__="x"), False),
    "function-like without __annotations__": (FunctionLike(async_job, __annotations__=FunctionLike.ABSENT), True),
    "function-like with None annotations": (FunctionLike(async_job, __annotations__=None), True),
    "function-like with a bytes name": (FunctionLike(async_job, __name__=b"async_job"), False),
    "poses as a method": (PosesAsMethod(async_job), True),
    "method made of a partial": (types.MethodType(functools.partial(async_job), Plain()), True),
    "partial of a method made of a partial": (
        functools.partial(types.MethodType(functools.partial(async_job), Plain())), False),
    "partial subclass": (PartialSubclass(async_job), True),
    "marked class": (Marked, True),
    "instance of a marked class": (Marked(), True),
    "marked method": (MarkedMethod().method, True),
    "classmethod": (types.MethodType(async_job, Plain), True),
}


def test_async_functions_are_told_as_inspect_tells_them(started):
    for label, (fn, refused) in INSPECTED.items():
        try:
            says = inspect.iscoroutinefunction(fn) or inspect.isasyncgenfunction(fn)
        except Exception:
            says = False
        assert says == refused, label  # the table is what inspect says
        if refused:
            with pytest.raises(TypeError, match="^fn is an async function: "):
                vesk.schedule(label, fn=fn, every="1h")
        else:
            vesk.schedule(label, fn=fn, every="1h")
    expected = {label for label, (_, refused) in INSPECTED.items() if not refused}
    assert {r["id"] for r in vesk.list()} == expected


class RaisesOnLookup:
    """A callable whose attribute lookups that fall through to __getattr__ raise `exc`."""

    def __init__(self, exc):
        self.exc = exc

    def __call__(self):
        pass

    def __getattr__(self, name):
        raise self.exc


class RaisesOnRepr:
    def __init__(self, exc):
        self.exc = exc

    def __repr__(self):
        raise self.exc


@pytest.mark.parametrize("exc", [KeyboardInterrupt, SystemExit, MemoryError, RecursionError])
def test_interrupts_while_the_function_is_inspected_propagate_and_register_nothing(data_dir, exc):
    # Raised in the async check's lookups, and in the repr that names a partial.
    fns = [RaisesOnLookup(exc), functools.partial(noop, RaisesOnRepr(exc))]
    for fn in fns:
        with pytest.raises(exc):
            vesk.schedule("t", fn=fn, every="1m")
    vesk.start(str(data_dir))  # nothing was queued
    for fn in fns:
        with pytest.raises(exc):
            vesk.schedule("t", fn=fn, every="1m")
    assert vesk.list() == [] and events_of(data_dir, "t") == []


# Callables whose inspection calls `schedule` (or the worker's decorator) with themselves again.
REENTRY_PROGRAM = r"""
import sys
import vesk

class LookupSchedules:
    def __call__(self):
        pass

    def __getattr__(self, name):
        vesk.schedule("t", fn=self, every="1m")
        raise AttributeError(name)

class CodeSchedules:
    def __call__(self):
        pass

    @property
    def __code__(self):
        vesk.schedule("t", fn=self, every="1m")

class LookupDecorates:
    def __init__(self, worker):
        self.worker = worker

    def __call__(self, payload):
        pass

    def __getattr__(self, name):
        self.worker.task("t")(self)
        raise AttributeError(name)

worker = vesk.Worker("127.0.0.1:9", "tok", "w1")
for call in [lambda: vesk.schedule("t", fn=LookupSchedules(), every="1m"),
             lambda: vesk.schedule("t", fn=CodeSchedules(), every="1m"),
             lambda: worker.task("t")(LookupDecorates(worker))]:
    try:
        call()
    except BaseException as e:
        print(type(e).__name__)
    else:
        print("accepted")
vesk.start(sys.argv[1])
print(vesk.list())
vesk.shutdown(10)
"""


def test_a_function_whose_inspection_schedules_it_again_ends_with_an_exception(run_python, tmp_path, data_dir):
    result = run_python(REENTRY_PROGRAM, argv=[str(tmp_path / "prog.py"), str(data_dir)], timeout=120)
    assert result.returncode == 0, result.stderr
    assert result.stdout.split("\n") == ["RecursionError"] * 3 + ["[]", ""]


SIGNAL_WHILE_INSPECTED = ALARM_PRELUDE + r"""
cases = {
    "name lookup": lambda: vesk.schedule("t", fn=AlarmOnName(), every="1m"),
    "repr of a partial's argument": lambda: vesk.schedule("t", fn=functools.partial(noop, AlarmOnRepr()), every="1m"),
}
out = {}
for label, call in cases.items():
    out[f"queued, {label}"] = attempt(call)
vesk.start(sys.argv[1])
out["queued"] = vesk.list()
for label, call in cases.items():
    out[f"started, {label}"] = attempt(call)
out["registered"] = vesk.list()
vesk.shutdown(10)
print(json.dumps(out))
"""


def test_a_signal_handlers_exception_during_the_inspection_reaches_the_caller(run_python, tmp_path, data_dir):
    # The signal arrives while the callable is looked at (its name for the async check, the repr
    # that names a partial); the handler's TimeoutError must come out of schedule, with nothing
    # queued or registered, however the callable's own failures there are discarded.
    result = run_python(SIGNAL_WHILE_INSPECTED, argv=[str(tmp_path / "prog.py"), str(data_dir)], timeout=120)
    assert result.returncode == 0, result.stderr
    out = json.loads(result.stdout)
    for state in ("queued", "started"):
        for label in ("name lookup", "repr of a partial's argument"):
            assert out[f"{state}, {label}"][0] == "TimeoutError", (state, label, out)
    assert out["queued"] == [] and out["registered"] == []
    assert events_of(data_dir, "t") == []


SCHEDULE_STORM = "import vesk\n\n\ndef register(name, fn):\n    vesk.schedule(name, fn=fn, every=\"1m\")\n" + ALARM_STORM + r"""
import json
vesk.start(sys.argv[1])
print(json.dumps({"outcomes": outcomes, "raised": raised, "registered": sorted(r["id"] for r in vesk.list())}))
vesk.shutdown(10)
"""


def test_under_a_signal_storm_async_functions_are_always_refused_and_no_exception_is_lost(
        run_python, tmp_path, data_dir):
    result = run_python(SCHEDULE_STORM, argv=[str(tmp_path / "prog.py"), str(data_dir)], timeout=240)
    assert result.returncode == 0, result.stderr
    out = json.loads(result.stdout)
    check_storm(out)
    assert set(out["registered"]) <= {"plain"}


@pytest.mark.parametrize("key", ["timezone", "cron", "every", "after"])
@pytest.mark.parametrize("value", [None, 5, b"1m"])
def test_text_keywords_must_be_str(key, value):
    kwargs = {"fn": noop, key: value}
    if key == "timezone":
        kwargs["every"] = "1m"
    with pytest.raises(TypeError) as info:
        vesk.schedule("t", **kwargs)
    assert type(value).__name__ in str(info.value)


@pytest.mark.parametrize("value,exc", [(-1, OverflowError), ("3", TypeError), (2.0, TypeError)])
def test_max_attempts_conversion_errors_are_python_own(value, exc):
    with pytest.raises(exc) as info:
        vesk.schedule("t", fn=noop, every="1m", max_attempts=value)
    assert not str(info.value).startswith("argument")


AT_TEXT_ERRORS = [
    ("2030-01-01", "premature end of input"),
    ("", "premature end of input"),
    ("2030-01-01T00:00:00", "premature end of input"),
    ("2030-01-01T00:00:00+01", "premature end of input"),
    ("2030-01-01T00:00:00.", "premature end of input"),
    ("2030-01-01X00:00:00Z", "input contains invalid characters"),
    ("2030/01/01T00:00:00Z", "input contains invalid characters"),
    ("2030-01-01T00:00:00+0100", "input contains invalid characters"),
    ("2030-01-01T00:00:00.Z", "input contains invalid characters"),
    ("2030-01-01T00:00:00 Z", "input contains invalid characters"),
    ("2030-13-01T00:00:00Z", "input is out of range"),
    ("2030-02-29T00:00:00Z", "input is out of range"),
    ("2030-01-01T24:00:00Z", "input is out of range"),
    ("2030-01-01T00:00:61Z", "input is out of range"),
    ("2030-01-01T00:00:00+24:00", "input is out of range"),
    ("2030-01-01T00:00:00+01:60", "input is out of range"),
    ("2030-01-01T00:00:00Zx", "trailing input"),
    ("2030-01-01T00:00:00+01:00 ", "trailing input"),
]


@pytest.mark.parametrize("text,reason", AT_TEXT_ERRORS, ids=[t for t, _ in AT_TEXT_ERRORS])
def test_at_text_errors(text, reason):
    with pytest.raises(ValueError) as info:
        vesk.schedule("t", fn=noop, at=text)
    assert str(info.value) == f"invalid at datetime: {reason}"


def test_before_start_registrations_queue_and_are_written_at_start(data_dir):
    # Accepted before start even though neither the cron text nor the zone can be evaluated:
    # the engine judges those.
    assert vesk.schedule("bad_cron", fn=noop, cron="not a cron") is None
    assert vesk.schedule("bad_zone", fn=noop, every="1m", timezone="Mars/Olympus") is None
    assert vesk.schedule("plain", fn=noop, every="1m", ignored_keyword=True) is None
    assert vesk.list() == []
    assert not (data_dir / "vesk.aof").exists()
    vesk.start(str(data_dir))
    ids = sorted(e["spec"]["id"] for e in events_of(data_dir, "bad_cron") + events_of(data_dir, "bad_zone")
                 + events_of(data_dir, "plain"))
    assert ids == ["bad_cron", "bad_zone", "plain"]
    rows = {r["id"]: r for r in vesk.list()}
    assert rows["bad_cron"]["next_run_at"] is None
    assert rows["bad_zone"]["next_run_at"] is None
    assert rows["plain"]["next_run_at"] is not None


def test_a_later_queued_registration_of_a_name_replaces_the_queued_one(data_dir):
    vesk.schedule("twice", fn=noop, every="1m")
    vesk.schedule("twice", fn=noop, every="2m", timezone="Europe/Berlin", max_attempts=0)
    vesk.start(str(data_dir))
    # One line, with the later definition whole: what the two calls replayed in turn leave.
    [created] = events_of(data_dir, "twice")
    assert created["type"] == "TIMER_CREATED"
    assert created["spec"]["schedule"] == {"kind": "every", "seconds": 120}
    assert created["spec"]["timezone"] == "Europe/Berlin"
    assert created["spec"]["retry"] == {"max_attempts": 0, "backoff": {"kind": "exponential", "base_seconds": 30,
                                                                       "max_seconds": 3600}}


def first_fn():
    pass


def second_fn():
    pass


EVERY_MINUTE = dict(fn=first_fn, every="1m")
BERLIN_CRON = dict(fn=second_fn, cron="0 2 * * *", timezone="Europe/Berlin", max_attempts=5)

# Each case: the schedule() calls, in order, as (name, keywords).
QUEUE_CASES = {
    # 10 names, 20 rounds, the two definitions taking turns round by round.
    "alternating definitions": [(f"t{i % 10}", (EVERY_MINUTE, BERLIN_CRON)[i // 10 % 2]) for i in range(200)],
    "names interleaved": [("a", EVERY_MINUTE), ("b", BERLIN_CRON), ("a", BERLIN_CRON), ("c", EVERY_MINUTE),
                          ("b", EVERY_MINUTE)],
    # The engine stores a cron text it cannot evaluate, so the later one replaces the good one.
    "later definition unevaluable": [("t", EVERY_MINUTE), ("t", dict(fn=second_fn, cron="not a cron"))],
    # `after` counts from its own call: the last call's instant is the one kept.
    "after, every, after": [("t", dict(fn=first_fn, after="1h")), ("t", EVERY_MINUTE),
                            ("t", dict(fn=second_fn, after="2h"))],
}


def call_all(calls):
    """Calls schedule() for each call; gives, per name, the instants around its last call."""
    around = {}
    for name, keywords in calls:
        before = dt.datetime.now(dt.timezone.utc)
        vesk.schedule(name, **keywords)
        around[name] = (before, dt.datetime.now(dt.timezone.utc))
    return around


def stored_state(data_dir, around):
    """Per timer: its last definition in the log without its instants, and its status row without
    its times. The instants are checked here: `registered_at` of an `after` lies within its
    name's last call, and `created_at` is kept from the first definition."""
    specs, created = {}, {}
    for event in read_log(data_dir):
        if "spec" in event:
            spec = dict(event["spec"])
            created.setdefault(spec["id"], spec["created_at"])
            assert spec.pop("created_at") == created[spec["id"]]
            specs[spec["id"]] = spec
    for name, spec in specs.items():
        spec["schedule"] = schedule = dict(spec["schedule"])
        if "registered_at" in schedule:
            low, high = around[name]
            registered = dt.datetime.fromisoformat(schedule.pop("registered_at"))
            assert low - dt.timedelta(milliseconds=1) <= registered <= high + dt.timedelta(milliseconds=1)
    rows = {r["id"]: (r["state"], r["fn_name"], r["next_run_at"] is None) for r in vesk.list()}
    return specs, rows


@pytest.mark.parametrize("case", list(QUEUE_CASES))
def test_a_queue_of_repeated_registrations_leaves_what_calling_them_in_turn_leaves(case, tmp_path):
    calls = QUEUE_CASES[case]
    first_queued = list(dict.fromkeys(name for name, _ in calls))

    queued = tmp_path / "queued"
    around = call_all(calls)
    vesk.start(str(queued))
    state = stored_state(queued, around)
    vesk.shutdown()
    # One line per name, in the order in which the names were first queued: where a replay of
    # every call would have written each name's TIMER_CREATED.
    lines = read_log(queued)
    assert [e["type"] for e in lines] == ["TIMER_CREATED"] * len(first_queued)
    assert [e["spec"]["id"] for e in lines] == first_queued

    replayed = tmp_path / "replayed"
    vesk.start(str(replayed))
    around = call_all(calls)
    assert stored_state(replayed, around) == state
    vesk.shutdown()


def test_a_queue_that_ends_on_the_stored_definition_writes_nothing(data_dir):
    vesk.schedule("t", **EVERY_MINUTE)
    vesk.start(str(data_dir))
    vesk.shutdown()
    [created] = read_log(data_dir)

    # In turn these calls would write two TIMER_UPDATED lines and end on the stored definition.
    vesk.schedule("t", **BERLIN_CRON)
    vesk.schedule("t", fn=second_fn, every="1m")
    vesk.start(str(data_dir))
    assert read_log(data_dir) == [created]
    row = vesk.status("t")
    assert (row["state"], row["fn_name"]) == ("scheduled", "second_fn")
    assert row["next_run_at"] is not None


REPLACED_PROGRAM = """
import sys, vesk, weakref

class Job:
    def __call__(self):
        pass
    def __del__(self):
        # Runs when the queue lets go of it: the module takes calls again by then.
        vesk.schedule("from_finalizer", fn=print, every="1h")
        vesk.list()

job = Job()
vesk.schedule("t", fn=job, every="1m")
gone = weakref.ref(job)
del job
vesk.schedule("t", fn=print, every="2m")
print(gone() is None, flush=True)
vesk.start(sys.argv[1])
print(sorted(r["id"] for r in vesk.list()), flush=True)
vesk.shutdown()
"""


def test_a_replaced_queued_function_is_released_at_once_and_its_finalizer_may_call_the_module(run_python, data_dir):
    try:
        result = run_python(REPLACED_PROGRAM, argv=["-c", REPLACED_PROGRAM, str(data_dir)], timeout=60)
    except subprocess.TimeoutExpired:
        pytest.fail("the finalizer of a replaced function waited for the module's lock")
    assert result.returncode == 0, result.stderr
    assert result.stdout.splitlines() == ["True", "['from_finalizer', 't']"]
    assert [e["spec"]["id"] for e in read_log(data_dir)] == ["t", "from_finalizer"]


def test_specs_written_for_each_kind(started):
    vesk.schedule("c", fn=noop, cron="0 2 * * *")
    vesk.schedule("e", fn=noop, every=" +90s ")
    before = dt.datetime.now(dt.timezone.utc)
    vesk.schedule("a", fn=noop, after="1d")
    vesk.schedule("defaults", fn=noop, every="1h")
    schedules = {e["spec"]["id"]: e["spec"] for e in events_of(started, "c") + events_of(started, "e")
                 + events_of(started, "a") + events_of(started, "defaults")}
    assert schedules["c"]["schedule"] == {"kind": "cron", "expr": "0 2 * * *"}
    assert schedules["e"]["schedule"] == {"kind": "every", "seconds": 90}
    after = schedules["a"]["schedule"]
    assert after["kind"] == "after" and after["seconds"] == 86400
    registered = dt.datetime.fromisoformat(after["registered_at"])
    assert abs((registered - before).total_seconds()) < 5
    assert schedules["defaults"]["timezone"] == "UTC"
    assert schedules["defaults"]["retry"]["max_attempts"] == 3


def at_of(data_dir, name):
    (spec,) = [e["spec"] for e in events_of(data_dir, name)]
    assert spec["schedule"]["kind"] == "at"
    return spec["schedule"]["at"]


AT_FORMS = [
    # (value given, instant written to the log)
    (dt.datetime(2031, 5, 6, 9, 30, tzinfo=dt.timezone(dt.timedelta(hours=2))), "2031-05-06T07:30:00Z"),
    (dt.datetime(2031, 5, 6, 7, 30, tzinfo=dt.timezone.utc), "2031-05-06T07:30:00Z"),
    (dt.datetime(2031, 5, 6, 7, 30, 0, 250000, tzinfo=dt.timezone.utc), "2031-05-06T07:30:00.250Z"),
    ("2031-05-06T09:30:00+02:00", "2031-05-06T07:30:00Z"),
    ("2031-05-06t07:30:00z", "2031-05-06T07:30:00Z"),
    ("2031-05-06 07:30:00Z", "2031-05-06T07:30:00Z"),
    ("2031-05-06T05:30:00\u221202:00", "2031-05-06T07:30:00Z"),
    ("2031-05-06T07:30:00.1234567891234Z", "2031-05-06T07:30:00.123456789Z"),
    ("2031-05-06T07:30:00.5-00:00", "2031-05-06T07:30:00.500Z"),
    # A leap second is read as the second that follows it.
    ("2031-06-30T23:59:60Z", "2031-07-01T00:00:00Z"),
]


@pytest.mark.parametrize("value,written", AT_FORMS, ids=[str(v) for v, _ in AT_FORMS])
def test_at_forms(started, value, written):
    vesk.schedule("at_timer", fn=noop, at=value)
    assert at_of(started, "at_timer") == written


def test_at_subclass_of_datetime_with_its_own_tzinfo(started):
    class Plus3(dt.tzinfo):
        def utcoffset(self, d):
            return dt.timedelta(hours=3, minutes=30)

        def dst(self, d):
            return dt.timedelta(0)

    class MyDateTime(dt.datetime):
        pass

    vesk.schedule("sub", fn=noop, at=MyDateTime(2031, 1, 1, 3, 30, tzinfo=Plus3()))
    assert at_of(started, "sub") == "2031-01-01T00:00:00Z"


def test_fn_name_from_name_repr_or_fallback(started):
    class NoName:
        def __call__(self):
            pass

        def __repr__(self):
            return "<NoName instance>"

    class Hopeless:
        def __call__(self):
            pass

        def __getattr__(self, name):
            raise RuntimeError("no attributes here")

        def __repr__(self):
            raise RuntimeError("no repr either")

    partial = functools.partial(noop)
    vesk.schedule("plain", fn=noop, every="1h")
    vesk.schedule("partial", fn=partial, every="1h")
    vesk.schedule("noname", fn=NoName(), every="1h")
    vesk.schedule("hopeless", fn=Hopeless(), every="1h")
    names = {r["id"]: r["fn_name"] for r in vesk.list()}
    assert names["plain"] == "noop"
    assert names["partial"] == repr(partial)
    assert names["noname"] == "<NoName instance>"
    assert names["hopeless"] == "<callable>"


def test_a_run_past_the_year_9999_is_no_run_and_the_directory_survives_compaction(data_dir):
    # 100,000,000 days lie after the year 262143: such a next run, once written into a snapshot,
    # made the directory impossible to open. The largest whole number of days that still ends in
    # the year 9999 keeps its run.
    last = dt.datetime(9999, 12, 31, 23, 59, 59, 999999, tzinfo=dt.timezone.utc)
    fits = (last - dt.datetime.now(dt.timezone.utc)).days

    def register():
        vesk.schedule("every", fn=noop, every="100000000d")
        vesk.schedule("after", fn=noop, after="100000000d")
        vesk.schedule("fits", fn=noop, every=f"{fits}d")
        # An instant of the year 9999 in its zone that is already the year 10000 in UTC.
        vesk.schedule("at", fn=noop, at="9999-12-31T23:00:00-05:00")

    def check():
        assert vesk.status("every")["next_run_at"] is None
        assert vesk.status("after")["next_run_at"] is None
        assert vesk.status("at")["next_run_at"] is None
        assert vesk.status("fits")["next_run_at"].startswith("9999-12-")

    register()
    vesk.start(str(data_dir))
    check()
    assert control(data_dir, {"cmd": "compact"}) == {"status": "ok", "data": {"compacted": True}}
    vesk.shutdown()

    register()
    vesk.start(str(data_dir))
    check()
    vesk.shutdown()


# ---- one-shots judged at the moment of their call


def now_utc():
    return dt.datetime.now(dt.timezone.utc)


def until_passed(instant):
    wait_for(lambda: now_utc() > instant, timeout=30, interval=0.01, message=f"{instant} to pass")


def one_shot_calls(fn):
    """Per case, what to call before start(): gives the instant from which its one run is due."""

    def at_ahead():
        instant = now_utc() + dt.timedelta(milliseconds=200)
        vesk.schedule("once", fn=fn, at=instant)
        return instant

    def after_ahead():
        vesk.schedule("once", fn=fn, after="1s")
        # registered_at lies within the call, so the delay runs out before this.
        return now_utc() + dt.timedelta(seconds=1)

    def at_ahead_then_again_once_passed():
        # Registering each call in turn, the first one queues the run and the second, the same
        # definition, changes nothing: the queue must keep the first call's moment.
        instant = at_ahead()
        until_passed(instant)
        vesk.schedule("once", fn=fn, at=instant)
        return instant

    return {"at ahead": at_ahead, "after ahead": after_ahead,
            "at ahead, then again once passed": at_ahead_then_again_once_passed}


@pytest.mark.parametrize("case", ["at ahead", "after ahead", "at ahead, then again once passed"])
def test_a_one_shot_ahead_at_its_call_runs_once_though_its_time_passed_before_start(data_dir, case):
    ran = threading.Event()
    due = one_shot_calls(ran.set)[case]()
    until_passed(due)
    vesk.start(str(data_dir))
    assert ran.wait(30), "the one-shot never ran"
    wait_for(lambda: vesk.status("once")["last_status"] == "OK", timeout=30, message="the run to be recorded")
    # Nothing else is queued, and the log holds the one run.
    assert vesk.status("once")["next_run_at"] is None
    assert len(events_of(data_dir, "once", "RUN_STARTED")) == 1


def test_a_one_shot_already_past_at_its_call_never_runs(data_dir):
    vesk.schedule("at", fn=noop, at=now_utc() - dt.timedelta(milliseconds=1))
    vesk.start(str(data_dir))
    row = vesk.status("at")
    assert (row["state"], row["next_run_at"]) == ("scheduled", None)
    assert events_of(data_dir, "at", "RUN_DUE") == []


class HeldUtc(dt.tzinfo):
    """UTC, whose offset is told only once `ready()` holds: a schedule() call that converts an
    `at` in this zone waits there, after it was called and before the engine takes it."""

    def __init__(self, ready):
        self.ready = ready

    def utcoffset(self, d):
        wait_for(self.ready, timeout=30, interval=0.01, message="the first run")
        return dt.timedelta(0)

    def dst(self, d):
        return dt.timedelta(0)


@pytest.mark.parametrize("taken", ["while its run is under way", "after its run"])
def test_the_same_one_shot_called_before_its_time_and_taken_after_its_run_does_not_run_again(started, taken):
    began, finish = threading.Event(), threading.Event()
    calls = []

    def job():
        calls.append(now_utc())
        began.set()
        if taken == "while its run is under way":
            assert finish.wait(30)

    if taken == "while its run is under way":
        ready = began.is_set
    else:
        ready = lambda: vesk.status("once")["last_status"] == "OK"  # noqa: E731
    instant = now_utc() + dt.timedelta(milliseconds=500)
    vesk.schedule("once", fn=job, at=instant)
    # The same instant, called now and taken once the run has begun (or ended).
    again = threading.Thread(target=vesk.schedule, args=("once",),
                             kwargs=dict(fn=job, at=instant.replace(tzinfo=HeldUtc(ready))))
    again.start()
    again.join(60)
    assert not again.is_alive()
    assert began.is_set()
    assert vesk.status("once")["next_run_at"] is None
    finish.set()
    wait_for(lambda: vesk.status("once")["last_status"] == "OK", timeout=30, message="the run to end")
    assert vesk.status("once")["next_run_at"] is None
    assert len(calls) == 1
    assert [e["type"] for e in events_of(started, "once", "TIMER_CREATED", "TIMER_UPDATED")] == ["TIMER_CREATED"]
