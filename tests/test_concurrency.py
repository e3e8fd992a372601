"""Several Python threads using the module at once never deadlock."""

import contextlib
import itertools
import threading
import time

import vesk
from conftest import read_log, wait_for


def noop():
    pass


@contextlib.contextmanager
def looping_threads(body, count):
    """Calls body(i) over and over in `count` threads (i = 0 .. count - 1) for as long as the
    with-block lasts, then stops and joins them; fails with what any of them raised. Yields the
    list of those exceptions, for a block that waits on a condition to give up early."""
    errors = []
    stop = threading.Event()

    def loop(i):
        try:
            while not stop.is_set():
                body(i)
        except Exception as exc:  # noqa: BLE001 - reported below
            errors.append(exc)

    threads = [threading.Thread(target=loop, args=(i,)) for i in range(count)]
    for t in threads:
        t.start()
    try:
        yield errors
    finally:
        stop.set()
        for t in threads:
            t.join(60)
    assert not any(t.is_alive() for t in threads)
    assert errors == []


def test_threads_call_module_functions_at_once(data_dir):
    def hammer(i):
        vesk.schedule(f"t{i}", fn=noop, every="1h")
        vesk.status(f"t{i}")
        vesk.list()
        time.sleep(0.001)

    with looping_threads(hammer, 4):
        for _ in range(3):
            vesk.start(str(data_dir))
            wait_for(lambda: len(vesk.list()) >= 4, message="every thread's timer")
            vesk.shutdown(30)


def created_ids(data_dir, prefix):
    return [e["spec"]["id"] for e in read_log(data_dir)
            if e["type"] == "TIMER_CREATED" and e["spec"]["id"].startswith(prefix)]


def listed_ids(prefix):
    # Another test's threads may have left registrations queued for this start: only the test's
    # own names are compared.
    return [row["id"] for row in vesk.list() if row["id"].startswith(prefix)]


def test_every_call_from_several_threads_at_once_loses_no_registration(data_dir):
    # Each thread starts, registers, asks and stops in turn, so that every call meets every other
    # one, each waiting for the engine or for a flushed append without the interpreter lock.
    names = []
    # A start meets a running engine, or one that another thread's shutdown is still letting go.
    refusals = ("engine already started", "data directory is already locked")
    counters = [itertools.count() for _ in range(4)]

    def cycle(i):
        try:
            vesk.start(str(data_dir))
        except RuntimeError as exc:
            if not str(exc).startswith(refusals):
                raise
        name = f"every-call-{i}-{next(counters[i])}"
        vesk.schedule(name, fn=noop, every="1h")
        names.append(name)
        vesk.status(name)
        vesk.list()
        vesk.shutdown(30)

    with looping_threads(cycle, 4) as errors:
        wait_for(lambda: len(names) >= 60 or errors, timeout=120, message="registrations")
    # Each went to a running engine or waited in the queue for the next start: none was lost.
    vesk.start(str(data_dir))
    assert sorted(listed_ids("every-call-")) == sorted(names)
    assert sorted(created_ids(data_dir, "every-call-")) == sorted(names)


def test_schedule_racing_a_shutdown_registers_or_queues(data_dir):
    names, errors = [], []
    for round_ in range(5):
        vesk.start(str(data_dir))
        scheduling = threading.Event()

        def schedule_many(r=round_):
            try:
                for k in range(40):
                    name = f"race-{r}-{k:02d}"
                    vesk.schedule(name, fn=noop, every="1h")
                    names.append(name)
                    scheduling.set()
            except Exception as exc:  # noqa: BLE001 - reported below
                errors.append(exc)
                scheduling.set()

        t = threading.Thread(target=schedule_many)
        t.start()
        assert scheduling.wait(60)
        vesk.shutdown(30)  # meets the registrations in the middle
        t.join(60)
        assert not t.is_alive()
    assert errors == []
    # The calls before the stop reached the engine, the later ones the next start: each timer is
    # created exactly once.
    vesk.start(str(data_dir))
    assert sorted(listed_ids("race-")) == sorted(names)
    assert sorted(created_ids(data_dir, "race-")) == sorted(names)


def test_shutdown_while_a_function_keeps_calling_the_module(started):
    running = threading.Event()

    def chatty():
        running.set()
        for _ in range(200):
            vesk.list()
            vesk.status("chatty")

    vesk.schedule("chatty", fn=chatty, every="1s")
    assert running.wait(15)
    vesk.shutdown(30)  # waits for the run, which needs the interpreter lock and GLOBAL_STATE
    assert vesk.list() == []


def write_created_timers(data_dir, count):
    """A log that declares `count` interval timers, read back at start without a flush each."""
    data_dir.mkdir(parents=True)
    spec_tail = ('"schedule":{"kind":"every","seconds":3600},"retry":{"max_attempts":3,"backoff":'
                 '{"kind":"exponential","base_seconds":30,"max_seconds":3600}},"timezone":"UTC",'
                 '"created_at":"2025-01-01T00:00:00Z"}}}\n')
    with open(data_dir / "vesk.aof", "w") as f:
        for i in range(count):
            f.write('{"v":1,"ts":"2025-01-01T00:00:00Z","event":{"type":"TIMER_CREATED","spec":{"id":"idle%05d",%s'
                    % (i, spec_tail))


def test_functions_run_while_listings_are_built_and_each_listing_is_whole(data_dir):
    # list() lets functions that wait for the interpreter lock go first while it builds its dicts;
    # here functions fall due while other threads, and the functions themselves, list thousands
    # of timers.
    write_created_timers(data_dir, 3000)
    vesk.start(str(data_dir))
    sizes = []
    called = threading.Semaphore(0)

    def listing_function():
        sizes.append(len(vesk.list()))
        called.release()

    with looping_threads(lambda i: sizes.append(len(vesk.list())), 2):
        for i in range(40):
            vesk.schedule(f"due{i:02d}", fn=listing_function, every="1s")
        for _ in range(40):
            assert called.acquire(timeout=30)
    assert sizes and all(3000 <= n <= 3040 for n in sizes)
