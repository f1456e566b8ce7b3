#!/usr/bin/env python3
"""Soak: 1,000 consoles through consolegate to pve-sim (echo) with churn, every message
checked end to end, /status and /metrics read all along; then the registry must be
empty, the session gauge 0, and descriptors and memory back to their baseline.

    bench/soak/run.py BUILD [MINUTES] [--seconds S] [--consoles N]

MINUTES defaults to 10; --seconds overrides it for a short try. Run it inside a private
network namespace (scripts/run-soak does): port 8080 is fixed. Exit status 1 on any lost,
duplicated or corrupted message, broken console, console that could not be opened (other
than consolegate's documented 502 when the node does not answer in time, which is
counted and its reasons shown), failed poll, or leak beyond tolerance.

Baseline and tolerance: warm-up runs (the same load, shorter; 3 by default) come first,
so that allocator arenas, OpenSSL and libcurl caches and thread pools have grown to their
working size; the baseline is the RSS after the last one drains. Descriptors must return
to the baseline exactly. Resident memory may differ from it by RSS_TOLERANCE_KIB plus the
spread (largest minus smallest) of the RSS measured after each drained warm-up: the
allocator keeps a varying amount of freed memory, and the spread is how much it varied
in this very run. The report states the tolerance and the smallest leak per console
opened that it would have caught.
"""
from __future__ import annotations

import argparse
import ctypes
import json
import os
import pathlib
import re
import resource
import shutil
import signal
import subprocess
import sys
import tempfile
import time
import urllib.parse
import urllib.request

KEY = "0123456789abcdef0123456789abcdef"  # a throwaway test key (AES-256)
# Resident memory after a drained soak may sit away from the warm-up baseline by this
# much plus the spread measured over the warm-ups. glibc keeps freed chunks in per-thread
# arenas, and how much varies from run to run: measured here with 1,000 consoles, RSS
# after six identical drained 15-second runs was 127, 127, 128, 140, 132 and 156 MiB, not
# growing steadily; a floor of 16 MiB keeps a run with a lucky small spread fair.
RSS_TOLERANCE_KIB = 16 * 1024

procs: list[subprocess.Popen] = []


def log(text: str) -> None:
    print(text, flush=True)


def die_with_parent() -> None:
    """In a child before exec: killed when this script dies, even by SIGKILL."""
    ctypes.CDLL(None, use_errno=True).prctl(1, signal.SIGKILL)  # PR_SET_PDEATHSIG


def start(argv, **kw) -> subprocess.Popen:
    p = subprocess.Popen(argv, start_new_session=True, preexec_fn=die_with_parent, **kw)
    procs.append(p)
    return p


def stop_all() -> None:
    for p in reversed(procs):
        if p.poll() is None:
            try:
                os.killpg(p.pid, signal.SIGTERM)
                p.wait(timeout=5)
            except (ProcessLookupError, subprocess.TimeoutExpired):
                try:
                    os.killpg(p.pid, signal.SIGKILL)
                except ProcessLookupError:
                    pass
                p.wait(timeout=5)


def get(path: str, timeout: float = 5) -> tuple[int, str]:
    try:
        with urllib.request.urlopen(f"http://127.0.0.1:8080{path}", timeout=timeout) as r:
            return r.status, r.read().decode()
    except urllib.error.HTTPError as e:
        return e.code, ""
    except OSError:
        return 0, ""


def active_sockets() -> dict | None:
    code, body = get("/status?key=" + urllib.parse.quote(KEY, safe=""))
    if code != 200:
        return None
    return json.loads(body)["activeSockets"]


def current_sessions() -> float | None:
    code, body = get("/metrics")
    m = re.search(r"^vnc_proxy_current_sessions (\S+)$", body, re.M)
    return float(m.group(1)) if code == 200 and m else None


def threads(pid: int) -> int:
    return len(os.listdir(f"/proc/{pid}/task"))


def heap_report(pid: int, log_file: pathlib.Path) -> str:
    """Diagnosis, not a criterion: glibc's own account of the heap (malloc_stats, written
    to consolegate's standard error) and the RSS left once malloc_trim(0) has returned free
    pages, which tells memory the allocator merely holds from memory still in use. Needs
    gdb; says so when it is not there."""
    if not shutil.which("gdb"):
        return "heap: gdb is not installed, no malloc_stats"
    before = log_file.stat().st_size

    def call(expr: str) -> None:
        subprocess.run(["gdb", "-p", str(pid), "-batch", "-ex", f"call {expr}"], capture_output=True, timeout=60)

    call("(void)malloc_stats()")
    time.sleep(0.5)
    with open(log_file, "rb") as f:
        f.seek(before)
        stats = f.read().decode(errors="replace")
    m = re.search(r"Total \(incl. mmap\):\s*system bytes\s*=\s*(\d+)\s*in use bytes\s*=\s*(\d+)", stats)
    arenas = len(re.findall(r"^Arena \d+:", stats, re.M))
    call("(int)malloc_trim(0)")
    time.sleep(0.5)
    if not m:
        return "heap: malloc_stats gave nothing"
    return (f"heap: {int(m.group(2)) // 1024} KiB in use, {int(m.group(1)) // 1024} KiB held, in {arenas} arenas; "
            f"RSS after malloc_trim(0) {rss_kib(pid)} KiB")


def fds(pid: int) -> int:
    return len(os.listdir(f"/proc/{pid}/fd"))


def rss_kib(pid: int) -> int:
    for line in open(f"/proc/{pid}/status"):
        if line.startswith("VmRSS:"):
            return int(line.split()[1])
    return 0


def cpu_seconds(pid: int) -> float:
    fields = open(f"/proc/{pid}/stat").read().rsplit(")", 1)[1].split()
    return (int(fields[11]) + int(fields[12])) / os.sysconf("SC_CLK_TCK")


def children_cpu() -> float:
    r = resource.getrusage(resource.RUSAGE_CHILDREN)
    return r.ru_utime + r.ru_stime


def machine_cpu() -> tuple[float, float]:
    """Busy and total CPU-seconds of the machine, all cores."""
    v = [int(x) for x in open("/proc/stat").readline().split()[1:9]]
    tick = os.sysconf("SC_CLK_TCK")
    return (sum(v) - v[3] - v[4]) / tick, sum(v) / tick


def wait_drained(pid: int, timeout: float = 30) -> tuple[bool, dict | None, float | None]:
    """Waits until the registry is empty and the gauge 0 (bounded)."""
    deadline = time.monotonic() + timeout
    sockets = sessions = None
    while time.monotonic() < deadline:
        sockets, sessions = active_sockets(), current_sessions()
        if sockets is not None and not any(sockets.values()) and sessions == 0:
            time.sleep(1.0)  # let closing connections finish their last writes
            return True, sockets, sessions
        time.sleep(0.25)
    return False, sockets, sessions


def main() -> int:
    parser = argparse.ArgumentParser()
    parser.add_argument("build")
    parser.add_argument("minutes", nargs="?", type=float, default=10)
    parser.add_argument("--seconds", type=float)
    parser.add_argument("--consoles", type=int, default=1000)
    parser.add_argument("--warmups", type=int, default=3)
    args = parser.parse_args()
    build = pathlib.Path(args.build).resolve()
    seconds = args.seconds if args.seconds else args.minutes * 60
    warmup = min(30.0, max(15.0, seconds / 20))
    soft, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
    resource.setrlimit(resource.RLIMIT_NOFILE, (hard, hard))
    work = pathlib.Path(tempfile.mkdtemp(prefix="cg-soak-"))
    passed = False

    signal.signal(signal.SIGTERM, lambda *_: (_ for _ in ()).throw(KeyboardInterrupt()))
    try:
        node_out = open(work / "pve-sim.out", "w+")
        start([str(build / "pve-sim"), "--port", "0", "--echo", "--accept-any-vncticket", "--threads", "2",
               "--write-cert", str(work / "node.pem")], stdout=node_out, stderr=subprocess.STDOUT)
        port = None
        for _ in range(200):
            node_out.seek(0)
            m = re.search(r"pve-sim listening on \S+:(\d+)", node_out.read())
            if m:
                port = int(m.group(1))
                break
            time.sleep(0.05)
        if port is None:
            log("pve-sim did not start")
            return 1
        tokens = []
        for node in ("pve1", "pve2", "pve3"):
            for vmid in range(100, 120):
                record = {"virtualization": "qemu" if vmid % 2 else "lxc", "vmId": vmid, "vncProxyPort": "5900",
                          "vncProxyTicket": "PVEVNC:soak", "nodeName": node, "nodeUser": "root@pam",
                          "NodePort": port, "nodeUrl": "127.0.0.1", "nodePassword": "secret"}
                out = subprocess.run([str(build / "issue-token"), "--ttl", "86400"], input=json.dumps(record),
                                     env={**os.environ, "JWT_SIGN_KEY": KEY}, capture_output=True, text=True,
                                     check=True)
                tokens.append(out.stdout.strip())
        (work / "tokens").write_text("\n".join(tokens) + "\n")

        env = {"PATH": os.environ.get("PATH", "/usr/bin:/bin"), "JWT_SIGN_KEY": KEY,
               "SSL_CERT_FILE": str(work / "node.pem"), "PROMETHEUS_METRICS": "true"}
        svc = start([str(build / "consolegate")], env=env, cwd=work, stdout=open(work / "consolegate.log", "w"),
                    stderr=open(work / "consolegate.err", "wb", buffering=0))
        for _ in range(200):
            if get("/ready", timeout=1)[0] == 200:
                break
            time.sleep(0.05)
        else:
            log("consolegate did not start")
            return 1
        pid = svc.pid
        start_fds, start_rss, start_threads = fds(pid), rss_kib(pid), threads(pid)

        def soak(duration: float) -> dict:
            r = subprocess.run([str(build / "bench" / "cg-soak"), "--url-base", "ws://127.0.0.1:8080/?payload=",
                                "--tokens", str(work / "tokens"), "--key", KEY, "--consoles", str(args.consoles),
                                "--seconds", str(duration)], capture_output=True, text=True, timeout=duration + 120)
            line = (r.stdout.strip().splitlines() or ["{}"])[-1]
            try:
                return json.loads(line)
            except json.JSONDecodeError:
                return {"ok": False, "first_problem": f"cg-soak gave no result (exit {r.returncode})"}

        failures = []
        baselines = []
        for i in range(1, max(2, args.warmups) + 1):
            log(f"warm-up {i}: {args.consoles} consoles for {warmup:.0f} s")
            w = soak(warmup)
            if not w.get("ok"):
                failures.append(f"warm-up {i}: {w.get('first_problem')}")
            drained, _, _ = wait_drained(pid)
            if not drained:
                failures.append(f"warm-up {i} did not drain")
            baselines.append((fds(pid), rss_kib(pid)))
            log(f"  after warm-up {i}: {baselines[-1][0]} descriptors, RSS {baselines[-1][1]} KiB, {threads(pid)} "
                f"threads, {w.get('opened', 0)} consoles opened, {w.get('sent', 0)} messages")
        base_fds, base_rss = baselines[-1]
        spread = max(b[1] for b in baselines) - min(b[1] for b in baselines)
        tolerance = RSS_TOLERANCE_KIB + spread
        base_threads = threads(pid)
        log(f"baseline after warm-up: {base_fds} descriptors, RSS {base_rss} KiB, {base_threads} threads "
            f"(at start {start_fds} descriptors, {start_rss} KiB, {start_threads} threads; spread over the warm-ups "
            f"{spread} KiB)")

        log(f"soak: {args.consoles} consoles for {seconds:.0f} s")
        t0 = time.monotonic()
        cpu0 = {"consolegate": cpu_seconds(pid), "pve-sim": cpu_seconds(procs[0].pid),
                "cg-soak": children_cpu()}
        machine0 = machine_cpu()
        s = soak(seconds)
        elapsed = time.monotonic() - t0
        machine1 = machine_cpu()
        cap = (machine1[1] - machine0[1]) or 1
        shares = {"consolegate": cpu_seconds(pid), "pve-sim": cpu_seconds(procs[0].pid), "cg-soak": children_cpu()}
        shares = {k: (v - cpu0[k]) / cap * 100 for k, v in shares.items()}
        shares["rest"] = max(0.0, (machine1[0] - machine0[0]) / cap * 100 - sum(shares.values()))
        drained, sockets, sessions = wait_drained(pid)
        end_fds, end_rss, end_threads = fds(pid), rss_kib(pid), threads(pid)

        log(json.dumps(s))
        log(f"messages: {s.get('sent', 0):,} sent, {s.get('received', 0):,} received "
            f"({s.get('bytes_sent', 0) / 1e6:,.0f} MB, largest {s.get('largest', 0):,} bytes); lost "
            f"{s.get('lost')}, duplicated {s.get('duplicated')}, corrupted {s.get('corrupted')}, "
            f"wrong type {s.get('wrong_type')}")
        log(f"consoles: {s.get('opened', 0):,} opened ({s.get('opens_per_s', 0):.1f}/s, peak {s.get('peak_live')} at "
            f"once), {s.get('closed_gracefully', 0):,} closed with a close frame, {s.get('closed_abruptly', 0):,} "
            f"dropped, {s.get('broken')} broke, {s.get('open_failures')} failed to open, "
            f"{s.get('bad_gateway')} answered 502 (the node did not log in or dial in time)")
        reasons: dict[str, int] = {}
        for line in open(work / "consolegate.log", errors="replace"):
            m = re.search(r'msg="((?:Failed authenticating to PVE|Error connecting to PVE WebSocket)(?:[^"\\]|\\.)*)"',
                          line)
            if m:
                reason = re.sub(r'https?://[^" \\]+', "URL", m.group(1)).replace('\\"', '"')[:160]
                reasons[reason] = reasons.get(reason, 0) + 1
        for reason, n in sorted(reasons.items(), key=lambda x: -x[1])[:5]:
            log(f"  consolegate log: {n} x {reason}")
        log(f"polls: /status {s.get('status_polls')} ({s.get('status_failures')} failed), /metrics "
            f"{s.get('metrics_polls')} ({s.get('metrics_failures')} failed), slowest {s.get('worst_poll_ms')} ms")
        log("CPU share during the soak (% of all cores): " + ", ".join(f"{k} {v:.0f}" for k, v in shares.items()))
        if s.get("opened"):
            log(f"tolerance ±{tolerance} KiB would catch a leak of {tolerance * 1024 / s['opened']:,.0f} bytes "
                f"or more per console opened")
        log(f"after: activeSockets {json.dumps(sockets)}, vnc_proxy_current_sessions {sessions}")
        log(f"descriptors: {end_fds} (baseline {base_fds}); RSS {end_rss} KiB (baseline {base_rss} KiB, "
            f"difference {end_rss - base_rss:+d} KiB, tolerance ±{tolerance} KiB); threads {end_threads} "
            f"(baseline {base_threads}, at start {start_threads})")

        if not s.get("ok"):
            failures.append(f"soak: {s.get('first_problem')}")
        if s.get("opens_per_s", 0) < 50 and seconds >= 60:
            failures.append(f"churn only {s.get('opens_per_s', 0):.1f} opens per second")
        if not drained:
            failures.append("registry or session gauge not back to empty within 30 s")
        if end_fds != base_fds:
            failures.append(f"descriptors {end_fds} != baseline {base_fds}")
        if abs(end_rss - base_rss) > tolerance:
            failures.append(f"RSS {end_rss} KiB differs from baseline {base_rss} KiB by more than {tolerance} KiB")
        if svc.poll() is not None:
            failures.append(f"consolegate exited with {svc.returncode}")
        else:
            log(heap_report(pid, work / "consolegate.err"))
        for f in failures:
            log(f"FAIL: {f}")
        log(f"soak {'passed' if not failures else 'FAILED'} after {elapsed:.0f} s")
        passed = not failures
        return 0 if passed else 1
    finally:
        stop_all()
        if passed:
            shutil.rmtree(work, ignore_errors=True)
        else:
            log(f"logs kept in {work}")


if __name__ == "__main__":
    sys.exit(main())
