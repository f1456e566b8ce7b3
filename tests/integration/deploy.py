"""What the deployment tests share: the files of deploy/, the Debian package built once per
run, and the real tools they are checked with (a missing tool fails: scripts/setup installs
every one of them)."""
from __future__ import annotations

import os
import pathlib
import re
import shutil
import subprocess

import pytest

from harness import BUILD, REPO, sanitized_build

DEPLOY = REPO / "deploy"
VERSION = (REPO / "VERSION").read_text().strip()


def tool(name: str) -> str:
    path = shutil.which(name) or next((p for p in (f"/usr/sbin/{name}", f"/sbin/{name}") if pathlib.Path(p).exists()),
                                      None)
    assert path, f"{name} is not installed (scripts/setup installs it)"
    return path


def run(argv, timeout: float = 60.0, check: bool = True, **kwargs) -> subprocess.CompletedProcess:
    result = subprocess.run([str(a) for a in argv], capture_output=True, text=True, timeout=timeout, **kwargs)
    if check and result.returncode != 0:
        raise AssertionError(f"{argv} exited with {result.returncode}:\n{result.stdout}\n{result.stderr}")
    return result


def make_install(destdir: pathlib.Path, **variables: str) -> subprocess.CompletedProcess:
    """`make install` of this build into `destdir`, with PREFIX= and the like as keywords."""
    args = [f"{k}={v}" for k, v in variables.items()]
    return run([tool("make"), "--no-print-directory", "-s", "-C", REPO, "install", f"BUILD={BUILD}",
                f"DESTDIR={destdir}", *args], timeout=600)


# --- the Debian package ------------------------------------------------------------------------

@pytest.fixture(scope="session")
def debian_package(tmp_path_factory) -> pathlib.Path:
    """The package of this build, made by the script behind `make deb`."""
    out = tmp_path_factory.mktemp("deb")
    tool("dpkg-deb"), tool("dpkg-shlibdeps"), tool("strip")
    # A sanitizer build's binary is some 60 MB even stripped; xz at its lowest level packs it
    # in a second instead of most of a minute, and the contents are the same.
    env = {**os.environ, "DEB_ZLEVEL": "1"} if sanitized_build() else None
    printed = run([REPO / "scripts" / "build-deb", BUILD, out], timeout=600, env=env).stdout.strip()
    deb = pathlib.Path(printed)
    assert deb.parent == out and deb.exists(), printed
    return deb


def control_field(deb: pathlib.Path, field: str) -> str:
    return run([tool("dpkg-deb"), "--field", deb, field]).stdout.strip()


def relations(field: str) -> dict[str, str | None]:
    """{name: "(op version)" text or None} of a Depends-style field."""
    out = {}
    for item in field.split(","):
        m = re.fullmatch(r"\s*([a-z0-9][a-z0-9+.-]*)(?::\w+)?\s*(?:\((>=|<=|>>|<<|=)\s*([^)]+)\))?\s*", item)
        assert m, f"unparsable relation {item!r}"
        out[m.group(1)] = (m.group(2), m.group(3).strip()) if m.group(2) else None
    return out


# --- HAProxy -----------------------------------------------------------------------------------

HAPROXY_CFG = DEPLOY / "haproxy.cfg"
BLOCK = re.compile(r"^# --- (?P<n>\d)\. .*?$(?P<body>.*?)^# --- end of (?P=n) -+$", re.M | re.S)


def haproxy_blocks(text: str) -> dict[str, str]:
    """{"1": body, "2": body} of the two TLS placements in the shipped configuration."""
    return {m.group("n"): m.group("body") for m in BLOCK.finditer(text)}


def haproxy_variant(text: str, active: str) -> str:
    """The configuration with block `active` uncommented and the other commented out, the way
    the file tells an operator to switch."""
    def switch(m: re.Match) -> str:
        lines = m.group("body").split("\n")
        if m.group("n") == active:
            lines = [line[1:] if line.startswith("#") else line for line in lines]
        else:
            lines = [line if not line.strip() or line.startswith("#") else "#" + line for line in lines]
        return m.group(0).replace(m.group("body"), "\n".join(lines))
    return BLOCK.sub(switch, text)


def active_lines(text: str) -> list[str]:
    return [line.strip() for line in text.splitlines() if line.strip() and not line.strip().startswith("#")]


def haproxy_check(config: pathlib.Path) -> subprocess.CompletedProcess:
    return run([tool("haproxy"), "-c", "-f", config], check=False, timeout=30)
