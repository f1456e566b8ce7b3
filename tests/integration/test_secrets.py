"""The check that keeps credentials out of the service's output (run after every test that
starts the service) must itself recognise them, and must let the development dump show
what it shows on purpose."""
import pytest

from harness import secret_leaks
from tokens import KEY, PASSWORD, VNC_TICKET


@pytest.mark.parametrize("line,leak", [
    (f'level=info msg="key {KEY.decode()}"', True),
    (f'level=error msg="login as root@pam:{PASSWORD} refused"', True),
    ('msg="Cookie: PVEAuthCookie=PVE%3Aroot%40pam%3A65A1B2C3%3A%3A%2B%2F%2B%2Fabc;"', True),
    ("PVE:root@pam:65A1B2C3::+/+/q83mZ==", True),
    ("CSRFPreventionToken: 65A1B2C3:AbCdEfGhIjKlMnOpQrStUvWxYz0123456789+/AbCde", True),
    ("PVEVNC:65A1B2C3::+/+/ticket", True),
    (f"vncticket={VNC_TICKET}", True),
    # The dump shows a record's VNC ticket on purpose, and nothing else secret.
    ('level=info msg="{\\"nodePassword\\":\\"********\\",\\"vncProxyTicket\\":\\"PVEVNC:65A1B2C3::+/+/x==\\"}"', False),
    (f'level=info msg="{{\\"nodePassword\\":\\"{PASSWORD}\\",\\"vncProxyTicket\\":\\"PVEVNC:65A1B2C3::x\\"}}"', True),
    ('time="2026-12-16T22:50:27Z" level=info msg="Start listening on port 8080"', False),
    ('msg="127.0.0.1 - vm [16/Dec/2026:22:50:27 +0000] \\"GET /ready\\" 200 2 \\"\\" \\"\\" (1ms)"', False),
])
def test_leak_check_recognises_credentials(line, leak):
    assert bool(secret_leaks([line])) == leak
