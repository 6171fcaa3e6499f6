#!/usr/bin/env python3
"""A scripted media server for the connection diagnostics' tests, run in the rig's TV host.

The first path component picks the behaviour, so one peer serves every case of a table:
  ok       a media server as it should be
  other    a device description of another device type
  ignore   byte ranges ignored: every GET answers 200 with the whole file
  capital  "Accept-Ranges: Bytes"
  silent   nothing is answered for 3 s
"<mode>/description.xml" is the device description; "<mode>/media/<name>" is the file of that
name in the folder given. Every request is printed as one JSON line (method, path, range,
if-range) before it is answered; "listening" is printed once the port is open.
"""

import argparse
import json
import os
import socket
import sys
import time
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer

DESCRIPTION = """<?xml version="1.0"?>
<root xmlns="urn:schemas-upnp-org:device-1-0"><specVersion><major>1</major><minor>0</minor></specVersion>
<device><deviceType>urn:schemas-upnp-org:device:%s:1</deviceType><friendlyName>Peer</friendlyName></device></root>
"""


class Handler(BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"
    folder = "."

    def log_message(self, *args):
        pass

    def record(self):
        entry = {"method": self.command, "path": self.path, "range": self.headers.get("Range"),
                 "ifRange": self.headers.get("If-Range")}
        sys.stdout.write(json.dumps(entry) + "\n")
        sys.stdout.flush()

    def answer(self, status, headers, body):
        self.send_response(status)
        for name, value in headers:
            self.send_header(name, value)
        self.send_header("Connection", "close")
        self.end_headers()
        if body and self.command != "HEAD":
            self.wfile.write(body)
        self.close_connection = True

    def handle_any(self):
        self.record()
        parts = self.path.split("/", 3)
        mode = parts[1] if len(parts) > 1 else ""
        if mode == "silent":
            time.sleep(3)
            self.close_connection = True
            return
        if len(parts) == 3 and parts[2] == "description.xml":
            body = (DESCRIPTION % ("MediaRenderer" if mode == "other" else "MediaServer")).encode()
            return self.answer(200, [("Content-Type", "text/xml"), ("Content-Length", str(len(body)))], body)
        if len(parts) == 4 and parts[2] == "media":
            return self.media(mode, os.path.join(self.folder, os.path.basename(parts[3])))
        self.answer(404, [("Content-Length", "0")], b"")

    def media(self, mode, path):
        with open(path, "rb") as f:
            data = f.read()
        etag = '"peer-%d"' % len(data)
        common = [("ETag", etag), ("Accept-Ranges", "Bytes" if mode == "capital" else "bytes"),
                  ("Content-Type", "video/mp4")]
        wanted = self.headers.get("Range")
        if self.command == "GET" and wanted and mode != "ignore" and wanted.startswith("bytes="):
            first, last = (int(x) for x in wanted[6:].split("-"))
            piece = data[first:last + 1]
            return self.answer(206, common + [("Content-Range", "bytes %d-%d/%d" % (first, last, len(data))),
                                              ("Content-Length", str(len(piece)))], piece)
        self.answer(200, common + [("Content-Length", str(len(data)))], data)

    do_GET = handle_any
    do_HEAD = handle_any


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--port", type=int, required=True)
    parser.add_argument("--folder", required=True)
    args = parser.parse_args()
    Handler.folder = args.folder
    ThreadingHTTPServer.address_family = socket.AF_INET6
    server = ThreadingHTTPServer(("::", args.port), Handler)
    server.daemon_threads = True
    sys.stdout.write("listening\n")
    sys.stdout.flush()
    server.serve_forever()


if __name__ == "__main__":
    main()
