"""Argument errors shared by every module function: the exact TypeError texts."""

import asyncio
import math

import pytest

import vesk


def noop():
    pass


ERRORS = [
    # (call, exception, text)
    (lambda: vesk.start(1), TypeError, "argument 'data_dir': expected str, got int"),
    (lambda: vesk.start(b"dir"), TypeError, "argument 'data_dir': expected str, got bytes"),
    (lambda: vesk.start("a", "b"), TypeError, "start() takes from 0 to 1 positional arguments but 2 were given"),
    (lambda: vesk.start(folder="a"), TypeError, "start() got an unexpected keyword argument 'folder'"),
    (lambda: vesk.start("a", data_dir="b"), TypeError, "start() got multiple values for argument 'data_dir'"),
    (lambda: vesk.astart(1), TypeError, "argument 'data_dir': expected str, got int"),
    (lambda: vesk.astart("a", "b"), TypeError, "astart() takes from 0 to 1 positional arguments but 2 were given"),
    (lambda: vesk.shutdown("soon"), TypeError, "argument 'timeout': must be real number, not str"),
    (lambda: vesk.shutdown(None), TypeError, "argument 'timeout': must be real number, not NoneType"),
    (lambda: vesk.shutdown(1, 2), TypeError, "shutdown() takes from 0 to 1 positional arguments but 2 were given"),
    (lambda: vesk.shutdown(wait=1), TypeError, "shutdown() got an unexpected keyword argument 'wait'"),
    (lambda: vesk.ashutdown("soon"), TypeError, "argument 'timeout': must be real number, not str"),
    (lambda: vesk.ashutdown(1.0, timeout=2.0), TypeError, "ashutdown() got multiple values for argument 'timeout'"),
    (lambda: vesk.status(), TypeError, "status() missing 1 required positional argument: 'name'"),
    (lambda: vesk.status(1), TypeError, "argument 'name': expected str, got int"),
    (lambda: vesk.status("a", "b"), TypeError, "status() takes 1 positional arguments but 2 were given"),
    (lambda: vesk.status("a", name="b"), TypeError, "status() got multiple values for argument 'name'"),
    (lambda: vesk.status(id="a"), TypeError, "status() got an unexpected keyword argument 'id'"),
    (lambda: vesk.astatus(), TypeError, "astatus() missing 1 required positional argument: 'name'"),
    (lambda: vesk.astatus(None), TypeError, "argument 'name': expected str, got NoneType"),
    (lambda: vesk.schedule(), TypeError, "schedule() missing 1 required positional argument: 'name'"),
    (lambda: vesk.schedule(every="1m", fn=noop), TypeError, "schedule() missing 1 required positional argument: 'name'"),
    (lambda: vesk.schedule(7, fn=noop, every="1m"), TypeError, "argument 'name': expected str, got int"),
    (lambda: vesk.schedule("a", "b"), TypeError, "schedule() takes 1 positional arguments but 2 were given"),
    (lambda: vesk.schedule("a", name="b"), TypeError, "schedule() got multiple values for argument 'name'"),
]


@pytest.mark.parametrize("call,exc,text", ERRORS, ids=[e[2] for e in ERRORS])
def test_argument_error_texts(call, exc, text):
    with pytest.raises(exc) as info:
        call()
    assert str(info.value) == text
    assert type(info.value) is exc


def test_no_argument_functions_refuse_arguments():
    with pytest.raises(TypeError):
        vesk.list(1)
    with pytest.raises(TypeError):
        vesk.alist(None)


def test_conversion_errors_other_than_type_errors_pass_unchanged():
    # A lone surrogate cannot be encoded as UTF-8: the encoder's own error, without a prefix.
    with pytest.raises(UnicodeEncodeError):
        vesk.status("\udc80")
    with pytest.raises(UnicodeEncodeError):
        vesk.start("\udc80")


def test_by_keyword_is_the_same_as_by_position():
    assert vesk.status(name="never") is None
    assert vesk.shutdown(timeout=1) is None


@pytest.mark.parametrize("value", [float("nan"), -1.0, float("inf"), -0.5])
def test_shutdown_when_not_started_ignores_the_timeout_value(value):
    assert vesk.shutdown(value) is None


def test_shutdown_accepts_anything_float_accepts():
    class Seconds:
        def __float__(self):
            return 0.25

    class Index:
        def __index__(self):
            return 1

    for value in (1, 0.5, True, Seconds(), Index()):
        assert vesk.shutdown(value) is None


def test_asyncio_twins_check_arguments_at_once_and_return_coroutines():
    # The type error comes at the call, not when awaited.
    with pytest.raises(TypeError):
        vesk.ashutdown("x")
    coro = vesk.ashutdown(math.inf)
    assert asyncio.iscoroutine(coro)
    # Not started, so shutting down is a no-op even with an infinite time-out.
    assert asyncio.run(coro) is None
    coro = vesk.astatus("x")
    assert asyncio.iscoroutine(coro)
    assert asyncio.run(coro) is None
    assert asyncio.run(vesk.alist()) == []
