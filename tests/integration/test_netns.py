"""The namespace helper the multi-host tests stand on: reachability over a link, a link taken
down and brought back, and nothing left behind however the block is left."""
from __future__ import annotations

import os
import subprocess

import pytest

import netns
from netns import Network

PROBE_PORT = 9500


def listener(ns) -> subprocess.Popen:
    """A TCP listener inside `ns` that accepts and holds connections."""
    code = ("import socket,time\n"
            "s=socket.socket(); s.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)\n"
            f"s.bind(('0.0.0.0', {PROBE_PORT})); s.listen(16); print('ready', flush=True)\n"
            "held=[]\n"
            "while True: held.append(s.accept()[0])\n")
    proc = subprocess.Popen(ns.argv(["/usr/bin/python3", "-c", code]), stdout=subprocess.PIPE, text=True)
    assert proc.stdout.readline().strip() == "ready"
    return proc


def reaches(ns, address: str, timeout: float = 1.0) -> bool:
    code = f"import socket; socket.create_connection(('{address}', {PROBE_PORT}), timeout={timeout})"
    return ns.run(["/usr/bin/python3", "-c", code], check=False, timeout=timeout + 10).returncode == 0


def leftovers(pid: int) -> tuple[list[str], str, str]:
    names = [n for n in os.listdir(netns.NETNS_DIR) if n.startswith(f"{netns.PREFIX}-{pid}-")] \
        if netns.NETNS_DIR.is_dir() else []
    links = subprocess.run(["ip", "-o", "link"], capture_output=True, text=True, timeout=10).stdout
    addresses = subprocess.run(["ip", "-o", "addr"], capture_output=True, text=True, timeout=10).stdout
    return names, " ".join(l.split(":")[1].strip() for l in links.splitlines() if ": cga" in l or ": cgb" in l), \
        " ".join(a for a in addresses.split() if a.startswith("10.200."))


def test_links_carry_traffic_between_namespaces_and_go_down_and_up():
    with Network() as net:
        a, b = net.namespace("a"), net.namespace("b")
        to_a, a_b = net.link(net.here, a), net.link(a, b)
        assert to_a.peer(a) is net.here and a_b.peer(b) is a
        # Each link is a /30 of its own from 10.200.0.0/16.
        addresses = [to_a.address(net.here), to_a.address(a), a_b.address(a), a_b.address(b)]
        assert len(set(addresses)) == 4 and all(x.startswith("10.200.") for x in addresses)
        server = listener(a)
        try:
            assert reaches(net.here, to_a.address(a)) and reaches(b, a_b.address(a))
            # b has no route to the test's namespace: links do not forward for one another.
            assert not reaches(b, to_a.address(net.here))
            a_b.down()
            assert not reaches(b, a_b.address(a))
            a_b.up()
            assert reaches(b, a_b.address(a), timeout=5)
            a_b.down(b)  # one end is enough to stop it
            assert not reaches(b, a_b.address(a))
            a_b.up(b)
            # An extra address in the caller's namespace, routed to from a namespace.
            net.here.add_address("10.200.0.77/32")
            a.add_route("10.200.0.77/32", to_a.address(net.here))
            assert "10.200.0.77" in leftovers(os.getpid())[2]
            with pytest.raises(ValueError):
                to_a.address(b)
        finally:
            server.kill()
            server.wait(10)
    assert leftovers(os.getpid()) == ([], "", "")


def test_everything_goes_on_an_exception():
    with pytest.raises(RuntimeError):
        with Network() as net:
            net.link(net.here, net.namespace("x"))
            net.here.add_address("10.200.0.78/32")
            raise RuntimeError("the test failed half-way")
    assert leftovers(os.getpid()) == ([], "", "")


def test_namespaces_of_a_dead_run_are_removed():
    dead = subprocess.Popen(["true"])
    dead.wait(10)
    name = f"{netns.PREFIX}-{dead.pid}-1-stale"
    subprocess.run(["ip", "netns", "add", name], check=True, timeout=10)
    try:
        assert name in netns.remove_stale()
        assert name not in os.listdir(netns.NETNS_DIR)
    finally:
        subprocess.run(["ip", "netns", "delete", name], capture_output=True, timeout=10)
