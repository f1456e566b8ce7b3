#!/usr/bin/env python3
"""Start-up time, idle memory and GET /ready throughput of consolegate, beside nginx
serving the same tiny answer in the same run (when nginx is installed).

    bench/http_ready.py build [--seconds 10] [--connections 50]
Run it inside a private network namespace (scripts/run-benchmarks does): port 8080 is fixed.
"""
import argparse
import pathlib
import re
import shutil
import socket
import subprocess
import sys
import tempfile
import time

sys.path.insert(0, str(pathlib.Path(__file__).resolve().parents[1] / "tests" / "integration"))
from harness import Service, wait_for_port  # noqa: E402


def wrk(url, seconds, connections):
    out = subprocess.run(["wrk", "-t2", f"-c{connections}", f"-d{seconds}s", "--latency", url],
                         capture_output=True, text=True, check=True).stdout
    rps = float(re.search(r"Requests/sec:\s+([\d.]+)", out).group(1))
    p50 = re.search(r"50%\s+(\S+)", out).group(1)
    p99 = re.search(r"99%\s+(\S+)", out).group(1)
    return rps, p50, p99


def cpu_seconds(pid):
    fields = open(f"/proc/{pid}/stat").read().rsplit(")", 1)[1].split()
    import os
    return (int(fields[11]) + int(fields[12])) / os.sysconf("SC_CLK_TCK")


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("build")
    parser.add_argument("--seconds", type=int, default=10)
    parser.add_argument("--connections", type=int, default=50)
    args = parser.parse_args()
    binary = pathlib.Path(args.build).resolve() / "consolegate"
    work = tempfile.mkdtemp()

    starts = []
    for _ in range(20):
        t0 = time.perf_counter()
        svc = Service(cwd=work, binary=binary)  # returns once port 8080 accepts
        starts.append(time.perf_counter() - t0)
        svc.stop()
    starts.sort()
    print(f"start-up to accepting on 8080: median {starts[10] * 1000:.1f} ms (20 runs)")

    log_file = open(pathlib.Path(work) / "consolegate.log", "w")  # like nginx's access log: a file
    svc = Service(cwd=work, binary=binary, stdout=log_file)
    time.sleep(0.5)
    print(f"idle RSS: {svc.rss_bytes() / 1024:.0f} KiB")
    cpu0 = cpu_seconds(svc.pid)
    rps, p50, p99 = wrk("http://127.0.0.1:8080/ready", args.seconds, args.connections)
    cpu = cpu_seconds(svc.pid) - cpu0
    print(f"consolegate GET /ready keep-alive, {args.connections} connections: {rps:,.0f} req/s "
          f"(p50 {p50}, p99 {p99}), {cpu / (rps * args.seconds) * 1e6:.1f} µs CPU per request "
          f"(request log on, to a file)")
    print(f"RSS after the load: {svc.rss_bytes() / 1024:.0f} KiB")
    svc.stop()

    nginx = shutil.which("nginx") or "/usr/sbin/nginx"
    if pathlib.Path(nginx).exists():
        conf = pathlib.Path(work) / "nginx.conf"
        conf.write_text(f"""daemon off; worker_processes 2; pid {work}/nginx.pid; error_log stderr;
events {{ worker_connections 1024; }}
http {{ access_log {work}/access.log; server {{ listen 127.0.0.1:8081;
  location = /ready {{ default_type "text/plain; charset=utf-8"; return 200 "OK"; }} }} }}
""")
        proc = subprocess.Popen([nginx, "-c", str(conf), "-p", work], stderr=subprocess.DEVNULL)
        try:
            wait_for_port(8081)
            peer, p50, p99 = wrk("http://127.0.0.1:8081/ready", args.seconds, args.connections)
            print(f"nginx   GET /ready keep-alive, {args.connections} connections: {peer:,.0f} req/s "
                  f"(p50 {p50}, p99 {p99}), access log on")
            print(f"ratio consolegate / nginx: {rps / peer:.2f}")
        finally:
            proc.terminate()
            proc.wait()
    else:
        print("nginx not installed: no peer figure")


if __name__ == "__main__":
    main()
