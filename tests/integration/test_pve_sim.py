"""pve-sim, the simulated Proxmox VE node: its API answers, its ticket checks and its console
endpoint (echo and bridge to a VNC server), driven by independent clients (http.client,
python3-websockets)."""
from __future__ import annotations

import asyncio
import gzip
import json
import socket
import ssl
import threading
import urllib.parse

import pytest
import websockets

from harness import make_certificate, wait_until
from pve import PveSim, start_pve_sim  # noqa: F401  (fixture)
from tokens import PASSWORD

FORM = {"Content-Type": "application/x-www-form-urlencoded"}


def run(coro):
    return asyncio.run(asyncio.wait_for(coro, timeout=20))


async def open_console(node: PveSim, url: str, headers: dict[str, str]):
    return await websockets.connect(url, ssl=node.ssl_context(), extra_headers=headers, max_size=None,
                                    compression=None)


async def refused_status(node: PveSim, url: str, headers: dict[str, str]) -> int:
    with pytest.raises(websockets.exceptions.InvalidStatusCode) as refused:
        await open_console(node, url, headers)
    return refused.value.status_code


# --- login ---------------------------------------------------------------------------------------

@pytest.mark.parametrize("form, status", [
    ({"username": "root@pam", "password": PASSWORD}, 200),
    ({"username": "alice@pve", "password": "a b&c=d"}, 200),
    ({"username": "root@pam", "password": "wrong"}, 401),
    ({"username": "root@pve", "password": PASSWORD}, 401),
    ({"username": "root@pam"}, 401),
    ({}, 401),
])
def test_login_checks_the_configured_accounts(start_pve_sim, form, status):
    node = start_pve_sim(users=["root@pam:" + PASSWORD, "alice@pve:a b&c=d"])
    got, headers, body = node.request("POST", "/api2/json/access/ticket", urllib.parse.urlencode(form), FORM)
    assert got == status
    assert headers["Content-Type"] == "application/json;charset=UTF-8"
    data = json.loads(body)["data"]
    if status == 401:
        assert data is None
        return
    assert data["username"] == form["username"]
    assert data["ticket"].startswith(f"PVE:{form['username']}:")
    assert "::" in data["ticket"]
    time, _, rest = data["CSRFPreventionToken"].partition(":")
    assert len(time) == 8 and int(time, 16) > 0 and rest


def test_every_login_gets_its_own_ticket(start_pve_sim):
    node = start_pve_sim()
    first, second = node.login(), node.login()
    assert first[0] != second[0] and first[1] != second[1]


def test_login_wants_post_and_unknown_paths_are_not_implemented(start_pve_sim):
    node = start_pve_sim()
    assert node.request("GET", "/api2/json/access/ticket")[0] == 501
    assert node.request("POST", "/api2/json/nodes/pve/qemu/100/status")[0] == 501
    assert node.request("POST", "/api2/json/nodes/pve/docker/100/vncproxy")[0] == 501


def test_gzip_answers_only_when_the_client_accepts_them(start_pve_sim):
    node = start_pve_sim("--gzip")
    body = urllib.parse.urlencode({"username": "root@pam", "password": PASSWORD})
    _, headers, raw = node.request("POST", "/api2/json/access/ticket", body, {**FORM, "Accept-Encoding": "gzip"})
    assert headers["Content-Encoding"] == "gzip"
    assert json.loads(gzip.decompress(raw))["data"]["username"] == "root@pam"
    _, headers, raw = node.request("POST", "/api2/json/access/ticket", body, FORM)
    assert headers["Content-Encoding"] is None
    assert json.loads(raw)["data"]["username"] == "root@pam"


# --- VNC proxy -----------------------------------------------------------------------------------

def test_vncproxy_grants_a_ticket_that_needs_escaping(start_pve_sim):
    node = start_pve_sim()
    ticket, csrf = node.login()
    status, data = node.vncproxy(ticket, csrf, node="pve1", kind="lxc", vmid="123")
    assert status == 200
    assert data["port"].isdigit() and 5900 <= int(data["port"]) < 6000
    assert data["ticket"].startswith("PVEVNC:")
    for c in ":=+/":
        assert c in data["ticket"]
    assert data["user"] == "root@pam"
    assert data["upid"].startswith("UPID:pve1:") and ":vncproxy:123:" in data["upid"]
    assert data["cert"] == node.cert.read_text()


@pytest.mark.parametrize("case", ["no cookie", "empty cookie", "unknown ticket", "no csrf", "wrong csrf",
                                  "csrf of another login"])
def test_vncproxy_refuses_without_a_valid_login(start_pve_sim, case):
    node = start_pve_sim()
    ticket, csrf = node.login()
    _, other_csrf = node.login()
    headers = node.auth_headers(ticket, csrf)
    if case == "no cookie":
        del headers["Cookie"]
    elif case == "empty cookie":
        headers["Cookie"] = "PVEAuthCookie=;"
    elif case == "unknown ticket":
        headers["Cookie"] = "PVEAuthCookie=" + urllib.parse.quote(ticket[:-4] + "AAA=", safe="") + ";"
    elif case == "no csrf":
        del headers["CSRFPreventionToken"]
    elif case == "wrong csrf":
        headers["CSRFPreventionToken"] = csrf + "x"
    else:
        headers["CSRFPreventionToken"] = other_csrf
    status, _, body = node.request("POST", "/api2/json/nodes/pve/qemu/100/vncproxy", headers=headers)
    assert status == 401
    assert json.loads(body) == {"data": None}


def test_the_cookie_is_found_among_others_and_percent_decoded(start_pve_sim):
    node = start_pve_sim()
    ticket, csrf = node.login()
    cookie = f"theme=dark; PVEAuthCookie={urllib.parse.quote(ticket, safe='')}; lang=en"
    status, _, _ = node.request("POST", "/api2/json/nodes/pve/qemu/100/vncproxy",
                                headers={"Cookie": cookie, "CSRFPreventionToken": csrf})
    assert status == 200


# --- console endpoint ----------------------------------------------------------------------------

def granted_console(node: PveSim, vmid: str = "100"):
    ticket, csrf = node.login()
    status, data = node.vncproxy(ticket, csrf, vmid=vmid)
    assert status == 200
    return node.console_url(data["port"], data["ticket"], vmid=vmid), node.auth_headers(ticket, csrf), data


def test_console_echoes_messages_with_their_type(start_pve_sim):
    node = start_pve_sim("--echo")
    url, headers, _ = granted_console(node)

    async def talk():
        ws = await open_console(node, url, headers)
        try:
            for message in [b"\x00\x01binary", "text \u00e9", b"", b"x" * 300000]:
                await ws.send(message)
                assert await ws.recv() == message
            await ws.ping(b"are you there")
        finally:
            await ws.close()
        return ws.close_code

    assert run(talk()) == 1000
    assert ("GET", "/api2/json/nodes/pve/qemu/100/vncwebsocket", 101) in node.requests()


@pytest.mark.parametrize("case", ["other vncticket", "other port", "other vmid", "no cookie", "wrong csrf"])
def test_console_refuses_what_was_not_granted(start_pve_sim, case):
    node = start_pve_sim()
    url, headers, data = granted_console(node)
    port, ticket, vmid = data["port"], data["ticket"], "100"
    if case == "other vncticket":
        ticket = ticket.replace("+/+/", "/+/+")
    elif case == "other port":
        port = str(int(port) + 1)
    elif case == "other vmid":
        vmid = "101"
    elif case == "no cookie":
        del headers["Cookie"]
    else:
        headers["CSRFPreventionToken"] = "nope"
    assert run(refused_status(node, node.console_url(port, ticket, vmid=vmid), headers)) == 401
    # The simulator logs a request once it has answered it, so the line may trail the answer.
    refused = ("GET", f"/api2/json/nodes/pve/qemu/{vmid}/vncwebsocket", 401)
    wait_until(lambda: node.requests()[-1] == refused, timeout=5, what=f"{refused} logged last")


def test_expired_vnc_tickets_are_refused(start_pve_sim):
    node = start_pve_sim("--vnc-ticket-ttl", "0")
    url, headers, _ = granted_console(node)
    assert run(refused_status(node, url, headers)) == 401


def test_accept_any_vncticket_still_wants_a_login(start_pve_sim):
    node = start_pve_sim("--accept-any-vncticket")
    ticket, csrf = node.login()
    url = node.console_url("5999", "made up by the test", vmid="777")

    async def talk():
        ws = await open_console(node, url, node.auth_headers(ticket, csrf))
        await ws.send(b"hi")
        reply = await ws.recv()
        await ws.close()
        return reply

    assert run(talk()) == b"hi"
    assert run(refused_status(node, url, {})) == 401


def test_console_without_upgrade_is_refused(start_pve_sim):
    node = start_pve_sim()
    url, headers, _ = granted_console(node)
    path = url.split(str(node.port), 1)[1]
    assert node.request("GET", path, headers=headers)[0] == 400


class FakeVncServer:
    """A TCP server that greets like a VNC server, records what it receives and can hang up."""

    def __init__(self):
        self.sock = socket.create_server(("127.0.0.1", 0))
        self.port = self.sock.getsockname()[1]
        self.received = bytearray()
        self.connected = threading.Event()
        self.ended = threading.Event()
        self.conn: socket.socket | None = None
        threading.Thread(target=self._serve, daemon=True).start()

    def _serve(self):
        self.conn, _ = self.sock.accept()
        self.conn.sendall(b"RFB 003.008\n")
        self.connected.set()
        while True:
            try:
                chunk = self.conn.recv(65536)
            except OSError:
                break
            if not chunk:
                break
            self.received += chunk
        self.ended.set()

    def hang_up(self):
        self.conn.shutdown(socket.SHUT_RDWR)
        self.conn.close()

    def close(self):
        self.sock.close()


@pytest.fixture
def vnc_console(start_pve_sim):
    """A fake VNC server, a node that bridges its consoles to it, and one console granted there:
    (vnc, node, url, headers)."""
    vnc = FakeVncServer()
    try:
        node = start_pve_sim("--vnc", f"127.0.0.1:{vnc.port}")
        url, headers, _ = granted_console(node)
        yield vnc, node, url, headers
    finally:
        vnc.close()


def test_console_bridges_to_the_vnc_server_both_ways(vnc_console):
    vnc, node, url, headers = vnc_console

    async def talk():
        ws = await open_console(node, url, headers)
        greeting = await ws.recv()
        await ws.send(b"RFB 003.008\n")
        await ws.send(b"\x01" * 100000)
        await ws.close()
        return greeting

    assert run(talk()) == b"RFB 003.008\n"
    assert vnc.ended.wait(10), "the bridge did not close the VNC connection"
    assert bytes(vnc.received) == b"RFB 003.008\n" + b"\x01" * 100000


def test_console_closes_when_the_vnc_server_hangs_up(vnc_console):
    vnc, node, url, headers = vnc_console

    async def talk():
        ws = await open_console(node, url, headers)
        assert await ws.recv() == b"RFB 003.008\n"
        vnc.hang_up()
        with pytest.raises(websockets.exceptions.ConnectionClosed):
            await ws.recv()
        return ws.close_code

    assert run(talk()) == 1000


def test_many_consoles_at_once(start_pve_sim):
    node = start_pve_sim("--accept-any-vncticket")
    ticket, csrf = node.login()
    headers = node.auth_headers(ticket, csrf)
    count = 200

    async def one(i: int, start: asyncio.Event):
        ws = await open_console(node, node.console_url("5900", "t", vmid=str(100 + i)), headers)
        await start.wait()
        payload = f"console {i}".encode() * 10
        await ws.send(payload)
        assert await ws.recv() == payload
        await ws.close()

    async def all_of_them():
        start = asyncio.Event()
        tasks = [asyncio.create_task(one(i, start)) for i in range(count)]
        def opened():
            return sum(1 for line in node.requests() if line[2] == 101) >= count
        await asyncio.to_thread(wait_until, opened, timeout=30, what=f"{count} consoles open")
        start.set()  # every console is open at this point
        await asyncio.gather(*tasks)

    run(all_of_them())
    assert node.alive()


# --- certificate ---------------------------------------------------------------------------------

def test_generated_certificate_names_the_given_hosts(start_pve_sim):
    node = start_pve_sim(hosts=["pve.example", "127.0.0.1"])
    ctx = ssl.create_default_context(cafile=str(node.cert))
    with socket.create_connection(("127.0.0.1", node.port)) as raw:
        with ctx.wrap_socket(raw, server_hostname="pve.example") as tls:
            assert dict(x[0] for x in tls.getpeercert()["subject"])["commonName"] == "pve.example"
    with socket.create_connection(("127.0.0.1", node.port)) as raw:
        with pytest.raises(ssl.SSLCertVerificationError):
            ctx.wrap_socket(raw, server_hostname="localhost")


def test_serves_a_given_certificate(start_pve_sim, tmp_path):
    cert, key = make_certificate(tmp_path / "given", hosts=("node.test",))
    node = start_pve_sim(cert=(cert, key))
    assert node.cert.read_text() == cert.read_text()
    ctx = ssl.create_default_context(cafile=str(cert))
    with socket.create_connection(("127.0.0.1", node.port)) as raw:
        with ctx.wrap_socket(raw, server_hostname="node.test"):
            pass
