#!/usr/bin/python3
"""A small HTTP + HTTPS peer for the TV client's HTTPS tests, run in the TV host of the rig.

The certificate is read anew for every connection, so a test can replace the files while the
server runs. Every request (and every refused TLS handshake) is written as one line to the log
file, so a test can tell what reached the server.
"""
import argparse
import json
import os
import socket
import sys
import threading
import time
from http.server import ThreadingHTTPServer
from urllib.parse import parse_qs, urlsplit

sys.dont_write_bytecode = True  # keep the source tree clean
sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "../../../tests/support/fake-tv"))
from tls_peer import TLSPeerHandler  # noqa: E402

log_lock = threading.Lock()


def log(path, line):
    with log_lock, open(path, "a", encoding="utf-8") as f:
        f.write(line + "\n")


class Handler(TLSPeerHandler):
    def tls_refused(self, reason):
        log(self.server.log, "%d TLS-REFUSED %s" % (self.server.port, reason))

    def handle(self):
        if not self.refused:
            super().handle()

    def record(self):
        cookie = self.headers.get("Cookie", "")
        log(self.server.log, "%d %s %s cookie=%s" % (self.server.port, self.command, self.path, cookie))

    def reply(self, status, body=b"", headers=(), length=True):
        self.send_response(status)
        for name, value in headers:
            self.send_header(name, value)
        if length:
            self.send_header("Content-Length", str(len(body)))
        self.send_header("Connection", "close")
        self.end_headers()
        if self.command != "HEAD":
            self.wfile.write(body)
        self.close_connection = True

    def do_HEAD(self):
        self.record()
        query = parse_qs(urlsplit(self.path).query)
        self.send_response(200)
        self.send_header("Content-Length", query.get("n", ["0"])[0])
        self.send_header("Connection", "close")
        self.end_headers()
        self.close_connection = True

    def do_POST(self):
        self.record()
        body = self.rfile.read(int(self.headers.get("Content-Length", "0")))
        self.reply(200, body)

    def do_GET(self):
        self.record()
        url = urlsplit(self.path)
        query = parse_qs(url.query)
        n = int(query.get("n", ["0"])[0])
        if url.path == "/sized":
            self.reply(200, b"x" * n)
        elif url.path == "/unsized":
            self.send_response(200)
            self.send_header("Connection", "close")
            self.end_headers()
            self.wfile.write(b"y" * n)
            self.close_connection = True
        elif url.path == "/redirect":
            self.reply(302, b"moved", [("Location", "/target")])
        elif url.path == "/set-cookie":
            self.reply(200, b"\xff\xfe", [("Set-Cookie", "user_session=secret; Path=/"), ("X-Mixed-Case", "v")])
        elif url.path == "/two-cookies":
            self.reply(200, b"ok", [("Set-Cookie", "user_session=secret; Path=/; Expires=Wed, 21 Oct 2037 07:28:00 GMT"),
                                    ("X-Twice", "a"), ("set-cookie", "lang=en; Path=/"), ("x-twice", "b")])
        elif url.path == "/echo":
            self.reply(200, json.dumps({k.lower(): v for k, v in self.headers.items()}).encode())
        elif url.path == "/slow":
            time.sleep(float(query.get("s", ["1"])[0]))
            self.reply(200, b"late")
        elif url.path == "/stall":
            self.send_response(200)
            self.send_header("Content-Length", "100")
            self.end_headers()
            self.wfile.write(b"ab")
            self.wfile.flush()
            time.sleep(float(query.get("s", ["30"])[0]))
            self.close_connection = True
        else:
            self.reply(200, b"hello")


def serve(port, tls, args):
    server = ThreadingHTTPServer(("::", port), Handler)
    server.daemon_threads = True
    server.tls, server.port, server.log = tls, port, args.log
    server.cert, server.key = args.cert, args.key
    threading.Thread(target=server.serve_forever, daemon=True).start()


ThreadingHTTPServer.address_family = socket.AF_INET6


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--cert", required=True)
    parser.add_argument("--key", required=True)
    parser.add_argument("--https-port", type=int, default=8443)
    parser.add_argument("--http-port", type=int, default=8080)
    parser.add_argument("--log", required=True)
    args = parser.parse_args()
    serve(args.https_port, True, args)
    serve(args.http_port, False, args)
    log(args.log, "READY")
    while True:
        time.sleep(3600)


if __name__ == "__main__":
    main()
