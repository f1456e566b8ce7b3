#!/usr/bin/env python3
"""What hostile or unlucky clients can make the service hold, with the production limits:
heads that never end, connections that stall before or during TLS, a request with the
next one's first byte behind it, header lines past their limit, bursts of silent TLS
clients (memory round after round), a process out of descriptors, WebSocket frames that
announce more than any message may be, and (with --vanish) a node that disappears from
under an open console.

    bench/hostile_clients.py build [--vanish] [--only leftover,tls-rounds,...]
Run it inside a private network namespace (scripts/run-benchmarks does); it needs
root for the namespaces of --vanish. Figures, not pass/fail: a benchmark.
"""
from __future__ import annotations

import argparse
import concurrent.futures
import pathlib
import re
import resource
import select
import socket
import ssl
import sys
import tempfile
import time

sys.path.insert(0, str(pathlib.Path(__file__).resolve().parents[1] / "tests" / "integration"))
import harness  # noqa: E402
from pve import PveSim  # noqa: E402
from tokens import KEY, record, token_for  # noqa: E402

MiB = 1 << 20
rows: list[tuple[str, str]] = []


def report(what: str, figure: str):
    rows.append((what, figure))
    print(f"{what}: {figure}", flush=True)


def settle(svc, seconds=1.0) -> int:
    time.sleep(seconds)
    return svc.rss_bytes()


def connect(timeout=20.0) -> socket.socket:
    return socket.create_connection(("127.0.0.1", harness.PORT), timeout=timeout)


def endless_head(size: int) -> tuple[socket.socket, bytes]:
    sock = connect()
    line = b"X-Fill: " + b"a" * 1000 + b"\r\n"
    try:
        sock.sendall(b"GET / HTTP/1.1\r\nHost: x\r\n" + line * (size // len(line)))
    except OSError:
        pass
    sock.settimeout(0.5)
    try:
        answer = sock.recv(64)
    except OSError:
        answer = b""
    return sock, answer


def heads(build: pathlib.Path, work: str):
    for count in (200, 1000, 2000):
        svc = harness.Service(env={"JWT_SIGN_KEY": KEY.decode()}, cwd=work, binary=build / "consolegate")
        try:
            base = settle(svc)
            with concurrent.futures.ThreadPoolExecutor(max_workers=32) as pool:
                results = list(pool.map(lambda _: endless_head(1_040_000), range(count)))
            peak = svc.rss_bytes()
            refused = sum(a.startswith(b"HTTP/1.1 431") for _, a in results)
            report(f"{count} endless 1 MB heads", f"{count - refused} held, {refused} refused with 431; "
                   f"RSS +{(peak - base) / MiB:.0f} MiB ({(peak - base) / count / 1024:.0f} KiB per connection)")
            for sock, _ in results:
                sock.close()
            after = settle(svc, 3)
            report(f"  after those {count} clients left", f"RSS +{(after - base) / MiB:.1f} MiB over the start")
        finally:
            svc.stop()


def wait_closed(socks: list[socket.socket], limit: float) -> tuple[int, float]:
    """How many of `socks` the service closed within `limit` seconds, and when the last one went."""
    deadline = time.monotonic() + limit
    start = time.monotonic()
    open_ = set(socks)
    last = 0.0
    for s in socks:
        s.setblocking(False)
    while open_ and time.monotonic() < deadline:
        for s in list(open_):
            try:
                if s.recv(1) == b"":
                    open_.discard(s)
                    last = time.monotonic() - start
            except BlockingIOError:
                pass
            except OSError:
                open_.discard(s)
                last = time.monotonic() - start
        time.sleep(0.2)
    return len(socks) - len(open_), last


def stalls(build: pathlib.Path, work: str):
    svc = harness.Service(env={"JWT_SIGN_KEY": KEY.decode()}, cwd=work, binary=build / "consolegate")
    try:
        base = settle(svc)
        socks = []
        for _ in range(5000):
            s = connect()
            s.sendall(b"GET /ready HT")
            socks.append(s)
        held = settle(svc, 2)
        report("5,000 connections stalled in the request line",
               f"{(held - base) / len(socks) / 1024:.1f} KiB each while held")
        closed, last = wait_closed(socks, 45)
        report("  closed by the head deadline (30 s)", f"{closed} of {len(socks)}, the last after {last:.0f} s")
        for s in socks:
            s.close()
    finally:
        svc.stop()

    cert, key = harness.make_certificate(pathlib.Path(work) / "tls")
    svc = harness.Service(env={"JWT_SIGN_KEY": KEY.decode(), "TLS_CERT": str(cert), "TLS_KEY": str(key)}, cwd=work,
                          binary=build / "consolegate")
    try:
        base = settle(svc)
        socks = [connect() for _ in range(1000)]
        held = settle(svc, 2)
        report("1,000 TLS connections that never say hello",
               f"{(held - base) / len(socks) / 1024:.1f} KiB each while held")
        closed, last = wait_closed(socks, 45)
        report("  closed by the handshake deadline (30 s)", f"{closed} of {len(socks)}, the last after {last:.0f} s")
        for s in socks:
            s.close()
    finally:
        svc.stop()


def read_answers(sock: socket.socket, count: int, limit: float = 10.0) -> list[bytes]:
    """The status lines of the first `count` answers on `sock` (fewer if it closes or `limit` passes)."""
    data = b""
    deadline = time.monotonic() + limit
    while len(re.findall(rb"HTTP/1\.1 \d{3}[^\r]*", data)) < count and time.monotonic() < deadline:
        sock.settimeout(max(0.01, deadline - time.monotonic()))
        try:
            chunk = sock.recv(65536)
        except OSError:
            break
        if not chunk:
            break
        data += chunk
    return re.findall(rb"HTTP/1\.1 \d{3}[^\r]*", data)


def ready_status() -> str:
    try:
        answer = harness.raw_exchange(b"GET /ready HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n", timeout=5)
    except OSError as e:
        return f"error {e}"
    return answer.split(b"\r\n", 1)[0].decode() if answer else "closed without an answer"


def leftover(build: pathlib.Path, work: str):
    """Plain HTTP: a head, then in the same bytes a GET /ready with one byte of a next request
    behind it, and then nothing. The heads shrink from 1 MB to nothing, so that the connections
    that stay fill the head budget to the brim."""
    env = {"JWT_SIGN_KEY": KEY.decode(), "REQUEST_HEAD_MEMORY_BYTES": str(8 * MiB), "HANDSHAKE_TIMEOUT_SECONDS": "2"}
    svc = harness.Service(env=env, cwd=work, binary=build / "consolegate")
    try:
        def head(size: int) -> bytes:
            return b"GET /ready HTTP/1.1\r\nHost: x\r\n" + (b"X-Fill: " + b"a" * 1000 + b"\r\n") * (size // 1010) + b"\r\n"

        tail = b"GET /ready HTTP/1.1\r\nHost: x\r\n\r\nG"
        socks, answered, sent = [], 0, 0
        for size in [1_000_000] * 24 + [64_000] * 64 + [4_000] * 64 + [0] * 64:
            s = connect()
            s.sendall(head(size) + tail)
            sent += 2
            answered += sum(a.startswith(b"HTTP/1.1 200") for a in read_answers(s, 2, limit=2))
            socks.append(s)
        time.sleep(6)
        status = ready_status()
        closed, _ = wait_closed(socks, 1)
        report(f"{len(socks)} connections: a head (1 MB down to 4 kB), then GET /ready and 1 byte of the next "
               "request in the same bytes (8 MiB head budget, 2 s head deadline)",
               f"{answered} of {sent} requests answered 200; 6 s later {len(socks) - closed} of {len(socks)} "
               f"still open; a new GET /ready gets: {status}")
        for s in socks:
            s.close()
    finally:
        svc.stop()


def header_lines(build: pathlib.Path, work: str):
    svc = harness.Service(env={"JWT_SIGN_KEY": KEY.decode()}, cwd=work, binary=build / "consolegate")
    try:
        for size in (65_000, 65_535, 65_536, 100_000):
            before = len(svc.stdout.lines)
            line = b"X-Long: " + b"a" * (size - 8)
            answer = harness.raw_exchange(b"GET /ready HTTP/1.1\r\nHost: x\r\n" + line +
                                          b"\r\nConnection: close\r\n\r\n", timeout=5)
            status = answer.split(b"\r\n", 1)[0].decode() if answer else "closed without an answer"
            time.sleep(0.3)
            report(f"one header line of {size:,} bytes", f"{status}; {len(svc.stdout.lines) - before} log lines")
    finally:
        svc.stop()


def silent_tls(count: int) -> list[socket.socket]:
    return [connect() for _ in range(count)]


def tls_rounds(build: pathlib.Path, work: str, rounds: int = 5, count: int = 1000, settle_seconds: float = 5.0):
    """Bursts of TLS clients that never say hello, each closed by the handshake deadline:
    RSS before each burst, at its peak, and once its connections are gone."""
    cert, key = harness.make_certificate(pathlib.Path(work) / "tls-rounds")
    env = {"JWT_SIGN_KEY": KEY.decode(), "TLS_CERT": str(cert), "TLS_KEY": str(key), "HANDSHAKE_TIMEOUT_SECONDS": "3"}
    svc = harness.Service(env=env, cwd=work, binary=build / "consolegate")
    try:
        # One real handshake first, as any instance has served one before its first burst.
        harness.raw_exchange(b"GET /ready HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n", tls=True)
        fresh = settle(svc, 2)
        figures = []
        for i in range(rounds):
            before = svc.rss_bytes()
            socks = silent_tls(count)
            peak = settle(svc, 1)
            closed, _ = wait_closed(socks, 30)
            for s in socks:
                s.close()
            after = settle(svc, settle_seconds)
            figures.append(after)
            report(f"  round {i + 1}: {count} silent TLS clients, {closed} closed by the 3 s deadline",
                   f"RSS {before / MiB:.1f} MiB before, {peak / MiB:.1f} at the peak, "
                   f"{after / MiB:.1f} {settle_seconds:.0f} s after the last one left")
        report(f"{rounds} rounds of {count} silent TLS clients",
               f"RSS {fresh / MiB:.1f} MiB fresh -> " + " -> ".join(f"{f / MiB:.1f}" for f in figures) + " MiB")
    finally:
        svc.stop()


def descriptors(build: pathlib.Path, work: str, count: int = 1100):
    """`ulimit -n 1024` and more clients than that: what the log says about it."""
    def limited():
        resource.setrlimit(resource.RLIMIT_NOFILE, (1024, 1024))

    svc = harness.Service(env={"JWT_SIGN_KEY": KEY.decode()}, cwd=work, binary=build / "consolegate",
                          preexec_fn=limited)
    try:
        socks = []
        started = time.monotonic()
        for _ in range(count):
            try:
                s = connect(timeout=2)
                s.sendall(b"GET /ready HTTP/1.1\r\nHost: x\r\n\r\n")
                socks.append(s)
            except OSError:
                break
        time.sleep(3)
        took = time.monotonic() - started
        lines = [l for l in svc.stdout.lines if "descriptor" in l or "ccept" in l]
        for s in socks:
            s.close()
        recovered = ready_status()
        report(f"{len(socks)} idle connections with ulimit -n 1024",
               f"{len(lines)} log lines about it in {took:.0f} s"
               + (f", e.g. {lines[0][:160]!r}" if lines else "") + f"; after they left: {recovered}")
    finally:
        svc.stop()


def upgrade(token: str) -> socket.socket:
    s = connect()
    s.sendall(f"GET /?payload={token} HTTP/1.1\r\nHost: x\r\nConnection: Upgrade\r\nUpgrade: websocket\r\n"
              "Sec-WebSocket-Version: 13\r\nSec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\n\r\n".encode())
    head = b""
    while b"\r\n\r\n" not in head:
        head += s.recv(1)
    assert head.startswith(b"HTTP/1.1 101"), head
    return s


def close_code(s: socket.socket) -> int | None:
    s.settimeout(10)
    try:
        data = s.recv(4)
    except OSError:
        return None
    return int.from_bytes(data[2:4], "big") if len(data) >= 4 and data[0] & 0x0F == 8 else None


def frames(build: pathlib.Path, work: str):
    node = PveSim("--echo", "--accept-any-vncticket", directory=pathlib.Path(work) / "pve-sim")
    svc = harness.Service(env={"JWT_SIGN_KEY": KEY.decode(), "SSL_CERT_FILE": str(node.cert)}, cwd=work,
                          binary=build / "consolegate")
    try:
        base = settle(svc)
        consoles = [upgrade(token_for(record(node))) for _ in range(3)]
        codes = []
        for s in consoles:
            # 2^32 bytes announced, then a trickle of them.
            s.sendall(b"\x82\xff" + (1 << 32).to_bytes(8, "big") + b"\0\0\0\0")
            try:
                for _ in range(50):
                    s.sendall(b"t" * 65536)
            except OSError:
                pass
            codes.append(close_code(s))
        after = settle(svc)
        report("3 consoles each announcing a 2^32-byte frame, then sending",
               f"close codes {codes}; RSS +{(after - base) / MiB:.1f} MiB")
        s = upgrade(token_for(record(node)))
        s.sendall(b"\x82\xff" + (1 << 63 | 16).to_bytes(8, "big") + b"\0\0\0\0")
        report("a 64-bit length with its top bit set", f"close code {close_code(s)}")
        for s in consoles:
            s.close()
    finally:
        svc.stop()
        node.stop()


def vanish(build: pathlib.Path, work: str):
    import asyncio
    import json
    from console import open_console
    from netns import Network

    with Network() as net:
        host = net.namespace("node")
        link = net.link(net.here, host)
        address = link.address(host)
        cert = harness.make_certificate(pathlib.Path(work) / "node", hosts=(address,))
        node = PveSim("--echo", "--accept-any-vncticket", directory=pathlib.Path(work) / "pve-sim-ns", listen=address,
                      hosts=(address,), cert=cert, namespace=host)
        svc = harness.Service(env={"JWT_SIGN_KEY": KEY.decode(), "SSL_CERT_FILE": str(node.cert)}, cwd=work,
                              binary=build / "consolegate")

        def registry():
            return json.loads(svc.get("/status?key=" + KEY.decode())[2])["activeSockets"]

        async def story():
            ws = await open_console(token_for(record(node, nodeUrl=address)))
            await ws.send(b"x")
            await ws.recv()
            link.down()
            gone = time.monotonic()
            while registry() != {"pve1": []} and time.monotonic() - gone < 600:
                await asyncio.sleep(0.5)
            return time.monotonic() - gone

        try:
            took = asyncio.run(story())
            report("an idle console whose node vanished (production keep-alive)", f"ended after {took:.0f} s")
        finally:
            svc.stop()
            node.stop()


SECTIONS = {"heads": heads, "stalls": stalls, "leftover": leftover, "header-lines": header_lines,
            "tls-rounds": tls_rounds, "descriptors": descriptors, "frames": frames}


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("build")
    parser.add_argument("--vanish", action="store_true", help="also time a vanished node (about 3 minutes)")
    parser.add_argument("--only", default="", help="comma-separated sections: " + ", ".join(SECTIONS))
    args = parser.parse_args()
    build = pathlib.Path(args.build).resolve()
    harness.BUILD = build
    import pve
    pve.PVE_SIM = build / "pve-sim"
    soft, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
    resource.setrlimit(resource.RLIMIT_NOFILE, (hard, hard))
    chosen = [name for name in args.only.split(",") if name] or list(SECTIONS)
    with tempfile.TemporaryDirectory() as work:
        for name in chosen:
            SECTIONS[name](build, work)
        if args.vanish:
            vanish(build, work)
    print("\n| what was done | what happened |\n|---|---|")
    for what, figure in rows:
        print(f"| {what} | {figure} |")


if __name__ == "__main__":
    main()
