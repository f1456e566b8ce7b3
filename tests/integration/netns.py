"""Network namespaces joined by veth pairs, for tests that need several hosts on one machine
(several services on the fixed port 8080, a link that goes away under a live connection).

    from netns import Network

    with Network() as net:                   # everything it made is removed on every way out
        a = net.namespace("balancer")        # a new namespace with its loopback up
        b = net.namespace("instance")
        link = net.link(net.here, a)         # a veth pair; each end gets an address of one /30
        link.address(a)                      # "10.200.1.2": where `a` is reached over this link
        proc = subprocess.Popen(a.argv(["prog", "--flag"]))  # runs inside `a`
        a.run(["ip", "route"])               # a short command inside `a`, checked, bounded in time
        link.down(); link.up()               # takes both ends down / brings them back
        link.down(b)                         # or only the end in `b`

`net.here` is the namespace the test itself runs in (tests/integration/run gives it a private
one). Only 10.200.0.0/16 addresses are used, each link a /30 of its own, and no default route
is ever set, so no packet can leave through a real interface. Namespace names carry the
creating process's id, so a later run removes what a killed run left behind.
"""
from __future__ import annotations

import atexit
import ipaddress
import itertools
import os
import pathlib
import re
import subprocess
from typing import Sequence

COMMAND_TIMEOUT = 10.0
PREFIX = "cgt"
NETNS_DIR = pathlib.Path("/run/netns")
_NAME = re.compile(rf"^{PREFIX}-(?P<pid>\d+)-\d+")
_counter = itertools.count(1)
_subnets = itertools.count(1)
SUBNETS = ipaddress.ip_network("10.200.0.0/16")  # links from 10.200.1.0/30 on; 10.200.0.0/24 for extra addresses


def _ip(*args: str, check: bool = True) -> subprocess.CompletedProcess:
    return subprocess.run(["ip", *args], capture_output=True, text=True, timeout=COMMAND_TIMEOUT, check=check)


def _pid_alive(pid: int) -> bool:
    try:
        os.kill(pid, 0)
    except ProcessLookupError:
        return False
    except PermissionError:
        return True
    return True


def remove_stale() -> list[str]:
    """Deletes the namespaces of this module whose creating process is gone; returns their names."""
    removed = []
    if not NETNS_DIR.is_dir():
        return removed
    for entry in NETNS_DIR.iterdir():
        m = _NAME.match(entry.name)
        if m and not _pid_alive(int(m.group("pid"))):
            _ip("netns", "delete", entry.name, check=False)
            removed.append(entry.name)
    return removed


class Namespace:
    """One network namespace; `name` None is the caller's own."""

    def __init__(self, name: str | None, undo: list | None = None):
        self.name = name
        # What must be taken back by hand on close: only in the caller's namespace, since a
        # deleted namespace takes its addresses and routes with it.
        self._undo = undo if name is None else None

    def argv(self, argv: Sequence[str]) -> list[str]:
        """The command line that runs `argv` inside this namespace."""
        return list(argv) if self.name is None else ["ip", "netns", "exec", self.name, *argv]

    def run(self, argv: Sequence[str], timeout: float = COMMAND_TIMEOUT, check: bool = True) -> subprocess.CompletedProcess:
        return subprocess.run(self.argv(argv), capture_output=True, text=True, timeout=timeout, check=check)

    def ip(self, *args: str) -> subprocess.CompletedProcess:
        return self.run(["ip", *args])

    def add_address(self, cidr: str, device: str = "lo"):
        """An extra address, e.g. a /32 on the loopback that several namespaces route to."""
        self.ip("addr", "add", cidr, "dev", device)
        if self._undo is not None:
            self._undo.append(["addr", "del", cidr, "dev", device])

    def add_route(self, destination: str, via: str):
        self.ip("route", "add", destination, "via", via)
        if self._undo is not None:
            self._undo.append(["route", "del", destination, "via", via])

    def __repr__(self):
        return f"Namespace({self.name or 'here'})"


class Link:
    """A veth pair between two namespaces, with one address of a /30 on each end."""

    def __init__(self, a: Namespace, b: Namespace, devices: tuple[str, str], addresses: tuple[str, str]):
        self.ends = {id(a): (a, devices[0], addresses[0]), id(b): (b, devices[1], addresses[1])}

    def _end(self, ns: Namespace):
        try:
            return self.ends[id(ns)]
        except KeyError:
            raise ValueError(f"{ns!r} is not an end of this link") from None

    def address(self, ns: Namespace) -> str:
        """The address of the end in `ns` (where `ns` is reached over this link)."""
        return self._end(ns)[2]

    def device(self, ns: Namespace) -> str:
        return self._end(ns)[1]

    def peer(self, ns: Namespace) -> Namespace:
        return next(end[0] for key, end in self.ends.items() if key != id(ns))

    def _set(self, state: str, ns: Namespace | None):
        for end_ns, device, _ in ([self._end(ns)] if ns is not None else self.ends.values()):
            end_ns.ip("link", "set", device, state)

    def down(self, ns: Namespace | None = None):
        """Takes the end in `ns` down, or both ends: traffic stops without a reset."""
        self._set("down", ns)

    def up(self, ns: Namespace | None = None):
        self._set("up", ns)


class Network:
    """Makes namespaces and links and removes all of them on close (also at interpreter exit)."""

    def __init__(self):
        self._undo: list[list[str]] = []
        self.here = Namespace(None, self._undo)
        self._namespaces: list[Namespace] = []
        self._ends: list[list] = []  # [namespace, device] of every veth end made
        self._closed = False
        remove_stale()
        atexit.register(self.close)

    def __enter__(self) -> "Network":
        return self

    def __exit__(self, *exc):
        self.close()

    def namespace(self, label: str = "ns") -> Namespace:
        name = f"{PREFIX}-{os.getpid()}-{next(_counter)}-{label}"[:64]
        if not re.fullmatch(r"[A-Za-z0-9_.-]+", name):
            raise ValueError(f"bad namespace label {label!r}")
        _ip("netns", "add", name)
        ns = Namespace(name)
        self._namespaces.append(ns)
        ns.ip("link", "set", "lo", "up")
        return ns

    def link(self, a: Namespace, b: Namespace) -> Link:
        n = next(_subnets)
        network = SUBNETS.network_address + 256 + 4 * (n - 1)  # 10.200.0.0/24 stays free
        if network not in SUBNETS:
            raise RuntimeError("out of 10.200.0.0/16 subnets")
        first, second = network + 1, network + 2
        tag = f"{os.getpid() % 100000}x{n}"
        devices = [f"cga{tag}", f"cgb{tag}"]
        # Both ends are made in the caller's namespace and then moved, so the names never
        # meet an interface of another run; until moved, an end is ours to delete.
        _ip("link", "add", devices[0], "type", "veth", "peer", "name", devices[1])
        ends = [[self.here, devices[0]], [self.here, devices[1]]]
        self._ends += ends
        for end, ns in zip(ends, (a, b)):
            if ns.name is not None:
                _ip("link", "set", end[1], "netns", ns.name)
                end[0] = ns
        for ns, dev, addr in ((a, devices[0], first), (b, devices[1], second)):
            ns.ip("addr", "add", f"{addr}/30", "dev", dev)
            ns.ip("link", "set", dev, "up")
        return Link(a, b, (devices[0], devices[1]), (str(first), str(second)))

    def close(self):
        if self._closed:
            return
        self._closed = True
        # Deleting a namespace deletes the veth ends inside it, and with them their peers;
        # links whose both ends stayed here are deleted by name.
        for ns, dev in reversed(self._ends):
            if ns.name is None:
                _ip("link", "delete", dev, check=False)
        for ns in reversed(self._namespaces):
            _ip("netns", "delete", ns.name, check=False)
        for args in reversed(self._undo):
            _ip(*args, check=False)
        atexit.unregister(self.close)
