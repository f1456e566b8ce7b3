"""`make demo`'s script: starts the whole stack, prints one working URL, and Ctrl-C
(or SIGTERM, as a service manager sends) stops everything it started."""
import os
import pty
import re
import select
import signal
import ssl
import time
import urllib.request

import pytest

from harness import BUILD, REPO, wait_until


def descendants(pid: int) -> set[int]:
    """Every process below `pid`, from /proc."""
    children: dict[int, list[int]] = {}
    for entry in os.listdir("/proc"):
        if not entry.isdigit():
            continue
        try:
            with open(f"/proc/{entry}/stat") as f:
                ppid = int(f.read().rsplit(")", 1)[1].split()[1])
        except (OSError, IndexError, ValueError):
            continue
        children.setdefault(ppid, []).append(int(entry))
    found, todo = set(), [pid]
    while todo:
        for child in children.get(todo.pop(), []):
            if child not in found:
                found.add(child)
                todo.append(child)
    return found


def alive(pid: int) -> bool:
    try:
        with open(f"/proc/{pid}/stat") as f:
            return f.read().rsplit(")", 1)[1].split()[0] != "Z"
    except OSError:
        return False


def wait_exit(pid: int, seconds: float) -> bool:
    deadline = time.monotonic() + seconds
    while time.monotonic() < deadline:
        if os.waitpid(pid, os.WNOHANG)[0] == pid:
            return True
        time.sleep(0.1)
    return False


def read_until(fd: int, needle: bytes, seconds: float) -> bytes:
    """What the terminal shows until `needle` appears, the demo ends or `seconds` pass;
    never blocks past that."""
    out = b""
    deadline = time.monotonic() + seconds
    while needle not in out:
        remaining = deadline - time.monotonic()
        if remaining <= 0:
            break
        readable, _, _ = select.select([fd], [], [], remaining)
        if not readable:
            break
        try:
            chunk = os.read(fd, 65536)
        except OSError:  # the terminal's other side has gone
            break
        if not chunk:
            break
        out += chunk
    return out


@pytest.mark.parametrize("stop", ["ctrl-c", "sigterm"])
def test_demo_serves_the_page_and_stopping_it_stops_everything(stop):
    pid, fd = pty.fork()
    if pid == 0:
        # Whoever runs the tests may ignore SIGINT (a background job does); the demo's
        # user at a terminal does not.
        signal.signal(signal.SIGINT, signal.SIG_DFL)
        os.chdir(REPO)
        os.execv(str(REPO / "scripts" / "demo"), ["demo", str(BUILD)])
    out = b""
    started = set()
    try:
        out = read_until(fd, b"Press Ctrl-C", 60)
        text = out.decode(errors="replace")
        found = re.search(r"https://localhost:8080/vnc\?\S+", text)
        assert found, "the demo printed no URL within 60 s:\n" + text
        url = found.group()
        started = descendants(pid)
        assert len(started) >= 5, started  # Xvnc, xterm, pve-sim, noVNC host, consolegate

        ctx = ssl.create_default_context()
        ctx.check_hostname = False
        ctx.verify_mode = ssl.CERT_NONE
        with urllib.request.urlopen(url, context=ctx, timeout=20) as resp:
            page = resp.read()
        assert page.startswith(b"<iframe\n")
        assert b"https://localhost:8443/noVNC/vnc.html?host=localhost&amp;port=8080&amp;" in page
        assert b"&amp;encrypt=true&amp;" in page
        with urllib.request.urlopen("https://localhost:8443/noVNC/vnc.html", context=ctx, timeout=10) as resp:
            assert b"noVNC" in resp.read()
    finally:
        if stop == "ctrl-c":
            os.write(fd, b"\x03")  # Ctrl-C at the terminal
        else:
            os.kill(pid, signal.SIGTERM)
        out += read_until(fd, b"demo: stopped", 20)
        stopped = wait_exit(pid, 20)
        if not stopped:
            for p in descendants(pid) | {pid}:
                try:
                    os.kill(p, signal.SIGKILL)
                except ProcessLookupError:
                    pass
            os.waitpid(pid, 0)
        os.close(fd)
    assert stopped, f"the demo did not stop within 20 s of {stop}"
    assert b"demo: stopped" in out
    wait_until(lambda: not [p for p in started if alive(p)], what="every program the demo started gone")
