"""vesk.Client: the class, its arguments and the requests of its four methods."""

import inspect
import json
import threading

import pytest

import vesk
from remote_service import _service_process, raw_reply, service  # noqa: F401  (fixtures)


def test_class_shape():
    assert vesk.Client.__name__ == "Client"
    assert vesk.Client.__module__ == "vesk"
    assert vesk.Client.__text_signature__ == "(server, token)"
    assert not vesk.Client.__doc__
    assert str(inspect.signature(vesk.Client)) == "(server, token)"
    c = vesk.Client("h:1", "t")
    assert not hasattr(c, "__dict__")
    assert not hasattr(c, "server") and not hasattr(c, "token")
    with pytest.raises(AttributeError):
        c.extra = 1
    with pytest.raises(TypeError):
        __import__("weakref").ref(c)
    with pytest.raises(TypeError):

        class Sub(vesk.Client):
            pass

    expected = {
        "schedule": "($self, name, *, task, payload=None, cron=None, every=None, after=None, at=None, "
        "timezone=None, max_attempts=3)",
        "list": "($self)",
        "status": "($self, name)",
        "history": "($self, name)",
    }
    for name, sig in expected.items():
        method = getattr(vesk.Client, name)
        assert method.__text_signature__ == sig
        assert not method.__doc__
    assert str(inspect.signature(c.status)) == "(name)"
    assert str(inspect.signature(c.schedule)).startswith("(name, *, task, payload=None,")


def test_construction_makes_no_traffic_whatever_the_texts(service):
    vesk.Client(service.address, "t")
    vesk.Client(server="not even an address", token="")
    vesk.Client("http://" + service.address, token="t")

    class Text(str):
        pass

    vesk.Client(Text(service.address), Text("t"))
    assert service.requests() == []


@pytest.mark.parametrize(
    "args, kwargs, message",
    [
        ((), {}, "Client.__new__() missing 1 required positional argument: 'server'"),
        (("h:1",), {}, "Client.__new__() missing 1 required positional argument: 'token'"),
        (("h:1", "t", "x"), {}, "Client.__new__() takes 2 positional arguments but 3 were given"),
        (("h:1",), {"server": "h:2", "token": "t"}, "Client.__new__() got multiple values for argument 'server'"),
        (("h:1", "t"), {"timeout": 1}, "Client.__new__() got an unexpected keyword argument 'timeout'"),
        ((1, "t"), {}, "argument 'server': "),
        (("h:1", None), {}, "argument 'token': "),
    ],
)
def test_constructor_argument_errors(args, kwargs, message):
    with pytest.raises(TypeError) as err:
        vesk.Client(*args, **kwargs)
    assert str(err.value).startswith(message)


def test_schedule_with_a_cron_posts_the_nine_keys(service):
    service.push_json(201, {"name": "daily", "state": "scheduled"})
    c = vesk.Client(service.address, "tok")
    assert c.schedule("daily", task="report", cron="0 9 * * *") == {"name": "daily", "state": "scheduled"}
    [request] = service.requests()
    assert request.method == "POST" and request.path == "/v1/timers"
    assert request.body == (
        b'{"after":null,"at":null,"cron":"0 9 * * *","every":null,"max_attempts":3,'
        b'"name":"daily","payload":null,"task":"report","timezone":"UTC"}'
    )
    assert ("Content-Length", str(len(request.body))) in request.headers


def test_schedule_sends_every_key_unchecked(service):
    service.push_json(200, "{}")
    service.push_json(200, "{}")
    c = vesk.Client(service.address, "tok")
    c.schedule(
        name="n",
        task="t",
        payload={"b": 1, "a": [1.5, 2]},
        cron="not a cron",
        every="5m",
        after="1h",
        at="yesterday",
        timezone="Mars/Olympus",
        max_attempts=0,
    )
    # None counts as not given; neither a schedule key nor the zone is required.
    c.schedule("n", task="t", payload=None, cron=None, every=None, after=None, at=None, timezone=None)
    first, second = (r.json() for r in service.requests())
    assert first == {
        "after": "1h",
        "at": "yesterday",
        "cron": "not a cron",
        "every": "5m",
        "max_attempts": 0,
        "name": "n",
        "payload": {"a": [1.5, 2], "b": 1},
        "task": "t",
        "timezone": "Mars/Olympus",
    }
    assert service.requests()[0].body.startswith(b'{"after":"1h"')
    assert b'"payload":{"a":[1.5,2],"b":1}' in service.requests()[0].body
    assert second == {
        "after": None, "at": None, "cron": None, "every": None, "max_attempts": 3,
        "name": "n", "payload": None, "task": "t", "timezone": "UTC",
    }


@pytest.mark.parametrize(
    "payload, text",
    [
        ({"z": {"y": 1, "x": 2}, "a": None}, b'{"a":null,"z":{"x":2,"y":1}}'),
        ([1, -1, 2**64 - 1, 2**64, -(2**63) - 1], b"[1,-1,18446744073709551615,1.8446744073709552e+19,-9.223372036854776e+18]"),
        ("caf\u00e9\n\"", b'"caf\xc3\xa9\\n\\""'),
        (0.1, b"0.1"),
        (True, b"true"),
        ((1, 2), b"[1,2]"),
    ],
)
def test_payload_travels_as_the_json_reader_holds_it(service, payload, text):
    service.push_json(200, "{}")
    vesk.Client(service.address, "tok").schedule("n", task="t", payload=payload)
    body = service.requests()[0].body
    assert b'"payload":' + text + b',"task"' in body


@pytest.mark.parametrize(
    "payload, exc, message",
    [
        (float("nan"), ValueError, "expected value at line 1 column 1"),
        ([1, float("inf")], ValueError, "expected value at line 1 column 5"),
        ({"x": float("-inf")}, ValueError, "invalid number at line 1 column 8"),
        ([[[]]] * 1, None, None),
        ({1, 2}, TypeError, "Object of type set is not JSON serializable"),
        ("\udc80", ValueError, "lone leading surrogate in hex escape at line 1 column 7"),
    ],
)
def test_payloads_that_cannot_be_sent(service, payload, exc, message):
    c = vesk.Client(service.address, "tok")
    if exc is None:
        service.push_json(200, "{}")
        c.schedule("n", task="t", payload=payload)
        assert len(service.requests()) == 1
        return
    with pytest.raises(exc) as err:
        c.schedule("n", task="t", payload=payload)
    assert str(err.value) == message
    assert service.requests() == []


def test_payload_nested_too_deep_is_refused_before_sending(service):
    deep = []
    for _ in range(127):
        deep = [deep]
    with pytest.raises(ValueError, match="^recursion limit exceeded at line 1 column 128$"):
        vesk.Client(service.address, "tok").schedule("n", task="t", payload=deep)
    assert service.requests() == []


def test_json_dumps_failure_propagates(service, monkeypatch):
    service.push_json(200, "{}")
    calls = []

    def boom(obj, *args, **kwargs):
        calls.append(obj)
        raise LookupError("dumps says no")

    monkeypatch.setattr(json, "dumps", boom)
    c = vesk.Client(service.address, "tok")
    with pytest.raises(LookupError, match="dumps says no"):
        c.schedule("n", task="t", payload=1)
    # Without a payload json.dumps is not called at all.
    c.schedule("n", task="t")
    assert calls == [1]
    monkeypatch.undo()
    assert len(service.requests()) == 1


@pytest.mark.parametrize(
    "call, exc, message",
    [
        (lambda c: c.schedule("n", task="t", max_attempts=None), TypeError, "argument 'max_attempts': "),
        (lambda c: c.schedule("n", task="t", max_attempts=1.0), TypeError, "argument 'max_attempts': "),
        (lambda c: c.schedule("n", task="t", max_attempts="3"), TypeError, "argument 'max_attempts': "),
        (lambda c: c.schedule("n", task="t", max_attempts=4294967296), OverflowError, ""),
        (lambda c: c.schedule("n", task="t", max_attempts=-1), OverflowError, ""),
        (lambda c: c.schedule("n", task=None), TypeError, "argument 'task': "),
        (lambda c: c.schedule("n", task="t", cron=5), TypeError, "argument 'cron': "),
        (lambda c: c.schedule("n", task="t", timezone=b"UTC"), TypeError, "argument 'timezone': "),
        (lambda c: c.schedule(None, task="t"), TypeError, "argument 'name': "),
        (lambda c: c.schedule("n"), TypeError, "Client.schedule() missing 1 required positional argument: 'task'"),
        (lambda c: c.schedule(task="t"), TypeError, "Client.schedule() missing 1 required positional argument: 'name'"),
        (lambda c: c.schedule("n", "t"), TypeError, "Client.schedule() takes 1 positional arguments but 2 were given"),
        (lambda c: c.schedule("n", task="t", retries=2), TypeError,
         "Client.schedule() got an unexpected keyword argument 'retries'"),
        (lambda c: c.schedule("n", name="m", task="t"), TypeError,
         "Client.schedule() got multiple values for argument 'name'"),
        (lambda c: c.status(), TypeError, "Client.status() missing 1 required positional argument: 'name'"),
        (lambda c: c.status("a", "b"), TypeError, "Client.status() takes 1 positional arguments but 2 were given"),
        (lambda c: c.history(name=1), TypeError, "argument 'name': "),
        (lambda c: c.history(nam="x"), TypeError, "Client.history() got an unexpected keyword argument 'nam'"),
        (lambda c: c.list(1), TypeError, "takes no arguments"),
        (lambda c: c.status("\udc80"), UnicodeEncodeError, ""),
    ],
)
def test_method_argument_errors_send_nothing(service, call, exc, message):
    with pytest.raises(exc) as err:
        call(vesk.Client(service.address, "tok"))
    assert type(err.value) is exc
    assert message in str(err.value)
    assert service.requests() == []


def test_max_attempts_bounds_are_sent(service):
    service.push_json(200, "{}")
    service.push_json(200, "{}")
    c = vesk.Client(service.address, "tok")
    c.schedule("n", task="t", max_attempts=4294967295)
    c.schedule("n", task="t", max_attempts=True)
    assert [r.json()["max_attempts"] for r in service.requests()] == [4294967295, 1]


def test_list_status_history_requests(service):
    service.push_json(200, "[]")
    service.push_json(200, {"id": "a b", "state": "scheduled"})
    service.push_json(200, [{"type": "RUN_DUE"}])
    c = vesk.Client(service.address, "tok")
    assert c.list() == []
    assert c.status("a b") == {"id": "a b", "state": "scheduled"}
    assert c.history(name="a b") == [{"type": "RUN_DUE"}]
    assert [(r.method, r.path, r.body) for r in service.requests()] == [
        ("GET", "/v1/timers", b""),
        ("GET", "/v1/timers/a%20b", b""),
        ("GET", "/v1/timers/a%20b/history", b""),
    ]
    for r in service.requests():
        assert ("Content-Length", "0") in r.headers
        assert ("Authorization", "Bearer tok") in r.headers


def test_a_failed_call_leaves_the_client_usable(service):
    service.push_json(500, {"error": "down"})
    service.push_json(200, "[1]")
    c = vesk.Client(service.address, "tok")
    with pytest.raises(RuntimeError, match=f"^HTTP 500 from {service.address}: down$"):
        c.list()
    assert c.list() == [1]


def test_one_client_serves_several_threads_at_once(service):
    count = 4
    for _ in range(count):
        service.push_hold()
    c = vesk.Client(service.address, "tok")
    results, errors = {}, []

    def ask(i):
        try:
            results[i] = c.status(f"t{i}")
        except BaseException as e:  # reported below
            errors.append(e)

    threads = [threading.Thread(target=ask, args=(i,)) for i in range(count)]
    for t in threads:
        t.start()
    try:
        # Every request is under way at once, and this thread still runs meanwhile.
        all_waiting = service.wait_requests(count)
    finally:
        service.release_with(raw_reply(200, {"ok": True}))
        for t in threads:
            t.join(60)
    assert all_waiting
    assert errors == []
    assert results == {i: {"ok": True} for i in range(count)}
    assert sorted(r.path for r in service.requests()) == [f"/v1/timers/t{i}" for i in range(count)]


def test_client_works_without_the_engine(service):
    # Nothing here calls vesk.start: the client has nothing to do with the local engine.
    service.push(raw_reply(200, '{"ok":true}'))
    assert vesk.Client(service.address, "tok").status("x") == {"ok": True}


def test_the_module_adds_client_and_worker_after_its_functions():
    assert vesk.__all__ == [
        "schedule", "start", "astart", "shutdown", "ashutdown", "status", "astatus", "list", "alist",
        "Client", "Worker",
    ]
    assert isinstance(vesk.Client, type) and isinstance(vesk.Worker, type)
