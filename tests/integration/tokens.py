"""Payload tokens made the way an issuing application makes them, independently of
consolegate's own code: the envelope with the `openssl enc` command, the token
with Python's hmac and base64."""
from __future__ import annotations

import base64
import hashlib
import hmac
import json
import os
import subprocess
import time

from harness import SECRET_TEXTS

# Throwaway test credentials, distinctive so that a leak into the service's output is found.
KEY = b"sk-7Rq2-consolegate-signing-key9"  # 32 bytes: AES-256
PASSWORD = "pw-Zq81Kx-node-login"
VNC_TICKET = "PVEVNC:tk-Hq55-record-vnc-ticket"
SECRET_TEXTS.update({KEY.decode(), PASSWORD, VNC_TICKET})


def b64url(data: bytes) -> str:
    return base64.urlsafe_b64encode(data).rstrip(b"=").decode()


def envelope(plaintext: bytes, key: bytes = KEY) -> str:
    iv = os.urandom(16)
    cipher = subprocess.run(["openssl", "enc", f"-aes-{len(key) * 8}-cbc", "-K", key.hex(), "-iv", iv.hex()],
                            input=plaintext, capture_output=True, check=True).stdout
    return iv.hex() + ":" + cipher.hex()


def sign(claims: dict, key: bytes = KEY, alg: str = "HS256") -> str:
    digest = {"HS256": hashlib.sha256, "HS384": hashlib.sha384, "HS512": hashlib.sha512}[alg]
    header = b64url(json.dumps({"alg": alg, "typ": "JWT"}, separators=(",", ":")).encode())
    payload = b64url(json.dumps(claims, separators=(",", ":")).encode())
    signature = hmac.new(key, f"{header}.{payload}".encode(), digest).digest()
    return f"{header}.{payload}.{b64url(signature)}"


def record(node, vmid=100, node_name="pve1", user="root@pam", password=PASSWORD, **extra) -> dict:
    """A console record for a pve-sim node (any VNC ticket is accepted by --accept-any-vncticket)."""
    r = {"virtualization": "qemu", "vmId": vmid, "vncProxyPort": "5900", "vncProxyTicket": VNC_TICKET,
         "nodeName": node_name, "nodeUser": user, "NodePort": node.port, "nodeUrl": "localhost",
         "nodePassword": password}
    r.update(extra)
    return r


def token_for(rec: dict | bytes, key: bytes = KEY, ttl: int | None = 3600, **claims) -> str:
    text = rec if isinstance(rec, bytes) else json.dumps(rec).encode()
    body = {"encryptedPayload": envelope(text, key)}
    if ttl is not None:
        body["exp"] = int(time.time()) + ttl
    body.update(claims)
    return sign(body, key)
