"""Shared fixtures of the module's tests."""

import os
import subprocess
import sys
import textwrap

import pytest

import vesk


@pytest.fixture
def run_python(tmp_path):
    """Runs a Python program in a fresh interpreter of the test's own Python and returns the
    CompletedProcess. `env` replaces the environment (PATH and the sanitizer runtime's settings
    kept) when given."""

    def run(source, *, env=None, cwd=None, timeout=60, script_name="prog.py", script_dir=None, argv=None):
        folder = script_dir or tmp_path
        folder.mkdir(parents=True, exist_ok=True)
        script = folder / script_name
        script.write_text(textwrap.dedent(source))
        if env is None:
            full_env = dict(os.environ)
        else:
            full_env = {"PATH": os.environ.get("PATH", "")}
            # Under the sanitized module the runtime must be preloaded in every interpreter.
            for name in ("LD_PRELOAD", "ASAN_OPTIONS", "UBSAN_OPTIONS"):
                if name in os.environ:
                    full_env[name] = os.environ[name]
            full_env.update(env)
        return subprocess.run(
            [sys.executable, *(argv or [str(script)])],
            env=full_env,
            cwd=str(cwd or tmp_path),
            capture_output=True,
            text=True,
            timeout=timeout,
        )

    return run


@pytest.fixture(autouse=True)
def _module_not_started():
    """Every test ends with the module stopped, so that a failing test cannot leave an engine
    running into the next one."""
    yield
    try:
        vesk.shutdown(30.0)
    except RuntimeError:
        pass


def wait_for(predicate, timeout=15.0, interval=0.02, message="condition"):
    """Polls `predicate` until it returns a true value (which is returned) or the time-out passes."""
    import time

    deadline = time.monotonic() + timeout
    while True:
        value = predicate()
        if value:
            return value
        if time.monotonic() > deadline:
            raise AssertionError(f"timed out waiting for {message}")
        time.sleep(interval)


def read_log(data_dir):
    """The events of "vesk.aof" in file order (the `event` member of each line). A line the
    engine is writing while this reads may show only in part: only whole lines are read."""
    import json

    path = data_dir / "vesk.aof"
    if not path.exists():
        return []
    text = path.read_bytes()
    text = text[: text.rfind(b"\n") + 1].decode()
    return [json.loads(line)["event"] for line in text.splitlines() if line.strip()]


def events_of(data_dir, timer_id, *types):
    """The log's events of one timer, optionally only those of the given types."""
    out = []
    for e in read_log(data_dir):
        tid = e["spec"]["id"] if "spec" in e else e.get("timer_id")
        if tid == timer_id and (not types or e["type"] in types):
            out.append(e)
    return out


@pytest.fixture
def data_dir(tmp_path):
    return tmp_path / "data"


@pytest.fixture
def started(data_dir):
    """Starts the engine on a fresh data directory and stops it after the test."""
    vesk.start(str(data_dir))
    yield data_dir
    vesk.shutdown(30.0)


def soon(seconds=1.0):
    """An aware instant shortly ahead. Far enough that registering the timer (one flushed log line,
    slow on a busy disk) cannot pass it: a one-shot timer whose instant has gone by at
    registration never fires."""
    import datetime as dt

    return dt.datetime.now(dt.timezone.utc) + dt.timedelta(seconds=seconds)
