"""consolegatectl, the operator's companion command, as built beside the service: its version,
its help, and `check`, which judges a configuration the way a start would read it (environment,
the .env of the working directory, the TLS pair) without serving anything. The start itself warns
on standard error about the two mistakes that do not stop it, in the same words."""
from __future__ import annotations

import re
import socket
import subprocess

import pytest

from deploy import VERSION, run, tool
from harness import BUILD, PORT, REPO, SANITIZER_ENV, make_certificate

CTL = BUILD / "consolegatectl"
KEY_32 = "k" * 32
WRONG_LENGTH = ("JWT_SIGN_KEY is 5 bytes long; the record's envelope needs 16, 24 or 32 bytes (AES-128, -192, -256), "
                "so every console will fail")
NO_KEY = "JWT_SIGN_KEY is not set, so no console can be opened and /status refuses everyone"
OK_PLAIN = "OK: a start here would serve plain HTTP on port 8080"
OK_HTTPS = "OK: a start here would serve HTTPS on port 8080"


def ctl(*args: str, env: dict[str, str] | None = None, cwd=None) -> subprocess.CompletedProcess:
    return subprocess.run([str(CTL), *args], env={"PATH": "/usr/bin:/bin", **SANITIZER_ENV, **(env or {})}, cwd=cwd,
                          capture_output=True, text=True, timeout=30)


def test_version_names_the_version_file_and_the_commit():
    result = ctl("version")
    assert (result.returncode, result.stderr) == (0, "")
    match = re.fullmatch(r"consolegate (\S+)(?: \(commit ([0-9a-f]{12})(-dirty)?\))?\n", result.stdout)
    assert match and match.group(1) == VERSION, result.stdout
    if (REPO / ".git").exists():
        # A commit of this repository (HEAD may have moved on since the build).
        assert match.group(2), result.stdout
        assert run(["git", "-C", REPO, "cat-file", "-t", match.group(2)]).stdout.strip() == "commit"
    assert ctl("--version").stdout == result.stdout


def test_help_and_wrong_command_lines():
    help_ = ctl("--help")
    assert help_.returncode == 0 and help_.stdout.startswith("Usage: consolegatectl COMMAND")
    assert re.search(r"^  version ", help_.stdout, re.M) and re.search(r"^  check ", help_.stdout, re.M)
    unknown = ctl("frobnicate")
    assert unknown.returncode == 2 and unknown.stdout == ""
    assert unknown.stderr.startswith('consolegatectl: unknown command "frobnicate"')
    assert ctl().returncode == 2


@pytest.fixture(scope="module")
def tls(tmp_path_factory):
    """Certificate pairs: a good one, one whose key belongs to another certificate, an expired one."""
    top = tmp_path_factory.mktemp("ctl-tls")
    good = make_certificate(top / "good", "good")
    other = make_certificate(top / "other", "other")
    old = top / "old"
    old.mkdir()
    (old / "ca.cnf").write_text("[ca]\ndefault_ca = d\n[d]\ndatabase = index.txt\nnew_certs_dir = .\n"
                                "serial = serial\ndefault_md = sha256\npolicy = p\nunique_subject = no\n"
                                "[p]\ncommonName = supplied\n")
    (old / "index.txt").touch()
    (old / "serial").write_text("01\n")
    run([tool("openssl"), "req", "-new", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:P-256", "-nodes",
         "-keyout", "key.pem", "-out", "req.csr", "-subj", "/CN=old"], cwd=old)
    run([tool("openssl"), "ca", "-batch", "-config", "ca.cnf", "-selfsign", "-keyfile", "key.pem", "-in", "req.csr",
         "-out", "cert.pem", "-startdate", "20200101000000Z", "-enddate", "20200102000000Z"], cwd=old)
    return {"good": good, "mismatch": (good[0], other[1]), "expired": (old / "cert.pem", old / "key.pem")}


# (what, environment, .env text or None, expected exit status, expected lines). In the
# environment, "@good.cert" and the like name the files of the tls fixture.
CHECKS = [
    ("all well, plain HTTP", {"JWT_SIGN_KEY": KEY_32}, None, 0, [OK_PLAIN]),
    ("all well, HTTPS", {"JWT_SIGN_KEY": KEY_32, "TLS_CERT": "@good.cert", "TLS_KEY": "@good.key"}, None, 0,
     [OK_HTTPS]),
    ("the key and the pair from .env, as a start reads them", {},
     f"JWT_SIGN_KEY={KEY_32}\nexport TLS_CERT=@good.cert\nTLS_KEY: '@good.key'\n", 0, [OK_HTTPS]),
    ("the environment wins over .env", {"JWT_SIGN_KEY": KEY_32}, "JWT_SIGN_KEY=abcde\n", 0, [OK_PLAIN]),
    ("a key of the wrong length", {"JWT_SIGN_KEY": "abcde"}, None, 1, [WRONG_LENGTH]),
    ("no key", {}, None, 1, [NO_KEY]),
    ("a malformed .env loses the TLS_CERT in it", {"JWT_SIGN_KEY": KEY_32},
     "TLS_CERT=@good.cert\nTLS_KEY=\"@good.key\nBAD-NAME=1\n", 1,
     [".env line 2: unclosed double quote (the whole file is ignored)"]),
    ("a name with a hyphen", {"JWT_SIGN_KEY": KEY_32}, "A=1\nBAD-NAME=1\n", 1,
     ['.env line 2: "-" is not allowed in a name (the whole file is ignored)']),
    ("a key that is not the certificate's",
     {"JWT_SIGN_KEY": KEY_32, "TLS_CERT": "@mismatch.cert", "TLS_KEY": "@mismatch.key"}, None, 1,
     [re.compile(r"TLS_CERT, TLS_KEY: tls: failed to load private key \S+: key values mismatch.*")]),
    ("a certificate that is not there", {"JWT_SIGN_KEY": KEY_32, "TLS_CERT": "/nonexistent.pem", "TLS_KEY": "@good.key"},
     None, 1, [re.compile(r"TLS_CERT, TLS_KEY: tls: failed to load certificate /nonexistent\.pem: .*")]),
    ("a certificate without its key", {"JWT_SIGN_KEY": KEY_32, "TLS_CERT": "@good.cert"}, None, 1,
     [re.compile(r"TLS_KEY is not set, so HTTPS cannot start \(TLS_CERT is \S+good\.pem\)")]),
    ("an expired certificate", {"JWT_SIGN_KEY": KEY_32, "TLS_CERT": "@expired.cert", "TLS_KEY": "@expired.key"},
     None, 1, [re.compile(r"TLS_CERT \S+: the certificate expired on Jan  2 00:00:00 2020 GMT")]),
    ("roots that are no certificates", {"JWT_SIGN_KEY": KEY_32, "SSL_CERT_FILE": "@good.key"}, None, 1,
     [re.compile(r"SSL_CERT_FILE \S+: no certificate could be read from it, so no Proxmox node can be verified")]),
    ("every problem, one line each, in a fixed order",
     {"JWT_SIGN_KEY": "abcde", "DEV_MODE": "True", "DRAIN_SECONDS": "10m", "TLS_KEY": "@good.key"}, "A=\"\n", 1,
     [".env line 1: unclosed double quote (the whole file is ignored)", WRONG_LENGTH,
      "TLS_KEY is set but TLS_CERT is not, so the service serves plain HTTP",
      'DEV_MODE is "True", which is off: a switch is on only when it is exactly "true"',
      'DRAIN_SECONDS must be a whole number from 0 to 604800, not "10m"']),
]


def resolve(text: str, tls) -> str:
    return re.sub(r"@(\w+)\.(cert|key)", lambda m: str(tls[m.group(1)][m.group(2) == "key"]), text)


@pytest.mark.parametrize("what,env,dotenv,status,lines", CHECKS, ids=[c[0] for c in CHECKS])
def test_check(tmp_path, tls, what, env, dotenv, status, lines):
    if dotenv is not None:
        (tmp_path / ".env").write_text(resolve(dotenv, tls))
    result = ctl("check", env={k: resolve(v, tls) for k, v in env.items()}, cwd=tmp_path)
    got = result.stdout.splitlines()
    assert result.returncode == status, result.stdout + result.stderr
    assert len(got) == len(lines), got
    for line, want in zip(got, lines):
        assert want.fullmatch(line) if isinstance(want, re.Pattern) else line == want, (line, want)
    assert result.stderr == ""


def test_check_serves_nothing(tmp_path):
    result = ctl("check", env={"JWT_SIGN_KEY": KEY_32}, cwd=tmp_path)
    assert result.returncode == 0
    with pytest.raises(ConnectionRefusedError):
        socket.create_connection(("127.0.0.1", PORT), timeout=2).close()


# --- what the start says, in the same words -------------------------------------------------------

@pytest.mark.parametrize("key,warned", [("abcde", True), ("k" * 33, True), ("k" * 16, False), ("k" * 24, False),
                                        (KEY_32, False), ("", False), (None, False)],
                         ids=["5", "33", "16", "24", "32", "empty", "unset"])
def test_start_warns_once_about_a_key_aes_cannot_use_and_starts(start_service, tmp_path, key, warned):
    """Before, a 5-byte key started without a word, /ready said 200, and every console then failed
    with 400 and "invalid AES key size"."""
    env = {} if key is None else {"JWT_SIGN_KEY": key}
    svc = start_service(env=env, cwd=tmp_path)
    assert svc.get("/ready")[::2] == (200, b"OK")
    expected = [f"warning: JWT_SIGN_KEY is {len(key)} bytes long; the record's envelope needs 16, 24 or 32 bytes "
                "(AES-128, -192, -256), so every console will fail"] if warned else []
    assert svc.stderr.lines == expected
    # The log on standard output is what it always was.
    assert svc.stdout.lines[0].endswith(' level=info msg="Start listening on port 8080"')
    assert not [line for line in svc.stdout.lines if "JWT_SIGN_KEY" in line or "warning" in line]
    if warned:
        assert ctl("check", env=env, cwd=tmp_path).stdout.splitlines() == [svc.stderr.lines[0].removeprefix("warning: ")]


def test_start_and_check_agree_about_a_malformed_env_file(start_service, tmp_path):
    (tmp_path / ".env").write_text(f"JWT_SIGN_KEY={KEY_32}\nTLS_CERT=/etc/ssl/x.pem\nTLS_KEY='x\n")
    svc = start_service(env={"JWT_SIGN_KEY": KEY_32}, cwd=tmp_path)
    assert svc.get("/ready")[::2] == (200, b"OK")  # plain HTTP: the file set nothing
    assert svc.stderr.lines == ["warning: .env line 3: unclosed single quote (the whole file is ignored)"]
    check = ctl("check", env={"JWT_SIGN_KEY": KEY_32}, cwd=tmp_path)
    assert check.returncode == 1
    assert check.stdout.splitlines() == [".env line 3: unclosed single quote (the whole file is ignored)"]


# --- every setting, each bad value one line naming it ---------------------------------------------

SWITCH_OFF = '{} is "{}", which is off: a switch is on only when it is exactly "true"'
WHOLE = '{} must be a whole number from {} to {}, not "{}"'

# (what, environment besides a usable key, lines). Each line names its setting, or the file and
# its setting; check exits 1 for each. "@tmp" is the test's own temporary folder.
BAD_SETTINGS = [
    ("API timeout of zero", {"PVE_API_TIMEOUT_SECONDS": "0"}, [WHOLE.format("PVE_API_TIMEOUT_SECONDS", 1, 86400, 0)]),
    ("API timeout with a unit", {"PVE_API_TIMEOUT_SECONDS": "30s"},
     [WHOLE.format("PVE_API_TIMEOUT_SECONDS", 1, 86400, "30s")]),
    ("PROXY protocol switch spelt yes", {"PROXY_PROTOCOL": "yes"}, [SWITCH_OFF.format("PROXY_PROTOCOL", "yes")]),
    ("log format in capitals", {"LOG_FORMAT": "JSON"}, ['LOG_FORMAT must be text or json, not "JSON"']),
    ("log format unknown", {"LOG_FORMAT": "xml"}, ['LOG_FORMAT must be text or json, not "xml"']),
    ("TLS resumption switch spelt 1", {"PVE_TLS_RESUMPTION": "1"}, [SWITCH_OFF.format("PVE_TLS_RESUMPTION", "1")]),
    ("recording bound too small", {"RECORDING_DIR": "@tmp/rec", "RECORDING_MAX_BYTES": "1024"},
     [WHOLE.format("RECORDING_MAX_BYTES", 65536, 1 << 50, 1024)]),
    ("recording required spelt True", {"RECORDING_DIR": "@tmp/rec", "RECORDING_REQUIRED": "True"},
     [SWITCH_OFF.format("RECORDING_REQUIRED", "True")]),
    ("recording required without a directory", {"RECORDING_REQUIRED": "true"},
     ["RECORDING_REQUIRED is set but RECORDING_DIR is not, so nothing is recorded"]),
    ("recording bound without a directory", {"RECORDING_MAX_BYTES": "65536"},
     ["RECORDING_MAX_BYTES is set but RECORDING_DIR is not, so nothing is recorded"]),
    ("recording directory that is a file", {"RECORDING_DIR": "@tmp/file"},
     ["RECORDING_DIR @tmp/file is not a directory"]),
    ("recording directory two levels down", {"RECORDING_DIR": "@tmp/no/rec"},
     ["cannot create RECORDING_DIR @tmp/no/rec: No such file or directory"]),
    ("a viewer without recordings", {"RECORDINGS_USERNAME": "u", "RECORDINGS_PASSWORD": "p"},
     ["RECORDINGS_USERNAME and RECORDINGS_PASSWORD are set but RECORDING_DIR is not: no /recordings/"]),
    ("half a viewer's account", {"RECORDING_DIR": "@tmp/rec", "RECORDINGS_USERNAME": "u"},
     ["RECORDINGS_USERNAME is set but RECORDINGS_PASSWORD is not, so no one can watch recordings"]),
    ("a viewer without noVNC",
     {"RECORDING_DIR": "@tmp/rec", "RECORDINGS_USERNAME": "u", "RECORDINGS_PASSWORD": "p",
      "RECORDINGS_NOVNC_DIR": "@tmp/novnc"},
     ["No noVNC client in @tmp/novnc (RECORDINGS_NOVNC_DIR): the replay page cannot play recordings"]),
]

# The same settings well set: check is content (the recording folder need not exist yet, the
# start makes it).
GOOD_SETTINGS = {"PVE_API_TIMEOUT_SECONDS": "45", "PROXY_PROTOCOL": "true", "LOG_FORMAT": "json",
                 "PVE_TLS_RESUMPTION": "false", "RECORDING_DIR": "@tmp/rec", "RECORDING_MAX_BYTES": "65536",
                 "RECORDING_REQUIRED": "true"}


def in_tmp(env: dict[str, str], tmp_path) -> dict[str, str]:
    return {k: v.replace("@tmp", str(tmp_path)) for k, v in env.items()}


@pytest.mark.parametrize("what,env,lines", BAD_SETTINGS, ids=[c[0] for c in BAD_SETTINGS])
def test_check_names_every_bad_setting(tmp_path, what, env, lines):
    (tmp_path / "file").write_text("")
    result = ctl("check", env={"JWT_SIGN_KEY": KEY_32, **in_tmp(env, tmp_path)}, cwd=tmp_path)
    assert (result.returncode, result.stderr) == (1, ""), result.stdout + result.stderr
    assert result.stdout.splitlines() == [line.replace("@tmp", str(tmp_path)) for line in lines]


def test_check_passes_the_same_settings_well_set(tmp_path):
    result = ctl("check", env={"JWT_SIGN_KEY": KEY_32, **in_tmp(GOOD_SETTINGS, tmp_path)}, cwd=tmp_path)
    assert (result.returncode, result.stdout, result.stderr) == (0, OK_PLAIN + "\n", "")
    assert not (tmp_path / "rec").exists(), "check creates nothing"


# The values that stop a start: the start's one line and the check's line are the same words.
STOPPING = [("LOG_FORMAT", "xml"), ("HANDSHAKE_TIMEOUT_SECONDS", "0"), ("REQUEST_HEAD_MEMORY_BYTES", "1"),
            ("TCP_KEEPALIVE_SECONDS", "x"), ("WS_MAX_MESSAGE_BYTES", "1"), ("PVE_API_TIMEOUT_SECONDS", "86401"),
            ("DRAIN_SECONDS", "-1"), ("RECORDING_MAX_BYTES", "64k")]


@pytest.mark.parametrize("name,value", STOPPING, ids=[s[0] for s in STOPPING])
def test_start_and_check_stop_on_the_same_line(start_service, tmp_path, name, value):
    env = {"JWT_SIGN_KEY": KEY_32, "RECORDING_DIR": str(tmp_path / "rec"), name: value}
    svc = start_service(env=env, cwd=tmp_path, wait=False)
    assert svc.wait() == 1
    check = ctl("check", env=env, cwd=tmp_path)
    assert check.returncode == 1
    assert len(svc.stderr.lines) == 1 and svc.stderr.lines[0].startswith(name + " must be "), svc.stderr.lines
    assert check.stdout.splitlines() == svc.stderr.lines
