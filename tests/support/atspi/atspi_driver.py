#!/usr/bin/python3
"""Reads a running program's controls over AT-SPI, as a screen reader does, for tests that use
the program as a person would: they find a control here by its accessible name and role, then
click or type at its place on the screen with xdotool.

One JSON object a line on standard input, one answer a line on standard output:

  {"cmd": "find", "app": "Corvane", "window": "^Corvane$", "role": "push button",
   "name": "^Trust and Continue$"}
      -> {"found": [{"name", "role", "window", "x", "y", "width", "height", "enabled",
                     "focused", "checked", "selected", "text"}, ...]}
      Every key but "cmd" is optional; "app", "window" and "name" are regular expressions
      (searched), "role" is an AT-SPI role name. Only controls on the screen (showing) are
      listed, in the order of the tree.
  {"cmd": "tree", "app": "Corvane"}
      -> {"tree": "..."}: the showing controls, indented, for a failure message.

Errors answer {"error": "..."}; the driver goes on reading.
"""
import json
import re
import sys

sys.dont_write_bytecode = True  # keep the source tree clean

import pyatspi  # noqa: E402


def states_of(node):
    states = node.getState()
    return {
        "showing": states.contains(pyatspi.STATE_SHOWING),
        "enabled": states.contains(pyatspi.STATE_ENABLED) and states.contains(pyatspi.STATE_SENSITIVE),
        "focused": states.contains(pyatspi.STATE_FOCUSED),
        "checked": states.contains(pyatspi.STATE_CHECKED),
        "selected": states.contains(pyatspi.STATE_SELECTED),
    }


def extents(node):
    try:
        box = node.queryComponent().getExtents(pyatspi.DESKTOP_COORDS)
        return box.x, box.y, box.width, box.height
    except (NotImplementedError, AttributeError):
        return 0, 0, 0, 0


def text_of(node):
    try:
        text = node.queryText()
        return text.getText(0, text.characterCount)
    except (NotImplementedError, AttributeError):
        return ""


def describe(node, window, states):
    x, y, width, height = extents(node)
    entry = {"name": node.name or "", "role": node.getRoleName(), "window": window,
             "x": x, "y": y, "width": width, "height": height, "text": text_of(node)}
    entry.update({key: states[key] for key in ("enabled", "focused", "checked", "selected")})
    return entry


def applications(pattern):
    desktop = pyatspi.Registry.getDesktop(0)
    for index in range(desktop.childCount):
        app = desktop.getChildAtIndex(index)
        if app is not None and (pattern is None or re.search(pattern, app.name or "")):
            yield app


def walk(node, visit, depth=0):
    """Visits the showing controls below `node` (hidden ones and what they hold are left out)."""
    for index in range(node.childCount):
        child = node.getChildAtIndex(index)
        if child is None:
            continue
        states = states_of(child)
        if not states["showing"]:
            continue
        visit(child, states, depth)
        walk(child, visit, depth + 1)


def find(query):
    found = []
    role, name = query.get("role"), query.get("name")
    for app in applications(query.get("app")):
        for index in range(app.childCount):
            window = app.getChildAtIndex(index)
            if window is None or not states_of(window)["showing"]:
                continue
            title = window.name or ""
            if query.get("window") is not None and not re.search(query["window"], title):
                continue

            def visit(node, states, depth):
                if role is not None and node.getRoleName() != role:
                    return
                if name is not None and not re.search(name, node.name or ""):
                    return
                found.append(describe(node, title, states))

            visit(window, states_of(window), 0)
            walk(window, visit)
    return {"found": found}


def tree(query):
    lines = []
    for app in applications(query.get("app")):
        lines.append("%s %r" % (app.getRoleName(), app.name))

        def visit(node, states, depth):
            x, y, width, height = extents(node)
            lines.append("%s%s %r at %d,%d %dx%d%s%s" % (
                "  " * (depth + 1), node.getRoleName(), node.name or "", x, y, width, height,
                "" if states["enabled"] else " disabled", " focused" if states["focused"] else ""))

        walk(app, visit)
    return {"tree": "\n".join(lines)}


def main():
    for line in sys.stdin:
        try:
            query = json.loads(line)
            command = query.get("cmd")
            if command == "find":
                answer = find(query)
            elif command == "tree":
                answer = tree(query)
            else:
                answer = {"error": "unknown command %r" % command}
        except Exception as error:  # an app that went away mid-walk, a bad pattern
            answer = {"error": "%s: %s" % (type(error).__name__, error)}
        sys.stdout.write(json.dumps(answer) + "\n")
        sys.stdout.flush()


if __name__ == "__main__":
    main()
