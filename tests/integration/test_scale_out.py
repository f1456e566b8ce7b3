"""Several instances behind HAProxy, as deploy/ sets them up: three consolegate instances, each
in a network namespace of its own (the port is fixed), HAProxy in another, pve-sim and
Prometheus in the test's own namespace, all joined by veth pairs.

    test namespace (browser, pve-sim on 10.200.0.1, Prometheus)
      |-- veth -- haproxy namespace --- veth --+-- instance 1
      |                                 veth --+-- instance 2
      |                                 veth --+-- instance 3
      |-- veth -- each instance (console dial to pve-sim, /status, scrapes)
"""
from __future__ import annotations

import asyncio
import contextlib
import json
import re
import signal
import socket
import ssl
import time
import urllib.error
import urllib.parse
import urllib.request

import pytest
import websockets
import yaml

from deploy import DEPLOY, HAPROXY_CFG, haproxy_variant, tool
from harness import BINARY, PORT, Process, make_certificate, parse_log_line, prometheus_query, wait_for_port, wait_until
from netns import Network
from pve import PveSim
from tokens import KEY, record, token_for

PUBLIC_NAME = "consoles.example.com"  # the name the instances' (or HAProxy's) certificate is for
PVE_ADDRESS = "10.200.0.1"
SCRAPE_USER, SCRAPE_PASSWORD = "prometheus", "scrape-password"
PROMETHEUS_PORT = 9392
NODES = ("pve1", "pve2", "pve3")
OPEN_TIMEOUT = 30.0
ROUND_TRIP_TIMEOUT = 15.0



class Console:
    """One browser console: the guest it is for and its WebSocket."""

    def __init__(self, node: str, vmid: int, ws):
        self.node, self.vmid, self.ws = node, vmid, ws

    async def round_trip(self, n: int):
        message = f"{self.node}/{self.vmid} message {n}"
        await asyncio.wait_for(self.ws.send(message), ROUND_TRIP_TIMEOUT)
        assert await asyncio.wait_for(self.ws.recv(), ROUND_TRIP_TIMEOUT) == message


class ScaleOut:
    """The stack; `tls_at` is where TLS ends, as in the two blocks of deploy/haproxy.cfg."""

    count = 3  # as many as the shipped haproxy.cfg and prometheus.yml list

    def __init__(self, directory, tls_at: str = "instances", prometheus: bool = False):
        assert tls_at in ("instances", "haproxy")
        self.dir, self.tls_at, self.with_prometheus = directory, tls_at, prometheus
        self.exit = contextlib.ExitStack()
        self.processes: list[Process] = []
        self.instances: list[dict] = []
        self.next_vmid = 100

    # --- set-up ------------------------------------------------------------------------------
    def start(self):
        net = self.exit.enter_context(Network())
        here = net.here
        here.add_address(f"{PVE_ADDRESS}/32")
        self.balancer = net.namespace("haproxy")
        front = net.link(here, self.balancer)
        self.public, self.browser_address = front.address(self.balancer), front.address(here)
        self.cert, self.key = make_certificate(self.dir / "tls", "public", hosts=(PUBLIC_NAME,))
        self.node = self._own(PveSim("--echo", "--accept-any-vncticket", directory=self.dir / "pve-sim",
                                     listen=PVE_ADDRESS, hosts=(PVE_ADDRESS,)))
        for i in range(1, self.count + 1):
            ns = net.namespace(f"cg{i}")
            direct = net.link(here, ns)
            ns.add_route(f"{PVE_ADDRESS}/32", direct.address(here))
            behind = net.link(self.balancer, ns)
            env = {"JWT_SIGN_KEY": KEY.decode(), "SSL_CERT_FILE": str(self.node.cert), "DRAIN_SECONDS": "60",
                   "PROMETHEUS_METRICS": "true", "PROMETHEUS_AUTH_USERNAME": SCRAPE_USER,
                   "PROMETHEUS_AUTH_PASSWORD": SCRAPE_PASSWORD}
            if self.tls_at == "instances":
                # As deploy/haproxy.cfg's block 1 says: HAProxy names the browser in a PROXY header.
                env.update(TLS_CERT=str(self.cert), TLS_KEY=str(self.key), PROXY_PROTOCOL="true")
            workdir = self.dir / f"cg{i}"
            workdir.mkdir()
            proc = self._own(Process(ns.argv([str(BINARY)]), env=env, cwd=workdir))
            self.instances.append({"name": f"cg{i}", "ns": ns, "proc": proc, "address": direct.address(ns),
                                   "backend": behind.address(ns)})
        for inst in self.instances:
            self._wait_serving(inst["proc"], PORT, inst["address"])
        self._start_haproxy()
        if self.with_prometheus:
            self._start_prometheus()

    @staticmethod
    def _wait_serving(proc: Process, port: int, host: str, timeout: float = 10.0):
        try:
            wait_for_port(port, host=host, proc=proc.proc, timeout=timeout)
        except AssertionError as e:
            raise AssertionError(f"{proc.argv}: {e}\n{proc.stderr.text}") from None

    def _own(self, proc: Process) -> Process:
        self.processes.append(proc)
        self.exit.callback(proc.stop)
        return proc

    def _start_haproxy(self):
        text = haproxy_variant(HAPROXY_CFG.read_text(), "1" if self.tls_at == "instances" else "2")
        backends = {inst["name"]: inst["backend"] for inst in self.instances}
        text, n = re.subn(r"(?m)^(\s*server (cg\d+) )192\.0\.2\.\d+:8080\b",
                          lambda m: f"{m.group(1)}{backends[m.group(2)]}:{PORT}", text)
        # Three example servers; with TLS at the instances, each once more for its scrapes.
        assert n == (2 if self.tls_at == "instances" else 1) * self.count
        self.stats_socket = self.dir / "haproxy.sock"
        text, n = re.subn(r"stats socket /run/haproxy/admin\.sock", f"stats socket {self.stats_socket}", text)
        assert n == 1
        if self.tls_at == "haproxy":
            bundle = self.dir / "tls" / "haproxy.pem"
            bundle.write_text(self.cert.read_text() + self.key.read_text())
            text, n = re.subn(r"crt /etc/haproxy/certs/consoles\.pem", f"crt {bundle}", text)
            assert n == 1
        config = self.dir / "haproxy.cfg"
        config.write_text(text)
        # -db: stay in the foreground despite `daemon`, so the test owns the process; -n: fewer
        # connections than the shipped maxconn, which wants more descriptors than a test may open.
        self.haproxy = self._own(Process(self.balancer.argv([tool("haproxy"), "-db", "-n", "4000", "-f",
                                                             str(config)])))
        self._wait_serving(self.haproxy, 443, self.public)
        wait_until(self._haproxy_sees_every_instance_up, 30, "HAProxy sees every instance up")

    def _haproxy_sees_every_instance_up(self) -> bool:
        try:
            servers = self.haproxy_servers()
        except (FileNotFoundError, ConnectionRefusedError):
            return False  # serving already, its runtime socket not bound yet (seen on a loaded machine)
        return all(s["status"] == "UP" for s in servers.values())

    def _start_prometheus(self):
        config = yaml.safe_load((DEPLOY / "prometheus.yml").read_text())
        config["global"].update(scrape_interval="1s", scrape_timeout="1s", evaluation_interval="1s")
        config["rule_files"] = [str(DEPLOY / "consolegate.rules.yml")]
        (job,) = config["scrape_configs"]
        password = self.dir / "scrape.password"
        password.write_text(SCRAPE_PASSWORD + "\n")
        assert job["basic_auth"]["username"] == SCRAPE_USER
        job["basic_auth"]["password_file"] = str(password)
        assert job["tls_config"]["server_name"] == PUBLIC_NAME and job["scheme"] == "https"
        job["tls_config"]["ca_file"] = str(self.cert)
        assert len(job["static_configs"][0]["targets"]) == self.count
        if self.tls_at == "instances":
            # Through HAProxy's scrape ports, which add the PROXY header the instances expect.
            assert [t.split(":")[1] for t in job["static_configs"][0]["targets"]] == ["9101", "9102", "9103"]
            job["static_configs"][0]["targets"] = [f"{self.public}:{9101 + i}" for i in range(self.count)]
        else:
            job["static_configs"][0]["targets"] = [f"{i['address']}:{PORT}" for i in self.instances]
        path = self.dir / "prometheus.yml"
        path.write_text(yaml.safe_dump(config))
        self.prometheus = self._own(Process([tool("prometheus"), f"--config.file={path}",
                                             f"--storage.tsdb.path={self.dir / 'tsdb'}",
                                             f"--web.listen-address=127.0.0.1:{PROMETHEUS_PORT}"]))
        self._wait_serving(self.prometheus, PROMETHEUS_PORT, "127.0.0.1", timeout=30)

    def close(self):
        self.exit.close()
        reports = [line for p in self.processes for line in p.sanitizer_reports()]
        assert not reports, "sanitizer reports:\n" + "\n".join(reports)

    # --- looking at it -----------------------------------------------------------------------
    def haproxy_servers(self) -> dict[str, dict[str, str]]:
        """HAProxy's own view of the backend's servers (runtime API `show stat`)."""
        with socket.socket(socket.AF_UNIX) as s:
            s.settimeout(5)
            s.connect(str(self.stats_socket))
            s.sendall(b"show stat\n")
            data = b""
            while chunk := s.recv(65536):
                data += chunk
        lines = data.decode().strip().splitlines()
        header = lines[0].lstrip("# ").split(",")
        rows = [dict(zip(header, line.split(","))) for line in lines[1:]]
        return {r["svname"]: r for r in rows if r["pxname"] == "instances" and r["svname"].startswith("cg")}

    def direct(self, inst, request: bytes, proxy_header: bytes | None = None) -> bytes:
        """What the instance answers to `request` on a connection of the test's own (not through
        HAProxy), read until it closes. With TLS at the instances the connection starts with
        `proxy_header` (by default one that names no client), as HAProxy's would."""
        if proxy_header is None:
            proxy_header = b"PROXY UNKNOWN\r\n" if self.tls_at == "instances" else b""
        with socket.create_connection((inst["address"], PORT), timeout=5) as raw:
            raw.sendall(proxy_header)
            sock = raw
            if self.tls_at == "instances":
                ctx = ssl.create_default_context(cafile=str(self.cert))
                sock = ctx.wrap_socket(raw, server_hostname=PUBLIC_NAME)
            sock.sendall(request)
            data = b""
            while chunk := sock.recv(65536):
                data += chunk
            return data

    def status(self, inst) -> dict[str, list[str]]:
        """The instance's /status, asked directly (not through HAProxy)."""
        path = f"/status?key={urllib.parse.quote(KEY.decode())}"
        answer = self.direct(inst, f"GET {path} HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n".encode())
        head, _, body = answer.partition(b"\r\n\r\n")
        assert head.startswith(b"HTTP/1.1 200 "), answer[:200]
        return json.loads(body)["activeSockets"]

    def console_clients(self, count: int) -> list[str]:
        """The client addresses in the request lines of `count` consoles (a console's line is
        written when it ends)."""
        def lines():
            seen = [parse_log_line(line) for inst in self.instances for line in inst["proc"].stdout.lines
                    if "clientIP=" in line]
            seen = [f["clientIP"] for f in seen if f.get("path") == "/"]
            return seen if len(seen) == count else None
        return wait_until(lines, 15, "the consoles' request lines")

    def consoles_per_instance(self) -> dict[str, set[tuple[str, int]]]:
        """{instance: {(node, vmid)}} of the live instances, from their /status."""
        return {inst["name"]: {(node, int(vmid)) for node, vmids in self.status(inst).items() for vmid in vmids}
                for inst in self.instances if inst["proc"].alive() and not inst.get("draining")}

    def wait_listed(self, total: int) -> dict[str, set[tuple[str, int]]]:
        """consoles_per_instance() once the instances list `total` consoles together (a console is
        listed just after its upgrade answer, so a browser may see it open a moment earlier)."""
        def listed():
            placed = self.consoles_per_instance()
            return placed if sum(map(len, placed.values())) == total else None
        return wait_until(listed, 15, f"{total} consoles listed by the instances")

    def query(self, promql: str) -> list[dict]:
        return prometheus_query(PROMETHEUS_PORT, promql)

    def values(self, promql: str) -> dict[tuple, float]:
        return {tuple(sorted((k, v) for k, v in r["metric"].items() if k != "__name__")): float(r["value"][1])
                for r in self.query(promql)}

    # --- consoles ----------------------------------------------------------------------------
    def client_ssl(self) -> ssl.SSLContext:
        return ssl.create_default_context(cafile=str(self.cert))  # verifies PUBLIC_NAME

    async def open_consoles(self, count: int, headers: dict[str, str] | None = None) -> list[Console]:
        """Opens `count` consoles through HAProxy at once, each for a guest of its own."""
        guests = []
        for _ in range(count):
            vmid = self.next_vmid
            self.next_vmid += 1
            guests.append((NODES[vmid % len(NODES)], vmid))
        tokens = await asyncio.gather(*(asyncio.to_thread(
            token_for, record(self.node, vmid=vmid, node_name=node, nodeUrl=PVE_ADDRESS)) for node, vmid in guests))
        ctx = self.client_ssl()

        async def one(guest, token):
            ws = await websockets.connect(f"wss://{self.public}:443/?payload={token}", ssl=ctx,
                                          server_hostname=PUBLIC_NAME, max_size=None, compression=None,
                                          open_timeout=OPEN_TIMEOUT, ping_interval=None, close_timeout=5,
                                          extra_headers=headers or {})
            return Console(guest[0], guest[1], ws)

        results = await asyncio.gather(*(one(g, t) for g, t in zip(guests, tokens)), return_exceptions=True)
        opened = [r for r in results if isinstance(r, Console)]
        failed = [r for r in results if not isinstance(r, Console)]
        assert not failed, f"{len(failed)} of {count} consoles did not open: {failed[:3]}"
        return opened

    @staticmethod
    async def round_trips(consoles: list[Console], n: int):
        await asyncio.gather(*(c.round_trip(n) for c in consoles))


@pytest.fixture
def scale_out(tmp_path):
    """scale_out(tls_at=..., prometheus=...) -> a started ScaleOut; all of it is gone after the test."""
    stacks = []

    def start(**kwargs) -> ScaleOut:
        stack = ScaleOut(tmp_path, **kwargs)
        stacks.append(stack)
        stack.start()
        return stack

    yield start
    for stack in stacks:
        stack.close()


CONSOLES = 300
DURING_DRAIN = 30
AFTER_KILL = 30


def test_consoles_spread_relay_survive_a_drain_and_a_killed_instance(scale_out):
    stack = scale_out(tls_at="instances", prometheus=True)
    timings = {}

    async def story():
        # --- spread: every console through HAProxy, spread over the instances by leastconn.
        t0 = time.monotonic()
        consoles = await stack.open_consoles(CONSOLES)
        timings["open"] = time.monotonic() - t0
        by_guest = {(c.node, c.vmid): c for c in consoles}
        placed = await asyncio.to_thread(stack.wait_listed, CONSOLES)
        counts = {name: len(guests) for name, guests in placed.items()}
        print(f"consoles per instance: {counts} (opened in {timings['open']:.1f}s)")
        assert set().union(*placed.values()) == set(by_guest)
        assert all(n >= CONSOLES // len(placed) * 0.6 for n in counts.values()), counts
        haproxy_view = {name: int(s["scur"]) for name, s in stack.haproxy_servers().items()}
        assert haproxy_view == counts  # HAProxy's current sessions per server, the same spread
        await stack.round_trips(consoles, 1)

        # Prometheus adds up the instances.
        await asyncio.to_thread(wait_until, lambda: stack.values("job:vnc_proxy_current_sessions:sum")
                                == {(("job", "consolegate"),): CONSOLES}, 30, "summed sessions")
        assert stack.values("job:vnc_proxy_total_processed:sum") == {(("job", "consolegate"),): CONSOLES}
        assert stack.values("job:up:sum") == {(("job", "consolegate"),): 3}
        assert stack.values("job_node:vnc_proxy_sessions_open_guests:count") == {
            (("job", "consolegate"), ("node", node)): CONSOLES / len(NODES) for node in NODES}
        per_instance = stack.values("vnc_proxy_current_sessions")
        assert sorted(per_instance.values()) == sorted(counts.values())

        # --- drain: one instance is restarted; its consoles live on, new ones go to the others.
        drained = stack.instances[1]
        staying = [by_guest[g] for g in placed[drained["name"]]]
        t0 = time.monotonic()
        drained["proc"].proc.send_signal(signal.SIGTERM)
        drained["proc"].stdout.wait_for("Drain started")
        drained["draining"] = True
        await asyncio.to_thread(wait_until, lambda: stack.haproxy_servers()[drained["name"]]["status"].startswith(
            "DOWN"), 15, "HAProxy takes the draining instance out")
        during = await stack.open_consoles(DURING_DRAIN)
        consoles += during
        by_guest.update({(c.node, c.vmid): c for c in during})
        placed = await asyncio.to_thread(stack.wait_listed, CONSOLES - len(staying) + DURING_DRAIN)
        assert {(c.node, c.vmid) for c in during} <= set().union(*placed.values())
        await stack.round_trips(consoles, 2)  # the draining instance's consoles included
        await asyncio.gather(*(c.ws.close() for c in staying))
        assert drained["proc"].wait(15) == 0
        timings["drain"] = time.monotonic() - t0
        print(f"drained {drained['name']}: {len(staying)} consoles finished, exited after {timings['drain']:.1f}s; "
              f"{DURING_DRAIN} new consoles went to the others")
        consoles = [c for c in consoles if c not in staying]

        # --- kill: one instance dies at once; its consoles end, the others go on.
        victim = stack.instances[0]
        lost = {by_guest[g] for g in placed[victim["name"]]}
        kept = [c for c in consoles if c not in lost]
        victim["proc"].proc.send_signal(signal.SIGKILL)
        victim["proc"].proc.wait(10)
        await asyncio.wait_for(asyncio.gather(*(c.ws.wait_closed() for c in lost)), 20)
        ended = [c for c in consoles if c.ws.closed]
        print(f"consoles lost when {victim['name']} was killed: {len(ended)} of {len(consoles)}")
        assert set(ended) == lost
        await stack.round_trips(kept, 3)

        # New consoles still open: HAProxy retries a refused connection on another instance
        # until its checks mark the dead one down.
        t0 = time.monotonic()
        fresh = await stack.open_consoles(AFTER_KILL)
        print(f"{AFTER_KILL} new consoles opened in {time.monotonic() - t0:.1f}s after the kill")
        await stack.round_trips(fresh + kept, 4)
        after = await asyncio.to_thread(stack.wait_listed, len(kept) + AFTER_KILL)
        assert set(after) == {stack.instances[2]["name"]}
        assert {g for guests in after.values() for g in guests} == \
            {(c.node, c.vmid) for c in kept + fresh}
        await asyncio.to_thread(wait_until, lambda: stack.haproxy_servers()[victim["name"]]["status"].startswith("DOWN"),
                                15, "HAProxy marks the killed instance down")

        # The sums follow the instances that are up.
        await asyncio.to_thread(wait_until, lambda: stack.values("job:up:sum") == {(("job", "consolegate"),): 1}
                                and stack.values("job:vnc_proxy_current_sessions:sum")
                                == {(("job", "consolegate"),): len(kept) + AFTER_KILL}, 30,
                                "sums without the drained and the killed instance")

        await asyncio.gather(*(c.ws.close() for c in kept + fresh))

    t0 = time.monotonic()
    asyncio.run(story())
    print(f"whole story: {time.monotonic() - t0:.1f}s")


def test_tls_at_haproxy_forwards_the_browser_address(scale_out):
    """Block 2 of haproxy.cfg: HAProxy ends TLS and tells the instances who the browser is,
    and a browser cannot tell them otherwise."""
    stack = scale_out(tls_at="haproxy")

    async def story():
        consoles = await stack.open_consoles(9, headers={"X-Forwarded-For": "203.0.113.7",
                                                         "X-Real-IP": "203.0.113.8"})
        await stack.round_trips(consoles, 1)
        counts = {name: len(g) for name, g in (await asyncio.to_thread(stack.wait_listed, 9)).items()}
        assert all(counts.values()), counts  # leastconn reached every instance
        await asyncio.gather(*(c.ws.close() for c in consoles))

    asyncio.run(story())
    assert set(stack.console_clients(9)) == {stack.browser_address}


def test_tls_at_the_instances_names_the_browser_in_a_proxy_header(scale_out):
    """Block 1 of haproxy.cfg: HAProxy passes TLS through and opens every connection with a PROXY
    v2 header, so the instances log the browser, not HAProxy; they refuse a connection without
    the header."""
    stack = scale_out(tls_at="instances")

    async def story():
        consoles = await stack.open_consoles(6)
        await stack.round_trips(consoles, 1)
        await asyncio.gather(*(c.ws.close() for c in consoles))

    asyncio.run(story())
    assert set(stack.console_clients(6)) == {stack.browser_address}
    # HAProxy's checks carry the header too (the instances are up); their lines name HAProxy.
    checks = {parse_log_line(line)["clientIP"] for inst in stack.instances for line in inst["proc"].stdout.lines
              if "path=/ready" in line}
    assert checks and stack.browser_address not in checks

    inst = stack.instances[0]
    ready = b"GET /ready HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n"
    assert stack.direct(inst, ready).startswith(b"HTTP/1.1 200 OK")
    # A header naming a client: that client is logged.
    stack.direct(inst, ready, proxy_header=b"PROXY TCP4 203.0.113.7 192.0.2.1 40000 443\r\n")
    inst["proc"].stdout.wait_for("clientIP=203.0.113.7 ")
    # Without the header, or with a broken one, the connection is closed before TLS begins.
    for header in (b"", b"PROXY TCP4 203.0.113.7\r\n"):
        with pytest.raises((ssl.SSLError, ConnectionError, OSError)):
            stack.direct(inst, ready, proxy_header=header)
    with socket.create_connection((inst["address"], PORT), timeout=5) as plain:
        plain.sendall(ready)
        try:
            assert plain.recv(4096) == b""
        except ConnectionResetError:
            pass  # closed with the request unread
