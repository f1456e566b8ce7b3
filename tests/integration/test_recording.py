"""Recording consoles, through the real binary against pve-sim: off by default and then
writing nothing, a whole console in one private file read back by an independent
reader, a kill -9 mid-console, a full disk and a size limit that stop the recording
and not the console (unless recording is required), and the /recordings/ route that
serves recordings and nothing else."""
from __future__ import annotations

import asyncio
import base64
import json
import os
import pathlib
import re
import shutil
import signal
import socket
import stat
import subprocess
import time

import pytest
import websockets

import recording_file
from console import echo, open_console, run
from harness import BINARY, PORT, SANITIZER_ENV, SECRET_FORMS, SECRET_TEXTS, Service, parse_log_line, wait_until
from pve import node, node_env, start_pve_sim  # noqa: F401  (fixtures)
from tokens import record, token_for

NAME = re.compile(r"^\d{8}T\d{6}\.\d{3}Z_pve1_100_[A-Za-z0-9.-]+_[0-9a-f]{8}\.cgrec$")
VIEWER = {"RECORDINGS_USERNAME": "auditor", "RECORDINGS_PASSWORD": "pw-Vw31-replay-viewer"}
SECRET_TEXTS.add(VIEWER["RECORDINGS_PASSWORD"])
AUTH = {"Authorization": "Basic " + base64.b64encode(b"auditor:pw-Vw31-replay-viewer").decode()}

# noVNC's first message once the VNC handshake is over (SetPixelFormat), then a key press:
# from these on, the browser's messages are recorded whole.
SET_PIXEL_FORMAT = bytes([0, 0, 0, 0, 32, 24, 0, 1, 0, 255, 0, 255, 0, 255, 16, 8, 0, 0, 0, 0])
KEY_A = bytes([4, 1, 0, 0, 0, 0, 0, 0x61])


def service_env(node, **extra) -> dict[str, str]:
    return node_env(node, **{"PROMETHEUS_METRICS": "true", **extra})


def metrics(service) -> dict[str, float]:
    body = service.get("/metrics")[2].decode()
    return {m.group(1): float(m.group(2)) for m in re.finditer(r"^((?:consolegate_recording|vnc_proxy)\S*) (\S+)$",
                                                               body, re.M)}


def relay_some(token: str, messages) -> None:
    async def session():
        ws = await open_console(token)
        for m in messages:
            await echo(ws, m)
        await ws.close()
    run(session())


def secrets_in(data: bytes, token: str) -> list[str]:
    text = data.decode("latin-1")
    found = [s for s in SECRET_TEXTS | {token} if s in text]
    return found + [f.pattern for f in SECRET_FORMS if f.search(text)]


# --- off: nothing written, nothing changed -------------------------------------------------------

def test_recording_off_writes_nothing(start_service, node, tmp_path):
    """Without RECORDING_DIR the service opens no file for writing and makes no directory
    (strace sees every such call), logs no recording field and shows no recording metric."""
    trace = tmp_path / "trace"
    work = tmp_path / "work"
    work.mkdir()
    service = start_service(env=service_env(node), cwd=work, binary=pathlib.Path("/usr/bin/strace"),
                            args=["-f", "-qq", "-o", str(trace), "-e",
                                  "trace=open,openat,openat2,creat,mkdir,mkdirat,rename,renameat,renameat2,"
                                  "link,linkat,symlink,symlinkat,truncate",
                                  str(BINARY)])
    token = token_for(record(node))
    relay_some(token, [SET_PIXEL_FORMAT, KEY_A, b"x" * 5000])
    service.stdout.wait_for("Bridge from Client to PVE closed for 100")
    assert "consolegate_recording" not in service.get("/metrics")[2].decode()
    assert service.get("/recordings/", headers=AUTH)[0] == 404
    service.stop()
    writes = [line for line in trace.read_text().splitlines()
              if re.search(r"O_WRONLY|O_RDWR|O_CREAT|mkdir|rename|link|truncate|creat\(", line)]
    assert writes == []
    assert list(work.iterdir()) == []
    assert not any(" recording=" in line or "Recording" in line for line in service.stdout.lines)


def test_viewer_account_without_recording_dir_has_no_route(start_service, node):
    service = start_service(env=service_env(node, **VIEWER))
    assert service.get("/recordings/", headers=AUTH)[0] == 404
    service.stdout.wait_for("RECORDINGS_USERNAME and RECORDINGS_PASSWORD are set but RECORDING_DIR is not")


# --- on: one file per console --------------------------------------------------------------------

def test_a_console_is_recorded_whole_into_a_private_file(start_service, node, tmp_path):
    directory = tmp_path / "recordings" / "consoles"  # the last folder does not exist yet
    (tmp_path / "recordings").mkdir()
    service = start_service(env=service_env(node, RECORDING_DIR=directory))
    token = token_for(record(node))
    big = bytes(range(256)) * 400
    sent = [b"RFB 003.008\n", SET_PIXEL_FORMAT, KEY_A, "text, \u00e9", big, b""]
    relay_some(token, sent)
    closed = service.stdout.wait_for("Bridge from Client to PVE closed for 100")

    names = os.listdir(directory)
    assert len(names) == 1 and NAME.match(names[0]), names
    path = directory / names[0]
    assert stat.S_IMODE(os.stat(directory).st_mode) == 0o700
    assert stat.S_IMODE(os.stat(path).st_mode) == 0o600
    # The recording's name is in the console's log lines.
    assert parse_log_line(closed)["recording"] == names[0]
    started = parse_log_line(service.stdout.wait_for("Recording started for 100 on pve1"))
    assert started["recording"] == names[0]

    wait_until(lambda: recording_file.read(path).complete, what="the trailer written")
    rec = recording_file.read(path)
    h = rec.header
    assert (h["node"], h["guest"], h["virtualization"], h["nodeUser"], h["browser"], h["host"]) == \
        ("pve1", "100", "qemu", "root@pam", "127.0.0.1", socket.gethostname())
    assert abs(h["startUnixMs"] / 1000 - time.time()) < 120
    # Relay order: each browser message, then the node's echo of it.
    expected = []
    for m in sent:
        data = m.encode() if isinstance(m, str) else m
        expected += [(True, isinstance(m, str), data), (False, isinstance(m, str), data)]
    got = [(m.from_browser, m.text, m.data) for m in rec.messages]
    # The browser's first message is part of the VNC handshake: only its size is kept.
    assert rec.messages[0].withheld and rec.messages[0].length == 12
    assert got[1:] == expected[1:]
    assert [m.t for m in rec.messages] == sorted(m.t for m in rec.messages)
    total = sum(len(d) for _, _, d in expected) // 2
    t = rec.trailer
    assert (t["ended"], t["bytesFromBrowser"], t["bytesFromNode"], t["messagesFromBrowser"]) == \
        ("browser_closed", total, total, len(sent))
    assert secrets_in(path.read_bytes(), token) == []

    wait_until(lambda: metrics(service)["consolegate_recordings_open"] == 0, what="the file closed")
    m = metrics(service)
    assert m["consolegate_recordings_started_total"] == 1
    assert m["consolegate_recording_bytes_written_total"] == path.stat().st_size
    assert all(v == 0 for k, v in m.items() if k.startswith("consolegate_recordings_stopped_total"))


def test_kill_9_mid_console_leaves_a_readable_file(start_service, node, tmp_path):
    directory = tmp_path / "recordings"
    service = start_service(env=service_env(node, RECORDING_DIR=directory))
    token = token_for(record(node))
    messages = [SET_PIXEL_FORMAT] + [KEY_A + bytes([i]) * i for i in range(1, 40)]

    async def session():
        ws = await open_console(token)
        for m in messages:
            await echo(ws, m)
        # Every record is on disk within a second of being relayed: wait for that, then kill.
        await asyncio.sleep(1.5)
        os.kill(service.pid, signal.SIGKILL)
        with pytest.raises(websockets.ConnectionClosed):
            await asyncio.wait_for(ws.recv(), 10)

    run(session())
    [name] = os.listdir(directory)
    data = (directory / name).read_bytes()
    rec = recording_file.parse(data)
    assert not rec.complete and rec.trailer is None
    # After the last whole record only padding: the writer writes whole disk blocks.
    assert data[rec.whole_bytes:] == bytes(len(data) - rec.whole_bytes) and len(data) % 4096 == 0
    assert [(m.from_browser, m.data) for m in rec.messages] == \
        [(side, m) for m in messages for side in (True, False)]


# --- stops: the recording gives way, the console goes on (unless recording is required) ----------

def start_in_small_tmpfs(start_service, env, mount: pathlib.Path) -> Service:
    """The service in a mount namespace of its own, where `mount` is a 64 KiB tmpfs."""
    mount.mkdir()
    if subprocess.run(["unshare", "-m", "true"], capture_output=True).returncode != 0:
        pytest.skip("no mount namespaces here (unshare -m refused)")
    script = 'mount -t tmpfs -o size=64k,mode=0755 consolegate-test "$0" && exec "$1"'
    return start_service(env=env, binary=pathlib.Path("/usr/bin/unshare"),
                         args=["-m", "--propagation", "private", "/bin/sh", "-c", script, str(mount), str(BINARY)])


@pytest.mark.parametrize("limit", ["disk full", "size limit"])
@pytest.mark.parametrize("required", [False, True])
def test_a_recording_that_cannot_go_on_stops_and_the_console_goes_on(start_service, node, tmp_path, limit, required):
    extra = {"RECORDING_REQUIRED": "true"} if required else {}
    if limit == "disk full":
        mount = tmp_path / "small"
        service = start_in_small_tmpfs(start_service, service_env(node, RECORDING_DIR=mount / "rec", **extra), mount)
        directory = pathlib.Path(f"/proc/{service.pid}/root") / mount.relative_to("/") / "rec"
        reason, says = "disk_full", "the disk is full"
    else:
        directory = tmp_path / "rec"
        service = start_service(env=service_env(node, RECORDING_DIR=directory, RECORDING_MAX_BYTES=65536, **extra))
        reason, says = "size_limit", "it reached RECORDING_MAX_BYTES"
    token = token_for(record(node))
    chunk = os.urandom(8 * 1024)  # random: a tmpfs cannot squeeze it

    async def session():
        ws = await open_console(token)
        closed = False
        try:
            await echo(ws, SET_PIXEL_FORMAT)
            # 320 KiB each way: far beyond what the recording may hold.
            for _ in range(40):
                await asyncio.wait_for(echo(ws, chunk), 10)
            await asyncio.to_thread(service.stdout.wait_for, "Recording stopped for 100 on pve1", 20)
            # The recording has stopped; the console goes on, unless recording is required.
            for _ in range(20):
                await asyncio.wait_for(echo(ws, chunk), 10)
                await asyncio.sleep(0.05)
            await ws.close()
        except websockets.ConnectionClosed:
            closed = True
        assert closed == required
        return service.stdout.wait_for("Recording stopped for 100 on pve1")

    stopped = parse_log_line(run(session()))
    assert stopped["level"] == "warning"
    assert says in stopped["msg"]
    [name] = os.listdir(directory)
    assert stopped["recording"] == name
    if required:
        line = parse_log_line(service.stdout.wait_for("Closing the console of 100"))
        assert line["msg"] == "Closing the console of 100: its recording stopped and RECORDING_REQUIRED is true"
    else:
        service.stdout.wait_for("Bridge from Client to PVE closed for 100")
    m = metrics(service)
    assert m[f'consolegate_recordings_stopped_total{{reason="{reason}"}}'] == 1
    assert sum(v for k, v in m.items() if k.startswith("consolegate_recordings_stopped_total")) == 1
    wait_until(lambda: metrics(service)["consolegate_recordings_open"] == 0, what="the file closed")

    # What was recorded reads back whole, up to where the recording stopped.
    rec = recording_file.read(directory / name)
    assert rec.whole_bytes >= 1000 and all(m.data in (SET_PIXEL_FORMAT, chunk) for m in rec.messages)
    if limit == "size limit":
        assert rec.complete and rec.trailer["ended"] == "size_limit"
        assert (directory / name).stat().st_size <= 65536


@pytest.mark.parametrize("required", [False, True])
def test_a_recording_that_cannot_start(start_service, node, tmp_path, required):
    occupied = tmp_path / "occupied"
    occupied.write_text("a file where the directory should be")
    extra = {"RECORDING_REQUIRED": "true"} if required else {}
    service = start_service(env=service_env(node, RECORDING_DIR=occupied, **extra))
    token = token_for(record(node))
    if required:
        # Refused like a console whose node cannot be reached.
        with pytest.raises(websockets.exceptions.InvalidStatusCode) as refused:
            run(open_console(token))
        assert refused.value.status_code == 502
        assert metrics(service)["vnc_proxy_total_processed"] == 0
    else:
        relay_some(token, [SET_PIXEL_FORMAT, b"still relayed"])
        service.stdout.wait_for("Bridge from Client to PVE closed for 100")
    line = parse_log_line(service.stdout.wait_for("Recording could not start for 100 on pve1:"))
    assert line["level"] == "error" and "is not a directory" in line["msg"]
    assert metrics(service)['consolegate_recordings_stopped_total{reason="start_failed"}'] == 1


# --- /recordings/ --------------------------------------------------------------------------------

@pytest.fixture
def recorded(start_service, node, tmp_path):
    """A service with one recorded console and the viewer's account, and the files around
    its directory that must never be served."""
    directory = tmp_path / "recordings"
    outside = tmp_path / "secret.cgrec"
    outside.write_bytes(b"OUTSIDE-THE-DIRECTORY")
    service = start_service(env=service_env(node, RECORDING_DIR=directory, **VIEWER))
    relay_some(token_for(record(node)), [SET_PIXEL_FORMAT, KEY_A])
    service.stdout.wait_for("Bridge from Client to PVE closed for 100")
    [name] = os.listdir(directory)
    wait_until(lambda: recording_file.read(directory / name).complete, what="the trailer written")
    (directory / "link.cgrec").symlink_to(outside)
    (directory / "notes.txt").write_text("OUTSIDE-THE-DIRECTORY too")
    (directory / "sub").mkdir()
    shutil.copy(directory / name, directory / "sub" / name)
    return service, directory, name


def test_recordings_are_listed_and_served_to_the_viewer_only(recorded):
    service, directory, name = recorded
    status, headers, _ = service.get("/recordings/")
    assert status == 401 and headers["WWW-Authenticate"] == 'Basic realm="Authorization Required"'
    assert service.get("/recordings")[0] == 301

    status, headers, body = service.get("/recordings/", headers=AUTH)
    assert status == 200 and headers["Content-Type"] == "text/html; charset=utf-8"
    assert headers["Cache-Control"] == "no-store"
    page = body.decode()
    assert f'href="play?name={name}"' in page
    for text in ("pve1", "100", "root@pam", "127.0.0.1", "browser closed"):
        assert f"<td>{text}</td>" in page
    assert "OUTSIDE" not in page

    status, _, body = service.get(f"/recordings/play?name={name}", headers=AUTH)
    assert status == 200 and b'<script type="module" src="replay.js">' in body
    status, headers, body = service.get(f"/recordings/data?name={name}", headers=AUTH)
    assert status == 200 and body == (directory / name).read_bytes()
    assert headers["X-Recording-Size"] == str(len(body))
    status, _, tail = service.get(f"/recordings/data?name={name}&offset=10", headers=AUTH)
    assert status == 200 and tail == body[10:]
    for path, kind in [("/recordings/replay.js", "text/javascript"), ("/recordings/replay.css", "text/css")]:
        status, headers, _ = service.get(path, headers=AUTH)
        assert status == 200 and headers["Content-Type"].startswith(kind)
    if pathlib.Path("/usr/share/novnc/core/rfb.js").exists():
        status, _, body = service.get("/recordings/novnc/core/rfb.js", headers=AUTH)
        assert status == 200 and body == pathlib.Path("/usr/share/novnc/core/rfb.js").read_bytes()


@pytest.mark.parametrize("path", [
    "/recordings/data?name=../secret.cgrec",
    "/recordings/data?name=%2e%2e%2fsecret.cgrec",
    "/recordings/data?name=..%2F..%2F..%2Fetc%2Fpasswd",
    "/recordings/data?name=/etc/passwd",
    "/recordings/data?name=link.cgrec",
    "/recordings/data?name=notes.txt",
    "/recordings/data?name=sub/{name}",
    "/recordings/data?name=.{name}",
    "/recordings/data?name={name}%00.txt",
    "/recordings/data?name={name}&offset=-1",
    "/recordings/play?name=../secret.cgrec",
    "/recordings/novnc/../../../../etc/passwd",
    "/recordings/novnc/core/../vnc.html",
    "/recordings/novnc/app/ui.js",
    "/recordings/..%2f..%2fetc%2fpasswd",
    "/recordings/%2e%2e/secret.cgrec",
])
def test_no_path_outside_the_recordings_is_served(recorded, path):
    service, _, name = recorded
    status, _, body = service.get(path.format(name=name), headers=AUTH)
    assert status in (301, 404), (status, body[:200])
    assert b"OUTSIDE" not in body and b"root:" not in body and b"<title>noVNC" not in body


def test_no_route_without_the_viewer_account(start_service, node, tmp_path):
    service = start_service(env=service_env(node, RECORDING_DIR=tmp_path / "recordings"))
    assert service.get("/recordings/", headers=AUTH)[0] == 404
    assert service.get("/recordings/replay.js", headers=AUTH)[0] == 404


# --- retention ------------------------------------------------------------------------------------

def test_tmpfiles_snippet_ages_out_old_recordings(tmp_path):
    snippet = pathlib.Path(__file__).resolve().parents[2] / "deploy" / "consolegate-recordings.conf"
    lines = [line.split() for line in snippet.read_text().splitlines() if line and not line.startswith("#")]
    [(kind, path, *_rest, age)] = lines
    assert kind == "e" and age == "m:90d"
    directory = tmp_path / path.lstrip("/")
    directory.mkdir(parents=True)
    old, new = directory / "old.cgrec", directory / "new.cgrec"
    old.write_bytes(b"x")
    new.write_bytes(b"y")
    ninety_one_days_ago = time.time() - 91 * 24 * 3600
    os.utime(old, (ninety_one_days_ago, ninety_one_days_ago))
    subprocess.run(["systemd-tmpfiles", "--clean", f"--root={tmp_path}", str(snippet)], check=True,
                   capture_output=True, timeout=30)
    assert not old.exists() and new.exists() and directory.is_dir()


# --- consolegatectl recording: the operator's reader, on a file the service wrote ------------------

def ctl_recording(*args: str) -> subprocess.CompletedProcess:
    return subprocess.run([str(BINARY.parent / "consolegatectl"), "recording", *args], capture_output=True,
                          text=True, timeout=30, env={"PATH": "/usr/bin:/bin", **SANITIZER_ENV})


def test_consolegatectl_dumps_and_summarises_what_the_service_recorded(recorded, tmp_path):
    _, directory, name = recorded
    path = directory / name
    rec = recording_file.read(path)

    dump = ctl_recording("dump", str(path))
    assert (dump.returncode, dump.stderr) == (0, "")
    lines = [json.loads(line) for line in dump.stdout.splitlines()]
    header, messages, trailer = lines[0], lines[1:-1], lines[-1]
    assert (header["node"], header["guest"], header["nodeUser"]) == ("pve1", "100", "root@pam")
    assert len(messages) == len(rec.messages)
    for got, want in zip(messages, rec.messages):
        assert got["t"] == want.t
        assert got["from"] == ("browser" if want.from_browser else "node")
        assert got["type"] == ("text" if want.text else "binary")
        if want.withheld:  # the VNC handshake's answer: only its size is kept
            assert (got["withheld"], got["size"]) == (True, want.length)
        else:
            assert base64.b64decode(got["data"]) == want.data
    assert trailer["ended"] == rec.trailer["ended"]

    info = ctl_recording("info", str(path))
    assert info.returncode == 0 and "complete" in info.stdout, info.stdout

    not_one = tmp_path / "not-a-recording.cgrec"
    not_one.write_bytes(b"GIF89a" + bytes(100))
    for command in ("dump", "info"):
        refused = ctl_recording(command, str(not_one))
        assert refused.returncode == 1 and refused.stdout == "" and len(refused.stderr.splitlines()) == 1, refused
