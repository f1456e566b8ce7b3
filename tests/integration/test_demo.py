"""`make demo`'s script: starts the whole stack, prints one working URL, and Ctrl-C
stops everything it started."""
import os
import pty
import re
import signal
import ssl
import time
import urllib.request

from harness import BUILD, REPO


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


def test_demo_serves_the_page_and_ctrl_c_stops_everything():
    pid, fd = pty.fork()
    if pid == 0:
        os.chdir(REPO)
        os.execv(str(REPO / "scripts" / "demo"), ["demo", str(BUILD)])
    out = b""
    try:
        deadline = time.monotonic() + 60
        while b"Press Ctrl-C" not in out and time.monotonic() < deadline:
            out += os.read(fd, 65536)
        text = out.decode(errors="replace")
        url = re.search(r"https://localhost:8080/vnc\?\S+", text).group()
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
        os.write(fd, b"\x03")  # Ctrl-C at the terminal
        deadline = time.monotonic() + 20
        while time.monotonic() < deadline:
            try:
                chunk = os.read(fd, 65536)
            except OSError:
                break
            if not chunk:
                break
            out += chunk
        stopped = wait_exit(pid, 20)
        if not stopped:
            for p in descendants(pid) | {pid}:
                try:
                    os.kill(p, signal.SIGKILL)
                except ProcessLookupError:
                    pass
            os.waitpid(pid, 0)
        os.close(fd)
    assert stopped, "the demo did not stop within 20 s of Ctrl-C"
    assert b"demo: stopped" in out
    time.sleep(0.5)
    assert not [p for p in started if alive(p)]
