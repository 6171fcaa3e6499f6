#!/usr/bin/python3
"""Browses a media server's whole library as a UPnP control point does: finds the device with
the given UDN by SSDP with GUPnP, calls ContentDirectory Browse from "0" down through every
container in pages, reads every answer with GUPnP-AV's DIDL-Lite parser, and fetches each
item's resource, album art and caption over HTTP. Prints one JSON object on standard output and
exits 0, or exits 1 with the reason on standard error.

usage: gupnp_browse_library.py INTERFACE UDN [PAGE_SIZE]
"""

import json
import sys
import urllib.error
import urllib.request

import gi

gi.require_version("GUPnP", "1.6")
gi.require_version("GUPnPAV", "1.0")
from gi.repository import GUPnP, GUPnPAV  # noqa: E402

from gupnp_control_point import find_device  # noqa: E402  (beside this script)

CONTENT_DIRECTORY = "urn:schemas-upnp-org:service:ContentDirectory:1"


def browse(service, object_id, start, count):
    action = GUPnP.ServiceProxyAction.new_from_list(
        "Browse",
        ["ObjectID", "BrowseFlag", "Filter", "StartingIndex", "RequestedCount", "SortCriteria"],
        [object_id, "BrowseDirectChildren", "*", start, count, ""],
    )
    service.call_action(action, None)
    ok, values = action.get_result_list(
        ["Result", "NumberReturned", "TotalMatches", "UpdateID"], [str, int, int, int]
    )
    if not ok:
        raise RuntimeError("Browse of %s gave no result" % object_id)
    return values


def parse(didl):
    parser = GUPnPAV.DIDLLiteParser.new()
    containers, items = [], []
    parser.connect("container-available", lambda _, c: containers.append(c))
    parser.connect("item-available", lambda _, i: items.append(i))
    parser.parse_didl(didl)
    return containers, items


def fetch(url):
    """Status and body length of a GET (the status only for an HTTP error)."""
    try:
        with urllib.request.urlopen(url, timeout=10) as response:
            return response.status, len(response.read())
    except urllib.error.HTTPError as error:
        return error.code, 0


def main():
    interface, udn = sys.argv[1], sys.argv[2]
    page_size = int(sys.argv[3]) if len(sys.argv) > 3 else 2
    proxy, keep = find_device(interface, udn)
    if proxy is None:
        print("no device %s answered on %s" % (udn, interface), file=sys.stderr)
        return 1
    service = proxy.get_service(CONTENT_DIRECTORY)
    if service is None:
        print("the device has no ContentDirectory", file=sys.stderr)
        return 1

    report = {"containers": [], "items": [], "pages": 0}
    pending = ["0"]
    while pending:
        object_id = pending.pop(0)
        start = 0
        while True:
            didl, returned, total, _ = browse(service, object_id, start, page_size)
            report["pages"] += 1
            containers, items = parse(didl)
            for container in containers:
                report["containers"].append(
                    {"id": container.get_id(), "parent": container.get_parent_id(), "title": container.get_title(),
                     "childCount": container.get_child_count()})
                pending.append(container.get_id())
            for item in items:
                resources = item.get_resources()
                entry = {"id": item.get_id(), "parent": item.get_parent_id(), "title": item.get_title(),
                         "class": item.get_upnp_class(), "albumArt": item.get_album_art(), "resources": []}
                for resource in resources:
                    status, length = fetch(resource.get_uri())
                    entry["resources"].append(
                        {"uri": resource.get_uri(), "size": resource.get_size64(),
                         "mime": resource.get_protocol_info().get_mime_type(),
                         "dlnaFlags": int(resource.get_protocol_info().get_dlna_flags()),
                         "status": status, "bytes": length})
                xml = item.get_xml_string()
                if "CaptionInfoEx" in xml:
                    caption = xml.split("CaptionInfoEx", 1)[1].split(">", 1)[1].split("<", 1)[0]
                    entry["caption"] = caption
                    entry["captionStatus"], entry["captionBytes"] = fetch(caption)
                report["items"].append(entry)
            start += returned
            if returned == 0 or start >= total:
                break
    print(json.dumps(report))
    del keep
    return 0


if __name__ == "__main__":
    sys.exit(main())
