"""Console sessions through the running service against pve-sim, as a browser
and an operator meet them: answers, log lines, registry, metrics, teardown."""
from __future__ import annotations

import asyncio
import json
import re
import socket
import threading

import pytest
import websockets

from console import open_console, run
from harness import parse_log_line, raw_exchange, settled_descriptors, wait_until
from pve import start_pve_sim  # noqa: F401  (fixture)
from tokens import KEY, envelope, record, sign, token_for


@pytest.fixture
def stack(start_service, start_pve_sim):
    """pve-sim in echo mode accepting any VNC ticket, and the service trusting its certificate."""
    class Stack:
        def __init__(self):
            self.node = start_pve_sim("--echo", "--accept-any-vncticket")
            self.env = {"JWT_SIGN_KEY": KEY.decode(), "SSL_CERT_FILE": str(self.node.cert),
                        "PROMETHEUS_METRICS": "true"}
            self.service = start_service(env=self.env)

        def status(self):
            return json.loads(self.service.get("/status?key=" + KEY.decode())[2])["activeSockets"]

        def metrics(self) -> dict[str, float]:
            body = self.service.get("/metrics")[2].decode()
            return {m.group(1): float(m.group(2))
                    for m in re.finditer(r"^(vnc_proxy_\S+) (\S+)$", body, re.M)}

        def log_fields(self, needle):
            return parse_log_line(self.service.stdout.wait_for(needle))

    return Stack()



# --- a whole session -----------------------------------------------------------------------------

def test_session_relays_counts_lists_and_tears_down(stack):
    token = token_for(record(stack.node))

    async def session():
        ws = await open_console(token)
        await ws.send(b"\x00binary\xff")
        assert await ws.recv() == b"\x00binary\xff"
        await ws.send("text message")
        assert await ws.recv() == "text message"
        big = bytes(range(256)) * 400  # 102400 bytes
        await ws.send(big)
        assert await ws.recv() == big
        await ws.send(b"")
        assert await ws.recv() == b""
        # While it is open: registry, metrics.
        wait_until(lambda: stack.status() == {"pve1": ["100"]})
        m = stack.metrics()
        assert m["vnc_proxy_total_processed"] == 1 and m["vnc_proxy_current_sessions"] == 1
        assert m['vnc_proxy_sessions{node="pve1",vmid="100"}'] == 1
        await ws.close()
        assert ws.close_code == 1000  # the service answered the close frame with the same code

    run(session())
    out = stack.service.stdout
    start = out.wait_for('msg="Bridge from Client to PVE closed for 100"')
    lines = out.lines
    i = lines.index(start)
    assert parse_log_line(lines[i - 1])["msg"] == "Error reading from WebSocket"
    # Relay A fails on its closed connection afterwards (possibly after the request's line).
    assert out.wait_for('msg="Error reading from WebSocket"', start=i + 1)
    access = stack.log_fields('\\"GET /\\" 200 0 ')
    assert (access["level"], access["statusCode"], access["dataLength"]) == ("info", "200", "0")
    assert parse_log_line(lines[0])  # plain form throughout
    assert [parse_log_line(line)["msg"] for line in lines if "Starting VNC Proxy" in line] == \
        ["Starting VNC Proxy for 100 on pve1"]
    # Afterwards: node listed with an empty list, counts undone, the series stays at 0.
    wait_until(lambda: stack.status() == {"pve1": []})
    m = stack.metrics()
    assert m["vnc_proxy_total_processed"] == 1 and m["vnc_proxy_current_sessions"] == 0
    assert m['vnc_proxy_sessions{node="pve1",vmid="100"}'] == 0
    # The node saw its console connection closed without a close frame of ours.
    assert ("GET", "/api2/json/nodes/pve1/qemu/100/vncwebsocket", 101) in stack.node.requests()


def test_session_latency_is_the_whole_session(stack):
    token = token_for(record(stack.node))

    async def session():
        ws = await open_console(token)
        await asyncio.sleep(1.2)
        await ws.close()

    run(session())
    fields = stack.log_fields('\\"GET /\\" 200 0 ')
    assert int(fields["latency"]) >= 1200


# --- refusals before the node is contacted ------------------------------------------------------

@pytest.mark.parametrize("query", ["", "?payload=", "?other=1", "?payload=&payload=x"])
def test_missing_payload(stack, query):
    status, headers, body = stack.service.get("/" + query)
    assert (status, body) == (400, b"Missing payload parameter")
    assert headers["Content-Type"] == "text/plain; charset=utf-8"
    fields = stack.log_fields("Received Request with missing Payload parameter")
    assert fields["level"] == "info"
    assert stack.log_fields('\\"GET /\\" 400')["level"] == "warning"
    assert stack.node.requests() == []


@pytest.mark.parametrize("make_token,printed", [
    (lambda n: token_for(record(n), key=b"another-key-0123456789abcdef0123"),
     "token signature is invalid: signature is invalid"),
    (lambda n: token_for(record(n), ttl=-10), "token has invalid claims: token is expired"),
    (lambda n: "not.a.token.at.all", "token is malformed: token contains an invalid number of segments"),
    (lambda n: sign({"encryptedPayload": "x"}, alg="HS384")[:-2] + "AA",
     "token signature is invalid: signature is invalid"),
])
def test_refused_token_answers_400_and_prints_the_reason(stack, make_token, printed):
    status, _, body = stack.service.get("/?payload=" + make_token(stack.node))
    assert (status, body) == (400, b"Invalid Payload provided")
    out = stack.service.stdout
    line = out.wait_for("Received Request with invalid Payload parameter")
    bare = out.wait_for(lambda l: l == printed)
    assert out.lines.index(bare) > out.lines.index(line)
    assert stack.node.requests() == []


def test_first_payload_parameter_counts(stack):
    good = token_for(record(stack.node))
    assert stack.service.get(f"/?payload=garbage&payload={good}")[0] == 400
    stack.service.stdout.wait_for(lambda l: l.startswith("token is malformed"))

    async def session():
        ws = await open_console(f"{good}&payload=garbage")
        await ws.send(b"x")
        assert await ws.recv() == b"x"
        await ws.close()

    run(session())


@pytest.mark.parametrize("plaintext", [b"", b"[]", b"not json", b'{"vncProxyPort": 5900}', b"\x01\x02\x03"])
def test_undecodable_record_answers_400(stack, plaintext):
    status, _, body = stack.service.get("/?payload=" + sign({"encryptedPayload": envelope(plaintext)}))
    assert (status, body) == (400, b"Failed decoding VNC config")
    fields = stack.log_fields('msg="Failed decoding VNC config')
    assert fields["level"] == "error" and len(fields["msg"]) > len("Failed decoding VNC config")
    assert stack.node.requests() == []


def test_envelope_that_is_not_whole_blocks_answers_500(stack):
    iv = "00" * 16
    status, _, body = stack.service.get("/?payload=" + sign({"encryptedPayload": f"{iv}:{'ab' * 15}"}))
    assert (status, body) == (500, b"")
    report = stack.service.stderr.wait_for("panic recovered:")
    assert "[Recovery] " in report
    assert stack.log_fields('\\"GET /\\" 500')["level"] == "error"
    assert stack.service.get("/ready")[0] == 200


# --- failures at the node ------------------------------------------------------------------------

def test_record_without_vm_id_ends_at_the_dial(stack):
    rec = record(stack.node)
    del rec["vmId"]
    status, _, body = stack.service.get("/?payload=" + token_for(rec),
                                        headers={"Connection": "Upgrade", "Upgrade": "websocket",
                                                 "Sec-WebSocket-Version": "13",
                                                 "Sec-WebSocket-Key": "dGhlIHNhbXBsZSBub25jZQ=="})
    assert (status, body) == (502, b"")
    assert stack.log_fields("Starting VNC Proxy for ")["msg"] == "Starting VNC Proxy for <nil> on pve1"
    fields = stack.log_fields("Error connecting to PVE WebSocket:")
    assert fields["level"] == "error"
    assert fields["msg"].startswith("Error connecting to PVE WebSocket:websocket: bad handshake Status Message: ")
    assert "vncticket" not in fields["msg"]
    assert stack.log_fields('\\"GET /\\" 502')["level"] == "error"
    assert stack.status() == {}
    assert stack.metrics()["vnc_proxy_total_processed"] == 0


def test_wrong_proxmox_password_shows_as_refused_dial(stack):
    status, _, _ = stack.service.get("/?payload=" + token_for(record(stack.node, password="wrong")))
    assert status == 502
    fields = stack.log_fields("Error connecting to PVE WebSocket:")
    assert re.fullmatch(r"Error connecting to PVE WebSocket:websocket: bad handshake Status Message: 401 .*",
                        fields["msg"])
    assert not [line for line in stack.service.stdout.lines if "Failed authenticating" in line]
    assert ("POST", "/api2/json/access/ticket", 401) in stack.node.requests()


def test_plain_request_logs_in_dials_then_fails_the_upgrade(stack):
    answer = raw_exchange(f"GET /?payload={token_for(record(stack.node))} HTTP/1.1\r\nHost: x\r\n"
                          "Connection: close\r\n\r\n".encode())
    head, _, body = answer.partition(b"\r\n\r\n")
    assert head.startswith(b"HTTP/1.1 400 Bad Request")
    assert b"Sec-Websocket-Version: 13" in head and b"X-Content-Type-Options: nosniff" in head
    assert body == b"Bad Request\n"
    fields = stack.log_fields("Failed upgrading WebSocket:")
    assert fields["level"] == "info"
    assert fields["msg"] == ("Failed upgrading WebSocket:websocket: the client is not using the websocket protocol: "
                             "'upgrade' token not found in 'Connection' header")
    # pve-sim notes the console after its side of the upgrade, which may come a moment later.
    wait_until(lambda: ("GET", "/api2/json/nodes/pve1/qemu/100/vncwebsocket", 101) in stack.node.requests())
    assert stack.log_fields('\\"GET /\\" 400')["dataLength"] == "12"
    assert stack.status() == {}
    assert stack.metrics()["vnc_proxy_total_processed"] == 0


@pytest.mark.parametrize("ignore_ssl,works", [("true", True), ("TRUE", False), ("1", False), (None, False)])
def test_certificate_verification_toward_the_node(start_service, start_pve_sim, ignore_ssl, works):
    node = start_pve_sim("--echo", "--accept-any-vncticket")
    env = {"JWT_SIGN_KEY": KEY.decode()}  # the node's self-signed certificate is not trusted
    if ignore_ssl is not None:
        env["PVE_IGNORE_SSL"] = ignore_ssl
    svc = start_service(env=env)
    status, _, _ = svc.get("/?payload=" + token_for(record(node)),
                           headers={"Connection": "Upgrade", "Upgrade": "websocket", "Sec-WebSocket-Version": "13",
                                    "Sec-WebSocket-Key": "dGhlIHNhbXBsZSBub25jZQ=="})
    if works:
        assert status == 101
    else:
        assert status == 502
        assert "Failed authenticating to PVE: " in svc.stdout.wait_for("Failed authenticating to PVE: ")
        msg = parse_log_line(svc.stdout.wait_for("Error connecting to PVE WebSocket:"))["msg"]
        assert "Status Message" not in msg


# --- how sessions end ----------------------------------------------------------------------------

def test_node_ending_the_console_drops_the_browser_without_close_frame(start_service, start_pve_sim):
    # A VNC server stand-in that the test can make go away.
    server = socket.create_server(("127.0.0.1", 0))
    vnc_port = server.getsockname()[1]
    accepted = []
    threading.Thread(target=lambda: accepted.append(server.accept()[0]), daemon=True).start()
    node = start_pve_sim("--vnc", f"127.0.0.1:{vnc_port}", "--accept-any-vncticket")
    svc = start_service(env={"JWT_SIGN_KEY": KEY.decode(), "SSL_CERT_FILE": str(node.cert)})

    async def session():
        ws = await open_console(token_for(record(node)))
        conn = wait_until(lambda: accepted and accepted[0])
        conn.sendall(b"RFB 003.008\n")
        assert await ws.recv() == b"RFB 003.008\n"
        conn.close()  # the guest's VNC server goes away
        with pytest.raises(websockets.ConnectionClosed) as closed:
            await asyncio.wait_for(ws.recv(), 10)
        return closed.value

    closed = run(session())
    assert closed.rcvd is None  # no close frame from the service
    assert svc.stdout.wait_for("Bridge from PVE to Client closed for 100")
    server.close()


def test_browser_that_vanishes_ends_the_session(stack):
    token = token_for(record(stack.node))
    host_port = ("127.0.0.1", 8080)
    sock = socket.create_connection(host_port, timeout=10)
    sock.sendall(f"GET /?payload={token} HTTP/1.1\r\nHost: x\r\nConnection: Upgrade\r\nUpgrade: websocket\r\n"
                 "Sec-WebSocket-Version: 13\r\nSec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\n\r\n".encode())
    assert sock.recv(4096).startswith(b"HTTP/1.1 101 Switching Protocols\r\n")
    wait_until(lambda: stack.status() == {"pve1": ["100"]})
    sock.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER, b"\x01\x00\x00\x00\x00\x00\x00\x00")
    sock.close()  # reset, no close frame
    stack.service.stdout.wait_for("Bridge from Client to PVE closed for 100")
    wait_until(lambda: stack.status() == {"pve1": []})


# --- several consoles ----------------------------------------------------------------------------

def test_two_consoles_of_one_guest(stack):
    token = token_for(record(stack.node))
    series = 'vnc_proxy_sessions{node="pve1",vmid="100"}'

    async def sessions():
        first = await open_console(token)
        second = await open_console(token)
        # The registry entry follows the 101 answer by a moment.
        wait_until(lambda: stack.status() == {"pve1": ["100", "100"]})
        assert stack.metrics()["vnc_proxy_current_sessions"] == 2
        await first.close()
        wait_until(lambda: stack.status() == {"pve1": ["100"]})
        m = stack.metrics()
        assert m["vnc_proxy_current_sessions"] == 1
        assert m[series] == 1  # a console of the guest is still open
        await second.send(b"still relaying")
        assert await second.recv() == b"still relaying"
        await second.close()
        wait_until(lambda: stack.status() == {"pve1": []})
        assert stack.metrics()[series] == 0

    run(sessions())


def test_large_numeric_vm_id_prints_short_and_registers_long(stack):
    token = token_for(record(stack.node, vmid=1000000))

    async def session():
        ws = await open_console(token)
        wait_until(lambda: stack.status() == {"pve1": ["1000000"]})
        assert stack.metrics()['vnc_proxy_sessions{node="pve1",vmid="1000000"}'] == 1
        await ws.close()

    run(session())
    assert stack.log_fields("Starting VNC Proxy")["msg"] == "Starting VNC Proxy for 1e+06 on pve1"
    assert stack.log_fields("closed for")["msg"] == "Bridge from Client to PVE closed for 1e+06"


def test_vm_id_given_as_text_is_printed_unchanged(stack):
    token = token_for(record(stack.node, vmid="1000000"))
    run(_open_and_close(token))
    assert stack.log_fields("Starting VNC Proxy")["msg"] == "Starting VNC Proxy for 1000000 on pve1"


async def _open_and_close(token):
    ws = await open_console(token)
    await ws.close()


def test_sessions_leave_nothing_behind(stack):
    """Every way a session can end, many times over: no descriptor, registry entry or count remains."""
    token = token_for(record(stack.node))
    bad_node = token_for(record(stack.node, password="wrong"))
    svc = stack.service
    run(_open_and_close(token))  # warm up lazily created state (TLS contexts, pools)
    wait_until(lambda: stack.status() == {"pve1": []})
    fds_before = settled_descriptors(svc)

    async def rounds():
        for _ in range(15):
            await _open_and_close(token)
            ws = await open_console(token)
            ws.transport.abort()  # browser vanishes
            with pytest.raises(websockets.InvalidStatusCode):
                await open_console(bad_node)  # dial fails
            svc.get("/?payload=" + token)  # upgrade fails

    run(rounds())
    wait_until(lambda: stack.status() == {"pve1": []} and stack.metrics()["vnc_proxy_current_sessions"] == 0)
    wait_until(lambda: svc.open_fds() <= fds_before, timeout=15)
    assert stack.metrics()["vnc_proxy_total_processed"] == 1 + 30


# --- bounds on what a peer may make a console hold -------------------------------------------------

@pytest.fixture
def limited_stack(start_service, start_pve_sim):
    """The stack of `stack` with a small message limit."""
    node = start_pve_sim("--echo", "--accept-any-vncticket")
    env = {"JWT_SIGN_KEY": KEY.decode(), "SSL_CERT_FILE": str(node.cert), "PROMETHEUS_METRICS": "true",
           "WS_MAX_MESSAGE_BYTES": "65536"}
    svc = start_service(env=env)

    class Stack:
        pass

    s = Stack()
    s.node, s.service = node, svc
    s.status = lambda: json.loads(svc.get("/status?key=" + KEY.decode())[2])["activeSockets"]
    return s


def _upgrade_request(token: str) -> bytes:
    return (f"GET /?payload={token} HTTP/1.1\r\nHost: x\r\nConnection: Upgrade\r\nUpgrade: websocket\r\n"
            "Sec-WebSocket-Version: 13\r\nSec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\n\r\n").encode()


def _read_frame(sock: socket.socket) -> tuple[int, bytes]:
    """One unmasked frame from the service: (opcode, payload)."""
    def exactly(n):
        data = b""
        while len(data) < n:
            chunk = sock.recv(n - len(data))
            if not chunk:
                raise ConnectionError("closed")
            data += chunk
        return data
    first, second = exactly(2)
    length = second & 0x7F
    if length == 126:
        length = int.from_bytes(exactly(2), "big")
    elif length == 127:
        length = int.from_bytes(exactly(8), "big")
    return first & 0x0F, exactly(length)


@pytest.mark.parametrize("name,frames,code", [
    # One frame announcing far more than the limit, with a trickle of its bytes behind it.
    ("announced", [b"\x82\xff" + (1 << 32).to_bytes(8, "big") + b"\x00\x00\x00\x00" + b"x" * 100], 1009),
    # Gathered from continuations, each frame small.
    ("gathered", [b"\x02\xfe" + (40000).to_bytes(2, "big") + b"\x00\x00\x00\x00" + b"y" * 40000,
                  b"\x00\xfe" + (40000).to_bytes(2, "big") + b"\x00\x00\x00\x00" + b"y" * 40000], 1009),
    # A 64-bit length with its top bit set is a protocol error, not a large message.
    ("top bit", [b"\x82\xff" + (1 << 63 | 5).to_bytes(8, "big") + b"\x00\x00\x00\x00"], 1002),
    # A close body must start with a two-byte code: one byte is a protocol error.
    ("one-byte close", [b"\x88\x81\x00\x00\x00\x00x"], 1002),
])
def test_a_message_past_the_limit_ends_the_console(limited_stack, name, frames, code):
    stack = limited_stack
    sock = socket.create_connection(("127.0.0.1", 8080), timeout=10)
    sock.sendall(_upgrade_request(token_for(record(stack.node))))
    head = b""
    while b"\r\n\r\n" not in head:
        head += sock.recv(1)
    assert head.startswith(b"HTTP/1.1 101 ")
    wait_until(lambda: stack.status() == {"pve1": ["100"]})
    # A message right at the limit still goes through and back.
    at_limit = b"z" * 65536
    sock.sendall(b"\x82\xff" + len(at_limit).to_bytes(8, "big") + b"\x00\x00\x00\x00" + at_limit)
    assert _read_frame(sock) == (2, at_limit)
    for frame in frames:
        try:
            sock.sendall(frame)
        except OSError:
            break
    opcode, payload = _read_frame(sock)
    assert opcode == 8 and int.from_bytes(payload[:2], "big") == code, payload
    sock.close()
    out = stack.service.stdout
    line = out.wait_for("Bridge from Client to PVE closed for 100")
    assert parse_log_line(out.lines[out.lines.index(line) - 1])["msg"] == "Error reading from WebSocket"
    wait_until(lambda: stack.status() == {"pve1": []})
    metrics = stack.service.get("/metrics")[2].decode()
    assert "\nvnc_proxy_current_sessions 0\n" in metrics


def test_a_console_request_with_an_odd_connection_header_fails_the_upgrade(stack):
    token = token_for(record(stack.node))
    answer = raw_exchange(f"GET /?payload={token} HTTP/1.1\r\nHost: x\r\nConnection: keep-alive upgrade\r\n"
                          "Upgrade: websocket\r\nSec-WebSocket-Version: 13\r\n"
                          "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\n\r\n".encode(), read_until_close=False)
    head, _, body = answer.partition(b"\r\n\r\n")
    assert head.startswith(b"HTTP/1.1 400 Bad Request") and body == b"Bad Request\n"
    assert stack.log_fields("Failed upgrading WebSocket:")["msg"].endswith(
        "'upgrade' token not found in 'Connection' header")
    assert stack.log_fields('\\"GET /\\" 400')["statusCode"] == "400"
