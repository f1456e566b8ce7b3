#!/usr/bin/env python3
"""Console session set-up time through consolegate beside the same login + console
dial done directly against pve-sim, and the memory an idle open console costs.

    bench/console_sessions.py build [--sessions 200] [--idle 1000]
Run it inside a private network namespace (scripts/run-benchmarks does).
"""
import argparse
import asyncio
import pathlib
import statistics
import sys
import tempfile
import time

sys.path.insert(0, str(pathlib.Path(__file__).resolve().parents[1] / "tests" / "integration"))
import harness  # noqa: E402
from console import open_console  # noqa: E402
from pve import PveSim  # noqa: E402
from tokens import KEY, record, token_for  # noqa: E402

import websockets  # noqa: E402


def summary(samples):
    s = sorted(samples)
    return statistics.median(s) * 1000, s[int(len(s) * 0.99) - 1] * 1000


async def direct(node, n):
    times = []
    ctx = node.ssl_context()
    for _ in range(n):
        t0 = time.perf_counter()
        ticket, csrf = await asyncio.to_thread(node.login)
        ws = await websockets.connect(node.console_url("5900", "PVEVNC:bench", node="pve1"), ssl=ctx,
                                      extra_headers=node.auth_headers(ticket, csrf), compression=None,
                                      ping_interval=None)
        times.append(time.perf_counter() - t0)
        await ws.close()
    return times


async def through_service(tokens):
    times = []
    for token in tokens:
        t0 = time.perf_counter()
        ws = await open_console(token)
        times.append(time.perf_counter() - t0)
        await ws.close()
    return times


async def hold(tokens):
    return [await open_console(t) for t in tokens]


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("build")
    parser.add_argument("--sessions", type=int, default=200)
    parser.add_argument("--idle", type=int, default=1000)
    args = parser.parse_args()
    harness.BUILD = pathlib.Path(args.build).resolve()
    import pve
    pve.PVE_SIM = harness.BUILD / "pve-sim"
    work = tempfile.mkdtemp()
    node = PveSim("--echo", "--accept-any-vncticket", directory=pathlib.Path(work))
    svc = harness.Service(env={"JWT_SIGN_KEY": KEY.decode(), "SSL_CERT_FILE": str(node.cert)}, cwd=work,
                          binary=harness.BUILD / "consolegate")
    try:
        tokens = [token_for(record(node)) for _ in range(args.sessions)]
        asyncio.run(through_service(tokens[:10]))  # warm-up
        d = asyncio.run(direct(node, args.sessions))
        s = asyncio.run(through_service(tokens))
        dm, dp = summary(d)
        sm, sp = summary(s)
        print(f"session set-up, {args.sessions} sequential sessions (token verify + decrypt + login + dial + upgrade):")
        print(f"  through consolegate: median {sm:.2f} ms, p99 {sp:.2f} ms")
        print(f"  login + dial directly against pve-sim: median {dm:.2f} ms, p99 {dp:.2f} ms")
        print(f"  ratio (service / direct): median {sm / dm:.2f}, i.e. {sm - dm:.2f} ms added per session")

        time.sleep(0.5)
        before = svc.rss_bytes()
        idle_tokens = [token_for(record(node)) for _ in range(args.idle)]

        async def idle():
            conns = await hold(idle_tokens)
            await asyncio.sleep(1.0)
            after = svc.rss_bytes()
            fds = svc.open_fds()
            for c in conns:
                await c.close()
            return after, fds

        after, fds = asyncio.run(idle())
        print(f"{args.idle} idle open consoles: RSS {before / 1024:.0f} KiB -> {after / 1024:.0f} KiB, "
              f"{(after - before) / args.idle / 1024:.1f} KiB per console ({fds} open descriptors)")
    finally:
        svc.stop()
        node.stop()


if __name__ == "__main__":
    main()
