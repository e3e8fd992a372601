"""How a registered function is called: with the dict or with nothing, by its signature."""

import inspect
import threading

import vesk
from conftest import events_of, soon, wait_for


class Recorder:
    def __init__(self):
        self.calls = {}

    def note(self, name, args):
        self.calls[name] = args


def test_signature_decides_between_dict_and_no_arguments(started):
    rec = Recorder()

    def one(ctx):
        rec.note("one", (ctx,))

    def star(*args):
        rec.note("star", args)

    def defaulted(ctx=None):
        rec.note("defaulted", (ctx,))

    def positional_only(ctx, /):
        rec.note("positional_only", (ctx,))

    def none():
        rec.note("none", ())

    def keyword_only(*, ctx=None):
        rec.note("keyword_only", (ctx,))

    def catch_all(**kwargs):
        rec.note("catch_all", (kwargs,))

    class Obj:
        def plain(self):
            rec.note("bound_plain", ())

        def with_ctx(self, ctx):
            rec.note("bound_ctx", (ctx,))

    class NoSignature:
        # inspect.signature raises ValueError for this object: called with no arguments.
        @property
        def __signature__(self):
            raise ValueError("no signature")

        def __call__(self, *args):
            rec.note("no_signature", args)

    fns = {
        "one": one, "star": star, "defaulted": defaulted, "positional_only": positional_only, "none": none,
        "keyword_only": keyword_only, "catch_all": catch_all, "bound_plain": Obj().plain,
        "bound_ctx": Obj().with_ctx, "no_signature": NoSignature(),
    }
    for name, fn in fns.items():
        vesk.schedule(name, fn=fn, at=soon())
    wait_for(lambda: len(rec.calls) == len(fns), message="every function to be called")

    def ctx_of(name):
        (run,) = events_of(started, name, "RUN_DUE")
        return {"timer_id": name, "run_id": run["run_id"]}

    for name in ("one", "star", "defaulted", "positional_only", "bound_ctx"):
        assert rec.calls[name] == (ctx_of(name),), name
    assert rec.calls["none"] == ()
    assert rec.calls["keyword_only"] == (None,)
    assert rec.calls["catch_all"] == ({},)
    assert rec.calls["bound_plain"] == ()
    assert rec.calls["no_signature"] == ()


def test_signature_is_read_at_every_call(started):
    calls = []

    class Changing:
        """Takes a parameter on its first call only; the second call must see the new signature."""

        def __init__(self):
            self.__signature__ = inspect.Signature(
                [inspect.Parameter("ctx", inspect.Parameter.POSITIONAL_OR_KEYWORD)])

        def __call__(self, *args):
            calls.append(args)
            self.__signature__ = inspect.Signature([])

    vesk.schedule("changing", fn=Changing(), every="1s")
    wait_for(lambda: len(calls) >= 2, message="two runs")
    assert len(calls[0]) == 1 and calls[1] == ()


def test_function_may_use_the_module_while_it_runs(started):
    seen = {}

    def reads_status(ctx):
        seen["status"] = vesk.status(ctx["timer_id"])
        seen["list"] = vesk.list()
        vesk.schedule("made_inside", fn=lambda: None, every="1h")

    vesk.schedule("reader", fn=reads_status, at=soon())
    wait_for(lambda: events_of(started, "reader", "RUN_SUCCEEDED"), message="the run")
    assert seen["status"]["state"] == "running"
    assert {r["id"] for r in seen["list"]} >= {"reader"}
    assert vesk.status("made_inside")["state"] == "scheduled"


def test_function_dropped_on_an_engine_thread_is_released_later(started):
    entered, release, freed = threading.Event(), threading.Event(), threading.Event()

    class Fn:
        def __call__(self):
            entered.set()
            release.wait(30)

        def __del__(self):
            freed.set()

    vesk.schedule("swap", fn=Fn(), every="1s")
    assert entered.wait(15)
    # Re-registering replaces the handler; the run in flight still holds the old one, and drops
    # it on an engine thread when it ends.
    vesk.schedule("swap", fn=lambda: None, every="1s")
    assert not freed.is_set()
    release.set()
    wait_for(lambda: events_of(started, "swap", "RUN_SUCCEEDED"), message="the run to end")
    # Released the next time a thread takes the interpreter lock through the module.
    wait_for(lambda: (vesk.list(), freed.is_set())[1], message="the old function to be released")
