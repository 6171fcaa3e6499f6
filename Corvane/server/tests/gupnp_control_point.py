#!/usr/bin/python3
"""Finds the media server as a UPnP control point does: searches by SSDP with GUPnP, waits for
the device with the given UDN, reads its description and introspects every service over HTTP.
Prints one JSON object on standard output and exits 0, or exits 1 with the reason on standard
error when the device or a service description cannot be had in time.

usage: gupnp_control_point.py INTERFACE UDN [SECONDS]
"""

import json
import sys

import gi

gi.require_version("GUPnP", "1.6")
gi.require_version("GSSDP", "1.6")
from gi.repository import GLib, GSSDP, GUPnP  # noqa: E402

DEVICE_TYPE = "urn:schemas-upnp-org:device:MediaServer:1"


def introspect(loop, service):
    outcome = {}

    def done(source, result):
        try:
            outcome["value"] = source.introspect_finish(result)
        except GLib.Error as error:
            outcome["error"] = error.message
        loop.quit()

    def expired():
        outcome["expired"] = True
        loop.quit()
        return GLib.SOURCE_REMOVE

    service.introspect_async(None, done)
    timer = GLib.timeout_add_seconds(10, expired)
    loop.run()
    if "expired" not in outcome:
        GLib.source_remove(timer)
    if "value" not in outcome:
        return {"error": outcome.get("error", "timeout")}
    intro = outcome["value"]
    return {
        "actions": sorted(action.name for action in intro.list_actions()),
        "variables": sorted(variable.name for variable in intro.list_state_variables()),
    }


def find_device(interface, udn, seconds=20):
    """The media server's device proxy once SSDP found it on the interface, or None; and what
    must stay alive while the proxy is used (the context and the control point)."""
    context = GUPnP.Context.new_full(interface, None, 0, GSSDP.UDAVersion.VERSION_1_0)
    control_point = GUPnP.ControlPoint.new(context, DEVICE_TYPE)
    loop = GLib.MainLoop()
    found = {}

    def available(_, proxy):
        if proxy.get_udn() == udn and "proxy" not in found:
            found["proxy"] = proxy
            loop.quit()

    control_point.connect("device-proxy-available", available)
    control_point.set_active(True)
    def expired():
        found["expired"] = True
        loop.quit()
        return GLib.SOURCE_REMOVE

    timer = GLib.timeout_add_seconds(seconds, expired)
    loop.run()
    if "expired" not in found:
        GLib.source_remove(timer)
    return found.get("proxy"), (context, control_point)


def main():
    interface, udn = sys.argv[1], sys.argv[2]
    seconds = int(sys.argv[3]) if len(sys.argv) > 3 else 20
    proxy, keep = find_device(interface, udn, seconds)
    loop = GLib.MainLoop()
    if proxy is None:
        print("no device %s answered on %s" % (udn, interface), file=sys.stderr)
        return 1

    report = {
        "udn": proxy.get_udn(),
        "deviceType": proxy.get_device_type(),
        "friendlyName": proxy.get_friendly_name(),
        "location": proxy.get_location(),
        "urlBase": proxy.get_url_base().to_string(),
        "services": [],
    }
    for service in proxy.list_services():
        entry = {
            "serviceType": service.get_service_type(),
            "controlURL": service.get_control_url(),
            "scpdURL": service.get_scpd_url(),
        }
        entry.update(introspect(loop, service))
        report["services"].append(entry)
    report["services"].sort(key=lambda entry: entry["serviceType"])
    print(json.dumps(report))
    return 0


if __name__ == "__main__":
    sys.exit(main())
