"""The Debian package (`make deb`) as dpkg installs and removes it, the example configuration it
carries, and the container recipe built on the package's dependencies."""
from __future__ import annotations

import fnmatch
import json
import os
import pathlib
import re
import shlex
import stat
import subprocess
import tempfile

import pytest

from deploy import DEPLOY, VERSION, control_field, debian_package, relations, run, tool  # noqa: F401 (fixture)
from harness import PORT, REPO, SANITIZER_ENV, Process, sanitized_build, wait_for_port
from tokens import KEY

EXPECTED_CONTENTS = {
    # path: (mode, owner)
    "usr/bin/consolegate": ("-rwxr-xr-x", "root/root"),
    "usr/bin/consolegatectl": ("-rwxr-xr-x", "root/root"),
    "lib/systemd/system/consolegate.service": ("-rw-r--r--", "root/root"),
    "etc/consolegate/env": ("-rw-------", "root/root"),
    "usr/share/doc/consolegate/README.md": ("-rw-r--r--", "root/root"),
    "usr/share/doc/consolegate/LICENSE": ("-rw-r--r--", "root/root"),
    "usr/share/doc/consolegate/copyright": ("-rw-r--r--", "root/root"),
}
PROGRAMS = ("usr/bin/consolegate", "usr/bin/consolegatectl")
UNPRIVILEGED = 61234  # what DynamicUser= hands out is from 61184-65519


def contents(deb) -> dict[str, tuple[str, str]]:
    out = {}
    for line in run([tool("dpkg-deb"), "--contents", deb]).stdout.splitlines():
        perms, owner, _size, _date, _time, path = line.split(None, 5)
        if not perms.startswith("d"):
            out[path.removeprefix("./")] = (perms, owner)
    return out


def test_name_fields_and_contents(debian_package, tmp_path):
    arch = run([tool("dpkg"), "--print-architecture"]).stdout.strip()
    assert debian_package.name == f"consolegate_{VERSION}_{arch}.deb"
    assert (control_field(debian_package, "Package"), control_field(debian_package, "Version"),
            control_field(debian_package, "Architecture")) == ("consolegate", VERSION, arch)
    assert contents(debian_package) == EXPECTED_CONTENTS
    control = tmp_path / "control"
    run([tool("dpkg-deb"), "--control", debian_package, control])
    # The configuration is a conffile; no maintainer script, so nothing gets enabled or started.
    assert sorted(p.name for p in control.iterdir()) == ["conffiles", "control", "md5sums"]
    assert (control / "conffiles").read_text() == "/etc/consolegate/env\n"
    # The installed programs are stripped; their debugging information stays in the build tree.
    unpacked = tmp_path / "unpacked"
    run([tool("dpkg-deb"), "-x", debian_package, unpacked])
    for program in PROGRAMS:
        sections = run([tool("readelf"), "-SW", unpacked / program]).stdout
        assert ".debug_info" not in sections and ".symtab" not in sections and ".text" in sections, program
    assert (unpacked / "lib/systemd/system/consolegate.service").read_bytes() == \
        (DEPLOY / "consolegate.service").read_bytes()
    # The licence and the machine-readable copyright file, where Debian looks for them.
    doc = unpacked / "usr/share/doc/consolegate"
    assert (doc / "LICENSE").read_bytes() == (REPO / "LICENSE").read_bytes()
    assert (doc / "copyright").read_bytes() == (DEPLOY / "copyright").read_bytes()
    assert (doc / "copyright").read_text().startswith(
        "Format: https://www.debian.org/doc/packaging-manuals/copyright-format/1.0/\n")
    print(f"package {debian_package.name}: {debian_package.stat().st_size} bytes, "
          f"Depends: {control_field(debian_package, 'Depends')}")


def owners(library_paths: list[str]) -> dict[str, str]:
    """{path: the installed package that owns it}, whichever merged-/usr spelling dpkg knows."""
    spellings = {}
    for path in library_paths:
        for p in (path, os.path.realpath(path)):
            for spelling in (p, p.removeprefix("/usr") if p.startswith("/usr/") else "/usr" + p):
                spellings.setdefault(spelling, path)
    # One query for all of them (dpkg-query reads its whole file database each time); it exits
    # non-zero because some spellings are unknown, and lists the ones it knows.
    found = run([tool("dpkg-query"), "--search", *spellings], check=False).stdout
    out = {}
    for line in found.splitlines():
        package, _, path = line.partition(": ")
        if path in spellings:
            out[spellings[path]] = package.split(":")[0]
    assert set(out) == set(library_paths), f"no package owns {set(library_paths) - set(out)}"
    return out


def test_depends_are_exactly_the_linked_libraries(debian_package, tmp_path):
    run([tool("dpkg-deb"), "-x", debian_package, tmp_path])
    libraries = set()
    for program in PROGRAMS:
        binary = tmp_path / program
        needed = re.findall(r"^\s*NEEDED\s+(\S+)$", run([tool("objdump"), "-p", binary]).stdout, re.M)
        assert needed
        resolved = dict(re.findall(r"^\s*(\S+) => (/\S+)", run([tool("ldd"), binary]).stdout, re.M))
        libraries |= {resolved[soname] for soname in needed}
    packages = owners(sorted(libraries))
    depends = relations(control_field(debian_package, "Depends"))
    assert set(packages.values()) == set(depends), packages
    # Every lower bound is met by what this machine runs the binary with.
    for name, bound in depends.items():
        if bound is None:  # e.g. a sanitizer runtime, whose shlibs name no version
            continue
        assert bound[0] == ">=", (name, bound)
        installed = run([tool("dpkg-query"), "-W", "-f", "${Version}", name]).stdout
        assert run([tool("dpkg"), "--compare-versions", installed, "ge", bound[1]], check=False).returncode == 0
    assert relations(control_field(debian_package, "Recommends")) == {"ca-certificates": None}


def systemd_environment_file(text: str) -> dict[str, str]:
    """KEY=VALUE lines the way systemd's EnvironmentFile= reads this simple form."""
    env = {}
    for line in text.splitlines():
        line = line.strip()
        if not line or line.startswith(("#", ";")):
            continue
        key, sep, value = line.partition("=")
        assert sep and re.fullmatch(r"[A-Za-z_][A-Za-z0-9_]*", key.strip()), line
        env[key.strip()] = value.strip()
    return env


@pytest.fixture
def throwaway_root():
    """An install root and a fresh dpkg database in which the package's dependencies are recorded
    as installed (copied from this machine's own database), so dpkg checks Depends for real.
    Not under pytest's private temporary folder: the service runs from it as an unprivileged user."""
    with tempfile.TemporaryDirectory(prefix="consolegate-root-") as top:
        top = pathlib.Path(top)
        top.chmod(0o755)
        root, admin = top / "root", top / "admin"
        root.mkdir(mode=0o755)
        for sub in ("updates", "info"):
            (admin / sub).mkdir(parents=True)
        (admin / "available").touch()
        yield root, admin


def dpkg(admin, root, *args, check=True):
    return run([tool("dpkg"), f"--admindir={admin}", f"--instdir={root}", *args], check=check, timeout=120)


def status(admin) -> str:
    result = run([tool("dpkg-query"), f"--admindir={admin}", "-W", "-f", "${db:Status-Abbrev}", "consolegate"],
                 check=False)
    return result.stdout.strip() if result.returncode == 0 else "absent"


def tree(root: pathlib.Path) -> list[str]:
    return sorted(str(p.relative_to(root)) for p in root.rglob("*"))


def test_install_run_remove_purge(debian_package, throwaway_root):
    root, admin = throwaway_root
    depends = list(relations(control_field(debian_package, "Depends")))
    (admin / "status").write_text(run([tool("dpkg-query"), "--status", *depends]).stdout)
    for name in depends:
        (admin / "info" / f"{name}:{run([tool('dpkg'), '--print-architecture']).stdout.strip()}.list").touch()

    # A database without the dependencies refuses the package: the check is real.
    bare = root.parent / "bare-admin"
    for sub in ("updates", "info"):
        (bare / sub).mkdir(parents=True)
    (bare / "status").touch()
    (root.parent / "bare-root").mkdir()
    refused = dpkg(bare, root.parent / "bare-root", "--install", debian_package, check=False)
    assert refused.returncode != 0 and "dependency problems" in refused.stderr

    dpkg(admin, root, "--install", debian_package)
    assert status(admin) == "ii"
    assert dpkg(admin, root, "--verify", "consolegate").stdout == ""
    files = {str(p.relative_to(root)) for p in root.rglob("*") if p.is_file()}
    assert files == set(EXPECTED_CONTENTS)
    assert stat.S_IMODE((root / "etc/consolegate/env").stat().st_mode) == 0o600

    # Run it the way the unit does: the environment file, an empty working directory, a user
    # id of no account, no capabilities at all and no way to gain any.
    env = systemd_environment_file((root / "etc/consolegate/env").read_text())
    assert "JWT_SIGN_KEY" not in env  # the example holds no key
    env["JWT_SIGN_KEY"] = KEY.decode()
    workdir = root.parent / "run"
    workdir.mkdir(mode=0o700)
    os.chown(workdir, UNPRIVILEGED, UNPRIVILEGED)
    service = Process([tool("setpriv"), f"--reuid={UNPRIVILEGED}", f"--regid={UNPRIVILEGED}", "--clear-groups",
                       "--inh-caps=-all", "--bounding-set=-all", "--no-new-privs",
                       str(root / "usr/bin/consolegate")], env=env, cwd=workdir)
    try:
        wait_for_port(PORT, proc=service.proc)
        proc_status = pathlib.Path(f"/proc/{service.pid}/status").read_text()
        assert re.search(rf"^Uid:\s+{UNPRIVILEGED}\s", proc_status, re.M)
        assert re.search(r"^CapEff:\s+0+$", proc_status, re.M) and re.search(r"^NoNewPrivs:\s+1$", proc_status, re.M)
        answers = {}
        for path in ("/ready", "/status?key=" + KEY.decode()):
            out = run([tool("curl"), "-sS", "--max-time", "5", "-o", "-", "-w", "\n%{http_code}",
                       f"http://127.0.0.1:{PORT}{path}"]).stdout
            body, code = out.rsplit("\n", 1)
            answers[path.split("?")[0]] = (code, body)
        assert answers["/ready"] == ("200", "OK")
        assert answers["/status"][0] == "200" and json.loads(answers["/status"][1])["activeSockets"] == {}
    finally:
        service.stop()
    assert not service.sanitizer_reports()
    # consolegatectl beside it judges the same configuration, as the service's user.
    check = run([tool("setpriv"), f"--reuid={UNPRIVILEGED}", f"--regid={UNPRIVILEGED}", "--clear-groups",
                 str(root / "usr/bin/consolegatectl"), "check"], env={**env, **SANITIZER_ENV}, cwd=workdir,
                check=False)
    assert (check.returncode, check.stdout) == (0, "OK: a start here would serve plain HTTP on port 8080\n"), check
    version = run([str(root / "usr/bin/consolegatectl"), "version"], env=SANITIZER_ENV).stdout
    assert version.startswith(f"consolegate {VERSION}")

    dpkg(admin, root, "--remove", "consolegate")
    assert status(admin) == "rc"  # removed, configuration kept
    assert tree(root) == ["etc", "etc/consolegate", "etc/consolegate/env"]
    dpkg(admin, root, "--purge", "consolegate")
    assert status(admin) in ("absent", "un", "pn")
    assert tree(root) == []
    assert not [p.name for p in (admin / "info").iterdir() if p.name.startswith("consolegate.")]


# --- the example configuration ----------------------------------------------------------------

def readme_variables() -> set[str]:
    text = (REPO / "README.md").read_text()
    table = text[text.index("| Variable |"):]
    table = table[:table.index("\n\n")]
    return set(re.findall(r"`([A-Z][A-Z0-9_]+)`", table))


def test_example_configuration_names_only_documented_variables_and_sets_none():
    text = (DEPLOY / "consolegate.env").read_text()
    assert systemd_environment_file(text) == {}  # everything an operator must choose is left commented
    named = set(re.findall(r"^#([A-Z][A-Z0-9_]*)=", text, re.M))
    documented = readme_variables()
    assert named <= documented, named - documented
    # Every production setting is shown; the development page's own are not.
    assert documented - named <= {"DEV_NOVNC_HOST", "DEV_VNC_PASSWORD"}, documented - named


# --- the container recipe ---------------------------------------------------------------------

def dockerfile_instructions() -> list[tuple[str, str]]:
    text = (DEPLOY / "Dockerfile").read_text().replace("\\\n", " ")
    out = []
    for line in text.splitlines():
        line = line.strip()
        if line and not line.startswith("#"):
            keyword, _, rest = line.partition(" ")
            out.append((keyword.upper(), rest.strip()))
    return out


def test_container_installs_exactly_the_package_dependencies(debian_package):
    instructions = dockerfile_instructions()
    assert [rest for kw, rest in instructions if kw == "FROM"] == ["debian:12-slim AS package", "debian:12-slim"]
    installs = [rest for kw, rest in instructions if kw == "RUN" and "apt-get install" in rest]
    assert len(installs) == 1
    words = shlex.split(installs[0].split("apt-get install", 1)[1].split("&&", 1)[0])
    packages = {w for w in words if not w.startswith("-")}
    # tini runs as PID 1 and hands signals on (the init a container conventionally has).
    wanted = set(relations(control_field(debian_package, "Depends"))) | set(
        relations(control_field(debian_package, "Recommends"))) | {"tini"}
    if sanitized_build():
        # The image carries the release build. A sanitizer build adds its runtimes, and links
        # with --no-as-needed, so it also keeps the Boost libraries the release binary drops.
        extra = wanted - packages
        assert all(re.fullmatch(r"lib(asan|ubsan|lsan|tsan)\d+|libboost-[a-z]+\d[\d.]*", n) for n in extra), extra
        wanted -= extra
    assert packages == wanted
    assert "--no-install-recommends" in words
    # The package it unpacks is the one `make deb` writes, and the build context lets it in.
    copies = [rest.split() for kw, rest in instructions if kw == "COPY" and "--from" not in rest]
    assert copies == [["build/consolegate_*.deb", "/tmp/"]]
    assert fnmatch.fnmatch(f"build/{debian_package.name}", copies[0][0])
    ignore = [line for line in (DEPLOY / "Dockerfile.dockerignore").read_text().splitlines()
              if line and not line.startswith("#")]
    assert ignore == ["*", "!" + copies[0][0]]
    # What the image takes from the unpacked package is in the package.
    packaged = set(contents(debian_package))
    taken = [source for kw, rest in instructions if kw == "COPY" and rest.startswith("--from=package ")
             for source in rest.split()[1:-1]]
    assert taken
    for source in taken:
        path = source.removeprefix("/unpacked/")
        assert path in packaged or any(p.startswith(path + "/") for p in packaged), source
    user = [rest for kw, rest in instructions if kw == "USER"]
    assert len(user) == 1 and user[0].split(":")[0] not in ("0", "root")
    assert ("EXPOSE", "8080") in instructions


def healthcheck_argv() -> list[str]:
    rest = next(rest for kw, rest in dockerfile_instructions() if kw == "HEALTHCHECK")
    return json.loads(rest[rest.index("CMD ") + 4:])


@pytest.mark.parametrize("tls", [False, True], ids=["http", "https"])
def test_container_healthcheck_follows_the_service(start_service, server_cert, tls):
    argv = healthcheck_argv()
    env = {"TLS_CERT": str(server_cert[0]), "TLS_KEY": str(server_cert[1])} if tls else {}

    def check() -> int:
        return subprocess.run(argv, env={"PATH": "/usr/bin:/bin", **env}, capture_output=True, timeout=10).returncode

    assert check() != 0  # nothing listens yet
    service = start_service(env={"JWT_SIGN_KEY": KEY.decode(), **env})
    assert check() == 0
    service.stop()
    assert check() != 0


def test_container_healthcheck_wants_a_200(tmp_path):
    """Something else on the port that answers, but not 200, is not healthy."""
    server = Process(["/usr/bin/python3", "-c",
                      "import http.server as h\n"
                      "class H(h.BaseHTTPRequestHandler):\n"
                      "    def do_GET(self): self.send_error(503)\n"
                      f"h.HTTPServer(('127.0.0.1', {PORT}), H).serve_forever()\n"])
    try:
        wait_for_port(PORT, proc=server.proc)
        result = subprocess.run(healthcheck_argv(), env={"PATH": "/usr/bin:/bin"}, capture_output=True, timeout=10)
        assert result.returncode != 0
    finally:
        server.stop()
