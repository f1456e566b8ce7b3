"""Starts pve-sim, the simulated Proxmox VE node, for tests that need a node.

    from pve import PveSim, start_pve_sim  # the fixture must be imported to be seen

    def test_something(start_pve_sim):
        node = start_pve_sim("--accept-any-vncticket", users=["root@pam:" + PASSWORD])
        node.port, node.cert            # where it listens, the certificate it serves
        node.login("root@pam", PASSWORD)  # -> (ticket, csrf) or None
        node.auth_headers(ticket, csrf)   # Cookie + CSRFPreventionToken for the console
        node.requests()                  # [("POST", "/api2/json/access/ticket", 200), ...]
        node.trust_env()                 # {"SSL_CERT_FILE": ...}: lets consolegate verify this node

pve-sim serves a self-signed certificate for localhost and 127.0.0.1 (or `hosts=`), written to
`node.cert`; giving consolegate SSL_CERT_FILE=node.cert makes both its Proxmox calls and its
console dial trust it, so tests need not switch verification off.

pve-sim runs with --log, so every request it served shows up in `requests()`.
"""
from __future__ import annotations

import http.client
import json
import pathlib
import re
import ssl
import tempfile
import urllib.parse
from typing import Iterable

import pytest

from tokens import KEY

from harness import BUILD, Process
from tokens import PASSWORD

PVE_SIM = BUILD / "pve-sim"
READY = re.compile(r"^pve-sim listening on (?P<host>\[[^\]]+\]|[^:\s]+):(?P<port>\d+)$")
REQUEST_LINE = re.compile(r"^(?P<method>[A-Z]+) (?P<path>/\S*) (?P<status>\d{3})$")


class PveSim(Process):
    """One pve-sim process. `args` are passed through (e.g. "--echo", "--vnc", "host:port",
    "--accept-any-vncticket", "--vnc-ticket-ttl", "5", "--gzip", "--threads", "2")."""

    def __init__(self, *args: str, directory: pathlib.Path | None = None, port: int = 0, listen: str = "127.0.0.1",
                 users: Iterable[str] = ("root@pam:" + PASSWORD,), hosts: Iterable[str] = (),
                 cert: tuple[pathlib.Path, pathlib.Path] | None = None, env: dict[str, str] | None = None,
                 timeout: float = 10.0, namespace=None):
        self._tmp = None
        if directory is None:
            self._tmp = tempfile.TemporaryDirectory(prefix="pve-sim-")
            directory = pathlib.Path(self._tmp.name)
        directory.mkdir(parents=True, exist_ok=True)
        self.cert = directory / f"pve-sim-{id(self)}.pem"
        argv = [str(PVE_SIM), "--listen", listen, "--port", str(port), "--write-cert", str(self.cert), "--log"]
        for user in users:
            argv += ["--user", user]
        for host in hosts:
            argv += ["--host", host]
        if cert is not None:
            argv += ["--cert", str(cert[0]), "--key", str(cert[1])]
        argv += list(args)
        if namespace is not None:  # a netns.Namespace: the node runs on a host of its own
            argv = namespace.argv(argv)
        super().__init__(argv, env=env)
        match = READY.match(self.stdout.wait_for(READY, timeout=timeout))
        self.host = match.group("host").strip("[]")
        self.port = int(match.group("port"))
        self._first_request_line = self.stdout.count()

    # --- talking to it -------------------------------------------------------------------------
    def ssl_context(self) -> ssl.SSLContext:
        """A client context that trusts exactly the certificate pve-sim serves."""
        ctx = ssl.create_default_context(cafile=str(self.cert))
        ctx.check_hostname = False
        return ctx

    def request(self, method: str, path: str, body: bytes | str | None = None,
                headers: dict[str, str] | None = None) -> tuple[int, http.client.HTTPMessage, bytes]:
        conn = http.client.HTTPSConnection(self.host, self.port, context=self.ssl_context(), timeout=10)
        try:
            conn.request(method, path, body=body, headers=headers or {})
            resp = conn.getresponse()
            return resp.status, resp.headers, resp.read()
        finally:
            conn.close()

    def login(self, user: str = "root@pam", password: str = PASSWORD) -> tuple[str, str] | None:
        status, _, body = self.request("POST", "/api2/json/access/ticket",
                                       body=urllib.parse.urlencode({"username": user, "password": password}),
                                       headers={"Content-Type": "application/x-www-form-urlencoded"})
        if status != 200:
            return None
        data = json.loads(body)["data"]
        return data["ticket"], data["CSRFPreventionToken"]

    def trust_env(self) -> dict[str, str]:
        return {"SSL_CERT_FILE": str(self.cert)}

    @staticmethod
    def auth_headers(ticket: str, csrf: str) -> dict[str, str]:
        return {"Cookie": f"PVEAuthCookie={urllib.parse.quote(ticket, safe='')};", "CSRFPreventionToken": csrf}

    def vncproxy(self, ticket: str, csrf: str, node: str = "pve", kind: str = "qemu", vmid: str = "100"):
        """(status, data) of a VNC proxy request."""
        status, _, body = self.request("POST", f"/api2/json/nodes/{node}/{kind}/{vmid}/vncproxy",
                                       headers=self.auth_headers(ticket, csrf))
        return status, json.loads(body)["data"]

    def console_url(self, port: str, vncticket: str, node: str = "pve", kind: str = "qemu", vmid: str = "100") -> str:
        query = urllib.parse.urlencode({"port": port, "vncticket": vncticket})
        return f"wss://{self.host}:{self.port}/api2/json/nodes/{node}/{kind}/{vmid}/vncwebsocket?{query}"

    def requests(self) -> list[tuple[str, str, int]]:
        """(method, path without query, status) of every request served so far."""
        out = []
        for line in self.stdout.lines[self._first_request_line:]:
            m = REQUEST_LINE.match(line)
            if m:
                out.append((m.group("method"), m.group("path"), int(m.group("status"))))
        return out

    def stop(self) -> int:
        code = super().stop()
        if self._tmp is not None:
            self._tmp.cleanup()
            self._tmp = None
        return code


def node_env(node: PveSim, **extra) -> dict[str, str]:
    """consolegate's environment for tests against `node`: the tokens' signing key, the node's
    certificate trusted, and `extra` (values as text)."""
    env = {"JWT_SIGN_KEY": KEY.decode(), "SSL_CERT_FILE": str(node.cert)}
    env.update({name: str(value) for name, value in extra.items()})
    return env


@pytest.fixture
def start_pve_sim(tmp_path):
    """start_pve_sim(*args, **kwargs) -> PveSim; every node is stopped after the test, and a
    sanitizer report on its standard error fails the test."""
    started: list[PveSim] = []

    def start(*args, **kwargs) -> PveSim:
        kwargs.setdefault("directory", tmp_path / f"pve-sim-{len(started)}")
        node = PveSim(*args, **kwargs)
        started.append(node)
        return node

    yield start
    reports = []
    for node in started:
        node.stop()
        reports += node.sanitizer_reports()
    assert not reports, "sanitizer reports:\n" + "\n".join(reports)


@pytest.fixture
def node(start_pve_sim):
    """A node that echoes what a console sends and takes any VNC ticket."""
    return start_pve_sim("--echo", "--accept-any-vncticket")
