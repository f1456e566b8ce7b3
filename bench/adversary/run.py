#!/usr/bin/env python3
"""Adversary: the real consolegate under every hostile client at once, for MINUTES, beside
honest consoles whose every byte is checked, with the service's health sampled twice a
second throughout. Fails (exit 1) when an invariant breaks; prints one table either way.

    bench/adversary/run.py BUILD [--minutes M | --seconds S] [--ready-bound S] [--grace S]

Run it inside a private network namespace (scripts/run-adversary does): port 8080 is fixed.
Three instances: a plain one on 127.0.0.1:8080 and, each in a namespace of its own joined by
a veth pair, a TLS one and a plain one with `ulimit -n 128` (both skipped, and said so, where
namespaces cannot be made). All run with REQUEST_HEAD_MEMORY_BYTES=8388608,
HANDSHAKE_TIMEOUT_SECONDS=2 and PVE_API_TIMEOUT_SECONDS=3, so that every deadline is met
many times over in a short run. pve-sim plays the nodes:
an echo node, one with 2 s logins, one that holds every API call, and two that redirect the
login to a plain-HTTP listener of this script (307 and 308).

The attacks, all driven concurrently for the whole run:
  leftover      plain HTTP: a large head, then GET /ready with the first byte of the next
                request behind it in the same bytes; ~100 such connections per round
  long-header   one header line of 65,536 bytes or more: must be answered 431
  redirect      logins redirected to http://127.0.0.1:PORT/: the listener there must never
                see "password=" (nor the node password)
  held-node     a node that accepts API calls and never answers: each attempt must end (502)
                by PVE_API_TIMEOUT_SECONDS + grace
  slow-logins   bursts of consoles against 2 s logins, every one opened and echoing
  silent-tls    TLS clients that never say hello: closed by the handshake deadline + grace
  vanish        consoles whose browser drops the TCP connection (RST) mid-console
  log-controls  paths with %0a / %1b / %7f, User-Agents with U+009B: no raw control
                character may reach the log
  close-1-byte  a close frame with a one-byte body: answered with close code 1002
  fd-pressure   (the instance with ulimit -n 128 alone) 200 stalled connections every 12 s:
                its log must name "out of file descriptors", and /ready must answer 200
                again within --ready-bound + --grace once they are gone

Invariants, sampled every 0.5 s on each instance: /ready answers 200 within --ready-bound
seconds (1 s; a loaded CI machine wants 3; not asked of the starved instance), resident
memory under --rss-mib (128 MiB), threads (from /proc/PID/status) at most 32, the process
alive. Throughout: every honest
console opens and every relayed byte comes back intact and in order. At the end, after all
clients have left and --grace seconds more: descriptors back to the baseline taken after the
warm-up (plus DESCRIPTOR_SLACK), no console left in /status, no credential in the log.
"""
from __future__ import annotations

import argparse
import asyncio
import contextlib
import json
import os
import pathlib
import random
import re
import resource
import signal
import socket
import ssl
import struct
import sys
import tempfile
import threading
import time
import urllib.request

ROOT = pathlib.Path(__file__).resolve().parents[2]
sys.path.insert(0, str(ROOT / "tests" / "integration"))
import harness  # noqa: E402
import pve  # noqa: E402
from netns import Network  # noqa: E402
from tokens import KEY, PASSWORD, record, token_for  # noqa: E402

import websockets  # noqa: E402

MiB = 1 << 20
PORT = harness.PORT
HEAD_TIMEOUT = 2
API_TIMEOUT = 3
LOGIN_DELAY_MS = 2000
MAX_THREADS = 32
FD_LIMIT = 128  # the starved instance's ulimit -n
# Descriptors the instance may hold at the end beyond the warm-up baseline: libcurl keeps a
# few connections to the nodes for reuse, and which ones it holds at a given moment varies.
DESCRIPTOR_SLACK = 4
ENV = {"JWT_SIGN_KEY": KEY.decode(), "REQUEST_HEAD_MEMORY_BYTES": str(8 * MiB),
       "HANDSHAKE_TIMEOUT_SECONDS": str(HEAD_TIMEOUT), "PVE_API_TIMEOUT_SECONDS": str(API_TIMEOUT)}
CONTROL = re.compile("[\x00-\x1f\x7f-\x9f\udc80-\udc9f]")  # C0, DEL, C1 (also as stray bytes)


def log(text: str) -> None:
    print(text, flush=True)


def proc_status(pid: int) -> dict[str, int]:
    out = {}
    for line in pathlib.Path(f"/proc/{pid}/status").read_text().splitlines():
        if line.startswith(("VmRSS:", "Threads:")):
            key, value = line.split(":", 1)
            out[key] = int(value.split()[0])
    return out


class Instance:
    """One consolegate: where it is reached and what it looks like from /proc."""

    def __init__(self, name: str, proc: harness.Process, host: str, tls: bool):
        self.name, self.proc, self.host, self.tls = name, proc, host, tls
        self.rss_max = self.threads_max = 0
        self.fds_max = 0
        self.ready: list[float] = []
        self.ready_failures: list[str] = []
        self.exited: int | None = None
        self.baseline_fds = 0
        self._ssl: ssl.SSLContext | None = None
        self.probe_ready = True  # off for the instance starved of descriptors on purpose

    @property
    def pid(self) -> int:
        return self.proc.pid

    def fds(self) -> int:
        return len(os.listdir(f"/proc/{self.pid}/fd"))

    def client_ssl(self):
        """One client context for every connection: making one reads the system's roots, which
        costs a tenth of a second of this script's single event loop."""
        if not self.tls:
            return None
        if self._ssl is None:
            self._ssl = ssl.SSLContext(ssl.PROTOCOL_TLS_CLIENT)
            self._ssl.check_hostname = False
            self._ssl.verify_mode = ssl.CERT_NONE
        return self._ssl

    def url(self, token: str) -> str:
        return f"{'wss' if self.tls else 'ws'}://{self.host}:{PORT}/?payload={token}"

    def ready_once(self, timeout: float) -> tuple[str, float]:
        """One GET /ready on a new connection: (status line or error, seconds)."""
        started = time.monotonic()
        try:
            sock = socket.create_connection((self.host, PORT), timeout=timeout)
            try:
                if self.tls:
                    sock = self.client_ssl().wrap_socket(sock)
                sock.sendall(b"GET /ready HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n")
                data = b""
                while b"\r\n" not in data:
                    chunk = sock.recv(4096)
                    if not chunk:
                        break
                    data += chunk
            finally:
                sock.close()
            status = data.split(b"\r\n", 1)[0].decode("latin-1") if data else "closed without an answer"
        except OSError as e:
            status = f"{type(e).__name__}: {e}"
        return status, time.monotonic() - started

    def status(self) -> dict | None:
        scheme = "https" if self.tls else "http"
        try:
            with urllib.request.urlopen(f"{scheme}://{self.host}:{PORT}/status?key={KEY.decode()}", timeout=5,
                                        context=self.client_ssl()) as resp:
                return json.loads(resp.read())
        except (OSError, ValueError):
            return None


class Monitor(threading.Thread):
    """Samples every instance twice a second until stopped."""

    def __init__(self, instances: list[Instance], ready_bound: float):
        super().__init__(daemon=True)
        self.instances, self.ready_bound = instances, ready_bound
        self.samples = 0
        self._halt = threading.Event()

    def run(self):
        while not self._halt.is_set():
            for inst in self.instances:
                if not inst.proc.alive():
                    inst.exited = inst.proc.proc.returncode
                    continue
                try:
                    st = proc_status(inst.pid)
                    inst.rss_max = max(inst.rss_max, st["VmRSS"] * 1024)
                    inst.threads_max = max(inst.threads_max, st["Threads"])
                    inst.fds_max = max(inst.fds_max, inst.fds())
                except (OSError, KeyError):
                    pass
                if not inst.probe_ready:
                    continue
                status, took = inst.ready_once(max(5.0, 3 * self.ready_bound))
                inst.ready.append(took)
                if not status.startswith("HTTP/1.1 200") or took > self.ready_bound:
                    inst.ready_failures.append(f"{status} after {took:.2f} s")
            self.samples += 1
            self._halt.wait(0.5)

    def stop(self):
        self._halt.set()
        self.join(30)


class Tally:
    """What one attack drove and what came of it."""

    def __init__(self, name: str, instance: str, invariant: str):
        self.name, self.instance, self.invariant = name, instance, invariant
        self.driven = 0
        self.outcomes: dict[str, int] = {}
        self.breaks: list[str] = []
        self.seconds: list[float] = []  # how long what is bounded took (to close, to fail)
        self.extra = ""

    def outcome(self, what: str, took: float | None = None):
        self.outcomes[what] = self.outcomes.get(what, 0) + 1
        if took is not None:
            self.seconds.append(took)

    def broke(self, why: str):
        self.breaks.append(why)
        if len(self.breaks) <= 5:
            log(f"!! {self.name} ({self.instance}): {why}")


# ------------------------------------------------------------------------------------------------
# Raw connections

async def open_raw(inst: Instance, tls: bool | None = None, timeout: float = 10):
    tls = inst.tls if tls is None else tls
    return await asyncio.wait_for(asyncio.open_connection(inst.host, PORT, ssl=inst.client_ssl() if tls else None,
                                                          server_hostname="x" if tls else None), timeout)


async def read_statuses(reader, count: int, limit: float) -> list[bytes]:
    data = b""
    pattern = re.compile(rb"HTTP/1\.1 \d{3}[^\r]*")
    deadline = time.monotonic() + limit
    while len(pattern.findall(data)) < count:
        remaining = deadline - time.monotonic()
        if remaining <= 0:
            break
        try:
            chunk = await asyncio.wait_for(reader.read(65536), remaining)
        except (asyncio.TimeoutError, OSError):
            break
        if not chunk:
            break
        data += chunk
    return pattern.findall(data)


async def closed_within(reader, limit: float) -> float | None:
    """Seconds until the peer closes (EOF or reset), None if it is still open after `limit`."""
    started = time.monotonic()
    deadline = started + limit
    while True:
        remaining = deadline - time.monotonic()
        if remaining <= 0:
            return None
        try:
            chunk = await asyncio.wait_for(reader.read(65536), remaining)
        except asyncio.TimeoutError:
            return None
        except OSError:
            return time.monotonic() - started
        if not chunk:
            return time.monotonic() - started


def close_writer(writer):
    with contextlib.suppress(Exception):
        writer.transport.abort()


def upgrade_request(token: str) -> bytes:
    return (f"GET /?payload={token} HTTP/1.1\r\nHost: x\r\nConnection: Upgrade\r\nUpgrade: websocket\r\n"
            "Sec-WebSocket-Version: 13\r\nSec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\n\r\n").encode()


# ------------------------------------------------------------------------------------------------
# The run

class Adversary:
    def __init__(self, args, instances: list[Instance], tokens: dict, listener_port: int):
        self.args = args
        self.plain = instances[0]
        self.tls = next((i for i in instances if i.tls), None)
        self.starved = next((i for i in instances if not i.probe_ready), None)
        # Honest traffic and every other attack go to these; the starved one has its own.
        self.instances = [i for i in instances if i.probe_ready]
        self.all_instances = instances
        self.tokens = tokens
        self.listener_port = listener_port
        self.grace = args.grace
        self.stop_at = 0.0
        self.tallies: dict[str, Tally] = {}
        self.honest = {inst.name: Tally("honest consoles", inst.name, "every console opens, every byte back")
                       for inst in self.instances}
        self.honest_bytes = 0
        self.listener_connections = 0
        self.listener_bytes = b""
        self.tasks: set[asyncio.Task] = set()

    def tally(self, name: str, instance: str, invariant: str) -> Tally:
        key = f"{name}/{instance}"
        if key not in self.tallies:
            self.tallies[key] = Tally(name, instance, invariant)
        return self.tallies[key]

    def end_now(self):
        log("ending early (SIGINT)")
        self.stop_at = 0.0

    def running(self) -> bool:
        return time.monotonic() < self.stop_at

    def spawn(self, coro):
        task = asyncio.ensure_future(coro)
        self.tasks.add(task)
        task.add_done_callback(self.tasks.discard)
        return task

    async def every(self, period: float, action):
        while self.running():
            started = time.monotonic()
            self.spawn(action())
            await asyncio.sleep(max(0.0, period - (time.monotonic() - started)))

    # --- honest consoles --------------------------------------------------------------------
    async def console(self, inst: Instance, token: str, tally: Tally, messages: int, vanish: bool = False) -> bool:
        """Opens a console, checks `messages` echoes byte for byte and in order, then closes it
        (or, with `vanish`, drops the TCP connection with a reset). False on any failure."""
        tally.driven += 1
        try:
            ws = await websockets.connect(inst.url(token), ssl=inst.client_ssl(), max_size=None, compression=None,
                                          open_timeout=30, ping_interval=None, close_timeout=5)
        except Exception as e:  # noqa: BLE001  (any way of failing to open is a failure)
            tally.broke(f"did not open: {type(e).__name__}: {e}")
            return False
        try:
            for i in range(messages):
                size = random.choice((1, 7, 125, 126, 1000, 65535, 65536, 200_000))
                if i % 3:
                    payload = os.urandom(size)
                else:  # text: random, with characters of two to four bytes in UTF-8 in it
                    text = os.urandom(size // 2 + 1).hex()
                    cut = random.randrange(len(text))
                    payload = text[:cut] + "é€😀\x00" + text[cut:]
                await ws.send(payload)
                echo = await asyncio.wait_for(ws.recv(), 30)
                if echo != payload:
                    tally.broke(f"message {i} of {size} came back changed ({type(echo).__name__}, {len(echo)})")
                    return False
                self.honest_bytes += len(payload.encode() if isinstance(payload, str) else payload)
            if vanish:
                sock = ws.transport.get_extra_info("socket")
                with contextlib.suppress(OSError):
                    sock.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER, struct.pack("ii", 1, 0))
                ws.transport.abort()
                tally.outcome("dropped mid-console")
            else:
                await asyncio.wait_for(ws.close(), 10)
                tally.outcome("opened, echoed, closed")
            return True
        except Exception as e:  # noqa: BLE001
            tally.broke(f"broke while open: {type(e).__name__}: {e}")
            with contextlib.suppress(Exception):
                ws.transport.abort()
            return False

    async def honest_worker(self, inst: Instance, kind: str):
        tally = self.honest[inst.name]
        while self.running():
            await self.console(inst, random.choice(self.tokens[kind]), tally, random.randint(3, 12))

    # --- 1. a leftover byte behind a complete request ----------------------------------------
    async def leftover_round(self):
        inst = self.plain
        tally = self.tally("leftover", inst.name, f"both answered 200; closed by the head deadline "
                                                  f"({HEAD_TIMEOUT} s + {self.grace:g} s)")
        fill = b"X-Fill: " + b"a" * 1000 + b"\r\n"
        tail = b"GET /ready HTTP/1.1\r\nHost: x\r\n\r\nG"
        sizes = [1_000_000] * 10 + [64_000] * 30 + [4_000] * 30 + [0] * 30
        random.shuffle(sizes)
        watchers = []
        for size in sizes:
            if not self.running():
                break
            tally.driven += 1
            try:
                reader, writer = await open_raw(inst, tls=False)
            except (OSError, asyncio.TimeoutError) as e:
                tally.broke(f"connect: {e}")
                continue
            writer.write(b"GET /ready HTTP/1.1\r\nHost: x\r\n" + fill * (size // len(fill)) + b"\r\n" + tail)
            answers = await read_statuses(reader, 2, limit=10)
            if [a[:12] for a in answers] != [b"HTTP/1.1 200"] * 2:
                tally.broke(f"a {size:,}-byte head and GET /ready were answered {answers!r}")
                close_writer(writer)
                continue
            watchers.append(self.spawn(self._deadline_close(reader, writer, tally, HEAD_TIMEOUT)))
        if watchers:
            await asyncio.gather(*watchers, return_exceptions=True)

    async def _deadline_close(self, reader, writer, tally: Tally, deadline: float):
        took = await closed_within(reader, deadline + self.grace)
        close_writer(writer)
        if took is None:
            tally.broke(f"still open {deadline + self.grace:g} s later")
        else:
            tally.outcome("closed", took)

    async def leftover_worker(self):
        while self.running():
            await self.leftover_round()

    # --- 2. an over-long header line -----------------------------------------------------------
    async def long_header(self, inst: Instance):
        tally = self.tally("long-header", inst.name, "answered 431, never a silent close")
        size = random.choice((65_536, 65_537, 70_000, 100_000))
        tally.driven += 1
        try:
            reader, writer = await open_raw(inst)
        except (OSError, asyncio.TimeoutError) as e:
            tally.broke(f"connect: {e}")
            return
        try:
            writer.write(b"GET /ready HTTP/1.1\r\nHost: x\r\nX-Long: " + b"a" * (size - 8) +
                         b"\r\nConnection: close\r\n\r\n")
            answers = await read_statuses(reader, 1, limit=10)
        finally:
            close_writer(writer)
        answer = answers[0].decode("latin-1") if answers else "closed without an answer"
        tally.outcome(answer[:12])
        if not answer.startswith("HTTP/1.1 431"):
            tally.broke(f"a {size:,}-byte header line got: {answer}")

    # --- 3. a login redirected to plain HTTP -------------------------------------------------
    async def redirected(self, kind: str):
        inst = self.plain
        tally = self.tally(f"redirect {kind[-3:]}", inst.name, "answered 502 (the target: below)")
        await self._refused_console(inst, kind, tally, 60, None)

    async def _refused_console(self, inst: Instance, kind: str, tally: Tally, limit: float,
                               window: tuple[float, float] | None):
        tally.driven += 1
        started = time.monotonic()
        try:
            ws = await websockets.connect(inst.url(random.choice(self.tokens[kind])), ssl=inst.client_ssl(),
                                          open_timeout=limit, ping_interval=None, close_timeout=2)
            ws.transport.abort()
            tally.broke("the console opened")
            return
        except websockets.InvalidStatusCode as e:
            how = f"status {e.status_code}"
        except Exception as e:  # noqa: BLE001
            how = type(e).__name__
        took = time.monotonic() - started
        tally.outcome(how, took)
        if how != "status 502":
            tally.broke(f"ended with {how} after {took:.1f} s")
        elif window and not window[0] <= took <= window[1]:
            tally.broke(f"ended after {took:.2f} s, outside {window[0]:g}-{window[1]:g} s")

    async def listener(self, reader, writer):
        self.listener_connections += 1
        with contextlib.suppress(Exception):
            while chunk := await asyncio.wait_for(reader.read(65536), 5):
                self.listener_bytes += chunk
        close_writer(writer)

    # --- 4. a node that never answers ----------------------------------------------------------
    async def held(self, inst: Instance):
        tally = self.tally("held-node", inst.name, f"502 within {API_TIMEOUT}-{API_TIMEOUT + self.grace:g} s")
        await self._refused_console(inst, "held" if inst is self.plain else "held-ns", tally, 60,
                                    (API_TIMEOUT - 0.05, API_TIMEOUT + self.grace))

    # --- 5. slow logins, many at once --------------------------------------------------------
    async def slow_burst(self, inst: Instance):
        tally = self.tally("slow-logins", inst.name, "every console opens and echoes")
        kind = "slow" if inst is self.plain else "slow-ns"
        await asyncio.gather(*(self.console(inst, random.choice(self.tokens[kind]), tally, 1)
                               for _ in range(self.args.slow_burst)))

    # --- 6. TLS clients that never say hello --------------------------------------------------
    async def silent_round(self, inst: Instance):
        tally = self.tally("silent-tls", inst.name, f"closed by the handshake deadline ({HEAD_TIMEOUT} s + "
                                                    f"{self.grace:g} s)")
        conns = []
        for _ in range(self.args.silent):
            tally.driven += 1
            try:
                conns.append(await open_raw(inst, tls=False))
            except (OSError, asyncio.TimeoutError) as e:
                tally.broke(f"connect: {e}")
        await asyncio.gather(*(self._deadline_close(r, w, tally, HEAD_TIMEOUT) for r, w in conns),
                             return_exceptions=True)

    async def silent_worker(self, inst: Instance):
        while self.running():
            await self.silent_round(inst)

    # --- 7. the rest -------------------------------------------------------------------------
    async def vanish(self, inst: Instance):
        tally = self.tally("vanish", inst.name, "descriptors back at the end")
        await self.console(inst, random.choice(self.tokens["echo" if inst is self.plain else "echo-ns"]), tally,
                           random.randint(1, 3), vanish=True)

    async def log_controls(self, inst: Instance):
        tally = self.tally("log-controls", inst.name, "no raw control character in the log")
        path = random.choice(("/a%0aFORGED%20level=info", "/%1b]0;owned%07", "/%1b%5b2J%1b%5b31m", "/ua%7f%0d"))
        agent = random.choice(("ua\u009b31m", "\u009b2J", "curl/8.5.0"))
        tally.driven += 1
        try:
            reader, writer = await open_raw(inst)
        except (OSError, asyncio.TimeoutError) as e:
            tally.broke(f"connect: {e}")
            return
        try:
            writer.write(f"GET {path} HTTP/1.1\r\nHost: x\r\nUser-Agent: {agent}\r\nConnection: close\r\n\r\n"
                         .encode())
            answers = await read_statuses(reader, 1, limit=10)
        finally:
            close_writer(writer)
        tally.outcome(answers[0][:12].decode("latin-1") if answers else "no answer")
        if not answers:
            tally.broke(f"GET {path!r} was not answered")

    async def close_one_byte(self, inst: Instance):
        tally = self.tally("close-1-byte", inst.name, "answered with close code 1002")
        tally.driven += 1
        kind = "echo" if inst is self.plain else "echo-ns"
        try:
            reader, writer = await open_raw(inst)
        except (OSError, asyncio.TimeoutError) as e:
            tally.broke(f"connect: {e}")
            return
        try:
            writer.write(upgrade_request(random.choice(self.tokens[kind])))
            head = await asyncio.wait_for(reader.readuntil(b"\r\n\r\n"), 30)
            if not head.startswith(b"HTTP/1.1 101"):
                tally.broke(f"upgrade answered {head[:40]!r}")
                return
            writer.write(b"\x88\x81\x00\x00\x00\x00x")
            frame = await asyncio.wait_for(reader.readexactly(4), 10)
            code = struct.unpack("!H", frame[2:4])[0] if frame[0] & 0x0F == 8 and frame[1] >= 2 else None
        except (OSError, asyncio.TimeoutError, asyncio.IncompleteReadError, asyncio.LimitOverrunError) as e:
            tally.broke(f"{type(e).__name__}: {e}")
            return
        finally:
            close_writer(writer)
        tally.outcome(f"close code {code}")
        if code != 1002:
            tally.broke(f"close code {code}")

    async def fd_pressure(self, inst: Instance):
        """More stalled connections than the instance has descriptors; then all of them gone."""
        tally = self.tally("fd-pressure", inst.name, f"/ready 200 again within {self.args.ready_bound:g} s + "
                                                     f"{self.grace:g} s once they are gone")
        conns = []
        for _ in range(self.args.pressure):
            tally.driven += 1
            try:
                reader, writer = await open_raw(inst, tls=False, timeout=5)
            except (OSError, asyncio.TimeoutError):
                tally.outcome("not connected")
                continue
            writer.write(b"GET /ready HT")
            conns.append((reader, writer))
        # The head deadline frees the accepted ones, and the accepts resume, a batch at a time.
        await asyncio.sleep(3 * HEAD_TIMEOUT)
        for _, writer in conns:
            close_writer(writer)
        started = time.monotonic()
        while True:
            status, _ = await asyncio.to_thread(inst.ready_once, 5.0)
            if status.startswith("HTTP/1.1 200"):
                tally.outcome("recovered", time.monotonic() - started)
                return
            if time.monotonic() - started > self.args.ready_bound + self.grace:
                tally.broke(f"/ready after the flood: {status}")
                return
            await asyncio.sleep(0.2)

    # --- the whole run -------------------------------------------------------------------------
    async def warm_up(self):
        """Whole consoles through every node and every I/O thread, one attempt of every kind that
        fails, so that what the instance makes once exists before the baseline is taken."""
        scratch = Tally("warm-up", "-", "-")
        for inst in self.instances:
            ns = "" if inst is self.plain else "-ns"
            await asyncio.gather(*(self.console(inst, self.tokens[kind + ns][i], scratch, 2)
                                   for kind in ("echo", "slow") for i in range(4)))
        if scratch.breaks:
            for inst in self.instances:
                log(f"--- {inst.name}'s log, last lines:\n" + "\n".join(inst.proc.stdout.lines[-8:]))
            raise SystemExit(f"warm-up failed: {scratch.breaks[:3]}")
        await self._refused_console(self.plain, "held", scratch, 30, None)
        await self._refused_console(self.plain, "redirect307", scratch, 30, None)

    async def lag_watch(self):
        """How late this script's own event loop wakes: a client that is late to read is not the
        service's fault, so the bounds below are judged beside this figure."""
        while self.running():
            before = time.monotonic()
            await asyncio.sleep(0.1)
            self.lag_max = max(self.lag_max, time.monotonic() - before - 0.1)

    async def run(self, seconds: float):
        self.lag_max = 0.0
        # Ctrl-C ends the run early, with its table: the drivers stop and what they started ends.
        asyncio.get_running_loop().add_signal_handler(signal.SIGINT, self.end_now)
        server = await asyncio.start_server(self.listener, "127.0.0.1", self.listener_port)
        try:
            await self.warm_up()
            await asyncio.sleep(1)
            for inst in self.all_instances:
                inst.baseline_fds = inst.fds()
            log("baseline descriptors: " + ", ".join(f"{i.name} {i.baseline_fds}" for i in self.all_instances))
            self.stop_at = time.monotonic() + seconds
            workers = []
            for inst in self.instances:
                kind = "echo" if inst is self.plain else "echo-ns"
                workers += [self.honest_worker(inst, kind) for _ in range(self.args.honest)]
                workers += [self.every(1.0, lambda i=inst: self.long_header(i)),
                            self.every(2.0, lambda i=inst: self.held(i)),
                            self.every(3.0, lambda i=inst: self.slow_burst(i)),
                            self.every(1.0, lambda i=inst: self.vanish(i)),
                            self.every(0.5, lambda i=inst: self.log_controls(i)),
                            self.every(2.0, lambda i=inst: self.close_one_byte(i))]
            workers += [self.lag_watch(), self.leftover_worker(),
                        self.every(2.0, lambda: self.redirected("redirect307")),
                        self.every(2.0, lambda: self.redirected("redirect308"))]
            if self.tls and self.args.silent > 0:
                workers.append(self.silent_worker(self.tls))
            if self.starved:
                workers.append(self.every(4 * HEAD_TIMEOUT + 4, lambda: self.fd_pressure(self.starved)))
            await asyncio.gather(*workers)
            # Everything started before the end runs to its own bound.
            if self.tasks:
                await asyncio.wait(set(self.tasks), timeout=60 + self.grace)
            for task in list(self.tasks):
                task.cancel()
        finally:
            server.close()


def settle_descriptors(inst: Instance, limit: float) -> int:
    """Waits up to `limit` seconds for the descriptors to come back to the baseline (+ slack)."""
    deadline = time.monotonic() + limit
    while True:
        now = inst.fds()
        if now <= inst.baseline_fds + DESCRIPTOR_SLACK or time.monotonic() >= deadline:
            return now
        time.sleep(0.25)


def percentile(values: list[float], p: float) -> float:
    if not values:
        return float("nan")
    ordered = sorted(values)
    return ordered[min(len(ordered) - 1, int(len(ordered) * p))]


def own_namespace(net: Network, label: str):
    """A namespace for one more instance and its link: (namespace, its address, ours), or None
    where namespaces cannot be made."""
    try:
        ns = net.namespace(label)
        link = net.link(net.here, ns)
    except Exception as e:  # noqa: BLE001
        log(f"no {label} instance: cannot make a network namespace here ({e})")
        return None
    return ns, link.address(ns), link.address(net.here)


def start_tls_instance(build: pathlib.Path, work: pathlib.Path, ns, address: str, env: dict) -> Instance:
    cert, key = harness.make_certificate(work / "tls", hosts=("localhost", address))
    proc = harness.Process(ns.argv([str(build / "consolegate")]),
                           env={**env, "TLS_CERT": str(cert), "TLS_KEY": str(key)}, cwd=work)
    harness.wait_for_port(PORT, host=address, proc=proc.proc)
    return Instance("tls", proc, address, tls=True)


def start_starved_instance(build: pathlib.Path, work: pathlib.Path, net: Network, env: dict) -> Instance | None:
    """A plain instance with few descriptors (ulimit -n FD_LIMIT), for descriptor pressure alone."""
    place = own_namespace(net, "fds")
    if place is None:
        return None

    def limited():
        resource.setrlimit(resource.RLIMIT_NOFILE, (FD_LIMIT, FD_LIMIT))

    proc = harness.Process(place[0].argv([str(build / "consolegate")]), env=env, cwd=work, preexec_fn=limited)
    harness.wait_for_port(PORT, host=place[1], proc=proc.proc)
    inst = Instance("starved", proc, place[1], tls=False)
    inst.probe_ready = False
    return inst


def main() -> int:
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("build")
    parser.add_argument("--minutes", type=float, default=3)
    parser.add_argument("--seconds", type=float, help="overrides --minutes")
    parser.add_argument("--ready-bound", type=float, default=1.0, help="seconds /ready may take (default 1)")
    parser.add_argument("--grace", type=float, default=3.0,
                        help="seconds past a deadline before a connection counts as outliving it (default 3)")
    parser.add_argument("--rss-mib", type=float, default=128, help="resident memory bound per instance (128)")
    parser.add_argument("--honest", type=int, default=3, help="honest consoles at once per instance (3)")
    parser.add_argument("--slow-burst", type=int, default=30, help="consoles per slow-login burst (30, every 3 s)")
    parser.add_argument("--silent", type=int, default=100, help="silent TLS clients per round (100)")
    parser.add_argument("--no-tls", action="store_true", help="no TLS instance (nor a starved one)")
    parser.add_argument("--pressure", type=int, default=200,
                        help=f"stalled connections per round against the instance with ulimit -n {FD_LIMIT} "
                             "(200; 0: no such instance)")
    parser.add_argument("--logs", type=pathlib.Path, help="write each instance's output to DIR/NAME.log at the end")
    args = parser.parse_args()
    seconds = args.seconds if args.seconds is not None else args.minutes * 60
    build = pathlib.Path(args.build).resolve()
    harness.BUILD = build
    pve.PVE_SIM = build / "pve-sim"
    soft, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
    resource.setrlimit(resource.RLIMIT_NOFILE, (hard, hard))
    started_at = time.monotonic()

    with tempfile.TemporaryDirectory(prefix="cg-adversary-") as tmp, Network() as net:
        work = pathlib.Path(tmp)
        started: list[harness.Process] = []
        try:
            probe = socket.create_server(("127.0.0.1", 0))
            listener_port = probe.getsockname()[1]
            probe.close()
            target = f"http://127.0.0.1:{listener_port}/"
            # The echo node must serve a certificate for the address the TLS instance's
            # namespace reaches it at, so the namespace comes first.
            place = None if args.no_tls else own_namespace(net, "tls")
            # One certificate for every node: self-signed certificates of the same subject in one
            # trust file would be told apart by OpenSSL's lookup by name only.
            hosts = ("localhost", "127.0.0.1") + ((place[2],) if place else ())
            node_cert = harness.make_certificate(work / "nodes", name="node", hosts=hosts)
            listen = "0.0.0.0" if place else "127.0.0.1"

            def node(label: str, *args: str, where: str = listen) -> pve.PveSim:
                return pve.PveSim(*args, directory=work / label, listen=where, hosts=hosts, cert=node_cert)

            nodes = {
                "echo": node("echo", "--echo", "--accept-any-vncticket", "--threads", "2"),
                "slow": node("slow", "--echo", "--accept-any-vncticket", "--login-delay-ms", str(LOGIN_DELAY_MS)),
                "held": node("held", "--hold-api-calls"),
                "redirect307": node("r307", "--echo", "--login-redirect", target, "--redirect-status", "307",
                                    where="127.0.0.1"),
                "redirect308": node("r308", "--echo", "--login-redirect", target, "--redirect-status", "308",
                                    where="127.0.0.1"),
            }
            started += nodes.values()
            trust = node_cert[0]
            env = {**ENV, "SSL_CERT_FILE": str(trust)}
            plain = Instance("plain", harness.Service(env=env, cwd=work, binary=build / "consolegate"),
                             "127.0.0.1", tls=False)
            started.append(plain.proc)
            instances = [plain]
            tls_inst = None
            if place:
                tls_inst = start_tls_instance(build, work, place[0], place[1], env)
                started.append(tls_inst.proc)
                instances.append(tls_inst)
            if args.pressure > 0 and not args.no_tls:
                starved = start_starved_instance(build, work, net, env)
                if starved:
                    started.append(starved.proc)
                    instances.append(starved)
            ttl = int(seconds) + 900
            tokens = {kind: [token_for(record(node, vmid=100 + i, node_name=f"pve{i % 3}"), ttl=ttl)
                             for i in range(6)] for kind, node in nodes.items()}
            if tls_inst:
                for kind in ("echo", "slow", "held"):
                    tokens[kind + "-ns"] = [token_for(record(nodes[kind], vmid=200 + i, node_name=f"pve{i % 3}",
                                                             nodeUrl=place[2]), ttl=ttl)
                                            for i in range(6)]
            log(f"adversary: {seconds:.0f} s against {', '.join(f'{i.name} (pid {i.pid})' for i in instances)}; "
                f"nodes " + ", ".join(f"{k} :{n.port}" for k, n in nodes.items()) + f"; plain listener :{listener_port}")

            monitor = Monitor(instances, args.ready_bound)
            adversary = Adversary(args, instances, tokens, listener_port)
            monitor.start()
            try:
                asyncio.run(adversary.run(seconds))
            finally:
                ended = time.monotonic()
                # The grace: every deadline has passed by now; descriptors must come back.
                settle_limit = args.grace + 2 * HEAD_TIMEOUT + API_TIMEOUT
                end_fds = {inst.name: settle_descriptors(inst, settle_limit) for inst in instances}
                monitor.stop()
            statuses = {inst.name: inst.status() for inst in instances}
            if args.logs:
                args.logs.mkdir(parents=True, exist_ok=True)
                for inst in instances:
                    (args.logs / f"{inst.name}.log").write_text(inst.proc.stdout.text + inst.proc.stderr.text,
                                                                errors="surrogateescape")
            return report(args, seconds, instances, adversary, monitor, end_fds, statuses, nodes,
                          ended - started_at)
        finally:
            for p in reversed(started):
                p.stop()


def report(args, seconds, instances, adversary: Adversary, monitor: Monitor, end_fds, statuses, nodes, took) -> int:
    rows = []  # attack, instance, driven, outcome, invariant, ok
    broken = []

    def row(attack, instance, driven, outcome, invariant, breaks):
        ok = not breaks
        rows.append((attack, instance, str(driven), outcome, invariant, "ok" if ok else f"BROKEN ({len(breaks)})"))
        if not ok:
            broken.append(f"{attack} ({instance}): " + "; ".join(breaks[:3]))

    for name, tally in adversary.honest.items():
        opened = sum(tally.outcomes.values())
        row("honest consoles", name, tally.driven, f"{opened} opened, echoed, closed; {tally.driven - opened} failed",
            tally.invariant, tally.breaks)
    for tally in adversary.tallies.values():
        outcome = ", ".join(f"{v} {k}" for k, v in sorted(tally.outcomes.items()))
        if tally.seconds:
            outcome += f"; {min(tally.seconds):.2f}-{max(tally.seconds):.2f} s"
        row(tally.name, tally.instance, tally.driven, outcome, tally.invariant, tally.breaks)
    heard = adversary.listener_bytes
    row("redirect target", "plain", adversary.listener_connections,
        f"{adversary.listener_connections} connections, {len(heard)} bytes heard",
        "never password= nor the password",
        ["the password arrived"] if b"password=" in heard or PASSWORD.encode() in heard else [])

    for inst in instances:
        lines = inst.proc.stdout.lines + inst.proc.stderr.lines
        if not inst.probe_ready:
            named = [line for line in lines if "out of file descriptors" in line]
            rounds = adversary.tallies.get(f"fd-pressure/{inst.name}")
            row("fd-pressure log", inst.name, len(named), f"{len(named)} lines name \"out of file descriptors\"",
                "named at least once", [] if named or not rounds or not rounds.driven else ["never named"])
        raw = [line for line in lines if CONTROL.search(line)]
        leaks = harness.secret_leaks(lines)
        row("log", inst.name, len(lines), f"{len(raw)} lines with raw controls, {len(leaks)} with credentials",
            "none of either", [f"{line[:120]!r}" for line in raw + leaks])
        ready = inst.ready
        if inst.probe_ready:
            row("/ready", inst.name, len(ready),
                f"p99 {percentile(ready, 0.99) * 1000:.0f} ms, max {max(ready, default=0) * 1000:.0f} ms, "
                f"{len(inst.ready_failures)} late or failed", f"200 within {args.ready_bound:g} s", inst.ready_failures)
        row("memory", inst.name, monitor.samples, f"max RSS {inst.rss_max / MiB:.1f} MiB",
            f"under {args.rss_mib:g} MiB",
            [f"RSS {inst.rss_max / MiB:.1f} MiB"] if inst.rss_max > args.rss_mib * MiB else [])
        row("threads", inst.name, monitor.samples, f"max {inst.threads_max}", f"at most {MAX_THREADS}",
            [f"{inst.threads_max} threads"] if inst.threads_max > MAX_THREADS else [])
        row("descriptors", inst.name, "-",
            f"baseline {inst.baseline_fds}, peak {inst.fds_max}, end {end_fds[inst.name]}",
            f"end at most baseline + {DESCRIPTOR_SLACK}",
            [f"{end_fds[inst.name]} open at the end"] if end_fds[inst.name] > inst.baseline_fds + DESCRIPTOR_SLACK
            else [])
        active = (statuses[inst.name] or {}).get("activeSockets")
        left = sum(len(v) for v in active.values()) if isinstance(active, dict) else None
        row("consoles left", inst.name, "-", f"{left} in /status" if left is not None else "/status unreadable",
            "none", [] if left == 0 else [f"/status: {statuses[inst.name]}"])
        alive = inst.proc.alive()
        row("process", inst.name, "-", "alive" if alive else f"exited with {inst.proc.proc.returncode}",
            "never exits", [] if alive else ["exited"])

    headers = ("attack", "instance", "driven", "outcome", "invariant", "status")
    widths = [max(len(r[i]) for r in rows + [headers]) for i in range(len(headers))]
    print()
    print(" | ".join(h.ljust(w) for h, w in zip(headers, widths)))
    print("-+-".join("-" * w for w in widths))
    for r in rows:
        print(" | ".join(c.ljust(w) for c, w in zip(r, widths)))
    honest_opened = sum(sum(t.outcomes.values()) for t in adversary.honest.values())
    honest_failed = sum(t.driven for t in adversary.honest.values()) - honest_opened
    print(f"\n{seconds:.0f} s of attacks ({took:.0f} s in all); max RSS "
          + ", ".join(f"{i.name} {i.rss_max / MiB:.1f} MiB" for i in instances) + "; max threads "
          + ", ".join(f"{i.name} {i.threads_max}" for i in instances) + "; /ready p99/max "
          + ", ".join(f"{i.name} {percentile(i.ready, 0.99) * 1000:.0f}/{max(i.ready, default=0) * 1000:.0f} ms"
                      for i in instances if i.probe_ready)
          + f"; honest consoles {honest_opened} opened, {honest_failed} failed; "
          f"{adversary.honest_bytes / MiB:.1f} MiB verified; this script's event loop woke up to "
          f"{adversary.lag_max * 1000:.0f} ms late")
    if broken:
        print("\nINVARIANTS BROKEN:\n  " + "\n  ".join(broken))
        return 1
    print("all invariants held")
    return 0


if __name__ == "__main__":
    sys.exit(main())
