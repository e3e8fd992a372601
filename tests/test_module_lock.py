"""Python code that start() runs on the caller's behalf (an import hook, an argv object, a
finalizer run by a collection in either) may call the module again: nothing may wait for a lock
that this same call holds."""

import subprocess

import pytest

PROGRAM = """
import builtins, gc, sys, vesk

seen = []

def touch():
    seen.append(vesk.status("probe"))
    seen.append(vesk.list())

{prelude}
vesk.start()
{restore}
print(bool(seen) and all(x in (None, []) for x in seen), flush=True)
vesk.shutdown()
"""

IMPORT_HOOK = """
real_import = builtins.__import__
def hook(name, *args, **kwargs):
    touch()
    return real_import(name, *args, **kwargs)
builtins.__import__ = hook
"""

# Consulted for sys once sys is out of sys.modules, and serves the same module again.
META_PATH_FINDER = """
import importlib.machinery
class Finder:
    def find_spec(self, name, path=None, target=None):
        touch()
        return importlib.machinery.ModuleSpec(name, self) if name == "sys" else None
    def create_module(self, spec):
        return sys_module
    def exec_module(self, module):
        pass
sys_module, sys_spec = sys.modules.pop("sys"), sys.__spec__
sys.meta_path.insert(0, Finder())
"""

ARGV_LIST = """
class Argv(list):
    def __iter__(self):
        touch()
        return super().__iter__()
sys.argv = Argv(sys.argv)
"""

ARGV_SEQUENCE = """
class Argv:
    def __init__(self, items):
        self.items = list(items)
    def __len__(self):
        touch()
        return len(self.items)
    def __getitem__(self, i):
        touch()
        return self.items[i]
sys.argv = Argv(sys.argv)
"""

COLLECTION_IN_IMPORT_HOOK = """
class Cycle:
    def __init__(self):
        self.me = self
    def __del__(self):
        touch()
real_import = builtins.__import__
def hook(name, *args, **kwargs):
    Cycle()
    gc.collect()
    return real_import(name, *args, **kwargs)
builtins.__import__ = hook
"""

RESTORE_IMPORT = "builtins.__import__ = real_import"
RESTORE_SYS = "sys.meta_path.pop(0); sys.__spec__ = sys_spec; assert sys.modules['sys'] is sys_module"

CASES = {
    "import hook": (IMPORT_HOOK, RESTORE_IMPORT),
    "meta path finder": (META_PATH_FINDER, RESTORE_SYS),
    "argv list subclass": (ARGV_LIST, ""),
    "argv sequence object": (ARGV_SEQUENCE, ""),
    "collection in an import hook": (COLLECTION_IN_IMPORT_HOOK, RESTORE_IMPORT),
}


@pytest.mark.parametrize("case", list(CASES))
def test_start_without_a_directory_lets_its_python_code_call_the_module(case, run_python, tmp_path):
    prelude, restore = CASES[case]
    home = tmp_path / "home"
    try:
        # No VESK_HOME: the directory comes from sys.argv, which is where the caller's code runs.
        result = run_python(PROGRAM.format(prelude=prelude, restore=restore), env={"HOME": str(home)},
                            timeout=60)
    except subprocess.TimeoutExpired:
        pytest.fail("start() deadlocked with its own caller's code")
    assert result.returncode == 0, result.stderr
    assert result.stdout == "True\n"
    # The directory is still the script's folder joined with ".vesk".
    assert (tmp_path / ".vesk" / "vesk.lock").exists()
    assert not home.exists()
