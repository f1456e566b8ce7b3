"""The metrics endpoint as Prometheus and its operators meet it."""
import base64
import gzip
import re
import shutil
import subprocess
import time

import pytest
import yaml

from console import open_console, run
from harness import REPO, Process, parse_log_line, prometheus_query, wait_for_port, wait_until
from pve import start_pve_sim  # noqa: F401  (fixture)
from tokens import KEY, envelope, record, sign, token_for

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
            return prometheus_query(9391, q)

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


# --- the consolegate_ families -------------------------------------------------------------------

def families(body: bytes, prefix: str) -> str:
    """The HELP, TYPE and sample lines of the families whose names start with `prefix`."""
    return "".join(line + "\n" for line in body.decode().splitlines()
                   if line.split(" ")[0].startswith(prefix)
                   or (line.startswith("# ") and line.split(" ")[2].startswith(prefix)))


def samples(body: bytes) -> dict[str, float]:
    return {m.group(1): float(m.group(2)) for m in re.finditer(r"^(\S+) (\S+)$", body.decode(), re.M)}


def upgrade_headers() -> dict[str, str]:
    return {"Connection": "Upgrade", "Upgrade": "websocket", "Sec-WebSocket-Version": "13",
            "Sec-WebSocket-Key": "dGhlIHNhbXBsZSBub25jZQ=="}


def test_console_outcomes_bytes_and_build_info_pass_promtool(start_service, start_pve_sim):
    node = start_pve_sim("--echo", "--accept-any-vncticket")
    svc = start_service(env={"JWT_SIGN_KEY": KEY.decode(), "SSL_CERT_FILE": str(node.cert),
                             "PROMETHEUS_METRICS": "true"})
    before = svc.get("/metrics")[2]
    # Every reason is a series from the start, at 0; no console has opened yet.
    for reason in ("token", "record", "login", "dial", "upgrade"):
        assert samples(before)[f'consolegate_console_failures_total{{reason="{reason}"}}'] == 0
    assert samples(before)["consolegate_console_open_duration_seconds_count"] == 0
    version = (REPO / "VERSION").read_text().strip()
    assert re.search(rf'^consolegate_build_info\{{version="{re.escape(version)}",commit="[0-9a-f]*(-dirty)?"\}} 1$',
                     before.decode(), re.M)

    # One failure at each step.
    assert svc.get("/")[0] == 400                                                      # token
    assert svc.get("/?payload=not-a-token")[0] == 400                                  # token
    assert svc.get("/?payload=" + sign({"encryptedPayload": envelope(b"[]")}))[0] == 400   # record
    assert svc.get("/?payload=" + sign({"encryptedPayload": "00" * 16 + ":" + "ab" * 15}))[0] == 500  # record
    assert svc.get("/?payload=" + token_for(record(node, password="wrong")), upgrade_headers())[0] == 502  # login
    no_vmid = record(node)
    del no_vmid["vmId"]
    assert svc.get("/?payload=" + token_for(no_vmid), upgrade_headers())[0] == 502     # dial (ticket, bad address)
    assert svc.get("/?payload=" + token_for(record(node)))[0] == 400                   # upgrade (plain GET)

    async def console():
        ws = await open_console(token_for(record(node)))
        await ws.send(b"\x01" * 1000)
        assert await ws.recv() == b"\x01" * 1000
        await ws.send("t" * 24)
        assert await ws.recv() == "t" * 24
        # A console's bytes show while it is still open.
        wait_until(lambda: samples(svc.get("/metrics")[2])['consolegate_relayed_bytes_total{direction="to_browser"}']
                   == 1024, what="bytes of an open console")
        await ws.close()

    run(console())
    wait_until(lambda: svc.get("/metrics")[2].count(b"vnc_proxy_current_sessions 0\n") == 1)
    after = svc.get("/metrics")[2]
    got = samples(after)
    assert {reason: got[f'consolegate_console_failures_total{{reason="{reason}"}}']
            for reason in ("token", "record", "login", "dial", "upgrade")} == \
        {"token": 2, "record": 2, "login": 1, "dial": 1, "upgrade": 1}
    assert got['consolegate_relayed_bytes_total{direction="to_node"}'] == 1024
    assert got['consolegate_relayed_bytes_total{direction="to_browser"}'] == 1024
    assert got["consolegate_console_open_duration_seconds_count"] == 1
    assert got['consolegate_console_open_duration_seconds_bucket{le="+Inf"}'] == 1
    assert 0 < got["consolegate_console_open_duration_seconds_sum"] < 20

    # promtool, the linter Prometheus users run, finds nothing in any consolegate_ family.
    ours = families(after, "consolegate_")
    assert ours.count("# TYPE ") == 4, ours
    result = subprocess.run(["promtool", "check", "metrics"], input=ours.encode(), capture_output=True, timeout=30)
    assert (result.returncode, result.stdout + result.stderr) == (0, b""), ours


def test_every_metric_the_alerts_read_is_served(start_service):
    """The shipped rules read names that this build really exports (a rename breaks this test)."""
    body = start_service(env={"PROMETHEUS_METRICS": "true"}).get("/metrics")[2].decode()
    served = set(re.findall(r"^# TYPE (\S+) ", body, re.M))
    rules = yaml.safe_load((REPO / "deploy" / "consolegate.rules.yml").read_text())
    recorded = {r["record"] for g in rules["groups"] for r in g["rules"] if "record" in r}
    read = set()
    for group in rules["groups"]:
        for rule in group["rules"]:
            for name in re.findall(r"\b([a-z_][a-z0-9_:]*)\s*[{\[]", rule["expr"]):
                read.add(re.sub(r"_bucket$", "", name))  # a histogram's series
    read -= recorded | {"up", "rate", "sum", "absent", "on", "by", "clamp_max", "histogram_quantile", "max", "count"}
    assert read and read <= served, read - served


def test_alerts_fire_and_hold_back_as_their_tests_say():
    tests = REPO / "deploy" / "prometheus" / "consolegate.rules.test.yml"
    result = subprocess.run(["promtool", "test", "rules", str(tests)], capture_output=True, text=True, timeout=60)
    assert result.returncode == 0 and "SUCCESS" in result.stdout, result.stdout + result.stderr
    # Every alert that ships is shown firing at least once.
    rules = yaml.safe_load((REPO / "deploy" / "consolegate.rules.yml").read_text())
    alerts = {r["alert"] for g in rules["groups"] for r in g["rules"] if "alert" in r}
    fired = {t["alertname"] for case in yaml.safe_load(tests.read_text())["tests"]
             for t in case.get("alert_rule_test", []) if t["exp_alerts"]}
    assert alerts == fired and len(alerts) == 6, (alerts, fired)
