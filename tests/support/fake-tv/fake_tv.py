#!/usr/bin/python3
"""The fake TV: VLC's two web interfaces as the TV client meets them, run in the TV host of the
network rig.

Remote Access (VLC for Android): HTTP on 8080 and HTTPS on 8443 (certificate files read anew
for every connection, so a test can change them while it runs). Wi-Fi sharing (Vega OS): the
same ports with --mode vega. A control channel on a Unix socket (one JSON object a line each
way) lets a test read the shown code or PIN, expire sessions, set the player's state, inject a
status, body or delay for a path, queue long-poll messages and read the request log. Anything
the client must never do (a cookie or a body over plain HTTP, a POST without the form content
type, a second request on one connection) is recorded as a violation that the test checks.

With --vlc the player is real: cvlc runs as the unprivileged user "nobody" (VLC refuses root)
with its HTTP interface on the TV host's loopback; /play hands it the URL, the transport
messages drive it, and the long poll reports its state and position. Without --vlc the player
is a dictionary the test sets.
"""
import argparse
import base64
import hashlib
import json
import os
import pwd
import subprocess
import random
import select
import socket
import ssl
import sys
import threading
import time
import uuid
from http.server import ThreadingHTTPServer
import urllib.request
from urllib.parse import parse_qs, urlencode, urlsplit

sys.dont_write_bytecode = True  # keep the source tree clean
sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from tls_peer import TLSPeerHandler  # noqa: E402

lock = threading.Condition()
state = {
    "mode": "android",        # or "vega"
    "generation": "old",      # "new": pairing and authenticated routes answer 403 over HTTP
    "codeDigits": 4,          # 4 or 6
    "codeLifetime": 60.0,
    "longPollHold": 3.0,
    "controlForbidden": False,
    "foreground": True,
    "player": None,           # the now-playing message, or None when nothing plays
    "inject": {},             # path -> {"status", "body" or "bodyHex", "delay", "headers"}
    "pin": None,
    "codes": [],              # [{"code", "challenge", "created"}]
    "sessions": set(),
    "failures": [],           # monotonic times of failed verifies
    "queue": [],              # long-poll messages waiting
    "log": [],
    "violations": [],
    "closes": [],             # long polls the client closed while held
    "lastChallenge": None,
    "played": [],
    "away": False,            # True: every connection is closed unanswered
}


class RealVLC:
    """cvlc as the TV's player, driven through its HTTP interface on loopback."""

    def __init__(self, home):
        nobody = pwd.getpwnam("nobody")
        os.makedirs(home, exist_ok=True)
        os.chown(home, nobody.pw_uid, nobody.pw_gid)
        probe = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
        probe.bind(("127.0.0.1", 0))
        self.port = probe.getsockname()[1]
        probe.close()
        self.password = "%032x" % random.getrandbits(128)
        self.log_path = os.path.join(home, "vlc.log")
        log = open(self.log_path, "wb")
        # Playlist autostart stays on: VLC on the TV plays the items of an M3U playlist it
        # is handed, one after the other.
        # Started from the main thread: the parent-death signal follows the thread that made
        # the child, so VLC ends with the fake however the fake ends.
        self.process = subprocess.Popen(
            ["setpriv", "--reuid=nobody", "--regid=%d" % nobody.pw_gid, "--clear-groups", "--pdeathsig", "SIGKILL",
             "env", "HOME=" + home, "cvlc", "-vv", "-I", "http", "--http-host", "127.0.0.1",
             "--http-port", str(self.port), "--http-password", self.password, "-A", "dummy", "-V", "dummy",
             "--no-video-title-show", "--no-metadata-network-access"],
            stdin=subprocess.DEVNULL, stdout=log, stderr=log)
        deadline = now() + 30
        while True:
            try:
                self.status()
                return
            except OSError:
                if now() > deadline or self.process.poll() is not None:
                    raise RuntimeError("VLC did not start; see " + self.log_path)
                time.sleep(0.1)

    def answer(self, name, **params):
        query = urlencode(params)
        url = "http://127.0.0.1:%d/requests/%s.json%s" % (self.port, name, "?" + query if query else "")
        request = urllib.request.Request(url, headers={
            "Authorization": "Basic " + base64.b64encode((":" + self.password).encode()).decode()})
        with urllib.request.urlopen(request, timeout=10) as answer:
            return answer.read().decode("utf-8", "replace")

    def request(self, name):
        # While its input changes, VLC can write a status or playlist that is cut short or
        # empty; reading again gives the whole one.
        for attempt in range(20):
            try:
                return json.loads(self.answer(name))
            except json.JSONDecodeError:
                if attempt == 19:
                    raise
                time.sleep(0.05)

    def status(self):
        return self.request("status")

    def command(self, **command):
        # VLC carries the command out before it writes its status, and the status written
        # while the input changes may be cut short: the answer is not read as a status.
        self.answer("status", **command)

    def current_uri(self):
        def walk(node):
            if node.get("current") == "current" and node.get("uri"):
                return node["uri"]
            for child in node.get("children", []):
                found = walk(child)
                if found:
                    return found
            return None
        return walk(self.request("playlist"))

    def player(self):
        """The now-playing fields as VLC on the TV reports them, or None when nothing shows."""
        status = self.status()
        if status.get("state") not in ("playing", "paused") or status.get("currentplid", -1) < 0:
            return None
        length = float(status.get("length") or 0)
        position = float(status.get("position") or 0)
        uri = self.current_uri() or ""
        return {"uri": uri, "playing": status["state"] == "playing", "progress": int(position * length * 1000),
                "duration": int(length * 1000), "title": uri.rsplit("/", 1)[-1]}

    def open(self, url):
        self.command(command="pl_empty")
        self.command(command="in_play", input=url)

    def seek_ms(self, milliseconds):
        # The HTTP interface reads whole seconds only ("60.5" is not 60.5 s).
        self.command(command="seek", val=str((milliseconds + 500) // 1000))

    def message(self, message, query):
        if message == "pause":
            self.command(command="pl_forcepause")
        elif message == "play":
            self.command(command="pl_forceresume")
        elif message == "set-progress":
            self.seek_ms(max(0, int(query.get("id", ["0"])[0])))
        elif message in ("previous10", "next10"):
            player = self.player()
            if player:
                step = 10000 if message == "next10" else -10000
                self.seek_ms(max(0, min(player["duration"] or 2**31, player["progress"] + step)))
        elif message == "remote" and query.get("stringValue", [None])[0] == "back":
            # Back on the video screen ends the video, as VLC for Android does.
            self.command(command="pl_stop")


real_vlc = None
servers = []          # the two listening servers while Remote Access runs
connections = set()   # the sockets being answered
arguments = None


def current_player():
    return real_vlc.player() if real_vlc else state["player"]


def now():
    return time.monotonic()


def challenge_text():
    # VLC's alphabet: 0x21..0x7F, DEL included; always a few of "%&+=" so encoding is tested.
    length = random.randint(32, 47)
    text = [chr(random.randint(0x21, 0x7F)) for _ in range(length)]
    for i, c in enumerate("%&+=\x7f"):
        text[random.randrange(length)] = c
    return "".join(text)


def new_code():
    digits = state["codeDigits"]
    low, high = (1000, 9998) if digits == 4 else (100000, 999999)
    return str(random.randint(low, high))


def valid_codes():
    limit = now() - state["codeLifetime"]
    state["codes"] = [c for c in state["codes"] if c["created"] > limit]
    return state["codes"]


class Handler(TLSPeerHandler):
    def setup(self):
        self.requests_here = 0
        with lock:
            self.raw_connection = self.request
            connections.add(self.raw_connection)
            away = state["away"]
            if away:
                state["log"].append({"time": now(), "port": self.server.port, "away": True})
        if away:
            # The TV is off the network as far as the client can tell: nothing answers.
            self.request.close()
            self.refused = True
            self.rfile = self.wfile = None
            return
        super().setup()

    def finish(self):
        with lock:
            connections.discard(self.raw_connection)
        if self.rfile is not None:
            super().finish()

    def tls_refused(self, reason):
        with lock:
            state["log"].append({"time": now(), "port": self.server.port, "tlsRefused": reason})

    def handle(self):
        if self.refused:
            return
        super().handle()
        # Every answer closes the connection; a client that writes another request on it
        # anyway is reusing connections.
        try:
            self.connection.settimeout(0.3)
            if self.rfile.peek(1):
                with lock:
                    state["violations"].append("a second request on one connection")
        except (OSError, ValueError):
            pass

    # -- helpers ---------------------------------------------------------------------------

    def plain(self):
        return not self.server.tls

    def violation(self, text):
        state["violations"].append("%s %s: %s" % (self.command, self.path, text))

    def read_request(self):
        self.requests_here += 1
        length = int(self.headers.get("Content-Length", "0") or "0")
        body = self.rfile.read(length) if length > 0 else b""
        entry = {
            "time": now(), "port": self.server.port, "method": self.command, "path": self.path,
            "headers": {k.lower(): v for k, v in self.headers.items()}, "body": body.decode("latin-1"),
        }
        with lock:
            state["log"].append(entry)
            if self.requests_here > 1:
                self.violation("a second request on one connection")
            if self.plain() and self.headers.get("Cookie"):
                self.violation("a cookie over plain HTTP")
            if self.plain() and body:
                self.violation("a body over plain HTTP")
            if self.command == "POST" and not (self.headers.get("Content-Type", "").startswith(
                    "application/x-www-form-urlencoded")):
                self.violation("a POST without the form content type")
        return body

    def reply(self, status, body=b"", headers=(), content_type="text/plain"):
        if isinstance(body, str):
            body = body.encode()
        self.send_response(status)
        for name, value in headers:
            self.send_header(name, value)
        if body or status not in (301, 302, 303):
            self.send_header("Content-Type", content_type)
        self.send_header("Content-Length", str(len(body)))
        self.send_header("Cache-Control", "no-store, private")
        self.send_header("Connection", "close")
        self.end_headers()
        if self.command != "HEAD":
            self.wfile.write(body)
        self.close_connection = True

    def json(self, status, value, headers=()):
        self.reply(status, json.dumps(value), headers, "application/json")

    def injected(self, path):
        with lock:
            rule = state["inject"].get(path)
        if not rule:
            return False
        if rule.get("delay"):
            time.sleep(rule["delay"])
        if "status" in rule:
            body = bytes.fromhex(rule["bodyHex"]) if "bodyHex" in rule else rule.get("body", "")
            self.reply(rule["status"], body, [tuple(h) for h in rule.get("headers", [])])
            return True
        return False

    def cookie(self, name):
        for part in self.headers.get("Cookie", "").split(";"):
            key, _, value = part.strip().partition("=")
            if key == name:
                return value
        return None

    def android_session(self):
        with lock:
            return self.cookie("user_session") in state["sessions"]

    def new_generation_refuses(self):
        return state["generation"] == "new" and self.plain()

    def hold_long_poll(self):
        """Waits for a queued message up to the hold time, noticing a client that goes away."""
        deadline = now() + state["longPollHold"]
        connection = self.connection
        while True:
            with lock:
                if state["queue"]:
                    messages, state["queue"] = state["queue"], []
                    return messages
                left = deadline - now()
                if left <= 0:
                    return None
                lock.wait(min(left, 0.01))
            # The client sends nothing after its request: anything readable now is its TLS
            # close alert or its end of stream.
            readable, _, _ = select.select([connection], [], [], 0)
            if readable:
                with lock:
                    state["closes"].append({"time": now(), "path": self.path})
                return "closed"

    def status_messages(self):
        player = current_player()
        messages = []
        if player is not None:
            messages.append({"type": "play-queue", "medias": [{"id": 0, "title": "item", "path": player.get("uri", "")}]})
            messages.append({"type": "player-status", "playing": player.get("playing", False)})
            message = {"type": "now-playing", "shouldShow": True}
            message.update(player)
            messages.append(message)
        else:
            messages.append({"type": "play-queue", "medias": []})
        return messages

    # -- routes ----------------------------------------------------------------------------

    def do_GET(self):
        self.route(self.read_request())

    def do_POST(self):
        self.route(self.read_request())

    def route(self, body):
        url = urlsplit(self.path)
        path = url.path
        if self.injected(path):
            return
        if state["mode"] == "vega":
            return self.route_vega(path, body)
        query = parse_qs(url.query)
        form = parse_qs(body.decode("utf-8", "replace")) if body else {}
        if path == "/":
            return self.reply(301, b"", [("Location", "index.html")])
        if path == "/index.html":
            return self.reply(200, "<!DOCTYPE html><html><head><title>VLC Remote Access</title></head><body>VLC</body></html>",
                              content_type="text/html")
        if path == "/secure-url":
            host = self.headers.get("Host", "").rsplit(":", 1)[0]
            return self.reply(200, "https://%s:%d" % (host, self.server.https_port))
        if path == "/code" and self.command == "POST":
            if self.new_generation_refuses():
                return self.reply(403, "Forbidden")
            with lock:
                given = form.get("challenge", [None])[0]
                codes = valid_codes()
                if given is not None:
                    state["codes"] = codes = [c for c in codes if c["challenge"] != given]
                if codes:
                    chosen = codes[0]
                else:
                    chosen = {"code": new_code(), "challenge": challenge_text(), "created": now()}
                    codes.append(chosen)
                state["lastChallenge"] = chosen
            return self.reply(200, chosen["challenge"].encode("utf-8"))
        if path == "/verify-code" and self.command == "POST":
            if self.new_generation_refuses():
                return self.reply(403, "Forbidden")
            proof = form.get("code", [None])[0]
            if proof is None:
                return self.reply(400, "Bad Request")
            with lock:
                hour = now() - 3600
                state["failures"] = [t for t in state["failures"] if t > hour]
                if len(state["failures"]) > 20:
                    return self.reply(429, "Too Many Requests")
                for entry in valid_codes():
                    expected = hashlib.sha256((entry["code"] + entry["challenge"]).encode("utf-8")).hexdigest()
                    if proof == expected:
                        state["codes"].remove(entry)
                        token = "%032x" % random.getrandbits(128)
                        state["sessions"].add(token)
                        return self.reply(302, b"", [("Location", "/"), ("Set-Cookie",
                                          "user_session=%s; Max-Age=31536000; Path=/; HttpOnly" % token)])
                state["failures"].append(now())
            return self.reply(302, b"", [("Location", "/index.html#/login/error")])
        authenticated = path in ("/longpolling", "/playback-event", "/play", "/wsticket")
        if authenticated:
            if self.new_generation_refuses():
                return self.reply(403, "Forbidden")
            if not self.android_session():
                return self.reply(401, "Unauthorized")
        if path == "/longpolling":
            with lock:
                queued, state["queue"] = state["queue"], []
            if queued:
                return self.json(200, queued)
            held = self.hold_long_poll()
            if held == "closed":
                return
            with lock:
                return self.json(200, held if held else self.status_messages())
        if path == "/playback-event":
            message = query.get("message", [None])[0]
            known = {"hello", "play", "pause", "previous", "next", "previous10", "next10", "set-progress", "remote",
                     "set-volume", "get-volume"}
            with lock:
                if message is None:
                    return self.reply(200, "")
                if message not in known or (state["controlForbidden"] and message not in ("hello", "get-volume")):
                    if state["controlForbidden"]:
                        state["queue"].append({"type": "playback-control-forbidden", "forbidden": True})
                        lock.notify_all()
                    return self.reply(403, "Forbidden")
                player = state["player"]
                if real_vlc:
                    real_vlc.message(message, query)
                elif player is not None:
                    if message == "pause":
                        player["playing"] = False
                    elif message == "play":
                        player["playing"] = True
                    elif message == "set-progress":
                        player["progress"] = int(query.get("id", ["0"])[0])
                    elif message in ("previous10", "next10"):
                        step = 10000 if message == "next10" else -10000
                        top = player.get("duration", 0) if player.get("duration", 0) > 0 else 2**31
                        player["progress"] = max(0, min(top, player.get("progress", 0) + step))
                state["played"].append({"message": message, "id": query.get("id", [None])[0]})
            return self.reply(200, "")
        if path == "/play":
            if "id" not in query:
                return self.reply(404, "Not Found")
            target = query.get("path", [None])[0]
            with lock:
                if not state["foreground"]:
                    return self.reply(403, "VLC is not in the foreground")
                current = current_player()
                if target and not (current and current.get("uri") == target) and real_vlc:
                    real_vlc.open(target)
                    state["played"].append({"message": "play-url", "id": target})
                elif target and not (current and current.get("uri") == target):
                    state["player"] = {"uri": target, "playing": True, "progress": 0, "duration": 600000,
                                       "title": target.rsplit("/", 1)[-1]}
                    state["played"].append({"message": "play-url", "id": target})
            return self.reply(200, "")
        if path == "/wsticket":
            return self.reply(200, "%045x" % random.getrandbits(180))
        return self.reply(404, "Not Found")

    def route_vega(self, path, body):
        form = parse_qs(body.decode("utf-8", "replace")) if body else {}
        if path == "/":
            return self.reply(200, "<!DOCTYPE html><html><head><title>VLC Wi-Fi Sharing</title></head><body>"
                              "<input id=\"pinInput\" maxlength=\"6\"><script>fetch('/auth/check',{method:'POST'})"
                              "</script></body></html>", content_type="text/html")
        if path == "/auth" and self.command == "POST":
            pin = form.get("pin", [None])[0]
            with lock:
                if len(state["failures"]) >= 10:
                    return self.reply(429, "Too Many Requests")
                if pin is not None and pin == state["pin"]:
                    token = str(uuid.uuid4())
                    state["sessions"].add(token)
                    return self.json(200, {"status": "ok"}, [("Set-Cookie", "session=%s; Path=/; HttpOnly" % token)])
                state["failures"].append(now())
            return self.json(200, {"status": "error", "message": "wrong PIN"})
        with lock:
            signed_in = form.get("session", [None])[0] in state["sessions"]
        if path in ("/auth/check", "/url"):
            if not signed_in:
                return self.json(401, {"status": "error"})
            if path == "/url":
                target = form.get("url", [None])[0]
                with lock:
                    state["played"].append({"message": "play-url", "id": target})
                    if real_vlc:
                        real_vlc.open(target)
                    else:
                        state["player"] = {"uri": target, "playing": True, "progress": 0, "duration": 600000}
            return self.json(200, {"status": "ok"})
        return self.reply(404, "Not Found")


def control(args):
    path = args.control
    if os.path.exists(path):
        os.unlink(path)
    listener = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
    listener.bind(path)
    listener.listen(8)
    while True:
        connection, _ = listener.accept()
        threading.Thread(target=serve_control, args=(connection,), daemon=True).start()


def serve_control(connection):
    with connection, connection.makefile("rwb") as stream:
        for line in stream:
            command = json.loads(line)
            try:
                with lock:
                    answer = run_command(command)
                    lock.notify_all()
                # Read outside the lock: the TV's own pages go on answering meanwhile.
                answer["player"] = control_player()
            except Exception as error:  # the test reads why instead of a closed channel
                answer = {"error": "%s: %s" % (type(error).__name__, error)}
            stream.write((json.dumps(answer) + "\n").encode())
            stream.flush()


def control_player():
    """The player for a control answer. Real VLC busy opening a stream can leave a status read
    unanswered for a while under load; it is asked again until it answers."""
    deadline = now() + 60
    while True:
        try:
            return current_player()
        except OSError:
            if now() > deadline:
                raise
            time.sleep(0.1)


def run_command(command):
    global real_vlc
    name = command.get("cmd")
    if name == "killPlayer":
        # The TV's player dies at once (SIGKILL), as an app killed by the system does; the
        # fake goes on with the simulated player.
        if real_vlc:
            real_vlc.process.kill()
            real_vlc.process.wait()
            real_vlc = None
    elif name == "stopServer":
        stop_servers()
    elif name == "startServer":
        if not servers:
            start_servers()
    elif name == "set":
        for key, value in command.get("values", {}).items():
            state[key] = value
    elif name == "expireSessions":
        state["sessions"] = set()
    elif name == "addSession":
        state["sessions"].add(command["token"])
    elif name == "expireCodes":
        state["codes"] = []
    elif name == "newCode":
        # The TV shows a code before its challenge reaches the client: the next "/code"
        # without a challenge answers with this one.
        chosen = {"code": new_code(), "challenge": challenge_text(), "created": now()}
        valid_codes().insert(0, chosen)
        state["lastChallenge"] = chosen
    elif name == "queue":
        state["queue"].append(command["message"])
    elif name == "inject":
        if command.get("rule") is None:
            state["inject"].pop(command["path"], None)
        else:
            state["inject"][command["path"]] = command["rule"]
    elif name == "clearLog":
        state["log"], state["closes"] = [], []
    shown = None
    with_code = valid_codes()
    if state["mode"] == "vega":
        shown = state["pin"]
    elif state["lastChallenge"] in with_code:
        shown = state["lastChallenge"]["code"]
    return {
        "code": shown,
        "challenge": state["lastChallenge"]["challenge"] if state["lastChallenge"] else None,
        "sessions": len(state["sessions"]),
        "log": state["log"],
        "violations": state["violations"],
        "closes": state["closes"],
        "played": state["played"],
        "now": now(),
    }


def serve(port, tls, args):
    ThreadingHTTPServer.address_family = socket.AF_INET6
    server = ThreadingHTTPServer(("::", port), Handler)
    server.daemon_threads = True
    server.tls, server.port, server.https_port = tls, port, args.https_port
    server.cert, server.key = args.cert, args.key
    threading.Thread(target=server.serve_forever, daemon=True).start()
    servers.append(server)


def start_servers():
    serve(arguments.https_port, True, arguments)
    serve(arguments.http_port, False, arguments)


def stop_servers():
    """Remote Access switched off in VLC: both ports refuse connections and the connections
    being answered are closed. Sessions, codes and the player stay, as VLC keeps its session
    store and certificate on disk."""
    while servers:
        server = servers.pop()
        server.shutdown()
        server.server_close()
    for connection in list(connections):
        try:
            connection.shutdown(socket.SHUT_RDWR)
        except OSError:
            pass


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--cert", required=True)
    parser.add_argument("--key", required=True)
    parser.add_argument("--control", required=True)
    parser.add_argument("--mode", default="android")
    parser.add_argument("--http-port", type=int, default=8080)
    parser.add_argument("--https-port", type=int, default=8443)
    parser.add_argument("--vlc", metavar="HOME", help="play with a real VLC whose home folder this is")
    args = parser.parse_args()
    global real_vlc
    if args.vlc:
        real_vlc = RealVLC(args.vlc)
    state["mode"] = args.mode
    state["pin"] = "%06d" % random.randint(0, 999999)
    global arguments
    arguments = args
    start_servers()
    control(args)


if __name__ == "__main__":
    main()
