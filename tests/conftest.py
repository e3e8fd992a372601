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
    CompletedProcess. `env` replaces the environment (PATH kept) when given."""

    def run(source, *, env=None, cwd=None, timeout=60, script_name="prog.py", script_dir=None, argv=None):
        folder = script_dir or tmp_path
        folder.mkdir(parents=True, exist_ok=True)
        script = folder / script_name
        script.write_text(textwrap.dedent(source))
        if env is None:
            full_env = dict(os.environ)
        else:
            full_env = {"PATH": os.environ.get("PATH", "")}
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
