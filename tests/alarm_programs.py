"""Programs, run in a child interpreter of their own, in which a SIGALRM handler raises while
`vesk.schedule` or a worker's task decorator inspects the callable it was given. (The test
process itself keeps SIGALRM for pytest-timeout.)"""

# Defines on_alarm, which raises TimeoutError on the first SIGALRM after `raised` was cleared and
# only records the later ones, so that a later signal can never stand in for a lost exception; and
# callables whose inspection makes SIGALRM pending without running Python code while it is.
ALARM_PRELUDE = r'''
import ctypes, functools, json, signal, sys
import vesk

raised = []


def on_alarm(signum, frame):
    raised.append(signum)
    if len(raised) == 1:
        raise TimeoutError("deadline")


signal.signal(signal.SIGALRM, on_alarm)

# raise(SIGALRM) called straight from C: the signal is pending when the lookup that sent it returns
# to its caller, and its handler runs in the next Python code, or where the caller checks signals.
send_alarm = ctypes.CDLL(None)["raise"]


class AlarmArgument:
    @classmethod
    def from_param(cls, obj):
        return ctypes.c_int(signal.SIGALRM)


send_alarm.argtypes = [AlarmArgument]


def noop(*args):
    pass


class AlarmOnName:
    """A callable whose __name__ lookup sends SIGALRM."""

    def __call__(self, *args):
        pass

    __name__ = property(send_alarm)


class AlarmOnRepr:
    """An object whose repr sends SIGALRM (and then fails, for it returns no str)."""

    __repr__ = functools.partial(send_alarm, None)


def attempt(call):
    """The name of what `call` raised ("returned" when nothing), and how many signals came."""
    raised.clear()
    try:
        call()
        outcome = "returned"
    except BaseException as e:
        outcome = type(e).__name__
    return [outcome, len(raised)]
'''

# Registers `async def` functions and plain ones, one after another, while an interval timer
# sends SIGALRM every 0.2 ms, and prints a JSON object: per kind, how many calls returned, were
# refused and raised TimeoutError, and how many TimeoutErrors the handler raised. The handler
# raises only where the exception must reach the loop: on the line of the call, in the loop's frame
# (where a C function checks signals) or in any deeper Python frame. Elsewhere in the loop's frame
# (its bookkeeping) and in a handler nested in itself it only returns. Define `register(name, fn)`
# before this text, where it is used on one line with the comment "# the call".
ALARM_STORM = r'''
import signal, sys

MIN_RAISED = 200
MAX_ROUNDS = 400_000

raised = 0
armed = False
loop_frame = None
CALL_LINE = next(n for n, line in enumerate(open(__file__), 1) if line.rstrip().endswith("# the call"))


def on_alarm(signum, frame):
    global raised
    if not armed or frame is None or frame.f_code is on_alarm.__code__:
        return
    if frame is loop_frame and frame.f_lineno != CALL_LINE:
        return
    raised += 1
    raise TimeoutError("deadline")


async def async_fn(*args):
    pass


async def async_generator_fn(*args):
    yield


def plain_fn(*args):
    pass


KINDS = {"async def": async_fn, "async generator": async_generator_fn, "plain": plain_fn}


def storm():
    global armed, loop_frame
    loop_frame = sys._getframe()
    outcomes = {kind: {"returned": 0, "refused": 0, "timeout": 0} for kind in KINDS}
    kinds = list(KINDS.items())
    signal.signal(signal.SIGALRM, on_alarm)
    armed = True
    signal.setitimer(signal.ITIMER_REAL, 0.0002, 0.0002)
    i = 0
    while i < MAX_ROUNDS and raised < MIN_RAISED:
        kind, fn = kinds[i % 3]
        name = "plain" if fn is plain_fn else f"{kind}-{i}"  # an async one must never be kept
        try:
            register(name, fn)  # the call
            outcomes[kind]["returned"] += 1
        except TypeError:
            outcomes[kind]["refused"] += 1
        except TimeoutError:
            outcomes[kind]["timeout"] += 1
        i += 1
    armed = False
    signal.setitimer(signal.ITIMER_REAL, 0)
    return outcomes


outcomes = storm()
'''


def check_storm(out):
    """What a storm program printed: some signals raised, every one reached the loop, and no async
    function was ever accepted. Returns the outcomes by kind."""
    outcomes = out["outcomes"]
    assert out["raised"] > 0
    for kind in ("async def", "async generator"):
        assert outcomes[kind]["returned"] == 0, outcomes
    assert sum(o["timeout"] for o in outcomes.values()) == out["raised"], out
    return outcomes
