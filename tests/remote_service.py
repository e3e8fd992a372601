"""A scripted stand-in for the remote timer service, for the tests of Client and Worker.

The service runs in a child process, so that it never waits for the interpreter lock of the
process under test, whose requests are tested for holding it. The test drives the child over its
standard input and output with one JSON line per command.

Each connection gets the next scripted raw reply, sent as it stands once the request (head and
Content-Length body) has been read, and the raw request is recorded. A reply may also be held:
the connection stays open and silent until the test releases it or the service stops. Or it may
trickle: its bytes go out one at a time, a pause apart, until the client goes.
"""

import json
import socket
import subprocess
import sys
import threading

import pytest

DEFAULT_TIMEOUT = 30.0


def raw_reply(status=200, body="{}", reason="OK"):
    """The bytes of a reply with the given status line and body text (a str or an object)."""
    if not isinstance(body, (str, bytes)):
        body = json.dumps(body, separators=(",", ":"))
    if isinstance(body, str):
        body = body.encode()
    head = f"HTTP/1.1 {status} {reason}".rstrip() + "\r\nContent-Type: application/json\r\n\r\n"
    return head.encode() + body


class Request:
    """One raw request as the service read it."""

    def __init__(self, raw):
        self.raw = raw
        head, _, self.body = raw.partition(b"\r\n\r\n")
        lines = head.decode("latin-1").split("\r\n")
        self.method, self.path, self.version = lines[0].split(" ")
        self.headers = [tuple(line.split(": ", 1)) for line in lines[1:]]

    def json(self):
        return json.loads(self.body) if self.body else None

    def __repr__(self):
        return f"Request({self.raw!r})"


class RemoteService:
    """Test side: starts the child process and scripts it."""

    def __init__(self):
        self._proc = subprocess.Popen(
            [sys.executable, __file__],
            stdin=subprocess.PIPE,
            stdout=subprocess.PIPE,
            text=True,
            encoding="utf-8",
        )
        self.port = self._read()["port"]
        self.address = f"127.0.0.1:{self.port}"

    def _read(self):
        line = self._proc.stdout.readline()
        if not line:
            raise RuntimeError("remote service process ended")
        return json.loads(line)

    def _command(self, **command):
        self._proc.stdin.write(json.dumps(command) + "\n")
        self._proc.stdin.flush()
        return self._read()

    def push(self, *replies):
        """Scripts raw replies (bytes) for the next connections, in order."""
        for reply in replies:
            self._command(op="push", reply=reply.decode("latin-1"))

    def push_json(self, status=200, body="{}", reason="OK"):
        self.push(raw_reply(status, body, reason))

    def push_trickle(self, reply, gap):
        """Scripts a reply (bytes) whose bytes go out `gap` seconds apart."""
        self._command(op="push", reply=reply.decode("latin-1"), trickle=gap)

    def push_hold(self):
        """Scripts a connection that gets no reply until release() or close()."""
        self._command(op="push", hold=True)

    def release(self):
        """Closes every held connection without a reply."""
        self._command(op="release")

    def release_with(self, reply):
        """Answers every held connection with `reply`."""
        self._command(op="release", reply=reply.decode("latin-1"))

    def wait_requests(self, count, timeout=DEFAULT_TIMEOUT):
        """Waits until `count` requests have been read; False if that took longer than `timeout`."""
        return self._command(op="wait", count=count, timeout=timeout)["ok"]

    def requests(self):
        raw = self._command(op="requests")["requests"]
        return [Request(r.encode("latin-1")) for r in raw]

    def reset(self):
        """Forgets scripted replies and recorded requests; held connections are closed."""
        self._command(op="reset")

    def raw_requests(self):
        return [r.raw for r in self.requests()]

    def close(self):
        if self._proc.poll() is None:
            try:
                self._command(op="quit")
            except (OSError, RuntimeError, ValueError):
                pass
            try:
                self._proc.wait(timeout=DEFAULT_TIMEOUT)
            except subprocess.TimeoutExpired:
                self._proc.kill()
                self._proc.wait()
        self._proc.stdin.close()
        self._proc.stdout.close()


@pytest.fixture(scope="module")
def _service_process():
    s = RemoteService()
    try:
        yield s
    finally:
        s.close()


@pytest.fixture
def service(_service_process):
    """The module's service process, with no scripted reply and no recorded request."""
    _service_process.reset()
    yield _service_process
    _service_process.reset()


# ---- child process ---------------------------------------------------------------------------


class _Server:
    def __init__(self):
        self.lock = threading.Condition()  # guards every field below, shared by all threads
        self.replies = []
        self.requests = []
        self.held = []  # (connection, event, [reply]) of held connections
        self.stopping = False
        self.stopped = threading.Event()  # ends the pauses of trickling replies
        self.listener = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
        self.listener.bind(("127.0.0.1", 0))
        self.listener.listen(64)

    def serve(self):
        while True:
            try:
                conn, _ = self.listener.accept()
            except OSError:
                return
            threading.Thread(target=self.handle, args=(conn,), daemon=True).start()

    @staticmethod
    def read_request(conn):
        data = b""
        want = None
        while want is None or len(data) < want:
            if want is None and b"\r\n\r\n" in data:
                head, _, _ = data.partition(b"\r\n\r\n")
                length = 0
                for line in head.split(b"\r\n")[1:]:
                    name, _, value = line.partition(b": ")
                    if name.lower() == b"content-length":
                        length = int(value)
                want = len(head) + 4 + length
                continue
            chunk = conn.recv(65536)
            if not chunk:
                break
            data += chunk
        return data

    def handle(self, conn):
        with conn:
            try:
                request = self.read_request(conn)
            except OSError:
                return
            with self.lock:
                self.requests.append(request)
                reply = self.replies.pop(0) if self.replies else None
                self.lock.notify_all()
            if reply is None:
                reply = raw_reply(500, {"error": "no reply scripted"}, "Internal Server Error")
            if reply == "hold":
                slot = [None]
                event = threading.Event()
                with self.lock:
                    if self.stopping:
                        return
                    self.held.append((event, slot))
                event.wait()
                reply = slot[0]
                if reply is None:
                    return
            try:
                if isinstance(reply, tuple):
                    data, gap = reply
                    for i in range(len(data)):
                        conn.sendall(data[i : i + 1])
                        if self.stopped.wait(gap):
                            return
                else:
                    conn.sendall(reply)
            except OSError:
                pass

    def release(self, reply):
        with self.lock:
            held, self.held = self.held, []
        for event, slot in held:
            slot[0] = reply
            event.set()

    def wait(self, count, timeout):
        with self.lock:
            return self.lock.wait_for(lambda: len(self.requests) >= count, timeout)


def _child_main():
    server = _Server()
    threading.Thread(target=server.serve, daemon=True).start()

    def answer(obj):
        sys.stdout.write(json.dumps(obj) + "\n")
        sys.stdout.flush()

    answer({"port": server.listener.getsockname()[1]})
    for line in sys.stdin:
        command = json.loads(line)
        op = command["op"]
        if op == "push":
            if command.get("hold"):
                reply = "hold"
            elif command.get("trickle"):
                reply = (command["reply"].encode("latin-1"), command["trickle"])
            else:
                reply = command["reply"].encode("latin-1")
            with server.lock:
                server.replies.append(reply)
            answer({"ok": True})
        elif op == "release":
            reply = command.get("reply")
            server.release(reply.encode("latin-1") if reply is not None else None)
            answer({"ok": True})
        elif op == "wait":
            answer({"ok": server.wait(command["count"], command["timeout"])})
        elif op == "requests":
            with server.lock:
                raw = [r.decode("latin-1") for r in server.requests]
            answer({"requests": raw})
        elif op == "reset":
            with server.lock:
                server.replies.clear()
                server.requests.clear()
            server.release(None)
            answer({"ok": True})
        elif op == "quit":
            break
    with server.lock:
        server.stopping = True
    server.stopped.set()
    server.release(None)
    server.listener.close()


if __name__ == "__main__":
    _child_main()
