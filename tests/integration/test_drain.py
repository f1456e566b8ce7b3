"""Rolling restarts: with DRAIN_SECONDS set, SIGTERM stops new connections at once
and lets open consoles finish; without it, SIGTERM ends the process at once, as
it always did."""
from __future__ import annotations

import asyncio
import re
import signal
import socket
import time

import pytest
import websockets

from console import echo, open_console, run
from harness import PORT, parse_log_line, wait_until
from pve import node, node_env, start_pve_sim  # noqa: F401  (fixtures)
from tokens import KEY, record, token_for



def refused() -> bool:
    try:
        socket.create_connection(("127.0.0.1", PORT), timeout=2).close()
        return False
    except ConnectionRefusedError:
        return True
    except ConnectionResetError:
        # Caught in the listener's queue as it closed: ask again.
        return False


def test_without_drain_sigterm_ends_the_process_at_once(start_service, node):
    svc = start_service(env=node_env(node))

    async def session():
        ws = await open_console(token_for(record(node)))
        await echo(ws, b"open")
        svc.proc.send_signal(signal.SIGTERM)
        assert svc.wait(5) == -signal.SIGTERM
        with pytest.raises(websockets.ConnectionClosed):
            await asyncio.wait_for(ws.recv(), 10)

    run(session())
    assert not [line for line in svc.stdout.lines if "Drain" in line]


@pytest.mark.parametrize("first,second,starts", [
    ({}, {}, False),                                   # a busy port fails the start, as ever
    ({"DRAIN_SECONDS": "30"}, {}, False),               # sharing needs both sides to agree
    ({}, {"DRAIN_SECONDS": "30"}, False),
    ({"DRAIN_SECONDS": "30"}, {"DRAIN_SECONDS": "30"}, True),
])
def test_only_draining_instances_share_the_port(start_service, first, second, starts):
    start_service(env=dict(first, JWT_SIGN_KEY=KEY.decode()))
    other = start_service(env=dict(second, JWT_SIGN_KEY=KEY.decode()), wait=False)
    if starts:
        other.stdout.wait_for("Start listening on port 8080")
        assert other.alive()
    else:
        assert other.wait(10) == 1
        assert "address already in use" in other.stderr.text.lower()


def test_drain_refuses_new_connections_and_lets_consoles_finish(start_service, node):
    svc = start_service(env=node_env(node, DRAIN_SECONDS="60"))
    idle = socket.create_connection(("127.0.0.1", PORT), timeout=10)
    idle.sendall(b"GET /ready HTTP/1.1\r\nHost: x\r\n\r\n")
    assert idle.recv(4096).startswith(b"HTTP/1.1 200 OK")

    async def session():
        first = await open_console(token_for(record(node)))
        second = await open_console(token_for(record(node, vmid=101)))
        await echo(first, b"before")
        started = time.monotonic()
        svc.proc.send_signal(signal.SIGTERM)
        line = svc.stdout.wait_for("Drain started")
        assert parse_log_line(line)["msg"] == "Drain started: waiting up to 60s for 2 open consoles"
        assert wait_until(refused)
        # The keep-alive connection that waited for its next request is closed ...
        idle.settimeout(10)
        assert idle.recv(4096) == b""
        # ... while the consoles go on relaying.
        await echo(first, b"during the drain")
        await echo(second, "text too")
        await first.close()
        # The first console has left the books once its request is logged: one still open, the
        # drain goes on.
        await asyncio.to_thread(wait_until, lambda: sum('\\"GET /\\" ' in line for line in svc.stdout.lines) == 1,
                                what="the first console's request line")
        assert svc.alive()
        await echo(second, b"last one standing")
        await second.close()
        assert svc.wait(15) == 0
        return time.monotonic() - started

    took = run(session())
    end = parse_log_line(svc.stdout.wait_for("Drain ended"))["msg"]
    match = re.fullmatch(r"Drain ended: 0 open consoles left after (\d+\.\d)s", end)
    assert match, end
    assert float(match.group(1)) <= took + 0.1
    idle.close()


def test_drain_time_runs_out_with_consoles_still_open(start_service, node):
    svc = start_service(env=node_env(node, DRAIN_SECONDS="1"))

    async def session():
        ws = await open_console(token_for(record(node)))
        await echo(ws, b"x")
        svc.proc.send_signal(signal.SIGTERM)
        assert svc.wait(15) == 0
        with pytest.raises(websockets.ConnectionClosed):
            await asyncio.wait_for(ws.recv(), 10)

    run(session())
    end = parse_log_line(svc.stdout.wait_for("Drain ended"))["msg"]
    assert re.fullmatch(r"Drain ended: 1 open consoles left after 1\.\ds", end), end


def test_a_second_sigterm_ends_the_drain_at_once(start_service, node):
    svc = start_service(env=node_env(node, DRAIN_SECONDS="600"))

    async def session():
        ws = await open_console(token_for(record(node)))
        await echo(ws, b"x")
        svc.proc.send_signal(signal.SIGTERM)
        svc.stdout.wait_for("Drain started")
        svc.proc.send_signal(signal.SIGTERM)
        assert svc.wait(5) == -signal.SIGTERM
        await ws.close()

    run(session())
    assert not [line for line in svc.stdout.lines if "Drain ended" in line]


def test_a_new_instance_takes_over_while_the_old_one_drains(start_service, node):
    old = start_service(env=node_env(node, DRAIN_SECONDS="60", PROMETHEUS_METRICS="true"))

    async def session():
        kept = await open_console(token_for(record(node)))
        await echo(kept, b"old instance")
        old.proc.send_signal(signal.SIGTERM)
        old.stdout.wait_for("Drain started")
        new = start_service(env=node_env(node, DRAIN_SECONDS="60"))
        fresh = await open_console(token_for(record(node, vmid=200)))
        await echo(fresh, b"new instance")
        new.stdout.wait_for("Starting VNC Proxy for 200 on pve1")
        assert not [line for line in old.stdout.lines if "for 200 on" in line]
        await echo(kept, b"still the old one")
        await kept.close()
        assert old.wait(15) == 0
        await echo(fresh, b"unaffected")
        await fresh.close()

    run(session())
