#!/usr/bin/env python3
"""Checks the relay benchmark's own peers against an independent WebSocket
implementation (python3-websockets) before their figures are trusted:

- cg-loadgen against a websockets server playing the backend (echo, sink, source):
  the server checks the client's framing and masking, the load generator checks
  every byte that comes back;
- cg-bench-backend against a websockets client: echo keeps bytes and types, the sink
  acknowledges every byte, the source sends whole messages of the size asked.

    bench/relays/selftest.py BUILD        exit status 0 when all is well
Every wait is bounded.
"""
import asyncio
import logging
import pathlib
import re
import ssl
import subprocess
import sys
import tempfile

import websockets

BUILD = pathlib.Path(sys.argv[1] if len(sys.argv) > 1 else "build").resolve()
TIMEOUT = 20
# The load generator drops its connections without a close frame: not worth a traceback.
logging.getLogger("websockets").setLevel(logging.CRITICAL)


def hello(text: str) -> bytes:
    return text.encode().ljust(32)


async def backend_like(ws):
    """The backend's three modes, written with websockets."""
    first = await ws.recv()
    mode = bytes(first).decode(errors="replace").split() if isinstance(first, bytes) and len(first) == 32 else []
    if mode[:2] == ["cgbench", "sink"]:
        total, acked = 0, 0
        async for m in ws:
            total += len(m)
            if total != acked:
                acked = total
                await ws.send(total.to_bytes(8, "little"))
    elif mode[:2] == ["cgbench", "source"]:
        size = int(mode[2])
        for _ in range(200):  # bounded: the client takes what it needs and leaves
            await ws.send(b"s" * size)
    else:
        if mode[:2] != ["cgbench", "echo"]:
            await ws.send(first)
        async for m in ws:
            await ws.send(m)


async def loadgen_against_websockets() -> list[str]:
    problems = []
    async with websockets.serve(backend_like, "127.0.0.1", 0, compression=None, max_size=None,
                                subprotocols=["binary"]) as server:
        port = server.sockets[0].getsockname()[1]
        url = f"ws://127.0.0.1:{port}/api2/json/nodes/pve1/qemu/100/vncwebsocket?port=5900&vncticket=x"
        for test, extra in (("check", []), ("rtt", ["--count", "500", "--seconds", "5"]),
                            ("up", ["--count", "50", "--seconds", "5"])):
            proc = await asyncio.create_subprocess_exec(str(BUILD / "bench" / "cg-loadgen"), test, "--url", url,
                                                        *extra, "--timeout", str(TIMEOUT),
                                                        stdout=asyncio.subprocess.PIPE)
            out, _ = await asyncio.wait_for(proc.communicate(), TIMEOUT + 5)
            text = out.decode().strip()
            if proc.returncode != 0 or '"error"' in text or '"ok":false' in text:
                problems.append(f"cg-loadgen {test} against websockets: {text or proc.returncode}")
            elif test == "up" and '"bytes":3276800' not in text:
                problems.append(f"cg-loadgen up sent other than 50 x 64 KiB: {text}")
    return problems


async def websockets_against_backend() -> list[str]:
    problems = []
    work = pathlib.Path(tempfile.mkdtemp(prefix="cg-selftest-"))
    cert, key = work / "c.pem", work / "k.pem"
    subprocess.run(["openssl", "req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1", "-nodes",
                    "-keyout", str(key), "-out", str(cert), "-days", "1", "-subj", "/CN=localhost"],
                   check=True, capture_output=True)
    proc = await asyncio.create_subprocess_exec(str(BUILD / "bench" / "cg-bench-backend"), "--cert", str(cert),
                                                "--key", str(key), "--threads", "1",
                                                stdout=asyncio.subprocess.PIPE)
    try:
        line = (await asyncio.wait_for(proc.stdout.readline(), TIMEOUT)).decode()
        port = int(re.search(r"ws=(\d+)", line).group(1))
        ctx = ssl.create_default_context(cafile=str(cert))
        ctx.check_hostname = False
        url = f"wss://127.0.0.1:{port}/api2/json/nodes/pve1/qemu/100/vncwebsocket?port=5900&vncticket=x"

        def connect():
            return websockets.connect(url, ssl=ctx, compression=None, max_size=None, subprotocols=["binary"])

        async with connect() as ws:  # no hello: echo, the first message too
            for m in ["first", b"\x00\xff" * 40000, "é" * 300, b""]:
                await ws.send(m)
                back = await asyncio.wait_for(ws.recv(), TIMEOUT)
                if back != m:
                    problems.append(f"backend echo of a {type(m).__name__} of {len(m)} differs")
        async with connect() as ws:
            await ws.send(hello("cgbench sink"))
            sent = 0
            for i in range(30):
                m = bytes([i]) * (1000 + 7919 * i)
                await ws.send(m)
                sent += len(m)
            last = 0
            while last < sent:
                last = int.from_bytes(await asyncio.wait_for(ws.recv(), TIMEOUT), "little")
            if last != sent:
                problems.append(f"backend sink acknowledged {last} of {sent} bytes")
        async with connect() as ws:
            await ws.send(hello("cgbench source 12345"))
            for _ in range(50):
                m = await asyncio.wait_for(ws.recv(), TIMEOUT)
                if m != b"s" * 12345:
                    problems.append(f"backend source sent {len(m)} bytes for 12345")
                    break
    finally:
        proc.terminate()
        await proc.wait()
    return problems


async def main() -> int:
    problems = await loadgen_against_websockets() + await websockets_against_backend()
    for p in problems:
        print("selftest:", p)
    print("selftest: load generator and backend agree with python3-websockets" if not problems else
          f"selftest: {len(problems)} problem(s)")
    return 1 if problems else 0


if __name__ == "__main__":
    sys.exit(asyncio.run(main()))
