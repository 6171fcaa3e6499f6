#!/usr/bin/python3
"""Captures what real peers send to a media server, as seeds for the SSDP and SOAP fuzz
targets: the M-SEARCH datagrams of GSSDP, GUPnP and VLC, and the SOAP bodies a GUPnP control
point sends to ContentDirectory. Runs inside a private network namespace that holds only
loopback (`unshare -n`), where a small stand-in device answers searches and actions.

usage: unshare -n fuzz_captures.py SSDP-FOLDER SOAP-FOLDER
"""

import hashlib
import http.server
import os
import pathlib
import socket
import struct
import subprocess
import sys
import threading
import time

import gi

gi.require_version("GUPnP", "1.6")
gi.require_version("GSSDP", "1.6")
from gi.repository import GLib, GSSDP, GUPnP  # noqa: E402

GROUP = "239.255.255.250"
UDN = "uuid:7c1f3a52-9d1e-4b7a-8e55-0d3c6f2b9a10"
DEVICE = "urn:schemas-upnp-org:device:MediaServer:1"
CONTENT_DIRECTORY = "urn:schemas-upnp-org:service:ContentDirectory:1"

ssdp_folder, soap_folder = (pathlib.Path(p) for p in sys.argv[1:3])


def keep(folder, prefix, data):
    folder.mkdir(parents=True, exist_ok=True)
    (folder / ("%s-%s" % (prefix, hashlib.sha1(data).hexdigest()[:12]))).write_bytes(data)


def argument(name, direction, variable):
    return ("<argument><name>%s</name><direction>%s</direction>"
            "<relatedStateVariable>%s</relatedStateVariable></argument>" % (name, direction, variable))


BROWSE_IN = [("ObjectID", "A_ARG_TYPE_ObjectID"), ("BrowseFlag", "A_ARG_TYPE_BrowseFlag"),
             ("Filter", "A_ARG_TYPE_Filter"), ("StartingIndex", "A_ARG_TYPE_Index"),
             ("RequestedCount", "A_ARG_TYPE_Count"), ("SortCriteria", "A_ARG_TYPE_SortCriteria")]
BROWSE_OUT = [("Result", "A_ARG_TYPE_Result"), ("NumberReturned", "A_ARG_TYPE_Count"),
              ("TotalMatches", "A_ARG_TYPE_Count"), ("UpdateID", "A_ARG_TYPE_UpdateID")]
VARIABLES = {"A_ARG_TYPE_ObjectID": "string", "A_ARG_TYPE_BrowseFlag": "string", "A_ARG_TYPE_Filter": "string",
             "A_ARG_TYPE_Index": "ui4", "A_ARG_TYPE_Count": "ui4", "A_ARG_TYPE_SortCriteria": "string",
             "A_ARG_TYPE_Result": "string", "A_ARG_TYPE_UpdateID": "ui4", "SortCapabilities": "string",
             "SystemUpdateID": "ui4"}
SCPD = ("<?xml version=\"1.0\"?><scpd xmlns=\"urn:schemas-upnp-org:service-1-0\">"
        "<specVersion><major>1</major><minor>0</minor></specVersion><actionList>"
        "<action><name>Browse</name><argumentList>"
        + "".join(argument(n, "in", v) for n, v in BROWSE_IN) + "".join(argument(n, "out", v) for n, v in BROWSE_OUT)
        + "</argumentList></action>"
        "<action><name>GetSortCapabilities</name><argumentList>" + argument("SortCaps", "out", "SortCapabilities")
        + "</argumentList></action>"
        "<action><name>GetSystemUpdateID</name><argumentList>" + argument("Id", "out", "SystemUpdateID")
        + "</argumentList></action></actionList><serviceStateTable>"
        + "".join("<stateVariable sendEvents=\"no\"><name>%s</name><dataType>%s</dataType></stateVariable>" % item
                  for item in VARIABLES.items())
        + "</serviceStateTable></scpd>")


def description(port):
    return ("<?xml version=\"1.0\"?><root xmlns=\"urn:schemas-upnp-org:device-1-0\">"
            "<specVersion><major>1</major><minor>0</minor></specVersion>"
            "<URLBase>http://127.0.0.1:%d/</URLBase><device><deviceType>%s</deviceType>"
            "<friendlyName>capture</friendlyName><manufacturer>capture</manufacturer><modelName>capture</modelName>"
            "<UDN>%s</UDN><serviceList><service><serviceType>%s</serviceType>"
            "<serviceId>urn:upnp-org:serviceId:ContentDirectory</serviceId><SCPDURL>/cd.xml</SCPDURL>"
            "<controlURL>/cd/control</controlURL><eventSubURL>/cd/events</eventSubURL></service>"
            "</serviceList></device></root>" % (port, DEVICE, UDN, CONTENT_DIRECTORY))


def answer(action):
    values = {"Browse": "<Result>&lt;DIDL-Lite xmlns=&quot;urn:schemas-upnp-org:metadata-1-0/DIDL-Lite/&quot;&gt;"
                        "&lt;/DIDL-Lite&gt;</Result><NumberReturned>0</NumberReturned>"
                        "<TotalMatches>0</TotalMatches><UpdateID>1</UpdateID>",
              "GetSortCapabilities": "<SortCaps></SortCaps>",
              "GetSystemUpdateID": "<Id>1</Id>"}.get(action, "")
    return ("<?xml version=\"1.0\"?><s:Envelope xmlns:s=\"http://schemas.xmlsoap.org/soap/envelope/\" "
            "s:encodingStyle=\"http://schemas.xmlsoap.org/soap/encoding/\"><s:Body><u:%sResponse xmlns:u=\"%s\">%s"
            "</u:%sResponse></s:Body></s:Envelope>" % (action, CONTENT_DIRECTORY, values, action)).encode()


class Device(http.server.BaseHTTPRequestHandler):
    def log_message(self, *args):
        pass

    def reply(self, body, status=200):
        self.send_response(status)
        self.send_header("Content-Type", "text/xml; charset=\"utf-8\"")
        self.send_header("Content-Length", str(len(body)))
        self.end_headers()
        self.wfile.write(body)

    def do_GET(self):
        if self.path == "/desc.xml":
            self.reply(description(self.server.server_port).encode())
        elif self.path == "/cd.xml":
            self.reply(SCPD.encode())
        else:
            self.reply(b"", 404)

    def do_POST(self):
        body = self.rfile.read(int(self.headers.get("Content-Length", "0")))
        keep(soap_folder, "gupnp", body)
        action = self.headers.get("SOAPACTION", "").strip('"').rpartition("#")[2]
        self.reply(answer(action))


def searches(sock, port):
    """Keeps every datagram that arrives and answers each search for the media server."""
    while True:
        data, sender = sock.recvfrom(8192)
        if not data.startswith(b"M-SEARCH"):
            continue
        keep(ssdp_folder, "search", data)
        target = DEVICE
        for line in data.split(b"\r\n"):
            name, _, value = line.partition(b":")
            if name.strip().lower() == b"st":
                target = value.strip().decode(errors="replace")
        if target not in ("ssdp:all", "upnp:rootdevice", DEVICE, UDN):
            continue
        if target == "ssdp:all":
            target = DEVICE
        response = ("HTTP/1.1 200 OK\r\nCACHE-CONTROL: max-age=120\r\nEXT:\r\nLOCATION: http://127.0.0.1:%d/desc.xml\r\n"
                    "SERVER: Linux/6 UPnP/1.0 capture/1\r\nST: %s\r\nUSN: %s::%s\r\n\r\n" % (port, target, UDN, target))
        sock.sendto(response.encode(), sender)


def control_point():
    """A GUPnP control point finds the stand-in and calls its actions, odd arguments included."""
    context = GUPnP.Context.new_full("lo", None, 0, GSSDP.UDAVersion.VERSION_1_0)
    point = GUPnP.ControlPoint.new(context, DEVICE)
    loop = GLib.MainLoop()

    def call(service, name, arguments):
        action = GUPnP.ServiceProxyAction.new_from_list(name, [a for a, _ in arguments], [v for _, v in arguments])
        try:
            service.call_action(action, None)
        except GLib.Error:
            pass

    def available(_, proxy):
        service = proxy.get_service(CONTENT_DIRECTORY)
        if service is None:
            return
        for object_id, flag, start, count in (("0", "BrowseDirectChildren", 0, 50), ("0", "BrowseMetadata", 0, 0),
                                             ("1a2b$3c&<d>\"'", "BrowseDirectChildren", 100, 1),
                                             ("Film \u00e9t\u00e9 \U0001F3AC", "BrowseDirectChildren", 0, 2147483647)):
            call(service, "Browse", [("ObjectID", object_id), ("BrowseFlag", flag), ("Filter", "dc:title,res@size"),
                                     ("StartingIndex", start), ("RequestedCount", count),
                                     ("SortCriteria", "+dc:title")])
        call(service, "GetSortCapabilities", [])
        call(service, "GetSystemUpdateID", [])
        loop.quit()

    point.connect("device-proxy-available", available)
    point.set_active(True)
    GLib.timeout_add_seconds(15, loop.quit)
    loop.run()


def vlc():
    home = pathlib.Path("/tmp/corvane-fuzz-vlc-%d" % os.getpid())
    home.mkdir(mode=0o777, exist_ok=True)
    try:
        subprocess.run(["runuser", "-u", "nobody", "--", "env", "HOME=%s" % home, "timeout", "12", "cvlc", "-I", "dummy",
                        "--no-audio", "--services-discovery", "upnp", "--run-time", "8", "vlc://quit"],
                       stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL, timeout=20)
    except (OSError, subprocess.TimeoutExpired):
        pass
    time.sleep(1)
    subprocess.run(["rm", "-rf", str(home)])


def main():
    for command in (["ip", "link", "set", "lo", "up"], ["ip", "link", "set", "lo", "multicast", "on"],
                    ["ip", "route", "add", "239.0.0.0/8", "dev", "lo"]):
        subprocess.run(command, check=True)
    # VLC's UPnP stack wants an interface other than loopback: a veth pair of this namespace's own.
    has_link = subprocess.run(["ip", "link", "add", "capture0", "type", "veth", "peer", "name", "capture1"],
                              stderr=subprocess.DEVNULL).returncode == 0
    if has_link:
        for command in (["ip", "addr", "add", "10.203.9.1/24", "dev", "capture0"],
                        ["ip", "link", "set", "capture1", "up"], ["ip", "link", "set", "capture0", "up"]):
            subprocess.run(command, check=True)
        time.sleep(1)
    httpd = http.server.ThreadingHTTPServer(("127.0.0.1", 0), Device)
    threading.Thread(target=httpd.serve_forever, daemon=True).start()
    sock = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
    sock.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
    sock.bind(("0.0.0.0", 1900))
    sock.setsockopt(socket.IPPROTO_IP, socket.IP_ADD_MEMBERSHIP,
                    struct.pack("4s4s", socket.inet_aton(GROUP), socket.inet_aton("127.0.0.1")))
    if has_link:
        sock.setsockopt(socket.IPPROTO_IP, socket.IP_ADD_MEMBERSHIP,
                        struct.pack("4s4s", socket.inet_aton(GROUP), socket.inet_aton("10.203.9.1")))
    threading.Thread(target=searches, args=(sock, httpd.server_port), daemon=True).start()

    # A plain GSSDP browser searching for everything, then the control point.
    client = GSSDP.Client.new_full("lo", None, 0, GSSDP.UDAVersion.VERSION_1_0)
    browser = GSSDP.ResourceBrowser.new(client, "ssdp:all")
    browser.set_active(True)
    control_point()

    # VLC's UPnP discovery, run as an unprivileged user as VLC expects.
    if has_link:
        vlc()
    print("captures: %d SSDP, %d SOAP" % (len(list(ssdp_folder.glob("*"))), len(list(soap_folder.glob("*")))))


main()
