"""A tour of vesk: durable timers for Python functions.

Schedules four timers, starts the engine, watches them fire (one fails once and is retried under
the same run id after the default 30-second back-off), prints their status and shuts down.
Everything the engine does is first written to the event log "vesk.aof" in the data directory.
"""

import datetime as dt
import pathlib
import sys
import tempfile
import time

import vesk

RETRY_DEADLINE_S = 90


def log(text):
    print(f"{dt.datetime.now():%H:%M:%S}  {text}", flush=True)


def heartbeat(ctx):
    log(f"heartbeat fired       run {ctx['run_id']}")


calls_of_flaky = []


def flaky_upload(ctx):
    calls_of_flaky.append(ctx["run_id"])
    if len(calls_of_flaky) == 1:
        log(f"flaky_upload fails    run {ctx['run_id']} (attempt 1)")
        raise ConnectionError("upstream not ready yet")
    log(f"flaky_upload succeeds run {ctx['run_id']} (attempt {len(calls_of_flaky)}, same run id)")


def send_report():
    log("send_report fired     (a one-shot timer, called without arguments)")


def nightly_cleanup():
    log("nightly_cleanup fired")


def print_status(title):
    print(f"\n{title}")
    print(f"  {'timer':<16} {'state':<10} {'last status':<44} next run")
    for row in sorted(vesk.list(), key=lambda r: r["id"]):
        print(f"  {row['id']:<16} {row['state']:<10} {str(row['last_status']):<44} {row['next_run_at']}")
    print(flush=True)


def main():
    data_dir = pathlib.Path(sys.argv[1]) if len(sys.argv) > 1 else pathlib.Path(tempfile.mkdtemp(prefix="vesk-demo-"))
    log(f"data directory: {data_dir}")

    soon = dt.datetime.now(dt.timezone.utc) + dt.timedelta(seconds=4)
    vesk.schedule("heartbeat", fn=heartbeat, every="2s")
    vesk.schedule("flaky_upload", fn=flaky_upload, after="2s", max_attempts=3)
    vesk.schedule("send_report", fn=send_report, at=soon)
    vesk.schedule("nightly_cleanup", fn=nightly_cleanup, cron="30 2 * * *", timezone="Europe/Berlin")
    log("4 timers registered; starting the engine")
    vesk.start(str(data_dir))
    print_status("status right after start:")

    deadline = time.monotonic() + RETRY_DEADLINE_S
    shown_retry = False
    while time.monotonic() < deadline:
        row = vesk.status("flaky_upload")
        if row["state"] == "retrying" and not shown_retry:
            shown_retry = True
            print_status("flaky_upload failed and waits for its retry (30 s back-off):")
        if row["last_status"] == "OK":
            break
        time.sleep(0.5)
    else:
        log("the retry did not succeed in time")
        vesk.shutdown()
        return 1

    print_status("status after the retry succeeded:")
    vesk.shutdown()
    log("engine shut down cleanly")

    print("\nlast lines of the event log (vesk.aof):")
    for line in (data_dir / "vesk.aof").read_text().splitlines()[-6:]:
        print("  " + line)
    return 0


if __name__ == "__main__":
    sys.exit(main())
