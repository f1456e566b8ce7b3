#!/usr/bin/python3
"""A scripted HTTPS server that plays a Proxmox VE node behaving in ways pve-sim does not.

    fake_node.py --cert CERT --key KEY --script '{"/api2/json/access/ticket": {...}, "*": {...}}'
    fake_node.py --tcp-only          (accepts TCP connections and never says anything)

Prints "fake-node listening on 127.0.0.1:PORT", then one line per request received:
    REQUEST {"method": ..., "path": ..., "headers": [[name, value], ...], "body": ...}

An answer ("*" matches any path not listed) has these keys, all optional:
    status (200), content_type (none when absent), body (text),
    headers ({name: value}; "{port}" in a value becomes the node's own port),
    pad: N (N blanks before the body: valid JSON that compresses very well),
    encoding: "gzip" | "gzip-truncated" | "gzip-corrupt" | "gzip-garbage-after",
    redirects: N (answer with a chain of N 307 redirects before the answer itself),
    redirect_status (307),
    hang: true (read the request, never answer, keep the connection open),
    huge: N (a body of N bytes of JSON-looking filler, streamed).
"""
import argparse
import gzip
import json
import socket
import ssl
import sys
import threading
import time
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer

print_lock = threading.Lock()


def emit(line: str):
    with print_lock:
        sys.stdout.write(line + "\n")
        sys.stdout.flush()


class Handler(BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"
    script: dict = {}

    def log_message(self, *args):  # keep stdout for the request lines
        pass

    def do_POST(self):
        self.handle_any()

    def do_GET(self):
        self.handle_any()

    def handle_any(self):
        length = int(self.headers.get("Content-Length") or 0)
        body = self.rfile.read(length) if length else b""
        path = self.path
        hops = None
        if path.startswith("/hop/"):
            _, _, count, rest = path.split("/", 3)
            hops, path = int(count), "/" + rest
        emit("REQUEST " + json.dumps({"method": self.command, "path": self.path,
                                      "headers": [[k, v] for k, v in self.headers.items()],
                                      "body": body.decode("latin-1")}))
        answer = self.script.get(path, self.script.get("*", {}))
        if answer.get("hang"):
            while True:
                time.sleep(3600)
        redirects = answer.get("redirects", 0)
        remaining = redirects if hops is None else hops
        if remaining > 0:
            self.send_response(answer.get("redirect_status", 307))
            self.send_header("Location", f"/hop/{remaining - 1}{path}")
            self.send_header("Content-Length", "0")
            self.end_headers()
            return
        if "huge" in answer:
            self.send_huge(answer["huge"], answer)
            return
        data = (" " * answer.get("pad", 0) + answer.get("body", "")).encode("utf-8")
        encoding = answer.get("encoding")
        if encoding:
            packed = gzip.compress(data)
            if encoding == "gzip-truncated":
                packed = packed[:-12]
            elif encoding == "gzip-corrupt":
                packed = packed[:12] + bytes(b ^ 0x5A for b in packed[12:20]) + packed[20:]
            elif encoding == "gzip-garbage-after":
                packed = packed + b"not gzip at all"
            data = packed
        self.send_response(answer.get("status", 200))
        if "content_type" in answer:
            self.send_header("Content-Type", answer["content_type"])
        if encoding:
            self.send_header("Content-Encoding", "gzip")
        for name, value in answer.get("headers", {}).items():
            self.send_header(name, value.replace("{port}", str(self.server.server_address[1])))
        self.send_header("Content-Length", str(len(data)))
        self.end_headers()
        self.wfile.write(data)

    def send_huge(self, size: int, answer: dict):
        self.send_response(answer.get("status", 200))
        self.send_header("Content-Type", answer.get("content_type", "application/json"))
        self.send_header("Content-Length", str(size))
        self.end_headers()
        chunk = b" " * 65536
        sent = 0
        try:
            while sent < size:
                piece = chunk[:min(len(chunk), size - sent)]
                self.wfile.write(piece)
                sent += len(piece)
        except OSError:
            pass  # the client gave up, as it should


class Server(ThreadingHTTPServer):
    daemon_threads = True

    def handle_error(self, request, client_address):
        pass  # clients that drop the connection are part of the tests


def serve_tcp_only():
    sock = socket.create_server(("127.0.0.1", 0))
    emit(f"fake-node listening on 127.0.0.1:{sock.getsockname()[1]}")
    held = []
    while True:
        conn, _ = sock.accept()
        held.append(conn)
        emit("CONNECTION")


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--cert")
    parser.add_argument("--key")
    parser.add_argument("--script", default="{}")
    parser.add_argument("--tcp-only", action="store_true")
    args = parser.parse_args()
    if args.tcp_only:
        serve_tcp_only()
        return
    Handler.script = json.loads(args.script)
    server = Server(("127.0.0.1", 0), Handler)
    ctx = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
    ctx.load_cert_chain(args.cert, args.key)
    # The handshake runs on the first read, in the connection's own thread.
    server.socket = ctx.wrap_socket(server.socket, server_side=True, do_handshake_on_connect=False)
    emit(f"fake-node listening on 127.0.0.1:{server.server_address[1]}")
    server.serve_forever()


if __name__ == "__main__":
    main()
