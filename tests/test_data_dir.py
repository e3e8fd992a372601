"""Where start() puts the data directory when it is given none."""


import pytest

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


def test_empty_vesk_home_means_the_current_directory(run_python, layout):
    run(run_python, layout, env={"VESK_HOME": "", "HOME": str(layout / "home")})
    assert locks(layout) == ["cwd"]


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
