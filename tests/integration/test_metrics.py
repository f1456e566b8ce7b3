"""The metrics endpoint as Prometheus and its operators meet it."""
import base64
import gzip
import json
import shutil
import subprocess
import time
import urllib.error
import urllib.parse
import urllib.request

import pytest

from harness import Process, parse_log_line, wait_for_port

AUTH = {"PROMETHEUS_METRICS": "true", "PROMETHEUS_AUTH_USERNAME": "scraper", "PROMETHEUS_AUTH_PASSWORD": "pw"}
TEXT_CT = "text/plain; version=0.0.4; charset=utf-8; escaping=underscores"


def basic(user, password):
    return {"Authorization": "Basic " + base64.b64encode(f"{user}:{password}".encode()).decode()}


@pytest.mark.parametrize("value", [None, "", "TRUE", "1", "yes", "true "])
def test_switch_off_leaves_no_route_and_no_log_line(start_service, value):
    env = {} if value is None else {"PROMETHEUS_METRICS": value}
    svc = start_service(env=env)
    for path in ("/metrics", "/metrics/"):
        status, _, body = svc.get(path)
        assert (status, body) == (404, b"404 page not found")
    assert not [line for line in svc.stdout.lines if "rometheus" in line]


def test_without_authentication_warns_and_serves_at_metrics(start_service):
    svc = start_service(env={"PROMETHEUS_METRICS": "true"})
    fields = parse_log_line(svc.stdout.lines[0])
    assert (fields["level"], fields["msg"]) == ("warning", "You've enabled the prometheus endpoint without authentication.")
    status, headers, body = svc.get("/metrics")
    assert status == 200 and headers["Content-Type"] == TEXT_CT
    assert b"vnc_proxy_total_processed 0\n" in body
    status, headers, _ = svc.get("/metrics/")
    assert (status, headers["Location"]) == (301, "/metrics")


def test_with_authentication_logs_and_guards_metrics_slash(start_service):
    svc = start_service(env=AUTH)
    fields = parse_log_line(svc.stdout.lines[0])
    assert (fields["level"], fields["msg"]) == ("info", "Prometheus metrics are available at /metrics")
    # /metrics only redirects, without asking for credentials.
    status, headers, _ = svc.get("/metrics")
    assert (status, headers["Location"]) == (301, "/metrics/")
    status, _, body = svc.get("/metrics/", headers=basic("scraper", "pw"))
    assert status == 200 and b"# TYPE vnc_proxy_current_sessions gauge\n" in body


@pytest.mark.parametrize("authorization", [
    None, "", "Basic " + base64.b64encode(b"scraper:wrong").decode(),
    "basic " + base64.b64encode(b"scraper:pw").decode(),
    "Basic  " + base64.b64encode(b"scraper:pw").decode(),
    "Bearer x",
])
def test_wrong_credentials_get_401_with_a_challenge(start_service, authorization):
    svc = start_service(env=AUTH)
    headers = {} if authorization is None else {"Authorization": authorization}
    status, resp_headers, body = svc.get("/metrics/", headers=headers)
    assert status == 401 and body == b""
    assert resp_headers["WWW-Authenticate"] == 'Basic realm="Authorization Required"'
    assert parse_log_line(svc.stdout.wait_for("GET /metrics/"))["statusCode"] == "401"


def test_user_without_password(start_service):
    svc = start_service(env={"PROMETHEUS_METRICS": "true", "PROMETHEUS_AUTH_USERNAME": "scraper"})
    assert svc.get("/metrics/", headers=basic("scraper", ""))[0] == 200
    assert svc.get("/metrics/", headers=basic("scraper", "x"))[0] == 401


@pytest.mark.parametrize("accept_encoding,gzipped", [
    (None, False), ("gzip", True), ("gzip, identity", False), ("identity;q=0.5, gzip", True), ("gzip;q=0", False),
])
def test_gzip_by_accept_encoding(start_service, accept_encoding, gzipped):
    svc = start_service(env={"PROMETHEUS_METRICS": "true"})
    headers = {} if accept_encoding is None else {"Accept-Encoding": accept_encoding}
    status, resp_headers, body = svc.get("/metrics", headers=headers)
    assert status == 200
    assert resp_headers.get("Content-Encoding") == ("gzip" if gzipped else None)
    text = gzip.decompress(body) if gzipped else body
    assert b"vnc_proxy_current_sessions 0\n" in text


@pytest.mark.parametrize("accept,content_type", [
    (None, TEXT_CT),
    ("text/plain;version=0.0.4;escaping=allow-utf-8", TEXT_CT.replace("underscores", "allow-utf-8")),
    ("application/openmetrics-text;version=1.0.0;escaping=dots,text/plain;version=0.0.4;q=0.5", TEXT_CT.replace(
        "underscores", "dots")),
])
def test_content_type_with_escaping_parameter(start_service, accept, content_type):
    svc = start_service(env={"PROMETHEUS_METRICS": "true"})
    status, headers, _ = svc.get("/metrics", headers={} if accept is None else {"Accept": accept})
    assert status == 200 and headers["Content-Type"] == content_type


def test_exposition_passes_promtool(start_service):
    svc = start_service(env={"PROMETHEUS_METRICS": "true"})
    _, _, body = svc.get("/metrics")
    result = subprocess.run(["promtool", "check", "metrics"], input=body, capture_output=True)
    # The exposition parses; the only lint finding is the console counter's fixed name.
    problems = (result.stdout + result.stderr).decode().splitlines()
    assert problems == ['vnc_proxy_total_processed counter metrics should have "_total" suffix'], problems
    assert result.returncode == 3  # promtool's code for lint findings (1 would be a parse failure)
    for name in ("process_cpu_seconds_total", "process_resident_memory_bytes", "process_virtual_memory_bytes",
                 "process_open_fds", "process_max_fds", "process_start_time_seconds",
                 'promhttp_metric_handler_requests_total{code="503"}', "promhttp_metric_handler_requests_in_flight 1"):
        assert name.encode() in body
    assert b"vnc_proxy_sessions" not in body  # no series before the first session
    # The scrape counter counts the previous scrape.
    assert b'promhttp_metric_handler_requests_total{code="200"} 1\n' in svc.get("/metrics")[2]


def test_real_prometheus_scrapes_with_basic_auth(start_service, tmp_path):
    svc = start_service(env=AUTH)
    config = tmp_path / "prometheus.yml"
    config.write_text(
        "global:\n  scrape_interval: 1s\n  scrape_timeout: 1s\n"
        "scrape_configs:\n  - job_name: consolegate\n    metrics_path: /metrics/\n"
        "    basic_auth:\n      username: scraper\n      password: pw\n"
        "    static_configs:\n      - targets: ['127.0.0.1:8080']\n")
    prometheus = Process([shutil.which("prometheus"), f"--config.file={config}",
                          f"--storage.tsdb.path={tmp_path / 'data'}", "--web.listen-address=127.0.0.1:9391"])
    try:
        wait_for_port(9391, proc=prometheus.proc, timeout=30)

        def query(q):
            url = "http://127.0.0.1:9391/api/v1/query?query=" + urllib.parse.quote(q)
            try:
                with urllib.request.urlopen(url, timeout=5) as resp:
                    return json.load(resp)["data"]["result"]
            except urllib.error.HTTPError as e:
                if e.code == 503:  # still starting
                    return []
                raise

        deadline = time.monotonic() + 60
        up = sessions = []
        while time.monotonic() < deadline:
            up = query('up{job="consolegate"}')
            sessions = query("vnc_proxy_current_sessions")
            if up and up[0]["value"][1] == "1" and sessions:
                break
            time.sleep(0.5)
        assert up and up[0]["value"][1] == "1", up
        assert sessions and sessions[0]["value"][1] == "0", sessions
        line = svc.stdout.wait_for("GET /metrics/")
        assert parse_log_line(line)["userAgent"].startswith("Prometheus/")
    finally:
        prometheus.stop()
