#!/usr/bin/env python3
"""consolegate beside other WebSocket relays, each on loopback between the same load
generator (browser side, build/bench/cg-loadgen) and the same backend playing the
Proxmox node (build/bench/cg-bench-backend, TLS), and the figures as one table.

    bench/relays/compare.py BUILD [--quick] [--rounds N] [--relays direct,nginx,...] [--out FILE]

Run it inside a private network namespace (scripts/run-relay-bench does): port 8080 is
fixed. Relays are started one at a time, interleaved over the rounds (the order turns
each round) so drift of a busy machine spreads over all of them; each figure is the
median over the rounds. Every run of the load generator is bounded in time, and every
process started here is ended on every way out.
"""
from __future__ import annotations

import argparse
import ctypes
import datetime
import json
import mmap
import os
import pathlib
import platform
import re
import resource
import shutil
import signal
import socket
import statistics
import subprocess
import sys
import tempfile
import time
import urllib.request

ROOT = pathlib.Path(__file__).resolve().parents[2]
KEY = "0123456789abcdef0123456789abcdef"  # a throwaway test key (AES-256)
CONSOLE_PATH = "/api2/json/nodes/pve1/qemu/100/vncwebsocket?port=5900&vncticket=PVEVNC%3Abench"
PORTS = {"consolegate": 8080, "consolegate-rec": 8080, "consolegate-rec-mem": 8080, "nginx": 8081, "haproxy": 8082, "ws": 8083, "websockify": 8084,
         "nginx-tuned": 8086}
# /ready of each nginx (a `return 200` location), beside consolegate's.
NGINX_READY_PORTS = {"nginx": 8085, "nginx-tuned": 8087}
ALL_RELAYS = ["direct", "consolegate", "consolegate-rec", "consolegate-rec-mem", "nginx", "nginx-tuned", "haproxy", "ws", "websockify"]
# The relays consolegate is compared with: each ratio is taken against the best of these in its
# column, never against a weaker one (direct is no relay, consolegate-rec and consolegate-rec-mem
# are consolegate itself, recording every console on the work folder's disk and in memory).
PEERS = ["nginx", "nginx-tuned", "haproxy", "ws", "websockify"]
# Recording on must cost at most this much relay CPU per message, and keep at least this share
# of the throughput, against consolegate with recording off in the same run.
RECORDING_CPU_BOUND, RECORDING_THROUGHPUT_BOUND = 1.2, 0.9
RECORDING_RELAYS = ("consolegate-rec", "consolegate-rec-mem")
# A tmpfs for the in-memory recordings.
MEMORY_FOLDER = pathlib.Path("/dev/shm")

started: list[subprocess.Popen] = []


def log(text: str) -> None:
    print(text, file=sys.stderr, flush=True)


def die_with_parent() -> None:
    """In a child before exec: killed when this script dies, even by SIGKILL."""
    ctypes.CDLL(None, use_errno=True).prctl(1, signal.SIGKILL)  # PR_SET_PDEATHSIG


def start(argv, *, env=None, cwd=None, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL) -> subprocess.Popen:
    """A process in a group of its own, so it and whatever it forks end together."""
    p = subprocess.Popen(argv, env=env, cwd=cwd, stdout=stdout, stderr=stderr, start_new_session=True,
                         preexec_fn=die_with_parent)
    started.append(p)
    return p


def stop(p: subprocess.Popen | None) -> None:
    if p is None or p.poll() is not None:
        if p is not None:
            kill_group(p, signal.SIGKILL)  # children it forked may still be there
        return
    kill_group(p, signal.SIGTERM)
    try:
        p.wait(timeout=5)
    except subprocess.TimeoutExpired:
        pass
    kill_group(p, signal.SIGKILL)
    try:
        p.wait(timeout=5)
    except subprocess.TimeoutExpired:
        pass


def kill_group(p: subprocess.Popen, sig) -> None:
    try:
        os.killpg(p.pid, sig)
    except (ProcessLookupError, PermissionError):
        pass


def stop_all() -> None:
    for p in reversed(started):
        stop(p)


def wait_port(port: int, proc: subprocess.Popen | None = None, timeout: float = 15) -> None:
    deadline = time.monotonic() + timeout
    while time.monotonic() < deadline:
        if proc is not None and proc.poll() is not None:
            raise RuntimeError(f"process for port {port} exited with {proc.returncode}")
        try:
            with socket.create_connection(("127.0.0.1", port), timeout=0.5):
                return
        except OSError:
            time.sleep(0.05)
    raise RuntimeError(f"nothing accepts on port {port} after {timeout} s")


def tree(pid: int) -> list[int]:
    children: dict[int, list[int]] = {}
    for d in os.listdir("/proc"):
        if d.isdigit():
            try:
                ppid = int(open(f"/proc/{d}/stat").read().rsplit(")", 1)[1].split()[1])
            except (OSError, IndexError, ValueError):
                continue
            children.setdefault(ppid, []).append(int(d))
    out = [pid]
    for p in out:
        out.extend(children.get(p, []))
    return out


def memory_kib(pid: int) -> tuple[int, int]:
    """RSS and PSS of a process and its descendants."""
    rss = pss = 0
    for p in tree(pid):
        try:
            for line in open(f"/proc/{p}/smaps_rollup"):
                if line.startswith("Rss:"):
                    rss += int(line.split()[1])
                elif line.startswith("Pss:"):
                    pss += int(line.split()[1])
        except OSError:
            pass
    return rss, pss


def ready_answers() -> bool:
    try:
        with urllib.request.urlopen("http://127.0.0.1:8080/ready", timeout=5) as r:
            return r.status == 200
    except OSError:
        return False


class Bench:
    def __init__(self, args):
        self.args = args
        self.build = pathlib.Path(args.build).resolve()
        self.loadgen_bin = self.build / "bench" / "cg-loadgen"
        self.work = pathlib.Path(tempfile.mkdtemp(prefix="cg-relays-"))
        self.quick = args.quick
        self.seconds = 1.5 if self.quick else 5.0
        self.notes: list[str] = []
        self.results: dict[str, dict[str, list[float]]] = {}
        self.shares: dict[str, dict[str, list[dict]]] = {}
        self.extra: dict[str, str] = {}
        self.idle_counts: dict[str, int] = {}
        self.counts_table = ""
        self.configs: dict[str, str] = {}
        self.recorded_bytes = self.recorded_files = self.recording_stops = self.recordings_unstarted = 0

    # --- peers ---------------------------------------------------------------------------------
    def start_backend(self) -> None:
        cert, key = self.work / "node.pem", self.work / "node.key"
        # RSA 2048: what a Proxmox node serves by default, so handshakes cost what they cost there.
        subprocess.run(["openssl", "req", "-x509", "-newkey", "rsa:2048", "-nodes", "-keyout", str(key), "-out",
                        str(cert), "-days", "2", "-subj", "/CN=localhost", "-addext",
                        "subjectAltName=DNS:localhost,IP:127.0.0.1"], check=True, capture_output=True)
        self.cert, self.key = cert, key
        out = open(self.work / "backend.out", "w+")
        self.backend = start([str(self.build / "bench" / "cg-bench-backend"), "--cert", str(cert), "--key", str(key),
                              "--threads", "2", "--source-seconds", "120"], stdout=out,
                             stderr=subprocess.STDOUT)
        deadline = time.monotonic() + 10
        while time.monotonic() < deadline:
            out.seek(0)
            m = re.search(r"ws=(\d+) raw=(\d+)", out.read())
            if m:
                self.ws_port, self.raw_port = int(m.group(1)), int(m.group(2))
                return
            time.sleep(0.05)
        raise RuntimeError("cg-bench-backend did not start")

    def token(self) -> str:
        record = {"virtualization": "qemu", "vmId": 100, "vncProxyPort": "5900", "vncProxyTicket": "PVEVNC:bench",
                  "nodeName": "pve1", "nodeUser": "root@pam", "NodePort": self.ws_port, "nodeUrl": "127.0.0.1",
                  "nodePassword": "secret"}
        out = subprocess.run([str(self.build / "issue-token"), "--ttl", "86400"], input=json.dumps(record),
                             env={**os.environ, "JWT_SIGN_KEY": KEY}, capture_output=True, text=True, check=True)
        return out.stdout.strip()

    def url(self, relay: str) -> str:
        if relay == "direct":
            return f"wss://127.0.0.1:{self.ws_port}{CONSOLE_PATH}"
        if relay.startswith("consolegate"):
            return f"ws://127.0.0.1:8080/?payload={self.console_token}"
        return f"ws://127.0.0.1:{PORTS[relay]}{CONSOLE_PATH}"

    def available(self, relay: str) -> str | None:
        """Why a relay cannot run here, or None."""
        need = {"nginx": "nginx", "nginx-tuned": "nginx", "haproxy": "haproxy", "ws": "node", "websockify": "websockify"}.get(relay)
        if need and not (shutil.which(need) or pathlib.Path("/usr/sbin", need).exists()):
            return f"{need} is not installed (scripts/setup installs it)"
        if relay == "ws" and not (ROOT / "bench/relays/node_modules/ws").is_dir():
            return "bench/relays/node_modules is missing (scripts/setup runs npm ci there)"
        return None

    def start_relay(self, relay: str) -> subprocess.Popen | None:
        if relay == "direct":
            return None
        w = self.work
        if relay.startswith("consolegate"):
            env = {k: v for k, v in os.environ.items() if not k.startswith(("PROMETHEUS", "TLS_", "DEV_", "RECORD"))}
            env.update({"JWT_SIGN_KEY": KEY, "PVE_IGNORE_SSL": "true"})
            if relay in RECORDING_RELAYS:
                # Every console recorded: on the same file system as the work folder, or in memory
                # (what the recorder itself costs, whatever the disk can take). No size limit within a
                # measurement: a stopped recording would flatter the figures.
                self.recording_folder(relay).parent.mkdir(parents=True, exist_ok=True)
                env.update({"RECORDING_DIR": str(self.recording_folder(relay)), "RECORDING_MAX_BYTES": str(1 << 44)})
            p = start([str(self.build / "consolegate")], env=env, cwd=w, stdout=open(w / "consolegate.log", "a"),
                      stderr=open(w / "consolegate.err", "a"))
        elif relay in ("nginx", "nginx-tuned"):
            conf = w / f"{relay}.conf"
            conf.write_text(self.nginx_conf(relay))
            self.configs[relay] = conf.read_text()
            nginx = shutil.which("nginx") or "/usr/sbin/nginx"
            p = start([nginx, "-c", str(conf), "-p", str(w)], stderr=open(w / f"{relay}.err", "a"))
        elif relay == "haproxy":
            conf = w / "haproxy.cfg"
            conf.write_text(f"""global
  maxconn 9000
  nbthread 2
defaults
  mode http
  timeout connect 5s
  timeout client 1h
  timeout server 1h
  timeout tunnel 1h
frontend consoles
  bind 127.0.0.1:{PORTS['haproxy']}
  default_backend node
backend node
  server node 127.0.0.1:{self.ws_port} ssl verify none
""")
            self.configs[relay] = conf.read_text()
            haproxy = shutil.which("haproxy") or "/usr/sbin/haproxy"
            p = start([haproxy, "-db", "-f", str(conf)], stderr=open(w / "haproxy.err", "a"))
        elif relay == "ws":
            p = start(["node", str(ROOT / "bench/relays/ws-relay.mjs"), str(PORTS["ws"]),
                       f"wss://127.0.0.1:{self.ws_port}"], stderr=open(w / "ws-relay.err", "a"))
        elif relay == "websockify":
            # Plain TCP toward the backend: websockify's --ssl-target connections stall here.
            p = start(["websockify", f"127.0.0.1:{PORTS['websockify']}", f"127.0.0.1:{self.raw_port}"],
                      stdout=open(w / "websockify.log", "a"), stderr=subprocess.STDOUT)
        else:
            raise ValueError(relay)
        wait_port(PORTS[relay], p)
        return p

    def nginx_conf(self, relay: str) -> str:
        """nginx as Debian ships it (default buffers, only what a WebSocket proxy needs), or tuned
        as operators tune it for noVNC consoles; both with 2 workers, one per core."""
        w, port, ready = self.work, PORTS[relay], NGINX_READY_PORTS[relay]
        common = f"""daemon off; master_process on; worker_processes 2; pid {w}/{relay}.pid;
error_log {w}/{relay}-error.log warn; worker_rlimit_nofile 20000;
"""
        temp = (f"client_body_temp_path {w}/{relay}-body; proxy_temp_path {w}/{relay}-proxy; "
                f"fastcgi_temp_path {w}/{relay}-fcgi; uwsgi_temp_path {w}/{relay}-uwsgi; "
                f"scgi_temp_path {w}/{relay}-scgi;")
        if relay == "nginx":
            return common + f"""events {{ worker_connections 10000; }}
http {{
  access_log {w}/{relay}-access.log;
  {temp}
  map $http_upgrade $connection_upgrade {{ default upgrade; '' close; }}
  server {{
    listen 127.0.0.1:{port};
    location / {{
      proxy_pass https://127.0.0.1:{self.ws_port};
      proxy_http_version 1.1;
      proxy_set_header Upgrade $http_upgrade;
      proxy_set_header Connection $connection_upgrade;
      proxy_set_header Host $host;
      proxy_ssl_verify off;
      proxy_read_timeout 3600s;
      proxy_send_timeout 3600s;
    }}
  }}
  server {{
    listen 127.0.0.1:{ready};
    location = /ready {{ default_type "text/plain; charset=utf-8"; return 200 "OK"; }}
  }}
}}
"""
        # An upgraded connection is relayed through two buffers of proxy_buffer_size (one each way,
        # 4 KiB by default): 64 KiB lets one read or write carry a whole large VNC update.
        # proxy_buffering off and the proxy_buffers line matter only to answers that are not
        # upgraded; operators set them on WebSocket locations all the same. The browser side is
        # plain HTTP here as for every relay, so ssl_session_cache has nothing to cache;
        # proxy_ssl_session_reuse (on) resumes TLS sessions toward the node.
        return common + f"""events {{ worker_connections 10000; multi_accept on; }}
http {{
  access_log {w}/{relay}-access.log combined buffer=64k flush=5s;
  sendfile on; tcp_nopush on; tcp_nodelay on;
  {temp}
  map $http_upgrade $connection_upgrade {{ default upgrade; '' ""; }}
  # Kept for the plain requests of the location; an upgraded connection never goes back to the pool.
  upstream node {{ server 127.0.0.1:{self.ws_port}; keepalive 16; }}
  server {{
    listen 127.0.0.1:{port} backlog=4096;
    location / {{
      proxy_pass https://node;
      proxy_http_version 1.1;
      proxy_set_header Upgrade $http_upgrade;
      proxy_set_header Connection $connection_upgrade;
      proxy_set_header Host $host;
      proxy_buffering off;
      proxy_request_buffering off;
      proxy_buffer_size 64k;
      proxy_buffers 8 64k;
      proxy_ssl_verify off;
      proxy_ssl_protocols TLSv1.2 TLSv1.3;
      proxy_ssl_session_reuse on;
      proxy_socket_keepalive on;
      proxy_connect_timeout 5s;
      proxy_read_timeout 8h;
      proxy_send_timeout 8h;
    }}
  }}
  server {{
    listen 127.0.0.1:{ready};
    location = /ready {{ access_log off; default_type "text/plain; charset=utf-8"; return 200 "OK"; }}
  }}
}}
"""

    # --- the load generator --------------------------------------------------------------------
    def loadgen(self, test: str, relay: str, proc, *extra, timeout: float | None = None) -> dict:
        argv = [str(self.loadgen_bin), test, "--url", self.url(relay), "--watch", f"backend={self.backend.pid}"]
        if proc is not None:
            argv += ["--watch", f"relay={proc.pid}"]
        argv += [str(x) for x in extra]
        limit = timeout or (self.seconds + 90)
        argv += ["--timeout", str(limit)]
        r = subprocess.run(argv, capture_output=True, text=True, timeout=limit + 30)
        line = (r.stdout.strip().splitlines() or ["{}"])[-1]
        try:
            out = json.loads(line)
        except json.JSONDecodeError:
            out = {"error": f"no result (exit {r.returncode}): {r.stderr.strip()[:200]}"}
        if r.returncode != 0 and not out.get("error"):
            out["error"] = f"exit {r.returncode}: {line[:200]}"
        return out

    def record(self, relay: str, metric: str, value: float) -> None:
        self.results.setdefault(relay, {}).setdefault(metric, []).append(value)

    def share(self, relay: str, test: str, out: dict) -> None:
        cpu = out.get("cpu", {})
        # The machine's time over the processors this run may use (taskset), not all of them.
        cores = cpu.get("cores") or os.cpu_count() or 1
        cap = (cpu.get("machine_total") or 1) * min(1.0, len(os.sched_getaffinity(0)) / cores)
        parts = {k: cpu.get(k, 0.0) / cap * 100 for k in ("relay", "backend", "loadgen")}
        parts["rest"] = max(0.0, (cpu.get("machine_busy", 0.0) - sum(cpu.get(k, 0.0) for k in ("relay", "backend", "loadgen"))) / cap * 100)
        parts["idle"] = max(0.0, 100 - parts["rest"] - parts["relay"] - parts["backend"] - parts["loadgen"])
        self.shares.setdefault(relay, {}).setdefault(test, []).append(parts)

    def failed(self, relay: str, test: str, out: dict) -> bool:
        if out.get("error"):
            self.notes.append(f"{relay} {test}: {out['error']}")
            log(f"  {relay} {test}: {out['error']}")
            return True
        return False

    def nothing(self, relay: str, test: str, amount) -> bool:
        if amount:
            return False
        self.notes.append(f"{relay} {test}: nothing went through")
        log(f"  {relay} {test}: nothing went through")
        return True

    def run_throughput(self, relay: str, proc) -> None:
        s = self.seconds
        out = self.loadgen("up", relay, proc, "--conns", 1, "--size", 65536, "--seconds", s)
        if not self.failed(relay, "up", out) and not self.nothing(relay, "up", out["bytes"]):
            gb = out["bytes"] / 1e9
            self.record(relay, "up_mbs", out["bytes"] / out["window"] / 1e6)
            self.record(relay, "up_cpu_gb", out["cpu"].get("relay", 0.0) / gb)
            self.share(relay, "up", out)
        out = self.loadgen("down", relay, proc, "--conns", 1, "--size", 65536, "--seconds", s)
        if not self.failed(relay, "down", out) and not self.nothing(relay, "down", out["bytes"]):
            gb = out["bytes"] / 1e9
            self.record(relay, "down_mbs", out["bytes"] / out["window"] / 1e6)
            self.record(relay, "down_cpu_gb", out["cpu"].get("relay", 0.0) / gb)
            self.share(relay, "down", out)
        out = self.loadgen("rtt", relay, proc, "--conns", 1, "--size", 64, "--seconds", s)
        if not self.failed(relay, "rtt", out) and not self.nothing(relay, "rtt", out["round_trips"]):
            self.record(relay, "rtt_p50", out["p50_us"])
            self.record(relay, "rtt_p99", out["p99_us"])
            self.record(relay, "rtt_rate", out["round_trips"] / out["window"])
            self.record(relay, "msg_cpu_us1", out["cpu"].get("relay", 0.0) / (2 * out["round_trips"]) * 1e6)
            self.share(relay, "rtt1", out)
        out = self.loadgen("rtt", relay, proc, "--conns", 32, "--size", 64, "--seconds", s)
        if not self.failed(relay, "rtt32", out) and not self.nothing(relay, "rtt32", out["round_trips"]):
            self.record(relay, "msg_cpu_us", out["cpu"].get("relay", 0.0) / (2 * out["round_trips"]) * 1e6)
            self.record(relay, "rtt32_p99", out["p99_us"])
            self.record(relay, "rtt32_rate", out["round_trips"] / out["window"])
            self.share(relay, "rtt32", out)

    def idle_memory(self, relay: str, proc, n: int, check_ready: bool = False) -> float | None:
        """KiB of the relay's memory (PSS, all its processes) per idle open console."""
        time.sleep(0.3)
        _, before = memory_kib(proc.pid) if proc else (0, 0)
        p = subprocess.Popen([str(self.loadgen_bin), "idle", "--url", self.url(relay), "--conns", str(n),
                              "--concurrency", "64", "--hold", "120", "--timeout", "300"],
                             stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True, start_new_session=True,
                             preexec_fn=die_with_parent)
        started.append(p)
        try:
            line = p.stdout.readline()
            out = json.loads(line) if line.strip() else {"error": "no answer"}
            if out.get("failed"):
                out["error"] = f"{out['failed']} of {n} consoles failed to open: {out.get('error', '')}"
            if out.get("error"):
                self.failed(relay, f"idle {n}", out)
                return None
            time.sleep(1.0)
            rss_after, after = memory_kib(proc.pid) if proc else (0, 0)
            if check_ready:
                ok = ready_answers()
                self.extra[f"ready_with_{n}"] = "answers" if ok else "DOES NOT answer"
            per = (after - before) / n
            log(f"  {relay}: {n} idle consoles opened in {out['seconds']:.1f} s, PSS {before} -> {after} KiB "
                f"({per:.1f} KiB each), RSS {rss_after} KiB")
            return per
        finally:
            try:
                p.stdin.close()
            except OSError:
                pass
            try:
                p.wait(timeout=30)
            except subprocess.TimeoutExpired:
                stop(p)
            time.sleep(0.5)

    # --- the run --------------------------------------------------------------------------------
    def run(self) -> None:
        t_start = time.monotonic()
        self.load_at_start = os.getloadavg()
        self.start_backend()
        self.console_token = self.token()
        relays = [r for r in self.args.relays.split(",") if r]
        runnable = []
        for r in relays:
            why = self.available(r)
            if why:
                self.notes.append(f"{r} skipped: {why}")
                log(f"{r} skipped: {why}")
            else:
                runnable.append(r)
        idle_n = 1000
        # websockify forks a Python process per connection (about 5 MB each): fewer of them.
        idle_for = {"websockify": min(idle_n, 200)}
        for rnd in range(self.args.rounds):
            order = runnable[rnd % len(runnable):] + runnable[:rnd % len(runnable)]
            if rnd % 2:
                order.reverse()
            for relay in order:
                log(f"round {rnd + 1}/{self.args.rounds}: {relay}")
                proc = self.start_relay(relay)
                try:
                    if rnd == 0:
                        # websockify carries binary messages only (as noVNC sends them).
                        out = self.loadgen("check", relay, proc, *(["--binary-only"] if relay == "websockify" else []),
                                           timeout=60)
                        if out.get("ok") is not True:
                            self.notes.append(f"{relay}: check failed: {out.get('problems') or out.get('error')}")
                            log(f"  {relay}: check failed: {out}")
                        if proc is not None:
                            self.idle_counts[relay] = idle_for.get(relay, idle_n)
                            per = self.idle_memory(relay, proc, self.idle_counts[relay])
                            if per is not None:
                                self.record(relay, "idle_kib", per)
                    self.run_throughput(relay, proc)
                finally:
                    stop(proc)
                    if relay in RECORDING_RELAYS:
                        self.count_recordings(relay)
        if "consolegate" in runnable:
            self.consolegate_extras()
        self.elapsed = time.monotonic() - t_start
        self.relay_counts()

    def relay_counts(self) -> None:
        """consolegate's own relay in-process: allocations and system calls per message."""
        counts = self.build / "bench" / "ws_relay_counts_bench"
        if not counts.exists():
            self.notes.append("ws_relay_counts_bench is not built: no allocation and system call counts")
            return
        log("allocations and system calls per relayed message")
        argv = [str(counts)] + (["2000", "300"] if self.quick else ["5000", "1000"])
        r = subprocess.run(argv, capture_output=True, text=True, timeout=300)
        if r.returncode != 0:
            self.notes.append(f"ws_relay_counts_bench failed with {r.returncode}")
        self.counts_table = r.stdout.strip()

    def consolegate_extras(self) -> None:
        n_setup = 50 if self.quick else 300
        # Direct: the node's login and the console dial, each on a fresh TLS connection,
        # as consolegate does them for every console.
        d = self.loadgen("setup", "direct", None, "--login", f"127.0.0.1:{self.ws_port}", "--count", n_setup,
                         "--seconds", 120, timeout=180)
        proc = self.start_relay("consolegate")
        try:
            s = self.loadgen("setup", "consolegate", proc, "--count", n_setup, "--seconds", 120, timeout=180)
            if not self.failed("direct", "setup", d) and not self.failed("consolegate", "setup", s):
                self.extra["setup"] = (f"console set-up, {n_setup} one after another: consolegate (token, decrypt, "
                                       f"login, dial, upgrade) median {s['p50_ms']:.2f} ms, p99 {s['p99_ms']:.2f} ms; "
                                       f"direct login + dial median {d['p50_ms']:.2f} ms, p99 {d['p99_ms']:.2f} ms; "
                                       f"ratio {s['p50_ms'] / d['p50_ms']:.2f} (median)")
            if not self.quick:
                limit = resource.getrlimit(resource.RLIMIT_NOFILE)[0]
                # Each console holds two descriptors in consolegate.
                big = min(10000, (limit - 200) // 2 // 1000 * 1000)
                per = self.idle_memory("consolegate", proc, big, check_ready=True)
                if per is not None:
                    self.extra["idle_big"] = (f"{big} idle consoles through consolegate: {per:.1f} KiB each (PSS); "
                                              f"/ready {self.extra.get(f'ready_with_{big}', '?')} while they are open"
                                              + (f" (descriptor limit {limit} caps the count)" if big < 10000 else ""))
        finally:
            stop(proc)
        self.memory_breakdown(100 if self.quick else 500)
        self.ready_rps()

    # Where an idle console's memory goes, by the innermost frame of consolegate's own or
    # OpenSSL's that allocated it; the first category that matches wins.
    BREAKDOWN = [
        ("OpenSSL: the SSL object", ("SSL_new",)),
        ("OpenSSL: the node's certificate and key", ("d2i", "ASN1", "X509", "BN_", "EVP_PKEY", "RSA", "EC_")),
        ("OpenSSL: record ciphers and digests", ("EVP_Cipher", "EVP_CIPHER", "EVP_MD", "EVP_Digest")),
        ("OpenSSL: handshake and session", ("SSL_", "tls_", "ssl3_", "cg::net::TlsSocket")),
        ("coroutine frames, handlers, timers", ("awaitable", "co_spawn", "aligned_new", "thread_info_base",
                                               "steady_timer", "wait_handler", "cancellation")),
        ("the two connections (WebSocket state, buffers)", ("cg::ws::",)),
        ("the request and its answer", ("cg::http::", "beast::http", "cg::percentDecode", "cg::json",
                                        "cg::encryption", "cg::session")),
    ]

    def memory_breakdown(self, n: int) -> None:
        """heaptrack's account of what `n` idle consoles hold, per console and category."""
        heaptrack, printer = shutil.which("heaptrack"), shutil.which("heaptrack_print")
        if not heaptrack or not printer:
            self.notes.append("heaptrack is not installed: no memory breakdown")
            return
        env = {k: v for k, v in os.environ.items() if not k.startswith(("PROMETHEUS", "TLS_", "DEV_", "RECORD"))}
        env.update({"JWT_SIGN_KEY": KEY, "PVE_IGNORE_SSL": "true"})
        data = self.work / "idle-consoles"
        p = start([heaptrack, "-o", str(data), str(self.build / "consolegate")], env=env, cwd=self.work,
                  stdout=open(self.work / "heaptrack.out", "a"), stderr=subprocess.STDOUT)
        try:
            wait_port(8080, p)
            holder = subprocess.Popen([str(self.loadgen_bin), "idle", "--url", self.url("consolegate"), "--conns",
                                       str(n), "--concurrency", "16", "--hold", "120", "--timeout", "300"],
                                      stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True,
                                      start_new_session=True, preexec_fn=die_with_parent)
            started.append(holder)
            opened = json.loads(holder.stdout.readline() or "{}")
            time.sleep(2.0)  # past the quiet time: the consoles' buffers are given back
        finally:
            # Stopped with the consoles open: what they hold is what heaptrack reports as leaked.
            # Only the service is signalled, so that heaptrack writes its account to the end.
            served = subprocess.run(["pgrep", "-x", "-s", str(p.pid), "consolegate"], capture_output=True,
                                    text=True).stdout.split()
            for pid in served:
                os.kill(int(pid), signal.SIGTERM)
            try:
                p.wait(timeout=120)
            except subprocess.TimeoutExpired:
                pass
            stop(p)
            stop(holder)
        if opened.get("opened") != n:
            self.notes.append(f"memory breakdown: {opened.get('opened', 0)} of {n} consoles opened")
            return
        files = sorted(self.work.glob("idle-consoles*.zst")) or sorted(self.work.glob("idle-consoles*.gz"))
        if not files:
            self.notes.append("memory breakdown: heaptrack wrote no data")
            return
        flame = self.work / "flame.txt"
        subprocess.run([printer, str(files[-1]), "--print-leaks", "0", "--print-peaks", "0", "--print-allocators",
                        "0", "--print-temporary", "0", "-F", str(flame), "--flamegraph-cost-type", "leaked"],
                       capture_output=True, timeout=600)
        totals = {name: 0 for name, _ in self.BREAKDOWN}
        totals["other (start-up, the process's own)"] = 0
        for line in flame.read_text(errors="replace").splitlines():
            stack, _, cost = line.rpartition(" ")
            frames = stack.split(";")
            category = "other (start-up, the process's own)"
            for frame in reversed(frames):
                hit = next((name for name, keys in self.BREAKDOWN if any(k in frame for k in keys)), None)
                if hit:
                    category = hit
                    break
            totals[category] += int(cost)
        rows = [f"| {name} | {total / n / 1024:.1f} |" for name, total in totals.items()]
        whole = sum(totals.values()) / n / 1024
        self.extra["breakdown"] = "\n".join(
            [f"Where an idle console's memory goes (heaptrack, {n} idle consoles through consolegate, what was "
             "still allocated with them open; by the innermost frame of consolegate's or OpenSSL's that "
             "allocated it; the process's own start-up memory divided among the consoles as the last row):", "",
             "| held by | KiB per console |", "|---|---|", *rows, f"| **all of it** | **{whole:.1f}** |", ""])

    def ready_rps(self) -> None:
        if not shutil.which("wrk"):
            self.notes.append("wrk is not installed: no /ready figures")
            return
        seconds = 2 if self.quick else 5

        def wrk(url):
            out = subprocess.run(["wrk", "-t2", "-c50", f"-d{seconds}s", url], capture_output=True, text=True,
                                 timeout=seconds + 30).stdout
            m = re.search(r"Requests/sec:\s+([\d.]+)", out)
            return float(m.group(1)) if m else 0.0

        proc = self.start_relay("consolegate")
        try:
            cg = wrk("http://127.0.0.1:8080/ready")
        finally:
            stop(proc)
        ng = {}
        for relay in ("nginx", "nginx-tuned"):
            proc = self.start_relay(relay)
            try:
                wait_port(NGINX_READY_PORTS[relay], proc)
                ng[relay] = wrk(f"http://127.0.0.1:{NGINX_READY_PORTS[relay]}/ready")
            finally:
                stop(proc)
        best = max(ng, key=ng.get)
        self.extra["ready"] = (f"GET /ready, wrk 2 threads 50 connections {seconds} s: consolegate {cg:,.0f} req/s; "
                               f"nginx as shipped (return 200, access log on) {ng['nginx']:,.0f} req/s, nginx tuned "
                               f"(return 200, access log off) {ng['nginx-tuned']:,.0f} req/s; ratio against the "
                               f"better ({best}) {cg / ng[best] if ng[best] else 0:.2f}")

    # --- report ---------------------------------------------------------------------------------
    def med(self, relay: str, metric: str) -> float | None:
        v = self.results.get(relay, {}).get(metric)
        return statistics.median(v) if v else None

    def report(self) -> str:
        cols = [("up_mbs", "up MB/s", "{:.0f}"), ("up_cpu_gb", "up CPU-s/GB", "{:.2f}"),
                ("down_mbs", "down MB/s", "{:.0f}"), ("down_cpu_gb", "down CPU-s/GB", "{:.2f}"),
                ("rtt_p50", "RTT p50 µs", "{:.0f}"), ("rtt_p99", "RTT p99 µs", "{:.0f}"),
                ("rtt_rate", "1-console round trips/s", "{:,.0f}"), ("msg_cpu_us1", "CPU µs/msg @1", "{:.1f}"),
                ("msg_cpu_us", "CPU µs/msg @32", "{:.1f}"), ("rtt32_p99", "RTT p99 µs @32", "{:.0f}"),
                ("idle_kib", "idle KiB/console", "{:.1f}")]
        labels = {"direct": "direct (no relay)", "consolegate": "consolegate (wss to node, token+login)",
                  "consolegate-rec": "consolegate, every console recorded (RECORDING_DIR on the disk)",
                  "consolegate-rec-mem": "consolegate, every console recorded (RECORDING_DIR in memory)",
                  "nginx": "nginx as shipped (proxy_pass https, 4 KiB buffers)",
                  "nginx-tuned": "nginx tuned for WebSocket (64 KiB buffers)", "haproxy": "HAProxy (ssl verify none)",
                  "ws": "Node ws relay (wss to node)", "websockify": "websockify (plain TCP to node, binary only)"}
        relays = [r for r in ALL_RELAYS if r in self.results]
        lines = ["| relay | " + " | ".join(c[1] for c in cols) + " |", "|---" * (len(cols) + 1) + "|"]
        for r in relays:
            cells = []
            for key, _, fmt in cols:
                v = self.med(r, key)
                cells.append("—" if v is None or (r == "direct" and key in ("up_cpu_gb", "down_cpu_gb", "msg_cpu_us",
                                                                            "msg_cpu_us1"))
                             else fmt.format(v))
            lines.append(f"| {labels[r]} | " + " | ".join(cells) + " |")
        table = "\n".join(lines)

        ratio_lines = []
        if "consolegate" in self.results:
            better_low = {"up_cpu_gb", "down_cpu_gb", "rtt_p50", "rtt_p99", "msg_cpu_us1", "msg_cpu_us", "rtt32_p99",
                          "idle_kib"}
            peers = [r for r in PEERS if r in self.results]
            best_row, ratio_row, direct_row = [], [], []
            for key, _, fmt in cols:
                figures = {r: self.med(r, key) for r in peers if self.med(r, key)}
                ours = self.med("consolegate", key)
                if not figures or not ours:
                    best_row.append("—")
                    ratio_row.append("—")
                else:
                    best = (min if key in better_low else max)(figures, key=figures.get)
                    best_row.append(f"{fmt.format(figures[best])} ({best})")
                    ratio_row.append(f"{ours / figures[best]:.2f}")
                d = self.med("direct", key)
                direct_row.append(f"{ours / d:.2f}" if ours and d and key not in better_low - {"rtt_p50", "rtt_p99",
                                                                                                  "rtt32_p99"}
                                  else "—")
            ratio_lines = ["| | " + " | ".join(c[1] for c in cols) + " |", "|---" * (len(cols) + 1) + "|",
                           "| best peer | " + " | ".join(best_row) + " |",
                           "| **consolegate ÷ best peer** | " + " | ".join(ratio_row) + " |"]
            if "direct" in self.results:
                ratio_lines.append("| consolegate ÷ direct (no relay) | " + " | ".join(direct_row) + " |")

        busiest_rest = 0.0
        share_lines = ["| relay | test | relay % | backend % | load generator % | rest of machine % | idle % |",
                       "|---|---|---|---|---|---|---|"]
        for r in relays:
            for test in ("up", "down", "rtt1", "rtt32"):
                rows = self.shares.get(r, {}).get(test)
                if not rows:
                    continue
                m = {k: statistics.median(x[k] for x in rows) for k in rows[0]}
                share_lines.append(f"| {r} | {test} | {m['relay']:.0f} | {m['backend']:.0f} | {m['loadgen']:.0f} | "
                                   f"{m['rest']:.0f} | {m['idle']:.0f} |")
                busiest_rest = max(busiest_rest, m["rest"])

        cpu = next((l.split(":", 1)[1].strip() for l in open("/proc/cpuinfo") if l.startswith("model name")), "?")
        commit = subprocess.run(["git", "-C", str(ROOT), "describe", "--always", "--dirty"], capture_output=True,
                                text=True).stdout.strip() or "?"
        versions = self.versions()
        la = self.load_at_start
        out = [f"# Relay benchmark results", "",
               f"- date: {datetime.datetime.now(datetime.timezone.utc):%Y-%m-%d %H:%M UTC}",
               f"- commit: {commit}",
               f"- machine: {cpu}, {len(os.sched_getaffinity(0))} cores (of {os.cpu_count()}), kernel {platform.release()}, "
               f"load average at start {la[0]:.1f} / {la[1]:.1f} / {la[2]:.1f}",
               f"- run: {'QUICK, ' if self.quick else ''}{self.args.rounds} round(s), {self.seconds:g} s per measurement, "
               f"median over rounds, {self.elapsed:.0f} s in all",
               f"- peers: {versions}", "",
               # Busy by what other work took from this run's cores while it measured, or by a
               # load that fills half the machine (the load average counts every core).
               *([f"**The machine was busy** (load average {la[0]:.1f} on {os.cpu_count()} cores at the start, "
                  f"other work up to {busiest_rest:.0f}% of this run's cores; see 'rest of machine' below): the "
                  "figures are noisy, compare ratios within this run only.", ""]
                 if busiest_rest > 10 or la[0] > 0.5 * (os.cpu_count() or 1) else []),
               "Load generator and backend: build/bench/cg-loadgen and build/bench/cg-bench-backend (TLS 1.3, "
               "RSA 2048 certificate). up/down: one console, 64 KiB messages, CPU-seconds of the relay (all its "
               "processes) per GB relayed. RTT: one console, 64-byte messages, one at a time. CPU µs/msg @1 and "
               "@32: relay CPU per relayed message with 1 and with 32 consoles doing round trips. idle: relay memory (PSS, all its "
               "processes) per open idle console, with "
               + ", ".join(f"{n} consoles for {r}" for r, n in self.idle_counts.items()) + ".", "",
               table, ""]
        if ratio_lines:
            out += ["Ratios against the best peer of each column (" + ", ".join(r for r in PEERS if r in self.results)
                    + "; the best is named): consolegate's figure divided by that peer's. For MB/s and round trips/s "
                    "above 1 is better, for the others below 1 is better. Direct (no relay) is a reference, not a "
                    "peer.", "", *ratio_lines, ""]
        out += self.recording_lines()
        out += ["CPU share of the machine during each measurement (median over rounds; % of the cores this run "
                "may use; 'rest of machine' counts every core's other work against them):", "",
                *share_lines, ""]
        for k in ("setup", "idle_big", "ready"):
            if k in self.extra:
                out.append(f"- {self.extra[k]}")
        if "breakdown" in self.extra:
            out += ["", self.extra["breakdown"]]
        if self.counts_table:
            out += ["", "consolegate's relay in-process (ws_relay_counts_bench): allocations and system calls per "
                    "relayed message on its I/O thread.", "", self.counts_table]
        if self.configs:
            out += ["", "Peer configurations as run (WORK is the run's temporary folder, NODE the backend's port). "
                    "Every peer is given 2 workers or threads, one per core, and room for the idle consoles' "
                    "connections; nothing else is changed from the package's defaults except where the "
                    "configuration says so.", ""]
            for relay in PEERS:
                if relay in self.configs:
                    text = self.configs[relay].replace(str(self.work), "WORK").replace(f"127.0.0.1:{self.ws_port}",
                                                                                         "127.0.0.1:NODE")
                    out += [f"{labels[relay]}:", "", "```", text.strip(), "```", ""]
            if "ws" in self.results:
                out += [f"{labels['ws']}: bench/relays/ws-relay.mjs as in the repository.", ""]
            if "websockify" in self.results:
                out += [f"{labels['websockify']}: `websockify 127.0.0.1:{PORTS['websockify']} 127.0.0.1:RAW` "
                        "(Debian's defaults).", ""]
        if self.notes:
            out += ["", "Notes:", *[f"- {n}" for n in self.notes]]
        return "\n".join(out) + "\n"

    def recording_folder(self, relay: str) -> pathlib.Path:
        if relay == "consolegate-rec-mem":
            return MEMORY_FOLDER / f"cg-bench-{os.getpid()}" / "recordings"
        return self.work / "recordings"

    def count_recordings(self, relay: str) -> None:
        """Adds up and removes what a recording run wrote; notes recordings that stopped."""
        folder = self.recording_folder(relay)
        if folder.is_dir():
            for f in folder.glob("*.cgrec"):
                self.recorded_bytes += f.stat().st_size
                self.recorded_files += 1
                f.unlink()
        log_file = self.work / "consolegate.log"
        text = log_file.read_text(errors="replace") if log_file.exists() else ""
        stops = text.count("Recording stopped")
        if stops > self.recording_stops:
            self.notes.append(f"{relay}: {stops - self.recording_stops} recordings stopped early "
                              "(see consolegate.log): its figures are flattered")
        self.recording_stops = stops
        # A console whose recording cannot start goes on unrecorded: figures of nothing recorded.
        unstarted = text.count("Recording could not start")
        if unstarted > self.recordings_unstarted:
            self.notes.append(f"{relay}: {unstarted - self.recordings_unstarted} recordings could not start: "
                              "its figures are worthless")
        self.recordings_unstarted = unstarted

    def disk_write_rate(self) -> float | None:
        """MB/s the work folder's disk takes for good: 512 MiB in 1 MiB O_DIRECT writes, then fdatasync."""
        path = self.work / "disk-rate"
        block = mmap.mmap(-1, 1 << 20)  # page-aligned, as O_DIRECT needs
        block.write(b"r" * (1 << 20))
        try:
            fd = os.open(path, os.O_WRONLY | os.O_CREAT | os.O_TRUNC | os.O_DIRECT, 0o600)
        except OSError:
            return None
        try:
            t0 = time.monotonic()
            for _ in range(512):
                os.write(fd, block)
            os.fdatasync(fd)
            return 512 * (1 << 20) / (time.monotonic() - t0) / 1e6
        except OSError:
            return None
        finally:
            os.close(fd)
            path.unlink(missing_ok=True)

    def recording_lines(self) -> list[str]:
        """consolegate with every console recorded against consolegate without, in this run."""
        variants = [r for r in RECORDING_RELAYS if r in self.results]
        if "consolegate" not in self.results or not variants:
            return []
        names = {"consolegate-rec": "on (disk)", "consolegate-rec-mem": "on (memory)"}
        cells = []
        for key, label, bound, low in [("msg_cpu_us1", "CPU µs/msg @1", RECORDING_CPU_BOUND, True),
                                       ("msg_cpu_us", "CPU µs/msg @32", RECORDING_CPU_BOUND, True),
                                       ("up_cpu_gb", "up CPU-s/GB", RECORDING_CPU_BOUND, True),
                                       ("down_cpu_gb", "down CPU-s/GB", RECORDING_CPU_BOUND, True),
                                       ("up_mbs", "up MB/s", RECORDING_THROUGHPUT_BOUND, False),
                                       ("down_mbs", "down MB/s", RECORDING_THROUGHPUT_BOUND, False),
                                       ("rtt32_rate", "round trips/s @32", RECORDING_THROUGHPUT_BOUND, False)]:
            off = self.med("consolegate", key)
            if not off:
                continue
            row = [label, f"{off:.2f}"]
            for v in variants:
                on = self.med(v, key)
                if not on:
                    row += ["—", "—"]
                    continue
                ratio = on / off
                within = ratio <= bound if low else ratio >= bound
                row += [f"{on:.2f}", f"{ratio:.2f} {'yes' if within else '**no**'}"]
            row.append(f"{'≤' if low else '≥'} {bound}")
            cells.append("| " + " | ".join(row) + " |")
        header = ["figure", "off"] + [x for v in variants for x in (names[v], names[v].replace("on", "on ÷ off", 1))]
        rate = self.disk_write_rate()
        return ["Recording every console against recording off, medians of this run: RECORDING_DIR on the work "
                "folder's file system (disk), and on a tmpfs (memory: what the recorder costs whatever the disk "
                "can take).", "",
                "| " + " | ".join(header + ["bound"]) + " |", "|---" * (len(header) + 1) + "|", *cells, "",
                f"- recordings written during the run: {self.recorded_files} files, {self.recorded_bytes / 1e9:.2f} GB; "
                f"recordings that stopped early: {self.recording_stops}",
                *([f"- the work folder's disk takes {rate:.0f} MB/s for good (512 MiB of O_DIRECT writes, then "
                   "fdatasync): a console relayed faster than that cannot be recorded on it, and its recording "
                   "stops (by design: a recording never slows its console)"] if rate else []), ""]

    def versions(self) -> str:
        def run(argv, pattern):
            try:
                r = subprocess.run(argv, capture_output=True, text=True, timeout=10)
                m = re.search(pattern, r.stdout + r.stderr)
                return m.group(1) if m else "?"
            except (OSError, subprocess.TimeoutExpired):
                return "-"
        ws = "?"
        try:
            ws = json.loads((ROOT / "bench/relays/node_modules/ws/package.json").read_text())["version"]
        except OSError:
            pass
        return ", ".join([
            "nginx " + run(["nginx", "-v"], r"nginx/(\S+)"),
            "HAProxy " + run(["haproxy", "-v"], r"version (\S+)"),
            "node " + run(["node", "--version"], r"v(\S+)") + " with ws " + ws,
            "websockify " + run(["dpkg-query", "-W", "-f=${Version}", "websockify"], r"(\S+)"),
        ])


def main() -> int:
    parser = argparse.ArgumentParser()
    parser.add_argument("build")
    parser.add_argument("--quick", action="store_true")
    parser.add_argument("--rounds", type=int)
    parser.add_argument("--relays", default=",".join(ALL_RELAYS))
    parser.add_argument("--out", default=str(ROOT / "bench" / "RESULTS.md"))
    args = parser.parse_args()
    if args.rounds is None:
        args.rounds = 1 if args.quick else 3
    soft, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
    resource.setrlimit(resource.RLIMIT_NOFILE, (hard, hard))

    def on_signal(signum, frame):
        raise KeyboardInterrupt
    signal.signal(signal.SIGTERM, on_signal)
    bench = Bench(args)
    try:
        bench.run()
        text = bench.report()
    finally:
        stop_all()
        shutil.rmtree(bench.work, ignore_errors=True)
        shutil.rmtree(bench.recording_folder("consolegate-rec-mem").parent, ignore_errors=True)
    print(text)
    if args.out:
        pathlib.Path(args.out).write_text(text)
        log(f"written to {args.out}")
    return 0


if __name__ == "__main__":
    sys.exit(main())
