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
