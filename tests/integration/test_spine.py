"""The process, the HTTP front and the request log, as an operator meets them."""
import os
import pty
import re
import socket
import ssl
import time

import pytest

from harness import PORT, Service, parse_log_line, raw_exchange

TIME = r'time="\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d(?:Z|[+-]\d\d:\d\d)"'


def test_ready_answers_ok_and_logs_the_exact_plain_line(start_service):
    svc = start_service(env={"TZ": "UTC0"})
    assert re.fullmatch(TIME + r' level=info msg="Start listening on port 8080"', svc.stdout.lines[0])
    status, headers, body = svc.get("/ready", headers={"User-Agent": "curl/8.5.0"})
    assert (status, body) == (200, b"OK")
    assert headers["Content-Type"] == "text/plain; charset=utf-8"
    line = svc.stdout.wait_for("GET /ready")
    host = socket.gethostname()
    pattern = (TIME + r' level=info msg="127\.0\.0\.1 - ' + re.escape(host) +
               r' \[\d\d/[A-Z][a-z]{2}/\d{4}:\d\d:\d\d:\d\d \+0000\] \\"GET /ready\\" 200 2 \\"\\" \\"curl/8\.5\.0\\" '
               r'\((\d+)ms\)" clientIP=127\.0\.0\.1 dataLength=2 hostname=' + re.escape(host) +
               r' latency=(\d+) method=GET path=/ready referer= statusCode=200 userAgent=curl/8\.5\.0$')
    match = re.fullmatch(pattern, line)
    assert match, line
    assert match.group(1) == match.group(2) and int(match.group(1)) >= 1


def test_query_plays_no_part_in_routing_and_never_reaches_the_log(start_service):
    svc = start_service()
    assert svc.get("/ready?x=1&key=s3cret")[::2] == (200, b"OK")
    line = svc.stdout.wait_for("GET /ready")
    assert "s3cret" not in line and parse_log_line(line)["path"] == "/ready"


def test_referer_is_logged_without_its_query(start_service):
    svc = start_service()
    svc.get("/ready", headers={"Referer": "https://portal.example/vnc?password=hunter2#x"})
    fields = parse_log_line(svc.stdout.wait_for("GET /ready"))
    assert fields["referer"] == "https://portal.example/vnc"
    assert "hunter2" not in svc.stdout.text


@pytest.mark.parametrize("method,path", [("POST", "/ready"), ("HEAD", "/ready"), ("OPTIONS", "/ready"),
                                         ("GET", "/nothing"), ("GET", "/READY"), ("PUT", "/")])
def test_paths_and_methods_without_a_route_get_404(start_service, method, path):
    svc = start_service()
    status, headers, body = svc.request(method, path)
    assert status == 404
    assert headers["Content-Type"] == "text/plain"
    assert body == (b"" if method == "HEAD" else b"404 page not found")
    fields = parse_log_line(svc.stdout.wait_for(f'{method} {path}'))
    assert (fields["level"], fields["statusCode"], fields["dataLength"]) == ("warning", "404", "0")


@pytest.mark.parametrize("target,location", [
    ("/ready/", "/ready"),
    ("/ready/?a=b", "/ready?a=b"),
    ("/status/?key=x%2By", "/status?key=x%2By"),
])
def test_trailing_slash_redirects_without_a_log_line(start_service, target, location):
    svc = start_service()
    status, headers, body = svc.get(target)
    assert status == 301
    assert headers["Location"] == location
    assert headers["Content-Type"] == "text/html; charset=utf-8"
    assert body == f'<a href="{location}">Moved Permanently</a>.\n\n'.encode()
    svc.get("/ready")  # a marker: the log line of the next request comes first
    svc.stdout.wait_for("GET /ready\\\"")
    assert not [line for line in svc.stdout.lines if target.split("?")[0] + "\\\"" in line]


@pytest.mark.parametrize("prefix,location", [
    ("/api", "/api/ready"),
    ("/a b<script>//x", "/abscript/x/ready"),
    ("../..", "/ready"),
])
def test_redirect_honours_a_cleaned_forwarded_prefix(start_service, prefix, location):
    svc = start_service()
    status, headers, _ = svc.get("/ready/", headers={"X-Forwarded-Prefix": prefix})
    assert status == 301 and headers["Location"] == location


@pytest.mark.parametrize("headers,client", [
    ({}, "127.0.0.1"),
    ({"X-Forwarded-For": "203.0.113.7, 10.0.0.1"}, "203.0.113.7"),
    ({"X-Forwarded-For": "proxy, 10.0.0.1"}, "127.0.0.1"),
    ({"X-Forwarded-For": "proxy, 10.0.0.1", "X-Real-IP": "198.51.100.9"}, "198.51.100.9"),
    ({"X-Real-IP": "2001:db8::1"}, "2001:db8::1"),
])
def test_client_address_from_forwarding_headers(start_service, headers, client):
    svc = start_service()
    svc.get("/ready", headers=headers)
    fields = parse_log_line(svc.stdout.wait_for("GET /ready"))
    assert fields["clientIP"] == client
    assert fields["msg"].startswith(client + " - ")


def test_keep_alive_and_pipelining_on_one_connection(start_service):
    svc = start_service()
    request = b"GET /ready HTTP/1.1\r\nHost: x\r\n\r\n"
    answer = raw_exchange(request * 3 + b"GET /ready HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n")
    assert answer.count(b"HTTP/1.1 200 OK\r\n") == 4
    assert answer.endswith(b"\r\n\r\nOK")


@pytest.mark.parametrize("request_bytes,status", [
    (b"\x00\xff garbage\r\n\r\n", b"400 Bad Request"),
    (b"GET /re%zz HTTP/1.1\r\nHost: x\r\n\r\n", b"400 Bad Request"),
    (b"GET /ready?a=%zz HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n", b"200 OK"),
    (b"GET /ready HTTP/1.1\r\nHost: x\r\nX-Big: " + b"a" * (2 << 20) + b"\r\n\r\n", b"431 Request Header Fields"),
])
def test_malformed_requests_get_an_answer_and_the_service_goes_on(start_service, request_bytes, status):
    svc = start_service()
    answer = raw_exchange(request_bytes)
    assert answer.startswith(b"HTTP/1.1 " + status), answer[:100]
    # A client that disconnects in the middle of its request or of the answer.
    with socket.create_connection(("127.0.0.1", PORT)) as s:
        s.sendall(b"GET /ready HTTP/1.1\r\nHo")
    with socket.create_connection(("127.0.0.1", PORT)) as s:
        s.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER, b"\x01\x00\x00\x00\x00\x00\x00\x00")
        s.sendall(b"GET /ready HTTP/1.1\r\nHost: x\r\n\r\n" * 50)
    assert svc.get("/ready")[::2] == (200, b"OK")
    assert svc.alive()


def test_https_with_a_generated_certificate(start_service, server_cert):
    cert, key = server_cert
    svc = start_service(env={"TLS_CERT": str(cert), "TLS_KEY": str(key)})
    status, _, body = svc.get("/ready")
    assert (status, body) == (200, b"OK")
    ctx = ssl.create_default_context(cafile=str(cert))
    with socket.create_connection(("127.0.0.1", PORT)) as raw, ctx.wrap_socket(raw, server_hostname="localhost") as s:
        s.sendall(b"GET /ready HTTP/1.1\r\nHost: localhost\r\nConnection: close\r\n\r\n")
        assert s.recv(4096).startswith(b"HTTP/1.1 200 OK")
    # Plain HTTP on the TLS port is not served.
    assert not raw_exchange(b"GET /ready HTTP/1.1\r\nHost: x\r\n\r\n").startswith(b"HTTP/1.1 200")


def test_empty_tls_cert_means_plain_http(start_service):
    svc = start_service(env={"TLS_CERT": "", "TLS_KEY": "/nonexistent"})
    assert svc.get("/ready")[::2] == (200, b"OK")


@pytest.mark.parametrize("env", [
    {"TLS_CERT": "/nonexistent/cert.pem", "TLS_KEY": "/nonexistent/key.pem"},
    {"TLS_CERT": "CERT", "TLS_KEY": ""},
])
def test_unusable_certificate_ends_the_process_with_status_1(start_service, server_cert, env):
    env = {k: (str(server_cert[0]) if v == "CERT" else v) for k, v in env.items()}
    svc = start_service(env=env, wait=False)
    assert svc.wait() == 1
    assert "Start listening on port 8080" in svc.stdout.lines[-1]
    assert len(svc.stderr.lines) == 1 and svc.stderr.lines[0]


def test_busy_port_logs_then_one_stderr_line_and_exit_status_1(start_service):
    with socket.socket(socket.AF_INET6) as blocker:
        blocker.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
        blocker.bind(("::", PORT))
        blocker.listen()
        svc = start_service(wait=False)
        assert svc.wait() == 1
    assert re.fullmatch(TIME + r' level=info msg="Start listening on port 8080"', svc.stdout.lines[-1])
    assert len(svc.stderr.lines) == 1
    assert "address already in use" in svc.stderr.lines[0].lower()


def test_arguments_are_ignored(start_service):
    svc = start_service(args=["--port", "9090", "--help"])
    assert svc.get("/ready")[0] == 200


def test_coloured_form_under_a_terminal(tmp_path):
    leader, follower = pty.openpty()
    svc = Service(cwd=tmp_path, stdout=follower, env={"TZ": "UTC0"})
    os.close(follower)
    try:
        svc.get("/ready", headers={"User-Agent": "curl/8.5.0"})
        data = b""
        deadline = time.monotonic() + 10
        while b"GET /ready" not in data and time.monotonic() < deadline:
            data += os.read(leader, 65536)
    finally:
        svc.stop()
        os.close(leader)
    lines = data.decode().replace("\r\n", "\n").splitlines()
    first = "\x1b[36mINFO\x1b[0m["
    assert lines[0].startswith(first), lines[0]
    assert re.fullmatch(r"\x1b\[36mINFO\x1b\[0m\[\d{4}-\d\d-\d\dT\d\d:\d\d:\d\dZ\] Start listening on port 8080 {17}",
                        lines[0])
    access = [line for line in lines if "GET /ready" in line][0]
    assert access.startswith(first)
    assert " \x1b[36mclientIP\x1b[0m=127.0.0.1 \x1b[36mdataLength\x1b[0m=2 " in access
    assert '"GET /ready" 200 2 "" "curl/8.5.0"' in access  # the message itself is not quoted
