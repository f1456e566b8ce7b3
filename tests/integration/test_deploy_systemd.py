"""`make install` and the systemd unit it installs: where things land, what survives a second
install, and the unit as systemd itself reads it (systemd-analyze verify and security)."""
from __future__ import annotations

import re
import stat

import pytest

from deploy import DEPLOY, make_install, run, tool
from harness import BUILD, REPO

EXPOSURE_LIMIT = 2.0
PROGRAMS = ("consolegate", "consolegatectl")
DOCS = ("README.md", "LICENSE", "copyright")


def sections(binary) -> set[str]:
    return set(re.findall(r"^\s*\[\s*\d+\]\s+(\S+)", run([tool("readelf"), "-SW", binary]).stdout, re.M))


def stripped(installed):
    """The built program `installed` is a stripped copy of: no symbols, no debugging information,
    and the same code and data as the build tree's program of that name (strip's own output)."""
    built = BUILD / installed.name
    assert not {".symtab", ".debug_info"} & sections(installed), sections(installed)
    assert {".symtab", ".debug_info"} <= sections(built)  # the build tree keeps them
    copy = installed.parent / (installed.name + ".restripped")
    run([tool("strip"), "-o", copy, built])
    same = copy.read_bytes() == installed.read_bytes()
    copy.unlink()
    assert same, installed
    return built


def mode(path) -> int:
    return stat.S_IMODE(path.stat().st_mode)


def unit_settings(text: str) -> dict[str, list[str]]:
    """{key: [values in order]} of the [Service] section."""
    out: dict[str, list[str]] = {}
    section = None
    for line in text.splitlines():
        line = line.strip()
        if not line or line.startswith(("#", ";")):
            continue
        if line.startswith("["):
            section = line
            continue
        if section == "[Service]":
            key, _, value = line.partition("=")
            out.setdefault(key, []).append(value)
    return out


@pytest.mark.parametrize("variables,bindir,unitdir,docdir", [
    ({}, "usr/local/bin", "usr/local/lib/systemd/system", "usr/local/share/doc/consolegate"),
    ({"PREFIX": "/usr", "UNITDIR": "/lib/systemd/system"}, "usr/bin", "lib/systemd/system", "usr/share/doc/consolegate"),
    ({"PREFIX": "/opt/consolegate", "SYSCONFDIR": "/opt/consolegate/etc"}, "opt/consolegate/bin",
     "opt/consolegate/lib/systemd/system", "opt/consolegate/share/doc/consolegate"),
], ids=["defaults", "debian-layout", "opt-prefix"])
def test_install_layout_and_paths_in_the_unit(tmp_path, variables, bindir, unitdir, docdir):
    root = tmp_path / "root"
    make_install(root, **variables)
    sysconfdir = variables.get("SYSCONFDIR", "/etc").lstrip("/")
    programs = [root / bindir / name for name in PROGRAMS]
    unit = root / unitdir / "consolegate.service"
    env = root / sysconfdir / "consolegate" / "env"
    docs = {root / docdir / name: 0o644 for name in DOCS}
    expected = {**{p: 0o755 for p in programs}, unit: 0o644, env: 0o600, **docs}
    found = {p for p in root.rglob("*") if p.is_file()}
    assert found == set(expected), sorted(map(str, found))
    assert {p: mode(p) for p in expected} == expected
    for program in programs:
        assert stripped(program) == BUILD / program.name
    assert (root / docdir / "LICENSE").read_bytes() == (REPO / "LICENSE").read_bytes()
    assert (root / docdir / "copyright").read_bytes() == (DEPLOY / "copyright").read_bytes()
    assert env.read_text() == (DEPLOY / "consolegate.env").read_text()
    settings = unit_settings(unit.read_text())
    assert settings["ExecStart"] == ["/" + bindir + "/consolegate"]
    assert settings["EnvironmentFile"] == ["/" + sysconfdir + "/consolegate/env"]
    assert f"Documentation=file:/{docdir}/README.md" in unit.read_text()
    # Nothing else differs from the shipped unit.
    shipped = (DEPLOY / "consolegate.service").read_text().splitlines()
    installed = unit.read_text().splitlines()
    assert len(shipped) == len(installed)
    assert [(a, b) for a, b in zip(shipped, installed) if a != b and not a.startswith(
        ("ExecStart=", "EnvironmentFile=", "Documentation="))] == []


def test_strip_empty_installs_the_programs_as_built(tmp_path):
    root = tmp_path / "root"
    make_install(root, STRIP="")
    for name in PROGRAMS:
        assert (root / "usr/local/bin" / name).read_bytes() == (BUILD / name).read_bytes(), name


def test_reinstall_keeps_the_configuration_and_uninstall_leaves_only_it(tmp_path):
    root = tmp_path / "root"
    make_install(root)
    env = root / "etc/consolegate/env"
    env.write_text("JWT_SIGN_KEY=the operator's own key\n")
    result = make_install(root)
    assert "keeping the existing" in result.stdout
    assert env.read_text() == "JWT_SIGN_KEY=the operator's own key\n"
    run([tool("make"), "--no-print-directory", "-s", "-C", REPO, "uninstall", f"DESTDIR={root}"])
    assert sorted(str(p.relative_to(root)) for p in root.rglob("*") if p.is_file()) == ["etc/consolegate/env"]
    assert not (root / "usr/local/share/doc/consolegate").exists()


@pytest.fixture(scope="module")
def installed_unit(tmp_path_factory):
    """The unit as `make install` puts it under DESTDIR, and a copy for systemd-analyze verify whose
    ExecStart names the installed binary inside DESTDIR (verify wants it at that path)."""
    tmp_path = tmp_path_factory.mktemp("unit")
    root = tmp_path / "root"
    make_install(root)
    unit = root / "usr/local/lib/systemd/system/consolegate.service"
    copy_dir = tmp_path / "verify"
    copy_dir.mkdir()
    text = unit.read_text()
    copy = copy_dir / "consolegate.service"
    copy.write_text(text.replace("ExecStart=/usr/local/bin/consolegate",
                                 f"ExecStart={root}/usr/local/bin/consolegate"))
    assert copy.read_text() != text
    return unit, copy


def verify(unit) -> tuple[int, str]:
    result = run([tool("systemd-analyze"), "verify", unit], check=False, timeout=60)
    return result.returncode, (result.stdout + result.stderr).strip()


def test_systemd_analyze_verify_accepts_the_installed_unit(installed_unit):
    assert verify(installed_unit[1]) == (0, "")


# systemd only warns about a bad line and goes on, so a clean verify must also say nothing;
# these show that it does speak up about each kind of fault.
@pytest.mark.parametrize("old,new,message", [
    ("ProtectHome=yes", "ProtectHomes=yes", "Unknown key"),
    ("ProtectHome=yes", "ProtectHome=maybe", "Failed to parse"),
    ("RestrictAddressFamilies=AF_INET AF_INET6 AF_UNIX", "RestrictAddressFamilies=AF_INET AF_BOGUS", "AF_BOGUS"),
    ("SystemCallFilter=@system-service", "SystemCallFilter=@no-such-set", "no-such-set"),
])
def test_verify_reports_a_broken_line(installed_unit, tmp_path, old, new, message):
    broken = tmp_path / "consolegate.service"
    text = installed_unit[1].read_text()
    assert old in text
    broken.write_text(text.replace(old, new))
    _, output = verify(broken)
    assert message in output, output


def test_verify_needs_the_binary_at_its_path(installed_unit, tmp_path):
    moved = tmp_path / "moved.service"
    moved.write_text(installed_unit[0].read_text().replace("ExecStart=/usr/local/bin/consolegate",
                                                           f"ExecStart={tmp_path}/nowhere/consolegate"))
    code, output = verify(moved)
    assert code != 0 and "is not executable" in output


def test_security_exposure_is_low(installed_unit):
    result = run([tool("systemd-analyze"), "security", "--offline=true", f"--threshold={int(EXPOSURE_LIMIT * 10)}",
                  installed_unit[0]], check=False, timeout=60)
    m = re.search(r"Overall exposure level for consolegate\.service: (\d+\.\d+)", result.stdout)
    assert m, result.stdout + result.stderr
    score = float(m.group(1))
    print(f"systemd-analyze security exposure: {score}")
    assert score <= EXPOSURE_LIMIT and result.returncode == 0, result.stdout
    # The items that make it low: each is answered as closed.
    for item in ("User=/DynamicUser=", "NoNewPrivileges=", "PrivateTmp=", "PrivateDevices=", "ProtectHome=",
                 "ProtectSystem=", "RestrictAddressFamilies=~AF_PACKET", "RestrictAddressFamilies=~AF_NETLINK",
                 "SystemCallFilter=~@privileged", "CapabilityBoundingSet=~CAP_NET_ADMIN",
                 "CapabilityBoundingSet=~CAP_NET_(BIND_SERVICE"):
        lines = [line for line in result.stdout.splitlines() if line[2:].startswith(item)]
        assert lines and all(line.startswith("✓") for line in lines), (item, lines)


def test_unit_keeps_what_the_service_needs():
    """The sandbox must not take away what the service uses: these are the settings its
    behaviour depends on, read from the shipped unit."""
    s = unit_settings((DEPLOY / "consolegate.service").read_text())
    assert s["DynamicUser"] == ["yes"] and s["CapabilityBoundingSet"] == [""]
    assert s["RestrictAddressFamilies"] == ["AF_INET AF_INET6 AF_UNIX"]
    assert int(s["LimitNOFILE"][0]) >= 1048576
    assert s["StandardOutput"] == ["journal"]
    assert s["EnvironmentFile"] == ["/etc/consolegate/env"]
    # The working directory is one the unit creates empty (no stray .env), and writable
    # places are only that one.
    assert s["WorkingDirectory"] == ["/run/consolegate"] and s["RuntimeDirectory"] == ["consolegate"]
    assert s["ProtectSystem"] == ["strict"] and "ReadWritePaths" not in s
    # The process metrics read /proc/stat: a pid-only /proc would break them.
    assert "ProcSubset" not in s
    assert s["SystemCallFilter"][0] == "@system-service"
    # systemctl reload: the service loads its TLS pair again on SIGHUP.
    assert s["ExecReload"] == ["kill -HUP $MAINPID"]
