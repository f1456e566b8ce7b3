"""A console whose node or browser disappears without a word (a cable pulled, a laptop
closed: no FIN, no RST) must still end, with the same teardown as any other console.

The node and the browser each sit on a host of their own (a network namespace joined to
the service's by a veth pair); taking the pair down silences them. TCP keep-alive (here
1 s of silence, then 9 probes 1 s apart; in production 15 s) notices an idle peer, and
the matching TCP_USER_TIMEOUT a peer that stops acknowledging data."""
from __future__ import annotations

import json
import re
import sys
import textwrap
import time

import pytest

from harness import PORT, Process, make_certificate, wait_until
from netns import Network
from pve import PveSim
from tokens import KEY, record, token_for

KEEPALIVE = 1
# Idle time, probes and scheduling: well past the 10 s the settings give.
ENDS_WITHIN = 60

# The browser: python3-websockets in its own namespace. Prints "open" once the console echoes,
# then idles or keeps sending, and prints how the console ended.
BROWSER = textwrap.dedent("""
    import asyncio, sys, websockets
    async def main(url, busy):
        async with websockets.connect(url, max_size=None, compression=None, ping_interval=None,
                                      open_timeout=20, close_timeout=1) as ws:
            await ws.send(b"hello")
            assert await ws.recv() == b"hello"
            print("open", flush=True)
            try:
                while True:
                    if busy:
                        await ws.send(b"k" * 4096)
                        await asyncio.sleep(0.01)
                    else:
                        await ws.recv()
            except websockets.ConnectionClosed as e:
                print("closed", e.code, flush=True)
    asyncio.run(asyncio.wait_for(main(sys.argv[1], sys.argv[2] == "busy"), 180))
""")



@pytest.mark.parametrize("busy", [False, True], ids=["idle", "busy"])
@pytest.mark.parametrize("vanishing", ["node", "browser"])
def test_a_vanished_peer_ends_its_console(start_service, tmp_path, vanishing, busy):
    with Network() as net:
        node_host = net.namespace("node")
        browser_host = net.namespace("browser")
        to_node = net.link(net.here, node_host)
        to_browser = net.link(net.here, browser_host)
        node_address = to_node.address(node_host)
        cert = make_certificate(tmp_path / "node", hosts=(node_address,))
        node = PveSim("--echo", "--accept-any-vncticket", directory=tmp_path / "pve-sim", listen=node_address,
                      hosts=(node_address,), cert=cert, namespace=node_host)
        browser = None
        try:
            svc = start_service(env={"JWT_SIGN_KEY": KEY.decode(), "SSL_CERT_FILE": str(node.cert),
                                     "PROMETHEUS_METRICS": "true", "TCP_KEEPALIVE_SECONDS": str(KEEPALIVE)})
            fds = svc.open_fds()
            token = token_for(record(node, nodeUrl=node_address))
            url = f"ws://{to_browser.address(net.here)}:{PORT}/?payload={token}"
            browser = Process(browser_host.argv([sys.executable, "-c", BROWSER, url, "busy" if busy else "idle"]))
            browser.stdout.wait_for("open", timeout=30)
            assert registry(svc) == {"pve1": ["100"]}

            (to_node if vanishing == "node" else to_browser).down()
            gone = time.monotonic()
            wait_until(lambda: registry(svc) == {"pve1": []}, ENDS_WITHIN, "the console ends")
            took = time.monotonic() - gone
            print(f"{vanishing} vanished from a {'busy' if busy else 'idle'} console: ended after {took:.1f}s")

            # The same teardown as any console: the relay's line, the bridge line, the request's line.
            out = svc.stdout
            bridge = out.wait_for(re.compile(r"Bridge from (PVE to Client|Client to PVE) closed for 100"))
            before = out.lines[out.lines.index(bridge) - 1]
            assert "Error reading from WebSocket" in before or "Error writing to WebSocket" in before
            out.wait_for('\\"GET /\\" 200 0 ')
            assert current_sessions(svc) == 0
            wait_until(lambda: svc.open_fds() <= fds, 15, "descriptors given back")
            # The service itself is unharmed.
            assert svc.get("/ready")[::2] == (200, b"OK")
        finally:
            if browser is not None:
                browser.stop()
            node.stop()


def registry(svc):
    return json.loads(svc.get("/status?key=" + KEY.decode())[2])["activeSockets"]


def current_sessions(svc) -> float:
    body = svc.get("/metrics")[2].decode()
    return float(re.search(r"^vnc_proxy_current_sessions (\S+)$", body, re.M).group(1))
