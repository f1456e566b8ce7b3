"""How the log reaches its reader: JSON lines for a collector (LOG_FORMAT=json), and the
coloured form on a real terminal, which must show what a client sent without letting it
drive the terminal."""
from __future__ import annotations

import json
import os
import pty
import re
import select
import socket
import time

import pytest

from harness import PORT, Service, raw_exchange
from tokens import KEY, envelope, sign

TIME = r"\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d(Z|[+-]\d\d:\d\d)"


def json_lines(lines: list[str]) -> list[dict]:
    """Every line as one JSON object (a line that is not one fails the test)."""
    objects = [json.loads(line) for line in lines]
    assert all(isinstance(o, dict) and re.fullmatch(TIME, o["time"]) for o in objects), lines
    return objects


def test_json_lines_carry_the_same_events_and_fields(start_service):
    svc = start_service(env={"LOG_FORMAT": "json", "JWT_SIGN_KEY": KEY.decode()})
    # A request's line is written once it is answered: wait for each before the next, so
    # the lines of one request cannot fall between those of the next.
    svc.get("/ready", headers={"User-Agent": "curl/8.5.0", "Referer": 'https://x/"q"'})
    svc.stdout.wait_for('"path":"/ready"')
    svc.get("/?payload=not-a-token")  # a refused token: its text is printed too
    svc.stdout.wait_for('"statusCode":400')
    svc.get("/?payload=" + sign({"encryptedPayload": "00" * 16 + ":" + "ab" * 15}))  # raised: a recovery report
    report = svc.stderr.wait_for("panic recovered:")
    svc.stdout.wait_for('"statusCode":500')
    events = json_lines(svc.stdout.lines)

    assert [list(e)[:3] for e in events] == [["time", "level", "msg"]] * len(events)  # in this order, msg always
    assert {k: events[0][k] for k in ("level", "msg")} == {"level": "info", "msg": "Start listening on port 8080"}
    ready = next(e for e in events if e.get("path") == "/ready")
    assert {k: v for k, v in ready.items() if k not in ("time", "msg", "latency", "hostname", "clientIP")} == {
        "level": "info", "statusCode": 200, "method": "GET", "path": "/ready", "referer": 'https://x/"q"',
        "dataLength": 2, "userAgent": "curl/8.5.0"}
    assert isinstance(ready["latency"], int) and ready["clientIP"] == "127.0.0.1"
    assert ready["msg"].endswith('"GET /ready" 200 2 "https://x/"q"" "curl/8.5.0" (%dms)' % ready["latency"])
    # The refused token: its log line, the failure's text as an event of its own, the request's line.
    i = next(i for i, e in enumerate(events) if e["msg"] == "Received Request with invalid Payload parameter")
    assert events[i + 1]["level"] == "info" and events[i + 1]["msg"] and "path" not in events[i + 1]
    assert events[i + 2]["statusCode"] == 400 and events[i + 2]["level"] == "warning"
    # The recovery report: one JSON object on standard error, not a coloured block of lines.
    (only,) = json_lines(svc.stderr.lines)
    assert only["level"] == "error" and only["msg"].startswith("[Recovery] ")
    assert "panic recovered:\n" in only["msg"] and report == svc.stderr.lines[0]


def test_text_is_the_default_and_other_values_stop_the_start(start_service):
    plain = start_service(env={"LOG_FORMAT": "text"})
    assert re.fullmatch(r'time="' + TIME + '" level=info msg="Start listening on port 8080"', plain.stdout.lines[0])
    plain.stop()
    for value in ("JSON", "xml", "json "):
        svc = start_service(env={"LOG_FORMAT": value}, wait=False)
        assert svc.wait() == 1
        assert svc.stderr.lines == [f'LOG_FORMAT must be text or json, not "{value}"'] and svc.stdout.lines == []


def test_a_failed_start_writes_the_same_fixed_line_in_json_mode(start_service, tmp_path):
    missing = {"TLS_CERT": str(tmp_path / "missing.pem"), "TLS_KEY": str(tmp_path / "missing.key")}
    lines = {}
    for fmt in ("text", "json"):
        svc = start_service(env={**missing, "LOG_FORMAT": fmt}, wait=False)
        assert svc.wait() == 1
        lines[fmt] = svc.stderr.lines
    assert lines["json"] == lines["text"] and len(lines["json"]) == 1 and "missing.pem" in lines["json"][0]


# --- a real terminal -----------------------------------------------------------------------------

def read_until(fd: int, needle: bytes, seconds: float = 10.0) -> bytes:
    """What the terminal shows until `needle` appears or `seconds` pass (each read bounded)."""
    data = b""
    deadline = time.monotonic() + seconds
    while needle not in data and time.monotonic() < deadline:
        ready, _, _ = select.select([fd], [], [], max(0.0, deadline - time.monotonic()))
        if not ready:
            break
        try:
            chunk = os.read(fd, 65536)
        except OSError:  # the other side has gone
            break
        if not chunk:
            break
        data += chunk
    return data


@pytest.mark.parametrize("target,user_agent,shown", [
    # A line feed in the path would start a forged line of its own.
    ("/a%0aFORGED%20level=info", "curl/8.5.0", [rb"GET /a\nFORGED level=info"]),
    # OSC 0 retitles the terminal; CSI colours or clears it.
    ("/%1b]0;owned%07", "curl/8.5.0", [rb"GET /\x1b]0;owned\a"]),
    ("/%1b%5b2J%1b%5b31m", "curl/8.5.0", [rb"GET /\x1b[2J\x1b[31m"]),
    # U+009B is CSI on its own; DEL is a control too.
    ("/ua%7f", "ua\u009b31m", [rb"GET /ua\x7f", rb'"ua\u009b31m"']),
])
def test_terminal_shows_what_clients_sent_escaped(tmp_path, target, user_agent, shown):
    leader, follower = pty.openpty()
    svc = Service(cwd=tmp_path, stdout=follower, env={"TZ": "UTC0"})
    os.close(follower)
    try:
        read_until(leader, b"Start listening on port 8080")
        request = f"GET {target} HTTP/1.1\r\nHost: x\r\nUser-Agent: {user_agent}\r\nConnection: close\r\n\r\n"
        answer = raw_exchange(request.encode())
        assert answer.startswith(b"HTTP/1.1 404 ")
        data = read_until(leader, b"\x1b[33muserAgent\x1b[0m=")
        data += read_until(leader, b"\n", 2)
    finally:
        svc.stop()
        os.close(leader)
    lines = data.replace(b"\r\n", b"\n").split(b"\n")
    access = [line for line in lines if b"404 0" in line]
    assert len(access) == 1, lines
    line = access[0]
    message = line.split(b" \x1b[33mclientIP\x1b[0m=")[0]  # the fields are quoted anyway
    assert line.startswith(b"\x1b[33mWARN\x1b[0m[") and all(s in message for s in shown), line
    # The only escape characters left are the form's own colour codes.
    assert re.sub(rb"\x1b\[(0|33)m", b"", line).count(b"\x1b") == 0, line
    assert b"\x07" not in line and b"\xc2\x9b" not in line and b"\x7f" not in line
    assert not any(other.startswith(b"FORGED") for other in lines)
