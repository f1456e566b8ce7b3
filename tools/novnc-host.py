#!/usr/bin/env python3
# SPDX-License-Identifier: Apache-2.0
"""Serves Debian's noVNC client over HTTPS (or HTTP) at /noVNC/, as the development
page expects it: https://<DEV_NOVNC_HOST>/noVNC/vnc.html.

    tools/novnc-host.py --port 8443 --cert cert.pem --key key.pem [--root /usr/share/novnc]
"""
import argparse
import functools
import http.server
import ssl
import sys


class Handler(http.server.SimpleHTTPRequestHandler):
    def translate_path(self, path):
        # Only /noVNC/... maps into the noVNC folder.
        path = path.split("?", 1)[0].split("#", 1)[0]
        if path == "/noVNC" or path.startswith("/noVNC/"):
            return super().translate_path(path[len("/noVNC"):] or "/")
        return super().translate_path("/nonexistent-outside-noVNC")

    def log_message(self, fmt, *args):
        pass


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--listen", default="127.0.0.1")
    parser.add_argument("--port", type=int, default=8443)
    parser.add_argument("--cert")
    parser.add_argument("--key")
    parser.add_argument("--root", default="/usr/share/novnc")
    args = parser.parse_args()
    handler = functools.partial(Handler, directory=args.root)
    server = http.server.ThreadingHTTPServer((args.listen, args.port), handler)
    scheme = "http"
    if args.cert:
        ctx = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
        ctx.load_cert_chain(args.cert, args.key)
        server.socket = ctx.wrap_socket(server.socket, server_side=True)
        scheme = "https"
    print(f"noVNC at {scheme}://{args.listen}:{server.server_address[1]}/noVNC/vnc.html", flush=True)
    try:
        server.serve_forever()
    except KeyboardInterrupt:
        pass
    return 0


if __name__ == "__main__":
    sys.exit(main())
