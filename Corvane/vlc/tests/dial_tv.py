#!/usr/bin/python3
"""A DIAL TV for the Fire TV search tests, run inside the TV host's network namespace.

Prints one JSON object per line on standard output (each with "t", seconds since the start),
flushed at once, and runs until it is killed.

  --http PORT --root DIR
      Serves the files of DIR over HTTP on every address of the host (IPv4 and IPv6, link-local
      included). A path beginning "/slow" is answered only after 5 seconds. Each request is
      printed as {"event": "fetch", "path": ..., "client": ...}.
  --gssdp IFACE ADDRESS LOCATION USN
      Advertises the DIAL service through GSSDP (a real SSDP stack) on ADDRESS, answering
      searches for "urn:dial-multiscreen-org:service:dial:1" with LOCATION and USN.
  --raw IFACE ANSWERS
      A plain responder: listens on port 1900 for the IPv4 group on IFACE and answers every
      M-SEARCH with the datagrams listed in the JSON file ANSWERS ([{"from": address,
      "text": answer}, ...]), each sent from a socket bound to its "from" address. Prints
      {"event": "search", "from": ..., "text": ...} for each search.
  {"event": "ready"} is printed once everything runs.
"""

import argparse
import http.server
import json
import socket
import struct
import sys
import threading
import time

START = time.monotonic()
DIAL = "urn:dial-multiscreen-org:service:dial:1"


def emit(**fields):
    fields["t"] = round(time.monotonic() - START, 3)
    print(json.dumps(fields), flush=True)


class Handler(http.server.SimpleHTTPRequestHandler):
    def do_GET(self):
        client = self.client_address[0]
        emit(event="fetch", path=self.path, client=client[7:] if client.startswith("::ffff:") else client)
        if self.path.startswith("/slow"):
            time.sleep(5)
        super().do_GET()

    def log_message(self, *args):
        pass


class DualStackServer(http.server.ThreadingHTTPServer):
    address_family = socket.AF_INET6
    daemon_threads = True

    def server_bind(self):
        self.socket.setsockopt(socket.IPPROTO_IPV6, socket.IPV6_V6ONLY, 0)
        super().server_bind()


def serve(port, root):
    server = DualStackServer(("::", port), lambda *a, **k: Handler(*a, directory=root, **k))
    threading.Thread(target=server.serve_forever, daemon=True).start()


def raw(iface, answers_path):
    with open(answers_path, encoding="utf-8") as f:
        answers = json.load(f)
    listener = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
    listener.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
    listener.bind(("0.0.0.0", 1900))
    index = socket.if_nametoindex(iface)
    membership = struct.pack("4s4si", socket.inet_aton("239.255.255.250"), socket.inet_aton("0.0.0.0"), index)
    listener.setsockopt(socket.IPPROTO_IP, socket.IP_ADD_MEMBERSHIP, membership)
    senders = {}
    for answer in answers:
        if answer["from"] not in senders:
            sock = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
            sock.bind((answer["from"], 0))
            senders[answer["from"]] = sock

    def run():
        while True:
            data, peer = listener.recvfrom(65536)
            text = data.decode("utf-8", "replace")
            if not text.startswith("M-SEARCH"):
                continue
            emit(event="search", text=text, **{"from": peer[0]})
            for answer in answers:
                senders[answer["from"]].sendto(answer["text"].encode("utf-8"), peer)

    threading.Thread(target=run, daemon=True).start()


def gssdp(iface, address, location, usn):
    import gi

    gi.require_version("GSSDP", "1.6")
    from gi.repository import Gio, GSSDP

    client = GSSDP.Client.new_full(iface, Gio.InetAddress.new_from_string(address), 0,
                                   GSSDP.UDAVersion.VERSION_1_0)
    group = GSSDP.ResourceGroup.new(client)
    group.add_resource_simple(DIAL, usn, location)
    group.set_available(True)
    return client, group


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--http", type=int)
    parser.add_argument("--root")
    parser.add_argument("--gssdp", nargs=4, metavar=("IFACE", "ADDRESS", "LOCATION", "USN"))
    parser.add_argument("--raw", nargs=2, metavar=("IFACE", "ANSWERS"))
    args = parser.parse_args()

    if args.http:
        serve(args.http, args.root)
    if args.raw:
        raw(*args.raw)
    if args.gssdp:
        from gi.repository import GLib

        keep = gssdp(*args.gssdp)
        emit(event="ready")
        GLib.MainLoop().run()
        del keep
    else:
        emit(event="ready")
        while True:
            time.sleep(3600)


if __name__ == "__main__":
    sys.exit(main())
