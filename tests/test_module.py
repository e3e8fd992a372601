"""The module as CPython sees it: its names in order, signatures, import behaviour."""

import inspect
import sys

import vesk

FUNCTIONS = ["schedule", "start", "astart", "shutdown", "ashutdown", "status", "astatus", "list", "alist"]
CLASSES = ["Client", "Worker"]

SIGNATURES = {
    "schedule": "(name, **kwargs)",
    "start": "(data_dir=None)",
    "astart": "(data_dir=None)",
    "shutdown": "(timeout=5.0)",
    "ashutdown": "(timeout=5.0)",
    "status": "(name)",
    "astatus": "(name)",
    "list": "()",
    "alist": "()",
}


def test_all_lists_functions_then_classes_in_order():
    assert vesk.__all__ == FUNCTIONS + CLASSES
    for name in vesk.__all__:
        assert hasattr(vesk, name)


def test_signatures_and_empty_docstrings():
    for name, text in SIGNATURES.items():
        fn = getattr(vesk, name)
        assert str(inspect.signature(fn)) == text
        assert not fn.__doc__
    assert vesk.__doc__ == ""


def test_second_import_returns_the_same_module():
    first = sys.modules.pop("vesk")
    try:
        import vesk as again

        assert again is first
    finally:
        sys.modules["vesk"] = first


def test_import_creates_no_thread_file_or_socket(run_python, tmp_path):
    result = run_python(
        """
        import os
        def snapshot():
            return (len(os.listdir("/proc/self/task")), sorted(os.listdir("/proc/self/fd")), sorted(os.listdir(".")))
        before = snapshot()
        import vesk
        after = snapshot()
        assert before == after, (before, after)
        print("ok")
        """,
        cwd=tmp_path,
    )
    assert result.returncode == 0, result.stderr
    assert result.stdout.strip() == "ok"
