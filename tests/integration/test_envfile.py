"""Settings from a .env file in the working directory, the real environment winning."""
import pytest

DEV_WARNING = "Running in dev mode, for production use unset DEV_MODE"


def write_env(directory, text):
    (directory / ".env").write_bytes(text.encode() if isinstance(text, str) else text)


def key_accepted(svc, key):
    status = svc.get("/status?key=" + key)[0]
    assert status in (200, 403)
    return status == 200


def dev_mode_on(svc):
    """True when the development routes answer; they either all exist or none do."""
    status, _, body = svc.get("/dump")
    if status == 404:
        assert DEV_WARNING not in svc.stdout.text
        return False
    assert (status, body) == (400, b"Missing payload parameter")
    svc.stdout.wait_for(DEV_WARNING)
    return True


@pytest.mark.parametrize("text", [
    "JWT_SIGN_KEY=filekey\n",
    "# settings\nexport JWT_SIGN_KEY = \"filekey\"  # signing key\n",
    "PREFIX=file\nJWT_SIGN_KEY=${PREFIX}key",
    "JWT_SIGN_KEY: 'oldkey'\nJWT_SIGN_KEY=filekey # the last one counts\n",
])
def test_signing_key_from_the_file(start_service, tmp_path, text):
    write_env(tmp_path, text)
    svc = start_service(cwd=tmp_path)
    assert key_accepted(svc, "filekey")
    assert not key_accepted(svc, "oldkey")


def test_dev_mode_from_the_file(start_service, tmp_path):
    write_env(tmp_path, "DEV_MODE=true\n")
    svc = start_service(cwd=tmp_path)
    assert dev_mode_on(svc)


def test_crlf_line_ends(start_service, tmp_path):
    write_env(tmp_path, "JWT_SIGN_KEY=crlfkey\r\nDEV_MODE=true\r\n")
    svc = start_service(cwd=tmp_path)
    assert key_accepted(svc, "crlfkey")  # no carriage return left on the value
    assert dev_mode_on(svc)


@pytest.mark.parametrize("env,key", [
    ({"JWT_SIGN_KEY": "envkey", "DEV_MODE": "false"}, "envkey"),
    ({"JWT_SIGN_KEY": "", "DEV_MODE": ""}, None),  # present but empty still wins
])
def test_environment_wins_over_the_file(start_service, tmp_path, env, key):
    write_env(tmp_path, "JWT_SIGN_KEY=filekey\nDEV_MODE=true\n")
    svc = start_service(env=env, cwd=tmp_path)
    assert not key_accepted(svc, "filekey")
    if key:
        assert key_accepted(svc, key)
    assert not dev_mode_on(svc)


def env_file_warnings(svc):
    return [line for line in svc.stderr.lines if ".env" in line]


# A malformed file still sets nothing; the start says so once on standard error, naming the
# line of the first bad statement, and the log on standard output does not change.
@pytest.mark.parametrize("text,warning", [
    ("JWT_SIGN_KEY=filekey\nDEV_MODE=true\nBROKEN-NAME=1\n", 'line 3: "-" is not allowed in a name'),
    ("JWT_SIGN_KEY=filekey\nDEV_MODE=true\nJUST_A_NAME\nA=1\n", 'line 3: a name with no "=" after it'),
    ("JWT_SIGN_KEY=filekey\nDEV_MODE=\"true\n", "line 2: unclosed double quote"),
    (b"JWT_SIGN_KEY=filekey\nDEV_MODE=true\nCAF\xc3\xa9=1\n", "line 3: byte 0xA9 is not allowed in a name"),
], ids=["hyphen-in-a-name", "name-without-value", "unterminated-quote", "latin1-symbol-in-a-name"])
def test_malformed_file_is_ignored_with_one_warning(start_service, tmp_path, text, warning):
    write_env(tmp_path, text)
    svc = start_service(env={"JWT_SIGN_KEY": "envkey"}, cwd=tmp_path)
    assert key_accepted(svc, "envkey")
    assert not key_accepted(svc, "filekey")
    assert not dev_mode_on(svc)
    assert env_file_warnings(svc) == [f"warning: .env {warning} (the whole file is ignored)"]
    assert not any(".env" in line for line in svc.stdout.lines)


def test_missing_or_unreadable_file(start_service, tmp_path):
    svc = start_service(env={"JWT_SIGN_KEY": "envkey"}, cwd=tmp_path)
    assert key_accepted(svc, "envkey")
    assert env_file_warnings(svc) == []  # no file is no problem
    svc.stop()
    (tmp_path / ".env").mkdir()
    svc = start_service(env={"JWT_SIGN_KEY": "envkey"}, cwd=tmp_path)
    assert key_accepted(svc, "envkey")
    assert env_file_warnings(svc) == ["warning: .env: cannot be read: Is a directory (the whole file is ignored)"]
