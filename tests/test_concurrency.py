"""Several Python threads using the module at once never deadlock."""

import threading
import time

import vesk
from conftest import wait_for


def noop():
    pass


def test_threads_call_module_functions_at_once(data_dir):
    errors = []
    stop = threading.Event()

    def hammer(i):
        try:
            while not stop.is_set():
                vesk.schedule(f"t{i}", fn=noop, every="1h")
                vesk.status(f"t{i}")
                vesk.list()
                time.sleep(0.001)
        except Exception as exc:  # noqa: BLE001 - reported below
            errors.append(exc)

    threads = [threading.Thread(target=hammer, args=(i,)) for i in range(4)]
    for t in threads:
        t.start()
    try:
        for _ in range(3):
            vesk.start(str(data_dir))
            wait_for(lambda: len(vesk.list()) >= 4, message="every thread's timer")
            vesk.shutdown(30)
    finally:
        stop.set()
        for t in threads:
            t.join(60)
    assert not any(t.is_alive() for t in threads)
    assert errors == []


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
    sizes, errors = [], []
    stop = threading.Event()
    called = threading.Semaphore(0)

    def lister():
        try:
            while not stop.is_set():
                sizes.append(len(vesk.list()))
        except Exception as exc:  # noqa: BLE001 - reported below
            errors.append(exc)

    def listing_function():
        sizes.append(len(vesk.list()))
        called.release()

    threads = [threading.Thread(target=lister) for _ in range(2)]
    for t in threads:
        t.start()
    try:
        for i in range(40):
            vesk.schedule(f"due{i:02d}", fn=listing_function, every="1s")
        for _ in range(40):
            assert called.acquire(timeout=30)
    finally:
        stop.set()
        for t in threads:
            t.join(60)
    assert not any(t.is_alive() for t in threads)
    assert errors == []
    assert sizes and all(3000 <= n <= 3040 for n in sizes)
