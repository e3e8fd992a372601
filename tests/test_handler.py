"""How a registered function is called: with the dict or with nothing, by its signature."""

import functools
import inspect
import keyword
import threading
import time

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


def takes_positional_per_inspect(fn):
    """The decision as `inspect.signature` makes it: the reference for every callable."""
    try:
        kinds = [p.kind.name for p in inspect.signature(fn).parameters.values()]
    except Exception:
        return False
    return any(k in ("POSITIONAL_ONLY", "POSITIONAL_OR_KEYWORD", "VAR_POSITIONAL") for k in kinds)


def callables_to_compare(seen):
    """Name -> callable; each reports what it was called with through `seen(name, args)`.
    Plain functions answer from their code object, everything else through `inspect`; both
    must agree with inspect.signature."""

    def note(name):
        return lambda *args: seen(name, args)

    def plain(ctx):
        seen("plain", (ctx,))

    def no_params():
        seen("no_params", ())

    def defaults(a=1, b=2):
        seen("defaults", (a,))

    def required_then_default(ctx, extra=None):
        seen("required_then_default", (ctx,))

    def keyword_only(*, k=None):
        seen("keyword_only", ())

    def keyword_only_after_star(*args, k=None):
        seen("keyword_only_after_star", args)

    def star(*args):
        seen("star", args)

    def star_star(**kwargs):
        seen("star_star", ())

    def both_stars(*args, **kwargs):
        seen("both_stars", args)

    def positional_only(ctx, /):
        seen("positional_only", (ctx,))

    def annotated(ctx: dict) -> None:
        seen("annotated", (ctx,))

    def annotated_no_params() -> "None":
        seen("annotated_no_params", ())

    def with_attribute(*args):
        seen("with_attribute", args)

    with_attribute.label = "kept"

    def with_odd_attribute_key(*args):
        seen("with_odd_attribute_key", args)

    with_odd_attribute_key.__dict__[1] = "a key that is no str"

    def given_signature(*args):
        seen("given_signature", args)

    given_signature.__signature__ = inspect.Signature()

    def given_text_signature(*args):
        seen("given_text_signature", args)

    given_text_signature.__text_signature__ = "()"

    def keyword_name(*args):
        seen("keyword_name", args)

    # A parameter named like a keyword: inspect refuses the signature, so no arguments.
    keyword_name.__code__ = keyword_name.__code__.replace(co_varnames=("lambda",) + keyword_name.__code__.co_varnames[1:])

    def renamed(name):
        """A function whose `*` parameter is called `name` (a keyword or a soft keyword)."""

        def fn(*args):
            seen(f"named_{name}", args)

        fn.__code__ = fn.__code__.replace(co_varnames=(name,) + fn.__code__.co_varnames[1:])
        return fn

    every_keyword = {f"named_{name}": renamed(name) for name in keyword.kwlist + keyword.softkwlist}

    def comprehension_name(*args):
        seen("comprehension_name", args)

    comprehension_name.__code__ = comprehension_name.__code__.replace(
        co_varnames=(".0",) + comprehension_name.__code__.co_varnames[1:])

    class TupleOfDefaults(tuple):
        pass

    def odd_defaults(ctx=None):
        seen("odd_defaults", (ctx,))

    odd_defaults.__defaults__ = TupleOfDefaults((None,))

    def inner_without_params():
        pass

    def inner_with_ctx(ctx):
        pass

    @functools.wraps(inner_without_params)
    def wraps_no_params(*args, **kwargs):
        seen("wraps_no_params", args)

    @functools.wraps(inner_with_ctx)
    def wraps_ctx(*args, **kwargs):
        seen("wraps_ctx", args)

    def undecorated_wrapper(*args):
        seen("undecorated_wrapper", args)

    class Methods:
        def plain(self):
            seen("method_plain", ())

        def with_ctx(self, ctx):
            seen("method_ctx", (ctx,))

        @classmethod
        def cls_ctx(cls, ctx):
            seen("classmethod_ctx", (ctx,))

        @staticmethod
        def static_ctx(ctx):
            seen("staticmethod_ctx", (ctx,))

        def two(self, a, b=None):
            seen("partialmethod", () if b is None else (b,))

        fixed = functools.partialmethod(two, "fixed")

        def takes_first(first, a):
            seen("unbound_partialmethod", (first,))

        # Read from the class: a plain function that carries its partialmethod.
        unbound_fixed = functools.partialmethod(takes_first, "fixed")

    class CallNoParams:
        def __call__(self):
            seen("call_no_params", ())

    class CallCtx:
        def __call__(self, ctx):
            seen("call_ctx", (ctx,))

    def two_args(a, b):
        seen("partial_leaves_one", (b,))

    def one_arg(a):
        seen("partial_leaves_none", ())

    return {
        "plain": plain,
        "no_params": no_params,
        "defaults": defaults,
        "required_then_default": required_then_default,
        "keyword_only": keyword_only,
        "keyword_only_after_star": keyword_only_after_star,
        "star": star,
        "star_star": star_star,
        "both_stars": both_stars,
        "positional_only": positional_only,
        "annotated": annotated,
        "annotated_no_params": annotated_no_params,
        "with_attribute": with_attribute,
        "with_odd_attribute_key": with_odd_attribute_key,
        "given_signature": given_signature,
        "given_text_signature": given_text_signature,
        "keyword_name": keyword_name,
        "comprehension_name": comprehension_name,
        "odd_defaults": odd_defaults,
        "lambda_no_params": lambda: seen("lambda_no_params", ()),
        "lambda_ctx": lambda ctx: seen("lambda_ctx", (ctx,)),
        "lambda_star": note("lambda_star"),
        "wraps_no_params": wraps_no_params,
        "wraps_ctx": wraps_ctx,
        "undecorated_wrapper": undecorated_wrapper,
        "method_plain": Methods().plain,
        "method_ctx": Methods().with_ctx,
        "classmethod_ctx": Methods.cls_ctx,
        "staticmethod_ctx": Methods.static_ctx,
        "partialmethod": Methods().fixed,
        "unbound_partialmethod": Methods.unbound_fixed,
        "call_no_params": CallNoParams(),
        "call_ctx": CallCtx(),
        "partial_leaves_one": functools.partial(two_args, 1),
        "partial_leaves_none": functools.partial(one_arg, 1),
        **every_keyword,
    }


def test_every_kind_of_callable_is_called_as_inspect_signature_says(started):
    calls = {}
    fns = callables_to_compare(lambda name, args: calls.setdefault(name, args))
    expected = {name: takes_positional_per_inspect(fn) for name, fn in fns.items()}
    # The table covers both answers, and the paths that bypass `inspect` and those that do not.
    assert set(expected.values()) == {True, False}
    for name, fn in fns.items():
        vesk.schedule(name, fn=fn, at=soon())
    wait_for(lambda: len(calls) == len(fns), message="every function to be called")
    for name, takes in expected.items():
        (run,) = events_of(started, name, "RUN_DUE")
        ctx = {"timer_id": name, "run_id": run["run_id"]}
        assert calls[name] == ((ctx,) if takes else ()), name


def test_builtins_are_called_as_inspect_signature_says(started):
    # A builtin given the wrong arguments raises, so each run's outcome shows how it was called.
    fns = {"len": len, "time": time.time, "object": object, "sorted": sorted}
    for name, fn in fns.items():
        vesk.schedule(name, fn=fn, at=soon())
    for name, fn in fns.items():
        wait_for(lambda: events_of(started, name, "RUN_SUCCEEDED", "RUN_FAILED"), message=f"the run of {name}")
        (outcome,) = events_of(started, name, "RUN_SUCCEEDED", "RUN_FAILED")
        assert outcome["type"] == "RUN_SUCCEEDED", (name, outcome)
    assert [takes_positional_per_inspect(fn) for fn in fns.values()] == [True, False, False, True]


def test_a_plain_function_is_read_anew_at_every_call(started):
    calls = {"gains_signature": [], "loses_wrapper": []}

    def gains_signature(*args):
        """Takes the dict until its first call gives it a signature without parameters."""
        calls["gains_signature"].append(args)
        gains_signature.__signature__ = inspect.Signature()

    def loses_wrapper(*args):
        """Wraps a function without parameters until its first call drops the wrapper."""
        calls["loses_wrapper"].append(args)
        loses_wrapper.__dict__.pop("__wrapped__", None)

    loses_wrapper.__wrapped__ = lambda: None
    vesk.schedule("gains_signature", fn=gains_signature, every="1s")
    vesk.schedule("loses_wrapper", fn=loses_wrapper, every="1s")
    wait_for(lambda: all(len(c) >= 2 for c in calls.values()), message="two runs of each")
    assert len(calls["gains_signature"][0]) == 1 and calls["gains_signature"][1] == ()
    assert calls["loses_wrapper"][0] == () and len(calls["loses_wrapper"][1]) == 1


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
