"""A client of the control server for the tests: one request per connection, as the control tool
sends it. Importable by the programs the tests run in a subprocess too."""

import json
import socket


def control(data_dir, inner, timeout=60):
    """Sends `inner` with the directory's token to the server that "vesk.port" in `data_dir`
    names, and returns the decoded reply."""
    data_dir = str(data_dir)
    with open(f"{data_dir}/vesk.port") as f:
        host, port = f.read().strip().rsplit(":", 1)
    with open(f"{data_dir}/vesk.token") as f:
        token = f.read().strip()
    with socket.create_connection((host.strip("[]"), int(port)), timeout=timeout) as conn:
        conn.sendall((json.dumps({"cmd": "auth", "token": token, "inner": inner}) + "\n").encode())
        reply = b""
        while not reply.endswith(b"\n"):
            chunk = conn.recv(65536)
            if not chunk:
                break
            reply += chunk
    return json.loads(reply)
