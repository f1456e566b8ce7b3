"""Consoles when things break around them: the node process dies, a browser
resets in the middle of a message, a node stops answering halfway through
its opening. Every console must end as any console ends, nothing may stay
behind, and new consoles must work afterwards."""
from __future__ import annotations

import asyncio
import json
import re
import select
import signal
import socket
import threading
import time

import pytest
import websockets

from console import open_console, run
from harness import make_certificate, parse_log_line, settled_descriptors, wait_until
from pve import node_env, start_pve_sim  # noqa: F401  (fixture)
from tokens import KEY, record, token_for



class Console:
    """What the tests read off the service."""

    def __init__(self, service):
        self.service = service

    def registry(self):
        return json.loads(self.service.get("/status?key=" + KEY.decode())[2])["activeSockets"]

    def current_sessions(self) -> float:
        body = self.service.get("/metrics")[2].decode()
        return float(re.search(r"^vnc_proxy_current_sessions (\S+)$", body, re.M).group(1))


def service_env(node, **extra):
    return node_env(node, **{"PROMETHEUS_METRICS": "true", **extra})


def test_node_killed_with_100_consoles_open(start_service, start_pve_sim, tmp_path):
    # One certificate for the node before and after its restart, as a real node keeps its own.
    cert = make_certificate(tmp_path / "node")
    node = start_pve_sim("--echo", "--accept-any-vncticket", "--threads", "2", cert=cert)
    svc = start_service(env=service_env(node))
    console = Console(svc)
    token = token_for(record(node))

    async def open_many():
        sockets = await asyncio.gather(*(open_console(token) for _ in range(100)))
        for ws in sockets[::10]:
            await ws.send(b"alive")
            assert await ws.recv() == b"alive"
        return sockets

    async def all_end(sockets):
        async def ended(ws):
            with pytest.raises(websockets.ConnectionClosed):
                await asyncio.wait_for(ws.recv(), 20)
        await asyncio.gather(*(ended(ws) for ws in sockets))

    loop = asyncio.new_event_loop()
    try:
        sockets = loop.run_until_complete(asyncio.wait_for(open_many(), 120))
        wait_until(lambda: len(console.registry().get("pve1", [])) == 100)
        node.proc.send_signal(signal.SIGKILL)
        node.wait(10)
        loop.run_until_complete(asyncio.wait_for(all_end(sockets), 60))
    finally:
        loop.close()
    wait_until(lambda: console.registry() == {"pve1": []} and console.current_sessions() == 0)
    # Each console ended once, as consoles end: one bridge line each.
    wait_until(lambda: sum("closed for 100" in line for line in svc.stdout.lines) >= 100)
    time.sleep(0.2)
    assert sum("Bridge from PVE to Client closed for 100" in line for line in svc.stdout.lines) + \
        sum("Bridge from Client to PVE closed for 100" in line for line in svc.stdout.lines) == 100

    # A node that comes back serves new consoles.
    again = start_pve_sim("--echo", "--accept-any-vncticket", cert=cert)

    async def one():
        ws = await open_console(token_for(record(again)))
        await ws.send("back")
        assert await ws.recv() == "back"
        await ws.close()

    run(one())


def test_browser_reset_in_the_middle_of_a_message(start_service, start_pve_sim):
    node = start_pve_sim("--echo", "--accept-any-vncticket")
    svc = start_service(env=service_env(node))
    console = Console(svc)
    run(_open_and_close(token_for(record(node))))  # warm up lazily created state
    wait_until(lambda: console.registry() == {"pve1": []})
    fds = settled_descriptors(svc)
    for _ in range(5):
        sock = socket.create_connection(("127.0.0.1", 8080), timeout=10)
        sock.sendall(_upgrade_request(token_for(record(node))))
        head = b""
        while b"\r\n\r\n" not in head:
            head += sock.recv(1)
        assert head.startswith(b"HTTP/1.1 101 ")
        wait_until(lambda: console.registry() == {"pve1": ["100"]})
        # Half of a 1 MB message, then a reset.
        sock.sendall(b"\x82\xff" + (1 << 20).to_bytes(8, "big") + b"\x00\x00\x00\x00" + b"h" * (1 << 19))
        sock.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER, b"\x01\x00\x00\x00\x00\x00\x00\x00")
        sock.close()
        wait_until(lambda: console.registry() == {"pve1": []})
    wait_until(lambda: console.current_sessions() == 0)
    assert sum("Bridge from Client to PVE closed for 100" in line for line in svc.stdout.lines) == 6
    wait_until(lambda: svc.open_fds() <= fds)
    run(_open_and_close(token_for(record(node))))


class StallingFront:
    """Stands in front of a node: passes the first connection through (the login), then accepts
    every later one (the console dial) and never says a word on it."""

    def __init__(self, target_port: int):
        self.target_port = target_port
        self.listener = socket.create_server(("127.0.0.1", 0))
        self.port = self.listener.getsockname()[1]
        self.held: list[socket.socket] = []
        self.accepted = 0
        self._stop = threading.Event()
        self._thread = threading.Thread(target=self._serve, daemon=True)
        self._thread.start()

    def _serve(self):
        self.listener.settimeout(0.2)
        while not self._stop.is_set():
            try:
                conn, _ = self.listener.accept()
            except socket.timeout:
                continue
            self.accepted += 1
            if self.accepted == 1:
                threading.Thread(target=self._pipe, args=(conn,), daemon=True).start()
            else:
                self.held.append(conn)

    def _pipe(self, client: socket.socket):
        upstream = socket.create_connection(("127.0.0.1", self.target_port), timeout=10)
        deadline = time.monotonic() + 30
        try:
            while time.monotonic() < deadline and not self._stop.is_set():
                readable, _, _ = select.select([client, upstream], [], [], 0.2)
                for r in readable:
                    data = r.recv(65536)
                    if not data:
                        return
                    (upstream if r is client else client).sendall(data)
        except OSError:
            pass
        finally:
            client.close()
            upstream.close()

    def close(self):
        self._stop.set()
        self._thread.join(5)
        self.listener.close()
        for s in self.held:
            s.close()


def test_node_that_stalls_its_tls_handshake_is_given_up_on(start_service, start_pve_sim):
    node = start_pve_sim("--echo", "--accept-any-vncticket")
    front = StallingFront(node.port)
    try:
        svc = start_service(env=service_env(node, HANDSHAKE_TIMEOUT_SECONDS="2"))
        stalled_record = record(node)
        stalled_record["NodePort"] = front.port
        result = {}

        def stalled_console():
            result["answer"] = svc.get("/?payload=" + token_for(stalled_record),
                                       headers={"Connection": "Upgrade", "Upgrade": "websocket",
                                                "Sec-WebSocket-Version": "13",
                                                "Sec-WebSocket-Key": "dGhlIHNhbXBsZSBub25jZQ=="})

        waiting = threading.Thread(target=stalled_console)
        waiting.start()
        wait_until(lambda: front.accepted >= 2)  # the login went through; the dial is held
        # Meanwhile other consoles are unaffected.
        run(_open_and_close(token_for(record(node))))
        waiting.join(30)
        assert not waiting.is_alive()
        assert result["answer"][0] == 502
        msg = parse_log_line(svc.stdout.wait_for("Error connecting to PVE WebSocket:"))["msg"]
        assert msg == "Error connecting to PVE WebSocket:tls: handshake timed out after 2s"
        assert Console(svc).registry() == {"pve1": []}
    finally:
        front.close()


def _upgrade_request(token: str) -> bytes:
    return (f"GET /?payload={token} HTTP/1.1\r\nHost: x\r\nConnection: Upgrade\r\nUpgrade: websocket\r\n"
            "Sec-WebSocket-Version: 13\r\nSec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\n\r\n").encode()


async def _open_and_close(token):
    ws = await open_console(token)
    await ws.send(b"ping")
    assert await ws.recv() == b"ping"
    await ws.close()
