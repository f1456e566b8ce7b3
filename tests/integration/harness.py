"""Starts the real consolegate binary (and its peers) and talks to it over real sockets.

Every test gets a clean environment: only what it passes, plus PATH and the
sanitizer options. Output is read line by line while the process runs, so a
test can wait for a log line and then look at everything written so far.
"""
from __future__ import annotations

import http.client
import json
import os
import pathlib
import re
import signal
import socket
import ssl
import subprocess
import threading
import time
import urllib.error
import urllib.parse
import urllib.request
from typing import Callable, Iterable

REPO = pathlib.Path(__file__).resolve().parents[2]
BUILD = pathlib.Path(os.environ.get("CONSOLEGATE_BUILD", REPO / "build")).resolve()
BINARY = BUILD / "consolegate"
PORT = 8080


def sanitized_build() -> bool:
    cache = BUILD / "CMakeCache.txt"
    return cache.exists() and "CG_SANITIZE:BOOL=ON" in cache.read_text()


SANITIZER_ENV = {
    "ASAN_OPTIONS": "detect_leaks=0:abort_on_error=0:halt_on_error=1",
    "UBSAN_OPTIONS": "print_stacktrace=1:halt_on_error=1",
}
SANITIZER_REPORT = re.compile(r"ERROR: AddressSanitizer|runtime error:|ERROR: LeakSanitizer")
# UBSan's dynamic-type check reads the object's vtable through a pipe. In a process out of
# descriptors that fails (or not, as other threads free some) and it calls sound objects bad:
# its reports from such a run mean nothing. Every other check still counts.
DYNAMIC_TYPE_REPORT = re.compile(r"runtime error: .* address \S+ which does not point to an object of type")


class Lines:
    """Lines of one output stream, collected by a reader thread."""

    def __init__(self, stream):
        self._lines: list[str] = []
        self._cond = threading.Condition()
        self._closed = False
        self._thread = threading.Thread(target=self._pump, args=(stream,), daemon=True)
        self._thread.start()

    def _pump(self, stream):
        for raw in iter(stream.readline, b""):
            with self._cond:
                self._lines.append(raw.decode("utf-8", "surrogateescape").rstrip("\n"))
                self._cond.notify_all()
        with self._cond:
            self._closed = True
            self._cond.notify_all()

    @property
    def lines(self) -> list[str]:
        with self._cond:
            return list(self._lines)

    @property
    def text(self) -> str:
        return "".join(line + "\n" for line in self.lines)

    def wait_for(self, match: str | re.Pattern | Callable[[str], bool], timeout: float = 10.0, start: int = 0) -> str:
        """Waits until a line (from index `start` on) matches; returns it."""
        if isinstance(match, str):
            needle = match
            pred = lambda line: needle in line  # noqa: E731
        elif isinstance(match, re.Pattern):
            pattern = match
            pred = lambda line: pattern.search(line) is not None  # noqa: E731
        else:
            pred = match
        deadline = time.monotonic() + timeout
        with self._cond:
            while True:
                for line in self._lines[start:]:
                    if pred(line):
                        return line
                remaining = deadline - time.monotonic()
                if remaining <= 0 or self._closed:
                    raise AssertionError(f"no line matching {match!r}; got:\n" + "\n".join(self._lines))
                self._cond.wait(remaining)

    def count(self) -> int:
        with self._cond:
            return len(self._lines)

    def join(self, timeout=5.0):
        self._thread.join(timeout)


def wait_until(predicate, timeout: float = 10.0, what: str = "condition", interval: float = 0.05):
    """Polls `predicate` until it returns something true, which is returned; fails the test after
    `timeout` seconds, saying `what` was awaited and what the predicate last gave."""
    deadline = time.monotonic() + timeout
    value = None
    while time.monotonic() < deadline:
        value = predicate()
        if value:
            return value
        time.sleep(interval)
    raise AssertionError(f"{what}: not reached in {timeout}s (last: {value!r})")


def prometheus_query(port: int, promql: str) -> list[dict]:
    """The result of an instant query to the Prometheus server on `port` (empty while it starts)."""
    url = f"http://127.0.0.1:{port}/api/v1/query?query=" + urllib.parse.quote(promql)
    try:
        with urllib.request.urlopen(url, timeout=5) as resp:
            return json.load(resp)["data"]["result"]
    except urllib.error.HTTPError as e:
        if e.code == 503:  # still starting
            return []
        raise


def wait_for_port(port: int, host: str = "127.0.0.1", timeout: float = 10.0, proc: subprocess.Popen | None = None):
    deadline = time.monotonic() + timeout
    while time.monotonic() < deadline:
        if proc is not None and proc.poll() is not None:
            raise AssertionError(f"process exited with {proc.returncode} before listening on {port}")
        try:
            with socket.create_connection((host, port), timeout=0.5):
                return
        except OSError:
            time.sleep(0.02)
    raise AssertionError(f"nothing listens on {host}:{port} after {timeout}s")


def settled_descriptors(svc, timeout: float = 10.0) -> int:
    """The open descriptors of a process (a Process) once their number stops changing: a baseline
    for leak checks that does not count what is still being closed."""
    last = svc.open_fds()
    deadline = time.monotonic() + timeout
    while time.monotonic() < deadline:
        time.sleep(0.3)
        now = svc.open_fds()
        if now == last:
            return now
        last = now
    return last


class Process:
    """A started program with its output collected line by line."""

    def __init__(self, argv: list[str], env: dict[str, str] | None = None, cwd: str | os.PathLike | None = None,
                 stdout=None, preexec_fn=None, starves_descriptors: bool = False):
        """`starves_descriptors`: the test will take every descriptor the process may open, so the
        dynamic-type check's reports are not counted."""
        full_env = {"PATH": os.environ.get("PATH", "/usr/bin:/bin")}
        full_env.update(SANITIZER_ENV)
        self.starves_descriptors = starves_descriptors
        if starves_descriptors:
            # Going on past those reports, and without the stack of each: finding the symbols
            # of a stack wants descriptors too, and trying costs the process a second of CPU.
            full_env["UBSAN_OPTIONS"] = "print_stacktrace=0:halt_on_error=0"
        full_env.update(env or {})
        self.argv = argv
        self.proc = subprocess.Popen(argv, env=full_env, cwd=cwd,
                                     stdout=stdout if stdout is not None else subprocess.PIPE,
                                     stderr=subprocess.PIPE, start_new_session=True, preexec_fn=preexec_fn)
        self.stdout = Lines(self.proc.stdout) if stdout is None else None
        self.stderr = Lines(self.proc.stderr)

    @property
    def pid(self) -> int:
        return self.proc.pid

    def alive(self) -> bool:
        return self.proc.poll() is None

    def wait(self, timeout: float = 10.0) -> int:
        code = self.proc.wait(timeout)
        if self.stdout:
            self.stdout.join()
        self.stderr.join()
        return code

    def stop(self) -> int:
        if self.proc.poll() is None:
            try:
                os.killpg(self.proc.pid, signal.SIGTERM)
            except ProcessLookupError:
                pass
            try:
                self.proc.wait(5)
            except subprocess.TimeoutExpired:
                os.killpg(self.proc.pid, signal.SIGKILL)
                self.proc.wait(5)
        if self.stdout:
            self.stdout.join()
        self.stderr.join()
        return self.proc.returncode

    def sanitizer_reports(self) -> list[str]:
        return [line for line in self.stderr.lines if SANITIZER_REPORT.search(line)
                and not (self.starves_descriptors and DYNAMIC_TYPE_REPORT.search(line))]

    # Linux process facts, for leak checks.
    def open_fds(self) -> int:
        return len(os.listdir(f"/proc/{self.pid}/fd"))

    def rss_bytes(self) -> int:
        for line in pathlib.Path(f"/proc/{self.pid}/status").read_text().splitlines():
            if line.startswith("VmRSS:"):
                return int(line.split()[1]) * 1024
        raise AssertionError("no VmRSS")


class Service(Process):
    """The consolegate binary, listening on 8080."""

    def __init__(self, env: dict[str, str] | None = None, cwd: str | os.PathLike | None = None, wait: bool = True,
                 binary: pathlib.Path = BINARY, stdout=None, args: list[str] | None = None, preexec_fn=None,
                 starves_descriptors: bool = False):
        super().__init__([str(binary)] + (args or []), env=env, cwd=cwd, stdout=stdout, preexec_fn=preexec_fn,
                         starves_descriptors=starves_descriptors)
        self.tls = bool((env or {}).get("TLS_CERT"))
        if wait:
            wait_for_port(PORT, proc=self.proc)

    def connection(self, timeout: float = 10.0) -> http.client.HTTPConnection:
        if self.tls:
            ctx = ssl.create_default_context()
            ctx.check_hostname = False
            ctx.verify_mode = ssl.CERT_NONE
            return http.client.HTTPSConnection("127.0.0.1", PORT, timeout=timeout, context=ctx)
        return http.client.HTTPConnection("127.0.0.1", PORT, timeout=timeout)

    def request(self, method: str, path: str, headers: dict[str, str] | None = None, body: bytes | None = None):
        """One request on a new connection: (status, headers as a message object, body bytes)."""
        conn = self.connection()
        try:
            conn.request(method, path, body=body, headers=headers or {})
            resp = conn.getresponse()
            data = resp.read()
            return resp.status, resp.headers, data
        finally:
            conn.close()

    def get(self, path: str, headers: dict[str, str] | None = None):
        return self.request("GET", path, headers=headers)


def raw_exchange(data: bytes, read_until_close: bool = True, timeout: float = 5.0, tls: bool = False) -> bytes:
    """Sends bytes on a fresh connection to the service and returns what comes back."""
    sock = socket.create_connection(("127.0.0.1", PORT), timeout=timeout)
    if tls:
        ctx = ssl.create_default_context()
        ctx.check_hostname = False
        ctx.verify_mode = ssl.CERT_NONE
        sock = ctx.wrap_socket(sock)
    try:
        sock.sendall(data)
        chunks = []
        while True:
            try:
                chunk = sock.recv(65536)
            except (socket.timeout, ConnectionResetError):
                break
            if not chunk:
                break
            chunks.append(chunk)
            if not read_until_close:
                break
        return b"".join(chunks)
    finally:
        sock.close()


def make_certificate(directory: pathlib.Path, name: str = "server", hosts: Iterable[str] = ("localhost", "127.0.0.1"),
                     ca: tuple[pathlib.Path, pathlib.Path] | None = None) -> tuple[pathlib.Path, pathlib.Path]:
    """A certificate and key for `hosts`: self-signed, or signed by `ca` (cert, key)."""
    directory.mkdir(parents=True, exist_ok=True)
    cert, key = directory / f"{name}.pem", directory / f"{name}-key.pem"
    sans = ",".join(("IP:" if re.fullmatch(r"[0-9.]+|[0-9a-fA-F:]+:[0-9a-fA-F:]*", h) else "DNS:") + h for h in hosts)
    if ca is None:
        subprocess.run(["openssl", "req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:P-256", "-nodes",
                        "-keyout", key, "-out", cert, "-days", "2", "-subj", f"/CN={next(iter(hosts))}",
                        "-addext", f"subjectAltName={sans}"], check=True, capture_output=True)
    else:
        csr = directory / f"{name}.csr"
        ext = directory / f"{name}.ext"
        ext.write_text(f"subjectAltName={sans}\nbasicConstraints=CA:FALSE\n")
        subprocess.run(["openssl", "req", "-new", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:P-256", "-nodes",
                        "-keyout", key, "-out", csr, "-subj", f"/CN={next(iter(hosts))}"], check=True,
                       capture_output=True)
        subprocess.run(["openssl", "x509", "-req", "-in", csr, "-CA", ca[0], "-CAkey", ca[1], "-CAcreateserial",
                        "-out", cert, "-days", "2", "-extfile", ext], check=True, capture_output=True)
    return cert, key


def make_ca(directory: pathlib.Path, name: str = "ca") -> tuple[pathlib.Path, pathlib.Path]:
    directory.mkdir(parents=True, exist_ok=True)
    cert, key = directory / f"{name}.pem", directory / f"{name}-key.pem"
    subprocess.run(["openssl", "req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:P-256", "-nodes",
                    "-keyout", key, "-out", cert, "-days", "2", "-subj", f"/CN=consolegate test CA {name}",
                    "-addext", "basicConstraints=critical,CA:TRUE", "-addext", "keyUsage=critical,keyCertSign"],
                   check=True, capture_output=True)
    return cert, key


# Credentials the tests hand the service (signing keys, node passwords, VNC tickets): none of them
# may ever appear in what the service writes. Modules that make such values register them here.
SECRET_TEXTS: set[str] = set()
# Credentials the simulated node issues, recognised by their form: login tickets (raw or
# query-escaped in the Cookie), CSRF prevention tokens and VNC tickets.
SECRET_FORMS = [
    re.compile(r"PVE:[^\s:]+:[0-9A-F]{8}::"),
    re.compile(r"PVE%3A\S+?%3A[0-9A-F]{8}%3A%3A"),
    re.compile(r"(?<![0-9A-Za-z])[0-9A-F]{8}:[A-Za-z0-9+/]{43}(?![A-Za-z0-9+/=])"),
    re.compile(r"PVEVNC:[0-9A-F]{8}::"),
]
# The development dump shows a record on purpose, VNC ticket included (its password masked).
DUMPED_VNC_TICKET = re.compile(r'\\"vncProxyTicket\\":\\"(?:[^"\\]|\\\\.)*?\\"')


def secret_leaks(lines: Iterable[str]) -> list[str]:
    """Lines that show a registered secret or a credential of the simulated node."""
    leaks = []
    for line in lines:
        shown = DUMPED_VNC_TICKET.sub("", line)
        if any(secret in shown for secret in SECRET_TEXTS) or any(form.search(shown) for form in SECRET_FORMS):
            leaks.append(line)
    return leaks


PLAIN_LINE = re.compile(r'^time="(?P<time>[^"]+)" level=(?P<level>\w+)(?: msg=(?P<msg>"(?:[^"\\]|\\.)*"|\S*))?(?P<rest>.*)$')


def parse_log_line(line: str) -> dict[str, str]:
    """The key=value pairs of a plain log line, quoted values unquoted (Go-style escapes)."""
    out: dict[str, str] = {}
    pos = 0
    while pos < len(line):
        eq = line.index("=", pos)
        key = line[pos:eq]
        pos = eq + 1
        if pos < len(line) and line[pos] == '"':
            end = pos + 1
            while line[end] != '"':
                end += 2 if line[end] == "\\" else 1
            raw = line[pos:end + 1]
            out[key] = raw[1:-1].encode("latin-1", "backslashreplace").decode("unicode_escape") \
                if "\\" in raw else raw[1:-1]
            pos = end + 1
        else:
            end = line.find(" ", pos)
            end = len(line) if end == -1 else end
            out[key] = line[pos:end]
            pos = end
        if pos < len(line) and line[pos] == " ":
            pos += 1
    return out
