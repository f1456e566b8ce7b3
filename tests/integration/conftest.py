import pathlib

import pytest

from harness import BINARY, Service, make_certificate, sanitized_build, secret_leaks


def pytest_report_header(config):
    return f"consolegate binary: {BINARY} (sanitizers: {'on' if sanitized_build() else 'off'})"


@pytest.fixture
def start_service(tmp_path):
    """start_service(env=..., cwd=..., wait=True) -> Service; every service is stopped after the test,
    and a sanitizer report on its standard error, or a credential anywhere in its output, fails
    the test."""
    started: list[Service] = []

    def start(env=None, cwd=None, wait=True, **kwargs):
        service = Service(env=env, cwd=cwd or tmp_path, wait=wait, **kwargs)
        started.append(service)
        return service

    yield start
    reports, leaks = [], []
    for service in started:
        ended_alone = not service.alive()
        service.stop()
        # pytest shows this only with a failing test, where the service's last words explain most.
        print(f"{service.argv[0]}: " + ("ended before the test stopped it" if ended_alone else "stopped by the test") +
              f", status {service.proc.returncode}; its last output:",
              *service.stderr.lines[-15:], *(service.stdout.lines[-25:] if service.stdout else []), sep="\n")
        reports += service.sanitizer_reports()
        leaks += secret_leaks(service.stderr.lines + (service.stdout.lines if service.stdout else []))
    assert not reports, "sanitizer reports:\n" + "\n".join(reports)
    assert not leaks, "credentials in the service's output:\n" + "\n".join(leaks)


@pytest.fixture(scope="session")
def server_cert(tmp_path_factory) -> tuple[pathlib.Path, pathlib.Path]:
    """A self-signed certificate and key for localhost / 127.0.0.1."""
    return make_certificate(tmp_path_factory.mktemp("tls"))
