"""The development routes: /vnc makes a token and test page, /dump logs a token's record."""
from __future__ import annotations

import json
import re
import urllib.parse

import pytest

from harness import parse_log_line
from pve import start_pve_sim  # noqa: F401  (fixture)
from tokens import KEY, PASSWORD, envelope, sign

DEV = {"DEV_MODE": "true", "JWT_SIGN_KEY": KEY.decode()}
STYLE = "width: 100%; height: 100%;border: none;position: absolute;left: 0; top: 0;"


def expected_page(novnc_host, page_host, password, token, encrypt):
    src = (f"https://{novnc_host}/noVNC/vnc.html?host={page_host}&amp;port=8080"
           f"&amp;password={password}&amp;path=%3Fpayload%3D{token}&amp;encrypt={encrypt}"
           "&amp;logging=debug&amp;scale=true&amp;autoconnect=true")
    return f'<iframe\n        src="{src}"\n        style="{STYLE}">\n\t\t</iframe>\n\t\t'.encode()


def token_in(page: bytes) -> str:
    return re.search(rb"path=%3Fpayload%3D([A-Za-z0-9_.-]*)&amp;", page).group(1).decode()


@pytest.mark.parametrize("value", [None, "", "True", "TRUE", "1", "yes"])
def test_routes_absent_unless_switched_on(start_service, value):
    env = {"JWT_SIGN_KEY": KEY.decode()}
    if value is not None:
        env["DEV_MODE"] = value
    svc = start_service(env=env)
    for path in ("/vnc", "/dump", "/vnc?vm=1", "/dump?payload=x"):
        assert svc.get(path)[::2] == (404, b"404 page not found")
    assert not [line for line in svc.stdout.lines if "dev mode" in line]


def test_switched_on_warns(start_service):
    svc = start_service(env=DEV)
    svc.stdout.wait_for("Start listening on port 8080")  # both lines are in
    fields = parse_log_line(svc.stdout.lines[0])
    assert (fields["level"], fields["msg"]) == ("warning", "Running in dev mode, for production use unset DEV_MODE")
    assert parse_log_line(svc.stdout.lines[1])["msg"] == "Start listening on port 8080"


@pytest.fixture
def dev_stack(start_service, start_pve_sim):
    def start(extra_env=None, **sim):
        node = start_pve_sim(port=8006, **sim)
        env = dict(DEV, SSL_CERT_FILE=str(node.cert), DEV_NOVNC_HOST="novnc.test:8443", DEV_VNC_PASSWORD="v n&c")
        env.update(extra_env or {})
        return node, start_service(env=env)
    return start


@pytest.mark.parametrize("host_header,page_host", [
    ("consolegate.example:8080", "consolegate.example"),
    ("consolegate.example", "consolegate.example"),
    ("[::1]:8080", "[::1]"),
    ("[2001:db8::7]", "[2001:db8::7]"),
    ('evil"><script>x', "evil&#34;&gt;&lt;script&gt;x"),
])
def test_vnc_page_bytes(dev_stack, host_header, page_host):
    node, svc = dev_stack()
    status, headers, page = svc.get("/vnc?host=localhost&node=pve1&user=root%40pam&password=" + PASSWORD + "&vm=100",
                                    headers={"Host": host_header})
    assert status == 200
    assert headers["Content-Type"] == "text/html; charset=utf-8"
    token = token_in(page)
    assert token.count(".") == 2
    assert page == expected_page("novnc.test:8443", page_host, "v+n%26c", token, "false")
    assert svc.stdout.wait_for("Generating VNC URL for")
    assert parse_log_line(svc.stdout.wait_for("Generating VNC URL for"))["msg"] == \
        "Generating VNC URL for 100 on localhost"
    # The defaults: port 8006, type qemu; login first, then the VNC proxy of that guest.
    # The node logs a request after answering it: wait for the line.
    node.stdout.wait_for(lambda line: "/vncproxy " in line)
    assert node.requests()[:2] == [("POST", "/api2/json/access/ticket", 200),
                                   ("POST", "/api2/json/nodes/pve1/qemu/100/vncproxy", 200)]


def test_vnc_token_is_accepted_by_dump_with_the_password_masked(dev_stack):
    node, svc = dev_stack()
    _, _, page = svc.get("/vnc?host=localhost&node=pve1&user=root%40pam&password=" + PASSWORD + "&vm=100&type=lxc")
    status, headers, body = svc.get("/dump?payload=" + token_in(page))
    assert (status, body) == (200, b"The decoded payload has been dumped to the console")
    dumped = parse_log_line(svc.stdout.wait_for('"virtualization'))["msg"]
    record = json.loads(dumped)
    assert record["virtualization"] == "lxc" and record["vmId"] == "100" and record["NodePort"] == "8006"
    assert record["nodeUser"] == "root@pam" and record["nodeUrl"] == "localhost"
    assert record["vncProxyTicket"].startswith("PVEVNC:") and record["vncProxyPort"]
    assert record["nodePassword"] == "********"
    assert PASSWORD not in svc.stdout.text


def test_vnc_with_empty_port_and_type(dev_stack):
    node, svc = dev_stack()
    _, _, page = svc.get("/vnc?host=localhost&node=pve1&user=root%40pam&password=" + PASSWORD + "&vm=100&port=&type=")
    svc.get("/dump?payload=" + token_in(page))
    dumped = parse_log_line(svc.stdout.wait_for('"virtualization'))["msg"]
    record = json.loads(dumped)
    assert record["NodePort"] == "" and record["virtualization"] == ""
    # The node could not be reached with an empty port: the ticket stays empty, the page still comes.
    assert record["vncProxyTicket"] == ""
    assert svc.stdout.wait_for("Failed authenticating to PVE: ")


def test_vnc_encrypt_follows_tls_cert(dev_stack, server_cert):
    node, svc = dev_stack({"TLS_CERT": str(server_cert[0]), "TLS_KEY": str(server_cert[1])})
    status, _, page = svc.get("/vnc?host=localhost&node=pve1&user=root%40pam&password=" + PASSWORD + "&vm=100")
    assert status == 200 and b"&amp;encrypt=true&amp;" in page


def test_vnc_without_signing_key_still_answers(start_service, start_pve_sim):
    node = start_pve_sim(port=8006)
    svc = start_service(env={"DEV_MODE": "true", "SSL_CERT_FILE": str(node.cert)})
    status, _, page = svc.get("/vnc?host=localhost&node=pve1&user=root%40pam&password=" + PASSWORD + "&vm=100")
    assert status == 200
    assert b"&amp;path=%3Fpayload%3D&amp;encrypt=false" in page
    assert svc.stdout.wait_for("JWT_SIGN_KEY environment variable not set")


def test_dump_refusals(start_service):
    svc = start_service(env=DEV)
    assert svc.get("/dump")[::2] == (400, b"Missing payload parameter")
    assert svc.get("/dump?payload=")[::2] == (400, b"Missing payload parameter")
    expired = sign({"encryptedPayload": envelope(b"{}"), "exp": 1})
    assert svc.get("/dump?payload=" + expired)[::2] == (400, b"Invalid Payload provided")
    svc.stdout.wait_for(lambda line: line == "token has invalid claims: token is expired")
    tampered = expired[:-3] + ("A" if expired[-3] != "A" else "B") + expired[-2:]
    assert svc.get("/dump?payload=" + tampered)[::2] == (400, b"Invalid Payload provided")
    svc.stdout.wait_for(lambda line: line == "token signature is invalid: signature is invalid")


def test_dump_of_an_envelope_that_yields_nothing_is_not_reported_as_dumped(start_service):
    svc = start_service(env=DEV)
    bad_iv = sign({"encryptedPayload": "abcd:" + "00" * 16})
    assert svc.get("/dump?payload=" + bad_iv)[::2] == (400, b"Failed decoding VNC config")
    svc.stdout.wait_for("Failed decrypting message, invalid IV length")
    no_cipher = sign({"encryptedPayload": "00" * 16})
    assert svc.get("/dump?payload=" + no_cipher)[::2] == (400, b"Failed decoding VNC config")


def test_dump_of_text_that_is_not_json_still_masks(start_service):
    svc = start_service(env=DEV)
    token = sign({"encryptedPayload": envelope(b'{"nodePassword":"hunter2", broken')})
    assert svc.get("/dump?payload=" + token)[0] == 200
    line = svc.stdout.wait_for("nodePassword")
    assert "hunter2" not in line and "********" in line


def test_dump_of_partial_block_is_a_500(start_service):
    svc = start_service(env=DEV)
    token = sign({"encryptedPayload": "00" * 16 + ":" + "ab" * 17})
    assert svc.get("/dump?payload=" + token)[::2] == (500, b"")
    svc.stderr.wait_for("panic recovered:")
