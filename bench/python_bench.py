"""End-to-end benchmarks of the Python module, each against a baseline measured in the same run,
interleaved with it, over several repetitions (min / median / max are printed).

1. No-op Python runs/s with 1,000 timers due at once, against raw write()+fsync() of log-sized
   lines on the same disk, measured right before and right after. Every run writes three flushed
   lines, so the ceiling is raw rate / 3. Target: at least 0.85x.
2. The same on /dev/shm (engine work only: flushes cost next to nothing). Target: at least 25,000
   runs/s. The raw rate there is printed for reference.
3. vesk.list() at 100,000 timers, against building the same 100,000 dicts in pure Python from
   ready-made values, one of each in turn. Target: at most 1.5x.
4. Latency from a timer's due time to its function's entry at 100,000 timers: probes fall due
   30 ms apart, with nothing else going on, while another thread calls vesk.list() in a loop,
   and while another thread builds as many dicts in pure Python in a loop (what any busy Python
   thread costs a function that waits for the interpreter lock). Baseline: pairs of
   write()+fsync() at the same pace (a run flushes RUN_DUE and RUN_STARTED before its function
   is entered). Targets: p50 with the list() loop at most 2 ms;
   p99 at most 3x the flush p99.
5. The first run after start in a fresh interpreter, against the runs after it.
6. Worst stall of a thread running plain Python while another thread calls vesk.status() in a
   loop, and while it re-registers timers in a loop (each call one flushed TIMER_UPDATED), with
   3,000 no-op timers due every second; baseline: the same while that other thread runs plain
   Python. The three loops take turns in one engine session. Targets: each stall at most 2x the
   baseline's; status() p99 at most 40 and max at most 100 raw write()+fsync() times, measured
   right before and after the session.
7. Worst stall of a thread running plain Python while start() registers 10,000 queued timers (one
   flushed TIMER_CREATED each); baseline: the same while this thread runs plain Python for as
   long. Target: at most 50 ms.
8. A Client request to a service that answers after 3 s: the worst stall of a thread running
   plain Python meanwhile, and the longest gap between the runs of a 1 s timer around it;
   baseline: the same around time.sleep(3). Targets: stall under 0.25 s; the timer keeps its
   1 s rhythm.
9. start() after 200,000 schedule() calls queued for 10 names, the two definitions taking turns
   (each call would be one flushed TIMER_UPDATED if registered in turn), and the growth of the
   process's resident memory per 100,000 queued calls, each in a fresh interpreter; baseline:
   start() after one call per name, in the same interpreter, and, with --baseline-python, the
   same program run by another build's interpreter in turn with this one. Targets: start() under
   2 s; memory not growing with the calls.
10. Runs/s of 1,000 no-op timers due every second while 8 processes of 4 threads each send "list"
    to the control server in loops, against the runs/s of the same engine in a window of the same
    length without them, the two in turn. Target: at least 0.7x.

Usage: .venv/bin/python bench/python_bench.py [--reps N] [--dir PATH] [--only 1,2,...]
       [--baseline-python .venv-old/bin/python]
(build the module first: .venv/bin/python -m pip install --no-build-isolation .)
"""

import argparse
import datetime as dt
import os
import pathlib
import shutil
import statistics
import subprocess
import sys
import tempfile
import textwrap
import threading
import time

import vesk

LINE = (
    '{"v":1,"ts":"2025-03-05T02:00:00.000731600Z","event":{"type":"RUN_STARTED","timer_id":"bench_000001",'
    '"run_id":"run_01j2k3m4n5p6q7r8s9t0v1w2x3","started_at":"2025-03-05T02:00:00.000498100Z","attempt":1}}\n'
).encode()


def spread(values):
    """min / median / max, as text."""
    return f"{min(values):.3g} / {statistics.median(values):.3g} / {max(values):.3g}"


def percentile(values, p):
    values = sorted(values)
    return values[min(len(values) - 1, int(p * len(values)))]


def raw_fsync_rate(folder, seconds=1.0):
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


def paced_flush_pairs(folder, pairs, gap=0.03):
    """`pairs` times: a pause of `gap`, then two appends back to back. Returns the time of each
    flush in ms: a flush after an idle gap costs more than one in a tight loop."""
    path = folder / "paced.bin"
    fd = os.open(path, os.O_WRONLY | os.O_CREAT | os.O_APPEND | os.O_CLOEXEC, 0o644)
    single = []
    try:
        for _ in range(pairs):
            time.sleep(gap)
            for _ in range(2):
                t0 = time.perf_counter()
                os.write(fd, LINE)
                os.fsync(fd)
                single.append((time.perf_counter() - t0) * 1000)
    finally:
        os.close(fd)
        path.unlink()
    return single


def noop():
    pass


def parse(text):
    return dt.datetime.fromisoformat(text)


def end_to_end(data, runs, raw_rate):
    """`runs` one-shot no-op timers all due at one instant; runs per second from that instant to
    the end of the last run, read from the status rows."""
    # Registration writes one flushed line per timer before any run is due.
    margin = runs / raw_rate * 3 + 1.0
    due = dt.datetime.now(dt.timezone.utc) + dt.timedelta(seconds=margin)
    for i in range(runs):
        vesk.schedule(f"bench_{i:06d}", fn=noop, at=due)
    vesk.start(str(data))
    try:
        deadline = time.monotonic() + margin + runs / max(raw_rate / 3, 1) * 20 + 30
        time.sleep(margin)
        while True:
            rows = vesk.list()
            done = [r for r in rows if r["last_status"] == "OK"]
            if len(done) == runs:
                break
            if time.monotonic() > deadline:
                raise SystemExit(f"only {len(done)} of {runs} runs finished")
            time.sleep(0.05)
        last = max(parse(r["last_run_at"]) for r in done)
        return runs / (last - due).total_seconds()
    finally:
        vesk.shutdown(60)


def runs_vs_raw(folder, reps, runs):
    ratios, rates, raws = [], [], []
    for rep in range(reps):
        before = raw_fsync_rate(folder)
        e2e = end_to_end(folder / f"e2e{rep}", runs, before)
        after = raw_fsync_rate(folder)
        raw = (before + after) / 2
        ratios.append(e2e / (raw / 3))
        rates.append(e2e)
        raws.append(raw)
        print(f"  rep {rep + 1}: raw {before:.0f} / {after:.0f} lines/s, {e2e:.0f} runs/s, "
              f"{ratios[-1]:.2f}x raw/3", flush=True)
    return rates, raws, ratios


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


def start_with_idle_timers(data, timers):
    """Starts on a log of `timers` idle interval timers and registers them again unchanged (nothing
    is written): every timer has its function and a next run an hour away."""
    write_created_log(data, timers)
    vesk.start(str(data))
    for i in range(timers):
        vesk.schedule(f"t{i:06d}", fn=noop, every="1h")


def list_vs_python(folder, timers, pairs):
    start_with_idle_timers(folder / "list", timers)
    try:
        rows = vesk.list()
        assert len(rows) == timers and all(r["state"] == "scheduled" for r in rows)
        values = [tuple(r.values()) for r in rows]
        del rows

        def baseline():
            return [
                {"id": a, "state": b, "fn_name": c, "last_run_at": d, "last_duration_ms": e, "last_status": f,
                 "next_run_at": g, "retries_last_7d": h}
                for (a, b, c, d, e, f, g, h) in values
            ]

        def timed(fn):
            t0 = time.perf_counter()
            fn()
            return time.perf_counter() - t0

        t_list, t_base = [], []
        for _ in range(pairs):
            t_list.append(timed(vesk.list))
            t_base.append(timed(baseline))
        return t_list, t_base
    finally:
        vesk.shutdown(60)


def latency(folder, timers, probes, load):
    """Due-to-entry latency (ms) of `probes` one-shot timers 30 ms apart among `timers` timers,
    while another thread does nothing (load None), calls vesk.list() in a loop ("list") or builds
    as many dicts in pure Python in a loop ("python": what any busy Python thread costs)."""
    start_with_idle_timers(folder, timers - probes)
    stop = threading.Event()
    loops = []

    def busy():
        while not stop.is_set():
            if load == "list":
                vesk.list()
            else:
                [{"id": a, "state": a, "fn_name": a, "last_run_at": a, "last_duration_ms": a, "last_status": a,
                  "next_run_at": a, "retries_last_7d": a} for a in range(timers)]
            loops.append(1)

    lat = {}
    due = {}

    def probe(ctx):
        lat[ctx["timer_id"]] = (dt.datetime.now(dt.timezone.utc) - due[ctx["timer_id"]]).total_seconds() * 1000

    thread = threading.Thread(target=busy)
    try:
        first = dt.datetime.now(dt.timezone.utc) + dt.timedelta(seconds=1.0 + probes * 0.01)
        for p in range(probes):
            name = f"probe{p:04d}"
            due[name] = first + dt.timedelta(milliseconds=30 * p)
            vesk.schedule(name, fn=probe, at=due[name])
        if load is not None:
            thread.start()
        deadline = time.monotonic() + 60 + probes * 0.03
        while len(lat) < probes and time.monotonic() < deadline:
            time.sleep(0.05)
    finally:
        stop.set()
        if thread.is_alive():
            thread.join()
        vesk.shutdown(60)
    if len(lat) < probes:
        raise SystemExit(f"only {len(lat)} of {probes} probes ran")
    return list(lat.values()), len(loops)


FIRST_RUN_PROGRAM = textwrap.dedent("""
    import datetime as dt, sys, time
    import vesk
    lat = []
    due = {}
    def probe(ctx):
        lat.append((dt.datetime.now(dt.timezone.utc) - due[ctx["timer_id"]]).total_seconds() * 1000)
    first = dt.datetime.now(dt.timezone.utc) + dt.timedelta(seconds=1)
    for p in range(11):
        due[f"p{p}"] = first + dt.timedelta(milliseconds=50 * p)
        vesk.schedule(f"p{p}", fn=probe, at=due[f"p{p}"])
    vesk.start(sys.argv[1])
    while len(lat) < 11:
        time.sleep(0.05)
    vesk.shutdown(30)
    print(" ".join(f"{x:.3f}" for x in lat))
    print("inspect" in sys.modules)
""")


def first_run(folder, reps):
    out = []
    for rep in range(reps):
        res = subprocess.run([sys.executable, "-c", FIRST_RUN_PROGRAM, str(folder / f"first{rep}")],
                             capture_output=True, text=True, timeout=120, check=True)
        lines = res.stdout.split("\n")
        lat = [float(x) for x in lines[0].split()]
        out.append((lat[0], statistics.median(lat[1:]), lines[1] == "True"))
    return out


# ---- stalls of a plain-Python thread (6, 7, 8)


def raw_flush_times(folder, seconds=0.5):
    """Durations (s) of write()+fsync() of log-sized lines, appended for `seconds`."""
    path = folder / "rawtimes.bin"
    fd = os.open(path, os.O_WRONLY | os.O_CREAT | os.O_APPEND | os.O_CLOEXEC, 0o644)
    out = []
    try:
        end = time.perf_counter() + seconds
        while time.perf_counter() < end:
            t0 = time.perf_counter()
            os.write(fd, LINE)
            os.fsync(fd)
            out.append(time.perf_counter() - t0)
    finally:
        os.close(fd)
        path.unlink()
    return out


class StallProbe:
    """A thread that runs plain Python in short turns and keeps the longest gap between two of
    its turns: how long it was kept from the interpreter lock at worst."""

    def __init__(self):
        self.worst = 0.0
        self._stop = threading.Event()
        self._thread = threading.Thread(target=self._run)

    def _run(self):
        last = time.perf_counter()
        worst = 0.0
        while not self._stop.is_set():
            sum(i for i in range(100))
            now = time.perf_counter()
            worst = max(worst, now - last)
            last = now
        self.worst = worst

    def __enter__(self):
        self._thread.start()
        return self

    def __exit__(self, *exc):
        self._stop.set()
        self._thread.join()


def plain_python():
    """A short turn of plain Python, about as long as a status() call without waiting."""
    return sum(i * i for i in range(200))


def loop_with_probe(seconds, call):
    """Calls `call` in a loop on this thread for `seconds` beside a StallProbe. Returns the
    probe's worst gap (s) and each call's duration (s)."""
    durations = []
    with StallProbe() as probe:
        end = time.perf_counter() + seconds
        while time.perf_counter() < end:
            t0 = time.perf_counter()
            call()
            durations.append(time.perf_counter() - t0)
    return probe.worst, durations


def write_timer_log(data, groups):
    """A log declaring interval timers: `groups` maps a name prefix to (count, seconds)."""
    data.mkdir(parents=True)
    with open(data / "vesk.aof", "w") as f:
        for prefix, (count, seconds) in groups.items():
            for i in range(count):
                f.write('{"v":1,"ts":"2025-01-01T00:00:00Z","event":{"type":"TIMER_CREATED","spec":{"id":"%s%05d",'
                        '"schedule":{"kind":"every","seconds":%d},"retry":{"max_attempts":3,"backoff":'
                        '{"kind":"exponential","base_seconds":30,"max_seconds":3600}},"timezone":"UTC",'
                        '"created_at":"2025-01-01T00:00:00Z"}}}\n' % (prefix, i, seconds))


def stalls_under_load(folder, busy_timers, window, warmup=2.0):
    """One engine session with `busy_timers` no-op timers due every second: the probe's worst gap
    beside a plain-Python loop, a status() loop and a re-registering loop, in turn; status()
    latencies (s); raw flush times (s) right before and after."""
    data = folder / "stall"
    shutil.rmtree(data, ignore_errors=True)
    reregistered = 100
    write_timer_log(data, {"busy": (busy_timers, 1), "re": (reregistered, 3600)})
    flushes = raw_flush_times(folder)
    # Registered unchanged, so nothing is written: every timer gets its function and a next run.
    for i in range(busy_timers):
        vesk.schedule(f"busy{i:05d}", fn=noop, every="1s")
    for i in range(reregistered):
        vesk.schedule(f"re{i:05d}", fn=noop, every="1h")
    vesk.start(str(data))
    counter = iter(range(10**9))

    def status():
        vesk.status(f"busy{next(counter) % busy_timers:05d}")

    def reregister():
        # Each call changes the timer's interval: one TIMER_UPDATED, flushed.
        k = next(counter)
        vesk.schedule(f"re{k % reregistered:05d}", fn=noop, every=("1h", "2h")[k // reregistered % 2])

    try:
        time.sleep(warmup)
        out = {}
        for name, call in (("python", plain_python), ("status", status), ("register", reregister)):
            out[name] = loop_with_probe(window, call)
    finally:
        vesk.shutdown(60)
    flushes += raw_flush_times(folder)
    return out, flushes


def replay_stall(folder, timers, rep):
    """The probe's worst gap while start() registers `timers` queued timers (each a flushed
    TIMER_CREATED), and while this thread runs plain Python for as long; and start()'s time."""
    data = folder / f"replay{rep}"
    for i in range(timers):
        vesk.schedule(f"q{i:05d}", fn=noop, every="1h")
    with StallProbe() as probe:
        t0 = time.perf_counter()
        vesk.start(str(data))
        took = time.perf_counter() - t0
    vesk.shutdown(60)
    base, _ = loop_with_probe(took, plain_python)
    shutil.rmtree(data, ignore_errors=True)
    return probe.worst, base, took


SLOW_SERVICE = textwrap.dedent("""
    import socket, sys, threading, time
    delay = float(sys.argv[1])
    listener = socket.socket()
    listener.bind(("127.0.0.1", 0))
    listener.listen(16)
    print(listener.getsockname()[1], flush=True)

    def answer(conn):
        with conn:
            data = b""
            while b"\\r\\n\\r\\n" not in data:
                chunk = conn.recv(65536)
                if not chunk:
                    return
                data += chunk
            time.sleep(delay)
            conn.sendall(b"HTTP/1.1 200 OK\\r\\nContent-Type: application/json\\r\\n\\r\\n[]")

    while True:
        conn, _ = listener.accept()
        threading.Thread(target=answer, args=(conn,), daemon=True).start()
""")


def slow_request_window(data, wait):
    """A 1 s timer runs while this thread calls `wait` beside a StallProbe. Returns the probe's
    worst gap, the longest gap between two runs of the timer that spans the wait, and the wait's
    own time (s)."""
    runs = []
    vesk.schedule("tick", fn=lambda: runs.append(time.monotonic()), every="1s")
    vesk.start(str(data))
    try:
        deadline = time.monotonic() + 30
        while len(runs) < 2 and time.monotonic() < deadline:
            time.sleep(0.05)
        with StallProbe() as probe:
            t0 = time.monotonic()
            wait()
            t1 = time.monotonic()
        deadline = time.monotonic() + 30
        while runs[-1] < t1 and time.monotonic() < deadline:
            time.sleep(0.05)
    finally:
        vesk.shutdown(60)
    spans = [b - a for a, b in zip(runs, runs[1:]) if b >= t0 and a <= t1]
    return probe.worst, max(spans), t1 - t0


# ---- start() after a queue of repeated registrations (9)

QUEUE_PROGRAM = textwrap.dedent("""
    import os, sys, time, vesk

    calls, names, folder = int(sys.argv[1]), int(sys.argv[2]), sys.argv[3]
    page = os.sysconf("SC_PAGE_SIZE")

    def rss():
        with open("/proc/self/statm") as f:
            return int(f.read().split()[1]) * page

    def first():
        pass

    def second():
        pass

    def queue(count):
        for i in range(count):
            if i // names % 2:
                vesk.schedule(f"t{i % names}", fn=second, cron="0 2 * * *", timezone="Europe/Berlin")
            else:
                vesk.schedule(f"t{i % names}", fn=first, every="1m")

    rss0 = rss()
    t0 = time.perf_counter()
    queue(calls // 2)
    rss1 = rss()
    queue(calls - calls // 2)
    queued = time.perf_counter() - t0
    rss2 = rss()
    t0 = time.perf_counter()
    vesk.start(os.path.join(folder, "queued"))
    took = time.perf_counter() - t0
    vesk.shutdown(60)
    with open(os.path.join(folder, "queued", "vesk.aof"), "rb") as f:
        lines = f.read().count(b"\\n")
    # The floor: one call per name.
    queue(names)
    t0 = time.perf_counter()
    vesk.start(os.path.join(folder, "floor"))
    floor = time.perf_counter() - t0
    vesk.shutdown(60)
    print(took, floor, queued, rss1 - rss0, rss2 - rss1, lines)
""")


def queue_start(python, folder, calls, names):
    """One run of QUEUE_PROGRAM by `python`: start()'s time after the queued calls and after one
    call per name (s), the time of the calls (s), the memory growth over the first and the second
    half of the calls (bytes), and the log's line count after the start."""
    folder.mkdir(parents=True)
    try:
        res = subprocess.run([python, "-c", QUEUE_PROGRAM, str(calls), str(names), str(folder)],
                             capture_output=True, text=True, timeout=1800, check=True)
    finally:
        shutil.rmtree(folder, ignore_errors=True)
    took, floor, queued, grow1, grow2, lines = res.stdout.split()
    return float(took), float(floor), float(queued), int(grow1), int(grow2), int(lines)
LIST_LOAD = textwrap.dedent("""
    import json, socket, sys, threading
    host, port, token, threads = sys.argv[1], int(sys.argv[2]), sys.argv[3], int(sys.argv[4])
    request = json.dumps({"cmd": "auth", "token": token, "inner": {"cmd": "list"}}).encode() + b"\\n"
    def loop():
        while True:
            with socket.create_connection((host, port), timeout=30) as conn:
                conn.sendall(request)
                reply = conn.makefile("rb").readline()
                assert reply.startswith(b'{"status":"ok"'), reply[:200]
    for _ in range(threads):
        threading.Thread(target=loop, daemon=True).start()
    print("ready", flush=True)
    sys.stdin.read()
""")


def runs_beside_list_load(folder, timers, window, reps, processes=8, threads=4):
    """Runs/s of `timers` no-op timers due every second, in windows of `window` seconds taken in
    turn without and with `processes` x `threads` control-server "list" loops. Returns the pairs."""
    data = folder / "listload"
    shutil.rmtree(data, ignore_errors=True)
    write_timer_log(data, {"busy": (timers, 1)})
    stamps = []

    def tick():
        stamps.append(time.monotonic())

    for i in range(timers):
        vesk.schedule(f"busy{i:05d}", fn=tick, every="1s")
    vesk.start(str(data))
    pairs = []
    try:
        host, _, port = (data / "vesk.port").read_text().strip().rpartition(":")
        token = (data / "vesk.token").read_text().strip()
        time.sleep(2.0)

        def rate():
            t0 = time.monotonic()
            time.sleep(window)
            t1 = time.monotonic()
            return sum(1 for s in stamps if t0 <= s < t1) / (t1 - t0)

        for _ in range(reps):
            quiet = rate()
            load = [subprocess.Popen([sys.executable, "-c", LIST_LOAD, host.strip("[]"), port, token, str(threads)],
                                     stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True)
                    for _ in range(processes)]
            try:
                for p in load:
                    p.stdout.readline()
                busy = rate()
            finally:
                for p in load:
                    p.kill()
                    p.wait()
            pairs.append((quiet, busy))
            stamps.clear()
    finally:
        vesk.shutdown(60)
    return pairs


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--reps", type=int, default=3)
    ap.add_argument("--runs", type=int, default=1000, help="timers due at once (disk)")
    ap.add_argument("--shm-runs", type=int, default=5000, help="timers due at once (/dev/shm)")
    ap.add_argument("--timers", type=int, default=100_000)
    ap.add_argument("--probes", type=int, default=200)
    ap.add_argument("--dir", type=pathlib.Path, default=None, help="folder on the disk to measure")
    ap.add_argument("--busy-timers", type=int, default=3000, help="timers due every second (6)")
    ap.add_argument("--window", type=float, default=5.0, help="seconds of each loop (6)")
    ap.add_argument("--replay", type=int, default=10_000, help="queued registrations (7)")
    ap.add_argument("--queue-calls", type=int, default=200_000, help="queued schedule() calls (9)")
    ap.add_argument("--baseline-python", default=None,
                    help="interpreter of another build, run in turn with this one (9)")
    ap.add_argument("--list-timers", type=int, default=1000, help="timers due every second (10)")
    ap.add_argument("--only", default="1,2,3,4,5,6,7,8,9,10")
    args = ap.parse_args()
    only = {int(x) for x in args.only.split(",")}
    folder = pathlib.Path(tempfile.mkdtemp(prefix="vesk-bench-", dir=args.dir))
    shm = pathlib.Path(tempfile.mkdtemp(prefix="vesk-bench-", dir="/dev/shm")) if os.path.isdir("/dev/shm") else None
    try:
        if 1 in only:
            print(f"1. no-op Python runs, {args.runs} due at once, on {folder}:", flush=True)
            rates, raws, ratios = runs_vs_raw(folder, args.reps, args.runs)
            print(f"   runs/s {spread(rates)}; raw lines/s {spread(raws)}; "
                  f"ratio to raw/3 {spread(ratios)} (target >= 0.85)", flush=True)
        if 2 in only and shm is not None:
            print(f"2. no-op Python runs, {args.shm_runs} due at once, on /dev/shm:", flush=True)
            rates, raws, ratios = runs_vs_raw(shm, args.reps, args.shm_runs)
            print(f"   runs/s {spread(rates)} (target >= 25000); raw lines/s {spread(raws)}", flush=True)
        if 3 in only:
            t_list, t_base = list_vs_python(shm or folder, args.timers, max(3, args.reps) * 3)
            ratios = [a / b for a, b in zip(t_list, t_base)]
            print(f"3. vesk.list() at {args.timers} timers: ms {spread([t * 1000 for t in t_list])}; "
                  f"pure Python ms {spread([t * 1000 for t in t_base])}; "
                  f"ratio {spread(ratios)} (target <= 1.5)", flush=True)
        if 4 in only:
            print(f"4. due-to-function latency at {args.timers} timers, {args.probes} probes 30 ms apart, on {folder}:",
                  flush=True)
            for rep in range(args.reps):
                flush_before = paced_flush_pairs(folder, args.probes // 2)
                quiet, _ = latency(folder / f"lat{rep}q", args.timers, args.probes, None)
                busy, listings = latency(folder / f"lat{rep}l", args.timers, args.probes, "list")
                python, loops = latency(folder / f"lat{rep}p", args.timers, args.probes, "python")
                flush = flush_before + paced_flush_pairs(folder, args.probes // 2)
                pairs = [flush[i] + flush[i + 1] for i in range(0, len(flush) - 1, 2)]
                print(f"   rep {rep + 1}: quiet p50 {percentile(quiet, .5):.2f} p99 {percentile(quiet, .99):.2f}; "
                      f"list() loop ({listings} listings) p50 {percentile(busy, .5):.2f} p99 {percentile(busy, .99):.2f}; "
                      f"pure-Python loop ({loops} loops) p50 {percentile(python, .5):.2f} "
                      f"p99 {percentile(python, .99):.2f}; "
                      f"flush p50 {percentile(flush, .5):.2f} p99 {percentile(flush, .99):.2f}; "
                      f"two flushes p50 {percentile(pairs, .5):.2f} (ms)", flush=True)
        if 5 in only:
            results = first_run(folder, args.reps)
            for first, rest, imported in results:
                print(f"5. first run after start {first:.2f} ms; median of the next ten {rest:.2f} ms; "
                      f"inspect imported: {imported}", flush=True)
        if 6 in only:
            print(f"6. worst stall of a plain-Python thread beside another thread's loop, {args.busy_timers} "
                  f"timers due every second, {args.window:g} s per loop, on {folder}:", flush=True)
            ratios = {"status": [], "register": []}
            p99s, maxes = [], []
            for rep in range(args.reps):
                out, flushes = stalls_under_load(folder, args.busy_timers, args.window)
                base = out["python"][0]
                flush = statistics.median(flushes)
                lat = out["status"][1]
                p99s.append(percentile(lat, .99) / flush)
                maxes.append(max(lat) / flush)
                for name in ratios:
                    ratios[name].append(out[name][0] / base)
                print(f"   rep {rep + 1}: worst stall, ms: plain-Python loop {base * 1000:.1f}, "
                      f"status() loop {out['status'][0] * 1000:.1f} ({len(lat)} calls), "
                      f"re-registering loop {out['register'][0] * 1000:.1f} ({len(out['register'][1])} calls); "
                      f"status() p50 {percentile(lat, .5) * 1000:.2f} p99 {percentile(lat, .99) * 1000:.2f} "
                      f"max {max(lat) * 1000:.2f} ms; raw flush p50 {flush * 1000:.3f} ms", flush=True)
            print(f"   stall ratio to the plain-Python loop: status() {spread(ratios['status'])}, "
                  f"re-registering {spread(ratios['register'])} (target <= 2); status() p99 in raw flushes "
                  f"{spread(p99s)} (target <= 40), max {spread(maxes)} (target <= 100)", flush=True)
        if 7 in only:
            print(f"7. worst stall of a plain-Python thread while start() registers {args.replay} queued timers, "
                  f"on {folder}:", flush=True)
            stalls, bases = [], []
            for rep in range(args.reps):
                stall, base, took = replay_stall(folder, args.replay, rep)
                stalls.append(stall * 1000)
                bases.append(base * 1000)
                print(f"   rep {rep + 1}: start() {took:.2f} s; worst stall {stall * 1000:.1f} ms; "
                      f"beside plain Python for as long {base * 1000:.1f} ms", flush=True)
            print(f"   worst stall ms {spread(stalls)} (target <= 50); plain-Python baseline {spread(bases)}", flush=True)
        if 8 in only:
            print("8. a Client request to a service that answers after 3 s, beside a 1 s timer:", flush=True)
            service = subprocess.Popen([sys.executable, "-c", SLOW_SERVICE, "3"], stdout=subprocess.PIPE, text=True)
            try:
                client = vesk.Client(f"127.0.0.1:{service.stdout.readline().strip()}", "tok")
                rows = {"request": [], "sleep": []}
                for rep in range(args.reps):
                    for name, wait in (("sleep", lambda: time.sleep(3)), ("request", client.list)):
                        rows[name].append(slow_request_window(folder / "tick", wait))
                    (rs, rg, rt), (ss, sg, st) = rows["request"][-1], rows["sleep"][-1]
                    print(f"   rep {rep + 1}: request {rt:.2f} s, worst stall {rs * 1000:.1f} ms, longest timer gap "
                          f"{rg:.3f} s; time.sleep(3): worst stall {ss * 1000:.1f} ms, longest timer gap {sg:.3f} s",
                          flush=True)
                for name in ("request", "sleep"):
                    print(f"   {name}: worst stall ms {spread([r[0] * 1000 for r in rows[name]])} (target < 250); "
                          f"longest timer gap s {spread([r[1] for r in rows[name]])}", flush=True)
            finally:
                service.kill()
                service.wait()
        if 9 in only:
            pythons = [("this build", sys.executable)]
            if args.baseline_python:
                pythons.append(("baseline build", args.baseline_python))
            print(f"9. start() after {args.queue_calls} schedule() calls queued for 10 names, two definitions "
                  f"taking turns, on {folder}:", flush=True)
            rows = {label: [] for label, _ in pythons}
            for rep in range(args.reps):
                for label, python in pythons if rep % 2 == 0 else pythons[::-1]:
                    row = queue_start(python, folder / f"queue{rep}", args.queue_calls, 10)
                    rows[label].append(row)
                    took, floor, queued, grow1, grow2, lines = row
                    print(f"   rep {rep + 1}, {label}: start() {took:.3f} s ({lines} log lines); after one call per "
                          f"name {floor:.3f} s; the calls {queued:.2f} s; resident memory grew "
                          f"{grow1 / 2**20:.1f} MiB over the first half of the calls, {grow2 / 2**20:.1f} MiB over "
                          f"the second", flush=True)
            for label, row in rows.items():
                per_100k = [r[4] / 2**20 * 100_000 / (args.queue_calls - args.queue_calls // 2) for r in row]
                print(f"   {label}: start() s {spread([r[0] for r in row])} (target < 2); after one call per name "
                      f"s {spread([r[1] for r in row])}; memory growth MiB per 100,000 calls (second half) "
                      f"{spread(per_100k)}", flush=True)
            if args.baseline_python:
                ratios = [a[0] / b[0] for a, b in zip(rows["this build"], rows["baseline build"])]
                print(f"   start() this build / baseline build, per round {spread(ratios)}", flush=True)
        if 10 in only:
            print(f"10. runs/s of {args.list_timers} timers due every second beside 8 x 4 control-server "
                  f"list loops, {args.window:g} s windows, on {folder}:", flush=True)
            pairs = runs_beside_list_load(folder, args.list_timers, args.window, args.reps)
            for rep, (quiet, busy) in enumerate(pairs):
                print(f"   rep {rep + 1}: runs/s alone {quiet:.0f}, beside the list loops {busy:.0f}, "
                      f"ratio {busy / quiet:.2f}", flush=True)
            print(f"   ratio {spread([b / q for q, b in pairs])} (target >= 0.7)", flush=True)
    finally:
        shutil.rmtree(folder, ignore_errors=True)
        if shm is not None:
            shutil.rmtree(shm, ignore_errors=True)


if __name__ == "__main__":
    main()
