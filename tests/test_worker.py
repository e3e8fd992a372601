"""vesk.Worker and PyTaskDecorator: registration, polling, execution and the reports."""

import asyncio
import collections.abc
import functools
import gc
import json
import math
import re
import threading
import types
import warnings

import pytest

import vesk
from alarm_programs import ALARM_PRELUDE, ALARM_STORM, check_storm
from remote_service import _service_process, raw_reply, service  # noqa: F401  (fixtures)

OK = raw_reply(200, "{}")
NULL = raw_reply(200, "null")


def poll_reply(**run):
    return raw_reply(200, run)


class EmptyError(Exception):
    pass


class Outer:
    class Inner(Exception):
        pass


class BadStr(Exception):
    def __str__(self):
        raise RuntimeError("no text")


def worker(service, worker_id="w1", **tasks):
    w = vesk.Worker(service.address, "tok", worker_id)
    for name, fn in tasks.items():
        w.task(name)(fn)
    return w


def test_class_shapes():
    assert vesk.Worker.__text_signature__ == "(server, token, worker_id=None)"
    assert not vesk.Worker.__doc__
    assert "PyTaskDecorator" not in dir(vesk)
    w = vesk.Worker("h:1", "t")
    deco = w.task("x")
    deco_type = type(deco)
    assert deco_type.__name__ == "PyTaskDecorator"
    assert not deco_type.__doc__
    with pytest.raises(TypeError, match="^No constructor defined for PyTaskDecorator$"):
        deco_type()
    for cls in (vesk.Worker, deco_type):
        with pytest.raises(TypeError):
            type("Sub", (cls,), {})
    for obj in (w, deco):
        assert not hasattr(obj, "__dict__")
        with pytest.raises(TypeError):
            __import__("weakref").ref(obj)
    for name in ("server", "token", "worker_id", "tasks", "name"):
        assert not hasattr(w, name) and not hasattr(deco, name)
    expected = {
        "task": "($self, name)",
        "register": "($self)",
        "run_once": "($self, timeout=20.0)",
        "run": "($self)",
    }
    for name, sig in expected.items():
        assert getattr(vesk.Worker, name).__text_signature__ == sig


@pytest.mark.parametrize(
    "call, message",
    [
        (lambda: vesk.Worker(), "Worker.__new__() missing 1 required positional argument: 'server'"),
        (lambda: vesk.Worker("h:1", "t", "w", 4), "Worker.__new__() takes from 2 to 3 positional arguments but 4 were given"),
        (lambda: vesk.Worker("h:1", "t", worker_id=5), "argument 'worker_id': "),
        (lambda: vesk.Worker("h:1", token=b"t"), "argument 'token': "),
        (lambda: vesk.Worker("h:1", "t", id="w"), "Worker.__new__() got an unexpected keyword argument 'id'"),
        (lambda: vesk.Worker("h:1", "t").task(), "Worker.task() missing 1 required positional argument: 'name'"),
        (lambda: vesk.Worker("h:1", "t").task(1), "argument 'name': "),
        (lambda: vesk.Worker("h:1", "t").task("a")(), "PyTaskDecorator.__call__() missing 1 required positional argument: 'callable'"),
        (lambda: vesk.Worker("h:1", "t").task("a")(print, print),
         "PyTaskDecorator.__call__() takes 1 positional arguments but 2 were given"),
        (lambda: vesk.Worker("h:1", "t").task("a")(print, callable=print),
         "PyTaskDecorator.__call__() got multiple values for argument 'callable'"),
        (lambda: vesk.Worker("h:1", "t").run_once(None), "argument 'timeout': "),
        (lambda: vesk.Worker("h:1", "t").run_once("1"), "argument 'timeout': "),
        (lambda: vesk.Worker("h:1", "t").run_once(1, 2), "Worker.run_once() takes from 0 to 1 positional arguments but 2 were given"),
        (lambda: vesk.Worker("h:1", "t").register(1), "takes no arguments"),
        (lambda: vesk.Worker("h:1", "t").run(1), "takes no arguments"),
    ],
)
def test_argument_errors(call, message):
    with pytest.raises(TypeError) as err:
        call()
    assert message in str(err.value)


def test_default_worker_id(service):
    service.push(OK, OK)
    first = vesk.Worker(service.address, "tok")
    first.register()
    second = vesk.Worker(service.address, "tok", None)
    second.register()
    ids = [r.json()["worker_id"] for r in service.requests()]
    assert all(re.fullmatch(r"worker_\d+", i) for i in ids), ids
    assert ids[0] != ids[1]


def test_register_and_poll_bodies(service):
    service.push(OK, NULL)
    w = worker(service, a=print, b=print)
    assert w.run_once() is False
    register, poll = service.requests()
    assert (register.method, register.path) == ("POST", "/v1/workers/register")
    assert (poll.method, poll.path) == ("POST", "/v1/workers/poll")
    names = register.json()["tasks"]
    assert sorted(names) == ["a", "b"]
    assert register.body == b'{"lease_seconds":30,"tasks":' + json.dumps(names, separators=(",", ":")).encode() + b',"worker_id":"w1"}'
    assert poll.body == b'{"tasks":' + json.dumps(names, separators=(",", ":")).encode() + b',"worker_id":"w1"}'
    assert ("Authorization", "Bearer tok") in poll.headers


def test_every_cycle_registers_again_even_with_no_tasks(service):
    service.push(OK, NULL, OK, NULL, OK)
    w = worker(service)
    assert w.run_once() is False
    assert w.run_once(timeout=5) is False
    assert w.register() is None
    paths = [r.path for r in service.requests()]
    assert paths == ["/v1/workers/register", "/v1/workers/poll"] * 2 + ["/v1/workers/register"]
    assert service.requests()[0].json() == {"lease_seconds": 30, "tasks": [], "worker_id": "w1"}


def test_a_run_that_succeeds(service):
    calls = []
    service.push(OK, poll_reply(task="t", run_id="r1", fencing_token=7, payload={"x": 1}), OK)
    w = worker(service, t=lambda payload: calls.append(payload) or "ignored result")
    assert w.run_once() is True
    assert calls == [{"x": 1}]
    report = service.requests()[2]
    assert (report.method, report.path) == ("POST", "/v1/runs/r1/succeed")
    assert report.body == b'{"fencing_token":7,"worker_id":"w1"}'


@pytest.mark.parametrize(
    "exc, text",
    [
        (ValueError("bad"), "ValueError: bad"),
        (EmptyError(), "EmptyError: "),
        (Outer.Inner("deep"), "Outer.Inner: deep"),
        (BadStr(), "BadStr: <exception str() failed>"),
        (KeyboardInterrupt(), "KeyboardInterrupt: "),
        (SystemExit(3), "SystemExit: 3"),
        (KeyError("k"), "KeyError: 'k'"),
        (ValueError("caf\u00e9 \"q\"\n"), "ValueError: caf\u00e9 \"q\"\n"),
    ],
)
def test_a_run_that_raises_is_reported_not_raised(service, exc, text):
    def task(payload):
        raise exc

    service.push(OK, poll_reply(task="t", run_id="r1", fencing_token=7, payload={"x": 1}), OK)
    assert worker(service, t=task).run_once() is True
    report = service.requests()[2]
    assert report.path == "/v1/runs/r1/fail"
    assert report.json() == {"error": text, "fencing_token": 7, "worker_id": "w1"}
    assert report.body.startswith(b'{"error":')


def test_an_unregistered_task_raises_and_reports_nothing(service):
    service.push(OK, poll_reply(task=""), OK, poll_reply(task="other", run_id="r"))
    w = worker(service, t=print)
    with pytest.raises(RuntimeError, match="^task  is not registered$"):
        w.run_once()
    with pytest.raises(RuntimeError, match="^task other is not registered$"):
        w.run_once()
    assert len(service.requests()) == 4


def test_an_unregistered_task_name_is_named_whole(service):
    service.push(OK, poll_reply(task="a\u0000b"))
    with pytest.raises(RuntimeError) as err:
        worker(service, a=print).run_once()
    assert str(err.value) == "task a\0b is not registered"


@pytest.mark.parametrize(
    "run, token, payload",
    [
        ({"fencing_token": -1, "payload": 1}, 0, 1),
        ({"fencing_token": 1.5, "payload": [1, "x"]}, 0, [1, "x"]),
        ({"fencing_token": "7", "payload": None}, 0, None),
        ({"fencing_token": 18446744073709551615}, 18446744073709551615, None),
        ({"fencing_token": None, "payload": {"b": 1, "a": 2}}, 0, {"a": 2, "b": 1}),
        ({}, 0, None),
    ],
)
def test_odd_fencing_tokens_and_payloads(service, run, token, payload):
    got = []
    service.push(OK, poll_reply(task="t", run_id="r", **run), OK)
    assert worker(service, t=got.append).run_once() is True
    assert got == [payload]
    if isinstance(payload, dict):
        assert list(got[0]) == sorted(payload)
    assert service.requests()[2].json()["fencing_token"] == token


def test_poll_replies_without_a_task_say_what_came_back_and_report_nothing(service):
    # The last one is cut after 200 bytes, which would split an "\u00e9" in two: the whole character goes.
    replies = ["[1,2]", '"t"', "{}", '{"run_id":"r","task":null}', '{"payload":"x' + "\u00e9" * 150 + '"}']
    for reply in replies:
        service.push(OK, raw_reply(200, reply))
    # The empty name is registered: a reply without a task still does not run it.
    w = worker(service, t=print, **{"": print})
    shown = replies[:-1] + ['{"payload":"x' + "\u00e9" * 93 + "..."]
    for text in shown:
        with pytest.raises(RuntimeError) as err:
            w.run_once()
        assert str(err.value) == f'poll reply is neither null nor an object with a string "task": {text}'
    assert len(service.requests()) == 2 * len(replies)


def test_run_id_and_task_of_other_kinds(service):
    got = []
    service.push(OK, poll_reply(task="", run_id="r 1/\u00e9", fencing_token=1), OK)
    service.push(OK, poll_reply(task="", run_id=5, fencing_token=1), OK)
    w = worker(service)
    w.task("")(got.append)
    assert w.run_once() is True and w.run_once() is True
    assert [r.path for r in service.requests()[2::3]] == ["/v1/runs/r%201%2F%C3%A9/succeed", "/v1/runs//succeed"]


def test_decorator_replaces_and_returns_the_callable(service):
    calls = []
    w = vesk.Worker(service.address, "tok", "w1")
    task = w.task("t")

    def first(payload):
        calls.append(("first", payload))

    def second(payload):
        calls.append(("second", payload))

    assert task(first) is first
    decorated = w.task("t")(callable=second)
    assert decorated is second
    decorated("direct")  # still usable under its own name
    service.push(OK, poll_reply(task="t", run_id="r", payload=1), OK)
    assert w.run_once() is True
    assert calls == [("second", "direct"), ("second", 1)]
    assert service.requests()[0].json()["tasks"] == ["t"]


def test_a_non_callable_is_accepted_and_fails_its_run(service):
    w = vesk.Worker(service.address, "tok", "w1")
    assert w.task("t")(42) == 42
    service.push(OK, poll_reply(task="t", run_id="r", fencing_token=3), OK)
    assert w.run_once() is True
    assert service.requests()[2].json() == {
        "error": "TypeError: 'int' object is not callable",
        "fencing_token": 3,
        "worker_id": "w1",
    }


ASYNC_TAIL = ("async functions are not supported; a plain function may start the async work itself "
              "(for example with asyncio.run_coroutine_threadsafe)")


async def async_task(payload):
    raise AssertionError("never run")


async def async_generator_task(payload):
    yield


class AsyncMethods:
    async def method(self, payload):
        pass


@pytest.mark.parametrize(
    "fn", [async_task, async_generator_task, functools.partial(async_task), AsyncMethods().method],
    ids=["async def", "async generator", "partial", "bound method"])
def test_the_decorator_refuses_async_functions(service, fn):
    w = vesk.Worker(service.address, "tok", "w1")
    with pytest.raises(TypeError) as info:
        w.task("t")(fn)
    assert str(info.value) == f"callable is an async function: {ASYNC_TAIL}"
    service.push(OK)
    w.register()
    assert service.requests()[0].json()["tasks"] == []


def test_a_task_that_returns_an_awaitable_fails_its_run_without_running_it(service):
    ran, closed = [], []

    async def body(payload):
        ran.append(payload)

    async def agen(payload):
        ran.append(payload)
        yield

    class AsyncCall:
        async def __call__(self, payload):
            ran.append(payload)

    class AwaitsItself:
        def __await__(self):
            ran.append("await")
            yield

    class CompiledLike(collections.abc.Coroutine):
        send = throw = __await__ = lambda self, *args: ran.append("coroutine_subclass")

        def close(self):
            closed.append("coroutine_subclass")

    @types.coroutine
    def generator_based(payload):
        ran.append(payload)
        yield

    def plain_generator(payload):
        ran.append(payload)
        yield

    loop = asyncio.new_event_loop()
    future = loop.create_future()
    # (task, what the failure report says was returned; None: the run succeeds)
    cases = [(AsyncCall(), "a coroutine"), (lambda payload: body(payload), "a coroutine"),
             (lambda payload: agen(payload), "an async generator"),
             (lambda payload: AwaitsItself(), "an awaitable"), (lambda payload: future, "an awaitable"),
             (generator_based, "an awaitable"), (lambda payload: CompiledLike(), "an awaitable"),
             (plain_generator, None)]
    with warnings.catch_warnings(record=True) as caught:
        warnings.simplefilter("always")
        for fn, kind in cases:
            service.push(OK, poll_reply(task="t", run_id="r", fencing_token=3, payload=1), OK)
            assert worker(service, t=fn).run_once() is True
            if kind is None:
                assert service.requests()[-1].path == "/v1/runs/r/succeed"
                continue
            assert service.requests()[-1].path == "/v1/runs/r/fail", kind
            assert service.requests()[-1].json()["error"] == (
                f"TypeError: the function returned {kind}, which is never run: {ASYNC_TAIL}")
        gc.collect()
    loop.close()
    assert ran == [] and closed == ["coroutine_subclass"]
    assert not future.cancelled()
    assert [str(w.message) for w in caught] == []


class RaisesOnLookup:
    """A callable whose attribute lookups that fall through to __getattr__ raise `exc`."""

    def __init__(self, exc):
        self.exc = exc

    def __call__(self, payload):
        pass

    def __getattr__(self, name):
        raise self.exc


@pytest.mark.parametrize("exc", [KeyboardInterrupt, SystemExit, MemoryError, RecursionError])
def test_interrupts_while_the_decorator_inspects_the_callable_propagate(service, exc):
    w = vesk.Worker(service.address, "tok", "w1")
    with pytest.raises(exc):
        w.task("t")(RaisesOnLookup(exc))
    service.push(OK)
    w.register()
    assert service.requests()[0].json()["tasks"] == []


DECORATOR_SIGNAL = ALARM_PRELUDE + r"""
w = vesk.Worker(sys.argv[1], "tok", "w1")
out = {"decorated": attempt(lambda: w.task("t")(AlarmOnName()))}
w.register()
print(json.dumps(out))
"""


def test_a_signal_handlers_exception_while_the_decorator_inspects_reaches_the_caller(service, run_python, tmp_path):
    service.push(OK)
    result = run_python(DECORATOR_SIGNAL, argv=[str(tmp_path / "prog.py"), service.address], timeout=120)
    assert result.returncode == 0, result.stderr
    assert json.loads(result.stdout)["decorated"][0] == "TimeoutError"
    assert service.requests()[0].json()["tasks"] == []


DECORATOR_STORM = "import sys, vesk\n\nw = vesk.Worker(sys.argv[1], 'tok', 'w1')\n\n\ndef register(name, fn):\n" \
                  "    w.task(name)(fn)\n" + ALARM_STORM + r"""
import json
w.register()
print(json.dumps({"outcomes": outcomes, "raised": raised}))
"""


def test_under_a_signal_storm_the_decorator_always_refuses_async_functions(service, run_python, tmp_path):
    service.push(OK)
    result = run_python(DECORATOR_STORM, argv=[str(tmp_path / "prog.py"), service.address], timeout=240)
    assert result.returncode == 0, result.stderr
    out = json.loads(result.stdout)
    check_storm(out)
    assert set(service.requests()[0].json()["tasks"]) <= {"plain"}


def test_decorators_outlive_their_worker(service):
    w = vesk.Worker(service.address, "tok", "w1")
    deco = w.task("t")
    del w
    assert deco(print) is print


@pytest.mark.parametrize("timeout", [-1, -0.5, float("nan"), float("inf"), float("-inf")])
def test_refused_timeouts_send_nothing(service, timeout):
    with pytest.raises(ValueError, match="^timeout must be a non-negative number$"):
        vesk.Worker(service.address, "tok").run_once(timeout)
    assert service.requests() == []


@pytest.mark.parametrize("timeout", [0, 0.0, -0.0, 1e-10])
def test_zero_timeout_fails_at_the_poll(service, timeout):
    service.push(OK)
    with pytest.raises(RuntimeError, match="^cannot set a 0 duration timeout$"):
        vesk.Worker(service.address, "tok").run_once(timeout=timeout)
    assert [r.path for r in service.requests()] == ["/v1/workers/register"]


class Seconds:
    def __init__(self, value):
        self.value = value

    def __float__(self):
        return self.value


class Index:
    def __index__(self):
        return 5


@pytest.mark.parametrize("timeout", [5, 2.5, Seconds(3.0), Index(), True, 1e300])
def test_accepted_timeout_values(service, timeout):
    service.push(OK, NULL)
    assert vesk.Worker(service.address, "tok").run_once(timeout) is False


@pytest.mark.parametrize(
    "held, scripted, answer, result",
    [
        # The register request, then a poll with no work.
        (0, [], OK, False),
        # The poll, answered with no work.
        (1, [OK], NULL, False),
        # The success report of a run.
        (2, [OK, poll_reply(task="t", run_id="r1", fencing_token=1)], OK, True),
    ],
    ids=["register", "poll", "report"],
)
def test_every_request_releases_the_interpreter_lock(service, held, scripted, answer, result):
    service.push(*scripted)
    service.push_hold()
    if held == 0:
        service.push(NULL)
    w = worker(service, t=lambda payload: None)
    outcome = {}

    def cycle():
        try:
            outcome["value"] = w.run_once(timeout=20)
        except BaseException as e:  # reported to the main thread below
            outcome["error"] = e

    t = threading.Thread(target=cycle)
    t.start()
    try:
        # This thread runs Python code while the worker's thread waits in the held request.
        assert service.wait_requests(held + 1)
        progress = sum(i * i for i in range(10000))
        still_waiting = t.is_alive()
    finally:
        service.release_with(answer)
        t.join(60)
    assert progress > 0
    assert still_waiting
    assert outcome == {"value": result}


def test_failed_requests_end_the_cycle(service):
    ran = []
    service.push(raw_reply(500, {"error": "register down"}))
    service.push(OK, raw_reply(503, {"message": "poll down"}))
    service.push(OK, poll_reply(task="t", run_id="r"), raw_reply(409, {"error": "fenced"}))
    w = worker(service, t=ran.append)
    for message in ("register down", "poll down", "fenced"):
        with pytest.raises(RuntimeError) as err:
            w.run_once()
        assert str(err.value).endswith(": " + message)
    assert ran == [None]  # the task ran before its report failed
    assert len(service.requests()) == 6


def test_run_cycles_until_the_first_failure(service):
    ran = []
    service.push(OK, NULL)
    service.push(OK, poll_reply(task="t", run_id="r", payload=1), OK)
    service.push(OK, raw_reply(200, "not json"))
    with pytest.raises(RuntimeError, match="^expected ident at line 1 column 2$"):
        worker(service, t=ran.append).run()
    assert ran == [1]
    assert len(service.requests()) == 7


def test_payload_conversion_errors_propagate_and_report_nothing(service, monkeypatch):
    service.push(OK, poll_reply(task="t", run_id="r", payload=[1]))
    w = worker(service, t=print)
    real = json.loads

    def loads(text, *args, **kwargs):
        if text == "[1]":
            raise OverflowError("cannot load")
        return real(text, *args, **kwargs)

    monkeypatch.setattr(json, "loads", loads)
    with pytest.raises(OverflowError, match="cannot load"):
        w.run_once()
    monkeypatch.undo()
    assert len(service.requests()) == 2


def test_float_payloads_keep_double_precision(service):
    got = []
    service.push(OK, raw_reply(200, '{"task":"t","run_id":"r","payload":[0.1,1e400,18446744073709551616]}'))
    w = worker(service, t=got.append)
    with pytest.raises(RuntimeError, match="^number out of range"):
        w.run_once()
    service.push(OK, raw_reply(200, '{"task":"t","run_id":"r","payload":[0.1,18446744073709551616]}'), OK)
    assert w.run_once() is True
    assert got == [[0.1, float(2**64)]]
    assert not math.isnan(got[0][1])
