#!/usr/bin/python3
"""SSDP peers for the discovery tests, run inside the TV host's network namespace.

Every mode prints one JSON object per line on standard output, each with "t", the seconds
since the script started, and flushes at once so the test can follow along.

  gssdp IFACE ADDRESS SECONDS [TARGET]
      A GSSDP resource browser (a real control point's SSDP stack) on ADDRESS: prints
      {"event": "ready"} once it is running, then "available" (with "usn" and "locations")
      and "unavailable" (with "usn") as GSSDP reports them.
  listen IFACE GROUP SECONDS
      A plain socket on port 1900 that joins GROUP on IFACE and prints every datagram it
      receives as {"event": "datagram", "from": host, "text": ...}.
  search DESTINATION IFACE SECONDS [COUNT [GAP]]
      Sends the M-SEARCH text read from standard input COUNT times (default 1, GAP seconds
      apart) from one socket to DESTINATION port 1900, and prints every answer.
  storm DESTINATION IFACE COUNT SECONDS SOCKETS
      Sends COUNT "ssdp:all" searches within about SECONDS, spread over SOCKETS source
      ports, and prints {"event": "storm", "sent": n, "answers": n, "answeredKeys": n,
      "perSecond": {...}} with the answers counted per second of arrival.
"""

import json
import select
import socket
import struct
import sys
import time

START = time.monotonic()


def emit(**fields):
    fields["t"] = round(time.monotonic() - START, 3)
    print(json.dumps(fields), flush=True)


def family_of(address):
    return socket.AF_INET6 if ":" in address else socket.AF_INET


def destination(address, iface, port=1900):
    if ":" in address:
        return (address, port, 0, socket.if_nametoindex(iface))
    return (address, port)


def open_socket(address, iface):
    sock = socket.socket(family_of(address), socket.SOCK_DGRAM)
    if ":" in address:
        sock.setsockopt(socket.IPPROTO_IPV6, socket.IPV6_MULTICAST_IF, socket.if_nametoindex(iface))
        sock.setsockopt(socket.IPPROTO_IPV6, socket.IPV6_MULTICAST_HOPS, 1)
        sock.bind(("::", 0))
    else:
        sock.setsockopt(socket.SOL_SOCKET, socket.SO_BINDTODEVICE, iface.encode())
        sock.bind(("0.0.0.0", 0))
    return sock


def gssdp(iface, address, seconds, target="ssdp:all"):
    import gi

    gi.require_version("GSSDP", "1.6")
    from gi.repository import Gio, GLib, GSSDP

    client = GSSDP.Client.new_full(iface, Gio.InetAddress.new_from_string(address), 0,
                                   GSSDP.UDAVersion.VERSION_1_0)
    browser = GSSDP.ResourceBrowser.new(client, target)
    browser.connect("resource-available",
                    lambda _b, usn, locations: emit(event="available", usn=usn, locations=list(locations)))
    browser.connect("resource-unavailable", lambda _b, usn: emit(event="unavailable", usn=usn))
    browser.set_active(True)
    emit(event="ready")
    loop = GLib.MainLoop()
    GLib.timeout_add(int(seconds * 1000), loop.quit)
    loop.run()


def listen(iface, group, seconds):
    index = socket.if_nametoindex(iface)
    sock = socket.socket(family_of(group), socket.SOCK_DGRAM)
    sock.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
    if ":" in group:
        sock.setsockopt(socket.IPPROTO_IPV6, socket.IPV6_V6ONLY, 1)
        sock.bind(("::", 1900))
        membership = socket.inet_pton(socket.AF_INET6, group) + struct.pack("@I", index)
        sock.setsockopt(socket.IPPROTO_IPV6, socket.IPV6_JOIN_GROUP, membership)
    else:
        sock.bind(("0.0.0.0", 1900))
        membership = struct.pack("@4sii", socket.inet_aton(group), 0, index)  # struct ip_mreqn
        sock.setsockopt(socket.IPPROTO_IP, socket.IP_ADD_MEMBERSHIP, membership)
    emit(event="ready")
    deadline = time.monotonic() + seconds
    while (left := deadline - time.monotonic()) > 0:
        if select.select([sock], [], [], left)[0]:
            data, sender = sock.recvfrom(65536)
            emit(event="datagram", sender=sender[0], text=data.decode("utf-8", "replace"))


def search(address, iface, seconds, count=1, gap=0.0):
    text = sys.stdin.buffer.read()
    sock = open_socket(address, iface)
    target = destination(address, iface)
    emit(event="ready", port=sock.getsockname()[1])
    for i in range(count):
        if i:
            time.sleep(gap)
        sock.sendto(text, target)
    deadline = time.monotonic() + seconds
    while (left := deadline - time.monotonic()) > 0:
        if select.select([sock], [], [], left)[0]:
            data, sender = sock.recvfrom(65536)
            emit(event="answer", sender=sender[0], text=data.decode("utf-8", "replace"))


def storm(address, iface, count, seconds, sockets):
    text = (f"M-SEARCH * HTTP/1.1\r\nHOST: {'[' + address + ']' if ':' in address else address}:1900\r\n"
            "MAN: \"ssdp:discover\"\r\nMX: 1\r\nST: ssdp:all\r\n\r\n").encode()
    target = destination(address, iface)
    socks = [open_socket(address, iface) for _ in range(sockets)]
    for sock in socks:
        sock.setblocking(False)
    per_second = {}
    keys = set()
    answers = 0

    def drain():
        nonlocal answers
        for sock in select.select(socks, [], [], 0)[0]:
            while True:
                try:
                    data, _ = sock.recvfrom(65536)
                except BlockingIOError:
                    break
                answers += 1
                keys.add(sock.getsockname()[1])
                second = str(int(time.monotonic() - START))
                per_second[second] = per_second.get(second, 0) + 1

    emit(event="ready")
    begin = time.monotonic()
    sent = 0
    for i in range(count):
        try:
            socks[i % sockets].sendto(text, target)
            sent += 1
        except BlockingIOError:
            pass
        # Keep an even pace over the requested time, draining answers as they come.
        pause = begin + seconds * (i + 1) / count - time.monotonic()
        if pause > 0:
            time.sleep(pause)
        if i % 50 == 0:
            drain()
    settle = time.monotonic() + 1.5
    while time.monotonic() < settle:
        drain()
        time.sleep(0.01)
    emit(event="storm", sent=sent, answers=answers, answeredKeys=len(keys), perSecond=per_second,
         seconds=round(time.monotonic() - begin, 3))


def main():
    mode, args = sys.argv[1], sys.argv[2:]
    if mode == "gssdp":
        gssdp(args[0], args[1], float(args[2]), *args[3:4])
    elif mode == "listen":
        listen(args[0], args[1], float(args[2]))
    elif mode == "search":
        search(args[0], args[1], float(args[2]), int(args[3]) if len(args) > 3 else 1,
               float(args[4]) if len(args) > 4 else 0.0)
    elif mode == "storm":
        storm(args[0], args[1], int(args[2]), float(args[3]), int(args[4]))
    else:
        sys.exit("unknown mode " + mode)


if __name__ == "__main__":
    main()
