"""The load balancer and monitoring configurations of deploy/, checked by their own tools:
haproxy -c on both TLS placements, promtool on the scrape configuration and the recording
rules, and promtool's rule tests for what the sums mean."""
from __future__ import annotations

import re

import pytest
import yaml

from deploy import DEPLOY, HAPROXY_CFG, active_lines, haproxy_blocks, haproxy_check, haproxy_variant, run, tool
from harness import make_certificate


# --- HAProxy -----------------------------------------------------------------------------------

def test_shipped_haproxy_configuration_is_valid_on_a_bare_machine():
    result = haproxy_check(HAPROXY_CFG)
    assert result.returncode == 0 and "Configuration file is valid" in result.stdout, result.stderr
    assert "[WARNING]" not in result.stderr and "[ALERT]" not in result.stderr, result.stderr
    # No active line names a certificate: nothing but HAProxy needs to be there.
    assert not [line for line in active_lines(HAPROXY_CFG.read_text()) if " crt " in f" {line} "]


def test_both_tls_placements_are_there_and_one_is_active():
    text = HAPROXY_CFG.read_text()
    blocks = haproxy_blocks(text)
    assert set(blocks) == {"1", "2"}
    assert active_lines(blocks["1"]) and not active_lines(blocks["2"])
    assert haproxy_variant(text, "1") == text  # the file as shipped is block 1


@pytest.fixture(scope="module")
def tls_at_haproxy(tmp_path_factory):
    """Block 2 switched on the way the file says, with a certificate where it names one."""
    directory = tmp_path_factory.mktemp("haproxy")
    cert, key = make_certificate(directory, "consoles", hosts=("consoles.example.com",))
    bundle = directory / "consoles.pem"
    bundle.write_text(cert.read_text() + key.read_text())
    text = haproxy_variant(HAPROXY_CFG.read_text(), "2")
    assert "crt /etc/haproxy/certs/consoles.pem" in text
    config = directory / "haproxy.cfg"
    config.write_text(text.replace("crt /etc/haproxy/certs/consoles.pem", f"crt {bundle}"))
    return config


def test_tls_at_haproxy_is_valid_once_its_certificate_exists(tls_at_haproxy, tmp_path):
    result = haproxy_check(tls_at_haproxy)
    assert result.returncode == 0 and "[WARNING]" not in result.stderr, result.stderr
    # Without the certificate it is refused, which is why it ships commented.
    missing = tmp_path / "missing.cfg"
    missing.write_text(haproxy_variant(HAPROXY_CFG.read_text(), "2"))
    result = haproxy_check(missing)
    assert result.returncode != 0 and "/etc/haproxy/certs/consoles.pem" in result.stderr


def settings(lines: list[str]) -> dict[str, list[str]]:
    out: dict[str, list[str]] = {}
    for line in lines:
        key = " ".join(line.split()[:2]) if line.split()[0] in ("timeout", "option", "http-check", "balance",
                                                                "http-request") else line.split()[0]
        out.setdefault(key, []).append(line)
    return out


def seconds(value: str) -> float:
    m = re.fullmatch(r"(\d+)(ms|s|m|h|d)?", value)
    return int(m.group(1)) * {"ms": 0.001, "s": 1, None: 0.001, "m": 60, "h": 3600, "d": 86400}[m.group(2)]


@pytest.mark.parametrize("variant", ["1", "2"])
def test_websocket_timeouts_health_checks_and_balance(tls_at_haproxy, variant):
    text = HAPROXY_CFG.read_text() if variant == "1" else tls_at_haproxy.read_text()
    s = settings(active_lines(text))
    timeouts = {line.split()[1]: seconds(line.split()[2]) for line in s["timeout tunnel"] + s["timeout client"]
                + s["timeout server"] + s["timeout connect"]}
    assert timeouts["tunnel"] >= 3600 * 4, "consoles stay open for hours without traffic"
    assert 10 <= timeouts["client"] <= 300 and 10 <= timeouts["server"] <= 300
    assert timeouts["connect"] <= 10
    assert s["balance leastconn"] == ["balance leastconn"]
    assert s["option httpchk"] and any("uri /ready" in line for line in s["http-check send"])
    assert s["http-check expect"] == ["http-check expect status 200"]
    servers = [line for line in s["server"] if re.fullmatch(r"server cg\d 192\.0\.2\.\d+:8080", line)]
    assert len(servers) == 3
    assert s["option redispatch"] == ["option redispatch 1"]
    # A browser that vanished is noticed by TCP keep-alive, not held for `timeout tunnel`.
    assert s["option clitcpka"] and s["option srvtcpka"]
    if variant == "2":
        # The browser's address reaches the instances, and only HAProxy can say it.
        assert s["option forwardfor"] == ["option forwardfor"]
        assert {line.split()[2] for line in s["http-request del-header"]} >= {"X-Forwarded-For", "X-Real-IP"}
        assert any(line.startswith("bind :443 ssl crt ") for line in s["bind"])
    else:
        assert all(line.split()[1] == "tcp" for line in s["mode"]) and "ssl" not in " ".join(s["bind"])
        # The browser's address reaches the instances in a PROXY header, on every connection
        # to them: the consoles', the checks' (default-server) and the scrapes' (one port each).
        assert all(line.endswith(" send-proxy-v2") for line in s["default-server"])
        scrapes = [line for line in s["server"] if line not in servers]
        assert sorted(line.removesuffix(" send-proxy-v2") for line in scrapes) == sorted(servers)
        assert len(s["server"]) == 6


# --- Prometheus --------------------------------------------------------------------------------

def test_prometheus_configuration_and_rules_pass_promtool():
    result = run([tool("promtool"), "check", "config", DEPLOY / "prometheus.yml"], check=False)
    assert result.returncode == 0, result.stdout + result.stderr
    rules = yaml.safe_load((DEPLOY / "consolegate.rules.yml").read_text())
    count = sum(len(group["rules"]) for group in rules["groups"])
    assert f"SUCCESS: {count} rules found" in result.stdout  # the rule file it names was found and read
    result = run([tool("promtool"), "check", "rules", DEPLOY / "consolegate.rules.yml"], check=False)
    assert result.returncode == 0, result.stdout + result.stderr
    config = yaml.safe_load((DEPLOY / "prometheus.yml").read_text())
    (job,) = config["scrape_configs"]
    assert job["metrics_path"] == "/metrics/" and job["basic_auth"]["username"] == "prometheus"
    assert "password" not in job["basic_auth"]  # the password lives in a file of its own
    assert len(job["static_configs"][0]["targets"]) == 3


RULE_TESTS = """
rule_files: [{rules}]
evaluation_interval: 1m
tests:
  # Three instances; the third dies at minute 5: its failed scrape marks its series stale.
  - interval: 1m
    input_series:
      - series: 'vnc_proxy_current_sessions{{job="consolegate",instance="a"}}'
        values: '0 10 20 30 30 30 30 30 30 30'
      - series: 'vnc_proxy_current_sessions{{job="consolegate",instance="b"}}'
        values: '0 5 5 5 5 5 5 5 5 5'
      - series: 'vnc_proxy_current_sessions{{job="consolegate",instance="c"}}'
        values: '0 1 2 3 4 stale'
      - series: 'vnc_proxy_total_processed{{job="consolegate",instance="a"}}'
        values: '0+60x9'
      - series: 'vnc_proxy_total_processed{{job="consolegate",instance="b"}}'
        values: '0+120x9'
      - series: 'up{{job="consolegate",instance="a"}}'
        values: '1x9'
      - series: 'up{{job="consolegate",instance="b"}}'
        values: '1x9'
      - series: 'up{{job="consolegate",instance="c"}}'
        values: '1 1 1 1 1 0 0 0 0 0'
      # Guest 100 of pve1 open on two instances, 101 on one, 102 closed again (0).
      - series: 'vnc_proxy_sessions{{job="consolegate",instance="a",node="pve1",vmid="100"}}'
        values: '1x9'
      - series: 'vnc_proxy_sessions{{job="consolegate",instance="b",node="pve1",vmid="100"}}'
        values: '1x9'
      - series: 'vnc_proxy_sessions{{job="consolegate",instance="b",node="pve1",vmid="101"}}'
        values: '1x9'
      - series: 'vnc_proxy_sessions{{job="consolegate",instance="a",node="pve1",vmid="102"}}'
        values: '0x9'
      - series: 'vnc_proxy_sessions{{job="consolegate",instance="a",node="pve2",vmid="200"}}'
        values: '1x9'
    alert_rule_test: []
    promql_expr_test:
      - expr: job:vnc_proxy_current_sessions:sum
        eval_time: 3m
        exp_samples:
          - labels: 'job:vnc_proxy_current_sessions:sum{{job="consolegate"}}'
            value: 38
      - expr: job:vnc_proxy_current_sessions:sum
        eval_time: 9m
        exp_samples:
          - labels: 'job:vnc_proxy_current_sessions:sum{{job="consolegate"}}'
            value: 35
      - expr: job:vnc_proxy_total_processed:sum
        eval_time: 9m
        exp_samples:
          - labels: 'job:vnc_proxy_total_processed:sum{{job="consolegate"}}'
            value: 1620
      - expr: job:vnc_proxy_total_processed:rate5m
        eval_time: 9m
        exp_samples:
          - labels: 'job:vnc_proxy_total_processed:rate5m{{job="consolegate"}}'
            value: 3
      - expr: job:up:sum
        eval_time: 9m
        exp_samples:
          - labels: 'job:up:sum{{job="consolegate"}}'
            value: 2
      - expr: job_node:vnc_proxy_sessions_open_guests:count
        eval_time: 9m
        exp_samples:
          - labels: 'job_node:vnc_proxy_sessions_open_guests:count{{job="consolegate",node="pve1"}}'
            value: 2
          - labels: 'job_node:vnc_proxy_sessions_open_guests:count{{job="consolegate",node="pve2"}}'
            value: 1
      - expr: job_node_vmid:vnc_proxy_sessions:sum
        eval_time: 9m
        exp_samples:
          - labels: 'job_node_vmid:vnc_proxy_sessions:sum{{job="consolegate",node="pve1",vmid="100"}}'
            value: 2
          - labels: 'job_node_vmid:vnc_proxy_sessions:sum{{job="consolegate",node="pve1",vmid="101"}}'
            value: 1
          - labels: 'job_node_vmid:vnc_proxy_sessions:sum{{job="consolegate",node="pve2",vmid="200"}}'
            value: 1
"""


def test_recording_rules_add_up_the_instances(tmp_path):
    tests = tmp_path / "rules_test.yml"
    tests.write_text(RULE_TESTS.format(rules=DEPLOY / "consolegate.rules.yml"))
    result = run([tool("promtool"), "test", "rules", tests], check=False)
    assert result.returncode == 0 and "SUCCESS" in result.stdout, result.stdout + result.stderr
