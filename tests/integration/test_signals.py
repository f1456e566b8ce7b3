"""The signals an operator, a supervisor or a terminal sends, to the real binary: SIGHUP loads
the TLS pair again without touching open consoles, SIGUSR1/SIGUSR2 are ignored, and SIGTERM and
SIGINT end the process even as the first process of a PID namespace (a container without an
init), where the kernel drops every signal left at its default disposition."""
from __future__ import annotations

import asyncio
import json
import os
import pathlib
import shutil
import signal
import socket
import ssl

import pytest

from console import echo, open_console, run
from deploy import DEPLOY, tool
from harness import BINARY, PORT, Process, make_certificate, parse_log_line, wait_for_port, wait_until
from pve import node, node_env, start_pve_sim  # noqa: F401  (fixtures)
from tokens import KEY, record, token_for

RELOADED = "TLS certificate reloaded"
NOT_RELOADED = "TLS certificate not reloaded, keeping the previous one: "


def served_certificate() -> bytes:
    """The certificate a new TLS client is given (DER)."""
    ctx = ssl.create_default_context()
    ctx.check_hostname = False
    ctx.verify_mode = ssl.CERT_NONE
    with socket.create_connection(("127.0.0.1", PORT), timeout=5) as raw, ctx.wrap_socket(raw) as tls:
        return tls.getpeercert(binary_form=True)


def der(pem: pathlib.Path) -> bytes:
    return ssl.PEM_cert_to_DER_cert(pem.read_text())


def messages(svc, start: int = 0) -> list[tuple[str, str]]:
    return [(entry["level"], entry["msg"]) for entry in map(parse_log_line, svc.stdout.lines[start:])]


# --- SIGHUP: a renewed certificate without a restart ------------------------------------------------

@pytest.fixture
def pairs(tmp_path):
    """Two certificate pairs, and the live paths the service is configured with (holding the first)."""
    first = make_certificate(tmp_path / "first", "first")
    second = make_certificate(tmp_path / "second", "second")
    live = (tmp_path / "live" / "cert.pem", tmp_path / "live" / "key.pem")
    live[0].parent.mkdir()
    install(first, live)
    return first, second, live


def install(pair, live):
    for source, target in zip(pair, live):
        shutil.copyfile(source, target)


def key_of_another_certificate(first, live):
    shutil.copyfile(first[1], live[1])


def files_gone(first, live):
    live[0].unlink()
    live[1].unlink()


def not_pem(first, live):
    live[0].write_text("renewal in progress\n")


# What an operator may put in place by mistake; each must leave the previous pair in use.
BROKEN = {f.__name__: f for f in (key_of_another_certificate, files_gone, not_pem)}


@pytest.mark.parametrize("broken", list(BROKEN))
def test_sighup_swaps_the_certificate_and_keeps_open_consoles(start_service, node, pairs, broken):
    first, second, live = pairs
    svc = start_service(env=node_env(node, TLS_CERT=str(live[0]), TLS_KEY=str(live[1])))
    assert served_certificate() == der(first[0])

    async def session():
        ws = await open_console(token_for(record(node)), tls=True)
        await echo(ws, b"before the renewal")

        install(second, live)
        mark = svc.stdout.count()
        svc.proc.send_signal(signal.SIGHUP)
        svc.stdout.wait_for(RELOADED, start=mark)
        wait_until(lambda: served_certificate() == der(second[0]), what="new handshakes get the new pair")
        await echo(ws, b"after the renewal")  # the open console keeps its connection and relays on

        BROKEN[broken](first, live)
        mark = svc.stdout.count()
        svc.proc.send_signal(signal.SIGHUP)
        svc.stdout.wait_for(NOT_RELOADED, start=mark)
        assert served_certificate() == der(second[0])  # the previous pair stays
        await echo(ws, b"after a failed reload")
        await ws.close()
        return mark

    mark = run(session())
    assert svc.alive()
    failed = [(level, msg) for level, msg in messages(svc, mark) if "reload" in msg]
    assert len(failed) == 1 and failed[0][0] == "error" and failed[0][1].startswith(NOT_RELOADED), failed
    assert not svc.stderr.lines


def test_sighup_over_plain_http_changes_nothing(start_service):
    svc = start_service(env={"JWT_SIGN_KEY": KEY.decode()})
    svc.proc.send_signal(signal.SIGHUP)
    assert parse_log_line(svc.stdout.wait_for("Nothing to reload"))["msg"] == "Nothing to reload: serving plain HTTP"
    assert svc.get("/ready")[::2] == (200, b"OK")


# --- signals that used to end the process ---------------------------------------------------------

def _pending_signals(pid: int) -> int:
    """The signals sent to the process and not yet delivered to any of its threads (a mask)."""
    def mask(status: pathlib.Path, field: str) -> int:
        for line in status.read_text().splitlines():
            if line.startswith(field + ":"):
                return int(line.split()[1], 16)
        return 0
    pending = mask(pathlib.Path(f"/proc/{pid}/status"), "ShdPnd")
    for task in pathlib.Path(f"/proc/{pid}/task").iterdir():
        try:
            pending |= mask(task / "status", "SigPnd")
        except FileNotFoundError:  # a thread that ended meanwhile
            pass
    return pending


def test_hangup_and_user_signals_never_end_the_process(start_service, node):
    """Before, each of these ended the process and every console with it (exit by signal 1, 10,
    12); systemd counted a hang-up as a clean exit and did not restart it."""
    svc = start_service(env=node_env(node))

    async def session():
        ws = await open_console(token_for(record(node)))
        for sig in (signal.SIGHUP, signal.SIGUSR1, signal.SIGUSR2, signal.SIGUSR1):
            svc.proc.send_signal(sig)
        # Once no signal is pending any more, each has met whatever the process does with it.
        await asyncio.to_thread(wait_until, lambda: not _pending_signals(svc.pid), what="the signals delivered")
        await echo(ws, b"still relaying")
        await ws.close()

    run(session())
    assert svc.alive()
    assert svc.get("/ready")[::2] == (200, b"OK")


# --- PID 1 of a PID namespace ------------------------------------------------------------------------

class FirstProcess(Process):
    """`argv` as the first process of a new PID namespace (what a container without an init is),
    in this test's network namespace; `inner` is its process id as seen from here."""

    def __init__(self, argv: list[str], env: dict[str, str]):
        super().__init__([tool("unshare"), "--pid", "--fork", "--mount-proc", *argv], env=env)
        wait_for_port(PORT, proc=self.proc)
        children = pathlib.Path(f"/proc/{self.pid}/task/{self.pid}/children").read_text().split()
        assert len(children) == 1, children
        self.inner = int(children[0])
        nspid = next(line for line in pathlib.Path(f"/proc/{self.inner}/status").read_text().splitlines()
                     if line.startswith("NSpid:"))
        assert nspid.split()[-1] == "1", nspid  # PID 1 inside its namespace

    def signal_inner(self, sig: int):
        """Sent from outside the namespace, as `docker stop` does."""
        os.kill(self.inner, sig)


@pytest.fixture
def first_process():
    started: list[FirstProcess] = []

    def start(argv, env):
        started.append(FirstProcess(argv, env))
        return started[-1]

    yield start
    for proc in started:
        proc.stop()
        assert not proc.sanitizer_reports(), proc.stderr.text


@pytest.mark.parametrize("sig", [signal.SIGTERM, signal.SIGINT], ids=["SIGTERM", "SIGINT"])
def test_as_pid_1_sigterm_and_sigint_end_the_process_at_once(first_process, sig):
    """Before, the first process of a namespace ignored both: `docker stop` waited 10 s and
    killed it. unshare reports the status of its child: 128 + the signal's number."""
    proc = first_process([str(BINARY)], {"JWT_SIGN_KEY": KEY.decode()})
    proc.signal_inner(signal.SIGHUP)  # handled, not fatal, here as anywhere
    proc.signal_inner(sig)
    assert proc.wait(20) == 128 + sig


def test_as_pid_1_sigterm_drains_and_a_second_one_ends_it(first_process, node):
    proc = first_process([str(BINARY)], node_env(node, DRAIN_SECONDS="600"))

    async def session():
        ws = await open_console(token_for(record(node)))
        await echo(ws, b"x")
        proc.signal_inner(signal.SIGTERM)
        assert parse_log_line(proc.stdout.wait_for("Drain started"))["msg"] == \
            "Drain started: waiting up to 600s for 1 open consoles"
        await echo(ws, b"during the drain")
        proc.signal_inner(signal.SIGTERM)
        assert proc.wait(20) == 128 + signal.SIGTERM

    run(session())


def dockerfile_entrypoint() -> list[str]:
    for line in (DEPLOY / "Dockerfile").read_text().splitlines():
        if line.startswith("ENTRYPOINT "):
            return json.loads(line.removeprefix("ENTRYPOINT "))
    raise AssertionError("the Dockerfile has no ENTRYPOINT")


def test_the_container_runs_the_service_under_an_init(first_process):
    """The image's entrypoint, with the package's binary path pointed at this build: the init is
    PID 1, passes SIGTERM on to the service, and reports how the service ended."""
    argv = dockerfile_entrypoint()
    assert argv[-1] == "/usr/bin/consolegate" and argv[:-1] == ["/usr/bin/tini", "--"], argv
    proc = first_process([tool("tini"), *argv[1:-1], str(BINARY)], {"JWT_SIGN_KEY": KEY.decode()})
    service = pathlib.Path(f"/proc/{proc.inner}/task/{proc.inner}/children").read_text().split()
    assert [pathlib.Path(f"/proc/{pid}/exe").resolve() for pid in service] == [BINARY.resolve()]
    proc.signal_inner(signal.SIGTERM)
    assert proc.wait(20) == 128 + signal.SIGTERM
