"""The HTTP front against clients that misbehave on purpose or by accident:
heads that never end, handshakes that never start, framing that could smuggle
a request, a process short of descriptors. The service must stay bounded and
keep serving everyone else."""
from __future__ import annotations

import concurrent.futures
import os
import re
import resource
import select
import socket
import ssl
import subprocess
import time

import pytest

from harness import BINARY, PORT, parse_log_line, raw_exchange, sanitized_build, wait_for_port, wait_until


def connect(timeout: float = 10.0) -> socket.socket:
    return socket.create_connection(("127.0.0.1", PORT), timeout=timeout)


def closed_by_peer(sock: socket.socket, within: float) -> bool:
    """True when the service closes the connection (EOF or reset) within `within` seconds."""
    sock.settimeout(within)
    try:
        while True:
            data = sock.recv(65536)
            if not data:
                return True
    except (ConnectionResetError, BrokenPipeError):
        return True
    except socket.timeout:
        return False



# A body that looks like a request: skipped as a body, never served.
_BODY_LIKE_A_REQUEST = b"GET /nothing HTTP/1.1\r\nHost: x\r\n\r\n"


# --- framing: strict where a request could be smuggled, lenient where handlers decide -------------

@pytest.mark.parametrize("request_bytes,answer,logged", [
    # Connection as text: a value that is not a clean token list is no parse error.
    (b"GET /ready HTTP/1.1\r\nHost: x\r\nConnection: keep-alive upgrade\r\n\r\n"
     b"GET /ready HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n",
     [b"HTTP/1.1 200 OK", b"HTTP/1.1 200 OK"], 2),
    (b"GET /ready HTTP/1.1\r\nHost: x\r\nUpgrade: something else entirely\r\nConnection: close\r\n\r\n",
     [b"HTTP/1.1 200 OK"], 1),
    (b"GET /ready HTTP/1.1\r\nHost: a\r\nHost: b\r\n\r\n", [b"HTTP/1.1 400 Bad Request"], 0),
    # An unknown coding is refused and the connection closed: the request behind it is never
    # mistaken for a body, nor left unanswered on an open connection.
    (b"GET /ready HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: xchunked\r\n\r\nGET /ready HTTP/1.1\r\nHost: x\r\n\r\n",
     [b"HTTP/1.1 501 Not Implemented"], 0),
    (b"GET /ready HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked, identity\r\n\r\n0\r\n\r\n"
     b"GET /ready HTTP/1.1\r\nHost: x\r\n\r\n", [b"HTTP/1.1 501 Not Implemented"], 0),
    (b"GET /ready HTTP/1.1\r\nHost: x\r\nContent-Length: 3\r\nTransfer-Encoding: chunked\r\n\r\n0\r\n\r\n",
     [b"HTTP/1.1 400 Bad Request"], 0),
    # Bodies are skipped exactly, so what follows them is the next request.
    (b"GET /ready HTTP/1.1\r\nHost: x\r\nContent-Length: %d\r\n\r\n%s" % (len(_BODY_LIKE_A_REQUEST), _BODY_LIKE_A_REQUEST)
     + b"GET /ready HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n", [b"HTTP/1.1 200 OK", b"HTTP/1.1 200 OK"], 2),
    (b"GET /ready HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n4;x=y\r\nbody\r\n0\r\nTrail: er\r\n\r\n"
     b"GET /ready HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n", [b"HTTP/1.1 200 OK", b"HTTP/1.1 200 OK"], 2),
    (b"GET /ready HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\nzz\r\n", [b"HTTP/1.1 400 Bad Request"], 0),
    (b"GET /ready HTTP/1.1\r\nHost: x\r\nContent-Length: 2000000\r\n\r\n", [b"HTTP/1.1 413 Payload Too Large"], 0),
    (b"GET /ready HTTP/1.1\nHost: x\n\n", [b"HTTP/1.1 400 Bad Request"], 0),
    (b"GET /ready HTTP/2.0\r\nHost: x\r\n\r\n", [b"HTTP/1.1 505 HTTP Version Not Supported"], 0),
    # A header line is kept up to 64 KiB; a longer one is refused like a head over 1 MiB.
    (b"GET /ready HTTP/1.1\r\nHost: x\r\nX-Long: " + b"a" * 65_000 + b"\r\nConnection: close\r\n\r\n",
     [b"HTTP/1.1 200 OK"], 1),
    (b"GET /ready HTTP/1.1\r\nHost: x\r\nX-Long: " + b"a" * 65_536 + b"\r\n\r\n",
     [b"HTTP/1.1 431 Request Header Fields Too Large"], 0),
    (b"GET /ready HTTP/1.1\r\nHost: x\r\nX-Long: " + b"a" * 100_000 + b"\r\n\r\n",
     [b"HTTP/1.1 431 Request Header Fields Too Large"], 0),
])
def test_framing_is_strict_and_header_text_is_passed_through(start_service, request_bytes, answer, logged):
    svc = start_service()
    before = len([line for line in svc.stdout.lines if "statusCode=" in line])
    got = raw_exchange(request_bytes)
    statuses = re.findall(rb"HTTP/1\.1 \d{3} [^\r]*", got)
    assert statuses == answer, got
    # Every request that reached a route has its log line; refused ones have none.
    wait_until(lambda: len([l for l in svc.stdout.lines if "statusCode=" in l]) - before >= logged, timeout=5)
    assert len([line for line in svc.stdout.lines if "statusCode=" in line]) - before == logged
    assert svc.get("/ready")[::2] == (200, b"OK")


# --- deadlines on what comes before a request ------------------------------------------------------

def test_a_head_must_be_complete_in_time_but_an_idle_connection_may_wait(start_service, server_cert):
    svc = start_service(env={"HANDSHAKE_TIMEOUT_SECONDS": "1"})
    stalled = connect()
    stalled.sendall(b"GET /ready HTTP/1.1\r\nHo")
    idle = connect()
    idle.sendall(b"GET /ready HTTP/1.1\r\nHost: x\r\n\r\n")
    assert idle.recv(4096).startswith(b"HTTP/1.1 200 OK")
    # The stalled head is closed quietly: no answer, no log line.
    assert closed_by_peer(stalled, within=15)
    stalled.close()
    # The connection that finished its request stays, idle, past the deadline.
    time.sleep(1.5)
    idle.sendall(b"GET /ready HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n")
    assert idle.recv(4096).startswith(b"HTTP/1.1 200 OK")
    idle.close()
    assert wait_until(lambda: sum("statusCode=" in line for line in svc.stdout.lines) == 2, timeout=5)
    time.sleep(0.2)
    assert sum("statusCode=" in line for line in svc.stdout.lines) == 2

    # A head that trickles in a byte at a time gets no more time than one that stalls.
    trickle = connect()
    started = time.monotonic()
    closed = False
    for byte in b"GET /ready HTTP/1.1\r\nHost: x\r\nX-Slow: " + b"a" * 200:
        try:
            trickle.sendall(bytes([byte]))
        except OSError:
            closed = True
            break
        time.sleep(0.05)
        if time.monotonic() - started > 15:
            break
    assert closed or closed_by_peer(trickle, within=5)
    trickle.close()


def test_the_next_request_behind_an_answer_has_the_head_deadline_too(start_service):
    """A request answered with the first byte of the next one behind it, after a head large
    enough to have grown the connection's buffer: the next head's deadline runs from that
    byte, and it is charged for what it holds, so a crowd of such connections neither stays
    nor takes the head budget from everyone else."""
    svc = start_service(env={"HANDSHAKE_TIMEOUT_SECONDS": "1", "REQUEST_HEAD_MEMORY_BYTES": str(4 << 20)})
    big = b"GET /ready HTTP/1.1\r\nHost: x\r\n" + (b"X-Fill: " + b"a" * 1000 + b"\r\n") * 500 + b"\r\n"
    tail = b"GET /ready HTTP/1.1\r\nHost: x\r\n\r\nG"
    socks = []
    for first in [big] * 8 + [b""] * 40:
        sock = connect()
        sock.sendall(first + tail)
        # Each is answered in full, none refused for want of budget, the ones before it waiting.
        expected = 2 if first else 1
        answers = b""
        sock.settimeout(10)
        while answers.count(b"\r\n\r\nOK") < expected:
            chunk = sock.recv(65536)
            assert chunk, answers
            answers += chunk
        assert answers.count(b"HTTP/1.1 200 OK") == expected, answers
        socks.append(sock)
    assert svc.get("/ready")[::2] == (200, b"OK")
    # Every one of them is closed at its next head's deadline.
    assert all(closed_by_peer(sock, within=10) for sock in socks)
    for sock in socks:
        sock.close()
    assert svc.get("/ready")[::2] == (200, b"OK")


def test_a_tls_client_that_never_says_hello_is_let_go(start_service, server_cert):
    cert, key = server_cert
    start_service(env={"TLS_CERT": str(cert), "TLS_KEY": str(key), "HANDSHAKE_TIMEOUT_SECONDS": "1"})
    silent = connect()
    assert closed_by_peer(silent, within=15)
    silent.close()
    # A real client in good time is served.
    assert raw_exchange(b"GET /ready HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n", tls=True).startswith(
        b"HTTP/1.1 200 OK")


def test_bursts_of_silent_tls_clients_leave_no_memory_behind(start_service, server_cert):
    """Round after round, a crowd of TLS clients that never say hello is closed by the handshake
    deadline, and the process comes back to within 4 MiB of its size before the first one."""
    if sanitized_build():
        pytest.skip("the sanitizer's allocator keeps freed memory on purpose")
    cert, key = server_cert
    svc = start_service(env={"TLS_CERT": str(cert), "TLS_KEY": str(key), "HANDSHAKE_TIMEOUT_SECONDS": "1"})
    # One real handshake first: OpenSSL sets itself up once, on the first.
    assert raw_exchange(b"GET /ready HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n", tls=True).startswith(
        b"HTTP/1.1 200 OK")
    wait_until(lambda: any("statusCode=" in line for line in svc.stdout.lines), what="the first request's log line")
    baseline = svc.rss_bytes()
    for burst in range(3):
        socks = [connect() for _ in range(300)]
        assert all(closed_by_peer(sock, within=15) for sock in socks)
        for sock in socks:
            sock.close()
        wait_until(lambda: svc.rss_bytes() - baseline < (4 << 20), timeout=10,
                   what=f"RSS back within 4 MiB of {baseline >> 20} MiB after burst {burst + 1}")
    assert raw_exchange(b"GET /ready HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n", tls=True).startswith(
        b"HTTP/1.1 200 OK")


# --- memory held by unfinished heads ---------------------------------------------------------------

def _send_endless_head(size: int) -> tuple[socket.socket | None, bytes]:
    """Opens a connection and sends a head of `size` bytes without its end; returns the socket
    (still open) and whatever the service answered meanwhile."""
    sock = connect(timeout=20)
    line = b"X-Fill: " + b"a" * 1000 + b"\r\n"
    head = b"GET / HTTP/1.1\r\nHost: x\r\n" + line * (size // len(line))
    try:
        sock.sendall(head)
    except OSError:
        pass
    sock.settimeout(0.3)
    answer = b""
    try:
        answer = sock.recv(4096)
    except (socket.timeout, OSError):
        pass
    return sock, answer


def _late_answers(results, within: float):
    """`results` with the answers that arrive within `within` seconds on the connections that had none yet."""
    pending = {sock: i for i, (sock, answer) in enumerate(results) if answer == b""}
    results = list(results)
    deadline = time.monotonic() + within
    while pending and time.monotonic() < deadline:
        ready, _, _ = select.select(list(pending), [], [], max(0.0, deadline - time.monotonic()))
        for sock in ready:
            i = pending.pop(sock)
            try:
                sock.settimeout(1)
                results[i] = (sock, sock.recv(4096))
            except OSError:
                pass
    return results


def test_unfinished_heads_share_one_budget_and_give_the_memory_back(start_service):
    budget = 16 << 20
    svc = start_service(env={"REQUEST_HEAD_MEMORY_BYTES": str(budget)})
    baseline = svc.rss_bytes()
    # Each head stops just short of the 1 MiB limit, so each alone would be allowed.
    with concurrent.futures.ThreadPoolExecutor(max_workers=16) as pool:
        results = list(pool.map(lambda _: _send_endless_head(1_040_000), range(60)))
    # On a slow (sanitizer) build a refusal may come after the sender stopped listening for it.
    results = _late_answers(results, within=3)
    refused = [answer for _, answer in results if answer.startswith(b"HTTP/1.1 431 ")]
    held = [answer for _, answer in results if answer == b""]
    assert len(refused) + len(held) == 60
    # Each held head takes up to 2 MiB of buffer, so at most budget / 1 MiB fit; the rest are refused.
    assert 1 <= len(held) <= budget // (1 << 20)
    assert len(refused) >= 60 - budget // (1 << 20)
    # Everyone else is still served while the budget is spent.
    assert svc.get("/ready")[::2] == (200, b"OK")
    if not sanitized_build():  # the sanitizer's allocator keeps freed memory on purpose
        assert svc.rss_bytes() - baseline < budget + (24 << 20)
    for sock, _ in results:
        sock.close()
    if not sanitized_build():
        # The burst's pages go back to the system once its heads are gone.
        wait_until(lambda: svc.rss_bytes() - baseline < (8 << 20), timeout=10,
                   what=f"RSS back within 8 MiB of the baseline of {baseline >> 20} MiB")
    assert svc.get("/ready")[::2] == (200, b"OK")


def test_one_head_past_the_limit_is_refused_whatever_the_budget(start_service):
    svc = start_service()
    sock, answer = _send_endless_head(1_100_000)
    sock.close()
    assert answer.startswith(b"HTTP/1.1 431 Request Header Fields Too Large")
    assert svc.alive()


# --- settings and descriptors --------------------------------------------------------------------

@pytest.mark.parametrize("name,value", [
    ("HANDSHAKE_TIMEOUT_SECONDS", "0"),
    ("HANDSHAKE_TIMEOUT_SECONDS", "ten"),
    ("REQUEST_HEAD_MEMORY_BYTES", "-1"),
    ("TCP_KEEPALIVE_SECONDS", "15s"),
    ("WS_MAX_MESSAGE_BYTES", "99999999999999999999"),
])
def test_a_malformed_limit_stops_the_start_with_a_reason(start_service, name, value):
    svc = start_service(env={name: value}, wait=False)
    assert svc.wait(10) == 1
    assert any(name in line for line in svc.stderr.lines), svc.stderr.lines


def test_descriptor_limit_is_raised_and_running_out_is_survived(start_service):
    def limited():
        resource.setrlimit(resource.RLIMIT_NOFILE, (32, 96))

    svc = start_service(preexec_fn=limited, starves_descriptors=True)
    limits = open(f"/proc/{svc.pid}/limits").read()
    line = next(l for l in limits.splitlines() if l.startswith("Max open files"))
    assert line.split()[3:5] == ["96", "96"], line  # soft raised to the hard limit

    # Take every descriptor the service has with connections that sit idle.
    hogs = []
    for _ in range(120):
        try:
            s = connect(timeout=2)
            s.sendall(b"GET /ready HTTP/1.1\r\nHost: x\r\n\r\n")
            hogs.append(s)
        except OSError:
            break
    starving = "Accepting connections is starved: out of file descriptors"
    wait_until(lambda: any(starving in line for line in svc.stdout.lines), what="the accept loop out of descriptors")
    cpu_before = _cpu_seconds(svc.pid)
    time.sleep(2)
    # Out of descriptors the accept loop backs off instead of spinning.
    assert _cpu_seconds(svc.pid) - cpu_before < 1.0
    # and says why nobody new is served, once a second at most.
    starved = [parse_log_line(line) for line in svc.stdout.lines
               if starving in line]
    assert starved and all(f["level"] == "error" for f in starved), svc.stdout.lines[-5:]
    assert len({f["time"] for f in starved}) == len(starved), starved
    for s in hogs:
        s.close()
    # Descriptors come back and so does the service.
    assert wait_until(lambda: _ready(), timeout=15)
    assert svc.alive()


def _cpu_seconds(pid: int) -> float:
    fields = open(f"/proc/{pid}/stat").read().rsplit(")", 1)[1].split()
    return (int(fields[11]) + int(fields[12])) / os.sysconf("SC_CLK_TCK")


def _ready() -> bool:
    try:
        return raw_exchange(b"GET /ready HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n", timeout=2).startswith(
            b"HTTP/1.1 200 OK")
    except OSError:
        return False


PIDS_CGROUP = "/sys/fs/cgroup/pids"


@pytest.mark.skipif(not os.path.isdir(PIDS_CGROUP), reason="no pids cgroup controller to set a task limit with")
@pytest.mark.parametrize("env, said", [
    ({}, "Failed to start the I/O threads: Resource temporarily unavailable"),
    ({"RECORDING_DIR": "{tmp}"}, "Failed to start the recordings' writer: Resource temporarily unavailable"),
], ids=["io-threads", "recording-writer"])
def test_a_task_limit_that_allows_no_thread_ends_the_start_with_a_reason(tmp_path, env, said):
    # The process alone may run (a task limit of 1, as a tight TasksMax would set):
    # every thread it tries to start fails. It must say so and exit 1, not abort.
    group = os.path.join(PIDS_CGROUP, f"cg-test-{os.getpid()}")
    os.mkdir(group)
    try:
        with open(os.path.join(group, "pids.max"), "w") as f:
            f.write("1")

        def join_group():
            with open(os.path.join(group, "cgroup.procs"), "w") as f:
                f.write(str(os.getpid()))

        environment = {**os.environ, **{k: v.format(tmp=tmp_path) for k, v in env.items()},
                       # LeakSanitizer needs a task of its own at exit, which the limit forbids.
                       "ASAN_OPTIONS": os.environ.get("ASAN_OPTIONS", "") + ":detect_leaks=0"}
        done = subprocess.run([str(BINARY)], cwd=tmp_path, env=environment, preexec_fn=join_group,
                              capture_output=True, text=True, timeout=20)
    finally:
        os.rmdir(group)
    assert done.returncode == 1, (done.returncode, done.stderr)
    assert done.stderr.splitlines()[-1] == said


def _threads_of(pid: int) -> int:
    with open(f"/proc/{pid}/status") as status:
        return next(int(line.split()[1]) for line in status if line.startswith("Threads:"))


def _cpu_quota_group(name: str, processors: int):
    """A cgroup that grants `processors` processors' worth of CPU time (v2's cpu.max, or v1's CFS
    quota), as (folder, quota file writes); None where this machine cannot make one."""
    v2 = "/sys/fs/cgroup"
    if os.path.exists(os.path.join(v2, "cgroup.subtree_control")):
        with open(os.path.join(v2, "cgroup.subtree_control")) as f:
            if "cpu" not in f.read().split():
                return None
        return os.path.join(v2, name), {"cpu.max": f"{processors * 100000} 100000"}
    v1 = "/sys/fs/cgroup/cpu"
    if os.path.exists(os.path.join(v1, "cpu.cfs_quota_us")):
        return os.path.join(v1, name), {"cpu.cfs_period_us": "100000", "cpu.cfs_quota_us": str(processors * 100000)}
    return None


def test_one_io_thread_per_processor_the_affinity_allows(start_service):
    # As taskset, systemd's CPUAffinity= or a container's cpuset would pin it.
    allowed = sorted(os.sched_getaffinity(0))
    for count in sorted({1, min(2, len(allowed))}):
        cpus = set(allowed[:count])
        svc = start_service(preexec_fn=lambda: os.sched_setaffinity(0, cpus))
        assert svc.get("/ready")[::2] == (200, b"OK")
        assert _threads_of(svc.pid) == count
        svc.stop()


def test_a_cpu_quota_of_one_processor_gets_one_io_thread(start_service):
    # As systemd's CPUQuota=100% or a container's --cpus=1 would set it.
    group = _cpu_quota_group(f"cg-test-{os.getpid()}", 1)
    if group is None or len(os.sched_getaffinity(0)) < 2:
        pytest.skip("no cgroup CPU controller to set a quota with, or one processor only")
    folder, files = group
    os.mkdir(folder)
    try:
        for name, value in files.items():
            with open(os.path.join(folder, name), "w") as f:
                f.write(value)

        def join_group():
            with open(os.path.join(folder, "cgroup.procs"), "w") as f:
                f.write(str(os.getpid()))

        svc = start_service(preexec_fn=join_group)
        assert svc.get("/ready")[::2] == (200, b"OK")
        assert _threads_of(svc.pid) == 1
        svc.stop()
    finally:
        os.rmdir(folder)
