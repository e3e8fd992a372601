"""Where start() puts the data directory when it is given none, and that a relative one stays
where it was opened."""

import json
import pathlib

import pytest

import vesk

PROGRAM = """
import sys, vesk
{prelude}
vesk.start()
vesk.shutdown()
"""


def locks(root):
    """Every "vesk.lock" below root, as paths relative to it."""
    return sorted(str(p.parent.relative_to(root)) for p in root.rglob("vesk.lock"))


@pytest.fixture
def layout(tmp_path):
    (tmp_path / "scripts").mkdir()
    (tmp_path / "home").mkdir()
    (tmp_path / "cwd").mkdir()
    return tmp_path


def run(run_python, layout, *, env, prelude="", argv=None):
    result = run_python(PROGRAM.format(prelude=prelude), env=env, cwd=layout / "cwd",
                        script_dir=layout / "scripts", argv=argv)
    assert result.returncode == 0, result.stderr


def test_vesk_home_wins(run_python, layout):
    run(run_python, layout, env={"VESK_HOME": str(layout / "explicit"), "HOME": str(layout / "home")})
    assert locks(layout) == ["explicit"]


# VESK_HOME's value as bytes ({root} standing for the test's folder), and where start() then puts
# the data directory, or the error it raises.
VESK_HOME_VALUES = [
    # Empty counts as unset: the script's folder, as without the variable.
    (b"", ["scripts/.vesk"]),
    (b"{root}/caf\xc3\xa9", ["caf\u00e9"]),
    # Not UTF-8: refused, naming the variable and its bytes; nothing is created.
    (b"{root}/caf\xe9", "RuntimeError: VESK_HOME is not valid UTF-8: b'{root}/caf\\xe9'"),
]


@pytest.mark.parametrize("value, outcome", VESK_HOME_VALUES, ids=["empty", "utf-8", "not utf-8"])
def test_vesk_home_values(run_python, layout, value, outcome):
    value = value.replace(b"{root}", bytes(layout))
    # Set from inside: the environment given to a child is text.
    prelude = f"import os; os.environb[b'VESK_HOME'] = {value!r}"
    result = run_python(PROGRAM.format(prelude=prelude), env={"HOME": str(layout / "home")}, cwd=layout / "cwd",
                        script_dir=layout / "scripts")
    if isinstance(outcome, list):
        assert result.returncode == 0, result.stderr
        assert locks(layout) == outcome
    else:
        assert result.returncode != 0
        assert result.stderr.splitlines()[-1] == outcome.replace("{root}", str(layout))
        assert locks(layout) == []


def test_script_folder_beats_home(run_python, layout):
    run(run_python, layout, env={"HOME": str(layout / "home")})
    assert locks(layout) == ["scripts/.vesk"]


def test_bare_script_name_falls_back_to_home(run_python, layout):
    # Started from its own folder by a bare name: argv[0] has no folder part.
    run(run_python, layout, env={"HOME": str(layout / "home")}, prelude="sys.argv[0] = 'prog.py'")
    assert locks(layout) == ["home/.vesk"]


@pytest.mark.parametrize("argv", ["[]", "[1, 2]", "'not a list'", "None"])
def test_unusable_argv_falls_back_to_home(run_python, layout, argv):
    run(run_python, layout, env={"HOME": str(layout / "home")}, prelude=f"sys.argv = {argv}")
    assert locks(layout) == ["home/.vesk"]


def test_missing_argv_and_home_give_dot_vesk_in_the_current_directory(run_python, layout):
    run(run_python, layout, env={}, prelude="del sys.argv")
    assert locks(layout) == ["cwd/.vesk"]


def test_relative_script_path(run_python, layout):
    run(run_python, layout, env={}, prelude="sys.argv[0] = 'sub/dir/prog.py'")
    assert locks(layout) == ["cwd/sub/dir/.vesk"]


# A program that opens a relative data directory and then changes its working directory, as a
# daemon does. Every later file of the engine, its control server and the module must stay in the
# directory that was opened. DATA is that directory (absolute), AWAY the new working directory.
CHDIR_PROGRAM = """
import json, os, sys, time, vesk

DATA, AWAY = os.environ["DATA"], os.environ["AWAY"]
sys.path.insert(0, os.environ["TESTS"])
from control_client import control as control_at

def control(inner):
    return control_at(DATA, inner)

def noop():
    pass

vesk.start(*sys.argv[1:])
vesk.schedule("before", fn=noop, every="1h")
os.chdir(AWAY)
if os.environ.get("APPEND_FIRST"):
    vesk.schedule("mid", fn=noop, every="1h")
assert control({"cmd": "compact"}) == {"status": "ok", "data": {"compacted": True}}
vesk.schedule("after", fn=noop, every="1h")
# Several idle polls of the control server: one that looked for its port file by the path as
# given has ended by now.
time.sleep(0.3)
try:
    doctor = control({"cmd": "doctor"})["data"]
except OSError as e:
    doctor = repr(e)
vesk.shutdown()
print(json.dumps(doctor))
"""


@pytest.mark.parametrize(
    "args, data, namesake",
    [
        # vesk.start("data"), then an append after the chdir.
        (["data"], "data", None),
        # vesk.start() in a program started as "python sub/app.py": the default is relative too.
        ([], "sub/.vesk", None),
        # A folder of the same relative name in the new working directory, and a compaction as the
        # first step after the chdir: nothing may go there.
        (["data"], "data", "data"),
    ],
    ids=["given", "default", "namesake"],
)
def test_relative_data_dir_stays_where_it_was_opened_after_chdir(run_python, tmp_path, args, data, namesake):
    root = tmp_path.resolve()  # as the system reports a working directory: no symbolic links
    cwd, away = root / "cwd", root / "away"
    cwd.mkdir()
    away.mkdir()
    data = cwd / data
    env = {"DATA": str(data), "AWAY": str(away), "HOME": str(root / "home"), "TESTS": str(pathlib.Path(__file__).parent)}
    if namesake:
        namesake = away / namesake
        namesake.mkdir()
    else:
        env["APPEND_FIRST"] = "1"
    result = run_python(CHDIR_PROGRAM, env=env, cwd=cwd, script_dir=cwd / "sub", script_name="app.py",
                        argv=["sub/app.py", *args])
    assert result.returncode == 0, result.stderr
    # Reopened where it was opened: every timer, those registered after the compaction too.
    vesk.start(str(data))
    assert {row["id"] for row in vesk.list()} == {"before", "after"} | (set() if namesake else {"mid"})
    vesk.shutdown()
    assert not namesake or list(namesake.iterdir()) == []
    # The control server answered all along, and shows the directory as it was resolved at open.
    assert json.loads(result.stdout) == {
        "data_dir": str(data), "lock_path": str(data / "vesk.lock"), "socket_path": str(data / "vesk.sock"), "timers": 2 + (not namesake),
    }
    assert not (data / "vesk.port").exists()
