"""The calls to the Proxmox API under a node's misbehaviour, against the real binary:
hundreds of slow logins on a handful of threads, a node that never answers, a browser that
leaves while its login is under way, a login redirected towards plain HTTP, and a drain while
consoles are still logging in."""
from __future__ import annotations

import asyncio
import os
import re
import signal
import socket
import statistics
import threading
import time

import pytest
import websockets

from console import url
from harness import PORT, parse_log_line, settled_descriptors, wait_until
from pve import node_env, start_pve_sim  # noqa: F401  (fixture)
from tokens import KEY, PASSWORD, record, token_for

LOGIN_FAILED = "Failed authenticating to PVE: "


def threads_of(pid: int) -> int:
    with open(f"/proc/{pid}/status") as status:
        for line in status:
            if line.startswith("Threads:"):
                return int(line.split()[1])
    raise AssertionError("no Threads line")


class Watch(threading.Thread):
    """Samples the service's threads, and how long /ready and /status take, until stopped."""

    def __init__(self, svc):
        super().__init__(daemon=True)
        self.svc = svc
        self.threads: list[int] = []
        self.answers: list[float] = []
        self.failures: list[str] = []
        self._halt = threading.Event()

    def run(self):
        paths = ["/ready", "/status?key=" + KEY.decode()]
        while not self._halt.is_set():
            self.threads.append(threads_of(self.svc.pid))
            path = paths[len(self.answers) % 2]
            started = time.monotonic()
            try:
                status, _, _ = self.svc.get(path)
                if status != 200:
                    self.failures.append(f"{path}: {status}")
            except OSError as e:
                self.failures.append(f"{path}: {e}")
            self.answers.append(time.monotonic() - started)
            self._halt.wait(0.05)

    def stop(self):
        self._halt.set()
        self.join(10)


async def connect(token: str, timeout: float):
    return await websockets.connect(url(token), max_size=None, compression=None, open_timeout=timeout,
                                    ping_interval=None)


async def attempt(token: str, timeout: float = 60) -> tuple[str, float]:
    """Opens a console that is expected to fail: (how it ended, seconds it took)."""
    started = time.monotonic()
    try:
        ws = await connect(token, timeout)
    except websockets.InvalidStatusCode as e:
        return f"status {e.status_code}", time.monotonic() - started
    except (websockets.InvalidHandshake, OSError) as e:
        return type(e).__name__, time.monotonic() - started
    await ws.close()
    return "opened", time.monotonic() - started


def trusting(*nodes):
    """One file with the certificates of every node given."""
    path = nodes[-1].cert.parent / "trusted.pem"
    path.write_text("".join(node.cert.read_text() for node in nodes))
    return path


def warm_up(healthy) -> None:
    """Whole consoles on every I/O thread, so that what each thread makes once (its API
    client, its lookup thread) exists before a baseline is taken."""
    async def once():
        ws = await connect(token_for(record(healthy)), 20)
        await ws.send(b"x")
        assert await asyncio.wait_for(ws.recv(), 10) == b"x"
        await ws.close()

    for _ in range(2 * (os.cpu_count() or 1)):  # connections are dealt to the I/O threads in turn
        asyncio.run(asyncio.wait_for(once(), 30))


def test_two_hundred_slow_logins_open_together_on_a_handful_of_threads(start_service, start_pve_sim):
    consoles, login_seconds = 200, 3
    node = start_pve_sim("--echo", "--accept-any-vncticket", "--login-delay-ms", str(login_seconds * 1000),
                         "--threads", "2")
    svc = start_service(env=node_env(node))
    tokens = [token_for(record(node, vmid=1000 + i)) for i in range(consoles)]  # nodeUrl: a name, "localhost"
    watch = Watch(svc)
    watch.start()

    async def session():
        started = time.monotonic()
        opened = await asyncio.gather(*(connect(t, 120) for t in tokens))
        took = time.monotonic() - started
        for i, ws in enumerate(opened):
            await ws.send(f"console {i}")
        for i, ws in enumerate(opened):
            assert await asyncio.wait_for(ws.recv(), 20) == f"console {i}"
        await asyncio.gather(*(ws.close() for ws in opened))
        return took

    try:
        took = asyncio.run(asyncio.wait_for(session(), 240))
    finally:
        watch.stop()
    print(f"\n{consoles} consoles with {login_seconds} s logins open after {took:.1f} s; "
          f"threads at most {max(watch.threads)} ({len(watch.threads)} samples); /ready and /status "
          f"median {statistics.median(watch.answers) * 1000:.1f} ms, slowest {max(watch.answers) * 1000:.1f} ms")
    assert not watch.failures, watch.failures[:5]
    assert max(watch.threads) <= 32
    assert took < 90, "the logins waited for each other"
    assert max(watch.answers) < 5, "/ready or /status waited behind the logins"
    started_lines = [line for line in svc.stdout.lines if "Starting VNC Proxy for" in line]
    assert len(started_lines) == consoles
    assert not [line for line in svc.stdout.lines if LOGIN_FAILED in line]


def test_a_node_that_never_answers_is_let_go_at_the_time_limit(start_service, start_pve_sim):
    healthy = start_pve_sim("--echo", "--accept-any-vncticket")
    held = start_pve_sim("--hold-api-calls")
    svc = start_service(env=node_env(healthy, PVE_API_TIMEOUT_SECONDS="2", SSL_CERT_FILE=str(trusting(healthy, held))))
    warm_up(healthy)
    baseline = settled_descriptors(svc)

    attempts = 20
    tokens = [token_for(record(held, vmid=500 + i)) for i in range(attempts)]

    async def session():
        return await asyncio.gather(*(attempt(t) for t in tokens))

    outcomes = asyncio.run(asyncio.wait_for(session(), 120))
    print(f"\nattempts against a node that never answers ended after "
          f"{min(s for _, s in outcomes):.2f}-{max(s for _, s in outcomes):.2f} s (limit 2 s)")
    assert sum(1 for line in held.stdout.lines if line.endswith(" held")) == attempts
    assert all(how == "status 502" for how, _ in outcomes), outcomes
    assert all(2 <= seconds < 20 for _, seconds in outcomes), outcomes
    timed_out = [parse_log_line(line)["msg"] for line in svc.stdout.lines if LOGIN_FAILED in line]
    address = f"https://localhost:{held.port}/api2/json/access/ticket"
    assert timed_out == [f'{LOGIN_FAILED}Post "{address}": timed out after 2s (PVE_API_TIMEOUT_SECONDS)'] * attempts
    wait_until(lambda: svc.open_fds() <= baseline, timeout=10,
               what=f"descriptors back to {baseline} (now {svc.open_fds()})")


def test_a_browser_that_leaves_during_its_login_ends_the_call(start_service, start_pve_sim):
    healthy = start_pve_sim("--echo", "--accept-any-vncticket")
    held = start_pve_sim("--hold-api-calls")
    svc = start_service(env=node_env(healthy, SSL_CERT_FILE=str(trusting(healthy, held))))  # the limit stays 30 s
    warm_up(healthy)
    baseline = settled_descriptors(svc)

    browsers = []
    for i in range(10):
        browser = socket.create_connection(("127.0.0.1", PORT), timeout=10)
        token = token_for(record(held, vmid=700 + i))
        browser.sendall(f"GET /?payload={token} HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: Upgrade\r\n"
                        "Upgrade: websocket\r\nSec-WebSocket-Version: 13\r\n"
                        "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\n\r\n".encode())
        browsers.append(browser)
    wait_until(lambda: sum(1 for line in held.stdout.lines if line.endswith(" held")) == len(browsers),
               timeout=20, what="every login reached the node")
    assert svc.open_fds() > baseline
    left = time.monotonic()
    for browser in browsers:
        browser.close()
    lines = wait_until(lambda: [line for line in svc.stdout.lines if LOGIN_FAILED in line]
                       if sum(LOGIN_FAILED in line for line in svc.stdout.lines) == len(browsers) else None,
                       timeout=10, what="every login given up")
    took = time.monotonic() - left
    print(f"\n{len(browsers)} logins given up {took * 1000:.0f} ms after their browsers left")
    for line in lines:
        assert re.fullmatch(r'Failed authenticating to PVE: Post "[^"]+": canceled: the request that needed it '
                            r'has ended', parse_log_line(line)["msg"]), line
    assert took < 5
    wait_until(lambda: svc.open_fds() <= baseline, timeout=10,
               what=f"descriptors back to {baseline} (now {svc.open_fds()})")
    assert not [line for line in svc.stdout.lines if "Error connecting to PVE WebSocket" in line]


class Listener(threading.Thread):
    """A plain TCP listener that keeps whatever anyone sends it."""

    def __init__(self):
        super().__init__(daemon=True)
        self.sock = socket.create_server(("127.0.0.1", 0))
        self.sock.settimeout(0.1)
        self.port = self.sock.getsockname()[1]
        self.connections = 0
        self.received = b""
        self._halt = threading.Event()

    def run(self):
        while not self._halt.is_set():
            try:
                conn, _ = self.sock.accept()
            except socket.timeout:
                continue
            self.connections += 1
            conn.settimeout(1)
            try:
                while chunk := conn.recv(65536):
                    self.received += chunk
            except OSError:
                pass
            conn.close()

    def stop(self):
        self._halt.set()
        self.join(5)
        self.sock.close()


@pytest.mark.parametrize("status", ["307", "308"])
def test_a_login_redirected_to_plain_http_never_sends_the_password(start_service, start_pve_sim, status):
    listener = Listener()
    listener.start()
    target = f"http://127.0.0.1:{listener.port}/api2/json/access/ticket"
    node = start_pve_sim("--echo", "--login-redirect", target, "--redirect-status", status)
    svc = start_service(env=node_env(node))
    try:
        how, _ = asyncio.run(asyncio.wait_for(attempt(token_for(record(node))), 60))
        line = svc.stdout.wait_for(LOGIN_FAILED)
    finally:
        listener.stop()
    assert how == "status 502"
    assert parse_log_line(line)["msg"] == (f'{LOGIN_FAILED}Post "https://localhost:{node.port}/api2/json/access/'
                                           f'ticket": redirect to "{target}" refused: only https addresses are '
                                           "followed")
    assert listener.connections == 0
    assert PASSWORD.encode() not in listener.received


def test_a_drain_waits_for_consoles_still_logging_in(start_service, start_pve_sim):
    node = start_pve_sim("--echo", "--accept-any-vncticket", "--login-delay-ms", "3000")
    svc = start_service(env=node_env(node, DRAIN_SECONDS="30"))
    tokens = [token_for(record(node, vmid=900 + i)) for i in range(3)]

    async def session():
        opening = [asyncio.create_task(connect(t, 60)) for t in tokens]
        await asyncio.to_thread(wait_until, lambda: sum("Starting VNC Proxy for" in line
                                                        for line in svc.stdout.lines) == len(tokens),
                                10, "every console logging in")
        svc.proc.send_signal(signal.SIGTERM)
        line = await asyncio.to_thread(svc.stdout.wait_for, "Drain started")
        assert parse_log_line(line)["msg"] == "Drain started: waiting up to 30s for 3 open consoles"
        consoles = await asyncio.gather(*opening)
        for i, ws in enumerate(consoles):
            await ws.send(f"after the drain began {i}")
            assert await asyncio.wait_for(ws.recv(), 10) == f"after the drain began {i}"
        assert svc.alive()
        for ws in consoles:
            await ws.close()
        return await asyncio.to_thread(svc.wait, 15)

    assert asyncio.run(asyncio.wait_for(session(), 90)) == 0
    end = parse_log_line(svc.stdout.wait_for("Drain ended"))["msg"]
    assert re.fullmatch(r"Drain ended: 0 open consoles left after \d+\.\ds", end), end
