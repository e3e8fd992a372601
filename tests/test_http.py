"""The HTTP exchange under Client and Worker: request bytes, server texts, replies and their errors."""

import json
import math
import socket
import time

import pytest

import vesk
from remote_service import _service_process, raw_reply, service  # noqa: F401  (fixtures)

TOKEN = "SECRET-0123456789-tok"


def client(service, server=None, token=TOKEN):
    return vesk.Client(server if server is not None else service.address, token)


def test_request_bytes_of_a_get(service):
    service.push_json(200, "[]")
    assert client(service).list() == []
    assert service.raw_requests() == [
        b"GET /v1/timers HTTP/1.1\r\n"
        + f"Host: {service.address}\r\n".encode()
        + f"Authorization: Bearer {TOKEN}\r\n".encode()
        + b"Content-Type: application/json\r\n"
        b"Content-Length: 0\r\n"
        b"Connection: close\r\n"
        b"\r\n"
    ]


def test_server_text_is_trimmed_into_the_host_header(service):
    service.push_json(200, "{}")
    service.push_json(200, "{}")
    padded = f"  http://http://{service.address}//  "
    assert client(service, padded).status("t") == {}
    # Other Unicode white space is trimmed too.
    assert client(service, f"\u3000\u00a0{service.address}/\u2028").status("t") == {}
    for request in service.requests():
        assert ("Host", service.address) in request.headers


def test_empty_token_leaves_the_bearer_empty(service):
    service.push_json(200, "{}")
    client(service, token="").status("t")
    assert b"\r\nAuthorization: Bearer \r\n" in service.raw_requests()[0]


@pytest.mark.parametrize(
    "name, segment",
    [("a b/c", "a%20b%2Fc"), ("daily-1.x_y~", "daily-1.x_y~"), ("caf\u00e9?#%", "caf%C3%A9%3F%23%25")],
)
def test_names_are_one_percent_encoded_segment(service, name, segment):
    service.push_json(200, "{}")
    service.push_json(200, "[]")
    c = client(service)
    c.status(name)
    c.history(name)
    assert [r.path for r in service.requests()] == [f"/v1/timers/{segment}", f"/v1/timers/{segment}/history"]


def big_int():
    return 2**64


@pytest.mark.parametrize(
    "reply, expected",
    [
        (b"HTTP/1.1 200\r\n\r\n{}", {}),
        (b"HTTP/1.1 201 Created\r\nX-Whatever: 1\r\n\r\n null \r\n\t", None),
        (raw_reply(200, "null"), None),
        (raw_reply(200, '[1,-2,1.5,"x",true,false,null]'), [1, -2, 1.5, "x", True, False, None]),
        (raw_reply(299, '"\\u00e9\\ud83d\\ude00"'), "\u00e9\U0001F600"),
        (raw_reply(200, "18446744073709551615"), 2**64 - 1),
        (raw_reply(200, "-9223372036854775808"), -(2**63)),
        (raw_reply(200, "1e2"), 100.0),
        # A body that fills its Content-Length exactly; without the header it runs to the end.
        (b"HTTP/1.1 200 OK\r\nContent-Length: 6\r\n\r\n null ", None),
        (b"HTTP/1.1 200 OK\r\ncontent-length: 2, 2\r\n\r\n[]", []),
        # Interim 1xx replies before the final one are read past, whatever headers they carry.
        (b"HTTP/1.1 100 Continue\r\n\r\nHTTP/1.1 200 OK\r\nContent-Length: 5\r\n\r\n[1,2]", [1, 2]),
        (b"HTTP/1.1 103 Early Hints\r\nLink: </style.css>; rel=preload\r\n\r\nHTTP/1.1 102 Processing\r\n\r\n"
         b"HTTP/1.1 201 Created\r\n\r\n{}", {}),
        # Only a Transfer-Encoding that names chunked marks a chunked body.
        (b"HTTP/1.1 200 OK\r\nX-Transfer-Encoding: chunked\r\nTransfer-Encoding: identity\r\nX-Note: chunked\r\n"
         b"\r\n[]", []),
    ],
)
def test_successful_replies(service, reply, expected):
    service.push(reply)
    got = client(service).list()
    assert got == expected
    assert type(got) is type(expected)


def test_reply_objects_come_back_with_sorted_keys_and_wide_integers_as_floats(service):
    service.push(raw_reply(200, '{"b":1,"a":2,"c":{"z":18446744073709551616,"y":-0}}'))
    got = client(service).list()
    assert list(got) == ["a", "b", "c"]
    assert list(got["c"]) == ["y", "z"]
    assert type(got["c"]["z"]) is float and got["c"]["z"] == float(2**64)
    assert type(got["c"]["y"]) is float and math.copysign(1.0, got["c"]["y"]) == -1.0


@pytest.mark.parametrize(
    "reply, message",
    [
        (b"HTTP/1.1 OK\r\n\r\n{}", "invalid HTTP status line"),
        (b"HTTP/1.1\r\n\r\n{}", "invalid HTTP status line"),
        (b"\r\n\r\n{}", "invalid HTTP status line"),
        (b"HTTP/1.1 70000 Big\r\n\r\n{}", "invalid HTTP status line"),
        # The status line is judged before the body.
        (b"HTTP/1.1 OK\r\n\r\nnot json", "invalid HTTP status line"),
        (b"HTTP/1.1 200 OK\n\n{}", "invalid HTTP response"),
        (b"HTTP/1.1 200 OK\r\nX: y\r\n", "invalid HTTP response"),
        (b"", "invalid HTTP response"),
        (b"HTTP/1.1 200 OK\r\n\r\n\"\xff\"", "stream did not contain valid UTF-8"),
        (b"HTTP/1.1 204 No Content\r\n\r\n", "EOF while parsing a value at line 1 column 0"),
        (raw_reply(200, "{} x"), "trailing characters at line 1 column 4"),
        (raw_reply(200, "{'a':1}"), "key must be a string at line 1 column 2"),
        (raw_reply(200, "[NaN]"), "expected value at line 1 column 2"),
        (raw_reply(200, "[" * 128 + "]" * 128), "recursion limit exceeded at line 1 column 128"),
        # A body that is not JSON fails with the reader's text, after the status line of an error.
        (raw_reply(500, "<html>oops</html>", "Internal Server Error"),
         "HTTP 500 Internal Server Error: expected value at line 1 column 1"),
    ],
)
def test_malformed_replies(service, reply, message):
    service.push(reply)
    with pytest.raises(RuntimeError) as err:
        client(service).list()
    assert str(err.value) == message
    assert type(err.value) is RuntimeError


def test_nesting_up_to_the_limit_is_read(service):
    service.push(raw_reply(200, "[" * 127 + "]" * 127))
    got = client(service).list()
    for _ in range(126):
        got = got[0]
    assert got == []


@pytest.mark.parametrize(
    "status, body, detail",
    [
        (404, {"error": "not found"}, "not found"),
        (500, {"error": {"code": 7}, "message": "boom"}, "HTTP request failed"),
        (500, {"error": None, "message": "boom"}, "HTTP request failed"),
        (503, {"message": "boom"}, "boom"),
        (400, {"message": 5}, "HTTP request failed"),
        (400, {"error": "", "message": "boom"}, ""),
        (500, [{"error": "in a list"}], "HTTP request failed"),
        (500, "\"text\"", "HTTP request failed"),
        (500, "null", "HTTP request failed"),
        (302, {}, "HTTP request failed"),
        (101, {"error": "upgrade"}, "upgrade"),
        (300, {"error": "redirect"}, "redirect"),
        # A NUL inside the service's text is part of the message, not its end.
        (500, {"error": "before\u0000after"}, "before\0after"),
    ],
)
def test_error_statuses(service, status, body, detail):
    service.push_json(status, body, "Whatever")
    with pytest.raises(RuntimeError) as err:
        client(service).list()
    assert str(err.value) == f"HTTP {status} from {service.address}: {detail}"


def test_error_message_names_the_trimmed_base(service):
    service.push_json(404, {"error": "not found"})
    with pytest.raises(RuntimeError, match=r"^HTTP 404 from 127\.0\.0\.1:\d+: not found$"):
        client(service, f" http://{service.address}/ ").status("x")


def test_a_redirect_is_not_followed(service):
    service.push(b"HTTP/1.1 302 Found\r\nLocation: http://" + service.address.encode() + b"/v2\r\n\r\n{}")
    with pytest.raises(RuntimeError, match="^HTTP 302 from "):
        client(service).list()
    assert len(service.requests()) == 1


NGINX_502 = (
    b"HTTP/1.1 502 Bad Gateway\r\nServer: nginx\r\nContent-Type: text/html\r\nContent-Length: 150\r\n"
    b"Connection: close\r\n\r\n<html>\r\n<head><title>502 Bad Gateway</title></head>\r\n<body>\r\n"
    b"<center><h1>502 Bad Gateway</h1></center>\r\n<hr><center>nginx</center>\r\n</body>\r\n</html>\r\n"
)
CHUNKED = "the service answered with chunked transfer coding, which vesk does not read"
OK = raw_reply(200, "{}")


def list_call(service):
    return client(service).list()


def status_call(service):
    return client(service).status("x")


def run_once_call(timeout=5):
    def call(service):
        w = vesk.Worker(service.address, TOKEN, "w1")
        w.task("t")(print)
        return w.run_once(timeout=timeout)

    return call


# Replies that real deployments send now and then. A Worker case scripts the register reply
# first; None stands for a held reply that never comes.
@pytest.mark.parametrize(
    "replies, call, message",
    [
        # A streaming reply with no data, as Starlette sends it and nginx re-chunks any reply
        # without Content-Length: its body "0\r\n\r\n" must not read as the number 0.
        ([b"HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n0\r\n\r\n"], list_call, f"HTTP 200 OK: {CHUNKED}"),
        ([b"HTTP/1.1 200 OK\r\ntransfer-encoding: CHUNKED\r\n\r\n0\r\n\r\n"], status_call, f"HTTP 200 OK: {CHUNKED}"),
        ([OK, b"HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n0\r\n\r\n"], run_once_call(),
         f"HTTP 200 OK: {CHUNKED}"),
        # Chunked replies with data, whatever the hex size and the codings before chunked.
        ([b"HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n2\r\n[]\r\n0\r\n\r\n"], list_call,
         f"HTTP 200 OK: {CHUNKED}"),
        ([b"HTTP/1.1 200 OK\r\nTransfer-Encoding:gzip,  Chunked \r\n\r\n1a\r\n" + b"x" * 26 + b"\r\n0\r\n\r\n"],
         list_call, f"HTTP 200 OK: {CHUNKED}"),
        # An error reply in chunks names its status too.
        ([b"HTTP/1.1 500 Internal Server Error\r\nTransfer-Encoding: chunked\r\n\r\n"
          b"11\r\n{\"error\":\"boom\"}\r\n0\r\n\r\n"], list_call, f"HTTP 500 Internal Server Error: {CHUNKED}"),
        # Error pages that are not JSON name the status line before the parse error.
        ([NGINX_502], list_call, "HTTP 502 Bad Gateway: expected value at line 1 column 1"),
        ([OK, NGINX_502.replace(b"502 Bad Gateway", b"504 Gateway Time-out").replace(b"Length: 150", b"Length: 160")],
          run_once_call(),
         "HTTP 504 Gateway Time-out: expected value at line 1 column 1"),
        ([raw_reply(404, "404: Not Found", "Not Found")], status_call,
         "HTTP 404 Not Found: trailing characters at line 1 column 4"),
        ([b"HTTP/1.0 502\r\n\r\n"], list_call, "HTTP 502: EOF while parsing a value at line 1 column 0"),
        # A JSON error reply keeps its message.
        ([raw_reply(404, {"error": "not found"}, "Not Found")], status_call, "HTTP 404 from {address}: not found"),
        # A poll reply that is neither null nor an object with a task says what came back.
        ([OK, raw_reply(200, "0")], run_once_call(),
         'poll reply is neither null nor an object with a string "task": 0'),
        ([OK, raw_reply(200, {"task": 5, "run_id": "r"})], run_once_call(),
         'poll reply is neither null nor an object with a string "task": {"run_id":"r","task":5}'),
        # A body cut short of its Content-Length, or running past it before the close, is not read.
        ([b"HTTP/1.1 200 OK\r\nContent-Length: 4\r\n\r\n12"], list_call,
         "HTTP 200 OK: reply cut short: 2 body bytes received, 4 announced by Content-Length"),
        ([OK, b"HTTP/1.1 200 OK\r\nContent-Length: 100\r\n\r\nnull"], run_once_call(),
         "HTTP 200 OK: reply cut short: 4 body bytes received, 100 announced by Content-Length"),
        ([raw_reply(404, {"error": "not found"}, "Not Found").replace(b"\r\n\r\n", b"\r\nContent-Length: 30\r\n\r\n")],
         status_call, "HTTP 404 Not Found: reply cut short: 21 body bytes received, 30 announced by Content-Length"),
        ([b"HTTP/1.1 200 OK\r\nContent-Length: 1\r\n\r\n[1,2]"], list_call,
         "HTTP 200 OK: reply overran its Content-Length: 5 body bytes received, 1 announced"),
        ([b"HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\n{}HTTP/1.1 200 OK\r\n\r\n[]"], list_call,
         "HTTP 200 OK: reply overran its Content-Length: 23 body bytes received, 2 announced"),
        ([b"HTTP/1.1 200 OK\r\nContent-Length: 2\r\nContent-Length: 3\r\n\r\n{}"], list_call,
         "HTTP 200 OK: reply has an invalid Content-Length"),
        # A 101 is a final reply, and an error like any other status outside 2xx.
        ([b"HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n\r\n"], list_call,
         "HTTP 101 Switching Protocols: EOF while parsing a value at line 1 column 0"),
        # An interim reply alone is no reply, and what follows its head is read as the next head.
        ([b"HTTP/1.1 100 Continue\r\n\r\n"], list_call, "invalid HTTP response"),
        ([raw_reply(199, {"error": "early"}, "Early")], list_call, "invalid HTTP response"),
        # A read that runs out names the time-out that ran out.
        ([OK, None], run_once_call(0.2),
         "read timed out after the poll time-out of 0.2s: Resource temporarily unavailable"),
    ],
    ids=["empty-chunked-list", "empty-chunked-status", "empty-chunked-poll", "chunked-data", "chunked-after-gzip",
         "chunked-error", "nginx-502", "nginx-504-poll", "text-404", "no-reason-502", "json-404", "poll-0",
         "poll-task-not-text", "cut-short-list", "cut-short-poll", "cut-short-404", "overran", "overran-by-a-reply",
         "lengths-disagree", "101", "interim-alone", "interim-199-with-a-body", "read-time-out"],
)
def test_replies_of_real_deployments_fail_clearly(service, replies, call, message):
    for reply in replies:
        if reply is None:
            service.push_hold()
        else:
            service.push(reply)
    with pytest.raises(RuntimeError) as err:
        call(service)
    assert type(err.value) is RuntimeError
    assert str(err.value) == message.replace("{address}", service.address)


def test_interim_replies_before_each_reply_of_a_worker_cycle_are_skipped(service):
    continue_ = b"HTTP/1.1 100 Continue\r\n\r\n"
    service.push(continue_ + OK, continue_ + raw_reply(200, "null"))
    w = vesk.Worker(service.address, TOKEN, "w1")
    assert w.run_once(timeout=5) is False
    assert [r.path for r in service.requests()] == ["/v1/workers/register", "/v1/workers/poll"]


def test_a_trickling_reply_ends_within_the_poll_time_out(service):
    # One byte every half second never lets a single read run out; the poll's time-out bounds the
    # exchange as a whole.
    service.push(OK)
    service.push_trickle(raw_reply(200, " " * 60 + "null"), 0.5)
    w = vesk.Worker(service.address, TOKEN, "w1")
    started = time.monotonic()
    with pytest.raises(RuntimeError) as err:
        w.run_once(timeout=1.5)
    assert time.monotonic() - started < 1.5 + 5
    assert str(err.value) == "read timed out after the poll time-out of 1.5s: Resource temporarily unavailable"


def test_a_reply_above_64_mib_is_refused(service):
    head = b"HTTP/1.1 200 OK\r\n\r\n"
    service.push(head + b'"' + b"x" * (64 * 1024 * 1024) + b'"')
    with pytest.raises(RuntimeError) as err:
        client(service).list()
    assert str(err.value) == f"HTTP reply from {service.address} is too large: more than 67108864 bytes"


def refused_port():
    s = socket.socket()
    s.bind(("127.0.0.1", 0))
    port = s.getsockname()[1]
    s.close()
    return port


@pytest.mark.parametrize(
    "server, message",
    [
        ("localhost", "invalid socket address"),
        ("", "invalid socket address"),
        ("http://", "invalid socket address"),
        ("localhost:http", "invalid port value"),
        ("localhost:65536", "invalid port value"),
        ("localhost:-1", "invalid port value"),
        ("127.0.0.1:8080/api", "invalid port value"),
        ("https://127.0.0.1:8080", "failed to lookup address information: "),
        ("HTTP://127.0.0.1:8080", "failed to lookup address information: "),
        ("no-such-host.invalid:80", "failed to lookup address information: "),
    ],
)
def test_server_texts_that_cannot_be_reached(server, message):
    with pytest.raises(RuntimeError) as err:
        vesk.Client(server, TOKEN).list()
    assert str(err.value).startswith(message)
    if not message.endswith(": "):
        assert str(err.value) == message


def test_connection_refused_is_a_runtime_error_without_the_token():
    with pytest.raises(RuntimeError) as err:
        vesk.Client(f"127.0.0.1:{refused_port()}", TOKEN).list()
    assert str(err.value) == "Connection refused"


def test_the_token_never_appears_in_a_message(service):
    # Even a service that echoes the credentials back does not get them into an exception.
    service.push_json(401, {"error": f"bad token {TOKEN}!"})
    service.push_json(401, {"message": f"{TOKEN}"})
    service.push(b"HTTP/1.1 OK\r\n\r\n" + TOKEN.encode())
    service.push(raw_reply(200, TOKEN))
    service.push(raw_reply(502, "<html>", f"Bad {TOKEN}"))
    service.push(raw_reply(200, "{}"), raw_reply(200, {"echo": TOKEN}))
    c = client(service)
    w = vesk.Worker(service.address, TOKEN, "w1")
    messages = []
    for call in [c.list] * 5 + [w.run_once]:
        with pytest.raises(RuntimeError) as err:
            call()
        messages.append(str(err.value))
    assert all(TOKEN not in m for m in messages), messages
    assert messages[0] == f"HTTP 401 from {service.address}: bad token [redacted]!"
    assert messages[1] == f"HTTP 401 from {service.address}: [redacted]"
    assert messages[2] == "invalid HTTP status line"
    assert messages[3] == "expected value at line 1 column 1"
    assert messages[4] == "HTTP 502 Bad [redacted]: expected value at line 1 column 1"
    assert messages[5] == 'poll reply is neither null nor an object with a string "task": {"echo":"[redacted]"}'


def test_json_loads_is_used_for_every_reply(service, monkeypatch):
    calls = []
    real = json.loads

    def spy(text, *args, **kwargs):
        calls.append(text)
        return real(text, *args, **kwargs)

    service.push(raw_reply(200, '{ "b" : [1, 2.50] , "a" : "x" }'))
    service.push(raw_reply(200, "{}"))
    monkeypatch.setattr(json, "loads", spy)
    assert client(service).list() == {"a": "x", "b": [1, 2.5]}
    assert calls == ['{"a":"x","b":[1,2.5]}']

    def boom(text, *args, **kwargs):
        raise KeyError("from loads")

    monkeypatch.setattr(json, "loads", boom)
    with pytest.raises(KeyError, match="from loads"):
        client(service).list()


# Texts that would add lines to the request head (or cut it at a NUL): a token read from a file
# with its trailing newline is the usual way one arrives.
BAD_TOKENS = [
    ("s3cr3t\n", "line break"),
    ("s3cr3t\r\n", "line break"),
    ("s3cr3t\r\nX-Admin: yes", "line break"),
    ("s3c\rr3t", "line break"),
    ("s3c\0r3t", "NUL"),
]


def bad_servers(address):
    host, port = address.rsplit(":", 1)
    return [
        (f"{host}\r\nX-Admin: yes:{port}", "line break"),
        (f"{host}\n:{port}", "line break"),
        (f"{host}\0:{port}", "NUL"),
    ]


def remote_calls(service, server, token):
    c = vesk.Client(server, token)
    w = vesk.Worker(server, token, "w1")
    return [c.list, lambda: c.status("t"), lambda: c.schedule("t", task="x", every="1s"),
            w.register, lambda: w.run_once(5)]


def test_a_token_or_server_that_would_add_header_lines_is_refused_unsent(service):
    cases = [(service.address, token, "token", why) for token, why in BAD_TOKENS]
    cases += [(server, TOKEN, "server", why) for server, why in bad_servers(service.address)]
    for server, token, field, why in cases:
        for call in remote_calls(service, server, token):
            with pytest.raises(ValueError) as err:
                call()
            message = str(err.value)
            assert message.startswith(f"{field} contains a"), (server, token, message)
            assert why in message
            assert TOKEN not in message and "s3c" not in message
    assert service.requests() == []


def test_the_refusal_of_a_token_names_the_trailing_newline_of_a_file(service):
    with pytest.raises(ValueError, match="newline") as err:
        vesk.Client(service.address, "tok\n").list()
    assert "file" in str(err.value)


def test_white_space_around_the_server_text_is_still_trimmed(service):
    # A server text read from a file keeps working: its trailing newline is trimmed, not sent.
    service.push_json(200, "[]")
    assert vesk.Client(f"{service.address}\r\n", TOKEN).list() == []
    assert ("Host", service.address) in service.requests()[0].headers
