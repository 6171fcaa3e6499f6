#!/usr/bin/python3
"""Reads the media server's UPnP documents with GUPnP, as a control point would, and prints
what GUPnP understood as JSON on standard output.

usage: gupnp_documents.py FOLDER PORT

FOLDER holds description.xml, upnp/content-directory.xml, upnp/connection-manager.xml and
didl.xml. The device description's URLBase must be http://127.0.0.1:PORT/; the script serves
FOLDER there (loopback only) so that GUPnP fetches the service descriptions over HTTP.
"""

import functools
import http.server
import json
import sys
import threading
import xml.etree.ElementTree as ET

import gi

gi.require_version("GUPnP", "1.6")
gi.require_version("GUPnPAV", "1.0")
gi.require_version("GSSDP", "1.6")
from gi.repository import GLib, GSSDP, GUPnP, GUPnPAV  # noqa: E402


def serve(folder, port):
    handler = functools.partial(http.server.SimpleHTTPRequestHandler, directory=folder)
    handler.log_message = lambda *args: None
    http.server.ThreadingHTTPServer.allow_reuse_address = True
    server = http.server.ThreadingHTTPServer(("127.0.0.1", port), handler)
    threading.Thread(target=server.serve_forever, daemon=True).start()
    return server


def introspect(service):
    loop = GLib.MainLoop()
    outcome = {}

    def done(source, result):
        try:
            outcome["value"] = source.introspect_finish(result)
        except GLib.Error as error:  # reported, not raised: the caller prints it
            outcome["error"] = error.message
        loop.quit()

    service.introspect_async(None, done)
    GLib.timeout_add_seconds(10, loop.quit)
    loop.run()
    if "error" in outcome or "value" not in outcome:
        return {"error": outcome.get("error", "timeout")}
    intro = outcome["value"]
    actions = []
    for action in intro.list_actions():
        arguments = [
            [arg.name, "in" if arg.direction == GUPnP.ServiceActionArgDirection.IN else "out",
             arg.related_state_variable]
            for arg in action.arguments
        ]
        actions.append({"name": action.name, "arguments": arguments})
    variables = [[v.name, v.type.name, v.send_events] for v in intro.list_state_variables()]
    return {"actions": actions, "variables": variables}


def device_report(folder):
    context = GUPnP.Context.new_full("lo", None, 0, GSSDP.UDAVersion.VERSION_1_0)
    device = GUPnP.RootDevice.new(context, "description.xml", folder)
    report = {
        "deviceType": device.get_device_type(),
        "friendlyName": device.get_friendly_name(),
        "manufacturer": device.get_manufacturer(),
        "manufacturerURL": device.get_manufacturer_url(),
        "modelName": device.get_model_name(),
        "modelNumber": device.get_model_number(),
        "udn": device.get_udn(),
        "urlBase": device.get_url_base().to_string(),
        "services": [],
    }
    for service in device.list_services():
        entry = {
            "type": service.get_service_type(),
            "id": service.get_id(),
            "scpd": service.get_scpd_url(),
            "control": service.get_control_url(),
            "events": service.get_event_subscription_url(),
        }
        entry.update(introspect(service))
        report["services"].append(entry)
    return report


def didl_report(path):
    with open(path, encoding="utf-8") as handle:
        text = handle.read()
    objects = []

    def common(obj, kind):
        return {
            "kind": kind,
            "id": obj.get_id(),
            "parentID": obj.get_parent_id(),
            "restricted": obj.get_restricted(),
            "title": obj.get_title(),
            "class": obj.get_upnp_class(),
            "albumArt": obj.get_album_art(),
        }

    def on_container(parser, container):
        entry = common(container, "container")
        entry["searchable"] = container.get_searchable()
        entry["childCount"] = container.get_child_count()
        objects.append(entry)

    def on_item(parser, item):
        entry = common(item, "item")
        entry["resources"] = []
        for resource in item.get_resources():
            info = resource.get_protocol_info()
            entry["resources"].append({
                "uri": resource.get_uri(),
                "mime": info.get_mime_type(),
                "protocol": info.get_protocol(),
                "operation": int(info.get_dlna_operation()),
                "conversion": int(info.get_dlna_conversion()),
                "flags": int(info.get_dlna_flags()),
                "size": resource.get_size64(),
                "duration": resource.get_duration(),
            })
        objects.append(entry)

    parser = GUPnPAV.DIDLLiteParser.new()
    parser.connect("container-available", on_container)
    parser.connect("item-available", on_item)
    parser.parse_didl(text)

    # GUPnP-AV has no accessor for the caption extension; read it with a plain XML parser.
    captions = []
    for element in ET.fromstring(text).iter("{http://www.sec.co.kr/}CaptionInfoEx"):
        captions.append([element.get("{http://www.sec.co.kr/}type"), element.text])
    return {"objects": objects, "captions": captions}


def main():
    folder, port = sys.argv[1], int(sys.argv[2])
    server = serve(folder, port)
    try:
        report = {"device": device_report(folder), "didl": didl_report(folder + "/didl.xml")}
    finally:
        server.shutdown()
    json.dump(report, sys.stdout)


if __name__ == "__main__":
    main()
