"""Soak: a program with 2,000 timers whose control server answers "history" every 5 seconds.

Prints the process's resident memory (VmRSS) and the log's size every 30 seconds, so that a
history query whose memory grows with the log, or stays behind in the allocator of the
connection threads, shows as a rising column. Run it beside the same script on the build before
a change (PYTHONPATH pointing at that build's module), each on a data directory of its own:

    .venv/bin/python bench/history_soak.py --minutes 30 --dir /dev/shm/soak_now

The timers run every 1 to 30 seconds (about 270 runs a second); each history request asks a
different timer for its last 10 entries over the control server's TCP port, as a control tool does.
"""

import argparse
import json
import pathlib
import shutil
import socket
import sys
import time

import vesk


def rss_mib():
    for line in pathlib.Path("/proc/self/status").read_text().splitlines():
        if line.startswith("VmRSS:"):
            return int(line.split()[1]) / 1024
    return -1.0


def control(data_dir, inner):
    host, port = (data_dir / "vesk.port").read_text().strip().rsplit(":", 1)
    token = (data_dir / "vesk.token").read_text().strip()
    with socket.create_connection((host.strip("[]"), int(port)), timeout=60) as conn:
        conn.sendall((json.dumps({"cmd": "auth", "token": token, "inner": inner}) + "\n").encode())
        reply = b""
        while not reply.endswith(b"\n"):
            chunk = conn.recv(65536)
            if not chunk:
                break
            reply += chunk
    return json.loads(reply)


def main():
    p = argparse.ArgumentParser()
    p.add_argument("--minutes", type=float, default=30.0)
    p.add_argument("--dir", required=True)
    p.add_argument("--timers", type=int, default=2000)
    p.add_argument("--no-history", action="store_true", help="the same program without the requests")
    args = p.parse_args()

    data_dir = pathlib.Path(args.dir)
    shutil.rmtree(data_dir, ignore_errors=True)

    def noop():
        pass

    for i in range(args.timers):
        vesk.schedule(f"soak_{i}", fn=noop, every=f"{1 + i % 30}s")
    vesk.start(str(data_dir))
    print(f"# {vesk.__file__}", flush=True)
    print("seconds rss_mib log_mb history_requests failed", flush=True)

    start = time.monotonic()
    next_sample = start
    requests = failed = 0
    end = start + args.minutes * 60
    while time.monotonic() < end:
        now = time.monotonic()
        if now >= next_sample:
            log_mb = (data_dir / "vesk.aof").stat().st_size / 1e6
            print(f"{now - start:7.0f} {rss_mib():8.1f} {log_mb:8.1f} {requests:6d} {failed:4d}", flush=True)
            next_sample += 30
        if not args.no_history:
            reply = control(data_dir, {"cmd": "history", "name": f"soak_{requests % args.timers}", "limit": 10})
            requests += 1
            if reply.get("status") != "ok" or len(reply["data"]) > 10:
                failed += 1
        time.sleep(5)
    print(f"{time.monotonic() - start:7.0f} {rss_mib():8.1f} "
          f"{(data_dir / 'vesk.aof').stat().st_size / 1e6:8.1f} {requests:6d} {failed:4d}", flush=True)
    vesk.shutdown(timeout=10.0)
    shutil.rmtree(data_dir, ignore_errors=True)
    return 0


if __name__ == "__main__":
    sys.exit(main())
