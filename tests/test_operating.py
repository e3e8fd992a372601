"""The README's "Operating a data directory": its example program, run as written (with a short
schedule in place of the nightly one), and the backup it describes."""

import ast
import datetime as dt
import json
import pathlib
import re
import shutil
import threading

import vesk
from conftest import wait_for

README = pathlib.Path(__file__).resolve().parent.parent / "README.md"
SECTION = "## Operating a data directory"
EXAMPLE_DIR = '"/var/lib/myapp/vesk"'
NIGHTLY = 'cron="15 3 * * *"'
REPORTS = [f"report-{i}" for i in range(3)]


def readme_example(data_dir, schedule):
    """The section's only Python block, with the data directory and the compaction's schedule
    replaced. Each replaced text must occur exactly once, so that the test fails when the README
    changes under it instead of running something else."""
    text = README.read_text()
    assert SECTION in text
    section = text.split(SECTION, 1)[1].split("\n## ", 1)[0]
    blocks = re.findall(r"```python\n(.*?)```", section, re.S)
    assert len(blocks) == 1, "the section should hold one Python example"
    code = blocks[0]
    for old in (EXAMPLE_DIR, NIGHTLY):
        assert code.count(old) == 1, f"the example no longer contains {old}"
    return code.replace(EXAMPLE_DIR, repr(str(data_dir))).replace(NIGHTLY, schedule)


def run_example(data_dir, schedule):
    """Registers the report timers, then runs the example, which starts the engine. Returns the
    example's names and the run ids that each report timer's function has seen, in order."""
    seen = {name: [] for name in REPORTS}
    lock = threading.Lock()

    def report(ctx):
        with lock:
            seen[ctx["timer_id"]].append(ctx["run_id"])

    for name in REPORTS:
        vesk.schedule(name, fn=report, every="1s")
    names = {"__name__": "readme_example"}
    exec(compile(readme_example(data_dir, schedule), str(README), "exec"), names)
    return names, seen, lock


def log_events(path):
    return [json.loads(line)["event"] for line in path.read_text().splitlines() if line.strip()]


def succeeded(events, timer_id):
    return [e for e in events if e["type"] == "RUN_SUCCEEDED" and e["timer_id"] == timer_id]


def nanos(text):
    """A time text, as the log or the module writes it, in nanoseconds since the epoch."""
    text = text.removesuffix("Z").removesuffix("+00:00")
    whole, _, fraction = text.partition(".")
    seconds = dt.datetime.fromisoformat(whole).replace(tzinfo=dt.timezone.utc).timestamp()
    return int(seconds) * 10**9 + int(fraction.ljust(9, "0"))


def test_nightly_compaction_example_rotates_the_log_and_keeps_every_run(data_dir, capsys):
    names, seen, lock = run_example(data_dir, 'every="1s"')
    control = names["control"]

    # The example's own output: the status row and the history it asks for.
    status_line, history_line = capsys.readouterr().out.splitlines()[:2]
    assert ast.literal_eval(status_line)["id"] == "compact-log"
    assert isinstance(ast.literal_eval(history_line), list)

    # Two compactions done (each one's run ends after it), then more runs of every report timer.
    compactions = set()

    def compacted_twice():
        row = control("status", name="compact-log")
        assert row["last_status"] in (None, "OK"), row
        if row["last_run_at"] is not None:
            compactions.add(row["last_run_at"])
        return len(compactions) >= 2

    wait_for(compacted_twice, timeout=60, message="two compactions through the control server")
    with lock:
        counts = {name: len(runs) for name, runs in seen.items()}
    wait_for(
        lambda: all(len(seen[name]) >= counts[name] + 2 for name in REPORTS),
        timeout=60,
        message="more runs of every report timer",
    )
    vesk.shutdown(30.0)

    # Rotated: the snapshot counts bytes of the new log, and the log before it is set aside.
    snapshot = json.loads((data_dir / "vesk.snapshot").read_text())
    assert snapshot["last_aof_offset"] == 0
    old = log_events(data_dir / "vesk.aof.old")
    new = log_events(data_dir / "vesk.aof")
    assert old, "the last compaction set aside the log before it"

    # Nothing lost: a timer's runs in the two logs are the latest of the runs its function saw,
    # without a gap at the rotation, and the snapshot holds the run before the new log's first.
    last_runs = {}
    for name in REPORTS:
        in_old = [e["run_id"] for e in succeeded(old, name)]
        in_new = [e["run_id"] for e in succeeded(new, name)]
        logged = in_old + in_new
        assert logged == seen[name][len(seen[name]) - len(logged) :], name
        assert len(seen[name]) > len(in_new), name
        assert snapshot["last_runs"][name]["run_id"] == seen[name][-len(in_new) - 1], name
        last = succeeded(new, name)[-1] if in_new else snapshot["last_runs"][name]
        last_runs[name] = last["finished_at"]

    # A restart opens the directory with that state, and the example's control function reaches
    # the new engine (the token is kept, the port file written anew).
    vesk.start(str(data_dir))
    for name in REPORTS:
        row = control("status", name=name)
        assert (row["last_run_at"], row["last_status"]) == (last_runs[name], "OK"), name
        history = control("history", name=name)
        assert [e["event"]["run_id"] for e in history if e["event"]["type"] == "RUN_SUCCEEDED"] == [
            e["run_id"] for e in succeeded(new, name)
        ]
    vesk.shutdown(30.0)


OPEN_COPY = """
    import json, sys, vesk
    vesk.start(sys.argv[1])
    print(json.dumps({row["id"]: row["last_run_at"] for row in vesk.list()}))
    vesk.shutdown()
"""


def test_copy_taken_right_after_a_compaction_opens_with_every_acknowledged_run(data_dir, tmp_path, run_python):
    # The nightly compaction is kept out of the way; the test compacts and copies, as the
    # README's nightly function may, while the report timers keep appending.
    names, _, _ = run_example(data_dir, 'after="3600s"')
    control = names["control"]

    previous = dict.fromkeys(REPORTS)
    for round_ in range(3):
        # A run of every report timer acknowledged since the last copy.
        def acknowledged():
            rows = {row["id"]: row["last_run_at"] for row in control("list")}
            return rows if all(rows[n] is not None and rows[n] != previous[n] for n in REPORTS) else None

        before = wait_for(acknowledged, timeout=60, message="a new run of every report timer")
        assert control("compact") == {"compacted": True}
        copy = tmp_path / f"copy-{round_}"
        copy.mkdir()
        for file in ("vesk.snapshot", "vesk.aof"):
            shutil.copyfile(data_dir / file, copy / file)

        opened = run_python(OPEN_COPY, argv=[str(tmp_path / "prog.py"), str(copy)])
        assert opened.returncode == 0, opened.stderr
        after = json.loads(opened.stdout)
        for name in REPORTS:
            assert after[name] is not None and nanos(after[name]) >= nanos(before[name]), name
        previous = before
    vesk.shutdown(30.0)

