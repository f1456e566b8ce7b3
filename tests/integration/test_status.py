"""GET /status: uptime and open consoles for callers holding the signing key."""
import json
import re

import pytest

from harness import SECRET_TEXTS, parse_log_line

KEY = "k+y/with=chars&0123456789abcdef"
SECRET_TEXTS.add(KEY)


def encoded(key):
    import urllib.parse
    return urllib.parse.quote(key, safe="")


@pytest.mark.parametrize("env,query", [
    ({}, ""), ({}, "?key="), ({}, "?key=x"),
    ({"JWT_SIGN_KEY": ""}, "?key="), ({"JWT_SIGN_KEY": ""}, ""),
    ({"JWT_SIGN_KEY": KEY}, ""),
    ({"JWT_SIGN_KEY": KEY}, "?key=" + encoded(KEY.upper())),
    ({"JWT_SIGN_KEY": KEY}, "?key=" + encoded(KEY + " ")),
    ({"JWT_SIGN_KEY": KEY}, "?key=" + KEY.replace("&", "%26").replace("=", "%3D")),  # literal "+" is a blank
    ({"JWT_SIGN_KEY": KEY}, "?key=wrong&key=" + encoded(KEY)),  # only the first value counts
])
def test_refused_with_403(start_service, env, query):
    svc = start_service(env=env)
    status, headers, body = svc.get("/status" + query)
    assert (status, body) == (403, b"Forbidden")
    assert headers["Content-Type"] == "text/plain; charset=utf-8"
    fields = parse_log_line(svc.stdout.wait_for("GET /status"))
    assert (fields["level"], fields["statusCode"], fields["path"]) == ("warning", "403", "/status")
    assert "key" not in svc.stdout.text.split("Start listening")[1]


@pytest.mark.parametrize("query", ["?key=" + encoded(KEY), "?key=" + encoded(KEY) + "&key=wrong"])
def test_answers_uptime_and_registry_with_the_key(start_service, query):
    svc = start_service(env={"JWT_SIGN_KEY": KEY})
    status, headers, body = svc.get("/status" + query)
    assert status == 200
    assert headers["Content-Type"] == "application/json; charset=utf-8"
    assert re.fullmatch(rb'\{"activeSockets":\{\},"uptime":\d+(\.\d+)?\}', body), body
    assert 0 < json.loads(body)["uptime"] < 60


def test_uptime_grows(start_service):
    svc = start_service(env={"JWT_SIGN_KEY": "abc"})
    first = json.loads(svc.get("/status?key=abc")[2])["uptime"]
    second = json.loads(svc.get("/status?key=abc")[2])["uptime"]
    assert second > first


def test_head_status_is_404(start_service):
    svc = start_service(env={"JWT_SIGN_KEY": "abc"})
    assert svc.request("HEAD", "/status?key=abc")[0] == 404
