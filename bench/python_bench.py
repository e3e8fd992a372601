"""End-to-end benchmarks of the Python module, each against a baseline measured in the same run.

1. No-op Python timers run end to end (runs/s), against a raw loop of write()+fsync() of log-sized
   lines on the same disk. Every run writes three flushed lines, so the ceiling is raw rate / 3;
   the target is at least 0.85x that ceiling.
2. vesk.list() at 100,000 timers, against building the same 100,000 dicts in pure Python from
   ready-made values. Target: at most 1.5x the baseline's time.

Usage: .venv/bin/python bench/python_bench.py [--runs N] [--timers N] [--dir PATH]
(build the module first: .venv/bin/python -m pip install --no-build-isolation .)
"""

import argparse
import datetime as dt
import os
import pathlib
import statistics
import tempfile
import time

import vesk

LINE = (
    '{"v":1,"ts":"2025-03-05T02:00:00.000731600Z","event":{"type":"RUN_STARTED","timer_id":"bench_000001",'
    '"run_id":"run_01j2k3m4n5p6q7r8s9t0v1w2x3","started_at":"2025-03-05T02:00:00.000498100Z","attempt":1}}\n'
).encode()


def raw_fsync_rate(folder, seconds=2.0):
    """Appends log-sized lines with one write() and one fsync() each; lines per second."""
    path = folder / "raw.bin"
    fd = os.open(path, os.O_WRONLY | os.O_CREAT | os.O_APPEND | os.O_CLOEXEC, 0o644)
    try:
        n = 0
        t0 = time.perf_counter()
        while time.perf_counter() - t0 < seconds:
            os.write(fd, LINE)
            os.fsync(fd)
            n += 1
        return n / (time.perf_counter() - t0)
    finally:
        os.close(fd)
        path.unlink()


def noop():
    pass


def parse(text):
    return dt.datetime.fromisoformat(text)


def end_to_end(folder, runs, raw_rate):
    """`runs` one-shot no-op timers all due at one instant; runs per second from that instant to
    the end of the last run."""
    data = folder / "e2e"
    # Registration writes one flushed line per timer before any run is due.
    margin = runs / raw_rate * 2 + 1.0
    due = dt.datetime.now(dt.timezone.utc) + dt.timedelta(seconds=margin)
    for i in range(runs):
        vesk.schedule(f"bench_{i:06d}", fn=noop, at=due)
    vesk.start(str(data))
    try:
        deadline = time.monotonic() + margin + runs / max(raw_rate / 3, 1) * 20 + 30
        while True:
            rows = vesk.list()
            done = [r for r in rows if r["last_status"] == "OK"]
            if len(done) == runs:
                break
            if time.monotonic() > deadline:
                raise SystemExit(f"only {len(done)} of {runs} runs finished")
            time.sleep(0.2)
        last = max(parse(r["last_run_at"]) for r in done)
        return runs / (last - due).total_seconds()
    finally:
        vesk.shutdown(60)


def write_created_log(data, timers):
    """A log that declares `timers` interval timers, so that start reads them back instead of
    writing (and flushing) one line each."""
    data.mkdir(parents=True)
    spec_tail = ('"schedule":{"kind":"every","seconds":3600},"retry":{"max_attempts":3,"backoff":'
                 '{"kind":"exponential","base_seconds":30,"max_seconds":3600}},"timezone":"UTC",'
                 '"created_at":"2025-01-01T00:00:00Z"}}}\n')
    with open(data / "vesk.aof", "w") as f:
        for i in range(timers):
            f.write('{"v":1,"ts":"2025-01-01T00:00:00Z","event":{"type":"TIMER_CREATED","spec":{"id":"t%06d",%s'
                    % (i, spec_tail))


def list_vs_python(folder, timers, repeats=7):
    data = folder / "list"
    write_created_log(data, timers)
    vesk.start(str(data))
    try:
        # The same definitions again: nothing is written, every timer gets its function and next run.
        for i in range(timers):
            vesk.schedule(f"t{i:06d}", fn=noop, every="1h")
        rows = vesk.list()
        assert len(rows) == timers and all(r["state"] == "scheduled" for r in rows)
        values = [tuple(r.values()) for r in rows]

        def baseline():
            return [
                {"id": a, "state": b, "fn_name": c, "last_run_at": d, "last_duration_ms": e, "last_status": f,
                 "next_run_at": g, "retries_last_7d": h}
                for (a, b, c, d, e, f, g, h) in values
            ]

        def timed(fn):
            best = []
            for _ in range(repeats):
                t0 = time.perf_counter()
                fn()
                best.append(time.perf_counter() - t0)
            return statistics.median(best)

        return timed(vesk.list), timed(baseline)
    finally:
        vesk.shutdown(60)


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--runs", type=int, default=0, help="timers of the end-to-end run (default: ~3 s of raw fsyncs)")
    ap.add_argument("--timers", type=int, default=100_000)
    ap.add_argument("--dir", type=pathlib.Path, default=None, help="folder on the disk to measure")
    args = ap.parse_args()
    folder = pathlib.Path(tempfile.mkdtemp(prefix="vesk-bench-", dir=args.dir))

    raw = raw_fsync_rate(folder)
    runs = args.runs or max(200, min(5000, int(raw)))
    e2e = end_to_end(folder, runs, raw)
    ceiling = raw / 3
    print(f"raw write()+fsync():     {raw:10.0f} lines/s   (ceiling for runs: {ceiling:.0f} runs/s)")
    print(f"end-to-end no-op runs:   {e2e:10.0f} runs/s    = {e2e / ceiling:.2f}x ceiling (target >= 0.85x)"
          f"   [{runs} runs]")

    t_list, t_base = list_vs_python(folder, args.timers)
    print(f"vesk.list() at {args.timers} timers: {t_list * 1000:8.1f} ms")
    print(f"same dicts in pure Python:     {t_base * 1000:8.1f} ms   ratio {t_list / t_base:.2f}x (target <= 1.5x)")


if __name__ == "__main__":
    main()
