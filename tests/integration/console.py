"""A browser stand-in for console sessions: python3-websockets (an independent
RFC 6455 implementation) opening GET /?payload=... on the service."""
from __future__ import annotations

import asyncio
import ssl

import websockets

from harness import PORT


def url(token: str, tls: bool = False) -> str:
    return f"{'wss' if tls else 'ws'}://127.0.0.1:{PORT}/?payload={token}"


def client_ssl(tls: bool):
    if not tls:
        return None
    ctx = ssl.create_default_context()
    ctx.check_hostname = False
    ctx.verify_mode = ssl.CERT_NONE
    return ctx


async def open_console(token: str, tls: bool = False, **kwargs):
    return await websockets.connect(url(token, tls), ssl=client_ssl(tls), max_size=None, compression=None,
                                    open_timeout=20, ping_interval=None, **kwargs)


async def echo(ws, message, timeout: float = 10):
    """Sends `message` and expects it back unchanged within `timeout` seconds."""
    await ws.send(message)
    assert await asyncio.wait_for(ws.recv(), timeout) == message


def run(coro, timeout: float = 120):
    """Runs a test's browser side; a peer that never answers fails the test instead of hanging it."""
    return asyncio.run(asyncio.wait_for(coro, timeout))
